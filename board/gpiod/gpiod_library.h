// The calls of libgpiod's 1.x generation that the backend makes when the
// settings name that library, taken from it with dlopen at set-up: the daemon
// then builds and runs where it is not installed, and tests can hand it a
// stand-in that notes each call.
#pragma once

#include <gpiod.h>

#include <string>

namespace gpiod_board {

struct GpiodCalls {
  gpiod_chip *(*chip_open)(const char *path) = nullptr;
  void (*chip_close)(gpiod_chip *chip) = nullptr;
  unsigned int (*chip_num_lines)(gpiod_chip *chip) = nullptr;
  const char *(*chip_label)(gpiod_chip *chip) = nullptr;
  gpiod_line *(*chip_get_line)(gpiod_chip *chip, unsigned int offset) = nullptr;
  int (*line_request)(gpiod_line *line, const gpiod_line_request_config *config, int default_value) = nullptr;
  int (*line_set_config)(gpiod_line *line, int direction, int flags, int value) = nullptr;
  int (*line_get_value)(gpiod_line *line) = nullptr;
  int (*line_set_value)(gpiod_line *line, int value) = nullptr;
  const char *(*line_consumer)(gpiod_line *line) = nullptr;
  int (*line_direction)(gpiod_line *line) = nullptr;
  void (*line_release)(gpiod_line *line) = nullptr;
};

// Loads the library at path once (a later call with the same path returns the
// same table). False with a one-line reason when it cannot be loaded or lacks
// a call.
bool load_gpiod_library(const std::string &path, GpiodCalls &calls, std::string &error);

}  // namespace gpiod_board
