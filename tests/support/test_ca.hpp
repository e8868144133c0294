#pragma once
// TestCa: a throw-away certification authority and one server certificate,
// made with the openssl command in a temp folder when the fixture is built.
// The server certificate names DNS "localhost" and the IP addresses 127.0.0.1
// and ::1. Nothing outside the tests trusts it.

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace kelp::test {

class TestCa {
 public:
  // Throws when openssl fails (its output is in the exception's text).
  TestCa();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path ca_cert() const { return dir_ / "ca.pem"; }
  std::filesystem::path server_cert() const { return dir_ / "server.pem"; }
  std::filesystem::path server_key() const { return dir_ / "server.key"; }
  // The same name and key, valid until a day before it was made.
  std::filesystem::path expired_cert() const { return dir_ / "expired.pem"; }
  // The CA certificate's PEM text.
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  TempDir dir_{"kelp-ca"};
  std::string ca_pem_;
};

}  // namespace kelp::test

namespace kelp::test {
// One CA for the whole test process, made on first use.
const TestCa& shared_test_ca();
}  // namespace kelp::test
