// Command messages as the phone app sends them, for tests and tools.
#pragma once

#include <string>

namespace testsupport {

inline std::string command_topic(const std::string &device_id) {
  return "app2dev/" + device_id;
}
inline std::string status_topic(const std::string &device_id) {
  return "dev2app/" + device_id;
}

inline std::string reboot_command() {
  return R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
}

inline std::string refresh_command() {
  return R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
}

inline std::string drive_command(int mode, int type, int val) {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":)" + std::to_string(mode) + R"(,"type":)" +
         std::to_string(type) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

inline std::string pin_command(int pin, int val) {
  return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
         R"(,"val":)" + std::to_string(val) + "}}}";
}

}  // namespace testsupport
