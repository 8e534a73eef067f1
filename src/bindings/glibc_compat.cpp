// Stand-ins for C library functions newer than the oldest glibc a wheel is
// built for. The module links the C++ runtime statically (CMakeLists.txt), and
// that runtime, built against this toolchain's glibc, calls functions older
// systems lack; the link redirects those calls here (-Wl,--wrap=<name>).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// std::random_device's entropy source: arc4random appeared in glibc 2.36.
// getrandom (glibc 2.25) draws from the same kernel generator; it blocks only
// until the kernel's pool is first seeded.
extern "C" std::uint32_t __wrap_arc4random(void) {
  std::uint32_t out = 0;
  auto* p = reinterpret_cast<unsigned char*>(&out);
  std::size_t left = sizeof out;
  while (left > 0) {
    const ssize_t n = ::getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy at all: as arc4random itself, never return a guessable value
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return out;
}
