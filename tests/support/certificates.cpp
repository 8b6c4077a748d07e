#include "tests/support/certificates.h"

#include <stdexcept>

#include "tests/support/child_process.h"

namespace testsupport {

Certificates::Certificates(const Sandbox &sandbox) : dir(sandbox.dir()) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=link test CA",
           "-keyout", dir + "/ca.key", "-out", ca()});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=another CA",
           "-keyout", dir + "/other_ca.key", "-out", other_ca()});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=broker", "-keyout", server_key(), "-out",
           dir + "/server.csr"});
  sandbox.write_file("server.ext", "subjectAltName=IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca(), "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out", server_cert()});
}

std::string Certificates::broker_config() const {
  return "cafile " + ca() + "\ncertfile " + server_cert() + "\nkeyfile " + server_key() + "\n";
}

void Certificates::openssl(std::vector<std::string> args) const {
  args.insert(args.begin(), "/usr/bin/openssl");
  ChildProcess tool(args, environment_with({}));
  auto status = tool.wait_exit(std::chrono::seconds(60));
  if (!status || *status != 0) throw std::runtime_error("openssl failed: " + tool.err());
}

}  // namespace testsupport
