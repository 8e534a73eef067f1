#include "crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/errors.hpp"
#include "crypto/keccak.hpp"
#include "crypto/uint256.hpp"

namespace zv::crypto {

namespace {

// Misuse of the library's arguments makes its calls return 0 instead of
// aborting the process; every call site checks the result.
void ignore_illegal_argument(const char*, void*) {}

// Built once (thread-safe static initialisation), randomised against side
// channels, then only read: libsecp256k1 allows concurrent use of a const
// context. Deliberately never destroyed, so late users at exit stay safe.
const secp256k1_context* context() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) return static_cast<secp256k1_context*>(nullptr);
    secp256k1_context_set_illegal_callback(c, ignore_illegal_argument, nullptr);
    unsigned char seed[32];
    // Blinding is a hardening step only: signatures are the same without it,
    // so an unblinded context is still used when seeding fails.
    const bool blinded = RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) == 1;
    static_cast<void>(blinded);
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  if (ctx == nullptr) throw SdkError::internal("secp256k1 context could not be created");
  return ctx;
}

SdkError bad_key() { return SdkError::exchange("invalid private key: signature error"); }

}  // namespace

EthSigningKey::EthSigningKey(EthSigningKey&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_), address_(other.address_) {
  other.wipe();
}

EthSigningKey& EthSigningKey::operator=(EthSigningKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    address_ = other.address_;
    other.wipe();
  }
  return *this;
}

EthSigningKey::~EthSigningKey() { wipe(); }

void EthSigningKey::wipe() noexcept { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string EthSigningKey::address_hex() const { return zv::crypto::address_hex(address_); }
std::string EthSigningKey::checksum_address() const { return zv::crypto::checksum_address(address_); }

EthSigningKey parse_signing_key(std::string_view text) {
  const std::string_view digits = strip_0x(text);
  if (std::string problem = hex_problem(digits); !problem.empty())
    throw SdkError::exchange("invalid private key hex: " + problem);
  if (digits.size() != 64) throw bad_key();

  const secp256k1_context* ctx = context();
  EthSigningKey key;  // wipes its secret however this ends
  hex_decode_to(digits, key.secret_);
  // Refuses zero and anything not below the group order.
  if (secp256k1_ec_seckey_verify(ctx, key.secret_.data()) != 1) throw bad_key();
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, key.secret_.data()) != 1) throw bad_key();
  std::array<std::uint8_t, 65> uncompressed{};
  std::size_t len = uncompressed.size();
  if (secp256k1_ec_pubkey_serialize(ctx, uncompressed.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED) != 1 ||
      len != uncompressed.size())
    throw bad_key();
  std::copy(uncompressed.begin() + 1, uncompressed.end(), key.public_key_.begin());
  key.address_ = address_from_public_key(key.public_key_);
  return key;
}

Signature65 sign_digest_recoverable(const EthSigningKey& key, const Bytes32& digest) {
  const secp256k1_context* ctx = context();
  secp256k1_ecdsa_recoverable_signature sig;
  // A null nonce function selects RFC 6979; the library emits low s and
  // adjusts the recovery id to match.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.secret_.data(), nullptr, nullptr) != 1)
    throw SdkError::exchange("ECDSA sign failed: signature error");
  Signature65 out{};
  int recid = 0;
  if (secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig) != 1 || recid < 0 ||
      recid > 3)
    throw SdkError::exchange("ECDSA sign failed: signature error");
  out[64] = static_cast<std::uint8_t>(27 + recid);
  return out;
}

std::optional<Address> recover_address(const Bytes32& digest, const Signature65& sig) {
  int recid = sig[64];
  if (recid >= 27) recid -= 27;
  if (recid < 0 || recid > 3) return std::nullopt;
  const secp256k1_context* ctx = context();
  secp256k1_ecdsa_recoverable_signature parsed;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &parsed, sig.data(), recid) != 1) return std::nullopt;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &parsed, digest.data()) != 1) return std::nullopt;
  std::array<std::uint8_t, 65> uncompressed{};
  std::size_t len = uncompressed.size();
  if (secp256k1_ec_pubkey_serialize(ctx, uncompressed.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED) != 1 ||
      len != uncompressed.size())
    return std::nullopt;
  std::array<std::uint8_t, 64> xy{};
  std::copy(uncompressed.begin() + 1, uncompressed.end(), xy.begin());
  return address_from_public_key(xy);
}

Address address_from_public_key(const std::array<std::uint8_t, 64>& xy) {
  const Bytes32 h = keccak256(xy.data(), xy.size());
  Address a{};
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

std::string address_hex(const Address& a) { return hex_encode(a, true); }

std::string checksum_address(const Address& a) {
  std::string lower = hex_encode(a, false);
  const Bytes32 h = keccak256(lower);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const unsigned nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0xF);
    if (lower[i] >= 'a' && nibble >= 8) lower[i] = static_cast<char>(lower[i] - 'a' + 'A');
  }
  return "0x" + lower;
}

}  // namespace zv::crypto
