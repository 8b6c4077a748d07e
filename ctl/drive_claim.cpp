#include "ctl/drive_claim.h"

#include <cjson/cJSON.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>

#include "json/json_tree.h"
#include "text/quote.h"

namespace {

constexpr std::string_view kCommandPrefix = "app2dev/";
constexpr std::string_view kClaimSuffix = "/claim";
constexpr std::size_t kLongestName = 64;  // a name from the network never floods a line

using Json = JsonTree;

double epoch_ms(WallClock::time_point at) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

std::optional<WallClock::time_point> time_member(const cJSON *object, const char *name) {
  const cJSON *member = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(member) || !std::isfinite(member->valuedouble) || member->valuedouble < 0 ||
      member->valuedouble > 1e15)
    return std::nullopt;
  return WallClock::time_point(std::chrono::milliseconds(static_cast<long long>(member->valuedouble)));
}

std::string text_member(const cJSON *object, const char *name) {
  const cJSON *member = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(member) ? member->valuestring : "";
}

}  // namespace

std::string claim_topic(const std::string &device) {
  return std::string(kCommandPrefix) + device + std::string(kClaimSuffix);
}

std::optional<std::string> claimed_device(std::string_view topic) {
  if (!topic.starts_with(kCommandPrefix) || !topic.ends_with(kClaimSuffix)) return std::nullopt;
  topic.remove_prefix(kCommandPrefix.size());
  topic.remove_suffix(kClaimSuffix.size());
  if (topic.empty() || topic.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(topic);
}

std::string claim_payload(const DriveClaim &claim) {
  Json json(cJSON_CreateObject());
  cJSON_AddStringToObject(json.get(), "holder", claim.holder.c_str());
  cJSON_AddStringToObject(json.get(), "name", claim.name.c_str());
  cJSON_AddNumberToObject(json.get(), "since", epoch_ms(claim.since));
  cJSON_AddNumberToObject(json.get(), "until", epoch_ms(claim.until));
  JsonText text(cJSON_PrintUnformatted(json.get()));
  return text ? std::string(text.get()) : "";
}

std::optional<DriveClaim> parse_claim(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  Json json(cJSON_ParseWithLength(payload.data(), payload.size()));
  if (!cJSON_IsObject(json.get())) return std::nullopt;
  DriveClaim claim;
  claim.holder = text_member(json.get(), "holder");
  claim.name = text_member(json.get(), "name").substr(0, kLongestName);
  const auto since = time_member(json.get(), "since");
  const auto until = time_member(json.get(), "until");
  if (claim.holder.empty() || !since || !until) return std::nullopt;
  claim.since = *since;
  claim.until = *until;
  return claim;
}

bool claimed_by_other(const std::optional<DriveClaim> &claim, const std::string &holder,
                      WallClock::time_point now) {
  return claim && claim->holder != holder && now < claim->until;
}

bool stands_against(const std::optional<DriveClaim> &standing, const std::optional<DriveClaim> &incoming,
                    WallClock::time_point now) {
  return standing && incoming && standing->holder != incoming->holder && incoming->since < standing->since &&
         now < standing->until;
}

std::string describe_claim(const DriveClaim &claim) {
  const std::time_t seconds = WallClock::to_time_t(claim.since);
  std::tm local{};
  localtime_r(&seconds, &local);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return "driven by " + text::quote_outside(claim.name.empty() ? "someone" : claim.name) + " since " + clock;
}

std::string holder_name(const std::string &what) {
  std::string user;
  if (const passwd *entry = getpwuid(geteuid())) user = entry->pw_name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return (user.empty() ? "someone" : user) + "@" + (host[0] ? host : "unknown") + " (" + what + ")";
}
