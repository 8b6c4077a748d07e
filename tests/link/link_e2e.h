// Helpers for the end-to-end tests of the remote link: the daemon as a
// subprocess on the simulated board, a broker of the test's own, and the
// app's side of the link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/commands.h"
#include "tests/support/daemon.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace linktest {

using namespace std::chrono_literals;
using testsupport::TraceLine;

inline std::string type_only_command(int message_type) {
  return R"({"head":{"message_type":)" + std::to_string(message_type) +
         R"(},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
}

inline std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The lines of text from byte offset from up to (not including) the line
// that holds marker; the report thread's lines ("ip:..." and the status
// report) and the failsafe's engaged and released lines are left out since
// they come at their own pace.
inline std::vector<std::string> command_lines(const std::string &text, std::size_t from,
                                              const std::string &marker, std::size_t *marker_end) {
  std::vector<std::string> lines;
  std::size_t at = from;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find(marker) != std::string::npos) {
      *marker_end = at;
      return lines;
    }
    if (line.rfind("ip:", 0) == 0 || line.rfind("{\"body\"", 0) == 0 || line.rfind("failsafe ", 0) == 0)
      continue;
    lines.push_back(line);
  }
  *marker_end = at;
  return lines;
}

inline std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

// A daemon for one device ID with its own sandbox, and the app's peer on the
// same broker; commands are published to its command topic.
struct Device {
  Device(int broker_port, const std::string &id, const std::string &extra_ini = "")
      : device_id(id), prepared(prepare(sandbox, broker_port, id, extra_ini)), daemon(sandbox) {}

  static bool prepare(const testsupport::Sandbox &sandbox, int broker_port, const std::string &id,
                      const std::string &extra_ini) {
    sandbox.write_identity(id + "\n");
    sandbox.write_settings(broker_port, extra_ini);
    return true;
  }

  std::vector<TraceLine> trace() const { return testsupport::read_trace(sandbox.trace_path()); }
  std::string command_topic() const { return testsupport::command_topic(device_id); }

  std::string device_id;
  testsupport::Sandbox sandbox;
  bool prepared;
  testsupport::Daemon daemon;
};

// Waits until the trace holds a line stamped at or after t_ns, so that what
// the daemon did before then has reached the file.
inline std::vector<TraceLine> trace_through(const Device &device, std::int64_t t_ns,
                                            std::chrono::milliseconds timeout = 2000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<TraceLine> lines = device.trace();
    if (!lines.empty() && lines.back().t_ns >= t_ns) return lines;
    if (std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(20ms);
  }
}

// The moments (steady clock) at which each further occurrence of text showed
// on the daemon's standard error, until count of them have shown or the
// time is up.
inline std::vector<std::chrono::steady_clock::time_point> stderr_arrivals(testsupport::ChildProcess &process,
                                                                          const std::string &text,
                                                                          std::size_t count,
                                                                          std::chrono::seconds limit) {
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (arrivals.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::size_t seen = count_of(process.err(), text);
    while (arrivals.size() < seen) arrivals.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(20ms);
  }
  return arrivals;
}

inline std::vector<double> gaps_in_seconds(const std::vector<std::chrono::steady_clock::time_point> &times) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  }
  return gaps;
}

}  // namespace linktest
