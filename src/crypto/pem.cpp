/*
 * Decodes one PEM block through an in-memory OpenSSL BIO and, on failure, drains the thread's
 * error queue into the exception text, having emptied it before parsing so that stale errors are
 * not reported.
 */
#include "crypto/pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>

#include "core/errors.hpp"

namespace zv::crypto {

std::string openssl_reason(std::string_view fallback) {
  unsigned long last = 0;
  // ERR_get_error pops the oldest entry first, so the loop ends with the newest one and an empty
  // queue.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
  if (last != 0)
    if (const char* r = ERR_reason_error_string(last)) return r;
  return std::string(fallback);
}

PemBlock read_pem_block(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw SdkError::validation("PEM text too large");
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) throw SdkError::validation("cannot read PEM text: " + openssl_reason("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    // Peeked, not popped: openssl_reason below empties the queue, so the code must be read first.
    const unsigned long e = ERR_peek_last_error();
    const bool none = ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    std::string why = openssl_reason("no PEM block found");
    throw SdkError::validation(none ? "no PEM block found" : "bad PEM block: " + why);
  }
  PemBlock out;
  out.label = name ? name : "";
  out.der = SecretBytes(data, len > 0 ? static_cast<std::size_t>(len) : 0);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, len > 0 ? static_cast<std::size_t>(len) : 0);
  return out;
}

}  // namespace zv::crypto
