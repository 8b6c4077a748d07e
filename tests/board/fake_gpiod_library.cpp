// A stand-in for the kernel's GPIO library (its version 1 calls that the
// gpiod backend makes), loaded by the backend as the real one is. Chips are
// plain files: <root>/dev/gpiochipN holds the line count on its first line,
// then optionally the chip's label, and "used OFFSET HOLDER" lines for lines another program holds, "output
// OFFSET LEVEL" for lines an earlier run left driving. Every call
// is noted, in memory for tests in the same process and, when
// FAKE_GPIOD_LOG names a file, as one line there for tests of the daemon.
#include <gpiod.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

struct gpiod_line {
  gpiod_chip *chip = nullptr;
  unsigned offset = 0;
  bool requested = false;
  int direction = GPIOD_LINE_DIRECTION_INPUT;
  int flags = 0;
  int value = 0;
  int wire = 1;  // what an input reads: a pull-up unless the test says otherwise
  std::string consumer;
};

struct gpiod_chip {
  std::string name;
  std::string label;
  std::vector<std::unique_ptr<gpiod_line>> lines;
};

namespace {

std::mutex lock;
std::string calls;
std::map<std::string, std::map<unsigned, int>> wires;  // levels the test puts on input lines

void note(const std::string &line) {
  calls += line + "\n";
  if (const char *log = std::getenv("FAKE_GPIOD_LOG")) std::ofstream(log, std::ios::app) << line << "\n";
}

std::string where(const gpiod_line *line) {
  return line->chip->name + " " + std::to_string(line->offset);
}

const char *direction_name(int direction) {
  switch (direction) {
    case GPIOD_LINE_REQUEST_DIRECTION_AS_IS:
      return "as-is";
    case GPIOD_LINE_REQUEST_DIRECTION_INPUT:
      return "input";
    case GPIOD_LINE_REQUEST_DIRECTION_OUTPUT:
      return "output";
    default:
      return "other";
  }
}

void apply(gpiod_line *line, int direction, int flags, int value) {
  if (direction == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT) {
    line->direction = GPIOD_LINE_DIRECTION_OUTPUT;
    line->value = value;
  } else if (direction == GPIOD_LINE_REQUEST_DIRECTION_INPUT) {
    line->direction = GPIOD_LINE_DIRECTION_INPUT;
  }
  line->flags = flags;
}

}  // namespace

#define STAND_IN extern "C" __attribute__((visibility("default")))

STAND_IN gpiod_chip *gpiod_chip_open(const char *path) {
  std::lock_guard guard(lock);
  std::string text = path;
  std::string name = text.substr(text.rfind('/') + 1);
  note("chip_open " + name);
  std::ifstream file(path);
  unsigned count = 0;
  if (!(file >> count)) {
    errno = ENOENT;
    return nullptr;
  }
  auto *chip = new gpiod_chip{name, "", {}};
  std::getline(file, chip->label);
  chip->label.erase(0, chip->label.find_first_not_of(' '));
  for (unsigned offset = 0; offset < count; ++offset) {
    auto line = std::make_unique<gpiod_line>();
    line->chip = chip;
    line->offset = offset;
    chip->lines.push_back(std::move(line));
  }
  std::string word;
  unsigned offset = 0;
  std::string holder;
  while (file >> word >> offset >> holder && offset < count) {
    gpiod_line &line = *chip->lines[offset];
    if (word == "used") line.consumer = holder;
    if (word == "output")
      line.direction = GPIOD_LINE_DIRECTION_OUTPUT, line.value = std::atoi(holder.c_str());
  }
  return chip;
}

STAND_IN void gpiod_chip_close(gpiod_chip *chip) {
  std::lock_guard guard(lock);
  note("chip_close " + chip->name);
  delete chip;
}

STAND_IN unsigned int gpiod_chip_num_lines(gpiod_chip *chip) {
  return static_cast<unsigned>(chip->lines.size());
}

STAND_IN const char *gpiod_chip_label(gpiod_chip *chip) {
  return chip->label.c_str();
}

STAND_IN gpiod_line *gpiod_chip_get_line(gpiod_chip *chip, unsigned int offset) {
  if (offset >= chip->lines.size()) {
    errno = EINVAL;
    return nullptr;
  }
  return chip->lines[offset].get();
}

STAND_IN int gpiod_line_request(gpiod_line *line, const gpiod_line_request_config *config, int default_val) {
  std::lock_guard guard(lock);
  note("request " + where(line) + " " + direction_name(config->request_type) +
       " flags=" + std::to_string(config->flags) + " value=" + std::to_string(default_val) +
       " consumer=" + config->consumer);
  if (line->requested || !line->consumer.empty()) {
    errno = EBUSY;
    return -1;
  }
  line->requested = true;
  line->consumer = config->consumer;
  apply(line, config->request_type, config->flags, default_val);
  return 0;
}

STAND_IN int gpiod_line_set_config(gpiod_line *line, int direction, int flags, int value) {
  std::lock_guard guard(lock);
  note("set_config " + where(line) + " " + direction_name(direction) + " flags=" + std::to_string(flags) +
       " value=" + std::to_string(value));
  if (!line->requested) {
    errno = EPERM;
    return -1;
  }
  apply(line, direction, flags, value);
  return 0;
}

STAND_IN int gpiod_line_get_value(gpiod_line *line) {
  std::lock_guard guard(lock);
  int level = line->direction == GPIOD_LINE_DIRECTION_OUTPUT ? line->value : line->wire;
  auto chip = wires.find(line->chip->name);
  if (line->direction != GPIOD_LINE_DIRECTION_OUTPUT && chip != wires.end() &&
      chip->second.contains(line->offset))
    level = chip->second[line->offset];
  note("get_value " + where(line) + " -> " + std::to_string(level));
  return level;
}

STAND_IN int gpiod_line_set_value(gpiod_line *line, int value) {
  std::lock_guard guard(lock);
  note("set_value " + where(line) + " " + std::to_string(value));
  if (!line->requested || line->direction != GPIOD_LINE_DIRECTION_OUTPUT) {
    errno = EPERM;
    return -1;
  }
  line->value = value;
  return 0;
}

STAND_IN const char *gpiod_line_consumer(gpiod_line *line) {
  return line->consumer.empty() ? nullptr : line->consumer.c_str();
}

STAND_IN int gpiod_line_direction(gpiod_line *line) {
  return line->direction;
}

STAND_IN void gpiod_line_release(gpiod_line *line) {
  std::lock_guard guard(lock);
  note("release " + where(line));
  line->requested = false;
  line->consumer.clear();
}

// For the tests: what the library was asked, and the level an input line reads.
STAND_IN const char *fake_gpiod_calls(void) {
  std::lock_guard guard(lock);
  static std::string copy;
  copy = calls;
  return copy.c_str();
}
STAND_IN void fake_gpiod_forget_calls(void) {
  std::lock_guard guard(lock);
  calls.clear();
}
STAND_IN void fake_gpiod_set_wire(const char *chip, unsigned offset, int level) {
  std::lock_guard guard(lock);
  wires[chip][offset] = level;
}
