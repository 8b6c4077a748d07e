// Commands against the failsafe tick on a board library that takes no lock
// and needs a millisecond per call, as a real one may: a command given while
// the failsafe acts must be applied after it, never undone by it. The
// simulated board serialises every call behind its own lock and would hide
// the fault; this library does not. The power monitor's bus shares the board
// with the outputs: on a library that writes a whole bank of pins back for
// each digitalWrite, a bus call that overlaps a command's loses its level.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

using Rival = std::function<void(control::Controller &)>;

// What runs beside the command: through the daemon's owners, and the same
// past them, as when nothing owned the outputs or the board.
struct RaceCase {
  const char *name;
  uint8_t device;
  std::function<void(control::Controller &)> command;
  Expected after[3];
  Rival rival;
  Rival rival_unowned;
  unsigned call_us = kCallUs;
  bool banked = false;  // the library writes pins 0-31 back as one register
};

void tick(control::Controller &outputs) {
  outputs.tick();
}
void failsafe_beside(control::Controller &outputs) {
  device_row(outputs.device_type()).failsafe();
}

void bus_read(control::Controller &) {
  INA226_readBusVoltage(sda_pin, scl_pin);
}
// A reading's writes, as many and as long, straight to the library.
void bus_beside(control::Controller &) {
  constexpr int kReadingBits = 45;
  for (int bit = 0; bit < kReadingBits; ++bit) {
    board().digital_write(sda_pin, bit % 2);
    board().digital_write(scl_pin, GPIO_HIGH);
    board().digital_write(scl_pin, GPIO_LOW);
  }
}

// Undone: the pin does not hold the level or duty, or the state (which reads
// the shadow) shows another.
bool holds(const Expected &want) {
  return want.pin < 0 || (board().value(want.pin) == want.value && shadow_value(want.pin) == want.value);
}

// Each round parks the failsafe, then lets the rival and one command run at
// once, the command a little later each round, so that over the rounds it
// lands before, inside and after the rival's writes.
int undone_of(control::Controller &outputs, const RaceCase &c, const Rival &rival) {
  int undone = 0;
  for (int round = 0; round < kRounds; ++round) {
    while (!outputs.tick().engaged) {
    }
    const auto delay = std::chrono::microseconds(round % 10 * 1500);
    std::thread beside([&] { rival(outputs); });
    std::this_thread::sleep_for(delay);
    c.command(outputs);
    beside.join();
    outputs.wait_for_queued_drives();
    for (const Expected &want : c.after) {
      if (!holds(want)) {
        ++undone;
        break;
      }
    }
  }
  return undone;
}

const unsigned char kForward200[4] = {0, 1, 200, 0};
const unsigned char kBoatForward150[4] = {0, 1, 150, 0};

TEST(OutputRaces, NoCommandIsUndoneByAConcurrentTickOrBusRead) {
  // The bus's calls at the pace of a quick library, so that a reading (some
  // 150 calls) covers the rounds' command times at a tenth of the test's time.
  constexpr unsigned kBusCallUs = 100;
  const RaceCase cases[] = {
      {"pin command against a parked failsafe",
       DEVICE_CAR,
       [](control::Controller &outputs) { outputs.set_pin(5, 1); },
       {{5, 1}, {-1, 0}, {-1, 0}},
       tick,
       failsafe_beside},
      {"drive against a tick",
       DEVICE_CAR,
       [](control::Controller &outputs) { outputs.drive(kForward200); },
       {{21, 55}, {-1, 0}, {-1, 0}},
       tick,
       failsafe_beside},
      {"boat worker against a tick",
       DEVICE_BOAT,
       [](control::Controller &outputs) { outputs.drive(kBoatForward150); },
       {{21, 800}, {5, 1}, {7, 0}},
       tick,
       failsafe_beside},
      // The parking tick puts pin 5 low again before each round.
      {"pin command against a bus read",
       DEVICE_CAR,
       [](control::Controller &outputs) { outputs.set_pin(5, 1); },
       {{5, 1}, {-1, 0}, {-1, 0}},
       bus_read,
       bus_beside,
       kBusCallUs,
       true},
  };
  INA226_begin(sda_pin, scl_pin);
  for (const RaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    board().set_call_us(c.call_us);
    board().use_bank(c.banked);
    control::Controller outputs;
    ASSERT_TRUE(outputs.identify(c.device));
    const long overlaps_before = board().overlaps();
    const int undone = undone_of(outputs, c, c.rival);
    const long overlaps = board().overlaps() - overlaps_before;
    // The same race past the owners: it shows that this library lets the fault through.
    const int undone_unowned = undone_of(outputs, c, c.rival_unowned);
    board().use_bank(false);
    std::printf("%s: %d of %d undone through the controller (%ld overlapping calls), %d of %d without it\n",
                c.name, undone, kRounds, overlaps, undone_unowned, kRounds);
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(overlaps, 0) << "no two board calls overlap, the bus's included";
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

}  // namespace
