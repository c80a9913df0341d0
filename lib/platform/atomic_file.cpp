#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The replacement takes the old file's place, so it keeps its owner, group and permission bits
// as far as this process may set them: a private 0600 export stays private. Ownership goes first,
// because changing it clears the set-id bits; where it cannot be kept they are dropped.
void take_over_attributes(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 07777;
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  if (fchmod(fd, mode) != 0) {
    // Still the private mode it was made with: safe, if less open than the old file.
  }
}

// The directory target is in, opened to make the temporary file in: for reading where it may be
// read, so leftovers can be found and the rename synced; else only as a place.
int open_directory_of(const std::string& target, std::string* base) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  *base = slash == std::string::npos ? target : target.substr(slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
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
  std::string base;
  const int dir_fd = open_directory_of(target, &base);
  if (dir_fd < 0) return false;
  const bool made = replacement_.open(dir_fd, base, mode);
  const int saved = errno;
  close(dir_fd);
  if (!made) {
    // No new file may be made beside it, but the file itself may be written.
    if (existing && (saved == EACCES || saved == EPERM)) return open_in_place(target);
    errno = saved;
    return false;
  }
  if (existing) {
    take_over_attributes(replacement_.fd(), st);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(replacement_.fd(), 0666 & ~mask) != 0) {
      // Keeps the private mode it was made with.
    }
  }
  stream_ = replacement_.stream();
  kind_ = Kind::replacement;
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
    replacement_mark_rewrite(fd_);
    ok = ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0 && write_all(fd_, buffer_, buffer_size_) &&
         fsync(fd_) == 0;
    if (!ok) {
      saved = errno;
      if (ftruncate(fd_, 0) != 0) {
        // Nothing more can be done for it.
      }
    }
    replacement_mark_rewrite(-1);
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
  if (stream_ != nullptr && kind_ != Kind::replacement) fclose(stream_);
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
  if (kind_ == Kind::replacement) {
    stream_ = nullptr;
    kind_ = Kind::none;
    return replacement_.commit();
  }
  bool ok = fflush(stream_) == 0 && !ferror(stream_);
  int saved = ok ? 0 : (errno ? errno : EIO);
  if (fclose(stream_) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  stream_ = nullptr;
  kind_ = Kind::none;
  errno = saved;
  return ok;
}

void AtomicFile::abandon() {
  replacement_.abandon();
  release();
}
