// Checks of settings whose values reach another program's command line (su,
// the browser) or name a file: a value that would become an option there, or
// name nothing, can only be a mistake. Each returns an empty text for a good
// value, else the line's problem, naming the key.
#pragma once

#include <string>
#include <string_view>

// A value (or a name) from the file in single quotes, safe inside one console line.
std::string quoted_value(std::string_view value);

std::string check_identity_file(std::string_view value);
std::string check_desktop_user(std::string_view value);
std::string check_page_url(std::string_view value);
std::string check_browser(std::string_view value);
