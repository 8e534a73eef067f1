// What the venue client tests share: one venue runtime for the whole test
// binary, and the message of the SdkError a call throws.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "net/runtime.hpp"

namespace zvtest {

inline std::shared_ptr<zv::net::Runtime> venue_runtime() {
  static auto rt = zv::net::make_venue_runtime();
  return rt;
}

// The SdkError's message, or "no error" when the call returns.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const zv::SdkError& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace zvtest
