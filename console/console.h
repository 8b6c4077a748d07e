// The daemon's console: every line it prints goes through here.
//
// Once console_start has run, lines are queued in a bounded buffer and written
// by a thread of their own, so that no thread that handles commands or stops
// the daemon ever waits on a reader that has stalled (a full pipe, a journal
// that does not read). When the buffer is full a line is dropped, and once the
// writer has caught up it says on standard error how many were lost. Before
// console_start (tests, the first moments of start-up) the caller writes its
// line itself.
//
// When standard output or standard error is the journal's stream (named by
// JOURNAL_STREAM), each line on it starts with its syslog priority prefix;
// otherwise the texts are exactly what the caller gave.
#pragma once

#include <chrono>

#include "console/priority.h"

// printf-style; the text carries its own line ends, as with printf. A text
// that does not end its line is held until the rest of the line arrives, so
// that the line reaches the reader in one piece.
void console_out(Priority priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void console_err(Priority priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reads JOURNAL_STREAM and starts the writer thread. Runs once, on the main
// thread, after the signal mask for all threads is set; a second call does
// nothing. If the thread cannot start, callers go on writing their own lines.
void console_start();

// Lets the writer put out what is queued (and any line still held unfinished),
// waiting at most the given time; what is still queued then is lost. For
// every way out of the process: the stop path must end promptly even when
// nobody reads the console.
inline constexpr std::chrono::milliseconds kConsoleFinishWait{500};
void console_finish(std::chrono::milliseconds at_most = kConsoleFinishWait);

// While one lives on a thread, the lines that thread prints are queued as
// ever, but waking the writer for them waits until the scope ends. For a
// command that changes outputs: its lines are printed before it acts, and the
// wake-up (a system call) would otherwise come between the command and its
// outputs. Only around work that cannot block.
class ConsoleWakeDeferral {
 public:
  ConsoleWakeDeferral();
  ~ConsoleWakeDeferral();
  ConsoleWakeDeferral(const ConsoleWakeDeferral &) = delete;
  ConsoleWakeDeferral &operator=(const ConsoleWakeDeferral &) = delete;
};
