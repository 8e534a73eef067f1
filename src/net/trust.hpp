// The certificates every TLS client of the library trusts (libcurl handles in
// net/http.cpp, OpenSSL contexts of the WebSocket feeds), found at run time
// rather than at a path compiled into a bundled library, so a wheel built on
// one distribution verifies peers on any other.
//
// Looked for in this order, the first that gives anything wins:
//   1. the environment: SSL_CERT_FILE (a PEM bundle), else CURL_CA_BUNDLE,
//      together with SSL_CERT_DIR (a directory of hashed certificates, or
//      several separated by ':'); a variable that is set must name something
//      readable, or TLS is refused naming it (never quietly replaced);
//   2. the distributions' bundles (Debian/Ubuntu, RHEL/Fedora/CentOS,
//      openSUSE, Alpine, ...), then their certificate directories;
//   3. a fallback bundle registered by the embedding program (the Python
//      module registers certifi's when certifi is installed).
// Nothing found: TLS is refused with a message saying what to set.
//
//   if (auto err = zv::net::apply_trust(ssl_ctx)) return *err;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace zv::net {

struct TrustStore {
  std::string file;   // a PEM bundle, or empty
  std::string dir;    // a certificate directory (or ':'-separated list), or empty
  std::string error;  // set when nothing usable was found: why, and what to set
  bool ok() const { return error.empty(); }
};

// The store for the current environment. Decided once per set of variable
// values and fallback (looked up again when one of them changes); thread-safe.
TrustStore trust_store();

// The last resort after the distributions' paths (empty: none).
void set_fallback_ca_file(std::string path);

// Loads the store into an OpenSSL client context (replacing OpenSSL's own
// defaults); the error text when there is nothing to load or it fails.
std::optional<std::string> apply_trust(SSL_CTX* ctx);

// The distributions' bundle files and directories, in the order tried.
const std::vector<std::string_view>& system_ca_files();
const std::vector<std::string_view>& system_ca_dirs();

}  // namespace zv::net
