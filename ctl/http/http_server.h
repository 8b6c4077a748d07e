// The console's HTTP side: one event-driven thread holds every connection, so
// idle and slow clients cost a socket and a few kilobytes rather than a thread,
// within limits on connections (in all and per client address), header and body
// size, and the time a request may take to arrive. Handlers run on a task
// queue and answer when they are ready, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/http/task_queue.h"

struct MHD_Connection;
struct MHD_Daemon;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
  std::string client;        // the peer's address, as text
  std::string client_group;  // what limits count as one client: the address, or an IPv6 /64
  // The first header of that name, ignoring case; empty when there is none.
  std::string header(std::string_view name) const;
  // A field of a form sent as application/x-www-form-urlencoded, decoded.
  std::string form_value(std::string_view name) const;
};

// A response body written as it comes, for server-sent events: text pushed
// from any thread leaves in order; the connection sleeps while there is none.
class EventStream {
 public:
  void push(const std::string &text);
  void end();
  bool gone() const;
  std::size_t backlog() const;  // bytes pushed that have not left yet

 private:
  friend class HttpServer;
  mutable std::mutex mutex_;
  std::string pending_;
  MHD_Connection *sleeping_ = nullptr;  // suspended in produce, until text or the end
  bool ended_ = false;
  bool gone_ = false;
};

struct HttpAnswer {
  int status = 200;
  std::string type;  // Content-Type
  std::string body;
  HttpHeaders headers;
  bool close = false;                   // end the connection after this answer
  std::shared_ptr<EventStream> stream;  // set: the body is this stream, until it ends
  std::function<void()> on_gone;        // with a stream: it ended or its client went away
};

struct HttpLimits {
  std::size_t connections = 2000;  // in all
  // Of those, kept for connections whose requests the server vouched for (a
  // signed-in operator's): when the others (idle, slow, not signed in) would
  // pass connections - reserve, the oldest of them waiting for a request gives way.
  std::size_t reserve = 0;
  std::size_t per_client = 0;        // connections from one address; 0: no limit
  std::size_t header_bytes = 16384;  // the request line and headers, within the memory of a connection
  std::size_t body_bytes = 16384;    // a larger body is refused at once
  std::chrono::seconds arrival{10};  // for a whole request to arrive, from the connection or the last answer
  std::chrono::seconds idle{10};     // without a byte either way while an answer goes out
  // The address of a proxy in front (as client_address gives it): its
  // connections are one client's no more, and each request's client is the
  // one the proxy names last in X-Forwarded-For. Empty: the header counts for nothing.
  std::string trusted_proxy;
};

// An address as the server names its clients (an IPv4-mapped one as IPv4);
// empty when text is no address.
std::string client_address(const std::string &text);

class HttpServer {
 public:
  using Reply = std::function<void(HttpAnswer)>;  // once, from any thread
  using Handler = std::function<void(HttpRequest, Reply)>;
  // Whether a request, its headers in, comes from a client the reserve is for;
  // from the server's thread, so it must be quick.
  using Vouch = std::function<bool(const HttpRequest &)>;

  // Serves on a socket bound and listening; takes it over. Throws
  // std::runtime_error when the server cannot start.
  HttpServer(int listening_socket, HttpLimits limits, HttpHeaders every_answer, Handler handler,
             TaskQueue &tasks, Vouch vouch = {});
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;
  // Answers what waits with 503, ends the streams, closes every connection.
  void stop();

 private:
  struct Pending;
  struct Peer;
  struct Exchange;
  struct StreamBody;

  struct Glue;  // the library's callbacks
  friend struct Glue;

  int request(MHD_Connection *connection, const char *url, const char *method, const char *upload,
              std::size_t *upload_size, void **context);
  void begin(MHD_Connection *connection, Exchange &exchange);
  int send_answer(MHD_Connection *connection, HttpAnswer answer);
  Peer *peer_of(MHD_Connection *connection);
  static long produce(EventStream &stream, MHD_Connection *connection, char *buffer, std::size_t room);
  void sweep();
  // Under the lock: the connection is ended at its socket, and counts no more.
  void cut(Peer &peer);
  // Under the lock: room for one more connection not vouched for.
  bool make_room();

  HttpLimits limits_;
  HttpHeaders every_answer_;
  Handler handler_;
  TaskQueue &tasks_;
  Vouch vouch_;
  MHD_Daemon *daemon_ = nullptr;

  std::mutex mutex_;  // peers, the pending answers, stopping
  std::vector<std::unique_ptr<Peer>> peers_;
  std::map<std::string, std::size_t> per_client_;  // open connections by client group
  std::size_t unproven_ = 0;                       // open, not cut, not vouched for
  std::vector<std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool stopping_ = false;
};
