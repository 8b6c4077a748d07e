// A fresh temporary folder for one test: the daemon's identity file, settings
// and trace file, and stand-ins for the outside programs it starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The daemon's start-up waits (20 s settle, 5 s before the link and the camera
// page, 18 s to the first status report, 4 s of stale commands): shortened to
// a hundredth through the test-only sim.startup_scale, or as the board has them
// for the tests that are about them.
enum class StartUp { shortened, real };
inline constexpr double kShortenedStartUpScale = 0.01;

class Sandbox {
 public:
  // Removed at destruction unless the environment sets TELEOPD_KEEP_SANDBOX
  // (then its path is printed on standard error, to look at after a failure).
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const;  // dir()/name

  void write_file(const std::string &name, const std::string &content, mode_t mode = 0644) const;
  std::string read_file(const std::string &name) const;  // "" if missing

  // dir()/Deviceld.txt, exactly as given (no line end added).
  void write_identity(const std::string &content) const;
  std::string identity_path() const;

  // dir()/settings.ini (mode 0600) naming the identity file, the trace file,
  // a broker on 127.0.0.1:broker_port and the start-up's pace; extra_ini's
  // lines join their sections (a key given there replaces the one here),
  // since the daemon refuses a section or a key given twice. Returns its path.
  std::string write_settings(int broker_port, const std::string &extra_ini = "",
                             StartUp start_up = StartUp::shortened) const;
  std::string settings_path() const;
  std::string trace_path() const;   // dir()/trace.jsonl
  std::string record_path() const;  // dir()/flight.ring, the flight recorder's ring

  // A stand-in program dir()/bin/<name>, first on the daemon's PATH. Each call
  // appends its argv (argv[0] being the bare name) as one tab-separated line to
  // dir()/calls/<name>.log, then runs shell_body with bash ("$@" holds the
  // arguments). Installed by default, recording and exiting 0: sudo, pkill, su,
  // chromium-browser, xdotool. Call again to replace one.
  void stand_in(const std::string &name, const std::string &shell_body = "exit 0") const;
  std::string bin_dir() const;
  std::string calls_path(const std::string &name) const;
  // The recorded argv of each call, oldest first; empty if never called.
  std::vector<std::vector<std::string>> calls_of(const std::string &name) const;

 private:
  std::string dir_;
};

}  // namespace testsupport
