// Credential texts of live venue clients: held as SecretString, whose whole
// storage is overwritten with zeros on release, and taken over from the
// caller's text so that no second plain copy stays behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"

namespace zv::live {

// Takes the text over (its bytes are wiped from `text` afterwards, also when
// it was short enough to live inside the string object itself).
inline crypto::SecretString take_secret(std::string&& text) {
  std::string held;
  held.reserve(text.size());
  held.append(text);
  crypto::SecretString out(std::move(held));
  // A moved-from short string keeps its bytes in place.
  crypto::wipe_string(held);
  crypto::wipe_string(text);
  return out;
}

// A copy of a text the caller keeps (and must wipe itself).
inline crypto::SecretString copy_secret(std::string_view text) { return take_secret(std::string(text)); }

// A credential argument given as the empty text is a mistake (a blank
// setting), not a request for no credential: ValueError "{argument} must not
// be empty". Absent stays absent.
inline void refuse_empty_credential(std::string_view argument, const std::optional<std::string>& text) {
  if (text && text->empty()) throw ArgError::value(std::string(argument) + " must not be empty");
}

// An optional credential as venues take it: absent is the empty text.
inline crypto::SecretString copy_secret(const std::optional<std::string>& text) {
  return text ? copy_secret(std::string_view(*text)) : crypto::SecretString();
}

}  // namespace zv::live
