// The console under attack from the network: idle and slow connections by
// the thousand, headers without end, event streams that never let go, and
// token guessers. Through each the signed-in operator's page, command and
// event stream must keep answering and the console's memory must stay within
// bounds; each case prints what it measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/ctl/console_process.h"
#include "tests/support/clock.h"
#include "tests/support/mqtt_peer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::ConsoleProcess;

constexpr const char *kToken = "attack-table-token-7f3e";
constexpr const char *kDevice = "AB01ATK";
// A sanitizer's shadow memory and quarantine hold far more than the console itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kMostMegabytes = 2048;
constexpr double kMostMegabytesPerConnection = 16;
#else
constexpr double kMostMegabytes = 150;
constexpr double kMostMegabytesPerConnection = 1;
#endif

double seconds_since(std::int64_t start_ns) {
  return static_cast<double>(testsupport::monotonic_ns() - start_ns) / 1e9;
}

// A TCP connection to the console from one of loopback's many addresses, so
// that the console sees distinct clients; -1 when it cannot be made.
int connect_from(const std::string &source, int port) {
  const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(socket_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(socket_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
    close(socket_fd);
    return -1;
  }
  return socket_fd;
}

// What came back within the time, until the connection ended or `enough` held.
std::string read_until(int socket_fd, std::chrono::milliseconds limit,
                       const std::function<bool(const std::string &)> &enough) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(got)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{socket_fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t count = recv(socket_fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    got.append(buffer, static_cast<std::size_t>(count));
  }
  return got;
}

// The first answer in got is complete.
bool whole_answer(const std::string &got) {
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto length = got.find("Content-Length: ");
  if (length == std::string::npos || length > end) return true;  // a 204, or a stream's headers
  return got.size() >= end + 4 + std::stoul(got.substr(length + 16));
}

struct Timed {
  double seconds = -1;
  int status = 0;
  std::string text;
};

// One request of the operator's, from 127.0.0.1, timed to its whole answer.
Timed operator_request(int port, const std::string &request,
                       const std::function<bool(const std::string &)> &enough = whole_answer) {
  Timed timed;
  const auto start = testsupport::monotonic_ns();
  const int socket_fd = connect_from("127.0.0.1", port);
  if (socket_fd < 0) return timed;
  send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL);
  timed.text = read_until(socket_fd, 10s, enough);
  close(socket_fd);
  if (!enough(timed.text)) return timed;
  timed.seconds = seconds_since(start);
  timed.status = std::stoi(timed.text.substr(9, 3));
  return timed;
}

struct Memory {
  double now_mb = 0;
  double peak_mb = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) memory.now_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) memory.peak_mb = std::stod(line.substr(6)) / 1024;
  }
  return memory;
}

// The attacker's sockets, closed when the case ends.
struct Sockets {
  ~Sockets() {
    for (const int socket_fd : open) close(socket_fd);
  }
  // From `clients` addresses in 127.0.1.0/24, at most `each` from one.
  void connect_many(int port, int count, int clients, const std::string &first_bytes) {
    for (int index = 0; index < count; ++index) {
      const std::string source = "127.0.1." + std::to_string(1 + index % clients);
      const int socket_fd = connect_from(source, port);
      if (socket_fd < 0) continue;
      fcntl(socket_fd, F_SETFL, O_NONBLOCK);
      if (!first_bytes.empty()) send(socket_fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
      open.push_back(socket_fd);
    }
  }
  // How many the console has closed (end of input or reset).
  int closed_by_peer() const {
    int closed = 0;
    for (const int socket_fd : open) {
      char byte;
      const ssize_t got = recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }
  std::vector<int> open;
};

class ConsoleUnderAttack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    broker_ = std::make_unique<Broker>();
    peer_ = std::make_unique<testsupport::MqttPeer>(broker_->port());
    // A device the broker knows, so that a command goes all the way to a publish.
    peer_->publish(std::string("dev2app/") + kDevice + "/availability", "online", true);
    // Reachable from elsewhere with a token, where every limit applies.
    console_ = std::make_unique<ConsoleProcess>(
        *broker_, "0.0.0.0:0", std::vector<std::string>{std::string("TELEOPCTL_CONSOLE_TOKEN=") + kToken});
    ASSERT_NE(console_->port, 0) << console_->program.err();
    cookie_ = sign_in("127.0.0.1");
    ASSERT_FALSE(cookie_.empty());
  }
  static void TearDownTestSuite() {
    console_.reset();
    peer_.reset();
    broker_.reset();
  }

  static std::string sign_in(const std::string &source) {
    const std::string form = std::string("token=") + kToken;
    const int socket_fd = connect_from(source, console_->port);
    const std::string request =
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
    send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = read_until(socket_fd, 10s, whole_answer);
    close(socket_fd);
    const auto at = answer.find("Set-Cookie: ");
    return at == std::string::npos ? "" : answer.substr(at + 12, answer.find(';', at) - at - 12);
  }

  static std::string get(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n\r\n";
  }

  // The operator's page, a command and the event stream's first event, timed,
  // and the console's memory; printed under the case's name.
  static void operator_still_served(const std::string &attack) {
    const Timed page = operator_request(console_->port, get("/"));
    const std::string body = std::string(R"({"device":")") + kDevice + "\"}";
    const Timed command =
        operator_request(console_->port, "POST /api/reload HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ +
                                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    const Timed events = operator_request(console_->port, get("/events"), [](const std::string &got) {
      return got.find("event: hello") != std::string::npos;
    });
    const Memory memory = memory_of(console_->program.pid());
    std::printf("%-44s page %.3f s, command %.3f s, events %.3f s; console %.1f MB (peak %.1f MB)\n",
                attack.c_str(), page.seconds, command.seconds, events.seconds, memory.now_mb, memory.peak_mb);
    // Bounds far above the figures, for a loaded machine; the figures tell the rest.
    for (const Timed *timed : {&page, &command, &events}) {
      EXPECT_EQ(timed->status, 200) << attack << ": " << timed->text.substr(0, 200);
      EXPECT_GE(timed->seconds, 0) << attack;
      EXPECT_LT(timed->seconds, 5) << attack;
    }
    EXPECT_LT(memory.peak_mb, kMostMegabytes) << attack;
  }

  static std::unique_ptr<Broker> broker_;
  static std::unique_ptr<testsupport::MqttPeer> peer_;
  static std::unique_ptr<ConsoleProcess> console_;
  static std::string cookie_;
};

std::unique_ptr<Broker> ConsoleUnderAttack::broker_;
std::unique_ptr<testsupport::MqttPeer> ConsoleUnderAttack::peer_;
std::unique_ptr<ConsoleProcess> ConsoleUnderAttack::console_;
std::string ConsoleUnderAttack::cookie_;

TEST_F(ConsoleUnderAttack, ConnectionsThatSayNothingOrDripByTheThousand) {
  operator_still_served("no attack");
  {
    Sockets idle;
    idle.connect_many(console_->port, 1000, 16, "");
    std::this_thread::sleep_for(1s);
    operator_still_served("1,000 idle connections from 16 clients");
  }
  {
    Sockets crowd;
    crowd.connect_many(console_->port, 1000, 1, "");
    std::this_thread::sleep_for(1s);
    const int refused = crowd.closed_by_peer();
    std::printf("1,000 connections from one client: %d refused at once\n", refused);
    EXPECT_GE(refused, 900) << "one client gets a share of the connections";
    operator_still_served("1,000 connections from one client");
  }
  Sockets slow;
  slow.connect_many(console_->port, 1000, 16, "GET / HTTP/1.1\r\n");
  const auto start = testsupport::monotonic_ns();
  std::atomic<bool> dripping = true;
  std::thread drip([&] {
    while (dripping) {
      for (const int socket_fd : slow.open) send(socket_fd, "X", 1, MSG_NOSIGNAL);
      for (int tick = 0; tick < 20 && dripping; ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);
  operator_still_served("1,000 slow headers, a byte every 2 s");
  // They are cut off once their request has taken longer than it may.
  while (slow.closed_by_peer() < static_cast<int>(slow.open.size()) && seconds_since(start) < 30)
    std::this_thread::sleep_for(200ms);
  const double cut = seconds_since(start);
  dripping = false;
  drip.join();
  std::printf("1,000 slow headers: all %zu cut off after %.1f s\n", slow.open.size(), cut);
  EXPECT_EQ(slow.closed_by_peer(), static_cast<int>(slow.open.size()));
}

// The most the kernel may hold of one connection's bytes on their way: the
// sender's send buffer and the receiver's receive buffer at their largest.
std::size_t most_bytes_in_flight() {
  std::size_t most = 0;
  for (const char *sysctl : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ifstream file(sysctl);
    std::size_t least = 0, usual = 0, largest = 0;
    file >> least >> usual >> largest;
    most += largest;
  }
  return most;
}

TEST_F(ConsoleUnderAttack, HeadersWithoutEndAreRefusedWithinAConnectionsMemory) {
  // The console's bound on a request's line and headers, the memory it gives a connection.
  constexpr std::size_t kHeaderBytes = 16384;
  constexpr int kSenders = 5;
  constexpr std::size_t kMegabytes = 200;
  std::vector<std::thread> senders;
  std::array<std::size_t, kSenders> sent{};
  std::array<bool, kSenders> refused{};
  const Memory before = memory_of(console_->program.pid());
  for (int index = 0; index < kSenders; ++index)
    senders.emplace_back([&, index] {
      // With the token or without, the console must not read on.
      const int socket_fd = connect_from("127.0.1." + std::to_string(100 + index), console_->port);
      const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\nX-Fill: ";
      send(socket_fd, start.data(), start.size(), MSG_NOSIGNAL);
      const std::string chunk(1 << 20, 'a');
      for (std::size_t megabyte = 0; megabyte < kMegabytes; ++megabyte) {
        const ssize_t count = send(socket_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (count < 0) break;
        sent[index] += static_cast<std::size_t>(count);
      }
      refused[index] = read_until(socket_fd, 2s, whole_answer).find(" 431 ") != std::string::npos;
      close(socket_fd);
    });
  std::this_thread::sleep_for(500ms);
  operator_still_served("5 connections of 200 MB of headers");
  for (std::thread &sender : senders) sender.join();
  // Each connection's memory is the header bound, a few pages; a megabyte each
  // leaves room for the allocator, and none for a console that kept what it read.
  const Memory after = memory_of(console_->program.pid());
  EXPECT_LT(after.peak_mb - before.peak_mb, kSenders * kMostMegabytesPerConnection)
      << "the console's peak went from " << before.peak_mb << " MB to " << after.peak_mb << " MB";
  // A console that read on past its bound, to discard or to keep, would have
  // taken all 200 MB; one that stopped and closed took its bound, and the
  // kernel's buffers the rest of what got through.
  const std::size_t bound = kHeaderBytes + most_bytes_in_flight();
  const bool buffers_tell = bound < kMegabytes << 20;
  if (!buffers_tell) std::printf("this machine's socket buffers hold 200 MB: what was sent tells nothing\n");
  for (int index = 0; index < kSenders; ++index) {
    EXPECT_TRUE(refused[index]) << "sender " << index << " got no 431";
    if (buffers_tell) {
      EXPECT_LE(sent[index], bound) << "sender " << index << ": the console read on past its bound";
    }
  }
  std::printf(
      "5 connections of 200 MB of headers: %zu answered 431, the most sent before the close %.1f MB, "
      "the console's peak %.1f MB before, %.1f MB after\n",
      static_cast<std::size_t>(std::ranges::count(refused, true)),
      static_cast<double>(std::ranges::max(sent)) / (1 << 20), before.peak_mb, after.peak_mb);
}

TEST_F(ConsoleUnderAttack, EventStreamsThatKeepTheirSocketAfterTheRefusal) {
  const std::string attacker = sign_in("127.0.1.200");
  ASSERT_FALSE(attacker.empty());
  Sockets streams;
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\nCookie: " + attacker + "\r\n\r\n";
  for (int index = 0; index < 1000; ++index) {
    const int socket_fd = connect_from("127.0.1.200", console_->port);
    if (socket_fd < 0) continue;
    send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL);
    streams.open.push_back(socket_fd);
  }
  std::this_thread::sleep_for(1s);
  operator_still_served("1,000 event streams from one client");
}

TEST_F(ConsoleUnderAttack, TokenGuessersOnManyConnectionsGetNoMoreTriesThanOne) {
  // 200 connections from 20 clients, each guessing again as soon as it has its answer.
  const std::string form = "token=not-the-token-at-all";
  const std::string guess =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  std::atomic<bool> guessing = true;
  std::atomic<int> checked = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> guessers;
  for (int index = 0; index < 200; ++index)
    guessers.emplace_back([&, index] {
      while (guessing) {
        const int socket_fd = connect_from("127.0.2." + std::to_string(1 + index % 20), console_->port);
        if (socket_fd < 0) return;
        send(socket_fd, guess.data(), guess.size(), MSG_NOSIGNAL);
        const std::string answer = read_until(socket_fd, 10s, whole_answer);
        close(socket_fd);
        if (answer.find(" 401 ") != std::string::npos) ++checked;
        if (answer.find(" 429 ") != std::string::npos) ++refused;
      }
    });
  const auto start = testsupport::monotonic_ns();
  std::this_thread::sleep_for(3s);
  operator_still_served("200 token guessers from 20 clients");
  std::this_thread::sleep_for(1s);
  guessing = false;
  for (std::thread &guesser : guessers) guesser.join();
  const double span = seconds_since(start);
  std::printf("200 token guessers: %.1f guesses checked a second, %.0f refused a second as too many\n",
              checked / span, refused / span);
  EXPECT_LT(checked / span, 15) << "ten a second in all, however many connections";
}

TEST_F(ConsoleUnderAttack, RequestsThatAProxyCouldFrameOtherwiseAreRefused) {
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    const char *what;
    std::string request;
    std::vector<int> statuses;
  } cases[] = {
      {"two pipelined requests",
       "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\nGET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
       {204, 204}},
      {"a blank before the colon",
       "POST /api/reload HTTP/1.1\r\nHost: x\r\n" + json +
           "Transfer-Encoding : chunked\r\nContent-Length: 2\r\n\r\n{}",
       {400}},
      {"a coding that is not chunked",
       "POST /api/reload HTTP/1.1\r\nHost: x\r\n" + json +
           "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}",
       {400}},
      {"a length and a coding",
       "POST /api/reload HTTP/1.1\r\nHost: x\r\n" + json +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {400}},
      {"a 100 MB body",
       "POST /api/reload HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 100000000\r\n\r\n{}",
       {413}},
      {"a 20 KB URI", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {414}},
  };
  for (const auto &each : cases) {
    const int socket_fd = connect_from("127.0.1.250", console_->port);
    ASSERT_GE(socket_fd, 0);
    send(socket_fd, each.request.data(), each.request.size(), MSG_NOSIGNAL);
    const std::string answers = read_until(socket_fd, 3s, [&](const std::string &got) {
      std::size_t count = 0;
      for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
        ++count;
      return count >= each.statuses.size() && whole_answer(got.substr(got.rfind("HTTP/1.1 ")));
    });
    close(socket_fd);
    std::vector<int> statuses;
    for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
      statuses.push_back(std::stoi(answers.substr(at + 9, 3)));
    EXPECT_EQ(statuses, each.statuses) << each.what;
  }
}

}  // namespace
