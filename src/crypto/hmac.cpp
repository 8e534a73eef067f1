#include "crypto/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/errors.hpp"

namespace zv::crypto {

// ---- Secret holders -----------------------------------------------------------

void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::truncate(std::size_t n) {
  if (n >= bytes_.size()) return;
  OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);  // shrinking never reallocates
}

void wipe_string(std::string& s) noexcept {
  // Growing to the capacity never reallocates and makes the spare bytes
  // (and a short string's inline buffer) addressable for the wipe.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void SecretString::wipe() noexcept { wipe_string(text_); }

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

// ---- Digests ------------------------------------------------------------------

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* ptr = data.empty() ? &kEmpty : data.data();
  if (EVP_Digest(ptr, data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    throw SdkError::internal("SHA-256 failed");
  return out;
}

Bytes32 sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  if (key.size() > static_cast<std::size_t>(INT_MAX)) throw SdkError::validation("HMAC key too long");
  // OpenSSL wants non-null pointers even for an empty key or message.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  const std::uint8_t* msg_ptr = message.empty() ? &kEmpty : message.data();
  Bytes32 out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), msg_ptr, message.size(), out.data(), &len) ==
          nullptr ||
      len != out.size())
    throw SdkError::internal("HMAC-SHA256 failed");
  return out;
}

Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  return hmac_sha256(key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// ---- Base64 -------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
  if (bytes.size() / 3 >= std::string().max_size() / 4 - 1) throw SdkError::validation("base64 input too large");
  const std::size_t total = (bytes.size() + 2) / 3 * 4;
  std::string out(total + 1, '\0');  // room for the terminator OpenSSL writes
  // OpenSSL takes int lengths: feed whole 3-byte groups in bounded chunks.
  constexpr std::size_t kChunk = 3u << 20;
  std::size_t in = 0, at = 0;
  while (in < bytes.size()) {
    const std::size_t n = std::min(kChunk, bytes.size() - in);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes.data() + in,
                                        static_cast<int>(n));
    if (written < 0) throw SdkError::internal("base64 encoding failed");
    in += n;
    at += static_cast<std::size_t>(written);
  }
  out.resize(total);
  if (alphabet == Base64Alphabet::UrlSafe) {
    for (char& c : out) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
  }
  return out;
}

namespace {

int b64_value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

// Decoded length of a text the rules accept, or -1; out, when given, must hold
// that many bytes.
long long b64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding, std::uint8_t* out) {
  std::size_t data_len = text.size();
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return -1;
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  const std::size_t rem = data_len % 4;
  if (rem == 1) return -1;
  // Padding must complete the last group exactly.
  if (padding == Base64Padding::Required && text.size() - data_len != (rem == 0 ? 0 : 4 - rem)) return -1;
  const std::size_t out_len = data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = b64_value(text[i], alphabet);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out) out[o] = static_cast<std::uint8_t>(acc >> bits);
      ++o;
      acc &= (1u << bits) - 1;
    }
  }
  // Canonical form: the unused low bits of the last character are zero.
  if (acc != 0) return -1;
  return static_cast<long long>(out_len);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding) {
  const long long n = b64_decode(text, alphabet, padding, nullptr);
  if (n < 0) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  b64_decode(text, alphabet, padding, out.data());
  return out;
}

std::optional<SecretBytes> decode_base64_secret(std::string_view text) {
  static constexpr std::array<std::pair<Base64Alphabet, Base64Padding>, 3> kForms = {{
      {Base64Alphabet::Standard, Base64Padding::Required},
      {Base64Alphabet::UrlSafe, Base64Padding::Required},
      {Base64Alphabet::UrlSafe, Base64Padding::None},
  }};
  for (const auto& [alphabet, padding] : kForms) {
    const long long n = b64_decode(text, alphabet, padding, nullptr);
    if (n < 0) continue;
    SecretBytes out(static_cast<std::size_t>(n));
    b64_decode(text, alphabet, padding, out.data());
    return out;
  }
  return std::nullopt;
}

// ---- Randomness and comparison ------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      throw SdkError::internal("the system random source failed");
    done += n;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random_bytes(std::span(out));
  return out;
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  random_bytes(std::span(b));
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace zv::crypto
