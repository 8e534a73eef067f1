// The CA store found at run time: the environment first (a set variable that
// names nothing readable is an error, never skipped), then the system's files,
// and what OpenSSL contexts (the WebSocket feeds) load from it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/trust.hpp"

namespace {

using zv::net::apply_trust;
using zv::net::trust_store;
namespace fs = std::filesystem;

// Sets or clears the three variables for one test, restoring them after.
class TrustEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
  std::optional<std::string> saved_[3];
  fs::path dir_;

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      if (const char* v = std::getenv(kVars[i])) saved_[i] = v;
      ::unsetenv(kVars[i]);
    }
    std::string tmpl = (fs::temp_directory_path() / "zv-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kVars[i]);
    }
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A self-signed CA certificate and its PEM text.
std::pair<std::unique_ptr<X509, X509Free>, std::string> make_ca() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::unique_ptr<X509, X509Free> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("trust test CA"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return {std::move(x), std::move(pem)};
}

// Whether a context loaded by apply_trust verifies `cert`.
bool context_trusts(X509* cert, std::optional<std::string>* error) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  *error = apply_trust(ctx.get());
  if (*error) return false;
  X509_STORE_CTX* vc = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vc, SSL_CTX_get_cert_store(ctx.get()), cert, nullptr);
  const bool ok = X509_verify_cert(vc) == 1;
  X509_STORE_CTX_free(vc);
  return ok;
}

TEST_F(TrustEnv, EachVariableNamesTheStore) {
  auto [ca, pem] = make_ca();
  const std::string file = write("ca.pem", pem);
  std::optional<std::string> error;

  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  EXPECT_EQ(trust_store().file, file);
  EXPECT_TRUE(context_trusts(ca.get(), &error)) << error.value_or("");

  ::unsetenv("SSL_CERT_FILE");
  ::setenv("CURL_CA_BUNDLE", file.c_str(), 1);
  EXPECT_EQ(trust_store().file, file);
  EXPECT_TRUE(context_trusts(ca.get(), &error)) << error.value_or("");

  // A directory of certificates under their subject hashes.
  ::unsetenv("CURL_CA_BUNDLE");
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca.get()));
  fs::create_directory(dir_ / "hashed");
  write(std::string("hashed/") + hash, pem);
  ::setenv("SSL_CERT_DIR", (dir_ / "hashed").c_str(), 1);
  EXPECT_EQ(trust_store().dir, (dir_ / "hashed").string());
  EXPECT_TRUE(trust_store().file.empty());
  EXPECT_TRUE(context_trusts(ca.get(), &error)) << error.value_or("");
}

TEST_F(TrustEnv, SslCertFileComesBeforeCurlCaBundleAndJoinsTheDirectory) {
  const std::string a = write("a.pem", make_ca().second);
  const std::string b = write("b.pem", make_ca().second);
  ::setenv("SSL_CERT_FILE", a.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", b.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  const auto s = trust_store();
  EXPECT_EQ(s.file, a);
  EXPECT_EQ(s.dir, dir_.string());
}

TEST_F(TrustEnv, AVariableNamingNothingUsableIsAnError) {
  struct Case {
    const char* var;
    std::string value;
    std::string text;
  };
  const std::string empty = write("empty.pem", "");
  // Paths under this test's own directory that do not exist.
  const std::string missing_file = (dir_ / "missing" / "ca.pem").string();
  const std::string missing_dir = (dir_ / "missing").string();
  const Case cases[] = {
      {"SSL_CERT_FILE", missing_file, "SSL_CERT_FILE names " + missing_file + ", which is not a readable "
                                                                             "certificate file"},
      {"CURL_CA_BUNDLE", empty, "CURL_CA_BUNDLE names " + empty + ", which is not a readable certificate file"},
      {"SSL_CERT_FILE", dir_.string(), "SSL_CERT_FILE names " + dir_.string() + ", which is not a readable "
                                                                                 "certificate file"},
      {"SSL_CERT_DIR", missing_dir, "SSL_CERT_DIR names " + missing_dir + ", which is not a readable directory"},
      {"SSL_CERT_DIR", dir_.string() + ":" + missing_dir,
       "SSL_CERT_DIR names " + dir_.string() + ":" + missing_dir + ", which is not a readable directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(c.var, c.value.c_str(), 1);
    EXPECT_EQ(trust_store().error, c.text);
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    EXPECT_EQ(apply_trust(ctx.get()).value_or(""), c.text);
    ::unsetenv(c.var);
  }
}

// Feed workers build TLS contexts at the same time (two reconnecting at
// once): the certificates are read once into one store that every context
// shares by reference, and each verifies with it. A bundle rewritten in
// place is read again for the contexts made after.
TEST_F(TrustEnv, ConcurrentContextsShareOneStoreReadOnce) {
  auto [ca, pem] = make_ca();
  const std::string file = write("ca.pem", pem);
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  using CtxPtr = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;
  constexpr int kPerWorker = 50;
  std::vector<CtxPtr> made[2];
  std::optional<std::string> errors[2];
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kPerWorker; ++i) {
          CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
          if (auto e = apply_trust(ctx.get())) errors[w] = e;
          made[w].push_back(std::move(ctx));
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  ASSERT_FALSE(errors[0] || errors[1]) << errors[0].value_or("") << errors[1].value_or("");
  X509_STORE* const shared = SSL_CTX_get_cert_store(made[0].front().get());
  for (const auto& worker : made)
    for (const auto& ctx : worker) ASSERT_EQ(SSL_CTX_get_cert_store(ctx.get()), shared);
  std::optional<std::string> error;
  EXPECT_TRUE(context_trusts(ca.get(), &error)) << error.value_or("");

  // Another CA written over the bundle: a new store for new contexts, the
  // contexts made before keep theirs.
  auto [other, other_pem] = make_ca();
  write("ca.pem", other_pem + "\n");
  EXPECT_TRUE(context_trusts(other.get(), &error)) << error.value_or("");
  EXPECT_FALSE(context_trusts(ca.get(), &error)) << error.value_or("");
  CtxPtr fresh(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_FALSE(apply_trust(fresh.get()));
  EXPECT_NE(SSL_CTX_get_cert_store(fresh.get()), shared);
  EXPECT_EQ(SSL_CTX_get_cert_store(made[1].back().get()), shared);
}

TEST_F(TrustEnv, AFileThatIsNoCertificateFailsToLoad) {
  const std::string junk = write("junk.pem", "not a certificate\n");
  ::setenv("SSL_CERT_FILE", junk.c_str(), 1);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  const auto error = apply_trust(ctx.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("could not load the trusted CA certificates from " + junk + ": ", 0), 0u) << *error;
}

TEST_F(TrustEnv, WithoutVariablesTheSystemOrTheFallbackIsUsed) {
  // Whatever this machine has: one of the known places, or the fallback.
  auto [ca, pem] = make_ca();
  const std::string fallback = write("fallback.pem", pem);
  zv::net::set_fallback_ca_file(fallback);
  const auto s = trust_store();
  zv::net::set_fallback_ca_file("");
  ASSERT_TRUE(s.ok()) << s.error;
  bool known = s.file == fallback;
  for (auto p : zv::net::system_ca_files()) known = known || s.file == p;
  for (auto p : zv::net::system_ca_dirs()) known = known || s.dir == p;
  EXPECT_TRUE(known) << s.file << " " << s.dir;
}

}  // namespace
