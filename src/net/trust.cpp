#include "net/trust.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace zv::net {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool readable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         ::access(path.c_str(), R_OK) == 0;
}

bool readable_dir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), R_OK | X_OK) == 0;
}

// OpenSSL finds a CA in a directory only under its subject hash
// ("5ad8a5d6.0"), so a directory without such names trusts nothing.
bool has_hashed_certs(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), &::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n(e->d_name);
    if (n.size() < 10 || n[8] != '.') continue;
    bool hex = true;
    for (std::size_t i = 0; i < 8 && hex; ++i) {
      const char c = n[i];
      hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (hex && n.find_first_not_of("0123456789", 9) == std::string_view::npos) return true;
  }
  return false;
}

// Every entry of a ':'-separated list must be a readable directory.
bool readable_dirs(const std::string& list) {
  if (list.empty()) return false;
  std::size_t at = 0;
  while (true) {
    const std::size_t colon = list.find(':', at);
    const std::string one = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!one.empty() && !readable_dir(one)) return false;
    if (colon == std::string::npos) return true;
    at = colon + 1;
  }
}

std::string joined(const std::vector<std::string_view>& paths) {
  std::string out;
  for (auto p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

TrustStore resolve(const std::string& cert_file, const std::string& cert_dir, const std::string& curl_bundle,
                   const std::string& fallback) {
  TrustStore s;
  // 1. The environment. A set variable that names nothing usable is an error:
  // the user asked for that store, and another one would trust other peers.
  const std::string& file_var = !cert_file.empty() ? cert_file : curl_bundle;
  const char* file_name = !cert_file.empty() ? "SSL_CERT_FILE" : "CURL_CA_BUNDLE";
  if (!file_var.empty() && !readable_file(file_var)) {
    s.error = std::string(file_name) + " names " + file_var + ", which is not a readable certificate file";
    return s;
  }
  if (!cert_dir.empty() && !readable_dirs(cert_dir)) {
    s.error = "SSL_CERT_DIR names " + cert_dir + ", which is not a readable directory";
    return s;
  }
  if (!file_var.empty() || !cert_dir.empty()) {
    s.file = file_var;
    s.dir = cert_dir;
    return s;
  }
  // 2. The distribution's bundle, else its directory.
  for (auto p : system_ca_files()) {
    if (readable_file(std::string(p))) {
      s.file = p;
      return s;
    }
  }
  for (auto p : system_ca_dirs()) {
    if (readable_dir(std::string(p)) && has_hashed_certs(std::string(p))) {
      s.dir = p;
      return s;
    }
  }
  // 3. The embedding program's fallback (certifi).
  if (readable_file(fallback)) {
    s.file = fallback;
    return s;
  }
  s.error = "no trusted CA certificates found: set SSL_CERT_FILE (or CURL_CA_BUNDLE) to a PEM bundle or "
            "SSL_CERT_DIR to a certificate directory, or install certifi (looked in " +
            joined(system_ca_files()) + ", " + joined(system_ca_dirs()) + ")";
  return s;
}

struct Cache {
  std::mutex mu;
  std::string fallback;
  std::string key;
  bool have = false;
  TrustStore store;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

const std::vector<std::string_view>& system_ca_files() {
  static const std::vector<std::string_view> files = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora, CentOS (extracted)
      "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
      "/etc/ssl/cert.pem",                                  // Alpine, Arch, Void
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/certs/ca-certificates.crt",                     // Solus
  };
  return files;
}

const std::vector<std::string_view>& system_ca_dirs() {
  static const std::vector<std::string_view> dirs = {
      "/etc/ssl/certs",      // Debian, Ubuntu, openSUSE, Alpine
      "/etc/pki/tls/certs",  // RHEL, Fedora
  };
  return dirs;
}

void set_fallback_ca_file(std::string path) {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  c.fallback = std::move(path);
}

TrustStore trust_store() {
  const std::string cert_file = env("SSL_CERT_FILE");
  const std::string cert_dir = env("SSL_CERT_DIR");
  const std::string curl_bundle = env("CURL_CA_BUNDLE");
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  std::string key = cert_file;
  for (const std::string* part : {&cert_dir, &curl_bundle, static_cast<const std::string*>(&c.fallback)}) {
    key += '\0';
    key += *part;
  }
  if (!c.have || key != c.key) {
    c.store = resolve(cert_file, cert_dir, curl_bundle, c.fallback);
    c.key = std::move(key);
    c.have = true;
  }
  return c.store;
}

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// What a store was loaded from: its paths and what each is now (a bundle
// replaced or rewritten in place is another source, loaded afresh).
std::string source_key(const TrustStore& s) {
  std::string key = s.file + '\0' + s.dir;
  const auto add = [&key](const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
    for (const long long v : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                              static_cast<long long>(st.st_mtim.tv_nsec)}) {
      key += '\0';
      key += std::to_string(v);
    }
  };
  add(s.file);
  for (std::size_t at = 0; at <= s.dir.size();) {
    const std::size_t colon = std::min(s.dir.find(':', at), s.dir.size());
    add(s.dir.substr(at, colon - at));
    at = colon + 1;
  }
  return key;
}

// Reads the store; the error text when it cannot be.
StorePtr load_store(const TrustStore& s, std::string& error) {
  ERR_clear_error();
  StorePtr store(X509_STORE_new());
  const bool ok = store && (s.file.empty() || X509_STORE_load_file(store.get(), s.file.c_str()) == 1) &&
                  (s.dir.empty() || X509_STORE_load_path(store.get(), s.dir.c_str()) == 1);
  if (ok) return store;
  const unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  error = "could not load the trusted CA certificates from " + (s.file.empty() ? s.dir : s.file) + ": " + reason;
  return nullptr;
}

// The store of the current source, read once and shared by every context
// (each holds a reference): a reconnect does not parse the bundle again. A
// bundle or directory changed since is another source, read afresh. Leaked
// on purpose: contexts may outlive the statics.
struct StoreCache {
  std::mutex mu;
  std::string key;
  StorePtr store;
};

StoreCache& store_cache() {
  static auto* c = new StoreCache;
  return *c;
}

}  // namespace

std::optional<std::string> apply_trust(SSL_CTX* ctx) {
  const TrustStore s = trust_store();
  if (!s.ok()) return s.error;
  std::string key = source_key(s);
  StoreCache& c = store_cache();
  // Callers wanting the same store wait for its one reading.
  std::lock_guard lk(c.mu);
  if (!c.store || key != c.key) {
    std::string error;
    StorePtr fresh = load_store(s, error);
    if (!fresh) return error;
    c.store = std::move(fresh);
    c.key = std::move(key);
  }
  SSL_CTX_set1_cert_store(ctx, c.store.get());
  return std::nullopt;
}

}  // namespace zv::net
