// The command line.
#pragma once

#include <string>

struct Options {
  std::string config_path;   // empty: the default path
  std::string gpio_backend;  // empty: the setting gpio.backend
  std::string record_dump;   // a flight record to print, then exit
  bool check_config = false;
  bool neutral = false;
  bool help = false;
  bool version = false;
};

enum class ParseResult { ok, error };

// Parses argv; on error, message holds one line for standard error.
ParseResult parse_options(int argc, char **argv, Options &options, std::string &message);
std::string usage_text(const char *program);
