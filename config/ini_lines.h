// The settings file's lines as the INI parser reads them, with the mistakes
// that only the whole file shows: a section or a key given twice, a section
// without keys that nothing knows, a NUL byte hidden in a line.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

class IniLines {
 public:
  // text is the whole file; known_section says which sections the settings have.
  IniLines(std::string text, bool (*known_section)(std::string_view));

  // The parser's reader (ini_reader): the next line into buffer, null at the
  // end or at the first problem.
  static char *read_line(char *buffer, int size, void *self);
  // Called for each key the parser hands over; empty, or what is wrong.
  std::string take_key(std::string_view section, std::string_view name);
  // Must be called once the parser is done: the last section may have been empty.
  void finish();

  int line() const { return line_; }  // the line the parser looks at
  const std::string &problem() const { return problem_; }
  int problem_line() const { return problem_line_; }
  // Records a problem on the current line unless one is known already.
  void fail(std::string text) { fail_at(line_, std::move(text)); }

 private:
  char *next_line(char *buffer, int size);
  void take_section(std::string_view line);
  void end_section();
  void fail_at(int line, std::string text);

  std::string text_;
  std::size_t at_ = 0;
  bool (*known_section_)(std::string_view);
  int line_ = 0;
  std::string problem_;
  int problem_line_ = 0;

  struct Section {
    std::string name;
    int line = 0;
    bool has_keys = false;
  };
  Section section_;
  // Where each was given first; a key as "section" NUL "name".
  std::map<std::string, int, std::less<>> sections_seen_;
  std::map<std::string, int, std::less<>> keys_seen_;
};
