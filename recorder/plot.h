// The record drawn: the drive's two outputs against time, with the failsafe's
// engagements, the link's stalls and the dropped commands marked, and the bus
// voltage beneath. SVG, one element per series and per mark, each with a
// class that names what it is, so that a tool (or a test) can find them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "recorder/event.h"

namespace recorder {

std::string plot_svg(std::span<const Event> events, std::uint8_t device_type, const std::string &title);

// Whether a command's verdict kept it from acting: the plot marks these.
bool dropped(Verdict verdict);

}  // namespace recorder
