// Helpers shared by the crypto tests, and the reference vectors produced by
// independent implementations (see make_vectors.py).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "crypto/bytes.hpp"
#include "crypto/uint256.hpp"

namespace zv::crypto::test {

struct KeccakVector {
  std::size_t length;
  const char* digest;
};
struct KeyVector {
  const char* key;
  const char* address;
  const char* checksum;
};
struct SignatureVector {
  std::size_t key_index;
  const char* digest;
  const char* signature;
};
struct TypedVector {
  const char* domain_separator;
  const char* struct_hash;
  const char* digest;
  const char* signature;
};

#include "crypto_vectors.inc"

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  HexDecoded d = hex_decode(strip_0x(text));
  EXPECT_TRUE(d) << d.error << " in " << text;
  return d.bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  const auto v = unhex(text);
  EXPECT_EQ(v.size(), N) << text;
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

inline std::string hex(std::span<const std::uint8_t> b) { return hex_encode(b); }

// Runs fn, expecting an SdkError of the kind with exactly this detail.
inline void expect_sdk_error(const std::function<void()>& fn, SdkError::Kind kind, const std::string& detail) {
  try {
    fn();
    ADD_FAILURE() << "no error; expected: " << detail;
  } catch (const SdkError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(e.detail(), detail);
  }
}

}  // namespace zv::crypto::test
