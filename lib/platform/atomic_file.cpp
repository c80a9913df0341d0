#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/stop_request.h"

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

// A file rewritten in place while its new content goes in: a signal that ends the process empties
// it rather than leave the start of the new content looking like the whole.
volatile sig_atomic_t in_place_fd = -1;

void remove_unfinished() {
  if (in_place_fd >= 0 && ftruncate(in_place_fd, 0) != 0) {
    // Nothing more can be done for it.
  }
  remove_pending();
}

void on_signal(int sig) {
  remove_unfinished();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  atexit(remove_pending);
  // A program that ends on a stop signal (platform/stop_request.h) keeps the handlers it installed.
  platform_at_stop_end(remove_unfinished);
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

// Whether name is one that a temporary file for base gets: base.tmp- and mkstemp's six letters.
bool is_temporary_name(const char* name, const std::string& base) {
  if (strncmp(name, base.c_str(), base.size()) != 0) return false;
  const char* rest = name + base.size();
  if (strncmp(rest, ".tmp-", 5) != 0) return false;
  rest += 5;
  if (strlen(rest) != 6) return false;
  for (; *rest != '\0'; ++rest) {
    if (isalnum(static_cast<unsigned char>(*rest)) == 0) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files that runs killed while writing target left beside it. A writer holds
// its temporary file locked while it lives, so one this process can lock has none. Only regular
// files of this user are touched, never through a link; a device or pipe is not even opened.
void remove_leftovers(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* entries = fdopendir(dir_fd);
  if (entries == nullptr) {
    close(dir_fd);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    const char* name = entry->d_name;
    if (!is_temporary_name(name, base)) continue;
    struct stat named {};
    if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != geteuid()) {
      continue;
    }
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_fd, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(dir_fd, name, O_WRONLY | flags);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat now {};
    // Locked, then looked at again: the name must still be this file, not one made since.
    if (fstat(fd, &opened) == 0 && same_file(opened, named) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened)) {
      unlinkat(dir_fd, name, 0);
    }
    close(fd);
  }
  closedir(entries);
}

// Makes the temporary file for target and locks it, returning its descriptor (or -1, errno set).
// A run cleaning up may have taken it between the two steps; then another is made.
int make_locked_temporary(const std::string& target, std::string* temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temp = target + ".tmp-XXXXXX";
    const int fd = mkstemp(temp->data());
    if (fd < 0) return -1;
    struct stat st {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Held by a run cleaning up, which removes it.
      if (errno == EWOULDBLOCK) {
        close(fd);
        continue;
      }
      // A file system without locks: no run can lock it to remove it either.
    } else if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
      close(fd);
      continue;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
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
  remove_leftovers(target);
  std::string temp;
  int fd = make_locked_temporary(target, &temp);
  if (fd < 0) {
    // No new file may be made beside it, but the file itself may be written.
    if (existing && (errno == EACCES || errno == EPERM)) return open_in_place(target);
    return false;
  }
  // Keeps the lock from the stream's close until the file is renamed or removed.
  const int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0 || remember(temp) < 0) {
    const int saved = lock_fd < 0 ? errno : EMFILE;
    if (lock_fd >= 0) close(lock_fd);
    close(fd);
    unlink(temp.c_str());
    errno = saved;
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
    close(lock_fd);
    errno = saved;
    return false;
  }
  fd_ = lock_fd;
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

bool AtomicFile::open_in_place(const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The old file stays whole until the new content is complete.
  stream_ = open_memstream(&buffer_, &buffer_size_);
  if (stream_ == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  fd_ = fd;
  kind_ = Kind::in_place;
  path_ = target;
  return true;
}

bool AtomicFile::commit_in_place() {
  bool ok = fflush(stream_) == 0 && !ferror(stream_);
  int saved = ok ? 0 : (errno ? errno : ENOMEM);
  if (ok) {
    // Emptied before the first new byte goes in: an interrupted write leaves no old bytes after it.
    in_place_fd = fd_;
    ok = ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0 && write_all(fd_, buffer_, buffer_size_) &&
         fsync(fd_) == 0;
    if (!ok) {
      saved = errno;
      if (ftruncate(fd_, 0) != 0) {
        // Nothing more can be done for it.
      }
    }
    in_place_fd = -1;
  }
  const int fd = fd_;
  fd_ = -1;
  release();
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok;
}

void AtomicFile::release() {
  // The stream of a file written in place writes only to buffer_, which is freed after it.
  if (stream_ != nullptr) fclose(stream_);
  stream_ = nullptr;
  free(buffer_);
  buffer_ = nullptr;
  buffer_size_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  kind_ = Kind::none;
}

bool AtomicFile::commit() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  if (kind_ == Kind::in_place) return commit_in_place();
  const int fd = fileno(stream_);
  bool ok = fflush(stream_) == 0 && !ferror(stream_);
  int saved = ok ? 0 : (errno ? errno : EIO);
  if (ok && kind_ == Kind::replacement && fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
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
  release();
  errno = saved;
  return ok;
}

void AtomicFile::abandon() {
  if (stream_ != nullptr) fclose(stream_);
  stream_ = nullptr;
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    forget(temp_path_);
    temp_path_.clear();
  }
  // Last, so the temporary file stays locked until it is gone.
  release();
}
