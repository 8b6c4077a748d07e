// PLACEHOLDER: replaced by the command-line parser.
#include "config/options.h"

ParseResult parse_options(int, char **, Options &, std::string &) { return ParseResult::ok; }
std::string usage_text(const char *) { return {}; }
