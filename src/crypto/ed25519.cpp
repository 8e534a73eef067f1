#include "crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "core/errors.hpp"

namespace zv::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey load(const SecretBytes& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw SdkError::internal("ed25519: key could not be loaded");
  return key;
}

}  // namespace

Ed25519Key::Ed25519Key(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) throw SdkError::validation("ed25519: a private key seed is 32 bytes");
  seed_ = SecretBytes(seed.data(), seed.size());
}

std::array<std::uint8_t, 64> Ed25519Key::sign(std::string_view message) const {
  Pkey key = load(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size())
    throw SdkError::internal("ed25519: signing failed");
  return sig;
}

std::array<std::uint8_t, 32> Ed25519Key::public_key() const {
  Pkey key = load(seed_);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    throw SdkError::internal("ed25519: public key unavailable");
  return out;
}

}  // namespace zv::crypto
