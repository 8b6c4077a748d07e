// Small reads and writes of kernel attribute files (sysfs), which take one
// value per file and answer a failed write with errno.
#pragma once

#include <string>

namespace sysfs {

// Writes text in one write call; returns 0 or the errno of the failure.
int write_attribute(const std::string &path, const std::string &text);
// The file's text without its trailing line end; false when it cannot be read.
bool read_attribute(const std::string &path, std::string &text);
bool is_directory(const std::string &path);

}  // namespace sysfs
