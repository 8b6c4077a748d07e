// The journal's stream protocol: telling whether a descriptor is connected to
// the journal, and the priority prefix each line then starts with.
#pragma once

#include <string>
#include <string_view>

#include "console/priority.h"

// True when fd is the stream that journal_stream names ("<device>:<inode>",
// as the service manager sets JOURNAL_STREAM); false for a null or
// malformed value and for any other file, so output that was redirected
// elsewhere keeps its plain texts.
bool is_journal_stream(int fd, const char *journal_stream);

// Appends text to out with "<N>" before each line; text starts at a line start.
void append_with_prefixes(std::string &out, Priority priority, std::string_view text);
