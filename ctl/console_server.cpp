#include "ctl/console_server.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ctl/battery_alarm.h"
#include "ctl/broker_link.h"
#include "ctl/command_payload.h"
#include "ctl/console_auth.h"
#include "ctl/console_drives.h"
#include "ctl/device_directory.h"
#include "ctl/drive_claim.h"
#include "ctl/http/http_server.h"
#include "ctl/http/task_queue.h"
#include "ctl/listen_address.h"
#include "ctl/random_hex.h"
#include "ctl/record_answer.h"
#include "ctl/session_name.h"
#include "ctl/sign_in_budget.h"
#include "ctl/signals.h"
#include "ctl/web_assets.h"
#include "json/json_tree.h"
#include "recorder/fetch.h"
#include "recorder/plot.h"

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr const char *kDefaultListen = "127.0.0.1:8470";
constexpr milliseconds kStreamIdle{1000};        // a comment goes out this often, so a closed page shows
constexpr std::size_t kStreamBacklog = 1 << 20;  // bytes a slow page may lag behind before it is cut off
constexpr std::size_t kMostStreams = 32;
constexpr std::size_t kStreamsPerClient = 8;  // on an address others can reach: one client's pages
constexpr std::size_t kWorkers = 4;
constexpr std::size_t kTokenShortest = 12;
constexpr std::size_t kTokenKinds = 8;             // different characters: "aaaaaaaaaaaa" is no secret
constexpr std::chrono::seconds kRefusalsSaid{10};  // sign-ins refused as too many: one line this often
constexpr std::size_t kBodyLargest = 16384;        // a command is a few dozen bytes
constexpr std::size_t kLongestDriver = 64;

using Json = JsonTree;

std::string printed(const cJSON *json) {
  JsonText text(cJSON_PrintUnformatted(json));
  return text ? std::string(text.get()) : "null";
}

double epoch_ms(WallClock::time_point at) {
  return static_cast<double>(std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count());
}

cJSON *sample_json(const PowerSample &sample) {
  const double values[] = {epoch_ms(sample.at), sample.volts, sample.amps};
  return cJSON_CreateDoubleArray(values, 3);
}

void add_claim(cJSON *json, const std::optional<DriveClaim> &claim) {
  if (!claim || claim->until <= WallClock::now()) {
    cJSON_AddNullToObject(json, "claim");
    return;
  }
  cJSON *object = cJSON_AddObjectToObject(json, "claim");
  cJSON_AddStringToObject(object, "holder", claim->holder.c_str());
  cJSON_AddStringToObject(object, "name", claim->name.c_str());
  cJSON_AddNumberToObject(object, "since", epoch_ms(claim->since));
  cJSON_AddNumberToObject(object, "until", epoch_ms(claim->until));
}

// What a page learns of a device: everything, with the power history once
// (history) or only the newest sample of it (a report's event), since a page
// keeps the history itself.
enum class Power { none, newest, history };

Json device_json(const std::string &id, const DeviceRecord &record, Power power, const Settings &settings) {
  Json json(cJSON_CreateObject());
  cJSON_AddStringToObject(json.get(), "id", id.c_str());
  if (const std::optional<std::string> alarm = battery_alarm(settings, record))
    cJSON_AddStringToObject(json.get(), "alarm", alarm->c_str());
  if (record.online)
    cJSON_AddBoolToObject(json.get(), "online", *record.online);
  else
    cJSON_AddNullToObject(json.get(), "online");
  cJSON *state = record.state_json.empty() ? nullptr : cJSON_Parse(record.state_json.c_str());
  cJSON_AddItemToObject(json.get(), "state", state ? state : cJSON_CreateNull());
  // Judged here, over every board's states, not from the newest state alone.
  if (!record.clashing.empty()) cJSON_AddBoolToObject(json.get(), "clash", true);
  if (record.report) {
    cJSON *report = cJSON_AddObjectToObject(json.get(), "report");
    cJSON_AddStringToObject(report, "ip", record.report->ip.c_str());
    cJSON_AddStringToObject(report, "volts", record.report->volts.c_str());
    cJSON_AddStringToObject(report, "amps", record.report->amps.c_str());
    cJSON_AddNumberToObject(report, "at", epoch_ms(record.report_at));
  } else {
    cJSON_AddNullToObject(json.get(), "report");
  }
  add_claim(json.get(), record.claim);
  const WallClock::time_point seen = std::max({record.availability_at, record.state_at, record.report_at});
  if (seen != WallClock::time_point{}) cJSON_AddNumberToObject(json.get(), "seen", epoch_ms(seen));
  if (power == Power::history) {
    cJSON *samples = cJSON_AddArrayToObject(json.get(), "power");
    for (const PowerSample &sample : record.power) cJSON_AddItemToArray(samples, sample_json(sample));
  } else if (power == Power::newest && !record.power.empty()) {
    cJSON_AddItemToObject(json.get(), "sample", sample_json(record.power.back()));
  }
  return json;
}

std::string event(const std::string &name, const std::string &data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// The sign-in page again, saying why: the page has no script, so the server shows its line.
std::string told_wrong_token(std::string page) {
  const std::string hidden = R"(<p class="error" role="alert" hidden>)";
  if (const std::size_t at = page.find(hidden); at != std::string::npos)
    page.replace(at, hidden.size(), R"(<p class="error" role="alert">)");
  return page;
}

HttpAnswer error_answer(int status, const std::string &text) {
  Json json(cJSON_CreateObject());
  cJSON_AddStringToObject(json.get(), "error", text.c_str());
  HttpAnswer answer;
  answer.status = status;
  answer.type = "application/json";
  answer.body = printed(json.get());
  return answer;
}

// What the console takes of the network: connections, sizes and times that
// a browser stays far within, so that idle and slow clients cannot crowd out
// the page. On an address others can reach, one client gets a share.
HttpLimits console_limits(const ListenAddress &address, const std::string &trusted_proxy) {
  HttpLimits limits;
  limits.trusted_proxy = trusted_proxy;
  limits.connections = 2000;
  limits.reserve = 200;  // for signed-in pages, however many others come
  limits.per_client = is_loopback(address.host) ? 0 : 64;
  limits.header_bytes = 16384;
  limits.body_bytes = kBodyLargest;
  limits.arrival = std::chrono::seconds(10);
  limits.idle = std::chrono::seconds(10);
  return limits;
}

const HttpHeaders kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

std::string text_member(const cJSON *object, const char *name) {
  const cJSON *member = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(member) ? member->valuestring : "";
}

bool strong_token(const std::string &token) {
  if (token.size() < kTokenShortest) return false;
  if (std::ranges::any_of(token, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
  std::string kinds = token;
  std::ranges::sort(kinds);
  return static_cast<std::size_t>(std::unique(kinds.begin(), kinds.end()) - kinds.begin()) >= kTokenKinds;
}

std::string console_token(std::vector<std::string> &arguments) {
  if (const auto file = take_option(arguments, "--token-file"))
    return read_secret_file(*file, "console token");
  const char *token = std::getenv("TELEOPCTL_CONSOLE_TOKEN");
  return token ? token : "";
}

class Console {
 public:
  Console(const Settings &settings, ListenAddress address, std::string token, std::string trusted_proxy)
      : settings_(settings),
        address_(std::move(address)),
        trusted_proxy_(std::move(trusted_proxy)),
        auth_(std::move(token)),
        drives_(link_, directory_, holder_name("console")),
        link_(
            settings, [this](const ReceivedMessage &message) { take(message); },
            [this](bool up, const std::string &why) { link_changed(up, why); }) {}

  Exit run() {
    link_.connect();
    link_.subscribe({availability_topic("+"), state_topic("+"), report_topic("+"), claim_topic("+"),
                     recorder::reply_topic("+", record_id_)});
    set_up_routes();
    const int socket = listen_on(address_);
    if (socket < 0)
      throw Failure(Exit::unavailable, "console: cannot listen on " + address_.text() +
                                           " (in use, or not an address of this machine)");
    auth_.name_cookie_for_port(address_.port);
    // From here on a stop signal is a clean stop, whenever it comes.
    on_stop_signal(std::nullopt);
    HttpServer server(
        socket, console_limits(address_, trusted_proxy_), kSecurityHeaders,
        [this](const HttpRequest &request, const HttpServer::Reply &reply) { handle(request, reply); },
        tasks_,
        [this](const HttpRequest &request) {
          return host_allowed(request) && auth_.admits(request.header("Cookie"));
        });
    tasks_.post_at(Steady::now() + kStreamIdle, [this] { keep_streams_alive(); });
    std::printf("console on http://%s/ (broker %s); Ctrl-C stops it\n", address_.text().c_str(),
                link_.address().c_str());
    std::fflush(stdout);
    wait_stop_signal();
    on_stop_signal("stopped at once");  // a second signal does not wait for the clean stop
    tasks_.stop();
    server.stop();
    drives_.shut();
    return Exit::ok;
  }

 private:
  struct Stream {
    std::string session;
    std::string client;
    std::shared_ptr<EventStream> out;
    std::size_t allowance = 0;  // backlog beyond which the page is too slow to keep
    Steady::time_point last_sent;
  };

  using Route = std::function<HttpAnswer(const HttpRequest &)>;

  // ---- broker side ----
  void take(const ReceivedMessage &message) {
    if (message.topic.ends_with("/record/" + record_id_)) return take_record(message);
    // The other console's renewal, sent just before this one took the device
    // over, must neither end the new drive nor reach the pages as a take-over.
    if (const std::optional<std::string> device = claimed_device(message.topic);
        device && drives_.own_claim_stands_against(*device, parse_claim(message.payload)))
      return drives_.claim_superseded(*device);
    const std::optional<DeviceTopic> topic = directory_.take(message);
    if (!topic) return;
    const std::optional<DeviceRecord> record = directory_.find(topic->device);
    if (!record) return;
    if (topic->kind == TopicKind::claim) {
      if (topic->superseded) return drives_.claim_superseded(topic->device);
      drives_.claim_changed(topic->device, record->claim);
      if (!record->known()) return;  // a claim alone makes no device
    }
    if (!record->known() && !record->report) {  // its retained messages were taken away
      Json gone(cJSON_CreateObject());
      cJSON_AddStringToObject(gone.get(), "id", topic->device.c_str());
      broadcast(event("gone", printed(gone.get())));
      return;
    }
    const Power power = topic->kind == TopicKind::report ? Power::newest : Power::none;
    broadcast(event("device", printed(device_json(topic->device, *record, power, settings_).get())));
  }

  void link_changed(bool up, const std::string &why) {
    if (!up) drives_.link_lost();
    std::fprintf(stderr, "teleopctl: %s\n",
                 (up ? "connected to the broker at " + link_.address() + " again"
                     : "lost the broker at " + link_.address() + " (" + why + "); reconnecting")
                     .c_str());
    Json json(cJSON_CreateObject());
    cJSON_AddBoolToObject(json.get(), "up", up);
    broadcast(event("broker", printed(json.get())));
  }

  // ---- event streams ----
  void broadcast(const std::string &text) {
    std::lock_guard lock(mutex_);
    const auto now = Steady::now();
    for (Stream &stream : streams_) send_to(stream, text, now);
  }

  void send_to(Stream &stream, const std::string &text, Steady::time_point now) {
    if (stream.out->backlog() > stream.allowance) {
      stream.out->end();
      return;
    }
    stream.out->push(text);
    stream.last_sent = now;
  }

  // A comment after a quiet second, so that a closed page shows.
  void keep_streams_alive() {
    {
      std::lock_guard lock(mutex_);
      const auto now = Steady::now();
      for (Stream &stream : streams_)
        if (now - stream.last_sent >= kStreamIdle) send_to(stream, ": still here\n\n", now);
    }
    tasks_.post_at(Steady::now() + kStreamIdle / 4, [this] { keep_streams_alive(); });
  }

  std::string snapshot(const std::string &session) {
    Json json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "session", session.c_str());
    cJSON_AddStringToObject(json.get(), "broker", link_.address().c_str());
    cJSON_AddBoolToObject(json.get(), "up", link_.connected());
    cJSON *devices = cJSON_AddArrayToObject(json.get(), "devices");
    for (const auto &[id, record] : directory_.all())
      if (record.known() || record.report)
        cJSON_AddItemToArray(devices, device_json(id, record, Power::history, settings_).release());
    return event("hello", printed(json.get()));
  }

  HttpAnswer serve_events(const HttpRequest &request) {
    Stream stream;
    stream.session = random_hex(16);
    stream.client = request.client_group;
    stream.out = std::make_shared<EventStream>();
    {
      std::lock_guard lock(mutex_);
      const bool shared = !is_loopback(address_.host);
      const auto from_client = std::ranges::count(streams_, stream.client, &Stream::client);
      if (streams_.size() >= kMostStreams || (shared && from_client >= std::ptrdiff_t{kStreamsPerClient})) {
        HttpAnswer refused = error_answer(503, "too many pages open");
        refused.close = true;
        return refused;
      }
      // The snapshot goes first, under the lock, so that no change falls between it and the stream.
      const std::string hello = snapshot(stream.session);
      stream.allowance = hello.size() + kStreamBacklog;
      stream.out->push(hello);
      stream.last_sent = Steady::now();
      streams_.push_back(stream);
    }
    const std::string given = auth_.session_name(request.header("Cookie"));
    drives_.name_session(stream.session,
                         given.empty() ? browser_device(request.header("User-Agent")) : given);
    HttpAnswer answer;
    answer.type = "text/event-stream";
    answer.headers = {{"Cache-Control", "no-store"}};
    answer.stream = stream.out;
    answer.on_gone = [this, session = stream.session] { close_stream(session); };
    return answer;
  }

  void close_stream(const std::string &session) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(streams_, [&](const Stream &stream) { return stream.session == session; });
    }
    drives_.session_closed(session);  // the page is gone: its drive ends with it
  }

  // ---- commands ----
  // The device as the broker shows it; throws Failure when it cannot take a command.
  DeviceType reachable_type(const std::string &device) {
    const std::optional<DeviceRecord> record = directory_.find(device);
    if (!record || !record->known())
      throw Failure(Exit::unknown_device, "unknown device " + shown_device_id(device));
    if (record->online == false) throw Failure(Exit::unavailable, shown_device_id(device) + " is offline");
    return record->state ? record->state->type : DEVICE_NONE;
  }

  void send(const std::string &device, const std::vector<std::string> &payloads) {
    if (!link_.publish(command_topic(device), payloads))
      throw Failure(Exit::unavailable, "the broker at " + link_.address() + " is not reachable");
  }

  std::vector<std::string> drive_payloads(const std::string &device, const cJSON *commands) {
    const DeviceType type = reachable_type(device);
    std::vector<std::string> payloads;
    const cJSON *command = nullptr;
    cJSON_ArrayForEach(command, commands) {
      const cJSON *value = cJSON_GetObjectItemCaseSensitive(command, "value");
      if (!cJSON_IsNumber(value)) throw Failure(Exit::usage, "a drive command needs a number value");
      payloads.push_back(
          drive_payload(drive_command(type, text_member(command, "direction"), value->valueint)));
    }
    return payloads;
  }

  bool stream_open(const std::string &session) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(streams_, [&](const Stream &stream) { return stream.session == session; });
  }

  void hold(const cJSON *body) {
    const std::string session = text_member(body, "session");
    const std::string device = text_member(body, "device");
    const cJSON *commands = cJSON_GetObjectItemCaseSensitive(body, "commands");
    if (!cJSON_IsArray(commands) || cJSON_GetArraySize(commands) > 4)
      throw Failure(Exit::usage, "commands must be a list of at most 4 drive commands");
    std::vector<std::string> payloads;
    if (cJSON_GetArraySize(commands) > 0) payloads = drive_payloads(device, commands);
    if (!stream_open(session))
      throw Failure(Exit::unavailable, "this page's event stream is closed; reload the page");
    const cJSON *grip = cJSON_GetObjectItemCaseSensitive(body, "grip");
    const std::string driver = text_member(body, "driver").substr(0, kLongestDriver);
    drives_.hold(session, driver, device, std::move(payloads),
                 cJSON_IsNumber(grip) ? static_cast<long>(grip->valuedouble) : 0,
                 cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body, "take_over")));
  }

  // Anyone may stop a device, whoever drives it and whatever its state.
  void stop(const cJSON *body) {
    std::vector<std::string> targets;
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body, "all"))) {
      for (const auto &[id, record] : directory_.all())
        if (record.known()) targets.push_back(id);
    } else {
      const std::string device = text_member(body, "device");
      const std::optional<DeviceRecord> record = directory_.find(device);
      if (!record || !record->known())
        throw Failure(Exit::unknown_device, "unknown device " + shown_device_id(device));
      targets.push_back(device);
    }
    if (!link_.connected())
      throw Failure(Exit::unavailable,
                    "the broker at " + link_.address() + " is not reachable: nothing stopped");
    for (const std::string &device : targets) drives_.stop(device);
  }

  // ---- HTTP ----
  // A page of another site may send simple requests to a loopback address,
  // and a name that resolves to it may carry them: only this console's own
  // names pass, and commands must be JSON, which such pages cannot send
  // without this server's consent.
  bool host_allowed(const HttpRequest &request) const {
    if (!is_loopback(address_.host)) return true;
    const std::string host = request.header("Host");
    const std::string port = ":" + std::to_string(address_.port);
    for (const std::string &name :
         {address_.host, std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]")}) {
      const std::string shown =
          name.find(':') != std::string::npos && !name.starts_with('[') ? "[" + name + "]" : name;
      if (host == shown + port) return true;
    }
    return false;
  }

  static HttpAnswer asset(const std::string &path) {
    for (std::size_t index = 0; index < kWebAssetCount; ++index) {
      const WebAsset &asset = kWebAssets[index];
      if (asset.path != path) continue;
      HttpAnswer answer;
      answer.type = path.ends_with(".html") ? "text/html; charset=utf-8"
                    : path.ends_with(".js") ? "text/javascript; charset=utf-8"
                                            : "text/css; charset=utf-8";
      answer.body = std::string(asset.content);
      return answer;
    }
    return error_answer(404, "no such page");
  }

  void handle(const HttpRequest &request, const HttpServer::Reply &reply) {
    if (!host_allowed(request))
      return reply(error_answer(421, "this console answers to its own address only"));
    const bool open_path =
        request.path == "/console.css" || request.path == "/login" || request.path == "/favicon.ico";
    if (!open_path && !auth_.admits(request.header("Cookie"))) {
      if (request.path == "/" && request.method == "GET") return reply(asset("/login.html"));
      return reply(error_answer(401, "sign in first"));
    }
    if (request.method == "POST" && request.path == "/login") return sign_in(request, reply);
    if (request.method == "POST" && request.path == "/api/record") return fetch_record(request, reply);
    const bool get = request.method == "GET" || request.method == "HEAD";
    const auto &routes = get ? pages_ : posts_;
    const auto route = routes.find(request.path);
    if ((!get && request.method != "POST") || route == routes.end())
      return reply(error_answer(404, "no such page"));
    reply(route->second(request));
  }

  // The token is checked in the attempt's slot of the budget; the answer waits
  // for it. A browser that signed in before has a budget apart, which
  // guessers, who cannot have its key, never spend.
  void sign_in(const HttpRequest &request, const HttpServer::Reply &reply) {
    const auto now = Steady::now();
    const std::string browser = auth_.known_browser(request.header("Cookie"));
    const std::optional<Steady::time_point> slot =
        browser.empty() ? budget_.reserve(request.client_group, now) : known_budget_.reserve(browser, now);
    if (!slot) {
      say_refusal(now);
      HttpAnswer refused = asset("/login.html");
      refused.status = 429;
      refused.headers = {{"Retry-After", "5"}};
      return reply(refused);
    }
    tasks_.post_at(*slot, [this, token = request.form_value("token"),
                           name = given_name(request.form_value("name")), client = request.client, browser,
                           reply] {
      if (!auth_.token_matches(token)) {
        std::fprintf(stderr, "teleopctl: console: a sign-in from %s with a wrong token\n", client.c_str());
        HttpAnswer refused = asset("/login.html");
        refused.status = 401;
        refused.body = told_wrong_token(refused.body);
        return reply(refused);
      }
      HttpAnswer answer;
      answer.status = 303;
      answer.headers = {{"Set-Cookie", auth_.cookie() + "=" + auth_.open_session(name) +
                                           "; Path=/; HttpOnly; SameSite=Strict"},
                        {"Location", "/"}};
      if (browser.empty())
        answer.headers.emplace_back("Set-Cookie",
                                    auth_.browser_cookie() + "=" + auth_.open_browser() +
                                        "; Path=/login; Max-Age=31536000; HttpOnly; SameSite=Strict");
      reply(answer);
    });
  }

  // A slice of the flight record that this console asked for.
  void take_record(const ReceivedMessage &message) {
    std::lock_guard lock(record_lock_);
    if (record_answer_ != nullptr && message.topic == record_topic_) record_answer_->take(message.payload);
  }

  // The device's last minutes as the plot teleopctl record --plot draws,
  // fetched on a worker (the board may take seconds), one fetch at a time.
  void fetch_record(const HttpRequest &request, const HttpServer::Reply &reply) {
    Json body(cJSON_ParseWithLength(request.body.data(), request.body.size()));
    const std::string device = text_member(body.get(), "device");
    const cJSON *minutes = cJSON_GetObjectItemCaseSensitive(body.get(), "minutes");
    constexpr double kLongestMinutes = 60;
    if (!cJSON_IsNumber(minutes) || !(minutes->valuedouble > 0 && minutes->valuedouble <= kLongestMinutes))
      return reply(error_answer(400, "a record needs device and minutes, 1 to 60"));
    const auto span_ms = static_cast<std::int64_t>(minutes->valuedouble * 60'000);
    tasks_.post_at(Steady::now(), [this, device, span_ms, reply] {
      std::unique_lock fetching(fetch_lock_, std::try_to_lock);
      if (!fetching.owns_lock()) return reply(error_answer(429, "a record is being fetched; try again"));
      try {
        reachable_type(device);
        reply(plot_answer(device, span_ms));
      } catch (const Failure &failure) {
        reply(error_answer(failure.status() == Exit::unknown_device ? 404 : 409, failure.what()));
      }
    });
  }

  HttpAnswer plot_answer(const std::string &device, std::int64_t span_ms) {
    RecordAnswer answer;
    {
      std::lock_guard lock(record_lock_);
      record_answer_ = &answer;
      record_topic_ = recorder::reply_topic(device, record_id_);
    }
    const auto forget = [this] {
      std::lock_guard lock(record_lock_);
      record_answer_ = nullptr;
    };
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const recorder::FetchRequest request{.id = record_id_, .since_wall_ms = now_ms - span_ms};
    try {
      send_record_request(device, request);
      answer.wait(device);
    } catch (...) {
      forget();
      throw;
    }
    forget();
    if (answer.recorder_off())
      throw Failure(Exit::not_done, device + " records nothing: its flight recorder is off");
    HttpAnswer drawn;
    drawn.type = "image/svg+xml";
    drawn.body =
        recorder::plot_svg(answer.take_events(), answer.device_type(), device + ": the last minutes");
    return drawn;
  }

  void send_record_request(const std::string &device, const recorder::FetchRequest &request) {
    if (!link_.publish("app2dev/" + device + "/record", recorder::request_payload(request)))
      throw Failure(Exit::unavailable, "the request did not reach the broker");
  }

  // One line for the attempts refused as too many, at most every few seconds.
  void say_refusal(Steady::time_point now) {
    std::lock_guard lock(mutex_);
    ++refusals_unsaid_;
    if (now - refusals_said_at_ < kRefusalsSaid) return;
    std::fprintf(stderr,
                 "teleopctl: console: refused %zu sign-in attempts as too many since the last such line\n",
                 refusals_unsaid_);
    refusals_unsaid_ = 0;
    refusals_said_at_ = now;
  }

  void command_route(const std::string &path, const std::function<void(const cJSON *)> &act) {
    posts_[path] = [act](const HttpRequest &request) {
      if (!request.header("Content-Type").starts_with("application/json"))
        return error_answer(415, "commands are JSON");
      Json body(cJSON_ParseWithLength(request.body.data(), request.body.size()));
      if (!cJSON_IsObject(body.get())) return error_answer(400, "the request is not a JSON object");
      try {
        act(body.get());
        HttpAnswer done;
        done.type = "application/json";
        done.body = "{}";
        return done;
      } catch (const Failure &failure) {
        const int status = failure.status() == Exit::usage            ? 400
                           : failure.status() == Exit::unknown_device ? 404
                                                                      : 409;
        HttpAnswer refused = error_answer(status, failure.what());
        // The page asks before taking over a device, and lets go of a lapsed drive.
        if (failure.status() == Exit::busy || failure.status() == Exit::not_done)
          refused.headers.emplace_back("X-Refusal", failure.status() == Exit::busy ? "busy" : "lapsed");
        return refused;
      }
    };
  }

  void set_up_routes() {
    pages_["/"] = [](const HttpRequest &) { return asset("/index.html"); };
    for (const char *path : {"/console.js", "/console.css"})
      pages_[path] = [path](const HttpRequest &) { return asset(path); };
    // Browsers ask for an icon on their own; there is none.
    pages_["/favicon.ico"] = [](const HttpRequest &) {
      HttpAnswer none;
      none.status = 204;
      return none;
    };
    pages_["/events"] = [this](const HttpRequest &request) { return serve_events(request); };
    command_route("/api/hold", [this](const cJSON *body) { hold(body); });
    command_route("/api/stop", [this](const cJSON *body) { stop(body); });
    command_route("/api/pin", [this](const cJSON *body) {
      const std::string device = text_member(body, "device");
      const cJSON *pin = cJSON_GetObjectItemCaseSensitive(body, "pin");
      const cJSON *on = cJSON_GetObjectItemCaseSensitive(body, "on");
      if (!cJSON_IsNumber(pin) || !cJSON_IsBool(on))
        throw Failure(Exit::usage, "a pin command needs pin and on");
      check_output_pin(reachable_type(device), pin->valueint);
      const std::string session = text_member(body, "session");
      const bool latched = cJSON_IsTrue(on) && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body, "latch"));
      if (latched && !stream_open(session))
        throw Failure(Exit::unavailable, "this page's event stream is closed; reload the page");
      send(device, {pin_payload(pin->valueint, cJSON_IsTrue(on))});
      drives_.latch(session, device, pin->valueint, latched);
    });
    command_route("/api/reload", [this](const cJSON *body) {
      const std::string device = text_member(body, "device");
      reachable_type(device);
      send(device, {reload_payload()});
    });
    command_route("/api/reboot", [this](const cJSON *body) {
      const std::string device = text_member(body, "device");
      if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body, "confirmed")))
        throw Failure(Exit::usage, "a reboot needs confirmed: true");
      reachable_type(device);
      send(device, {reboot_payload()});
    });
  }

  const Settings settings_;  // the battery alarms' thresholds
  ListenAddress address_;
  std::string trusted_proxy_;  // empty: none
  ConsoleAuth auth_;
  DeviceDirectory directory_;
  std::map<std::string, Route> pages_;  // GET
  std::map<std::string, Route> posts_;  // POST
  TaskQueue tasks_{kWorkers};
  SignInBudget budget_;        // by client address
  SignInBudget known_budget_;  // by the key of a browser that signed in before
  std::mutex mutex_;           // streams, the count of refused sign-ins
  std::vector<Stream> streams_;
  std::size_t refusals_unsaid_ = 0;
  Steady::time_point refusals_said_at_{};
  // The flight record's answers come on a topic of this console's own.
  const std::string record_id_ = random_hex(8);
  std::mutex fetch_lock_;   // held by the one fetch of a record at a time
  std::mutex record_lock_;  // what the fetch in progress waits for
  RecordAnswer *record_answer_ = nullptr;
  std::string record_topic_;
  ConsoleDrives drives_;  // sends through the link, once run() has connected it
  BrokerLink link_;       // last: its thread calls into the members above until it is gone
};

}  // namespace

Exit run_console(const CtlOptions &options) {
  std::vector<std::string> arguments = options.arguments;
  const ListenAddress address =
      parse_listen_address(take_option(arguments, "--listen").value_or(kDefaultListen));
  std::string token = console_token(arguments);
  const std::string proxy =
      take_option(arguments, "--trusted-proxy").value_or(options.settings.console_trusted_proxy);
  if (!arguments.empty())
    throw Failure(Exit::usage,
                  "usage: teleopctl [OPTIONS] console [--listen ADDR:PORT] [--token-file FILE] "
                  "[--trusted-proxy ADDRESS]");
  const std::string trusted_proxy = client_address(proxy);
  if (!proxy.empty() && trusted_proxy.empty())
    throw Failure(Exit::usage,
                  "console: --trusted-proxy takes the proxy's IP address (127.0.0.1, ::1, 10.0.0.5)");
  if (!token.empty() && !strong_token(token))
    throw Failure(Exit::usage, "the console token must have at least " + std::to_string(kTokenShortest) +
                                   " characters, " + std::to_string(kTokenKinds) +
                                   " of them different, and no control characters");
  if (token.empty() && !is_loopback(address.host))
    throw Failure(Exit::usage,
                  "console: listening on " + address.text() +
                      " needs a token (--token-file FILE or TELEOPCTL_CONSOLE_TOKEN): without one, "
                      "anyone who reaches that address could drive the devices");
  Console console(options.settings, address, std::move(token), trusted_proxy);
  return console.run();
}
