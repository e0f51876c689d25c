#pragma once
// A certificate authority made at test time, with a leaf for 127.0.0.1 (and "localhost")
// and a leaf for another name, all signed by it and written as PEM files into a folder the
// caller owns. TLS clients trust it through SSL_CERT_FILE or their CA-file option, so the
// real verification path runs against loopback servers.
#include <filesystem>
#include <string>

namespace murvelle::testing {

struct TestCertificates {
  std::filesystem::path ca_cert;      // the CA certificate (trust anchor)
  std::filesystem::path leaf_cert;    // subjectAltName IP:127.0.0.1, DNS:localhost
  std::filesystem::path leaf_key;
  std::filesystem::path wrong_cert;   // subjectAltName DNS:wrong.example only
  std::filesystem::path wrong_key;
  // A self-signed certificate no CA vouches for, for "unknown CA" cases.
  std::filesystem::path rogue_cert;
  std::filesystem::path rogue_key;

  // The files' contents, for servers that load certificates from memory.
  std::string ca_pem, leaf_pem, leaf_key_pem, wrong_pem, wrong_key_pem, rogue_pem, rogue_key_pem;
};

// Makes fresh keys and certificates in `dir` (created if missing). Aborts the test
// program on an OpenSSL failure: without them no TLS test can mean anything.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace murvelle::testing
