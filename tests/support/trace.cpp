#include "tests/support/trace.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace testsupport {
namespace {

// Monotonic nanoseconds outgrow a double's exact range after a few months of
// uptime, so the stamp is read from the text rather than from cJSON's double.
bool read_stamp(const std::string &line, std::int64_t &t_ns) {
  const char *key = "\"t_ns\":";
  auto at = line.find(key);
  if (at == std::string::npos) return false;
  const char *start = line.c_str() + at + std::strlen(key);
  char *end = nullptr;
  t_ns = std::strtoll(start, &end, 10);
  return end != start;
}

bool parse_line(const std::string &line, TraceLine &out) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_ParseWithLength(line.data(), line.size()),
                                                       cJSON_Delete);
  if (!json) return false;
  const cJSON *call = cJSON_GetObjectItemCaseSensitive(json.get(), "call");
  const cJSON *pin = cJSON_GetObjectItemCaseSensitive(json.get(), "pin");
  const cJSON *value = cJSON_GetObjectItemCaseSensitive(json.get(), "value");
  if (!cJSON_IsString(call) || !cJSON_IsNumber(pin) || !cJSON_IsNumber(value)) return false;
  if (!read_stamp(line, out.t_ns)) return false;
  out.call = call->valuestring;
  out.pin = pin->valueint;
  out.value = value->valueint;
  return true;
}

}  // namespace

std::vector<TraceLine> read_trace(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  std::vector<TraceLine> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    TraceLine line;
    if (parse_line(text.substr(start, end - start), line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<TraceLine> calls_since(const std::vector<TraceLine> &all, std::int64_t t_ns) {
  std::vector<TraceLine> since;
  for (const auto &line : all) {
    if (line.t_ns >= t_ns) since.push_back(line);
  }
  return since;
}

std::vector<TraceLine> only(const std::vector<TraceLine> &all, const std::string &call, int pin) {
  std::vector<TraceLine> picked;
  for (const auto &line : all) {
    if (line.call == call && (pin == -2 || line.pin == pin)) picked.push_back(line);
  }
  return picked;
}

}  // namespace testsupport
