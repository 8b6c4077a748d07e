// Two commands back to back through teleopctl's own broker link, as its stop
// and the console's drives send them, over many pairs: what the second one
// waits for before it leaves shows at the device's pins.
//
// usage: bench_ctl_pairs HOST PORT DEVICE PAIRS PERIOD_MS nagle-off|nagle-on OUTFILE
//
// nagle-on turns TCP_NODELAY back off on the link's socket once connected,
// which is how teleopctl sent before, for the figure beside it. Prints
// "ready" once connected, then "nodelay N" as the kernel holds the option;
// OUTFILE gets one "t_ns identity" line per command, both of a pair with the
// stamp taken before the first leaves.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock/monotonic.h"
#include "ctl/broker_link.h"
#include "ctl/command_payload.h"
#include "ctl/failure.h"

namespace {

// The pins of a pair: among those the end-to-end benchmark's trace matches.
constexpr int kFirstPin = 3;
constexpr int kSecondPin = 4;

// The link's socket: this process's one TCP socket connected to the port.
int link_socket(int port) {
  int found = -1;
  DIR *folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  while (const dirent *entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (entry->d_name[0] != '.' && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      found = fd;
  }
  closedir(folder);
  return found;
}

struct Sent {
  std::int64_t t_ns;
  std::string identity;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT DEVICE PAIRS PERIOD_MS nagle-off|nagle-on OUTFILE\n", argv[0]);
    return 64;
  }
  Settings settings;
  settings.broker_host = argv[1];
  settings.broker_port = std::atoi(argv[2]);
  const std::string topic = command_topic(argv[3]);
  const int pairs = std::atoi(argv[4]);
  const auto period = std::chrono::milliseconds(std::atoi(argv[5]));
  const bool nagle = std::strcmp(argv[6], "nagle-on") == 0;
  try {
    BrokerLink link(settings, [](const ReceivedMessage &) {});
    link.connect();
    const int fd = link_socket(settings.broker_port);
    if (nagle && fd >= 0) {
      const int off = 0;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    }
    int nodelay = -1;
    socklen_t size = sizeof nodelay;
    if (fd >= 0) getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
    std::printf("ready\nnodelay %d\n", nodelay);
    std::fflush(stdout);
    std::vector<Sent> sent;
    auto next = std::chrono::steady_clock::now() + period;
    for (int pair = 0; pair < pairs; ++pair) {
      std::this_thread::sleep_until(next);
      next += period;
      const bool on = pair % 2 == 0;
      const std::vector<std::string> payloads{pin_payload(kFirstPin, on), pin_payload(kSecondPin, on)};
      const std::int64_t now = monotonic_ns();
      if (!link.publish(topic, payloads)) {
        std::fprintf(stderr, "bench_ctl_pairs: the pair did not leave\n");
        return 1;
      }
      for (const int pin : {kFirstPin, kSecondPin})
        sent.push_back({now, "p" + std::to_string(pin) + "=" + (on ? "1" : "0")});
    }
    // The last pair reaches the device before the link goes.
    std::this_thread::sleep_for(period);
    FILE *out = std::fopen(argv[7], "w");
    if (out == nullptr) return 1;
    for (const Sent &each : sent)
      std::fprintf(out, "%lld %s\n", static_cast<long long>(each.t_ns), each.identity.c_str());
    return std::fclose(out) == 0 ? 0 : 1;
  } catch (const Failure &failure) {
    std::fprintf(stderr, "bench_ctl_pairs: %s\n", failure.what());
    return 1;
  }
}
