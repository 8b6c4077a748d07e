#include "main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "board/backend.h"
#include "clock/monotonic.h"
#include "config/regular_file.h"
#include "config/settings.h"
#include "console/console.h"
#include "delay.h"
#include "device/device_table.h"
#include "ip.h"
#include "link/availability.h"
#include "link/broker_link.h"
#include "link/clock_step_note.h"
#include "mqtt.h"
#include "opensh.h"
#include "recorder/output_snapshot.h"
#include "runtime/daemon_parts.h"
#include "service/notify.h"
#include "service/status_line.h"
#include "state/device_state.h"
#include "state/failsafe_events.h"
#include "state/state_watch.h"
#include "text/quote.h"

char buffer[30];
char *TOPIC = nullptr;
char *TOPIC2 = nullptr;
char *TOPIC3 = nullptr;
time_t gStart = 0;

pthread_t thread[4];

namespace {

constexpr int kIdLineBytes = 29;
// The stop path's share for telling the broker "offline"; with the console's
// share the daemon ends in under a second whatever the link and the reader do.
constexpr std::chrono::milliseconds kOfflineWait{300};

int threads_started = 0;

void strip_line_end(char *id, int &length) {
  while (length > 0 && (id[length - 1] == '\n' || id[length - 1] == '\r')) id[--length] = '\0';
}

// A topic name must be UTF-8 without control characters, or the broker refuses
// the subscription and the device is cut off without a word.
const char *why_not_topic_text(std::string_view id) {
  for (std::size_t at = 0; at < id.size();) {
    const std::size_t length = text::plain_character_length(id, at);
    if (length > 0) {
      at += length;
      continue;
    }
    // A C0 control or DEL, or a C1 control (U+0080-U+009F, 0xC2 then 0x80-0x9F).
    const auto lead = static_cast<unsigned char>(id[at]);
    const bool c1 = lead == 0xC2 && at + 1 < id.size() && static_cast<unsigned char>(id[at + 1]) <= 0x9F &&
                    static_cast<unsigned char>(id[at + 1]) >= 0x80;
    return lead < 0x80 || c1 ? "it holds a control character" : "it is not valid UTF-8";
  }
  return nullptr;
}

// A topic name built from the ID must match exactly this device's topics.
const char *why_unusable(const char *id, int length) {
  if (length <= 0) return "it is empty";
  if (std::memchr(id, '\0', static_cast<std::size_t>(length)) != nullptr) return "it holds a NUL byte";
  if (std::strpbrk(id, "+#") != nullptr) return "it holds an MQTT wildcard (+ or #)";
  // A topic level of its own: with a slash the device's topics would nest a
  // level deeper, where the app's and the tools' filters never look.
  if (std::strchr(id, '/') != nullptr) return "it holds a topic level separator (/)";
  return why_not_topic_text(std::string_view(id, static_cast<std::size_t>(length)));
}

char *text_of(const char *prefix, const char *id) {
  std::size_t size = std::strlen(prefix) + std::strlen(id) + 1;
  char *text = new char[size];
  std::snprintf(text, size, "%s%s", prefix, id);
  return text;
}

}  // namespace

IdentityRead read_device_id(const char *path, char *id, const char **reason) {
  RegularFile file(path);
  if (!file.is_open()) {
    *reason = file.error() == 0 ? "it is not a regular file" : std::strerror(file.error());
    return IdentityRead::cannot_open;
  }
  // Only the first 29 bytes can matter; counted by hand, since a NUL byte must show.
  ssize_t read = file.read_up_to(id, kIdLineBytes);
  if (read < 0) {
    *reason = std::strerror(errno);
    return IdentityRead::cannot_open;
  }
  int length = static_cast<int>(read);
  if (const void *line_end = std::memchr(id, '\n', static_cast<std::size_t>(length)); line_end != nullptr)
    length = static_cast<int>(static_cast<const char *>(line_end) - id) + 1;
  id[length] = '\0';
  if (length == 0) return IdentityRead::empty;
  int stripped = length;
  strip_line_end(id, stripped);
  *reason = why_unusable(id, stripped);
  return *reason == nullptr ? IdentityRead::ok : IdentityRead::unusable;
}

char *device_inspect() {
  const char *path = g_settings.device_identity_file.c_str();
  const std::string shown_path = text::quote_outside(path);
  status_phase(std::string("waiting for the identity file at ") + path);
  for (;;) {
    const char *reason = nullptr;
    switch (read_device_id(path, buffer, &reason)) {
      case IdentityRead::ok:
        console_out(Priority::notice, "读取到文件内容: %s\n", buffer);
        return buffer;
      case IdentityRead::cannot_open:
        console_out(Priority::warning, "文件 %s 打开失败，等待中...\n", shown_path.c_str());
        break;
      case IdentityRead::empty:
        console_out(Priority::warning, "文件为空，等待中...\n");
        break;
      case IdentityRead::unusable:
        console_err(Priority::warning, "device ID in %s cannot name a topic: %s; waiting\n",
                    shown_path.c_str(), reason);
        break;
    }
    Delay_Ms(1, 0);
    // The service manager watches the daemon already while it waits here.
    service_watchdog_ping();
  }
}

uint8_t device_type_of(const char *id) {
  if (std::strlen(id) < 4) return DEVICE_NONE;
  for (const DeviceKind &kind : device_kinds()) {
    if (kind.code != nullptr && std::strncmp(id + 2, kind.code, 2) == 0) return kind.type;
  }
  return DEVICE_NONE;
}

void device_outputs_init(control::Controller &outputs, uint8_t device_type) {
  if (!outputs.identify(device_type))
    console_err(Priority::error, "cannot start the boat's command worker: %s\n", std::strerror(errno));
}

void make_topics(const char *id) {
  // Sized to the ID, so that a long ID is neither cut nor overflows.
  TOPIC2 = text_of("dev2app/", id);
  TOPIC = text_of("app2dev/", id);
  TOPIC3 = text_of("", id);
  link_state_topics(TOPIC2);
}

long startup_milliseconds(int seconds) {
  return std::lround(seconds * 1000.0 * g_settings.sim_startup_scale);
}

void startup_delay(int seconds) {
  long milliseconds = startup_milliseconds(seconds);
  Delay_Ms(static_cast<int>(milliseconds / 1000), static_cast<int>(milliseconds % 1000));
}

time_t startup_seconds(int seconds) {
  return startup_milliseconds(seconds) / 1000;
}

int thread_start(ThreadBody app_exit, ThreadBody mqtt_beat, ThreadBody open_sh, ThreadBody mqtt_connect,
                 void *context) {
  ThreadBody bodies[4] = {app_exit, mqtt_beat, open_sh, mqtt_connect};
  // Named, so that top -H, perf and the benchmark tell the threads apart.
  constexpr const char *kNames[4] = {"failsafe", "report", "camera", "connection"};
  for (int slot = 0; slot < 4; ++slot) {
    int error = pthread_create(&thread[slot], nullptr, bodies[slot], context);
    if (error != 0) {
      console_err(Priority::error, "Failed to create thread %d: %s\n", slot, std::strerror(error));
      return slot;
    }
    pthread_setname_np(thread[slot], kNames[slot]);
    threads_started = slot + 1;
  }
  return kAllThreadsStarted;
}

void thread_end() {
  // The camera thread is the only one that ends (once the browser has closed).
  // Joined first, it is not left finished and unjoined, holding its stack,
  // while the main thread waits on the others for ever.
  constexpr int kCameraSlot = 2;
  if (threads_started > kCameraSlot) pthread_join(thread[kCameraSlot], nullptr);
  for (int slot = 0; slot < threads_started; ++slot) {
    if (slot != kCameraSlot) pthread_join(thread[slot], nullptr);
  }
}

namespace {

// On the failsafe tick, after its outputs: the state goes out at most once a
// tick, and never from the command path, which it must not slow down. It is
// read while no output changes, so it shows where the outputs settled.
// The flight record takes the outputs where the state shows them settled,
// read in the same look.
void publish_state(const control::Controller &outputs, recorder::Recorder &record, bool failsafe_engaged) {
  static StateWatch watch;
  const bool fresh = link_state_take_fresh();
  StateWarnings warnings{.conflict = outputs.in_conflict(), .clash = broker_link::clash_active()};
  if (const auto step = clock_step_note::shown(monotonic_ns()))
    warnings.clock_step = ShownClockStep{step->sender, step->step_ms};
  std::optional<recorder::Event> settled;
  const std::optional<std::string> state = outputs.settled([&](const DeviceRow &row) {
    std::optional<std::string> changed = watch.tick(row, failsafe_engaged, fresh, warnings);
    if (changed && record.running()) settled = recorder::outputs_event(row);
    return changed;
  });
  if (settled) record.record(*settled);
  if (state) link_state_publish_state(mosq.load(), *state);
}

// Another board with this device ID: the commands are refused on the command
// path, and the outputs go to the failsafe here at once rather than after the
// tolerated ticks. Said once as the clash begins and once as it ends.
void hold_outputs_while_clash(control::Controller &outputs) {
  static bool held = false;
  const bool clash = broker_link::clash_active();
  if (clash == held) return;
  held = clash;
  if (clash) {
    console_err(
        Priority::error,
        "Another board uses this device ID: drive and pin commands are refused and the outputs held at "
        "the failsafe until it has gone\n");
    outputs.engage_failsafe();
  } else {
    console_err(Priority::notice,
                "The other board with this device ID has gone: drive and pin commands are acted on again\n");
  }
}

void record_failsafe_change(recorder::Recorder &record, bool engaged) {
  static bool was_engaged = false;
  if (engaged == was_engaged) return;
  was_engaged = engaged;
  record.record(recorder::stamped(recorder::Kind::failsafe, engaged ? 1 : 0));
}

}  // namespace

void *AppExit(void *arg) {
  auto &parts = *static_cast<runtime::DaemonParts *>(arg);
  for (;;) {
    Delay_Ms(0, 100);
    // The service manager hears from the tick itself, so a stalled failsafe gets the daemon restarted.
    service_watchdog_ping();
    hold_outputs_while_clash(parts.outputs);
    const control::Tick tick = parts.outputs.tick();
    failsafe_events_tick(tick.engaged, tick.last_command_ns);
    record_failsafe_change(parts.recorder, tick.engaged);
    publish_state(parts.outputs, parts.recorder, tick.engaged);
  }
}

void *Mqttbeat(void *) {
  console_out(Priority::info, "Mqttbeat start\n");
  // The first report waits out the start-up, every later one only the period.
  startup_delay(15);
  ipaddr();
  startup_delay(3);
  for (;;) {
    {
      // The report's two lines reach the console in one batch, so the writer
      // wakes once for them, not once for each and again at the end of its
      // linger after the second: three wake-ups every 3 s before.
      const ConsoleWakeDeferral one_batch;
      mqtt_wirte();
      ipaddr();
    }
    Delay_Ms(3, 0);
  }
}

void *opensh(void *) {
  startup_delay(5);
  console_out(Priority::info, "open cam\n");
  opencamsh();
  return nullptr;
}

void *Mqtt_onnect(void *arg) {
  startup_delay(5);
  mqtt_attach(*static_cast<runtime::DaemonParts *>(arg));
  // Without a client there is no link at all: keep trying.
  while (mqtt_init() != 0) Delay_Ms(10, 0);
  // One connect request per attempt: a second one right after the first would
  // drop the connection just opened.
  for (;;) {
    mqtt_create(mosq);
    mqtt_cycle(mosq);
  }
}

namespace {

// SIGHUP comes when the terminal or remote session that started the daemon
// closes, SIGQUIT from Ctrl+\: by default either would end it with the
// outputs where the last command left them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, signal_number);
  return set;
}

void *wait_for_stop(void *arg) {
  sigset_t set = stop_signals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  auto &parts = *static_cast<runtime::DaemonParts *>(arg);
  parts.recorder.record_stop(recorder::StopReason::signal, signal_number);
  stop_daemon(parts.outputs, signal_number);
}

}  // namespace

void install_stop_handler(runtime::DaemonParts &parts) {
  // Blocked here, before any thread exists, so every later thread inherits the
  // mask and only the stop thread takes these signals.
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pthread_t stopper;
  if (pthread_create(&stopper, nullptr, wait_for_stop, &parts) != 0) {
    console_err(Priority::error, "cannot start the stop handler: %s\n", std::strerror(errno));
    return;
  }
  pthread_setname_np(stopper, "stop");
  pthread_detach(stopper);
}

void stop_daemon(control::Controller &outputs, int signal_number) {
  char line[96];
  std::snprintf(line, sizeof line, "stopped by SIG%s, outputs set to their safe state",
                sigabbrev_np(signal_number));
  shut_down(outputs, line, 0);
}

namespace {

// The safe outputs the stop has just applied, so that the retained state does
// not go on showing the last drive once the daemon has gone.
void publish_stopped_state(const control::Controller &outputs) {
  const std::string state = outputs.settled(
      [](const DeviceRow &row) { return device_state_json(row, true, seconds_since_start(monotonic_ns())); });
  link_state_publish_state(mosq.load(), state);
}

}  // namespace

void shut_down(control::Controller &outputs, const char *line, int status) {
  service_notify_stopping();
  // Waits for the command in hand and refuses every later one; queued boat
  // commands run to their end before the motors are stopped. From here on
  // messages are dropped at once, so the connection thread is free to send
  // "offline" and take the broker's answer.
  outputs.stop();
  publish_stopped_state(outputs);
  console_err(status == 0 ? Priority::notice : Priority::error, "%s\n", line);
  link_state_offline(mosq.load(), kOfflineWait);
  board_flush();
  // Bounded: a console that nobody reads must not keep the daemon from ending.
  console_finish();
  _exit(status);
}
