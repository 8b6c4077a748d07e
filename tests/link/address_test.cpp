// The address lookup on a host whose interfaces the test controls: a network
// namespace of its own, entered in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "lib/ip.h"
#include "link/name_lookup.h"
#include "tests/link/loopback_namespace.h"
#include "tests/support/clock.h"

namespace {

constexpr int kSkipped = 77;

// Runs body in a child inside a loopback-only namespace; returns what the
// child wrote on standard output, or sets skip_reason.
template <typename Body>
std::string in_loopback_only_child(Body body, std::string &skip_reason) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::string why;
    if (!linktest::enter_loopback_only_namespace(why)) {
      std::printf("%s", why.c_str());
      std::fflush(stdout);
      ::_exit(kSkipped);
    }
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped)
    skip_reason = out;
  else
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(AddressLookup, ReportsLoopbackAloneAndOtherwiseTheLastIPv4AddressListed) {
  std::string skip_reason;
  std::string out = in_loopback_only_child(
      [] {
        std::printf("[%d]", ipaddr());
        std::printf("[%s]\n", ip_address);
        std::string why;
        if (!linktest::add_alias_address("lo:1", "10.11.12.13", why)) {
          std::printf("alias failed: %s\n", why.c_str());
          return;
        }
        std::printf("[%d]", ipaddr());
        std::printf("[%s]\n", ip_address);
      },
      skip_reason);
  if (!skip_reason.empty()) GTEST_SKIP() << "no network namespace for the test: " << skip_reason;
  EXPECT_EQ(out,
            "ip:127.0.0.1\n[0][127.0.0.1]\n"
            "ip:10.11.12.13\n[0][10.11.12.13]\n");
}

}  // namespace

// The broker's name, looked up within a bound before the library connects.
TEST(BrokerNameLookup, ResolvesNamesPassesAddressesAndSaysWhyItFails) {
  const std::int64_t deadline = testsupport::monotonic_ns() + 5'000'000'000;
  std::string why;
  EXPECT_EQ(look_up_within("192.0.2.7", deadline, why), "192.0.2.7");
  EXPECT_EQ(look_up_within("::1", deadline, why), "::1");
  const std::optional<std::string> local = look_up_within("localhost", deadline, why);
  ASSERT_TRUE(local.has_value()) << why;
  EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << *local;
  EXPECT_FALSE(look_up_within("no-such-host.invalid", deadline, why).has_value());
  EXPECT_FALSE(why.empty());
}
