#include "core/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/clock.hpp"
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

std::atomic<std::uint64_t> g_next_thread_number{1};

}  // namespace

std::string instance_token() {
  std::uint64_t bits = 0;
  if (try_random_bytes(&bits, sizeof bits) != 0) {
    try {
      std::random_device rd;
      bits = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      // Nothing random at all: mix what differs between instances and runs.
      SipHasher13 h;
      h.write_f64(now_unix());
      h.write_u64(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
      h.write_u64(reinterpret_cast<std::uintptr_t>(&bits));
      bits = h.finish();
    }
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

void random_bytes(void* out, std::size_t len) {
  if (const int err = try_random_bytes(out, len); err != 0)
    throw SdkError::internal(std::string("could not retrieve random bytes: ") + std::strerror(err));
}

namespace {

// Client ids come from the OS random source read in blocks, not one system
// call per id. A forked child must not hand out the ids its parent's buffer
// still holds, so a fork empties every buffer (by generation).
std::atomic<std::uint64_t> g_fork_generation{0};

struct RandomBlock {
  unsigned char bytes[4096];
  std::size_t used = sizeof bytes;
  std::uint64_t generation = 0;

  void take(unsigned char* out, std::size_t n) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    (void)registered;
    const std::uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != gen || used + n > sizeof bytes) {
      if (const int err = try_random_bytes(bytes, sizeof bytes); err != 0)
        throw SdkError::internal(std::string("could not retrieve random bytes for uuid: ") + std::strerror(err));
      used = 0;
      generation = gen;
    }
    std::memcpy(out, bytes + used, n);
    // Bytes handed out are not kept around.
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

}  // namespace

void uuid_v4_into(char* out) {
  thread_local RandomBlock block;
  unsigned char b[16];
  block.take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // Two digits a byte from a table, the dashes at their fixed places: a
  // placement draws one of these.
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    for (std::size_t v = 0; v < 256; ++v) {
      t[2 * v] = kHex[v >> 4];
      t[2 * v + 1] = kHex[v & 0x0f];
    }
    return t;
  }();
  static constexpr unsigned char kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < sizeof b; ++i) std::memcpy(out + kAt[i], &kPairs[2 * std::size_t{b[i]}], 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

std::string uuid_v4() {
  // Written into place and made a string once.
  char text[kUuidLength];
  uuid_v4_into(text);
  return std::string(text, sizeof text);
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
  return make_id_at(prefix, n, now_unix(), current_thread_number());
}

namespace {
__extension__ using U128 = unsigned __int128;

// The high and low halves of the full product, folded.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const U128 r = static_cast<U128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

struct IdKeys {
  std::uint64_t k0, k1;
};

const IdKeys& id_keys() {
  static const IdKeys keys = [] {
    IdKeys k{};
    if (::getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      // No OS random source: what differs between runs still keys it.
      const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k.k0 = fold_mul(t ^ 0x9e3779b97f4a7c15ULL, reinterpret_cast<std::uintptr_t>(&k) | 1);
      k.k1 = fold_mul(k.k0 ^ 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL);
    }
    return k;
  }();
  return keys;
}
}  // namespace

std::uint64_t id_hash(std::string_view id) noexcept {
  const IdKeys& k = id_keys();
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  std::size_t n = id.size();
  std::uint64_t h = k.k1 ^ (static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ULL);
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold_mul(w ^ k.k0, h ^ 0xa0761d6478bd642fULL);
  }
  if (n > 0) {
    // The last bytes in at most two loads, overlapping where they must; with
    // the length mixed in above, different ids still give different words.
    std::uint64_t w;
    if (id.size() >= 8) {
      std::memcpy(&w, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = lo | (static_cast<std::uint64_t>(hi) << 32);
    } else {
      w = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n / 2]} << 8) | p[n - 1];
    }
    h = fold_mul(w ^ k.k0, h ^ 0xe7037ed1a0b428dbULL);
  }
  return fold_mul(h ^ 0x8ebc6af09c88c6e3ULL, k.k1 ^ 0x589965cc75374cc3ULL);
}

}  // namespace zv
