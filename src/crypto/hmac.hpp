// SHA-256, HMAC-SHA256 and Base64 (through OpenSSL), the OS random source,
// and holders that overwrite secrets with zeros when they are released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"

namespace zv::crypto {

// Bytes of a secret (a decoded API secret, key material). Fixed-size once
// built, so its storage never moves and leaves no stale copy; overwritten
// with zeros when destroyed or assigned over. Movable, not copyable.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  SecretBytes(const std::uint8_t* data, std::size_t n) : bytes_(data, data + n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // Shortens to n bytes in place, zeroing the dropped tail.
  void truncate(std::size_t n);

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

// A secret text (API key, secret, passphrase). The text is taken over on
// construction; its whole storage, spare capacity included, is overwritten
// with zeros when destroyed or assigned over. Movable, not copyable. The
// text is never reallocated, so no copy of it is left behind here; a caller
// building one from a short string keeps that string's own bytes and
// should wipe them itself.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : text_(std::move(s)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  void wipe() noexcept;
  std::string text_;
};

// Overwrites a text's whole storage (spare capacity included) with zeros and
// empties it.
void wipe_string(std::string& s) noexcept;

Bytes32 sha256(std::span<const std::uint8_t> data);
Bytes32 sha256(std::string_view data);
// RFC 2104 HMAC with SHA-256; a key longer than 64 bytes is hashed first,
// an empty key is used as such.
Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

enum class Base64Alphabet : std::uint8_t {
  Standard,  // RFC 4648 section 4: "+" and "/"
  UrlSafe,   // RFC 4648 section 5: "-" and "_"
};
enum class Base64Padding : std::uint8_t {
  Required,  // "=" to a multiple of four characters, canonical
  None,      // no "=" at all
};

// Always with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// Strict: only the alphabet's characters (no blanks), padding as asked, and
// unused trailing bits must be zero. Absent when the text is refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding);
// An API secret as venues hand them out: tried as standard with padding,
// URL-safe with padding, then URL-safe without padding; the first that
// accepts the text wins. Absent when none does. The empty text is an empty
// key.
std::optional<SecretBytes> decode_base64_secret(std::string_view text);

// Cryptographically secure bytes from the OS (through OpenSSL's DRBG); an
// internal error when the source fails.
void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);
std::uint64_t random_u64();

// Equal length and equal bytes, in time independent of where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zv::crypto
