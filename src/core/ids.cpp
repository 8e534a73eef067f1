#include "core/ids.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/siphash.hpp"

namespace zv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, const unsigned char* p, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
}

// Returns 0 on success, else the errno of the failing call.
int try_random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    const ssize_t got = ::getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += got;
    len -= static_cast<std::size_t>(got);
  }
  return 0;
}

// Wall clock as Unix seconds; 0.0 before the epoch.
double unix_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::atomic<std::uint64_t> g_next_thread_number{1};

}  // namespace

void random_bytes(void* out, std::size_t len) {
  if (const int err = try_random_bytes(out, len); err != 0)
    throw SdkError::internal(std::string("could not retrieve random bytes: ") + std::strerror(err));
}

std::string uuid_v4() {
  unsigned char b[16];
  if (const int err = try_random_bytes(b, sizeof b); err != 0)
    throw SdkError::internal(std::string("could not retrieve random bytes for uuid: ") + std::strerror(err));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  append_hex(out, b, 4);
  out.push_back('-');
  append_hex(out, b + 4, 2);
  out.push_back('-');
  append_hex(out, b + 6, 2);
  out.push_back('-');
  append_hex(out, b + 8, 2);
  out.push_back('-');
  append_hex(out, b + 10, 6);
  return out;
}

std::string random_hex(std::size_t nbytes) {
  std::string bytes(nbytes, '\0');
  random_bytes(bytes.data(), nbytes);
  std::string out;
  out.reserve(2 * nbytes);
  append_hex(out, reinterpret_cast<const unsigned char*>(bytes.data()), nbytes);
  return out;
}

std::uint64_t current_thread_number() {
  thread_local const std::uint64_t number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string make_id_at(std::string_view prefix, std::size_t n, double unix_secs, std::uint64_t thread_number) {
  SipHasher13 h;
  h.write_f64(unix_secs);
  h.write_u64(thread_number);
  const std::uint64_t v = h.finish();
  char digits[16];
  for (int i = 0; i < 16; ++i) digits[i] = kHex[(v >> (60 - 4 * i)) & 0x0f];
  std::string out(prefix);
  out.append(digits, n < 16 ? n : 16);
  return out;
}

std::string make_id(std::string_view prefix, std::size_t n) {
  return make_id_at(prefix, n, unix_now(), current_thread_number());
}

}  // namespace zv
