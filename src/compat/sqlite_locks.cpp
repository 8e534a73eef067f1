// The portable module carries its own SQLite, so a process that also reads
// the journal through Python's sqlite3 has two SQLite libraries on one file.
// SQLite locks with POSIX record locks, which belong to the process: the two
// libraries' locks never conflict with each other, and a close by either
// drops the other's. Python's connection then takes itself for the only one,
// checkpoints and deletes the write-ahead log the engine is still appending
// to, and the engine's later commits are lost.
//
// Here this module's SQLite locks through one open-file-description lock
// (F_OFD_SETLK) per file instead: such a lock belongs to its open file
// description, conflicts with every other owner's lock, Python's process locks
// included, and lasts until this module closes its last descriptor of the file.
// Within the module all connections to a file share that one owner, which is
// what SQLite's own bookkeeping assumes of process locks. A kernel without
// these locks (before Linux 3.15) keeps process locks.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace {

using Open = int (*)(const char*, int, int);
using Close = int (*)(int);
using Fcntl = int (*)(int, int, ...);

Open sqlite_open = nullptr;
Close sqlite_close = nullptr;
Fcntl sqlite_fcntl = nullptr;

using FileId = std::pair<dev_t, ino_t>;
struct Owner {
  int fd = -1;    // the descriptor whose open file description holds the locks (opened here)
  int users = 0;  // SQLite's open descriptors of the file
};

// Never destroyed: SQLite may still close files while the process exits.
struct Table {
  std::mutex mu;
  std::map<int, FileId> files;  // SQLite's descriptor -> its file
  std::map<FileId, Owner> owners;
  int ofd = -1;  // -1 not yet known, 0 the kernel lacks OFD locks, 1 it has them
};
Table& table() {
  static Table* t = new Table;
  return *t;
}

int open_file(const char* path, int flags, int mode) {
  const int fd = sqlite_open(path, flags, mode);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    const FileId id{st.st_dev, st.st_ino};
    t.files[fd] = id;
    ++t.owners[id].users;
  }
  return fd;
}

int close_file(int fd) {
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    const auto file = t.files.find(fd);
    if (file != t.files.end()) {
      const auto owner = t.owners.find(file->second);
      if (owner != t.owners.end() && --owner->second.users <= 0) {
        if (owner->second.fd >= 0) ::close(owner->second.fd);
        t.owners.erase(owner);
      }
      t.files.erase(file);
    }
  }
  return sqlite_close(fd);
}

// The lock owner of SQLite's descriptor `fd`, or -1 to lock as SQLite would.
int owner_of(int fd) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.ofd == 0) return -1;
  const auto file = t.files.find(fd);
  if (file == t.files.end()) return -1;
  Owner& owner = t.owners[file->second];
  if (owner.fd < 0) {
    // A description of its own, open for writing where the file allows it:
    // the first descriptor may be a read-only connection's, and a write lock
    // needs a writable one. Else a read-only file: nothing here writes it.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    owner.fd = ::open(self, O_RDWR | O_CLOEXEC);
    if (owner.fd < 0) owner.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (owner.fd < 0) return -1;
  }
  if (t.ofd < 0) {
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    t.ofd = ::fcntl(owner.fd, F_OFD_GETLK, &probe) == 0 ? 1 : 0;
    if (t.ofd == 0) return -1;
  }
  return owner.fd;
}

int lock_file(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  int rc;
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK) {
    auto* range = va_arg(args, struct flock*);
    const int owner = owner_of(fd);
    if (owner >= 0) {
      range->l_pid = 0;
      rc = ::fcntl(owner, cmd == F_SETLK ? F_OFD_SETLK : cmd == F_SETLKW ? F_OFD_SETLKW : F_OFD_GETLK, range);
    } else {
      rc = sqlite_fcntl(fd, cmd, range);
    }
  } else if (cmd == F_GETFD || cmd == F_GETFL) {
    rc = sqlite_fcntl(fd, cmd);
  } else if (cmd == F_SETFD || cmd == F_SETFL || cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
    rc = sqlite_fcntl(fd, cmd, va_arg(args, int));
  } else {
    rc = sqlite_fcntl(fd, cmd, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// A forked child's descriptors share the parent's open file descriptions, so
// its locks through them would be the parent's own and exclude nothing: the
// child takes descriptions of its own when it next locks. The table's lock is
// held across the fork so that the child's copy is consistent.
void before_fork() { table().mu.lock(); }
void after_fork_in_parent() { table().mu.unlock(); }
void after_fork_in_child() {
  Table& t = table();
  for (auto& [id, owner] : t.owners) {
    if (owner.fd >= 0) ::close(owner.fd);
    owner.fd = -1;
  }
  t.mu.unlock();
}

// Before any connection exists: the module's static initialisation.
[[maybe_unused]] const bool installed = [] {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
  sqlite_open = reinterpret_cast<Open>(vfs->xGetSystemCall(vfs, "open"));
  sqlite_close = reinterpret_cast<Close>(vfs->xGetSystemCall(vfs, "close"));
  sqlite_fcntl = reinterpret_cast<Fcntl>(vfs->xGetSystemCall(vfs, "fcntl"));
  if (sqlite_open == nullptr || sqlite_close == nullptr || sqlite_fcntl == nullptr) return false;
  if (::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) return false;
  // Every unix VFS of this SQLite shares the one table of system calls.
  return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_file)) == SQLITE_OK &&
         vfs->xSetSystemCall(vfs, "close", reinterpret_cast<sqlite3_syscall_ptr>(&close_file)) == SQLITE_OK &&
         vfs->xSetSystemCall(vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&lock_file)) == SQLITE_OK;
}();

}  // namespace
