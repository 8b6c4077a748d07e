#include "mqtt.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "INA226.h"
#include "clock/monotonic.h"
#include "console/console.h"
#include "device/command_triple.h"
#include "device/device_table.h"
#include "ip.h"
#include "link/availability.h"
#include "link/broker_link.h"
#include "link/command_message.h"
#include "link/status_report.h"
#include "main.h"
#include "opensh.h"
#include "power/power_source.h"
#include "process/spawn.h"
#include "pthrpoll.h"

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

void drive_device() {
  if (!device_drive(device_row(AppExit_pin_pwm), gvalt, pool))
    console_out(Priority::error, "Failed to add task\n");
}

void dispatch(int message_type, cJSON *body, cJSON *pwm_ctrl, cJSON *pin_setctrl) {
  switch (message_type) {
    case 1:
      reboot_board();
      break;
    case 2:
      refresh_cam();
      break;
    case 3:
      message_3(body, pwm_ctrl);
      break;
    case 4:
      message_4(body, pin_setctrl);
      break;
    default:
      break;
  }
}

void handle_message(const struct mosquitto_message &msg) {
  if (too_soon_after_start()) {
    console_out(Priority::debug, "正在处理过期消息\n");
    return;
  }
  std::optional<command_message::Envelope> command = command_message::read(msg);
  if (!command) return;

  gmessage_type = command->message_type;
  // Drive and pin commands never block: the console's writer is woken once
  // their outputs have changed. A reboot or a camera reload waits on other
  // programs, so their lines go out first.
  std::optional<ConsoleWakeDeferral> outputs_first;
  if (gmessage_type == 3 || gmessage_type == 4) outputs_first.emplace();
  console_out(Priority::debug, "message_type: %d\n", gmessage_type);
  dispatch(gmessage_type, command->body, command->pwm_ctrl, command->pin_setctrl);
}

}  // namespace

int mqtt_init() {
  if (mosq.load() != nullptr) return 0;
  broker_link::configure({.device_id = TOPIC3 != nullptr ? TOPIC3 : "",
                          .command_topic = TOPIC != nullptr ? TOPIC : "",
                          .stopping = &gStopping,
                          .callbacks = {on_connect, on_message, on_publish}});
  struct mosquitto *client = broker_link::make_client();
  if (client == nullptr) return -1;
  mosq.store(client);
  return 0;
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

void on_message(struct mosquitto *client, void *, const struct mosquitto_message *msg) {
  if (msg != nullptr && link_state_heard(client, *msg)) return;
  {
    std::lock_guard<std::mutex> lock(gCommandLock);
    if (!gStopping.load() && msg != nullptr) handle_message(*msg);
  }
  // After the outputs have changed: sending the acknowledgement runs the
  // network stack on this thread, which the command need not wait for.
  broker_link::acknowledge_promptly(client);
}

void message_3(cJSON *, cJSON *pwm_ctrl) {
  if (!numbers_present("drive", pwm_ctrl, "pwm_ctrl", {"mode", "type", "val"})) return;
  modeTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "mode"));
  typeTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "type"));
  valTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "val"));
  gvalt[kTripleType] = typeTemp;
  gvalt[kTripleMode] = modeTemp;
  gvalt[kTripleValue] = valTemp;
  note_command();
  console_out(Priority::debug, "typeTemp:%d\nmodeTemp:%d\nvalTemp:%d\n", gvalt[kTripleType],
              gvalt[kTripleMode], gvalt[kTripleValue]);
  drive_device();
}

void message_4(cJSON *, cJSON *pin_setctrl) {
  if (!numbers_present("pin", pin_setctrl, "pin_setctrl", {"pin", "val"})) return;
  const unsigned char pin = low_byte(cJSON_GetObjectItem(pin_setctrl, "pin"));
  if (refused_as_bus_pin(pin)) return;
  pinTemp = pin;
  valTemp = low_byte(cJSON_GetObjectItem(pin_setctrl, "val"));
  if (valTemp != 0) valTemp = 1;
  note_command();
  gvalt[kTripleType] = 0;
  gvalt[kTripleMode] = pinTemp;
  gvalt[kTripleValue] = valTemp;
  console_out(Priority::debug, "pinTemp:%d\nvalTemp:%d\n", gvalt[kTripleMode], gvalt[kTripleValue]);
  device_set_pin(gvalt[kTripleMode], gvalt[kTripleValue]);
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
}
