// PLACEHOLDER: replaced by the settings file reader.
#include "config/settings.h"

Settings g_settings;

LoadResult load_settings(const std::string &, bool, Settings &, std::string &) { return LoadResult::defaults_used; }
std::string describe_settings(const Settings &) { return {}; }
