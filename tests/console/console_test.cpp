// The console: the bounded queue, the journal's prefixes, and the writer in
// a child process whose standard output and error are pipes this test reads
// when it chooses, so a stalled reader is simply one that does not read yet.
#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/journal.h"
#include "console/line_queue.h"

namespace {

using namespace std::chrono_literals;

// ---- The queue ---------------------------------------------------------------

TEST(LineQueue, KeepsOrderStreamAndPriorityAcrossTheRingsEnd) {
  LineQueue queue(64);
  std::vector<QueuedText> taken;
  // Each round leaves the ring's read position further on, so texts wrap.
  for (int round = 0; round < 10; ++round) {
    const std::string first = "r" + std::to_string(round) + "\n";
    ASSERT_TRUE(queue.push(Stream::out, Priority::debug, first));
    ASSERT_TRUE(queue.push(Stream::err, Priority::error, "second\n"));
    queue.take_all(taken);
    ASSERT_EQ(taken.size(), 2U);
    EXPECT_EQ(taken[0].stream, Stream::out);
    EXPECT_EQ(taken[0].priority, Priority::debug);
    EXPECT_EQ(taken[0].text, first);
    EXPECT_EQ(taken[1].stream, Stream::err);
    EXPECT_EQ(taken[1].priority, Priority::error);
    EXPECT_EQ(taken[1].text, "second\n");
    EXPECT_TRUE(queue.empty());
  }
}

TEST(LineQueue, RefusesWhatDoesNotFitAndKeepsWhatItHolds) {
  LineQueue queue(40);
  ASSERT_TRUE(queue.push(Stream::out, Priority::info, "0123456789\n"));
  EXPECT_FALSE(queue.push(Stream::out, Priority::info, std::string(30, 'x')));
  EXPECT_FALSE(queue.push(Stream::out, Priority::info, std::string(100, 'y')));
  std::vector<QueuedText> taken;
  queue.take_all(taken);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0].text, "0123456789\n");
  EXPECT_TRUE(queue.push(Stream::out, Priority::info, std::string(30, 'x')));
  queue.take_all(taken);
  EXPECT_FALSE(queue.push(Stream::out, Priority::info, std::string(20, 'x'), 20)) << "room kept free";
  EXPECT_TRUE(queue.push(Stream::err, Priority::info, std::string(20, 'x')));
}

// ---- The journal -------------------------------------------------------------

TEST(Journal, PrefixesEveryLineOfAText) {
  struct Case {
    Priority priority;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {Priority::debug, "typeTemp:0\nmodeTemp:1\nvalTemp:200\n",
       "<7>typeTemp:0\n<7>modeTemp:1\n<7>valTemp:200\n"},
      {Priority::error, "WiringPi setup failed!\n", "<3>WiringPi setup failed!\n"},
      {Priority::notice, "开始初始化了", "<5>开始初始化了"},
      {Priority::info, "\n\n", "<6>\n<6>\n"},
  };
  for (const Case &c : cases) {
    std::string out;
    append_with_prefixes(out, c.priority, c.text);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(Journal, MatchesOnlyTheStreamItsVariableNames) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  struct stat status {};
  ASSERT_EQ(fstat(ends[1], &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  struct Case {
    std::optional<std::string> value;
    bool matches;
  };
  const Case cases[] = {
      {device + ":" + inode, true},
      {std::nullopt, false},
      {"", false},
      {device + ":" + std::to_string(status.st_ino + 1), false},
      {std::to_string(status.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {device + inode, false},
      {":" + inode, false},
      {device + ":", false},
      {"-" + device + ":" + inode, false},
  };
  for (const Case &c : cases) {
    const char *value = c.value ? c.value->c_str() : nullptr;
    EXPECT_EQ(is_journal_stream(ends[1], value), c.matches) << (value != nullptr ? value : "(unset)");
  }
  // The other end of the same pipe is the same file: any descriptor of the
  // journal's stream counts, as a copy made by dup would.
  EXPECT_TRUE(is_journal_stream(ends[0], (device + ":" + inode).c_str()));
  close(ends[0]);
  close(ends[1]);
}

// ---- The writer, in a child ----------------------------------------------------

// A child whose standard output and error are pipes read only once the test
// calls drain(); body runs in it after console_start, then the child exits 0.
class ConsoleChild {
 public:
  explicit ConsoleChild(const std::function<void()> &body, bool journal_on_stdout = false) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
      if (journal_on_stdout) {
        struct stat status {};
        fstat(STDOUT_FILENO, &status);
        const std::string value = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        setenv("JOURNAL_STREAM", value.c_str(), 1);
      }
      console_start();
      body();
      _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
  }
  ~ConsoleChild() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  ConsoleChild(const ConsoleChild &) = delete;
  ConsoleChild &operator=(const ConsoleChild &) = delete;

  // The exit status once the child has ended, without reading its output.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      usleep(10'000);
    }
    return exit_status_;
  }
  // Reads both pipes until the child has closed them (bounded).
  void drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) out_open = read_some(out_, out);
      if (fds[1].revents != 0) err_open = read_some(err_, err);
    }
  }

  // Reads standard output until it holds the text or the time is up; the child runs on.
  bool out_reaches(const std::string &text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 100) == 1 && !read_some(out_, out)) break;
    }
    return out.find(text) != std::string::npos;
  }

  std::string out;
  std::string err;

 private:
  static bool read_some(int fd, std::string &text) {
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    text.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> exit_status_;
};

constexpr int kFloodLines = 50'000;  // about 1 MB: many times the pipe and the queue

void flood() {
  for (int i = 0; i < kFloodLines; ++i) console_out(Priority::debug, "line %d of the flood\n", i);
}

std::vector<int> line_numbers(const std::string &text) {
  std::vector<int> numbers;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    numbers.push_back(std::atoi(text.c_str() + at + 5));
    at = end + 1;
  }
  return numbers;
}

TEST(ConsoleWriter, NeverBlocksOnAStalledReaderAndFinishesWithinItsBound) {
  ConsoleChild child([] {
    flood();
    console_err(Priority::notice, "stopped\n");
    console_finish(200ms);
  });
  // Nobody reads: the pipe fills at once. Without the queue the child would
  // block in its first write past the pipe's size and never exit.
  EXPECT_EQ(child.wait_exit(20s), 0);
  child.drain(5s);
  const std::vector<int> numbers = line_numbers(child.out);
  ASSERT_FALSE(numbers.empty());
  EXPECT_LT(numbers.size(), static_cast<std::size_t>(kFloodLines)) << "lines were dropped, not waited for";
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "order kept";
}

TEST(ConsoleWriter, SaysHowManyLinesItDroppedWhenTheReaderCatchesUp) {
  int flooded[2];
  ASSERT_EQ(pipe(flooded), 0);
  ConsoleChild child([&] {
    flood();
    char done = 1;
    (void)!write(flooded[1], &done, 1);
    console_finish(20s);
  });
  close(flooded[1]);
  char done = 0;
  ASSERT_EQ(read(flooded[0], &done, 1), 1) << "the flood ended without a reader";
  close(flooded[0]);
  child.drain(20s);
  EXPECT_EQ(child.wait_exit(5s), 0);

  const std::vector<int> numbers = line_numbers(child.out);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "order kept";
  // Each time the writer catches up after losing lines it says how many; a
  // writer slow to start may lose some before the pipe is full, and say so apart.
  const std::string notice = "console output stalled: ";
  int dropped = 0;
  int notices = 0;
  for (auto at = child.err.find(notice); at != std::string::npos; at = child.err.find(notice, at + 1)) {
    dropped += std::atoi(child.err.c_str() + at + notice.size());
    ++notices;
  }
  ASSERT_GE(notices, 1) << child.err;
  EXPECT_EQ(static_cast<int>(numbers.size()) + dropped, kFloodLines) << child.err;
}

// Nothing else comes to wake the writer here (no finish, no later line): a
// deferred wake-up that got lost would leave both lines queued for ever.
TEST(ConsoleWriter, LinesOfADeferredWakeUpGoOutOnceItEnds) {
  ConsoleChild child([] {
    console_out(Priority::info, "before\n");
    usleep(200'000);  // the writer has put it out and gone to wait for the next
    {
      const ConsoleWakeDeferral outputs_first;
      console_out(Priority::debug, "message_type: 3\n");
      const ConsoleWakeDeferral nested;
      console_out(Priority::debug, "typeTemp:0\nmodeTemp:1\nvalTemp:150\n");
    }
    usleep(20'000'000);
  });
  EXPECT_TRUE(child.out_reaches("valTemp:150\n", 10s)) << child.out;
  EXPECT_EQ(child.out, "before\nmessage_type: 3\ntypeTemp:0\nmodeTemp:1\nvalTemp:150\n");
}

TEST(ConsoleWriter, PrefixesOnlyTheJournalsStreamAndKeepsAnUnfinishedLineWhole) {
  ConsoleChild child(
      [] {
        console_out(Priority::notice, "开始初始化了");
        console_err(Priority::warning, "Failed to connect to broker: x\n");
        console_out(Priority::notice, "1:app2dev/AB01X\n");
        console_out(Priority::debug, "typeTemp:0\nmodeTemp:1\nvalTemp:9\n");
        console_out(Priority::info, "held at the end");
        console_finish(5s);
      },
      /*journal_on_stdout=*/true);
  child.drain(10s);
  EXPECT_EQ(child.wait_exit(5s), 0);
  EXPECT_EQ(child.out,
            "<5>开始初始化了1:app2dev/AB01X\n<7>typeTemp:0\n<7>modeTemp:1\n<7>valTemp:9\n<6>held at the end");
  EXPECT_EQ(child.err, "Failed to connect to broker: x\n") << "standard error is not the journal's stream";
}

}  // namespace
