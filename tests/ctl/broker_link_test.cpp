// teleopctl's connection to the broker, as the kernel holds it: its socket
// options on the first connection and on one made again after a broker restart.
#include "ctl/broker_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"

namespace {

using namespace std::chrono_literals;

// TCP_NODELAY of each of this process's TCP sockets connected to the port.
std::vector<int> nodelay_to_port(int port) {
  std::vector<int> found;
  DIR *folder = opendir("/proc/self/fd");
  if (folder == nullptr) return found;
  while (const dirent *entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (entry->d_name[0] == '.' || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
        type != SOCK_STREAM || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.ss_family != AF_INET || ntohs(reinterpret_cast<sockaddr_in &>(peer).sin_port) != port)
      continue;
    int nodelay = -1;
    socklen_t size = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
    found.push_back(nodelay);
  }
  closedir(folder);
  return found;
}

bool eventually(const std::function<bool()> &done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A command that follows another at once must not wait for the broker's
// acknowledgement of the first (a delayed one, up to 40 ms): Nagle's
// algorithm is off on the first connection and on the one made again.
TEST(BrokerLink, EveryConnectionSendsWithoutNaglesWait) {
  testsupport::Broker broker;
  Settings settings;
  settings.broker_host = "127.0.0.1";
  settings.broker_port = broker.port();
  BrokerLink link(settings, [](const ReceivedMessage &) {});
  link.connect();
  EXPECT_EQ(nodelay_to_port(broker.port()), std::vector<int>{1}) << "the first connection";

  broker.stop();
  ASSERT_TRUE(eventually([&] { return !link.connected(); }));
  broker.start();
  ASSERT_TRUE(eventually([&] { return link.connected(); })) << "no reconnection within 10 s";
  EXPECT_EQ(nodelay_to_port(broker.port()), std::vector<int>{1}) << "the connection made again";
}

}  // namespace
