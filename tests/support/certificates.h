// Certificates made for a test with openssl: a CA with a server certificate
// for 127.0.0.1 only, and a second CA that signed nothing the broker has.
#pragma once

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace testsupport {

struct Certificates {
  explicit Certificates(const Sandbox &sandbox);
  std::string ca() const { return dir + "/ca.pem"; }
  std::string other_ca() const { return dir + "/other_ca.pem"; }
  std::string server_cert() const { return dir + "/server.pem"; }
  std::string server_key() const { return dir + "/server.key"; }
  // The lines of a broker's extra configuration that make its listener speak TLS with them.
  std::string broker_config() const;
  std::string dir;

 private:
  void openssl(std::vector<std::string> args) const;
};

}  // namespace testsupport
