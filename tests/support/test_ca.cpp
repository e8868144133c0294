/*
 * Builds a small certificate chain by running openssl step by step. Each step reads files left by
 * earlier ones, so the order is fixed: the extension file and the CA come before the signing, and
 * one request is signed twice, giving a valid and an expired certificate for the same key.
 */
#include "test_ca.hpp"

#include <stdexcept>
#include <vector>

#include "process.hpp"

namespace kelp::test {

namespace {

void openssl(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto log = dir / "openssl.log";
  // With "openssl" put in front, args[1] is the subcommand, so args must not arrive empty. Runs
  // append to one log, so the message also holds the output of earlier steps.
  if (run_program(args, log) != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed: " + read_file(log));
  }
}

}  // namespace

TestCa::TestCa() {
  const auto d = [this](const char* name) { return (dir_ / name).string(); };
  write_file(dir_ / "server.ext",
             "basicConstraints = critical, CA:FALSE\n"
             "keyUsage = critical, digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n");
  openssl(dir_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 d("ca.key"), "-out", d("ca.pem"), "-days", "2", "-subj", "/CN=Kelp Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // -nodes leaves the key unencrypted, so a server can load it without a passphrase.
  openssl(dir_, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d("server.key"),
                 "-out", d("server.csr"), "-subj", "/CN=localhost"});
  openssl(dir_, {"x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"), "-CAcreateserial",
                 "-out", d("server.pem"), "-days", "2", "-extfile", d("server.ext")});
  // A lifetime of -1 days puts the end date before the moment of signing.
  openssl(dir_, {"x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"), "-CAcreateserial",
                 "-out", d("expired.pem"), "-days", "-1", "-extfile", d("server.ext")});
  ca_pem_ = read_file(ca_cert());
}

}  // namespace kelp::test

namespace kelp::test {
const TestCa& shared_test_ca() {
  // Initialisation of a local static is thread-safe, and if the constructor throws, the next call
  // tries again.
  static const TestCa ca;
  return ca;
}
}  // namespace kelp::test
