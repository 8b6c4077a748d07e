// The one owner of the outputs. Every write to a pin or a PWM channel after
// start-up goes through a controller: drive and pin commands from the
// connection thread, the queued drives on its worker, the failsafe tick, the
// stop and --neutral. One lock orders the output calls, so that no writer's
// calls get between the steps of another's (the board layer keeps any two
// single calls apart, the power monitor's bus included); the command state
// has a lock of its own, taken first, so that a command that comes while the
// failsafe acts is applied after it rather than undone by it, and so that
// queueing a drive never waits for the worker's board calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "control/drive_conflict.h"
#include "control/drive_queue.h"
#include "device/device_table.h"

namespace control {

enum class DriveResult {
  applied,       // the drive ran
  queued,        // the worker runs it, after the commands before it
  sets_nothing,  // a mode or value the device's drive does nothing with
  not_queued,    // the worker's queue is full or missing: dropped
  stopping,      // the daemon is stopping: dropped
};

enum class PinResult {
  set,
  owned_by_drive,  // the device's drive sets this pin: refused
  stopping,
};

struct Tick {
  bool engaged;                  // the failsafe holds the outputs after this tick
  std::int64_t last_command_ns;  // CLOCK_MONOTONIC of the last command that set something; 0 before any
};

class Controller {
 public:
  // Ticks without a command that are still tolerated: the fifth one engages.
  static constexpr int kToleratedTicks = 4;

  Controller();
  // Ends the worker after the commands it still holds.
  ~Controller();
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;

  // Identification: from here on the outputs are the device type's. Its
  // outputs are set up the first time the type is named, and a device with a
  // queued drive gets its worker. False when the worker cannot be started.
  bool identify(uint8_t device_type);
  uint8_t device_type() const { return type_.load(std::memory_order_acquire); }
  const DeviceRow &row() const { return device_row(device_type()); }

  // A drive command's triple (type, mode, value, 0). Only a command that sets
  // something holds the failsafe off.
  DriveResult drive(const unsigned char *triple);
  // A pin command; level 0 or 1.
  PinResult set_pin(int pin, int level);

  // The failsafe thread's 100 ms tick: counts it, and once the commands have
  // stopped for long enough puts the outputs into their neutral or stopped
  // state, again on every tick until the next command.
  Tick tick();
  // Engages the failsafe now rather than after the tolerated ticks: for
  // outputs that must not stay where the last command left them.
  void engage_failsafe();

  // Refuses every later command, lets the queued drives run to their end and
  // then applies the failsafe outputs once. Safe from any thread, more than once.
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // For a part that only waits while the daemon stops (the link connects no more).
  const std::atomic<bool> &stopping_flag() const { return stopping_; }

  // The failsafe outputs of a device type once, without setting anything up:
  // for a daemon that only puts the outputs of a stopped one into their safe state.
  void apply_neutral(uint8_t device_type);

  // Runs read(row) while no output changes: what it sees is where the
  // outputs settled after a whole command or tick, never a step in between.
  template <typename Read>
  auto settled(Read &&read) const {
    std::lock_guard hold(outputs_lock_);
    return read(row());
  }

  // Whether contradictory drives are arriving interleaved, as from two senders.
  bool in_conflict() const;

  // Ticks since the last command that set something, parked at one past the
  // engaging tick while the failsafe holds.
  int ticks_since_command() const;
  // Waits until the worker has run every drive queued so far.
  void wait_for_queued_drives();

 private:
  void command_arrived();
  void run_queued(const QueuedTriple &triple);
  DriveQueue *queue() const;

  // Taken in this order: the command state, then the output calls. The
  // worker takes only the second.
  mutable std::mutex lock_;
  mutable std::mutex outputs_lock_;
  std::atomic<uint8_t> type_{DEVICE_NONE};
  bool set_up_[kDeviceTypes] = {};
  QueuedTriple last_command_{};
  int ticks_ = 0;
  std::int64_t last_command_ns_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<DriveQueue> queue_;
  DriveConflict conflict_;
};

}  // namespace control
