/*
 * Builds two small certificate trees with OpenSSL and returns the results both as strings and as
 * PEM files. make_test_certificates creates each CA before the leaves it signs, since make_cert
 * needs the issuer's certificate and key; cert_pem and key_pem then turn the objects into text,
 * which write_file puts on disk. A failure that is checked ends the process through fail, so the
 * helpers return no error codes.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace murvelle::testing {
namespace {

// Stateless deleters, so that each OpenSSL object is freed when the unique_ptr that owns it goes
// out of scope.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// The OpenSSL calls checked here report success as exactly 1; 0 and negative values both count as
// failure.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

Key make_key() {
  // P-256: fast to generate, accepted by every TLS stack here.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("key generation");
  return Key(key);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates a value refers to: the `hash` form of the subject
  // key identifier is computed from the subject's public key, so make_cert sets that key before it
  // adds extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension");
  // -1 appends at the end. X509_add_ext stores a copy, so ext is still owned here and is freed
  // below.
  check(X509_add_ext(cert, ext, -1), "adding an extension");
  X509_EXTENSION_free(ext);
}

// `issuer`/`issuer_key` null: self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const char* alt_names) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  check(X509_set_version(cert.get(), 2), "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // A little in the past: the clocks of client and server are the same here, but
  // a certificate valid "from now" can be refused within the same second.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key), "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Murvelle tests"),
                                   -1, -1, 0), "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0), "subject");
  // A self-signed certificate is its own issuer, so its subject has to be filled in before the
  // name is copied here.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers all the fields above; a later change would
  // make it invalid. X509_sign returns the signature's size, not 1, hence the test against 0
  // rather than check.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "writing a certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so it is copied before bio frees it.
  return std::string(data, static_cast<size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "writing a key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("writing a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Murvelle Test CA", 1, nullptr, nullptr, true, nullptr);
  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false,
                        "IP:127.0.0.1,DNS:localhost");
  Key wrong_key = make_key();
  Cert wrong = make_cert(wrong_key.get(), "wrong.example", 3, ca.get(), ca_key.get(), false,
                         "DNS:wrong.example");
  // Same names as the good leaf, but signed by a CA the client does not know.
  Key rogue_ca_key = make_key();
  // This CA's certificate is not part of the result, so a client given only ca_pem has no path
  // from the rogue leaf to a trusted root.
  Cert rogue_ca = make_cert(rogue_ca_key.get(), "Murvelle Rogue CA", 4, nullptr, nullptr, true, nullptr);
  Key rogue_key = make_key();
  Cert rogue = make_cert(rogue_key.get(), "127.0.0.1", 5, rogue_ca.get(), rogue_ca_key.get(), false,
                         "IP:127.0.0.1,DNS:localhost");

  TestCertificates out;
  out.ca_pem = cert_pem(ca.get());
  out.leaf_pem = cert_pem(leaf.get());
  out.leaf_key_pem = key_pem(leaf_key.get());
  out.wrong_pem = cert_pem(wrong.get());
  out.wrong_key_pem = key_pem(wrong_key.get());
  out.rogue_pem = cert_pem(rogue.get());
  out.rogue_key_pem = key_pem(rogue_key.get());
  out.ca_cert = dir / "ca.pem";
  out.leaf_cert = dir / "leaf.pem";
  out.leaf_key = dir / "leaf.key";
  out.wrong_cert = dir / "wrong.pem";
  out.wrong_key = dir / "wrong.key";
  out.rogue_cert = dir / "rogue.pem";
  out.rogue_key = dir / "rogue.key";
  write_file(out.ca_cert, out.ca_pem);
  write_file(out.leaf_cert, out.leaf_pem);
  write_file(out.leaf_key, out.leaf_key_pem);
  write_file(out.wrong_cert, out.wrong_pem);
  write_file(out.wrong_key, out.wrong_key_pem);
  write_file(out.rogue_cert, out.rogue_pem);
  write_file(out.rogue_key, out.rogue_key_pem);
  return out;
}

}  // namespace murvelle::testing
