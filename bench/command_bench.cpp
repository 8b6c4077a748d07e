// One command message through the daemon's command path, from the network
// loop's callback until the output has changed on the simulated board: the
// parse, the checks, the console lines, the dispatch and the GPIO calls. One
// case per device type; the boat's drive runs on its worker, so its case
// waits until the worker has set the duty.
//
// The console lines go through the console's queue to its writer thread and
// on to /dev/null, as the daemon prints them: the command path pays for
// queueing a line, the writer's system calls are on a thread of their own
// (the CPU time is the benchmark thread's). Trace off, as in a daemon without
// a trace file. The flight recorder is off but in BM_CarDriveRecorded, whose
// writer runs on a thread of its own too, on a ring in a temporary folder:
// the command path pays for copying its event into memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <string>

#include "board/backend.h"
#include "board/sim/sim_board.h"
#include "console/console.h"
#include "recorder/ring_format.h"
#include "tests/support/in_process_device.h"

namespace {

struct Command {
  std::string payload;
  int pin;   // the output it changes
  int duty;  // its duty afterwards, or -1 for a level
  int level;
};

// Two commands that leave different outputs, so each iteration changes something.
struct CommandPair {
  Command first;
  Command second;
};

std::string drive(int mode, int value) {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":)" + std::to_string(mode) +
         R"(,"type":0,"val":)" + std::to_string(value) + R"(},"pin_setctrl":{}}})";
}

std::string pin_command(int pin, int level) {
  return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
         R"(,"val":)" + std::to_string(level) + "}}}";
}

bool output_is(const Command &command) {
  const sim::PinState state = sim::pin(command.pin);
  return command.duty >= 0 ? state.duty == command.duty : state.level == command.level;
}

struct Recording {
  bool on = false;
  std::string folder;
};

void start_recording(benchmark::State &state, testsupport::InProcessDevice &device,
                     const Recording &recording) {
  if (!recording.on) return;
  std::string notice;
  const std::string why = device.parts().recorder.start({.path = recording.folder + "/flight.ring",
                                                         .capacity = 4096 * 1024 / recorder::kRecordBytes,
                                                         .device_type = device.outputs().device_type(),
                                                         .device_id = "AB01BENCH"},
                                                        notice);
  if (!why.empty()) state.SkipWithError(why.c_str());
}

void run_pair(benchmark::State &state, uint8_t type, const CommandPair &pair, bool wait_for_worker,
              const Recording &recording = {}) {
  long index = 0;
  std::uint64_t ring_bytes = 0;
  {
    testsupport::InProcessDevice device("AB01BENCH");
    sim::set_recording(false);
    device.become(type);
    start_recording(state, device, recording);
    for (auto _ : state) {
      const Command &command = (index++ & 1) == 0 ? pair.first : pair.second;
      device.deliver(command.payload);
      if (wait_for_worker) {
        while (!output_is(command)) {
        }
      }
    }
    device.parts().recorder.flush_now(std::chrono::seconds(5));
    ring_bytes = device.parts().recorder.bytes_written();
  }  // the device's end waits for the boat's queued commands
  // The output must show the last command: a path that did nothing gives no figure.
  const Command &last = (index & 1) == 1 ? pair.first : pair.second;
  if (index > 0 && !output_is(last)) state.SkipWithError("the command did not reach its output");
  state.SetItemsProcessed(state.iterations());
  if (recording.on && state.iterations() > 0)
    state.counters["ring_bytes_per_command"] =
        static_cast<double>(ring_bytes) / static_cast<double>(state.iterations());
}

// Throttle duties of forward 150 and 200 are 60 and 55.
void BM_CarDrive(benchmark::State &state) {
  run_pair(state, DEVICE_CAR, {{drive(1, 150), 21, 60, 0}, {drive(1, 200), 21, 55, 0}}, false);
}

// The same with the flight recorder on.
void BM_CarDriveRecorded(benchmark::State &state) {
  char folder[] = "/tmp/command-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("cannot make a folder for the ring");
    return;
  }
  run_pair(state, DEVICE_CAR, {{drive(1, 150), 21, 60, 0}, {drive(1, 200), 21, 55, 0}}, false,
           {.on = true, .folder = folder});
  unlink((std::string(folder) + "/flight.ring").c_str());
  rmdir(folder);
}

void BM_CarPin(benchmark::State &state) {
  run_pair(state, DEVICE_CAR, {{pin_command(6, 1), 6, -1, 1}, {pin_command(6, 0), 6, -1, 0}}, false);
}

void BM_SwitchBoardPin(benchmark::State &state) {
  run_pair(state, DEVICE_SWITCH_BOARD, {{pin_command(22, 1), 22, -1, 1}, {pin_command(22, 0), 22, -1, 0}},
           false);
}

// Forward 150 and 200 give both motors 800 and 1000; pin 2 is written last.
void BM_BoatDrive(benchmark::State &state) {
  run_pair(state, DEVICE_BOAT, {{drive(1, 150), 2, 800, 0}, {drive(1, 200), 2, 1000, 0}}, true);
}

// Up then down: the tilt servo steps between 93 and 90 degrees, duties 60 and 59.
void BM_PanTiltDrive(benchmark::State &state) {
  run_pair(state, DEVICE_PAN_TILT, {{drive(1, 1), 21, 60, 0}, {drive(2, 1), 21, 59, 0}}, false);
}

BENCHMARK(BM_CarDrive);
BENCHMARK(BM_CarDriveRecorded);
BENCHMARK(BM_CarPin);
BENCHMARK(BM_SwitchBoardPin);
BENCHMARK(BM_BoatDrive)->UseRealTime();
BENCHMARK(BM_PanTiltDrive);

}  // namespace

int main(int argc, char **argv) {
  // The report keeps the real standard output; the daemon's console lines go to /dev/null.
  const int console = dup(STDOUT_FILENO);
  if (console < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("cannot send the console lines to /dev/null");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  __gnu_cxx::stdio_filebuf<char> report_buffer(console, std::ios::out);
  std::ostream report(&report_buffer);

  BoardOptions options;
  options.backend = "sim";  // with the power monitor on its bus, as the daemon runs it
  std::string error;
  if (!board_select(options, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  console_start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(isatty(console) ? benchmark::ConsoleReporter::OO_Defaults
                                                      : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  console_finish();
  report.flush();
  return 0;
}
