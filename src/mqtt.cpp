#include "mqtt.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "INA226.h"
#include "clock/monotonic.h"
#include "console/console.h"
#include "control/controller.h"
#include "device/device_table.h"
#include "ip.h"
#include "link/availability.h"
#include "link/broker_link.h"
#include "link/command_message.h"
#include "link/record_requests.h"
#include "link/status_report.h"
#include "main.h"
#include "opensh.h"
#include "power/power_source.h"
#include "process/spawn.h"
#include "recorder/event.h"
#include "runtime/daemon_parts.h"
#include "triple/command_triple.h"

std::atomic<struct mosquitto *> mosq{nullptr};
int rc = 0;

CommandTriple gvalt = {0, 0, 0, 0};
unsigned char modeTemp, typeTemp, valTemp, pinTemp;
int gmessage_type = 10086;
int message = 0;
char *glat = nullptr, *glon = nullptr;

namespace {

constexpr int kStartGraceSeconds = 4;

// Commands queued at the broker while the board was down would otherwise all
// be acted on at once right after start.
bool too_soon_after_start() {
  return !(monotonic_seconds() > gStart + startup_seconds(kStartGraceSeconds));
}

// cJSON saturates valueint at the int range, so 1e999 reads as INT_MAX and
// the low byte is well defined for every number the parser accepts.
unsigned char low_byte(const cJSON *number) {
  return static_cast<unsigned char>(number->valueint);
}

// The numbers a command needs, looked up in order; names the first one that
// is missing or not a number.
bool numbers_present(const char *command, const cJSON *params, const char *container,
                     std::initializer_list<const char *> names) {
  if (!cJSON_IsObject(params)) {
    console_err(Priority::warning, "Dropped %s command: \"%s\" is not an object\n", command, container);
    return false;
  }
  for (const char *name : names) {
    if (!cJSON_IsNumber(cJSON_GetObjectItem(params, name))) {
      console_err(Priority::warning, "Dropped %s command: \"%s\" is missing or not a number\n", command,
                  name);
      return false;
    }
  }
  return true;
}

// The power monitor's bus is bit-banged on two plain pins: a level written
// there by a command corrupts its readings. Refused before the command counts
// as one, so it does not hold off the failsafe either.
bool refused_as_bus_pin(int pin) {
  if (pin != sda_pin && pin != scl_pin) return false;
  console_err(Priority::warning, "Refused pin command: pin %d is the power monitor's bus\n", pin);
  return true;
}

void reboot_board() {
  if (run_program({"sudo", "reboot"}) == -1) {
    console_err(Priority::error, "Failed to run sudo reboot: %s\n", strerror(errno));
  }
}

// A reboot or a camera reload waits on other programs: never on this thread,
// which carries the drive and pin commands.
void hand_over(runtime::SlowJobs &jobs, runtime::SlowJob kind, runtime::SlowJobs::Work work) {
  if (!jobs.post(kind, work))
    console_err(Priority::error, "cannot start the worker for reloads and reboots: %s\n", strerror(errno));
}

runtime::DaemonParts *parts_of(struct mosquitto *client) {
  return client != nullptr ? static_cast<runtime::DaemonParts *>(mosquitto_userdata(client)) : nullptr;
}

using recorder::Verdict;

Verdict verdict_of(control::DriveResult result) {
  switch (result) {
    case control::DriveResult::applied:
      return Verdict::applied;
    case control::DriveResult::queued:
      return Verdict::queued;
    case control::DriveResult::sets_nothing:
      return Verdict::sets_nothing;
    case control::DriveResult::not_queued:
      return Verdict::not_queued;
    case control::DriveResult::stopping:
      return Verdict::stopping;
  }
  return Verdict::applied;
}

Verdict drive_message(control::Controller &outputs, cJSON *pwm_ctrl) {
  if (!numbers_present("drive", pwm_ctrl, "pwm_ctrl", {"mode", "type", "val"})) return Verdict::incomplete;
  modeTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "mode"));
  typeTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "type"));
  valTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "val"));
  gvalt[kTripleType] = typeTemp;
  gvalt[kTripleMode] = modeTemp;
  gvalt[kTripleValue] = valTemp;
  console_out(Priority::debug, "typeTemp:%d\nmodeTemp:%d\nvalTemp:%d\n", gvalt[kTripleType],
              gvalt[kTripleMode], gvalt[kTripleValue]);
  const control::DriveResult result = outputs.drive(gvalt);
  if (result == control::DriveResult::not_queued) console_out(Priority::error, "Failed to add task\n");
  const Verdict verdict = verdict_of(result);
  return verdict == Verdict::applied && outputs.in_conflict() ? Verdict::contradictory : verdict;
}

Verdict pin_message(control::Controller &outputs, cJSON *pin_setctrl) {
  if (!numbers_present("pin", pin_setctrl, "pin_setctrl", {"pin", "val"})) return Verdict::incomplete;
  const unsigned char pin = low_byte(cJSON_GetObjectItem(pin_setctrl, "pin"));
  if (refused_as_bus_pin(pin)) return Verdict::refused_pin;
  const unsigned char level = low_byte(cJSON_GetObjectItem(pin_setctrl, "val")) != 0 ? 1 : 0;
  // Refused before the command counts as one, as for the bus pins.
  if (pin_owned_by_drive(outputs.row().kind, pin)) {
    console_err(Priority::warning, "Refused pin command: pin %d belongs to the %s's drive\n", pin,
                outputs.row().kind.name);
    return Verdict::refused_pin;
  }
  pinTemp = pin;
  valTemp = level;
  gvalt[kTripleType] = 0;
  gvalt[kTripleMode] = pinTemp;
  gvalt[kTripleValue] = valTemp;
  console_out(Priority::debug, "pinTemp:%d\nvalTemp:%d\n", gvalt[kTripleMode], gvalt[kTripleValue]);
  const control::PinResult result = outputs.set_pin(gvalt[kTripleMode], gvalt[kTripleValue]);
  if (result == control::PinResult::owned_by_drive) return Verdict::refused_pin;
  return result == control::PinResult::stopping ? Verdict::stopping : Verdict::applied;
}

Verdict dispatch(runtime::DaemonParts &parts, int message_type, cJSON *pwm_ctrl, cJSON *pin_setctrl) {
  switch (message_type) {
    case 1:
      hand_over(parts.slow_jobs, runtime::SlowJob::reboot, reboot_board);
      return Verdict::applied;
    case 2:
      hand_over(parts.slow_jobs, runtime::SlowJob::reload, refresh_cam);
      return Verdict::applied;
    case 3:
      return drive_message(parts.outputs, pwm_ctrl);
    case 4:
      return pin_message(parts.outputs, pin_setctrl);
    default:
      return Verdict::sets_nothing;
  }
}

// The command as the record keeps it: what it asked for (read whether or not
// it is acted on), who sent it and when, as far as it says. Never a payload.
recorder::Event recorded_command(const command_message::Envelope &command) {
  recorder::Event event = recorder::stamped(recorder::Kind::command);
  event.message_type = static_cast<std::uint8_t>(command.message_type);
  auto number = [](const cJSON *params, const char *name) -> unsigned char {
    const cJSON *item = cJSON_IsObject(params) ? cJSON_GetObjectItem(params, name) : nullptr;
    return item != nullptr && cJSON_IsNumber(item) ? low_byte(item) : 0;
  };
  if (command.message_type == 3) {
    event.a = number(command.pwm_ctrl, "type");
    event.b = number(command.pwm_ctrl, "mode");
    event.c = number(command.pwm_ctrl, "val");
  } else if (command.message_type == 4) {
    event.a = number(command.pin_setctrl, "pin");
    event.b = number(command.pin_setctrl, "val") != 0 ? 1 : 0;
  }
  const command_message::Stamp stamp = command_message::stamp_of(command);
  if (stamp.sent_ms) event.sent_ms = *stamp.sent_ms;
  event.set_text(stamp.sender);
  event.x = -1;
  return event;
}

// Why the judge dropped a command, as the record keeps it.
Verdict dropped_as(command_age::Verdict verdict) {
  switch (verdict) {
    case command_age::Verdict::late_by_stamp:
      return Verdict::late_by_stamp;
    case command_age::Verdict::backlog:
      return Verdict::backlog;
    case command_age::Verdict::held_on_path:
      return Verdict::held_on_path;
    case command_age::Verdict::applied:
      break;
  }
  return Verdict::held_up;
}

// Two boards with one device ID would drive in turns, each undoing the other's
// outputs: while the clash lasts, neither acts on a drive or a pin (the
// failsafe tick holds the outputs neutral). Said once for each clash, at the
// first command refused; a reboot or a camera reload still goes ahead.
bool refused_as_twin(int message_type) {
  static bool said = false;
  if (!broker_link::clash_active()) {
    said = false;
    return false;
  }
  if (message_type != 3 && message_type != 4) return false;
  if (!said)
    console_err(Priority::warning,
                "Refused drive and pin commands: another board uses this device ID (until it has gone)\n");
  said = true;
  return true;
}

// Every verdict on a command is recorded here, and only here.
void record_verdict(runtime::DaemonParts &parts, recorder::Event event, Verdict verdict) {
  event.detail = static_cast<std::uint8_t>(verdict);
  parts.recorder.record(event);
}

void handle_message(runtime::DaemonParts &parts, struct mosquitto *client,
                    const struct mosquitto_message &msg) {
  if (too_soon_after_start()) {
    console_out(Priority::debug, "正在处理过期消息\n");
    if (parts.recorder.running())
      record_verdict(parts, recorder::stamped(recorder::Kind::command), Verdict::stale_at_start);
    return;
  }
  std::optional<command_message::Envelope> command = command_message::read(msg);
  if (!command) return;
  // Read for the record only while there is one: a daemon without it pays nothing.
  const bool recording = parts.recorder.running();
  recorder::Event recorded = recording ? recorded_command(*command) : recorder::Event{};
  const command_age::Verdict judged = broker_link::command_verdict(client, *command);
  const double age_ms = broker_link::command_age_ms();
  if (age_ms >= 0) recorded.x = static_cast<std::int32_t>(std::min(age_ms, 2e9));
  if (judged != command_age::Verdict::applied) {
    record_verdict(parts, recorded, dropped_as(judged));
    return;
  }
  if (refused_as_twin(command->message_type)) {
    record_verdict(parts, recorded, Verdict::refused_twin);
    return;
  }

  gmessage_type = command->message_type;
  // Nothing here blocks: the console's writer is woken once the outputs have
  // changed or the slow work is handed over.
  ConsoleWakeDeferral outputs_first;
  console_out(Priority::debug, "message_type: %d\n", gmessage_type);
  record_verdict(parts, recorded, dispatch(parts, gmessage_type, command->pwm_ctrl, command->pin_setctrl));
}

}  // namespace

int mqtt_init() {
  if (mosq.load() != nullptr) return 0;
  struct mosquitto *client = broker_link::make_client();
  if (client == nullptr) return -1;
  mosq.store(client);
  return 0;
}

void mqtt_attach(runtime::DaemonParts &parts) {
  broker_link::configure({.device_id = TOPIC3 != nullptr ? TOPIC3 : "",
                          .command_topic = TOPIC != nullptr ? TOPIC : "",
                          .record_topic = TOPIC != nullptr ? recorder::request_topic(TOPIC) : "",
                          .recorder = &parts.recorder,
                          .stopping = &parts.outputs.stopping_flag(),
                          .callbacks = {on_connect, on_message, on_publish},
                          .context = &parts});
}

void mqtt_create(struct mosquitto *client) {
  if (client == nullptr) return;
  rc = broker_link::connect(client);
}

void mqtt_cycle(struct mosquitto *client) {
  if (client == nullptr) return;
  broker_link::run(client, rc);
}

void mqtt_clean(struct mosquitto *client) {
  if (mosq.load() == client) mosq.store(nullptr);
  broker_link::destroy(client);
}

void on_connect(struct mosquitto *client, void *, int result) {
  broker_link::answered(client, result);
}

void on_publish(struct mosquitto *client, void *, int mid) {
  broker_link::published(client, mid);
}

void on_message(struct mosquitto *client, void *obj, const struct mosquitto_message *msg) {
  if (msg != nullptr && broker_link::own_message(client, *msg)) return;
  // A stopping daemon drops every message; the controller waits for the command in hand.
  auto *parts = static_cast<runtime::DaemonParts *>(obj);
  if (parts != nullptr && msg != nullptr && TOPIC != nullptr && TOPIC3 != nullptr &&
      recorder::answer_fetch(parts->recorder, client, TOPIC, TOPIC3, *msg))
    return;
  if (parts != nullptr && !parts->outputs.stopping() && msg != nullptr) handle_message(*parts, client, *msg);
  // After the outputs have changed: sending the acknowledgement runs the
  // network stack on this thread, which the command need not wait for.
  broker_link::acknowledge_promptly(client);
}

void message_3(cJSON *, cJSON *pwm_ctrl) {
  if (runtime::DaemonParts *parts = parts_of(mosq.load())) (void)drive_message(parts->outputs, pwm_ctrl);
}

void message_4(cJSON *, cJSON *pin_setctrl) {
  if (runtime::DaemonParts *parts = parts_of(mosq.load())) (void)pin_message(parts->outputs, pin_setctrl);
}

void mqtt_wirte() {
  const PowerReading power = power_read();
  message = 1;
  const status_report::Fields fields{.address = ip_address,
                                     .device_id = TOPIC,
                                     .volts = power.volts,
                                     .amperes = power.amperes,
                                     .latitude = glat,
                                     .longitude = glon,
                                     .message_type = message};
  status_report::send(mosq.load(), fields, {TOPIC2, TOPIC3}, broker_link::version_5());
  // Recorded whether or not the link took it: the battery's story goes on while the link is down.
  if (runtime::DaemonParts *parts = parts_of(mosq.load())) {
    recorder::Event report = recorder::stamped(recorder::Kind::report);
    report.volts = power.volts;
    report.amperes = power.amperes;
    parts->recorder.record(report);
  }
}
