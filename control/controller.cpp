#include "control/controller.h"

#include <algorithm>
#include <system_error>

#include "clock/monotonic.h"
#include "console/console.h"

namespace control {

namespace {

// The counter stops one past the engaging tick, so that it never wraps.
constexpr int kParkedTicks = Controller::kToleratedTicks + 2;

QueuedTriple copy_of(const unsigned char *triple) {
  QueuedTriple copy{};
  std::copy_n(triple, copy.size(), copy.begin());
  return copy;
}

}  // namespace

Controller::Controller() = default;

Controller::~Controller() {
  if (queue_) queue_->finish();
}

bool Controller::identify(uint8_t device_type) {
  std::lock_guard hold(lock_);
  std::lock_guard writing(outputs_lock_);
  if (stopping()) return true;
  const DeviceRow &row = device_row(device_type);
  const uint8_t type = row.kind.type;
  if (!set_up_[type] && row.set_up != nullptr) row.set_up();
  set_up_[type] = true;
  type_.store(type, std::memory_order_release);
  if (row.queued_drive == nullptr || queue_) return true;
  try {
    queue_ = std::make_unique<DriveQueue>([this](const QueuedTriple &triple) { run_queued(triple); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void Controller::command_arrived() {
  ticks_ = 0;
  last_command_ns_ = monotonic_ns();
}

DriveResult Controller::drive(const unsigned char *triple) {
  std::lock_guard hold(lock_);
  if (stopping()) return DriveResult::stopping;
  const DeviceRow &row = this->row();
  if (!drive_sets_something(row.kind, triple[kTripleMode], triple[kTripleValue]))
    return DriveResult::sets_nothing;
  // Counted before the drive runs or is queued, so a queued one that cannot
  // be queued still holds the failsafe off for this command's time.
  command_arrived();
  if (conflict_.note(triple[kTripleMode], triple[kTripleValue], last_command_ns_))
    console_err(Priority::warning,
                "contradictory drives: forward and reverse interleaved at the app's pace, as from two "
                "senders\n");
  last_command_ = copy_of(triple);
  if (row.queued_drive != nullptr) {
    return queue_ && queue_->push(last_command_) ? DriveResult::queued : DriveResult::not_queued;
  }
  std::lock_guard writing(outputs_lock_);
  if (row.drive != nullptr) row.drive(last_command_.data());
  return DriveResult::applied;
}

// Only the output lock: the connection thread goes on queueing while the
// worker waits on a slow board.
void Controller::run_queued(const QueuedTriple &triple) {
  std::lock_guard writing(outputs_lock_);
  // A device named another type since (tests switch types) drops what it queued.
  if (row().queued_drive == nullptr) return;
  QueuedTriple own = triple;
  row().queued_drive(own.data());
}

bool Controller::in_conflict() const {
  std::lock_guard hold(lock_);
  return conflict_.active(monotonic_ns());
}

PinResult Controller::set_pin(int pin, int level) {
  std::lock_guard hold(lock_);
  if (stopping()) return PinResult::stopping;
  if (pin_owned_by_drive(row().kind, pin)) return PinResult::owned_by_drive;
  command_arrived();
  last_command_ = {0, static_cast<unsigned char>(pin), static_cast<unsigned char>(level), 0};
  std::lock_guard writing(outputs_lock_);
  device_set_pin(pin, level);
  return PinResult::set;
}

Tick Controller::tick() {
  std::lock_guard hold(lock_);
  ticks_ = std::min(ticks_ + 1, kParkedTicks);
  const bool engaged = ticks_ > kToleratedTicks;
  // A stopping daemon has applied its safe outputs once already and writes no more.
  if (engaged && !stopping() && row().failsafe != nullptr) {
    // Still under the state lock: a command that comes meanwhile is applied after these outputs.
    std::lock_guard writing(outputs_lock_);
    row().failsafe();
  }
  return {engaged, last_command_ns_};
}

void Controller::engage_failsafe() {
  std::lock_guard hold(lock_);
  ticks_ = kParkedTicks;
  if (stopping() || row().failsafe == nullptr) return;
  std::lock_guard writing(outputs_lock_);
  row().failsafe();
}

DriveQueue *Controller::queue() const {
  std::lock_guard hold(lock_);
  return queue_.get();
}

void Controller::stop() {
  stopping_.store(true, std::memory_order_release);
  // Without the lock: the worker takes it for each command it runs. Once
  // stopping, identification makes no queue, so the one seen here is the last.
  if (DriveQueue *drives = queue()) drives->finish();
  std::lock_guard hold(lock_);
  std::lock_guard writing(outputs_lock_);
  if (row().failsafe != nullptr) row().failsafe();
}

void Controller::apply_neutral(uint8_t device_type) {
  std::lock_guard hold(lock_);
  std::lock_guard writing(outputs_lock_);
  const DeviceRow &row = device_row(device_type);
  if (row.failsafe != nullptr) row.failsafe();
}

int Controller::ticks_since_command() const {
  std::lock_guard hold(lock_);
  return ticks_;
}

void Controller::wait_for_queued_drives() {
  if (DriveQueue *drives = queue()) drives->wait_until_drained();
}

}  // namespace control
