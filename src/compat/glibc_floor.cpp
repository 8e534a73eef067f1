// The portable module's calls into glibc, held to what glibc 2.28 exports.
//
// The toolchain's glibc is newer: linking against it binds some calls (in the
// static C++ runtime, OpenSSL, libcurl, SQLite and our own code) to symbol
// versions 2.28 lacks. The link redirects each named here (-Wl,--wrap=<name>;
// cmake/portable.cmake reads the names from this file) to a stand-in that
// calls the version 2.28 has. Each pair is the same function under two names:
//   - the maths functions got new versions in 2.29 only to drop the old SVID
//     error hooks; both versions compute the same results;
//   - the threads and dynamic-loading functions moved from libpthread and
//     libdl into libc in 2.32 to 2.34 and kept their old versions there
//     (the module names libpthread and libdl so that older systems load them);
//   - stat and friends became real functions in 2.33; before that the headers
//     called __xstat and friends with the structure's version number.
// Two have no old version: pthread_cond_clockwait (2.30) and
// __libc_single_threaded (2.32), replaced below.
#if !defined(__x86_64__) || !defined(__linux__)
#error "the portable module is built for x86-64 Linux"
#endif

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

// __wrap_<name>: a jump to <name>@<version>, whatever its arguments.
#define ZV_FORWARD(name, version)                                  \
  asm(".pushsection .text\n"                                       \
      ".globl __wrap_" #name "\n"                                  \
      ".hidden __wrap_" #name "\n"                                 \
      ".type __wrap_" #name ", @function\n"                        \
      "__wrap_" #name ":\n"                                        \
      "  jmp zv_glibc_" #name "@PLT\n"                             \
      ".size __wrap_" #name ", . - __wrap_" #name "\n"             \
      ".symver zv_glibc_" #name ", " #name "@" version "\n"        \
      ".popsection\n");

ZV_FORWARD(exp, "GLIBC_2.2.5")
ZV_FORWARD(log, "GLIBC_2.2.5")
ZV_FORWARD(log2, "GLIBC_2.2.5")
ZV_FORWARD(pow, "GLIBC_2.2.5")

ZV_FORWARD(pthread_sigmask, "GLIBC_2.2.5")
ZV_FORWARD(pthread_create, "GLIBC_2.2.5")
ZV_FORWARD(pthread_detach, "GLIBC_2.2.5")
ZV_FORWARD(pthread_join, "GLIBC_2.2.5")
ZV_FORWARD(pthread_once, "GLIBC_2.2.5")
ZV_FORWARD(pthread_key_create, "GLIBC_2.2.5")
ZV_FORWARD(pthread_key_delete, "GLIBC_2.2.5")
ZV_FORWARD(pthread_getspecific, "GLIBC_2.2.5")
ZV_FORWARD(pthread_setspecific, "GLIBC_2.2.5")
ZV_FORWARD(pthread_mutex_trylock, "GLIBC_2.2.5")
ZV_FORWARD(pthread_mutexattr_init, "GLIBC_2.2.5")
ZV_FORWARD(pthread_mutexattr_destroy, "GLIBC_2.2.5")
ZV_FORWARD(pthread_mutexattr_settype, "GLIBC_2.2.5")
ZV_FORWARD(pthread_rwlock_init, "GLIBC_2.2.5")
ZV_FORWARD(pthread_rwlock_destroy, "GLIBC_2.2.5")
ZV_FORWARD(pthread_rwlock_rdlock, "GLIBC_2.2.5")
ZV_FORWARD(pthread_rwlock_wrlock, "GLIBC_2.2.5")
ZV_FORWARD(pthread_rwlock_unlock, "GLIBC_2.2.5")
ZV_FORWARD(pthread_condattr_setclock, "GLIBC_2.3.3")

ZV_FORWARD(dlopen, "GLIBC_2.2.5")
ZV_FORWARD(dlclose, "GLIBC_2.2.5")
ZV_FORWARD(dlsym, "GLIBC_2.2.5")
ZV_FORWARD(dlerror, "GLIBC_2.2.5")
ZV_FORWARD(dladdr, "GLIBC_2.2.5")

// The stat family before 2.33; 1 is the x86-64 structure's version
// (_STAT_VER_LINUX), the layout `struct stat` and `struct stat64` share there.
extern "C" {
int zv_glibc_xstat(int, const char*, struct stat*);
int zv_glibc_lxstat(int, const char*, struct stat*);
int zv_glibc_fxstat(int, int, struct stat*);
void* zv_glibc_dlvsym(void*, const char*, const char*);
}
asm(".symver zv_glibc_xstat, __xstat@GLIBC_2.2.5\n"
    ".symver zv_glibc_lxstat, __lxstat@GLIBC_2.2.5\n"
    ".symver zv_glibc_fxstat, __fxstat@GLIBC_2.2.5\n"
    ".symver zv_glibc_dlvsym, dlvsym@GLIBC_2.2.5\n");
constexpr int kStatVersion = 1;

#define ZV_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
ZV_HIDDEN int __wrap_stat(const char* path, struct stat* out) { return zv_glibc_xstat(kStatVersion, path, out); }
ZV_HIDDEN int __wrap_stat64(const char* path, struct stat* out) { return zv_glibc_xstat(kStatVersion, path, out); }
ZV_HIDDEN int __wrap_lstat(const char* path, struct stat* out) { return zv_glibc_lxstat(kStatVersion, path, out); }
ZV_HIDDEN int __wrap_lstat64(const char* path, struct stat* out) { return zv_glibc_lxstat(kStatVersion, path, out); }
ZV_HIDDEN int __wrap_fstat(int fd, struct stat* out) { return zv_glibc_fxstat(kStatVersion, fd, out); }
ZV_HIDDEN int __wrap_fstat64(int fd, struct stat* out) { return zv_glibc_fxstat(kStatVersion, fd, out); }

// The C++ runtime skips atomic reference counts while this says the process
// has one thread; never saying so keeps every count atomic, as the runtime
// does on a glibc without the flag.
ZV_HIDDEN char __wrap___libc_single_threaded = 0;

// A wait with a deadline on a given clock (the C++ runtime's steady-clock
// waits). glibc 2.30 and later have it: it is looked up once and called.
// Before that, a monotonic deadline becomes the equivalent wall-clock one,
// as the runtime itself does where the function is missing.
using ClockWait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

ZV_HIDDEN int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                            const struct timespec* deadline) {
  static const ClockWait native =
      reinterpret_cast<ClockWait>(zv_glibc_dlvsym(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.30"));
  if (native != nullptr) return native(cond, mutex, clock, deadline);
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec mono {}, wall {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  long long sec = static_cast<long long>(deadline->tv_sec) - mono.tv_sec + wall.tv_sec;
  long nsec = deadline->tv_nsec - mono.tv_nsec + wall.tv_nsec;
  while (nsec < 0) {
    nsec += 1000000000L;
    --sec;
  }
  while (nsec >= 1000000000L) {
    nsec -= 1000000000L;
    ++sec;
  }
  if (sec < 0) return ETIMEDOUT;
  struct timespec wall_deadline {};
  wall_deadline.tv_sec = static_cast<time_t>(sec);
  wall_deadline.tv_nsec = nsec;
  return pthread_cond_timedwait(cond, mutex, &wall_deadline);
}
}
