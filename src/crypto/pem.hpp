// Reading one PEM block (RFC 7468) into its label and DER bytes, the bytes
// held in wiped storage. Shared by the RSA and EC key readers.
#pragma once

#include <string>
#include <string_view>

#include "crypto/hmac.hpp"

namespace zv::crypto {

struct PemBlock {
  std::string label;
  SecretBytes der;
};

// The first PEM block of the text. Throws SdkError validation ("no PEM
// block found", "bad base64 in PEM block") without quoting the text.
PemBlock read_pem_block(std::string_view text);

// The last error OpenSSL queued, as its fixed reason text (never key
// bytes), and clears the queue; `fallback` when none is queued.
std::string openssl_reason(std::string_view fallback);

}  // namespace zv::crypto
