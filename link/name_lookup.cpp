#include "link/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "clock/monotonic.h"

namespace {

// One lookup on a thread of its own, since the C library's lookup cannot be
// bounded in time. It outlives a time-out: the thread holds it until the C
// library answers. (The C library's own asynchronous lookup starts its
// helper thread out of the thread checker's sight, which then crashes.)
struct Lookup {
  std::string host;
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  int result = 0;
  int error_number = 0;
  addrinfo *found = nullptr;
  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

// Only the connection thread starts and waits for lookups: one at a time.
std::shared_ptr<Lookup> g_pending;

void run(const std::shared_ptr<Lookup> &lookup) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int result = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
  const int error_number = errno;
  std::lock_guard hold(lookup->lock);
  lookup->result = result;
  lookup->error_number = error_number;
  lookup->found = found;
  lookup->done = true;
  lookup->answered.notify_all();
}

bool finished(const std::shared_ptr<Lookup> &lookup) {
  std::lock_guard hold(lookup->lock);
  return lookup->done;
}

std::shared_ptr<Lookup> start(const std::string &host, std::string &why) {
  if (g_pending && !finished(g_pending)) {
    if (g_pending->host == host) return g_pending;
    why = "the lookup of another name is still running";
    return nullptr;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  try {
    std::thread([lookup] { run(lookup); }).detach();
  } catch (const std::system_error &error) {
    why = error.what();
    return nullptr;
  }
  g_pending = lookup;
  return lookup;
}

std::string text_of(const addrinfo &address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address.ai_addr)->sin_addr, text, sizeof text);
  else if (address.ai_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address.ai_addr)->sin6_addr, text,
              sizeof text);
  return text;
}

}  // namespace

std::optional<std::string> look_up_within(const std::string &host, std::int64_t deadline_ns,
                                          std::string &why) {
  in6_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1 || inet_pton(AF_INET6, host.c_str(), &numeric) == 1)
    return host;
  const std::shared_ptr<Lookup> lookup = start(host, why);
  if (!lookup) return std::nullopt;
  std::unique_lock hold(lookup->lock);
  const auto left = std::chrono::nanoseconds(deadline_ns - monotonic_ns());
  if (!lookup->answered.wait_for(hold, left, [&] { return lookup->done; })) {
    why = "no answer from the name lookup";
    return std::nullopt;
  }
  g_pending.reset();
  if (lookup->result != 0 || lookup->found == nullptr) {
    why = lookup->result == EAI_SYSTEM ? std::strerror(lookup->error_number) : gai_strerror(lookup->result);
    return std::nullopt;
  }
  const std::string address = text_of(*lookup->found);
  if (address.empty()) why = "no IPv4 or IPv6 address";
  return address.empty() ? std::nullopt : std::optional<std::string>(address);
}
