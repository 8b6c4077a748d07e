// A command message as it comes from the broker, read and checked before
// anything acts on it: its size, its JSON, its envelope ("head" with a
// numeric "message_type", "body" with "pwm_ctrl" and "pin_setctrl") and its
// retain flag. What is not a command is dropped here, with a line where the
// reader needs to know why.
#pragma once

#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/command_json.h"

namespace command_message {

// The connection announces this maximum packet size, so a broker that keeps
// to it never sends more; one that does not cannot make the daemon copy and
// parse a message of any size. Ample for any command.
inline constexpr std::size_t kBytesMax = std::size_t{64} * 1024;

struct Envelope {
  command_json::Tree root;
  int message_type = 0;
  cJSON *body = nullptr;
  cJSON *pwm_ctrl = nullptr;
  cJSON *pin_setctrl = nullptr;
};

// The lines that say why a message was dropped are bounded (line_limit.h).
std::optional<Envelope> read(const struct mosquitto_message &msg);

// From the network loop: says how many such lines were held back, once the flood has ended.
void say_held_lines(std::int64_t now_ns);

// The send time and sender that a command may carry in its head: "sent", the
// sender's clock in milliseconds (any epoch, but steady), and "sender", a
// name for that clock. Both optional; a sent time that is not a finite
// number counts as none.
struct Stamp {
  std::optional<double> sent_ms;
  std::string sender;
};
Stamp stamp_of(const Envelope &envelope);

}  // namespace command_message
