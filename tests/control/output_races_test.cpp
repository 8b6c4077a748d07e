// Commands against the failsafe tick on a board library that takes no lock
// and needs a millisecond per call, as a real one may: a command given while
// the failsafe acts must be applied after it, never undone by it. The
// simulated board serialises every call behind its own lock and would hide
// the fault; this library does not. The power monitor's bus shares the board
// with the outputs: its calls must not get between the library's steps of a
// command's either.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "INA226.h"
#include "board/backend.h"
#include "board/gpio.h"
#include "board/output_shadow.h"
#include "control/controller.h"
#include "device/device_table.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kCallUs = 1000;
constexpr int kRounds = 40;

struct SlowBoard {
  void (*set_call_us)(unsigned);
  void (*hold)(bool);
  int (*value)(int pin);
  long (*overlaps)();
  void (*use_bank)(bool);
  long (*lost_levels)();
  void (*digital_write)(int pin, int value);  // the library's own, past the daemon's board layer
};

SlowBoard load_slow_board() {
  BoardOptions options;
  options.backend = "wiringpi";
  options.library = SLOW_BOARD_LIBRARY;
  std::string error;
  EXPECT_TRUE(board_select(options, error)) << error;
  EXPECT_EQ(wiringPiSetup(), 0);
  void *handle = dlopen(SLOW_BOARD_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr) << dlerror();
  return {reinterpret_cast<void (*)(unsigned)>(dlsym(handle, "slow_board_set_call_us")),
          reinterpret_cast<void (*)(bool)>(dlsym(handle, "slow_board_hold")),
          reinterpret_cast<int (*)(int)>(dlsym(handle, "slow_board_value")),
          reinterpret_cast<long (*)()>(dlsym(handle, "slow_board_overlaps")),
          reinterpret_cast<void (*)(bool)>(dlsym(handle, "slow_board_use_bank")),
          reinterpret_cast<long (*)()>(dlsym(handle, "slow_board_lost_levels")),
          reinterpret_cast<void (*)(int, int)>(dlsym(handle, "digitalWrite"))};
}

const SlowBoard &board() {
  static const SlowBoard loaded = load_slow_board();
  return loaded;
}

struct Expected {
  int pin;
  int value;
};

struct RaceCase {
  const char *name;
  uint8_t device;
  std::function<void(control::Controller &)> command;
  Expected after[3];
};

// Each round parks the failsafe, then lets one engaged tick and one command
// run at once, the command a little later each round, so that over the rounds
// it lands before, inside and after the tick's writes.
int undone_of(control::Controller &outputs, const RaceCase &c, const std::function<void()> &tick) {
  int undone = 0;
  for (int round = 0; round < kRounds; ++round) {
    while (!outputs.tick().engaged) {
    }
    const auto delay = std::chrono::microseconds(round % 10 * 1500);
    std::thread ticker(tick);
    std::this_thread::sleep_for(delay);
    c.command(outputs);
    ticker.join();
    outputs.wait_for_queued_drives();
    for (const Expected &want : c.after) {
      if (want.pin >= 0 && board().value(want.pin) != want.value) {
        ++undone;
        break;
      }
    }
  }
  return undone;
}

const unsigned char kForward200[4] = {0, 1, 200, 0};
const unsigned char kBoatForward150[4] = {0, 1, 150, 0};

TEST(OutputRaces, NoCommandIsUndoneByAConcurrentTick) {
  board().set_call_us(kCallUs);
  const RaceCase cases[] = {
      {"pin command against a parked failsafe",
       DEVICE_CAR,
       [](control::Controller &outputs) { outputs.set_pin(5, 1); },
       {{5, 1}, {-1, 0}, {-1, 0}}},
      {"drive against a tick",
       DEVICE_CAR,
       [](control::Controller &outputs) { outputs.drive(kForward200); },
       {{21, 55}, {-1, 0}, {-1, 0}}},
      {"boat worker against a tick",
       DEVICE_BOAT,
       [](control::Controller &outputs) { outputs.drive(kBoatForward150); },
       {{21, 800}, {5, 1}, {7, 0}}},
  };
  for (const RaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    control::Controller outputs;
    ASSERT_TRUE(outputs.identify(c.device));
    const long overlaps_before = board().overlaps();
    const int undone = undone_of(outputs, c, [&] { outputs.tick(); });
    const long overlaps = board().overlaps() - overlaps_before;
    // The same race with the failsafe's outputs written beside the
    // controller, as when nothing owned the outputs: it shows that this
    // library lets the fault through.
    const DeviceRow &row = device_row(c.device);
    const int undone_unowned = undone_of(outputs, c, [&] { row.failsafe(); });
    std::printf("%s: %d of %d undone through the controller (%ld overlapping calls), %d of %d without it\n",
                c.name, undone, kRounds, overlaps, undone_unowned, kRounds);
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(overlaps, 0) << "the controller lets no two output calls overlap";
  }
}

// While the board holds the boat's worker in a call, the connection thread
// goes on queueing (it never waits for the worker's board calls); past the
// ring a command is dropped and said so, but still counts as one for the
// failsafe, and the commands kept still run, in order, to the last one kept.
TEST(OutputRaces, ABurstPastTheBoatsQueueIsDroppedAfterItCounts) {
  board().set_call_us(kCallUs);
  control::Controller outputs;
  ASSERT_TRUE(outputs.identify(DEVICE_BOAT));
  board().hold(true);
  int queued = 0;
  int dropped = 0;
  unsigned char last_kept = 0;
  for (int i = 0; i < 2 * static_cast<int>(control::DriveQueue::kCapacity); ++i) {
    outputs.tick();
    const unsigned char value = i % 2 == 0 ? 150 : 100;
    const unsigned char triple[4] = {0, 1, value, 0};
    const control::DriveResult result = outputs.drive(triple);
    EXPECT_EQ(outputs.ticks_since_command(), 0) << "every command counts, kept or not";
    if (result == control::DriveResult::queued) {
      ++queued;
      last_kept = value;
    } else {
      EXPECT_EQ(result, control::DriveResult::not_queued);
      ++dropped;
    }
  }
  board().hold(false);
  outputs.wait_for_queued_drives();
  // The worker may have taken the first command off the ring before the board held it.
  EXPECT_GE(queued, static_cast<int>(control::DriveQueue::kCapacity));
  EXPECT_LE(queued, static_cast<int>(control::DriveQueue::kCapacity) + 1);
  EXPECT_EQ(queued + dropped, 2 * static_cast<int>(control::DriveQueue::kCapacity));
  EXPECT_EQ(board().value(21), last_kept == 150 ? 800 : 550);
}

// The report thread reads the power monitor while pin commands come, on a
// library that keeps the pins in one bank register and writes the whole bank
// back for each digitalWrite: no command's level may be lost to the bus, and
// the state (the shadow) must show what each pin holds. Without the board
// layer between them, the same bus loses levels.
constexpr unsigned kBusCallUs = 100;

struct BusReads {
  std::atomic<bool> go_on{true};
  std::atomic<int> done{0};
};

void read_bus_until_told(BusReads &reads, const std::function<void()> &read) {
  while (reads.go_on.load()) {
    read();
    reads.done.fetch_add(1);
  }
}

// Pin commands for every plain output, the level flipping each round, until
// the bus has been read a few times over them. They come a call's time
// apart, as an app's do, not back to back: a thread that takes the board
// again the moment it lets go would keep the bus from ever getting in.
// Returns the last level set.
int command_pins_during(control::Controller &outputs, const BusReads &reads, int &commands) {
  constexpr int kBusReadsOver = 3;
  constexpr int kMostRounds = 500;
  const int reads_before = reads.done.load();
  int level = 0;
  for (int round = 0; round < kMostRounds && reads.done.load() - reads_before < kBusReadsOver; ++round) {
    level = round % 2;
    for (const int32_t pin : device_row(DEVICE_PAN_TILT).plain_pins) {
      outputs.set_pin(pin, level);
      ++commands;
      std::this_thread::sleep_for(std::chrono::microseconds(kBusCallUs));
    }
  }
  return level;
}

struct BusRace {
  int commands;
  long lost;
  long overlaps;
  int pins_not_as_set;
};

BusRace race_bus(control::Controller &outputs, const std::function<void()> &read) {
  const long lost_before = board().lost_levels();
  const long overlaps_before = board().overlaps();
  BusReads reads;
  std::thread bus([&] { read_bus_until_told(reads, read); });
  int commands = 0;
  const int level = command_pins_during(outputs, reads, commands);
  reads.go_on.store(false);
  bus.join();
  int not_as_set = 0;
  for (const int32_t pin : device_row(DEVICE_PAN_TILT).plain_pins) {
    if (board().value(pin) != level || shadow_value(pin) != level) ++not_as_set;
  }
  return {commands, board().lost_levels() - lost_before, board().overlaps() - overlaps_before, not_as_set};
}

TEST(OutputRaces, NoPinCommandsLevelIsLostToABusRead) {
  board().set_call_us(kBusCallUs);
  board().use_bank(true);
  control::Controller outputs;
  ASSERT_TRUE(outputs.identify(DEVICE_PAN_TILT));
  INA226_begin(sda_pin, scl_pin);
  const BusRace owned = race_bus(outputs, [] { INA226_readBusVoltage(sda_pin, scl_pin); });
  const BusRace unowned = race_bus(outputs, [] {
    for (int bit = 0; bit < 8; ++bit) {
      board().digital_write(scl_pin, GPIO_HIGH);
      board().digital_write(scl_pin, GPIO_LOW);
    }
  });
  board().use_bank(false);
  std::printf(
      "pin command against a bus read: %ld levels lost over %d commands through the board layer (%ld "
      "overlapping calls), %ld over %d with the bus past it\n",
      owned.lost, owned.commands, owned.overlaps, unowned.lost, unowned.commands);
  EXPECT_EQ(owned.lost, 0);
  EXPECT_EQ(owned.overlaps, 0) << "no two board calls overlap, the bus's included";
  EXPECT_EQ(owned.pins_not_as_set, 0) << "each pin holds, and the state shows, the last level commanded";
}

}  // namespace
