// Identifiers: random ones from the operating system (client order ids, run
// ids, nonces) and the cheap clock-and-thread ids of the hive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

// Fills `out` with `len` bytes from the kernel's cryptographic random source.
// Throws SdkError (internal) when the source cannot be read.
void random_bytes(void* out, std::size_t len);

// 16 lower-case hex digits (64 bits) from the OS random source, falling back
// to std::random_device and then to the clocks; never throws. Tells apart
// instances and runs (the simulated venues' fill ids), not a secret.
std::string instance_token();

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case
// 8-4-4-4-12 form. Throws SdkError (internal) "could not retrieve random bytes
// for uuid: ..." when the random source fails.
std::string uuid_v4();
// The same written into `out` (kUuidLength characters, no terminator), for a
// caller that keeps it on its stack.
inline constexpr std::size_t kUuidLength = 36;
void uuid_v4_into(char* out);

// 2 * nbytes lower-case hexadecimal digits of fresh random bytes.
std::string random_hex(std::size_t nbytes);

// `prefix` followed by the first `n` (at most 16; more are cut to 16) of the 16
// lower-case hex digits of SipHash-1-3 (zero key) over the wall clock in Unix
// seconds (binary64, little-endian) and the calling thread's number
// (little-endian u64). No uniqueness is promised: one thread calling twice
// within the same clock reading gets the same id.
std::string make_id(std::string_view prefix, std::size_t n);

// make_id with the clock reading and thread number given, for reproducible ids.
std::string make_id_at(std::string_view prefix, std::size_t n, double unix_secs, std::uint64_t thread_number);

// A keyed hash of an id (order ids, fill ids): ids are short, so it goes a
// word at a time; the key is drawn once per process from the OS random
// source, so ids sent from outside cannot be chosen to collide. The one hash
// of the order table and of the fill de-duplication.
std::uint64_t id_hash(std::string_view id) noexcept;

// id_hash as a hash table's hasher, looked up by a view too.
struct IdHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return id_hash(id); }
};

// The calling thread's number: handed out from a process-wide counter starting
// at 1 the first time a thread asks, and kept for the thread's life.
std::uint64_t current_thread_number();

}  // namespace zv
