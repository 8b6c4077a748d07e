// The manual page and the settings page describe the settings table by hand;
// these tests hold them to the table, so that a key added, renamed or given
// another default shows up here rather than as a page that misleads.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"

namespace {

using Defaults = std::map<std::string, std::string>;  // "[section] key" to its default as shown

// The table itself, read from the daemon's own description of the defaults.
Defaults table_defaults() {
  Defaults defaults;
  std::istringstream text(describe_settings(Settings{}));
  std::string line, section;
  while (std::getline(text, line)) {
    if (line.starts_with('[')) {
      section = line;
    } else if (auto equals = line.find(" ="); equals != std::string::npos) {
      std::string value = line.substr(equals + 2);
      defaults[section + " " + line.substr(0, equals)] = value.empty() ? value : value.substr(1);
    }
  }
  return defaults;
}

// [board] keys that are pin numbers map a pin; the pages name them N. Keys
// that are chip names say which chip that is.
const std::string kBoardPins = "[board] N";
const std::set<std::string> kBoardChips = {"[board] gpiochipK", "[board] pwmchipK"};

std::string read_source(const std::string &path) {
  std::ifstream file(std::string(TELEOPD_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// One entry of a page: the keys it names together and the defaults it states.
struct Entry {
  std::vector<std::string> keys;  // "[section] key"
  std::vector<std::string> defaults;
};

// "[broker] tls_ca, tls_cert, tls_key" into its three keys.
std::vector<std::string> keys_of(const std::string &names) {
  static const std::regex kNames(R"(^\[(\w+)\] (.+)$)");
  std::smatch match;
  if (!std::regex_match(names, match, kNames)) return {};
  std::vector<std::string> keys;
  std::string rest = match[2];
  for (size_t start = 0; start <= rest.size();) {
    size_t comma = rest.find(", ", start);
    if (comma == std::string::npos) comma = rest.size();
    keys.push_back("[" + std::string(match[1]) + "] " + rest.substr(start, comma - start));
    start = comma + 2;
  }
  return keys;
}

// The words of a font macro's arguments, quotes removed: .BR "[broker] user" ", " password
std::vector<std::string> macro_arguments(const std::string &arguments) {
  std::vector<std::string> words;
  for (size_t at = 0; at < arguments.size();) {
    if (arguments[at] == ' ') {
      ++at;
    } else if (arguments[at] == '"') {
      size_t end = arguments.find('"', at + 1);
      if (end == std::string::npos) end = arguments.size();
      words.push_back(arguments.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      size_t end = arguments.find(' ', at);
      if (end == std::string::npos) end = arguments.size();
      words.push_back(arguments.substr(at, end - at));
      at = end;
    }
  }
  return words;
}

// A line of roff as the reader sees it: font macros as their text, escapes as characters.
std::string roff_text(const std::string &line) {
  static const std::regex kFontMacro(R"(^\.(BR|RB|IR|RI|BI|IB|B|I)(?: (.*))?$)");
  std::string text = line;
  if (std::smatch match; std::regex_match(line, match, kFontMacro)) {
    const std::string macro = match[1];
    std::vector<std::string> words = macro_arguments(match[2]);
    text.clear();
    // .B and .I set their words apart; the alternating macros run them together.
    for (const std::string &word : words) text += (macro.size() == 1 && !text.empty() ? " " : "") + word;
  } else if (line.starts_with('.')) {
    return {};
  }
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\\(dq)"), "\"");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// "(default 60)", "default none: ...", "(defaults 12 and 0.5)": the values stated.
std::vector<std::string> stated_defaults(const std::string &text) {
  static const std::regex kDefault(R"(\bdefault(?: ([^ ]+)|s ([^ ]+) and ([^ ]+)))");
  std::vector<std::string> values;
  for (std::sregex_iterator it(text.begin(), text.end(), kDefault), end; it != end; ++it) {
    for (size_t group = 1; group <= 3; ++group) {
      if (!(*it)[group].matched) continue;
      std::string value = std::regex_replace((*it)[group].str(), std::regex(R"([);:,.]+$)"), "");
      if (value == "none" || value == "empty")
        values.emplace_back();
      else if (!value.empty())
        values.push_back(value);  // "(default, the INA226": said before it
    }
  }
  return values;
}

// The SETTINGS section of a manual page: one entry per .TP, its tag naming the keys.
std::vector<Entry> manual_entries(const std::string &page) {
  std::vector<Entry> entries;
  std::istringstream lines(page);
  std::string line, body;
  bool in_settings = false, tag_next = false;
  auto finish = [&] {
    if (!entries.empty()) entries.back().defaults = stated_defaults(body);
    body.clear();
  };
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH")) {
      if (in_settings) finish();
      in_settings = line == ".SH SETTINGS";
    } else if (!in_settings) {
      continue;
    } else if (line == ".TP") {
      finish();
      tag_next = true;
    } else if (tag_next) {
      entries.push_back({keys_of(roff_text(line)), {}});
      tag_next = false;
    } else if (!entries.empty()) {
      body += roff_text(line) + " ";
    }
  }
  return entries;
}

// The table of the settings page: | `[broker] tls_cert`, `tls_key` | empty | ... |
std::vector<Entry> page_entries(const std::string &page) {
  static const std::regex kRow(R"(^\| (`\[.*?) \| (.*?) \| )");
  static const std::regex kName(R"(`([^`]+)`)");
  std::vector<Entry> entries;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch row;
    if (!std::regex_search(line, row, kRow)) continue;
    const std::string names = row[1];
    std::string joined;
    for (std::sregex_iterator it(names.begin(), names.end(), kName), end; it != end; ++it)
      joined += (joined.empty() ? "" : ", ") + (*it)[1].str();
    std::string value = row[2];
    std::smatch quoted;
    if (std::regex_match(value, quoted, std::regex(R"(`([^`]*)`)")))
      value = quoted[1];
    else if (value.starts_with("empty"))
      value.clear();
    entries.push_back({keys_of(joined), {value}});
  }
  return entries;
}

struct Page {
  const char *path;
  std::vector<Entry> (*entries)(const std::string &);
};

const Page kPages[] = {
    {"packaging/teleopd.8", manual_entries},
    {"docs/settings.md", page_entries},
};

std::string listed(const std::set<std::string> &keys) {
  std::string text;
  for (const std::string &key : keys) text += (text.empty() ? "" : ", ") + key;
  return text;
}

TEST(SettingsPages, NameEveryKeyOfTheTableAndNoOther) {
  Defaults table = table_defaults();
  ASSERT_GT(table.size(), 20u) << describe_settings(Settings{});
  for (const Page &page : kPages) {
    std::set<std::string> named;
    for (const Entry &entry : page.entries(read_source(page.path)))
      named.insert(entry.keys.begin(), entry.keys.end());
    std::set<std::string> missing, unknown;
    for (const auto &[key, value] : table)
      if (!named.contains(key)) missing.insert(key);
    for (const std::string &key : named)
      if (!table.contains(key) && key != kBoardPins && !kBoardChips.contains(key)) unknown.insert(key);
    EXPECT_TRUE(missing.empty()) << page.path << " leaves out " << listed(missing);
    EXPECT_TRUE(unknown.empty()) << page.path << " names what the table does not have: " << listed(unknown);
    EXPECT_TRUE(named.contains(kBoardPins)) << page.path << " does not say how a board pin is mapped";
    for (const std::string &chip : kBoardChips)
      EXPECT_TRUE(named.contains(chip)) << page.path << " does not say how a map names its chips";
  }
}

// Each default a page states belongs to one of the keys of its entry.
TEST(SettingsPages, StateTheTablesDefaults) {
  Defaults table = table_defaults();
  for (const Page &page : kPages) {
    size_t checked = 0;
    for (const Entry &entry : page.entries(read_source(page.path))) {
      std::set<std::string> allowed;
      for (const std::string &key : entry.keys)
        if (table.contains(key)) allowed.insert(table[key]);
      if (allowed.empty()) continue;  // the board's pins have no default
      checked += entry.defaults.size();
      for (const std::string &value : entry.defaults)
        EXPECT_TRUE(allowed.contains(value))
            << page.path << ": " << listed({entry.keys.begin(), entry.keys.end()}) << " says its default is '"
            << value << "', the table has " << listed(allowed);
    }
    // A reader that found no default would pass above; every page states most of them.
    EXPECT_GT(checked, table.size() / 2) << page.path;
  }
}

// The shipped settings file shows each default it leaves alone as a comment
// (";keepalive = 5"): those must be the table's, and every key one it has.
TEST(SettingsPages, TheShippedFileShowsTheTablesDefaults) {
  static const std::regex kSection(R"(^\[(\w+)\]$)");
  static const std::regex kKey(R"(^(;?)(\w+) =(?: (.*))?$)");
  Defaults table = table_defaults();
  std::istringstream lines(read_source("packaging/teleopd.conf"));
  std::string line, section;
  int shown = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kSection)) {
      section = "[" + match[1].str() + "]";
    } else if (std::regex_match(line, match, kKey)) {
      const std::string key = section + " " + match[2].str();
      if (!table.contains(key)) {
        ADD_FAILURE() << "packaging/teleopd.conf names " << key << ", which the table does not have";
      } else if (match[1].matched && match[1].length() == 1) {
        ++shown;
        EXPECT_EQ(match[3].str(), table[key]) << "packaging/teleopd.conf shows the default of " << key;
      }
    }
  }
  EXPECT_GT(shown, 10);
}

}  // namespace
