#include "link/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "clock/monotonic.h"

namespace {

// One lookup at a time; it outlives a time-out, since the C library may not
// be able to cancel it and then still writes into it.
struct Pending {
  gaicb request{};
  addrinfo hints{};
  std::string host;
  bool started = false;
};
Pending g_pending;

bool start(const std::string &host, std::string &why) {
  if (g_pending.started && gai_error(&g_pending.request) == EAI_INPROGRESS) {
    if (g_pending.host == host) return true;
    gai_cancel(&g_pending.request);
    if (gai_error(&g_pending.request) == EAI_INPROGRESS) {
      why = "the lookup of another name is still running";
      return false;
    }
  }
  if (g_pending.started && g_pending.request.ar_result != nullptr) freeaddrinfo(g_pending.request.ar_result);
  g_pending = {};
  g_pending.host = host;
  g_pending.hints.ai_socktype = SOCK_STREAM;
  g_pending.request.ar_name = g_pending.host.c_str();
  g_pending.request.ar_request = &g_pending.hints;
  gaicb *list[] = {&g_pending.request};
  const int result = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (result != 0) {
    why = gai_strerror(result);
    return false;
  }
  g_pending.started = true;
  return true;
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
  if (!start(host, why)) return std::nullopt;
  const gaicb *list[] = {&g_pending.request};
  for (;;) {
    const int state = gai_error(&g_pending.request);
    if (state != EAI_INPROGRESS) break;
    const std::int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0) {
      why = "no answer from the name lookup";
      return std::nullopt;
    }
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    gai_suspend(list, 1, &wait);
  }
  const int result = gai_error(&g_pending.request);
  g_pending.started = false;
  addrinfo *found = g_pending.request.ar_result;
  g_pending.request.ar_result = nullptr;
  if (result != 0 || found == nullptr) {
    why = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
    if (found != nullptr) freeaddrinfo(found);
    return std::nullopt;
  }
  std::string address = text_of(*found);
  freeaddrinfo(found);
  if (address.empty()) why = "no IPv4 or IPv6 address";
  return address.empty() ? std::nullopt : std::optional<std::string>(address);
}
