#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Temporary files still to be removed if the process ends before they are committed.
// Plain arrays, because the signal handler may only unlink.
constexpr int kMaxPending = 8;
char pending[kMaxPending][PATH_MAX];
volatile sig_atomic_t pending_used[kMaxPending];

void remove_pending() {
  for (int i = 0; i < kMaxPending; ++i) {
    if (pending_used[i]) {
      unlink(pending[i]);
      pending_used[i] = 0;
    }
  }
}

void on_signal(int sig) {
  remove_pending();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  atexit(remove_pending);
  // Every signal whose default action ends the process and that a run may meet: a closed pipe
  // on standard output, or a file size limit reached by the very file being written.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, on_signal);
  }
}

int remember(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxPending; ++i) {
    if (!pending_used[i]) {
      memcpy(pending[i], path.c_str(), path.size() + 1);
      pending_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void forget(const std::string& path) {
  for (int i = 0; i < kMaxPending; ++i) {
    if (pending_used[i] && path == pending[i]) pending_used[i] = 0;
  }
}

// The replacement takes the old file's place, so it keeps its owner, group and permission bits
// as far as this process may set them: a private 0600 export stays private. Ownership goes first,
// because changing it clears the set-id bits; where it cannot be kept they are dropped.
void take_over_attributes(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 07777;
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  if (fchmod(fd, mode) != 0) {
    // Still the private mode mkstemp gave it: safe, if less open than the old file.
  }
}

}  // namespace

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::open(const std::string& path, const char* mode) {
  abandon();
  path_ = path;
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string target = path;
  struct stat st {};
  bool existing = stat(path.c_str(), &st) == 0;
  if (existing) {
    if (!S_ISREG(st.st_mode)) return open_direct(path, mode);
    // A file the user may not write is not replaced behind their back either.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
    // Replace the file a link points at, not the link.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  install_cleanup_once();
  std::string temp = target + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    // No new file may be made beside it, but the file itself may be written.
    if (existing && (errno == EACCES || errno == EPERM)) return open_in_place(target, mode);
    return false;
  }
  if (remember(temp) < 0) {
    close(fd);
    unlink(temp.c_str());
    errno = EMFILE;
    return false;
  }
  if (existing) {
    take_over_attributes(fd, st);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
      // Keeps mkstemp's private mode.
    }
  }
  stream_ = fdopen(fd, mode);
  if (stream_ == nullptr) {
    int saved = errno;
    close(fd);
    unlink(temp.c_str());
    forget(temp);
    errno = saved;
    return false;
  }
  kind_ = Kind::replacement;
  temp_path_ = temp;
  path_ = target;
  return true;
}

bool AtomicFile::open_direct(const std::string& target, const char* mode) {
  // A device or pipe is written as it is: there is nothing to replace. Not blocking, so a pipe
  // that nothing reads from fails at once (ENXIO) instead of waiting for a reader for ever.
  int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  stream_ = fdopen(fd, mode);
  if (stream_ == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  kind_ = Kind::direct;
  return true;
}

const char* atomic_file_reason(const std::string& path, int error) {
  if (path.empty()) return "the path is empty";
  if (error == ENXIO) return "a pipe that nothing reads from, or a device that is not there";
  return strerror(error);
}

bool AtomicFile::open_in_place(const std::string& target, const char* mode) {
  // Not truncated yet: until the first byte reaches it the old file is whole.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  stream_ = fdopen(fd, mode);
  if (stream_ == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  kind_ = Kind::in_place;
  path_ = target;
  return true;
}

void AtomicFile::discard_in_place() {
  // Unwritten bytes are dropped; if some reached the file it is emptied, so it never holds the
  // start of the new content followed by the rest of the old.
  __fpurge(stream_);
  int fd = fileno(stream_);
  if (lseek(fd, 0, SEEK_CUR) > 0 && ftruncate(fd, 0) != 0) {
    // Nothing more can be done for it.
  }
}

bool AtomicFile::commit() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  const int fd = fileno(stream_);
  bool ok = fflush(stream_) == 0 && !ferror(stream_);
  int saved = ok ? 0 : (errno ? errno : EIO);
  if (ok && kind_ == Kind::in_place) {
    // The old content may run on past the new.
    off_t end = ftello(stream_);
    if (end < 0 || ftruncate(fd, end) != 0) {
      ok = false;
      saved = errno;
    }
  }
  if (ok && kind_ != Kind::direct && fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok && kind_ == Kind::in_place) discard_in_place();
  if (fclose(stream_) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  stream_ = nullptr;
  Kind kind = kind_;
  kind_ = Kind::none;
  if (kind != Kind::replacement) {
    errno = saved;
    return ok;
  }
  if (ok && rename(temp_path_.c_str(), path_.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) unlink(temp_path_.c_str());
  forget(temp_path_);
  temp_path_.clear();
  errno = saved;
  return ok;
}

void AtomicFile::abandon() {
  if (stream_ != nullptr) {
    if (kind_ == Kind::in_place) discard_in_place();
    fclose(stream_);
    stream_ = nullptr;
  }
  kind_ = Kind::none;
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    forget(temp_path_);
    temp_path_.clear();
  }
}
