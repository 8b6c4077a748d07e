// teleopctl console as the console tests run it: on a free port of the
// address asked for, against the test's broker.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/daemon.h"

namespace testsupport {

struct ConsoleProcess {
  ConsoleProcess(const Broker &broker, const std::string &listen, const std::vector<std::string> &env = {},
                 const std::vector<std::string> &extra = {})
      : program(arguments(broker, listen, extra), environment_with(env)) {
    using namespace std::chrono_literals;
    if (!program.wait_stdout("console on http://", 10s)) return;
    std::smatch found;
    const std::string out = program.out();
    if (std::regex_search(out, found, std::regex(R"(http://[^ ]+:(\d+)/)"))) port = std::stoi(found[1]);
  }

  static std::vector<std::string> arguments(const Broker &broker, const std::string &listen,
                                            const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {TELEOPCTL_BINARY, "--broker=127.0.0.1:" + std::to_string(broker.port()),
                                     "console", "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  Program program;
  int port = 0;
};

}  // namespace testsupport
