// Private temporary folders under $TMPDIR (or /tmp).
#pragma once

#include <string>

namespace testsupport {

// A new folder named <prefix>-XXXXXX, mode 0700; throws std::runtime_error.
std::string make_temp_dir(const std::string &prefix);
// Removes it unless TELEOPD_KEEP_SANDBOX is set (then says where it is).
void remove_temp_dir(const std::string &dir);

}  // namespace testsupport
