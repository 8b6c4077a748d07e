#include "ctl/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kSweepEvery = std::chrono::milliseconds(500);
constexpr std::size_t kStreamBlock = 4096;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Client {
  std::string address;
  std::string group;
};

// IPv6 hands a whole /64 to one site, so a client there is its /64.
Client client_of(const sockaddr *address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return {text, text};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    return {text, text};
  }
  if (address->sa_family != AF_INET6) return {text, text};
  in6_addr bytes = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
  inet_ntop(AF_INET6, &bytes, text, sizeof text);
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bytes.s6_addr[12], v4, sizeof v4);
    return {v4, v4};
  }
  std::fill(std::begin(bytes.s6_addr) + 8, std::end(bytes.s6_addr), 0);
  char group[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &bytes, group, sizeof group);
  return {text, std::string(group) + "/64"};
}

std::optional<Client> client_of_text(const std::string &text) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return client_of(reinterpret_cast<const sockaddr *>(&v4));
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return client_of(reinterpret_cast<const sockaddr *>(&v6));
  }
  return std::nullopt;
}

// The client a trusted proxy names: the last address of X-Forwarded-For,
// which the proxy itself added; those before it are the client's own word.
std::optional<Client> forwarded_client(const std::string &header) {
  std::string last = header.substr(header.rfind(',') == std::string::npos ? 0 : header.rfind(',') + 1);
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!last.empty() && blank(last.back())) last.pop_back();
  while (!last.empty() && blank(last.front())) last.erase(0, 1);
  return client_of_text(last);
}

// A request a front proxy might frame otherwise than this server: header
// names with blanks, a transfer coding besides plain chunked, or one next to
// a length.
bool ambiguous(const HttpHeaders &headers) {
  bool coded = false;
  bool sized = false;
  for (const auto &[name, value] : headers) {
    if (name.find_first_of(" \t") != std::string::npos) return true;
    if (same_name(name, "Transfer-Encoding")) {
      if (coded || !same_name(value, "chunked")) return true;
      coded = true;
    }
    if (same_name(name, "Content-Length")) sized = true;
  }
  return coded && sized;
}

// Each connection is a descriptor: the soft limit is raised to fit them
// all, or the limit on connections comes down to what fits.
std::size_t fit_descriptors(std::size_t connections) {
  constexpr rlim_t kSpare = 64;  // the broker link, the standard streams, the listening socket
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connections;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, connections + kSpare);
  if (wanted > limit.rlim_cur) {
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur > kSpare ? std::min<std::size_t>(connections, limit.rlim_cur - kSpare) : 1;
}

std::optional<std::size_t> declared_length(const HttpRequest &request) {
  const std::string text = request.header("Content-Length");
  if (text.empty()) return std::nullopt;
  std::size_t length = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (problem != std::errc() || end != text.data() + text.size()) return SIZE_MAX;
  return length;
}

HttpAnswer plain_answer(int status, const std::string &error) {
  HttpAnswer answer;
  answer.status = status;
  answer.type = "application/json";
  answer.body = "{\"error\":\"" + error + "\"}";
  answer.close = true;
  return answer;
}

}  // namespace

std::string client_address(const std::string &text) {
  const std::optional<Client> client = client_of_text(text);
  return client ? client->address : "";
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto &[key, value] : headers)
    if (same_name(key, name)) return value;
  return "";
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '+') {
      decoded += ' ';
    } else if (text[index] == '%' && index + 2 < text.size() && hex_digit(text[index + 1]) >= 0 &&
               hex_digit(text[index + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(text[index + 1]) * 16 + hex_digit(text[index + 2]));
      index += 2;
    } else {
      decoded += text[index];
    }
  }
  return decoded;
}

}  // namespace

std::string HttpRequest::form_value(std::string_view name) const {
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::string_view field = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), field.size() + 1));
    const auto equals = field.find('=');
    if (form_decoded(field.substr(0, equals)) == name)
      return equals == std::string_view::npos ? "" : form_decoded(field.substr(equals + 1));
  }
  return "";
}

void EventStream::push(const std::string &text) {
  MHD_Connection *wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || gone_) return;
    pending_ += text;
    std::swap(wake, sleeping_);
  }
  // Outside the lock: a suspended connection stays as it is until this call,
  // and nothing else resumes it, since sleeping_ was taken.
  if (wake != nullptr) MHD_resume_connection(wake);
}

void EventStream::end() {
  MHD_Connection *wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    std::swap(wake, sleeping_);
  }
  if (wake != nullptr) MHD_resume_connection(wake);
}

std::size_t EventStream::backlog() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool EventStream::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

// A connection the server holds, from its start to its close.
struct HttpServer::Peer {
  MHD_socket socket = MHD_INVALID_SOCKET;
  Client client;
  Steady::time_point deadline = Steady::time_point::max();  // for the request under way to arrive
  bool cut = false;
  bool proven = false;  // a request of it was vouched for
};

// An answer being made on the task queue, for a suspended connection.
struct HttpServer::Pending {
  MHD_Connection *connection = nullptr;
  bool waiting = true;  // suspended, and nobody resumed it yet
  std::optional<HttpAnswer> answer;
};

// One request, from its headers to its answer.
struct HttpServer::Exchange {
  HttpRequest request;
  bool refused = false;  // answered already, the rest of the body is dropped
  std::shared_ptr<Pending> pending;
};

struct HttpServer::StreamBody {
  std::shared_ptr<EventStream> stream;
  MHD_Connection *connection;
  HttpServer *server;
  std::function<void()> on_gone;
};

struct HttpServer::Glue {
  static MHD_Result request(void *self, MHD_Connection *connection, const char *url, const char *method,
                            const char *, const char *upload, std::size_t *upload_size, void **context) {
    return static_cast<HttpServer *>(self)->request(connection, url, method, upload, upload_size, context) !=
                   0
               ? MHD_YES
               : MHD_NO;
  }

  static void completed(void *self, MHD_Connection *connection, void **context, MHD_RequestTerminationCode) {
    auto &server = *static_cast<HttpServer *>(self);
    delete static_cast<Exchange *>(*context);
    *context = nullptr;
    std::lock_guard lock(server.mutex_);
    if (Peer *peer = server.peer_of(connection)) peer->deadline = Steady::now() + server.limits_.arrival;
  }

  static void connection(void *self, MHD_Connection *connection, void **socket_context,
                         MHD_ConnectionNotificationCode code) {
    auto &server = *static_cast<HttpServer *>(self);
    std::lock_guard lock(server.mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto peer = std::make_unique<Peer>();
      const MHD_ConnectionInfo *socket =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo *address =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      peer->socket = socket ? socket->connect_fd : MHD_INVALID_SOCKET;
      peer->client = client_of(address ? address->client_addr : nullptr);
      peer->deadline = Steady::now() + server.limits_.arrival;
      ++server.per_client_[peer->client.group];
      ++server.unproven_;
      *socket_context = peer.get();
      server.peers_.push_back(std::move(peer));
      return;
    }
    // Closed: the library closes the socket only after this returns, so the
    // sweep, which holds the lock, never touches a number reused since.
    auto *peer = static_cast<Peer *>(*socket_context);
    if (peer == nullptr) return;
    if (--server.per_client_[peer->client.group] == 0) server.per_client_.erase(peer->client.group);
    if (!peer->proven && !peer->cut) --server.unproven_;
    std::erase_if(server.peers_, [&](const auto &held) { return held.get() == peer; });
    *socket_context = nullptr;
  }

  static MHD_Result accept(void *self, const sockaddr *address, socklen_t) {
    auto &server = *static_cast<HttpServer *>(self);
    std::lock_guard lock(server.mutex_);
    const Client client = client_of(address);
    if (server.limits_.per_client != 0 && client.address != server.limits_.trusted_proxy) {
      const auto open = server.per_client_.find(client.group);
      if (open != server.per_client_.end() && open->second >= server.limits_.per_client) return MHD_NO;
    }
    return server.make_room() ? MHD_YES : MHD_NO;
  }

  static MHD_Result header(void *cls, MHD_ValueKind, const char *name, const char *value) {
    static_cast<HttpHeaders *>(cls)->emplace_back(name ? name : "", value ? value : "");
    return MHD_YES;
  }

  static ssize_t produce(void *cls, uint64_t, char *buffer, std::size_t room) {
    auto &body = *static_cast<StreamBody *>(cls);
    return HttpServer::produce(*body.stream, body.connection, buffer, room);
  }

  // The library is done with the stream's answer: its client went away, or it ended.
  static void stream_done(void *cls) {
    std::unique_ptr<StreamBody> body(static_cast<StreamBody *>(cls));
    {
      std::lock_guard lock(body->stream->mutex_);
      body->stream->gone_ = true;
    }
    {
      std::lock_guard lock(body->server->mutex_);
      std::erase(body->server->streams_, body->stream);
    }
    if (body->on_gone) body->server->tasks_.post(std::move(body->on_gone));
  }
};

HttpServer::HttpServer(int listening_socket, HttpLimits limits, HttpHeaders every_answer, Handler handler,
                       TaskQueue &tasks, Vouch vouch)
    : limits_(std::move(limits)),
      every_answer_(std::move(every_answer)),
      handler_(std::move(handler)),
      tasks_(tasks),
      vouch_(std::move(vouch)) {
  limits_.connections = fit_descriptors(limits_.connections);
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &Glue::accept, this, &Glue::request, this,
      MHD_OPTION_LISTEN_SOCKET, listening_socket, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(limits_.connections), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits_.header_bytes, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(limits_.idle.count()),
      MHD_OPTION_NOTIFY_COMPLETED, &Glue::completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Glue::connection,
      this, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
  if (daemon_ == nullptr) throw std::runtime_error("the HTTP server did not start");
  tasks_.post_at(Steady::now() + kSweepEvery, [this] { sweep(); });
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::stop() {
  std::vector<std::shared_ptr<Pending>> pending;
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || daemon_ == nullptr) return;
    stopping_ = true;
    pending.swap(pending_);
    streams = streams_;
  }
  // The library must not stop with a connection suspended.
  for (const auto &waiting : pending) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = std::exchange(waiting->waiting, false);
    }
    if (wake) MHD_resume_connection(waiting->connection);
  }
  for (const auto &stream : streams) stream->end();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

HttpServer::Peer *HttpServer::peer_of(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Peer *>(info->socket_context) : nullptr;
}

int HttpServer::request(MHD_Connection *connection, const char *url, const char *method, const char *upload,
                        std::size_t *upload_size, void **context) {
  auto *exchange = static_cast<Exchange *>(*context);
  if (exchange == nullptr) {
    // The headers are in.
    exchange = new Exchange;
    *context = exchange;
    HttpRequest &request = exchange->request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Glue::header, &request.headers);
    const bool vouched = vouch_ && vouch_(request);
    {
      std::lock_guard lock(mutex_);
      if (Peer *peer = peer_of(connection)) {
        Client client = peer->client;
        if (!limits_.trusted_proxy.empty() && client.address == limits_.trusted_proxy)
          client = forwarded_client(request.header("X-Forwarded-For")).value_or(client);
        request.client = client.address;
        request.client_group = client.group;
        if (vouched && !peer->proven && !peer->cut) --unproven_;
        peer->proven = peer->proven || vouched;
      }
    }
    if (ambiguous(request.headers)) {
      exchange->refused = true;
      return send_answer(connection, plain_answer(400, "ambiguous request framing"));
    }
    if (declared_length(request).value_or(0) > limits_.body_bytes) {
      exchange->refused = true;
      return send_answer(connection, plain_answer(413, "the request body is too large"));
    }
    return 1;
  }
  if (*upload_size > 0) {
    if (!exchange->refused && exchange->request.body.size() + *upload_size > limits_.body_bytes) {
      exchange->refused = true;
      *upload_size = 0;
      return send_answer(connection, plain_answer(413, "the request body is too large"));
    }
    if (!exchange->refused) exchange->request.body.append(upload, *upload_size);
    *upload_size = 0;
    return 1;
  }
  if (exchange->refused) return 1;
  if (!exchange->pending) {
    begin(connection, *exchange);
    return 1;
  }
  // Resumed: the answer is ready, or the server is stopping.
  std::optional<HttpAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    answer = std::move(exchange->pending->answer);
  }
  return send_answer(connection, answer ? std::move(*answer) : plain_answer(503, "the console is stopping"));
}

void HttpServer::begin(MHD_Connection *connection, Exchange &exchange) {
  auto pending = std::make_shared<Pending>();
  pending->connection = connection;
  exchange.pending = pending;
  {
    std::lock_guard lock(mutex_);
    if (Peer *peer = peer_of(connection)) peer->deadline = Steady::time_point::max();
    if (stopping_) {
      pending->waiting = false;
      return;
    }
    // Suspended under the lock, so that stop() finds it suspended once it is listed.
    pending_.push_back(pending);
    MHD_suspend_connection(connection);
  }
  Reply reply = [this, pending](HttpAnswer answer) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = std::exchange(pending->waiting, false);
      if (wake) pending->answer = std::move(answer);
      std::erase(pending_, pending);
    }
    if (wake) MHD_resume_connection(pending->connection);
  };
  tasks_.post([this, request = std::move(exchange.request), reply = std::move(reply)]() mutable {
    handler_(std::move(request), std::move(reply));
  });
}

int HttpServer::send_answer(MHD_Connection *connection, HttpAnswer answer) {
  MHD_Response *response = nullptr;
  if (answer.stream) {
    auto *body = new StreamBody{answer.stream, connection, this, std::move(answer.on_gone)};
    {
      std::lock_guard lock(mutex_);
      streams_.push_back(answer.stream);
    }
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &Glue::produce, body,
                                                 &Glue::stream_done);
    if (response == nullptr) Glue::stream_done(body);
  } else {
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return 0;
  for (const auto &[name, value] : every_answer_)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  for (const auto &[name, value] : answer.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  if (!answer.type.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
  if (answer.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
  MHD_destroy_response(response);
  return queued == MHD_YES ? 1 : 0;
}

long HttpServer::produce(EventStream &stream, MHD_Connection *connection, char *buffer, std::size_t room) {
  std::lock_guard lock(stream.mutex_);
  if (!stream.pending_.empty()) {
    const std::size_t count = std::min(room, stream.pending_.size());
    std::copy_n(stream.pending_.data(), count, buffer);
    stream.pending_.erase(0, count);
    return static_cast<long>(count);
  }
  if (stream.ended_) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to write: the connection sleeps until push or end wakes it.
  MHD_suspend_connection(connection);
  stream.sleeping_ = connection;
  return 0;
}

// A request that takes longer to arrive than the limit is cut off at the
// socket; the library then sees the end of its input and closes it.
void HttpServer::sweep() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const auto now = Steady::now();
    for (const auto &peer : peers_)
      if (!peer->cut && peer->deadline <= now) cut(*peer);
  }
  tasks_.post_at(Steady::now() + kSweepEvery, [this] { sweep(); });
}

void HttpServer::cut(Peer &peer) {
  if (peer.cut || peer.socket == MHD_INVALID_SOCKET) return;
  shutdown(peer.socket, SHUT_RDWR);
  peer.cut = true;
  if (!peer.proven) --unproven_;
}

// Those who have not shown who they are give way to a newcomer, the one that
// has waited longest for its request first; one whose request is being
// answered (a sign-in in its slot) keeps its place. A crowd thus never fills
// the reserve, and a client that sends its request at once is never refused
// for it.
bool HttpServer::make_room() {
  if (limits_.reserve == 0 || limits_.reserve >= limits_.connections) return true;
  if (unproven_ < limits_.connections - limits_.reserve) return true;
  const auto oldest = std::ranges::find_if(peers_, [](const auto &peer) {
    return !peer->proven && !peer->cut && peer->deadline != Steady::time_point::max();
  });
  if (oldest == peers_.end()) return false;
  cut(**oldest);
  return true;
}
