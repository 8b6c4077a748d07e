#include "tests/support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

// Tabs, line feeds and backslashes inside an argument are escaped so that one
// call stays one line and the fields stay apart.
const char *const kRecorder = R"(#!/bin/bash
__line=
for __arg in "${0##*/}" "$@"; do
  __arg=${__arg//\\/\\\\}
  __arg=${__arg//$'\t'/\\t}
  __arg=${__arg//$'\n'/\\n}
  __line+=${__line:+$'\t'}$__arg
done
printf '%s\n' "$__line" >> "@CALLS@"
unset __line __arg
)";

std::string unescape(const std::string &field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    char next = field[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

std::vector<std::string> split_fields(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    fields.push_back(unescape(line.substr(start, tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Settings text built from sections: the daemon refuses a section or a key
// given twice, so extra lines for a section join it, and a key given again
// replaces the one before.
class IniText {
 public:
  // line is "key = value", or any other line (a comment) kept as it is.
  void set(const std::string &section, const std::string &line) {
    std::vector<std::string> &lines = section_lines(section);
    const std::string key = key_of(line);
    for (std::string &old : lines) {
      if (!key.empty() && key_of(old) == key) {
        old = line;
        return;
      }
    }
    lines.push_back(line);
  }

  void merge(const std::string &extra) {
    std::istringstream lines(extra);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with('[') && line.find(']') != std::string::npos) {
        section = line.substr(1, line.find(']') - 1);
        section_lines(section);
      } else {
        set(section, line);
      }
    }
  }

  std::string text() const {
    std::string text;
    for (const auto &[section, lines] : sections_) {
      if (!section.empty()) text += "[" + section + "]\n";
      for (const std::string &line : lines) text += line + "\n";
    }
    return text;
  }

 private:
  static std::string key_of(const std::string &line) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || line.starts_with(';') || line.starts_with('#')) return {};
    const auto last = line.find_last_not_of(" \t", equals == 0 ? 0 : equals - 1);
    const auto first = line.find_first_not_of(" \t");
    return last == std::string::npos || first > last ? std::string{} : line.substr(first, last - first + 1);
  }

  std::vector<std::string> &section_lines(const std::string &section) {
    for (auto &[name, lines] : sections_)
      if (name == section) return lines;
    return sections_.emplace_back(section, std::vector<std::string>{}).second;
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> sections_;
};

}  // namespace

Sandbox::Sandbox() : dir_(make_temp_dir("teleopd-test")) {
  std::filesystem::create_directory(bin_dir());
  std::filesystem::create_directory(path("calls"));
  for (const char *name : {"sudo", "pkill", "su", "chromium-browser", "xdotool"}) stand_in(name);
}

Sandbox::~Sandbox() {
  remove_temp_dir(dir_);
}

std::string Sandbox::path(const std::string &name) const {
  return dir_ + "/" + name;
}

void Sandbox::write_file(const std::string &name, const std::string &content, mode_t mode) const {
  // Written beside the target and renamed, so that a daemon polling the file
  // never reads it half-written.
  std::string target = path(name);
  std::string temporary = target + ".part";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + temporary);
    file << content;
  }
  ::chmod(temporary.c_str(), mode);
  std::filesystem::rename(temporary, target);
}

std::string Sandbox::read_file(const std::string &name) const {
  std::ifstream file(path(name), std::ios::binary);
  if (!file) return "";
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void Sandbox::write_identity(const std::string &content) const {
  write_file("Deviceld.txt", content);
}

std::string Sandbox::identity_path() const {
  return path("Deviceld.txt");
}

std::string Sandbox::write_settings(int broker_port, const std::string &extra_ini, StartUp start_up) const {
  std::ostringstream scale;
  scale << (start_up == StartUp::shortened ? kShortenedStartUpScale : 1.0);
  IniText ini;
  ini.set("broker", "host = 127.0.0.1");
  ini.set("broker", "port = " + std::to_string(broker_port));
  ini.set("device", "identity_file = " + identity_path());
  ini.set("recorder", "file = " + record_path());
  ini.set("sim", "trace = " + trace_path());
  ini.set("sim", "startup_scale = " + scale.str());
  ini.merge(extra_ini);
  write_file("settings.ini", ini.text(), 0600);
  return settings_path();
}

std::string Sandbox::settings_path() const {
  return path("settings.ini");
}

std::string Sandbox::trace_path() const {
  return path("trace.jsonl");
}

std::string Sandbox::record_path() const {
  return path("flight.ring");
}

void Sandbox::stand_in(const std::string &name, const std::string &shell_body) const {
  std::string script = kRecorder;
  script.replace(script.find("@CALLS@"), 7, calls_path(name));
  script += shell_body + "\n";
  write_file("bin/" + name, script, 0755);
}

std::string Sandbox::bin_dir() const {
  return path("bin");
}

std::string Sandbox::calls_path(const std::string &name) const {
  return path("calls/" + name + ".log");
}

std::vector<std::vector<std::string>> Sandbox::calls_of(const std::string &name) const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream log(calls_path(name));
  std::string line;
  while (std::getline(log, line)) calls.push_back(split_fields(line));
  return calls;
}

}  // namespace testsupport
