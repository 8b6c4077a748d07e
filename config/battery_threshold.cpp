#include "config/battery_threshold.h"

#include <charconv>
#include <cmath>

#include "config/value_checks.h"

namespace {

constexpr double kHighestVolts = 1000;  // far above any pack a board's power monitor can read
constexpr int kMostCells = 100;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A decimal with an optional "V" after it: "3.5", "3.5 V", "3.5V".
std::optional<double> volts_of(std::string_view text) {
  text = trimmed(text);
  if (text.ends_with('V') || text.ends_with('v')) text = trimmed(text.substr(0, text.size() - 1));
  double volts = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), volts);
  if (text.empty() || problem != std::errc() || end != text.data() + text.size() || !std::isfinite(volts) ||
      volts <= 0 || volts > kHighestVolts)
    return std::nullopt;
  return volts;
}

}  // namespace

std::optional<double> battery_threshold(std::string_view text, std::string *why) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  std::optional<double> volts;
  if (const std::size_t cells_at = text.find(" cells"); cells_at != std::string_view::npos) {
    int cells = 0;
    const std::string_view count = trimmed(text.substr(0, cells_at));
    const auto [end, problem] = std::from_chars(count.data(), count.data() + count.size(), cells);
    const std::optional<double> each = volts_of(text.substr(cells_at + 6));
    if (problem == std::errc() && end == count.data() + count.size() && cells > 0 && cells <= kMostCells &&
        each)
      volts = cells * *each;
  } else {
    volts = volts_of(text);
  }
  if (!volts && why)
    *why = "volts (\"10.5 V\") or cells and volts per cell (\"3 cells 3.5 V\"), not " + quoted_value(text);
  return volts;
}

std::string check_battery_threshold(std::string_view key, std::string_view text) {
  std::string why;
  if (battery_threshold(text, &why) || why.empty()) return {};
  return std::string(key) + " must be " + why;
}
