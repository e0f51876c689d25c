/*
 * Checks the generated test certificates with OpenSSL's own chain verification, so that a pass
 * means a real TLS peer check could accept them. Each case pairs a leaf file with an IP address,
 * and verifies builds a fresh store and context for it.
 */
#include "support/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace murvelle::testing {
namespace {

// Gives null when the file cannot be opened or holds no readable PEM certificate; the caller has
// to test for it.
std::unique_ptr<X509, decltype(&X509_free)> load(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {cert, &X509_free};
}

// Chain verification with the CA file as the only trust anchor, and the IP check on top.
bool verifies(const TestCertificates& certs, const std::filesystem::path& leaf_path, const char* ip) {
  auto leaf = load(leaf_path);
  if (!leaf) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  X509_STORE_load_file(store.get(), certs.ca_cert.c_str());
  // Declared after leaf and store, so it is freed before the objects it points to.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No intermediates are passed, so a leaf has to be issued directly by the CA.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  // Has to follow the init call, which sets up the parameters this changes.
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), ip);
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestCa, LeavesVerifyAgainstTheCaOnlyForTheirNames) {
  TempDir dir;
  TestCertificates certs = make_test_certificates(dir.path());
  struct Case {
    std::filesystem::path leaf;
    const char* ip;
    bool ok;
  } cases[] = {
      {certs.leaf_cert, "127.0.0.1", true},
      {certs.leaf_cert, "127.0.0.2", false},
      {certs.wrong_cert, "127.0.0.1", false},
      {certs.rogue_cert, "127.0.0.1", false},
  };
  // The second case changes only the address, the last two only the certificate, so each refusal
  // has a single cause.
  for (const auto& c : cases) EXPECT_EQ(verifies(certs, c.leaf, c.ip), c.ok) << c.leaf << " " << c.ip;
  EXPECT_FALSE(certs.leaf_key_pem.empty());
}

}  // namespace
}  // namespace murvelle::testing
