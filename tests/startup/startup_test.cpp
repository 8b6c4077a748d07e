// The daemon as a process: its start-up sequence, identification, exit
// statuses and the stop path, judged from its console and its trace file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/startup/expected_outputs.h"
#include "tests/support/daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/trace.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::Sandbox;
using testsupport::StartUp;

constexpr int kNoBroker = 9;  // nothing listens there: the link just keeps retrying

// The output calls of a trace: the power monitor's bus (pins 0 and 1) and the
// calls without a pin are left out.
PinCalls output_calls(const std::vector<testsupport::TraceLine> &trace) {
  PinCalls calls;
  for (const auto &line : trace) {
    if (line.pin > 1) calls.emplace_back(line.call, line.pin, line.value);
  }
  return calls;
}

PinCalls outputs_in(const Sandbox &sandbox) {
  return output_calls(testsupport::read_trace(sandbox.trace_path()));
}

void stop(Daemon &daemon) {
  daemon.signal(SIGTERM);
  auto status = daemon.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not stop on SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(daemon.err().find("stopped by SIGTERM"), std::string::npos) << daemon.err();
}

// Waits until the trace holds at least n output calls (set-up runs before the 20 s wait).
bool wait_outputs(const Sandbox &sandbox, std::size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (outputs_in(sandbox).size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One daemon for each identity file, all started at once.
struct Fleet {
  std::vector<std::unique_ptr<Sandbox>> sandboxes;
  std::vector<std::unique_ptr<Daemon>> daemons;

  explicit Fleet(const std::vector<std::string> &identity_files, StartUp start_up = StartUp::shortened) {
    for (const std::string &file : identity_files) {
      sandboxes.push_back(std::make_unique<Sandbox>());
      sandboxes.back()->write_identity(file);
      sandboxes.back()->write_settings(kNoBroker, "", start_up);
      daemons.push_back(std::make_unique<Daemon>(*sandboxes.back()));
    }
  }
};

TEST(Startup, RunsInOrderAndStopsWithOutputsSafe) {
  Sandbox sandbox;
  sandbox.write_identity("AB01CAR\n");
  sandbox.write_settings(kNoBroker, "[camera]\npage_url = https://cam.invalid/view?dev=\n");
  Daemon daemon(sandbox);
  ASSERT_TRUE(daemon.wait_stdout("open cam\n", 40s)) << daemon.out() << daemon.err();

  const char *lines[] = {"读取到文件内容: AB01CAR\n",
                         "开始初始化了1:app2dev/AB01CAR,2:dev2app/AB01CAR,3:AB01CAR\n",
                         "ip:", "Mqttbeat start\n", "open cam\n"};
  std::string out = daemon.out();
  std::size_t at = 0;
  for (const char *line : lines) {
    std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
  // The leftover browser is ended after identification, before the threads.
  auto pkill = sandbox.calls_of("pkill");
  ASSERT_EQ(pkill.size(), 1U);
  EXPECT_EQ(pkill[0], (std::vector<std::string>{"pkill", "chromium"}));

  PinCalls setup = setup_of(1);
  PinCalls before_stop = outputs_in(sandbox);
  ASSERT_GE(before_stop.size(), setup.size());
  EXPECT_EQ(PinCalls(before_stop.begin(), before_stop.begin() + static_cast<long>(setup.size())), setup);

  stop(daemon);
  PinCalls after = outputs_in(sandbox);
  PinCalls neutral = failsafe_of(1);
  ASSERT_GE(after.size(), neutral.size());
  EXPECT_EQ(PinCalls(after.end() - static_cast<long>(neutral.size()), after.end()), neutral)
      << "the stop path applies the car's neutral outputs last";
}

// Whatever the session or the service manager sends to end the daemon, it
// leaves the outputs safe and says which signal it was.
TEST(Startup, EveryStopSignalLeavesTheOutputsSafe) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  // Signalled during the real settle, before any service thread has a line to say.
  Fleet fleet(std::vector<std::string>(std::size(signals), "AB01CAR\n"), StartUp::real);
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    SCOPED_TRACE(sigabbrev_np(signals[i]));
    Sandbox &sandbox = *fleet.sandboxes[i];
    Daemon &daemon = *fleet.daemons[i];
    ASSERT_TRUE(wait_outputs(sandbox, setup_of(1).size(), 10s)) << daemon.err();
    daemon.signal(signals[i]);
    EXPECT_EQ(daemon.wait_exit(10s), std::optional<int>(0));
    std::string line =
        std::string("stopped by SIG") + sigabbrev_np(signals[i]) + ", outputs set to their safe state\n";
    EXPECT_EQ(daemon.err(), line);
    PinCalls after = outputs_in(sandbox);
    PinCalls neutral = failsafe_of(1);
    ASSERT_GE(after.size(), setup_of(1).size() + neutral.size());
    EXPECT_EQ(PinCalls(after.end() - static_cast<long>(neutral.size()), after.end()), neutral);
  }
}

// The signals whose bit is set in a mask line of /proc/<pid>/status.
std::vector<int> signals_in(const std::string &status, const std::string &field) {
  std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return {-1};
  std::uint64_t mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  std::vector<int> signals;
  for (int bit = 0; bit < 64; ++bit)
    if ((mask >> bit & 1U) != 0) signals.push_back(bit + 1);
  return signals;
}

// The daemon blocks its stop signals and ignores SIGPIPE for itself; the
// programs it starts must not inherit that, or a browser would ignore the
// next start's pkill and the service manager's stop.
TEST(Startup, ChildrenStartWithNoSignalBlockedOrIgnored) {
  Sandbox sandbox;
  sandbox.write_identity("AB01CAR\n");
  sandbox.write_settings(kNoBroker, "[camera]\npage_url = https://cam.invalid/view?dev=\n");
  const char *children[] = {"pkill", "su"};
  for (const char *child : children)
    sandbox.stand_in(
        child, std::string("exec cat /proc/self/status > ") + sandbox.path(std::string(child) + ".status"));
  Daemon daemon(sandbox);
  // Printed once su has returned.
  ASSERT_TRUE(daemon.wait_stdout("su - helmsman -c", 40s)) << daemon.out() << daemon.err();
  // The C library's own start of a child leaves its two internal signals
  // (32 and 33, below SIGRTMIN, which no program can be sent through it) ignored.
  const std::vector<int> internal = {32, 33};
  for (const char *child : children) {
    SCOPED_TRACE(child);
    std::string status = sandbox.read_file(std::string(child) + ".status");
    EXPECT_EQ(signals_in(status, "SigBlk"), std::vector<int>{}) << status;
    std::vector<int> ignored = signals_in(status, "SigIgn");
    std::erase_if(ignored, [&](int signal) { return std::ranges::find(internal, signal) != internal.end(); });
    EXPECT_EQ(ignored, std::vector<int>{}) << status;
  }
  stop(daemon);
}

// Each type code sets up its own outputs; anything else sets up none.
TEST(Startup, TypeCodeChoosesTheOutputs) {
  struct Case {
    const char *id;
    int type;
  } cases[] = {{"AB01X\n", 1}, {"AB02X\n", 2}, {"AB03X\n", 3}, {"AB04X\n", 4}, {"AB0\n", 0},
               {"AB00X", 0},   {"AB05X", 0},   {"ABxyX", 0},   {"A", 0}};
  std::vector<std::string> files;
  for (const Case &c : cases) files.push_back(c.id);
  // The real settle keeps the service threads, the failsafe among them, from writing after the set-up.
  Fleet fleet(files, StartUp::real);
  auto &sandboxes = fleet.sandboxes;
  auto &daemons = fleet.daemons;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    PinCalls setup = setup_of(cases[i].type);
    ASSERT_TRUE(daemons[i]->wait_stdout("读取到文件内容", 10s)) << daemons[i]->out();
    EXPECT_TRUE(wait_outputs(*sandboxes[i], setup.size(), 5s));
    std::this_thread::sleep_for(200ms);  // nothing further may follow the set-up
    EXPECT_EQ(outputs_in(*sandboxes[i]), setup);
  }
  for (auto &daemon : daemons) daemon->signal(SIGTERM);
  for (auto &daemon : daemons) EXPECT_EQ(daemon->wait_exit(10s), 0);
}

// The ID loses its line end and nothing else; topics fit an ID of any length;
// an unknown type still gets its topics after the settling wait.
TEST(Startup, TopicsCarryTheWholeIdWithoutItsLineEnd) {
  struct Case {
    const char *file;
    const char *id;
  } cases[] = {{"AB01X\r\nsecond line\n", "AB01X"},
               {"AB03-0123456789abcdefg\n", "AB03-0123456789abcdefg"},
               {"AB0", "AB0"},
               {"AB01 with spaces and a very long tail", "AB01 with spaces and a very l"}};
  std::vector<std::string> files;
  for (const Case &c : cases) files.push_back(c.file);
  Fleet fleet(files);
  auto &daemons = fleet.daemons;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string id = cases[i].id;
    std::string topics = "开始初始化了1:app2dev/" + id + ",2:dev2app/" + id + ",3:" + id + "\n";
    EXPECT_TRUE(daemons[i]->wait_stdout(topics, 40s)) << daemons[i]->out();
  }
}

TEST(Startup, WaitsForTheIdentityFile) {
  Sandbox sandbox;
  sandbox.write_settings(kNoBroker);
  Daemon daemon(sandbox);
  std::string waiting = "文件 " + sandbox.identity_path() + " 打开失败，等待中...\n";
  ASSERT_TRUE(daemon.wait_stdout(waiting, 5s)) << daemon.out();
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(daemon.count_stdout(waiting), 3U) << "about once a second";
  EXPECT_LE(daemon.count_stdout(waiting), 5U) << "not faster than once a second";

  sandbox.write_identity("");
  ASSERT_TRUE(daemon.wait_stdout("文件为空，等待中...\n", 5s)) << daemon.out();
  sandbox.write_identity("AB01+\n");
  ASSERT_TRUE(daemon.wait_stderr("cannot name a topic", 5s)) << daemon.err();
  EXPECT_EQ(daemon.out().find("读取到文件内容"), std::string::npos) << "a wildcard ID is not taken";

  sandbox.write_identity("AB02LATE\n");
  EXPECT_TRUE(daemon.wait_stdout("读取到文件内容: AB02LATE\n", 5s)) << daemon.out();
  EXPECT_TRUE(wait_outputs(sandbox, setup_of(2).size(), 5s));
  stop(daemon);
}

// The identity file belongs to the desktop user: what is not a regular file
// is waited out like a missing file, and an ID that no topic can carry like
// an empty one; a good file ends the wait.
TEST(Startup, WaitsOutAnIdentityFileItCannotUse) {
  struct Case {
    const char *name;
    void (*make)(const Sandbox &);
    bool said_on_stdout;  // else on standard error
  } cases[] = {
      {"FIFO", [](const Sandbox &s) { mkfifo(s.identity_path().c_str(), 0600); }, true},
      {"/dev/zero", [](const Sandbox &s) { symlink("/dev/zero", s.identity_path().c_str()); }, true},
      {"not UTF-8", [](const Sandbox &s) { s.write_identity("AB01\xff\xfeZ\n"); }, false},
      {"control character", [](const Sandbox &s) { s.write_identity("AB01\x1b[2J\n"); }, false},
  };
  std::vector<std::unique_ptr<Sandbox>> sandboxes;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const Case &c : cases) {
    sandboxes.push_back(std::make_unique<Sandbox>());
    sandboxes.back()->write_settings(kNoBroker);
    c.make(*sandboxes.back());
    daemons.push_back(std::make_unique<Daemon>(*sandboxes.back()));
  }
  std::this_thread::sleep_for(2500ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Daemon &daemon = *daemons[i];
    const std::string err = daemon.err();
    const bool on_stdout = cases[i].said_on_stdout;
    std::size_t said =
        on_stdout ? daemon.count_stdout("文件 " + sandboxes[i]->identity_path() + " 打开失败，等待中...\n")
                  : static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n'));
    if (!on_stdout) {
      EXPECT_NE(err.find("cannot name a topic"), std::string::npos) << err;
    }
    EXPECT_GE(said, 2U) << daemon.out() << daemon.err();
    EXPECT_LE(said, 4U) << "once a second";
    EXPECT_TRUE(daemon.running());
    unlink(sandboxes[i]->identity_path().c_str());
    sandboxes[i]->write_identity("AB02LATE\n");
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(daemons[i]->wait_stdout("读取到文件内容: AB02LATE\n", 5s)) << daemons[i]->out();
    daemons[i]->signal(SIGTERM);
    EXPECT_EQ(daemons[i]->wait_exit(10s), std::optional<int>(0));
  }
}

TEST(Startup, ExitStatuses) {
  Sandbox sandbox;
  sandbox.write_identity("AB01X\n");
  sandbox.write_settings(kNoBroker, "[gpio]\nlibrary = libno-such-gpio-library.so\n", StartUp::real);
  {
    // The board's library is not on this machine.
    Daemon daemon(sandbox, {"--gpio", "wiringpi"});
    EXPECT_EQ(daemon.wait_exit(10s), 1);
    EXPECT_NE(daemon.out().find("WiringPi setup failed!\n"), std::string::npos) << daemon.out();
  }
  {
    // Shortened start-up waits would let a real board drive before its outputs settled.
    sandbox.write_settings(kNoBroker, "[gpio]\nlibrary = libno-such-gpio-library.so\n", StartUp::shortened);
    Daemon daemon(sandbox, {"--gpio", "wiringpi"});
    EXPECT_EQ(daemon.wait_exit(10s), 78);
    EXPECT_EQ(daemon.err(),
              "teleopd: sim.startup_scale is for tests on the simulated board only, but the backend is "
              "wiringpi\n");
    EXPECT_EQ(daemon.out(), "");
  }
  {
    sandbox.write_file("settings.ini", "[broker]\nport = eighteen\n", 0600);
    Daemon daemon(sandbox);
    EXPECT_EQ(daemon.wait_exit(10s), 78);
    EXPECT_NE(daemon.err().find("settings.ini:2"), std::string::npos) << daemon.err();
  }
}

}  // namespace
