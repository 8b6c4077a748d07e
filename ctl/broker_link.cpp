#include "ctl/broker_link.h"

#include <mqtt_protocol.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "clock/monotonic.h"
#include "config/broker_list.h"
#include "ctl/failure.h"
#include "reconnect/connect_alarm.h"
#include "reconnect/retry_pace.h"
#include "text/quote.h"

namespace {

// A broker that stops answering (a hung host, a dead link that drops every
// packet) is noticed within two of these, by the library's ping, and the
// link reconnects: an operator watching or driving learns of it in seconds.
constexpr int kKeepAliveSeconds = 5;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// No device publishes here; inside what the app's account may read, so the
// broker has no cause to log a refusal.
constexpr const char *kSettleFilter = "dev2app/+/teleopctl-settle";

const char *or_null(const std::string &text) {
  return text.empty() ? nullptr : text.c_str();
}

bool is_directory(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct LibraryUse {
  LibraryUse() { mosquitto_lib_init(); }
};

void note(const std::string &line) {
  std::fputs(("teleopctl: " + line + "\n").c_str(), stderr);
}

std::chrono::nanoseconds until(const timespec &moment) {
  const timespec now = monotonic_now();
  return std::chrono::seconds(moment.tv_sec - now.tv_sec) +
         std::chrono::nanoseconds(moment.tv_nsec - now.tv_nsec);
}

std::string attempt_failure(int result, int error) {
  return result == MOSQ_ERR_ERRNO ? std::strerror(error) : mosquitto_strerror(result);
}

struct TcpOutcome {
  int result = MOSQ_ERR_SUCCESS;
  int error = 0;
  bool timed_out = false;
  // Connected, but the broker never answered the CONNECT: for this long.
  std::optional<std::chrono::steady_clock::duration> unanswered;
};

std::string no_answer(std::chrono::steady_clock::duration waited) {
  const long seconds = std::max(1L, std::lround(std::chrono::duration<double>(waited).count()));
  return "no answer to CONNECT within " + std::to_string(seconds) + " s";
}

std::string attempt_failure(const TcpOutcome &outcome) {
  if (outcome.timed_out) return "no TCP connection within " + std::to_string(kConnectTimeout.count()) + " s";
  if (outcome.unanswered) return no_answer(*outcome.unanswered);
  return attempt_failure(outcome.result, outcome.error);
}

// The loop gives up on a broker silent past the keepalive with an error that
// the library has no words for.
bool silent_broker(int result) {
  return result == MOSQ_ERR_SUCCESS || result == MOSQ_ERR_KEEPALIVE;
}

// The library's connect blocks in the kernel for minutes on a host that
// drops packets; the alarm rings the calling thread at the bound.
TcpOutcome bounded_connect(mosquitto *client, const std::string &host, int port) {
  ConnectAlarm alarm;
  timespec deadline = monotonic_now();
  deadline.tv_sec += kConnectTimeout.count();
  alarm.arm(deadline);
  TcpOutcome outcome;
  outcome.result = mosquitto_connect_bind_v5(client, host.c_str(), port, kKeepAliveSeconds, nullptr, nullptr);
  outcome.error = errno;
  outcome.timed_out = alarm.disarm() && outcome.error == EINTR;
  return outcome;
}

}  // namespace

BrokerLink::BrokerLink(const Settings &settings, MessageHandler on_message, LinkHandler on_link_change)
    : settings_(settings), on_message_(std::move(on_message)), on_link_change_(std::move(on_link_change)) {
  static const LibraryUse library;
  set_up_client();
}

BrokerLink::~BrokerLink() {
  if (abandoned_) return;  // the blocked attempt still uses the client; the process is ending
  if (network_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    network_.join();
  }
  mosquitto_destroy(client_);
}

std::string BrokerLink::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

bool BrokerLink::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void BrokerLink::set_up_client() {
  client_ = mosquitto_new(nullptr, true, this);
  if (client_ == nullptr)
    throw Failure(Exit::not_done, "cannot make an MQTT client: " + std::string(std::strerror(errno)));
  const bool v5 = settings_.broker_protocol != "3.1.1";
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // Our network thread runs the loop while the caller's threads publish.
  mosquitto_threaded_set(client_, true);
  // Commands go out in pairs (throttle and steering, the console's drives):
  // with Nagle's algorithm the second waits for the broker's acknowledgement
  // of the first, which the broker delays by up to 40 ms. The library sets it
  // on every socket it opens, so reconnections keep it.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(client_, handle_connect);
  mosquitto_disconnect_v5_callback_set(client_, handle_disconnect);
  mosquitto_subscribe_v5_callback_set(client_, handle_subscribe);
  mosquitto_publish_v5_callback_set(client_, handle_publish);
  mosquitto_message_v5_callback_set(client_, handle_message);
  mosquitto_log_callback_set(client_, keep_log_reason);
  if (!settings_.broker_user.empty())
    mosquitto_username_pw_set(client_, settings_.broker_user.c_str(), or_null(settings_.broker_password));
  if (settings_.broker_tls_ca.empty()) return;
  const bool folder = is_directory(settings_.broker_tls_ca);
  const int result =
      mosquitto_tls_set(client_, folder ? nullptr : settings_.broker_tls_ca.c_str(),
                        folder ? settings_.broker_tls_ca.c_str() : nullptr,
                        or_null(settings_.broker_tls_cert), or_null(settings_.broker_tls_key), nullptr);
  if (result != MOSQ_ERR_SUCCESS)
    throw Failure(Exit::config, "TLS to the broker (tls_ca " + settings_.broker_tls_ca +
                                    "): " + mosquitto_strerror(result));
}

void BrokerLink::connect() {
  if (const std::string problem = parse_broker_list(settings_.broker_host, brokers_); !problem.empty())
    throw Failure(Exit::usage,
                  "the broker address '" + text::quote_outside(settings_.broker_host) + "': " + problem);
  // Tried in order, as the devices do; the first that answers is the one.
  std::string failures;
  for (broker_index_ = 0; broker_index_ < brokers_.size(); ++broker_index_) {
    const BrokerAddress &broker = brokers_[broker_index_];
    {
      std::lock_guard lock(mutex_);
      address_ = broker_name(broker, settings_.broker_port);
    }
    const std::string failure =
        try_connect(broker.host, broker.port != 0 ? broker.port : settings_.broker_port);
    if (failure.empty()) return;
    failures += (failures.empty() ? "" : "; ") + failure;
    if (abandoned_) break;  // the client is still tied up in the attempt
    if (broker_index_ + 1 < brokers_.size())
      note("moving to the broker at " + broker_name(brokers_[broker_index_ + 1], settings_.broker_port) +
           " (" + failure + ")");
  }
  throw Failure(Exit::unavailable, "cannot reach the broker at " + failures);
}

// An empty text once connected, else what went wrong, starting with the address.
std::string BrokerLink::try_connect(const std::string &host, int port) {
  // The attempt runs on a thread of its own and is waited for with a bound,
  // should the connect's alarm not free it. It runs the network loop itself
  // until the broker has answered: a TLS handshake goes on there, and a
  // failed one is the loop's result, which a network thread of the library's
  // would only retry.
  auto attempt = std::make_shared<std::promise<TcpOutcome>>();
  std::future<TcpOutcome> outcome = attempt->get_future();
  std::thread worker([this, host, port, attempt] {
    TcpOutcome tcp = bounded_connect(client_, host, port);
    const auto asked = std::chrono::steady_clock::now();
    const bool connected = tcp.result == MOSQ_ERR_SUCCESS;
    while (tcp.result == MOSQ_ERR_SUCCESS && !answered() &&
           std::chrono::steady_clock::now() < asked + kAnswerTimeout)
      tcp.result = mosquitto_loop(client_, 100, 1);
    if (connected && !answered() && silent_broker(tcp.result))
      tcp.unanswered = std::chrono::steady_clock::now() - asked;
    attempt->set_value(tcp);
  });
  // With a margin over the attempt's own bounds, for a loaded machine.
  if (outcome.wait_for(kConnectTimeout + kAnswerTimeout + std::chrono::seconds(5)) !=
      std::future_status::ready) {
    abandoned_ = true;
    worker.detach();
    return address() + ": no answer within " + std::to_string(kConnectTimeout.count()) + " s";
  }
  // Joined, not left to run out: what the attempt's thread did in the TLS
  // library (its locks, its per-thread state) is over before this thread goes
  // on, and at exit, to that library's clean-up.
  worker.join();
  const TcpOutcome tcp = outcome.get();
  const int result = tcp.result;
  std::unique_lock lock(mutex_);
  const bool refused =
      connack_reason_ && *connack_reason_ != 0;  // the loop then ends with an error of its own
  if (!refused && (result != MOSQ_ERR_SUCCESS || !connack_reason_)) {
    std::string why =
        result != MOSQ_ERR_SUCCESS || tcp.unanswered ? attempt_failure(tcp) : "no answer to the connection";
    if (!log_reason_.empty()) why += " (" + log_reason_ + ")";
    log_reason_.clear();
    return address_ + ": " + why;
  }
  const int reason = *connack_reason_;
  lock.unlock();
  if (reason == 0) {
    network_ = std::thread([this] { run_network(); });
    return "";
  }
  // MQTT 5 answers with a reason code, 3.1.1 with a connection return code.
  const bool v5 = settings_.broker_protocol != "3.1.1";
  const bool credentials =
      v5 ? reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reason == MQTT_RC_NOT_AUTHORIZED
         : reason == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || reason == CONNACK_REFUSED_NOT_AUTHORIZED;
  throw Failure(credentials ? Exit::refused : Exit::unavailable,
                "the broker at " + address() + " " + refusal(reason));
}

std::string BrokerLink::refusal(int reason) const {
  const bool v5 = settings_.broker_protocol != "3.1.1";
  return std::string("refused the connection: ") +
         (v5 ? mosquitto_reason_string(reason) : mosquitto_connack_string(reason));
}

// The library's own network thread would reconnect to the same broker,
// blocking for minutes in the kernel on one that drops packets; this one
// moves on through the list, each attempt bounded, at the devices' pace.
void BrokerLink::run_network() {
  link_pace::RetryPace pace;
  while (!stopping()) {
    int result = MOSQ_ERR_SUCCESS;
    while (result == MOSQ_ERR_SUCCESS && !stopping()) result = mosquitto_loop(client_, 100, 1);
    std::string why;
    {
      std::lock_guard lock(mutex_);
      why.swap(lost_why_);
    }
    if (stopping()) break;
    if (why.empty()) why = attempt_failure(result, errno);
    for (;;) {
      leave_broker(why);
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, until(pace.next_from_now()), [this] { return stopping_; })) break;
      lock.unlock();
      why = reconnect();
      if (why.empty() || stopping()) break;
    }
    pace.reset();
  }
  // The goodbye is written by the loop; it closes the socket once it is out.
  if (mosquitto_disconnect(client_) != MOSQ_ERR_SUCCESS) return;
  for (int turn = 0; turn < 10 && mosquitto_loop(client_, 100, 1) == MOSQ_ERR_SUCCESS; ++turn) {
  }
}

// With several brokers the next one is tried, and a line says which and why.
void BrokerLink::leave_broker(const std::string &why) {
  if (brokers_.size() < 2) return;
  const std::string left = address();
  broker_index_ = (broker_index_ + 1) % brokers_.size();
  const std::string next = broker_name(brokers_[broker_index_], settings_.broker_port);
  {
    std::lock_guard lock(mutex_);
    address_ = next;
  }
  note("moving to the broker at " + next + " (" + left + ": " + why + ")");
}

// One attempt on the broker in use: empty once it accepted, else why not.
std::string BrokerLink::reconnect() {
  const BrokerAddress &broker = brokers_[broker_index_];
  {
    std::lock_guard lock(mutex_);
    connack_reason_.reset();
    log_reason_.clear();
  }
  const TcpOutcome tcp =
      bounded_connect(client_, broker.host, broker.port != 0 ? broker.port : settings_.broker_port);
  if (tcp.result != MOSQ_ERR_SUCCESS) return attempt_failure(tcp);
  int result = MOSQ_ERR_SUCCESS;
  const auto answer_by = std::chrono::steady_clock::now() + kAnswerTimeout;
  while (result == MOSQ_ERR_SUCCESS && !answered() && !stopping() &&
         std::chrono::steady_clock::now() < answer_by)
    result = mosquitto_loop(client_, 100, 1);
  std::unique_lock lock(mutex_);
  if (!connack_reason_)
    return silent_broker(result) ? no_answer(std::chrono::steady_clock::now() - (answer_by - kAnswerTimeout))
                                 : attempt_failure(result, errno);
  const int reason = *connack_reason_;
  lock.unlock();
  return reason == 0 ? "" : refusal(reason);
}

bool BrokerLink::answered() const {
  std::lock_guard lock(mutex_);
  return connack_reason_.has_value();
}

int BrokerLink::send_subscription(const std::string &filter) {
  int mid = 0;
  const int result = mosquitto_subscribe_v5(client_, &mid, filter.c_str(), 0, 0, nullptr);
  return result == MOSQ_ERR_SUCCESS ? mid : -1;
}

void BrokerLink::subscribe(const std::vector<std::string> &filters) {
  const std::vector<std::string> unanswered = subscribe_answered(filters);
  if (!unanswered.empty())
    throw Failure(Exit::unavailable, "the broker at " + address() + " did not confirm the subscription to " +
                                         unanswered.front());
}

std::vector<std::string> BrokerLink::subscribe_answered(const std::vector<std::string> &filters) {
  // All asked for at once: a fleet-wide listing subscribes to hundreds of
  // topics, and one round trip each would add up.
  std::vector<std::pair<int, std::string>> asked;
  for (const std::string &filter : filters) {
    {
      std::lock_guard lock(mutex_);
      filters_.push_back(filter);
    }
    asked.emplace_back(send_subscription(filter), filter);
  }
  // Waited for as long as answers keep coming: a broker may take longer than
  // one timeout for thousands, but one that stops answering is given up.
  const auto answered = [&] {
    return std::ranges::count_if(asked, [&](const auto &entry) { return subscribed_.contains(entry.first); });
  };
  for (std::ptrdiff_t before = -1;;) {
    std::ptrdiff_t now = 0;
    const bool all = wait_for(kAnswerTimeout, [&] {
      now = answered();
      return now == std::ssize(asked) || now != before;
    });
    if (!all || now == std::ssize(asked) || now == before) break;
    before = now;
  }
  std::vector<std::string> unanswered;
  std::lock_guard lock(mutex_);
  for (const auto &[mid, filter] : asked) {
    if (!subscribed_.contains(mid))
      unanswered.push_back(filter);
    else if (!subscribed_[mid])
      throw Failure(Exit::refused, "the broker refused the subscription to " + filter);
  }
  return unanswered;
}

void BrokerLink::settle() {
  // A broker sends the retained messages of a subscription after its
  // acknowledgement and before it answers anything this client asks next, so
  // the answer to one more subscription comes after all of them. Granted or
  // refused makes no difference to that, and nothing is published, so no
  // access control or cluster has anything to refuse.
  const int mid = send_subscription(kSettleFilter);
  if (mid < 0 || !wait_for(kAnswerTimeout, [&] { return subscribed_.contains(mid); }))
    throw Failure(Exit::unavailable, "the broker at " + address() + " did not answer within " +
                                         std::to_string(kAnswerTimeout.count()) + " s");
}

bool BrokerLink::publish(const std::string &topic, const std::string &payload) {
  return publish(topic, std::vector<std::string>{payload});
}

bool BrokerLink::publish(const std::string &topic, const std::vector<std::string> &payloads) {
  std::vector<int> mids;
  for (const std::string &payload : payloads) {
    int mid = 0;
    const int result = mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), 0, false, nullptr);
    if (result != MOSQ_ERR_SUCCESS) return false;
    mids.push_back(mid);
  }
  return wait_for(kAnswerTimeout, [&] {
    std::erase_if(mids, [&](int mid) { return published_.erase(mid) > 0; });
    return mids.empty();
  });
}

bool BrokerLink::publish_retained(const std::string &topic, const std::string &payload, bool confirmed) {
  if (!connected()) return false;
  int mid = 0;
  if (mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                           true, nullptr) != MOSQ_ERR_SUCCESS)
    return false;
  if (!confirmed) {
    std::lock_guard lock(mutex_);
    if (published_.erase(mid) == 0) unconfirmed_.insert(mid);
    return true;
  }
  return wait_for(kAnswerTimeout, [&] { return published_.erase(mid) > 0; });
}

bool BrokerLink::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool BrokerLink::wait_for(std::chrono::milliseconds timeout, const std::function<bool()> &done) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

void BrokerLink::handle_connect(mosquitto *, void *self, int reason, int, const mosquitto_property *) {
  auto &link = *static_cast<BrokerLink *>(self);
  bool again = false;
  std::vector<std::string> filters;
  {
    std::lock_guard lock(link.mutex_);
    if (!link.connack_reason_) link.connack_reason_ = reason;
    link.connected_ = reason == 0;
    again = link.connected_ && link.ever_connected_;
    if (link.connected_) link.ever_connected_ = true;
    if (again) filters = link.filters_;
  }
  link.changed_.notify_all();
  if (!again) return;
  for (const std::string &filter : filters) link.send_subscription(filter);
  if (link.on_link_change_) link.on_link_change_(true, "");
}

void BrokerLink::handle_disconnect(mosquitto *, void *self, int reason, const mosquitto_property *) {
  auto &link = *static_cast<BrokerLink *>(self);
  std::string why;
  {
    std::lock_guard lock(link.mutex_);
    const bool was_up = link.connected_;
    link.connected_ = false;
    if (!was_up || reason == 0) return;
    why = reason == MOSQ_ERR_CONN_LOST ? "connection lost"
          : reason == MOSQ_ERR_KEEPALIVE
              ? "no answer from it for " + std::to_string(2 * kKeepAliveSeconds) + " s"
              : mosquitto_strerror(reason);
    link.lost_why_ = why;
  }
  link.changed_.notify_all();
  if (link.on_link_change_) link.on_link_change_(false, why);
}

void BrokerLink::handle_subscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                                  const mosquitto_property *) {
  auto &link = *static_cast<BrokerLink *>(self);
  {
    std::lock_guard lock(link.mutex_);
    link.subscribed_[mid] = count > 0 && granted[0] < 0x80;
  }
  link.changed_.notify_all();
}

void BrokerLink::handle_publish(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
  auto &link = *static_cast<BrokerLink *>(self);
  {
    std::lock_guard lock(link.mutex_);
    if (link.unconfirmed_.erase(mid) == 0) link.published_.insert(mid);
  }
  link.changed_.notify_all();
}

void BrokerLink::handle_message(mosquitto *, void *self, const mosquitto_message *message,
                                const mosquitto_property *) {
  auto &link = *static_cast<BrokerLink *>(self);
  ReceivedMessage received{message->topic, "", message->retain};
  if (message->payloadlen > 0)
    received.payload.assign(static_cast<const char *>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  if (link.on_message_) link.on_message_(received);
}

void BrokerLink::keep_log_reason(mosquitto *, void *self, int level, const char *text) {
  if (level != MOSQ_LOG_ERR) return;
  auto &link = *static_cast<BrokerLink *>(self);
  {
    std::lock_guard lock(link.mutex_);
    if (link.log_reason_.empty()) link.log_reason_ = text;
  }
  link.changed_.notify_all();
}
