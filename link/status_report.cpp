#include "link/status_report.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

#include "console/console.h"
#include "link/command_json.h"
#include "link/report_publish.h"

namespace status_report {

namespace {

std::string two_decimals(float value) {
  char text[20];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

std::string build(const Fields &fields) {
  command_json::Tree root(cJSON_CreateObject());
  cJSON *body = cJSON_CreateObject();
  cJSON *head = cJSON_CreateObject();
  if (!root || body == nullptr || head == nullptr) {
    cJSON_Delete(body);
    cJSON_Delete(head);
    return {};
  }
  cJSON_AddStringToObject(body, "ip", fields.address);
  cJSON_AddStringToObject(body, "ID", fields.device_id);
  cJSON_AddStringToObject(body, "V:", two_decimals(fields.volts).c_str());
  cJSON_AddStringToObject(body, "I:", two_decimals(fields.amperes).c_str());
  if (fields.latitude != nullptr) cJSON_AddStringToObject(body, "N", fields.latitude);
  if (fields.longitude != nullptr) cJSON_AddStringToObject(body, "E", fields.longitude);
  cJSON_AddNumberToObject(head, "message_type", fields.message_type);
  cJSON_AddItemToObject(root.get(), "body", body);
  cJSON_AddItemToObject(root.get(), "head", head);
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string();
}

void send(struct mosquitto *client, const Fields &fields, Topics topics, bool version_5) {
  const std::string text = build(fields);
  if (text.empty()) return;
  console_out(Priority::info, "%s\n", text.c_str());
  report_publish::publish(client, topics.status, text.c_str(), version_5);
  report_publish::publish(client, topics.bare_id, text.c_str(), version_5);
}

}  // namespace status_report
