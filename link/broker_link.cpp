#include "link/broker_link.h"

#include <arpa/inet.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "clock/monotonic.h"
#include "config/broker_list.h"
#include "config/settings.h"
#include "console/console.h"
#include "link/availability.h"
#include "link/clock_step_note.h"
#include "link/command_age.h"
#include "link/command_message.h"
#include "link/cpu_wait.h"
#include "link/echo_check.h"
#include "link/name_lookup.h"
#include "link/path_watch.h"
#include "link/report_publish.h"
#include "link/subscription.h"
#include "reconnect/connect_alarm.h"
#include "reconnect/retry_pace.h"
#include "service/status_line.h"
#include "state/board_identity.h"
#include "text/quote.h"

namespace broker_link {

namespace {

Setup g_setup{};

Subscription g_commands(0);
// An "offline" that lands while connected is answered, so it must arrive:
// QoS 1 where the session outlives the link (see answered).
Subscription g_availability(1);
Subscription g_echo_subscription(0);
Subscription g_record_requests(0);
// Set once the settings are in force: the echo's pace is the keep-alive's.
EchoCheck &echo_check() {
  static EchoCheck check(static_cast<std::int64_t>(g_settings.broker_keepalive) * 1'000'000'000);
  return check;
}
bool g_echo_missing = false;
path_watch::PathWatch g_path;

// What the link did, in the flight record; broker: which one, where it matters.
void record_link(recorder::LinkEvent what, const std::string &broker = {}) {
  if (g_setup.recorder == nullptr) return;
  recorder::Event event = recorder::stamped(recorder::Kind::link, static_cast<std::uint8_t>(what));
  event.set_text(broker);
  g_setup.recorder->record(event);
}

std::string echo_topic() {
  return "dev2app/" + g_setup.device_id + "/echo";
}

bool session_kept() {
  return version_5() && g_settings.broker_will_delay > 0;
}

double seconds_since(std::int64_t moment_ns) {
  return static_cast<double>(monotonic_ns() - moment_ns) / 1e9;
}

// ---------------------------------------------------------------------------
// What the broker said last and when: the library reports every packet it
// receives through its log, the keep-alive answers included, which no other
// callback sees.

std::atomic<std::int64_t> g_last_heard_ns{0};

void note_heard(const char *text) {
  if (std::strstr(text, " received ") != nullptr)
    g_last_heard_ns.store(monotonic_ns(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Stale commands.

command_age::Judge &age_judge() {
  static command_age::Judge judge(g_settings.commands_max_age);
  return judge;
}

void say_finished_run(std::int64_t now_ns) {
  const std::string line = age_judge().finished_run(now_ns);
  if (!line.empty()) console_err(Priority::warning, "%s\n", line.c_str());
  command_message::say_held_lines(now_ns);
}

// Whether the next message already waits in the socket: the library reads a
// packet's exact length, so over plain TCP the next byte is the next packet's
// type (PUBLISH: 0x3_). Over TLS only that bytes are waiting can be told.
bool another_message_waiting(struct mosquitto *client) {
  const int fd = client != nullptr ? mosquitto_socket(client) : -1;
  if (fd < 0) return false;
  unsigned char first = 0;
  if (recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return false;
  constexpr unsigned char kPublish = 0x30;
  return !g_settings.broker_tls_ca.empty() || (first & 0xF0) == kPublish;
}

// How many bytes already wait in the socket: a sender that had queued its
// commands during a stall of its own delivers them all at once.
int waiting_bytes(struct mosquitto *client) {
  const int fd = client != nullptr ? mosquitto_socket(client) : -1;
  int waiting = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

// While a drive is live the board sends itself probes through the broker
// (path_watch.h), from the network loop once the command that made it live
// has been acted on.
void probe_path_when_due(struct mosquitto *client, std::int64_t now_ns) {
  g_path.use(g_echo_subscription.granted());
  const std::optional<std::string> probe = g_path.probe_due(now_ns);
  if (!probe) return;
  mosquitto_publish(client, nullptr, echo_topic().c_str(), static_cast<int>(probe->size()), probe->data(), 0,
                    false);
}

// The network loop returns at least once a second while the process runs;
// a longer gap means the whole process was stopped (SIGSTOP, a suspended VM),
// unless the thread spent that time waiting for a CPU: a busy machine delays
// the loop too, and the commands it then reads came in on time.
std::int64_t g_loop_returned_ns = 0;
constexpr std::int64_t kFrozenNs = 2'000'000'000;

// The thread's CPU wait as last sampled, read at most twice a second so that
// the command path pays nothing for it.
struct WaitSample {
  std::int64_t at_ns = 0;  // 0: none yet
  std::int64_t waited_ns = 0;
};
WaitSample g_wait_sample;
constexpr std::int64_t kWaitSampleEveryNs = 500'000'000;

void sample_cpu_wait_when_due(std::int64_t now_ns) {
  if (g_wait_sample.at_ns != 0 && now_ns - g_wait_sample.at_ns < kWaitSampleEveryNs) return;
  if (const auto waited = cpu_wait::thread_ns()) g_wait_sample = {now_ns, *waited};
}

bool process_was_frozen(std::int64_t now_ns) {
  if (g_loop_returned_ns == 0 || now_ns - g_loop_returned_ns <= kFrozenNs) return false;
  const auto waited = cpu_wait::thread_ns();
  if (!waited || g_wait_sample.at_ns == 0) return true;
  const std::int64_t stopped = (now_ns - g_wait_sample.at_ns) - (*waited - g_wait_sample.waited_ns);
  return stopped > kFrozenNs;
}

// Whether the link stalled lately: this side had to send data again (what it
// sent, such as the state the failsafe changed, a report or a ping, went
// unanswered), and has not since had all it sent acknowledged for a second.
struct StallWatch {
  unsigned int retransmits_seen = 0;
  std::int64_t stalled_at_ns = 0;  // 0: not stalled
  std::int64_t healthy_since_ns = 0;
  std::int64_t sampled_ns = 0;
};
StallWatch g_stall;
constexpr std::int64_t kHealthyNs = 1'000'000'000;
constexpr std::int64_t kSampleEveryNs = 100'000'000;

void sample_stall(struct mosquitto *client, std::int64_t now_ns) {
  g_stall.sampled_ns = now_ns;
  const int fd = client != nullptr ? mosquitto_socket(client) : -1;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
  if (info.tcpi_total_retrans != g_stall.retransmits_seen) {
    g_stall.retransmits_seen = info.tcpi_total_retrans;
    g_stall.stalled_at_ns = now_ns;
    g_stall.healthy_since_ns = 0;
  } else if (g_stall.stalled_at_ns != 0 && info.tcpi_unacked == 0) {
    if (g_stall.healthy_since_ns == 0) g_stall.healthy_since_ns = now_ns;
    if (now_ns - g_stall.healthy_since_ns > kHealthyNs) g_stall.stalled_at_ns = 0;
  } else {
    g_stall.healthy_since_ns = 0;
  }
}

void sample_stall_when_due(struct mosquitto *client) {
  const std::int64_t now = monotonic_ns();
  if (now - g_stall.sampled_ns >= kSampleEveryNs) sample_stall(client, now);
}

// Where the path is measured, the probes judge a stall while a drive is
// live (path_watch.h), and one that a probe came back through since is over:
// only a stall after both counts here, one that began while the board was idle.
bool link_stalled(struct mosquitto *client, std::int64_t now_ns) {
  const bool frozen = process_was_frozen(now_ns);
  sample_stall(client, now_ns);
  const std::int64_t judged_until =
      g_path.clear_since() ? std::max(g_path.back_ns(), g_path.live_until_ns()) : 0;
  return frozen || (g_stall.stalled_at_ns != 0 && g_stall.stalled_at_ns > judged_until);
}

// The connect request's deadline (CLOCK_MONOTONIC) until the broker accepts it; zero once accepted.
std::int64_t g_connack_deadline_ns = 0;
bool g_connack_late = false;
// How long the connect request took to open its connection (the TCP
// handshake, and TLS's), and so how long the CONNACK may take: a few such
// round trips, and no less than what the connect timeout leaves.
std::int64_t g_handshake_ns = 0;
std::int64_t g_connack_wait_ns = 0;
constexpr std::int64_t kConnackRoundTrips = 4;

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
  if (g_brokers.size() < 2) return;
  g_broker_index = (g_broker_index + 1) % g_brokers.size();
  record_link(recorder::LinkEvent::broker_changed, broker_name(current_broker(), g_settings.broker_port));
}

// A stopping daemon connects no more: a link opened now would die with the
// process and make the broker publish the will after the clean "offline".
// The stop path ends the process within a second.
void wait_out_the_stop() {
  constexpr timespec kMillisecond{0, 1'000'000};
  while (g_setup.stopping != nullptr && g_setup.stopping->load()) nanosleep(&kMillisecond, nullptr);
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

void keep_log_line(struct mosquitto *, void *, int level, const char *text) {
  if (text == nullptr) return;
  note_heard(text);
  if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
  std::lock_guard<std::mutex> lock(g_tls_reason_lock);
  if (g_tls_reason.empty()) g_tls_reason = text;
}

std::string take_tls_reason() {
  std::lock_guard<std::mutex> lock(g_tls_reason_lock);
  std::string reason;
  reason.swap(g_tls_reason);
  return reason;
}

// A link that went quiet ends with the library's keep-alive error or, once
// written data stays unacknowledged past the socket's user timeout, with
// ETIMEDOUT; either way the broker stopped answering.
bool went_quiet(int result, int error_number) {
  return result == MOSQ_ERR_KEEPALIVE || (result == MOSQ_ERR_ERRNO && error_number == ETIMEDOUT);
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string failure_text(int result) {
  const int error_number = errno;
  if (g_connack_late) {
    const double waited_s = static_cast<double>(g_connack_wait_ns) / 1e9;
    char text[128];
    std::snprintf(text, sizeof text,
                  "broker did not answer CONNECT within %.1f s (its TCP connection took %.2f s)",
                  std::min(waited_s, static_cast<double>(g_settings.broker_keepalive)),
                  static_cast<double>(g_handshake_ns) / 1e9);
    return text;
  }
  if (g_echo_missing)
    return "its own messages did not come back through the broker within " +
           std::to_string(g_settings.broker_keepalive) + " s";
  if (went_quiet(result, error_number))
    return "no answer from the broker for " + seconds_text(seconds_since(g_last_heard_ns.load()));
  std::string text = mosquitto_strerror(result);
  std::string reason = take_tls_reason();
  if (result == MOSQ_ERR_TLS && !reason.empty()) text += " (" + reason + ")";
  return text;
}

// ---------------------------------------------------------------------------
// What the connection asks of the broker.

// MQTT 3.1.1 cannot announce a maximum packet size; the size check on each
// message covers it.
int connect_with_packet_limit(struct mosquitto *client, const std::string &host, int port) {
  mosquitto_property *properties = nullptr;
  if (version_5())
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                 static_cast<std::uint32_t>(command_message::kBytesMax));
  // The will's delay only holds while the session lives on after the link.
  if (session_kept())
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<std::uint32_t>(g_settings.broker_will_delay));
  // The library keeps its own copy for every reconnection.
  const int result =
      mosquitto_connect_bind_v5(client, host.c_str(), port, g_settings.broker_keepalive, nullptr, properties);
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

// The address this board's link goes out from, as the state shows it.
std::string local_address(struct mosquitto *client) {
  const int fd = mosquitto_socket(client);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&address)->sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr, text, sizeof text);
  return text;
}

// ---------------------------------------------------------------------------
// Another board with this device ID: the broker ends the older of two
// connections with one client id ("session taken over", which it may close
// the socket too soon to deliver). Two boards with one ID take each other
// over in a loop, each driving in turn: a connection ends within seconds of
// being accepted, and the next one finds the session there (the other board
// kept it alive). Once that repeats, it is said and this board keeps away
// longer. Under MQTT 3.1.1 no session is kept, and no clash can be told.

constexpr std::size_t kTakeoversForAClash = 3;
constexpr std::int64_t kShortLivedNs = 10'000'000'000;
constexpr std::int64_t kClashWindowNs = 60'000'000'000;
constexpr unsigned int kClashBackOffSeconds = 30;
std::vector<std::int64_t> g_takeovers;  // monotonic ns, within the window
// Both read by the failsafe tick for the state (clash_active).
std::atomic<std::int64_t> g_accepted_ns = 0;
bool g_last_was_short_lived = false;
std::atomic<bool> g_keep_away = false;

void note_loss() {
  const std::int64_t accepted = g_accepted_ns;
  const std::int64_t lived = accepted != 0 ? monotonic_ns() - accepted : 0;
  g_last_was_short_lived = accepted != 0 && lived < kShortLivedNs;
  // A connection that lasted the window long: the other board has gone.
  if (lived > kClashWindowNs) g_keep_away = false;
  g_accepted_ns = 0;
}

void note_accepted(int flags) {
  const std::int64_t now = monotonic_ns();
  g_accepted_ns = now;
  const bool session_present = (flags & 1) != 0;
  if (!g_last_was_short_lived || !session_present) return;
  std::erase_if(g_takeovers, [now](std::int64_t at) { return now - at > kClashWindowNs; });
  g_takeovers.push_back(now);
  if (g_takeovers.size() < kTakeoversForAClash) return;
  const std::string line = "Another board uses device ID " + text::quote_outside(g_setup.device_id) +
                           ": its connection and this board's took each other over " +
                           std::to_string(g_takeovers.size()) + " times in 60 s; keeping away " +
                           std::to_string(kClashBackOffSeconds) + " s after each loss";
  console_err(Priority::error, "%s\n", line.c_str());
  status_broker("device ID clash: another board uses it");
  record_link(recorder::LinkEvent::clash);
  g_takeovers.clear();
  g_keep_away = true;
}

void connect_flags(struct mosquitto *, void *, int result, int flags) {
  if (result == 0) note_accepted(flags);
}

void subscription_answered(struct mosquitto *, void *, int mid, int count, const int *reasons) {
  if (!g_commands.answered(mid, count, reasons) && !g_availability.answered(mid, count, reasons))
    if (!g_echo_subscription.answered(mid, count, reasons)) g_record_requests.answered(mid, count, reasons);
}

void set_callbacks(struct mosquitto *client) {
  mosquitto_connect_callback_set(client, g_setup.callbacks.on_connect);
  mosquitto_message_callback_set(client, g_setup.callbacks.on_message);
  mosquitto_subscribe_callback_set(client, subscription_answered);
  mosquitto_publish_v5_callback_set(client, report_publish::acknowledged);
  mosquitto_log_callback_set(client, keep_log_line);
  mosquitto_publish_callback_set(client, g_setup.callbacks.on_publish);
  mosquitto_connect_with_flags_callback_set(client, connect_flags);
}

// Written data that the broker does not acknowledge within the time the
// broker itself gives the link (1.5 times the keep-alive) ends the connection
// there and then, rather than after the kernel's retries of a quarter of an
// hour; an idle link is probed at the same pace.
void bound_the_socket(struct mosquitto *client) {
  const int fd = mosquitto_socket(client);
  if (fd < 0) return;
  const int keepalive = g_settings.broker_keepalive;
  const unsigned int user_timeout_ms = static_cast<unsigned int>(keepalive) * 1500U;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  const int on = 1;
  const int probes = 3;
  const int interval = keepalive > 2 ? keepalive / 2 : 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::int64_t connect_deadline_ns() {
  return monotonic_ns() + static_cast<std::int64_t>(g_settings.broker_connect_timeout) * 1'000'000'000;
}

timespec as_timespec(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Until the broker accepts the connection the loop wakes often enough to
// keep the connect deadline; afterwards at the library's own pace.
int loop_timeout_ms() {
  if (g_connack_deadline_ns == 0) return g_path.next_due_ms(monotonic_ns());
  const std::int64_t left_ms = (g_connack_deadline_ns - monotonic_ns()) / 1'000'000;
  return static_cast<int>(left_ms < 1 ? 1 : (left_ms > 1000 ? 1000 : left_ms));
}

// The socket stays with the library, which closes it at the next connect request.
bool connack_overdue() {
  if (g_connack_deadline_ns == 0 || monotonic_ns() < g_connack_deadline_ns) return false;
  g_connack_late = true;
  return true;
}

}  // namespace

void configure(Setup setup) {
  g_setup = std::move(setup);
}

bool own_message(struct mosquitto *client, const struct mosquitto_message &msg) {
  const std::string_view topic = msg.topic != nullptr ? msg.topic : "";
  const std::string_view payload(static_cast<const char *>(msg.payload),
                                 msg.payload != nullptr ? static_cast<std::size_t>(msg.payloadlen) : 0);
  return g_path.heard(topic, payload, monotonic_ns()) || echo_check().heard(msg) ||
         link_state_heard(client, msg);
}

command_age::Verdict command_verdict(struct mosquitto *client, const command_message::Envelope &command) {
  const command_message::Stamp stamp = command_message::stamp_of(command);
  const std::int64_t now = monotonic_ns();
  say_finished_run(now);
  command_age::Judge &judge = age_judge();
  const bool facts = judge.wants_link_facts(now);
  const command_age::Verdict verdict =
      judge.judge({.now_ns = now,
                   .sent_ms = stamp.sent_ms,
                   .sender = stamp.sender,
                   .another_waiting = facts && another_message_waiting(client),
                   .link_stalled = facts && link_stalled(client, now),
                   .waiting_bytes = facts ? waiting_bytes(client) : 0,
                   .path_clear_ns = g_path.clear_since(),
                   .probe_out = g_path.probe_out(),
                   .last_round_trip_ns = g_path.last_round_trip_ns()});
  g_path.command_arrived(now);
  if (const auto step = judge.take_clock_step())
    clock_step_note::note(*step, verdict == command_age::Verdict::late_by_stamp, now);
  return verdict;
}

double command_age_ms() {
  return age_judge().last_age_ms();
}

bool version_5() {
  return g_settings.broker_protocol != "3.1.1";
}

bool clash_active() {
  if (!g_keep_away) return false;
  // A connection that has lasted the window: the other board has gone, though
  // the back-off ends only at that connection's loss.
  const std::int64_t accepted = g_accepted_ns;
  return accepted == 0 || monotonic_ns() - accepted <= kClashWindowNs;
}

std::string client_id(const std::string &device_id) {
  return "teleopd-" + device_id;
}

struct mosquitto *make_client() {
  mosquitto_lib_init();
  struct mosquitto *client =
      mosquitto_new(client_id(g_setup.device_id).c_str(), !session_kept(), g_setup.context);
  if (client == nullptr) {
    console_err(Priority::error, "Failed to create Mosquitto client\n");
    mosquitto_lib_cleanup();
    return nullptr;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                       version_5() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  // The report thread publishes while the network loop runs on the connection thread.
  mosquitto_threaded_set(client, true);
  return client;
}

int connect(struct mosquitto *client) {
  wait_for_next_attempt();
  wait_out_the_stop();
  set_callbacks(client);
  link_state_set_will(client, version_5(), g_settings.broker_will_delay);
  apply_credentials(client);
  if (!apply_tls(client)) {
    back_off();
    return MOSQ_ERR_TLS;
  }
  take_tls_reason();
  g_connack_late = false;
  const std::int64_t deadline = connect_deadline_ns();
  // With TLS the library checks the certificate against the name, so it
  // must get the name; without, the address found within the bound.
  const BrokerAddress &broker = current_broker();
  std::string host = broker.host;
  if (g_settings.broker_tls_ca.empty()) {
    std::string why;
    const std::optional<std::string> address = look_up_within(broker.host, deadline, why);
    if (!address) {
      console_err(Priority::warning, "Failed to connect to broker%s: %s (%s: %s)\n", which_broker().c_str(),
                  mosquitto_strerror(MOSQ_ERR_EAI), text::quote_outside(broker.host).c_str(), why.c_str());
      status_broker("broker not connected: cannot look up its name");
      back_off();
      return MOSQ_ERR_EAI;
    }
    host = *address;
  }
  static ConnectAlarm alarm;
  alarm.arm(as_timespec(deadline));
  const std::int64_t handshake_started = monotonic_ns();
  int result = connect_with_packet_limit(client, host, port_of(broker));
  const bool rang = alarm.disarm();
  if (result == MOSQ_ERR_SUCCESS) {
    bound_the_socket(client);
    const std::int64_t connected = monotonic_ns();
    g_handshake_ns = connected - handshake_started;
    g_connack_wait_ns = std::max(deadline - connected, kConnackRoundTrips * g_handshake_ns);
    g_connack_deadline_ns = connected + g_connack_wait_ns;
    g_last_heard_ns.store(monotonic_ns());
    // A new socket counts its own retransmissions, and the wait before it was no freeze.
    g_stall = {};
    g_loop_returned_ns = monotonic_ns();
    g_wait_sample = {};
    sample_cpu_wait_when_due(g_loop_returned_ns);
  } else {
    const int error_number = errno;
    const std::string why =
        rang && error_number == EINTR
            ? "no TCP connection within " + std::to_string(g_settings.broker_connect_timeout) + " s"
            : failure_text(result);
    console_err(Priority::warning, "Failed to connect to broker%s: %s\n", which_broker().c_str(),
                why.c_str());
    status_broker("broker not connected: " + why);
    back_off();
  }
  return result;
}

void run(struct mosquitto *client, int connect_result) {
  // After a failed connect request the loop would only retry without a word;
  // the next connect request retries at the same pace and says why it failed.
  if (connect_result != MOSQ_ERR_SUCCESS) {
    wait_for_next_attempt();
    return;
  }
  g_refusal_reported = false;
  g_echo_missing = false;
  // The network loop is run here rather than left to the library's own, which
  // reconnects on its own schedule to the same broker without a word: every
  // reconnect goes through connect, to the next broker, at our pace.
  int result = MOSQ_ERR_SUCCESS;
  while (result == MOSQ_ERR_SUCCESS) {
    result = mosquitto_loop(client, loop_timeout_ms(), 1);
    const std::int64_t previous_return = g_loop_returned_ns;
    g_loop_returned_ns = monotonic_ns();
    // A process that was frozen cannot have heard its echo meanwhile.
    if (g_loop_returned_ns - previous_return > kFrozenNs) echo_check().start(echo_topic());
    sample_cpu_wait_when_due(g_loop_returned_ns);
    sample_stall_when_due(client);
    probe_path_when_due(client, g_loop_returned_ns);
    say_finished_run(g_loop_returned_ns);
    if (connack_overdue()) break;
    if (g_connack_deadline_ns == 0 &&
        !echo_check().still_alive(client, g_echo_subscription.granted(), g_loop_returned_ns)) {
      g_echo_missing = true;
      break;
    }
    g_commands.retry_when_due(client);
    g_availability.retry_when_due(client);
    g_echo_subscription.retry_when_due(client);
    if (!g_setup.record_topic.empty()) g_record_requests.retry_when_due(client);
  }
  // The library ends a link that stays silent for the keep-alive, counted in
  // whole seconds, so its check can come before the connect deadline (both
  // 5 s by default): before the broker's answer, that is the same failure.
  if (g_connack_deadline_ns != 0 && went_quiet(result, errno)) g_connack_late = true;
  g_connack_deadline_ns = 0;
  report_publish::connection_up(false);
  link_state_lost();
  // The stop path ends the link itself, on purpose.
  wait_out_the_stop();
  if (g_connack_late) {
    const std::string why = failure_text(result);
    console_err(Priority::warning, "Failed to connect to broker%s: %s\n", which_broker().c_str(),
                why.c_str());
    status_broker("broker not connected: " + why);
  } else if (!g_refusal_reported) {
    const std::string why = failure_text(result);
    console_err(Priority::notice, "Connection to broker%s ended: %s\n", which_broker().c_str(), why.c_str());
    status_broker("broker connection lost: " + why);
    record_link(g_echo_missing ? recorder::LinkEvent::late_echo : recorder::LinkEvent::lost,
                broker_name(current_broker(), g_settings.broker_port));
  }
  back_off();
  note_loss();
  if (g_keep_away) g_next_attempt.tv_sec += kClashBackOffSeconds;
  wait_for_next_attempt();
}

void destroy(struct mosquitto *client) {
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

void answered(struct mosquitto *client, int result) {
  if (result != 0) {
    console_err(Priority::warning, "Connection failed with code %d\n", result);
    status_broker("broker refused the connection with code " + std::to_string(result));
    g_refusal_reported = true;
    return;
  }
  g_connack_deadline_ns = 0;
  board_address_set(local_address(client));
  connection_accepted();
  report_publish::connection_up(true);
  console_out(Priority::notice, "Connected to broker\n");
  // A command left retained on the broker would be acted on at every
  // (re)connection: the subscription asks for none (MQTT 3.1.1 cannot, where
  // the retain flag check on each message covers it).
  g_commands.request(client, g_setup.command_topic, version_5());
  // A connection that starts clean gains nothing from QoS 1, and a broker
  // cluster keeps a QoS 1 subscription in a queue on the node that took it,
  // which refuses this client id on any other node while that node is down:
  // the device could not fail over.
  g_availability.use_qos(session_kept() ? 1 : 0);
  g_availability.request(client, link_state_availability_topic(), version_5());
  g_echo_subscription.request(client, echo_topic(), version_5());
  if (!g_setup.record_topic.empty()) g_record_requests.request(client, g_setup.record_topic, version_5());
  echo_check().start(echo_topic());
  g_path.start(echo_topic());
  link_state_connected(client);
  record_link(recorder::LinkEvent::up, broker_name(current_broker(), g_settings.broker_port));
}

void published(struct mosquitto *client, int mid) {
  link_state_acknowledged(mid);
  // The broker's answer to a state message came in a segment of its own: left
  // to a delayed acknowledgement, it would hold the commands behind it.
  acknowledge_promptly(client);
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

}  // namespace broker_link
