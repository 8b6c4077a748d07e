// The syslog priority of a console line (the journal's "<N>" prefix).
#pragma once

enum class Priority : unsigned char { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Which of the daemon's two console streams a line belongs to, by descriptor.
enum class Stream : unsigned char { out = 1, err = 2 };
