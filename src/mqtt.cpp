#include "mqtt.h"

#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "INA226.h"
#include "clock/monotonic.h"
#include "config/broker_list.h"
#include "config/settings.h"
#include "console/console.h"
#include "delay.h"
#include "device/command_triple.h"
#include "device/device_table.h"
#include "ip.h"
#include "link/command_json.h"
#include "link/report_publish.h"
#include "link/retry_pace.h"
#include "link/subscription.h"
#include "main.h"
#include "opensh.h"
#include "power/power_source.h"
#include "process/spawn.h"
#include "pthrpoll.h"
#include "service/status_line.h"
#include "state/link_state.h"
#include "text/quote.h"

std::atomic<struct mosquitto *> mosq{nullptr};
int rc = 0;

CommandTriple gvalt = {0, 0, 0, 0};
unsigned char modeTemp, typeTemp, valTemp, pinTemp;
int gmessage_type = 10086;
int message = 0;
char *glat = nullptr, *glon = nullptr;

namespace {

constexpr int kStartGraceSeconds = 4;
// The connection announces this maximum packet size, so a broker that keeps
// to it never sends more; one that does not cannot make the daemon copy and
// parse a message of any size. Ample for any command.
constexpr std::uint32_t kPacketBytesMax = 64 * 1024;

// ---------------------------------------------------------------------------
// Reconnect pace. The library's network loop gives up at once on some errors
// (refused credentials, protocol and TLS errors) and a connect to a name that
// does not resolve fails at once, so without a pace of our own the connection
// thread would spin and flood the console. Only the connection thread uses it.

timespec g_next_attempt{};  // CLOCK_MONOTONIC; zero: at once
link_pace::RetryPace g_connect_pace;

void wait_for_next_attempt() {
  if (g_next_attempt.tv_sec == 0 && g_next_attempt.tv_nsec == 0) return;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &g_next_attempt, nullptr) == EINTR) {
  }
  g_next_attempt = {};
}

// ---------------------------------------------------------------------------
// The brokers, tried in order: each failed attempt or lost connection moves on
// to the next one, at the same pace as with a single broker.

std::vector<BrokerAddress> g_brokers;
std::size_t g_broker_index = 0;

// The settings were checked when they were read, so the list parses here; the
// host as written stands in for it if it somehow does not.
const BrokerAddress &current_broker() {
  if (g_brokers.empty() && !parse_broker_list(g_settings.broker_host, g_brokers).empty()) {
    g_brokers = {BrokerAddress{g_settings.broker_host, 0}};
  }
  return g_brokers[g_broker_index];
}

int port_of(const BrokerAddress &broker) {
  return broker.port != 0 ? broker.port : g_settings.broker_port;
}

// With one broker the lines stay as they always were; with several they say which one.
std::string which_broker() {
  if (g_brokers.size() < 2) return {};
  return " " + broker_name(current_broker(), g_settings.broker_port);
}

// The next attempt waits out the current delay, and the one after waits longer.
void back_off() {
  g_next_attempt = g_connect_pace.next_from_now();
  if (!g_brokers.empty()) g_broker_index = (g_broker_index + 1) % g_brokers.size();
}

// A stopping daemon connects no more: a link opened now would die with the
// process and make the broker publish the will after the clean "offline".
// The stop path ends the process within a second.
void wait_out_the_stop() {
  while (gStopping.load()) Delay_Ms(1, 0);
}

void connection_accepted() {
  g_connect_pace.reset();
  g_next_attempt = {};
}

// ---------------------------------------------------------------------------
// What went wrong, one line per failed attempt.

// Set when the broker's refusal has been reported, so that the loop giving
// up on that same attempt adds no second line.
bool g_refusal_reported = false;

// The library tells why a TLS handshake failed only through its log.
std::mutex g_tls_reason_lock;
std::string g_tls_reason;

void keep_tls_reason(struct mosquitto *, void *, int level, const char *text) {
  if (level != MOSQ_LOG_ERR || text == nullptr || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
  std::lock_guard<std::mutex> lock(g_tls_reason_lock);
  if (g_tls_reason.empty()) g_tls_reason = text;
}

std::string take_tls_reason() {
  std::lock_guard<std::mutex> lock(g_tls_reason_lock);
  std::string reason;
  reason.swap(g_tls_reason);
  return reason;
}

std::string failure_text(int result) {
  std::string text = mosquitto_strerror(result);
  std::string reason = take_tls_reason();
  if (result == MOSQ_ERR_TLS && !reason.empty()) text += " (" + reason + ")";
  return text;
}

// ---------------------------------------------------------------------------
// What the connection asks of the broker.

bool speaks_version_5() {
  return g_settings.broker_protocol != "3.1.1";
}

// MQTT 3.1.1 cannot announce a maximum packet size; the size check on each
// message covers it.
int connect_with_packet_limit(struct mosquitto *client, const BrokerAddress &broker) {
  mosquitto_property *properties = nullptr;
  if (speaks_version_5())
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kPacketBytesMax);
  // The library keeps its own copy for every reconnection.
  const int result = mosquitto_connect_bind_v5(client, broker.host.c_str(), port_of(broker),
                                               g_settings.broker_keepalive, nullptr, properties);
  mosquitto_property_free_all(&properties);
  return result;
}

// ---------------------------------------------------------------------------
// Client set-up from the settings.

void apply_credentials(struct mosquitto *client) {
  const Settings &settings = g_settings;
  if (settings.broker_user.empty()) {
    mosquitto_username_pw_set(client, nullptr, nullptr);
    return;
  }
  const char *password = settings.broker_password.empty() ? nullptr : settings.broker_password.c_str();
  mosquitto_username_pw_set(client, settings.broker_user.c_str(), password);
}

bool is_directory(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const char *or_null(const std::string &text) {
  return text.empty() ? nullptr : text.c_str();
}

// False when TLS is asked for but cannot be set up: the caller must then not
// connect at all, since a plain link would send the password in the clear.
bool apply_tls(struct mosquitto *client) {
  const Settings &settings = g_settings;
  if (settings.broker_tls_ca.empty()) return true;
  const bool ca_is_folder = is_directory(settings.broker_tls_ca);
  const int result =
      mosquitto_tls_set(client, ca_is_folder ? nullptr : settings.broker_tls_ca.c_str(),
                        ca_is_folder ? settings.broker_tls_ca.c_str() : nullptr,
                        or_null(settings.broker_tls_cert), or_null(settings.broker_tls_key), nullptr);
  if (result != MOSQ_ERR_SUCCESS) {
    console_err(Priority::error, "Failed to set up TLS to broker (tls_ca %s): %s\n",
                text::quote_outside(settings.broker_tls_ca).c_str(), mosquitto_strerror(result));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Command messages.

using JsonTree = command_json::Tree;
using command_json::member;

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

// Brokers usually keep Nagle's algorithm on their side of the link: each small
// message waits there until the one before it is acknowledged, so an
// acknowledgement that this side delays (as the kernel does once the link looks
// interactive) holds every later command back by milliseconds. The kernel falls
// back to delaying on its own, so quick acknowledgement is asked for on each message.
void acknowledge_promptly(struct mosquitto *client) {
  const int fd = client != nullptr ? mosquitto_socket(client) : -1;
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::string quoted_topic(const struct mosquitto_message *msg) {
  return text::quote_outside(msg->topic != nullptr ? msg->topic : "");
}

bool too_large(const struct mosquitto_message *msg) {
  const auto length = static_cast<std::size_t>(msg->payloadlen);
  if (length <= kPacketBytesMax) return false;
  console_err(Priority::warning, "Dropped command of %zu bytes on %s: more than %u\n", length,
              quoted_topic(msg).c_str(), static_cast<unsigned>(kPacketBytesMax));
  return true;
}

// A command left retained on the broker would be acted on again at every
// (re)connection: a retained reboot is a boot loop. The subscription asks for
// no retained messages; this catches brokers that send them all the same.
bool retained(const struct mosquitto_message *msg, int message_type) {
  if (!msg->retain) return false;
  console_err(Priority::warning, "Dropped retained command on %s: message_type %d\n",
              quoted_topic(msg).c_str(), message_type);
  return true;
}

JsonTree parse_command(const struct mosquitto_message *msg) {
  const std::string_view payload(static_cast<const char *>(msg->payload),
                                 static_cast<std::size_t>(msg->payloadlen));
  std::size_t error_offset = 0;
  JsonTree root = command_json::parse(payload, &error_offset);
  if (!root) {
    console_err(Priority::warning, "Error before: [%s]\n",
                text::quote_outside(payload.substr(error_offset)).c_str());
    return nullptr;
  }
  // Readers disagree on which of two members of one name wins.
  if (const char *twice = command_json::member_given_twice(root.get()); twice != nullptr) {
    console_err(Priority::warning, "Dropped command on %s: member \"%s\" given twice\n",
                quoted_topic(msg).c_str(), text::quote_outside(twice).c_str());
    return nullptr;
  }
  return root;
}

void handle_message(const struct mosquitto_message *msg) {
  if (too_soon_after_start()) {
    console_out(Priority::debug, "正在处理过期消息\n");
    return;
  }
  if (msg->payload == nullptr || msg->payloadlen <= 0 || too_large(msg)) return;
  JsonTree root = parse_command(msg);
  if (!root) return;

  cJSON *head = member(root.get(), "head");
  if (!cJSON_IsObject(head)) return;
  cJSON *type = member(head, "message_type");
  if (!cJSON_IsNumber(type)) return;
  cJSON *body = member(root.get(), "body");
  if (!cJSON_IsObject(body)) return;
  cJSON *pwm_ctrl = member(body, "pwm_ctrl");
  cJSON *pin_setctrl = member(body, "pin_setctrl");
  if (pwm_ctrl == nullptr || pin_setctrl == nullptr) return;
  if (retained(msg, type->valueint)) return;

  gmessage_type = type->valueint;
  // Drive and pin commands never block: the console's writer is woken once
  // their outputs have changed. A reboot or a camera reload waits on other
  // programs, so their lines go out first.
  std::optional<ConsoleWakeDeferral> outputs_first;
  if (gmessage_type == 3 || gmessage_type == 4) outputs_first.emplace();
  console_out(Priority::debug, "message_type: %d\n", gmessage_type);
  dispatch(gmessage_type, body, pwm_ctrl, pin_setctrl);
}

// ---------------------------------------------------------------------------
// Status report.

using PrintedText = std::unique_ptr<char, decltype(&cJSON_free)>;

void publish_report(const char *text) {
  struct mosquitto *client = mosq.load();
  report_publish::publish(client, TOPIC2, text, speaks_version_5());
  report_publish::publish(client, TOPIC3, text, speaks_version_5());
}

JsonTree build_report(const char *voltage, const char *current) {
  JsonTree root(cJSON_CreateObject());
  cJSON *body = cJSON_CreateObject();
  cJSON *head = cJSON_CreateObject();
  if (!root || body == nullptr || head == nullptr) {
    cJSON_Delete(body);
    cJSON_Delete(head);
    return nullptr;
  }
  cJSON_AddStringToObject(body, "ip", ip_address);
  cJSON_AddStringToObject(body, "ID", TOPIC);
  cJSON_AddStringToObject(body, "V:", voltage);
  cJSON_AddStringToObject(body, "I:", current);
  if (glat != nullptr) cJSON_AddStringToObject(body, "N", glat);
  if (glon != nullptr) cJSON_AddStringToObject(body, "E", glon);
  cJSON_AddNumberToObject(head, "message_type", message);
  cJSON_AddItemToObject(root.get(), "body", body);
  cJSON_AddItemToObject(root.get(), "head", head);
  return root;
}

}  // namespace

int mqtt_init() {
  if (mosq.load() != nullptr) return 0;
  mosquitto_lib_init();
  struct mosquitto *client = mosquitto_new(nullptr, true, nullptr);
  if (client == nullptr) {
    console_err(Priority::error, "Failed to create Mosquitto client\n");
    mosquitto_lib_cleanup();
    return -1;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                       speaks_version_5() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  // The report thread publishes while the network loop runs on the connection thread.
  mosquitto_threaded_set(client, true);
  mosq.store(client);
  return 0;
}

void mqtt_create(struct mosquitto *client) {
  if (client == nullptr) return;
  wait_for_next_attempt();
  wait_out_the_stop();
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_subscribe_callback_set(client, command_subscription::answered);
  mosquitto_publish_v5_callback_set(client, report_publish::acknowledged);
  mosquitto_log_callback_set(client, keep_tls_reason);
  mosquitto_publish_callback_set(client, on_publish);
  link_state_set_will(client);
  apply_credentials(client);
  if (!apply_tls(client)) {
    rc = MOSQ_ERR_TLS;
    back_off();
    return;
  }
  take_tls_reason();
  rc = connect_with_packet_limit(client, current_broker());
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string why = failure_text(rc);
    console_err(Priority::warning, "Failed to connect to broker%s: %s\n", which_broker().c_str(),
                why.c_str());
    status_broker("broker not connected: " + why);
    back_off();
  }
}

void mqtt_cycle(struct mosquitto *client) {
  if (client == nullptr) return;
  // After a failed connect request the loop would only retry without a word;
  // the next connect request retries at the same pace and says why it failed.
  if (rc != MOSQ_ERR_SUCCESS) {
    wait_for_next_attempt();
    return;
  }
  g_refusal_reported = false;
  // The network loop is run here rather than left to the library's own, which
  // reconnects on its own schedule to the same broker without a word: every
  // reconnect goes through mqtt_create, to the next broker, at our pace.
  int result = MOSQ_ERR_SUCCESS;
  while (result == MOSQ_ERR_SUCCESS) {
    result = mosquitto_loop(client, -1, 1);
    command_subscription::retry_when_due(client);
  }
  report_publish::connection_up(false);
  link_state_lost();
  // The stop path ends the link itself, on purpose.
  wait_out_the_stop();
  if (!g_refusal_reported) {
    const std::string why = failure_text(result);
    console_err(Priority::notice, "Connection to broker%s ended: %s\n", which_broker().c_str(), why.c_str());
    status_broker("broker connection lost: " + why);
  }
  back_off();
  wait_for_next_attempt();
}

void mqtt_clean(struct mosquitto *client) {
  if (mosq.load() == client) mosq.store(nullptr);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

void on_connect(struct mosquitto *client, void *, int result) {
  if (result != 0) {
    console_err(Priority::warning, "Connection failed with code %d\n", result);
    status_broker("broker refused the connection with code " + std::to_string(result));
    g_refusal_reported = true;
    return;
  }
  connection_accepted();
  report_publish::connection_up(true);
  console_out(Priority::notice, "Connected to broker\n");
  // A command left retained on the broker would be acted on at every
  // (re)connection: the subscription asks for none (MQTT 3.1.1 cannot, where
  // the retain flag check on each message covers it).
  command_subscription::request(client, TOPIC, speaks_version_5());
  link_state_connected(client);
}

void on_publish(struct mosquitto *client, void *, int mid) {
  link_state_acknowledged(mid);
  // The broker's answer to a state message came in a segment of its own: left
  // to a delayed acknowledgement, it would hold the commands behind it.
  acknowledge_promptly(client);
}

void on_message(struct mosquitto *client, void *, const struct mosquitto_message *msg) {
  {
    std::lock_guard<std::mutex> lock(gCommandLock);
    if (!gStopping.load() && msg != nullptr) handle_message(msg);
  }
  // After the outputs have changed: sending the acknowledgement runs the
  // network stack on this thread, which the command need not wait for.
  acknowledge_promptly(client);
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
  const float voltage = power.volts;
  const float current = power.amperes;
  char voltage_text[20];
  char current_text[20];
  snprintf(voltage_text, sizeof voltage_text, "%.2f", voltage);
  snprintf(current_text, sizeof current_text, "%.2f", current);
  message = 1;

  JsonTree report = build_report(voltage_text, current_text);
  if (!report) return;
  PrintedText text(cJSON_PrintUnformatted(report.get()), cJSON_free);
  if (!text) return;
  console_out(Priority::info, "%s\n", text.get());
  publish_report(text.get());
}
