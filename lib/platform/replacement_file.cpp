#include "platform/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/stop_request.h"

namespace {

// Temporary files still to be removed if the process ends before they are committed, each by its
// directory's descriptor and its name there. Plain arrays, because the signal handler may only unlink.
constexpr int kMaxPending = 8;
char pending_name[kMaxPending][NAME_MAX + 1];
int pending_dir[kMaxPending];
volatile sig_atomic_t pending_used[kMaxPending];

void remove_pending() {
  for (int i = 0; i < kMaxPending; ++i) {
    if (pending_used[i]) {
      unlinkat(pending_dir[i], pending_name[i], 0);
      pending_used[i] = 0;
    }
  }
}

volatile sig_atomic_t rewrite_fd = -1;

void remove_unfinished() {
  if (rewrite_fd >= 0 && ftruncate(rewrite_fd, 0) != 0) {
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

bool remember(int dir_fd, const std::string& name) {
  if (name.size() > NAME_MAX) return false;
  for (int i = 0; i < kMaxPending; ++i) {
    if (!pending_used[i]) {
      memcpy(pending_name[i], name.c_str(), name.size() + 1);
      pending_dir[i] = dir_fd;
      pending_used[i] = 1;
      return true;
    }
  }
  return false;
}

void forget(int dir_fd, const std::string& name) {
  for (int i = 0; i < kMaxPending; ++i) {
    if (pending_used[i] && pending_dir[i] == dir_fd && name == pending_name[i]) pending_used[i] = 0;
  }
}

// Whether name is one that a temporary file for base gets: base.tmp- and six letters or digits.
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

// Removes the temporary files that runs killed while writing base left beside it. A writer holds
// its temporary file locked while it lives, so one this process can lock has none. Only regular
// files of this user are touched, never through a link; a device or pipe is not even opened.
void remove_leftovers(int dir_fd, const std::string& base) {
  const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* entries = fdopendir(list_fd);
  if (entries == nullptr) {
    close(list_fd);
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

std::string temporary_name(const std::string& base) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter = 0;
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness, not secrecy: O_EXCL refuses a name already taken.
    uint64_t mix = (static_cast<uint64_t>(getpid()) << 20 ^ ++counter) * 0x9e3779b97f4a7c15ULL ^
                   static_cast<uint64_t>(clock());
    memcpy(bytes, &mix, sizeof bytes);
  }
  // Appended into one reserved string: building it by concatenation made GCC 12 at -O3 see an
  // overlapping copy (-Wrestrict) that cannot happen.
  std::string temp;
  temp.reserve(base.size() + 5 + sizeof bytes);
  temp.append(base).append(".tmp-");
  for (unsigned char b : bytes) temp += letters[b % (sizeof letters - 1)];
  return temp;
}

// Makes the temporary file for base and locks it, returning its descriptor (or -1, errno set).
// A run cleaning up may have taken it between the two steps; then another is made.
int make_locked_temporary(int dir_fd, const std::string& base, std::string* temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = temporary_name(base);
    const int fd = openat(dir_fd, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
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

}  // namespace

void replacement_mark_rewrite(int fd) {
  install_cleanup_once();
  rewrite_fd = fd;
}

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::open(int dir_fd, const std::string& name, const char* mode) {
  abandon();
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  install_cleanup_once();
  dir_fd_ = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir_fd_ < 0) return false;
  name_ = name;
  remove_leftovers(dir_fd_, name);
  std::string temp;
  const int fd = make_locked_temporary(dir_fd_, name, &temp);
  if (fd < 0) {
    const int saved = errno;
    release();
    errno = saved;
    return false;
  }
  if (!remember(dir_fd_, temp)) {
    close(fd);
    unlinkat(dir_fd_, temp.c_str(), 0);
    release();
    errno = EMFILE;
    return false;
  }
  temp_name_ = temp;
  lock_fd_ = fd;
  // The stream gets a descriptor of its own, so its close leaves the lock held.
  const int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  stream_ = stream_fd < 0 ? nullptr : fdopen(stream_fd, mode);
  if (stream_ == nullptr) {
    const int saved = errno;
    if (stream_fd >= 0) close(stream_fd);
    abandon();
    errno = saved;
    return false;
  }
  return true;
}

bool ReplacementFile::commit() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  bool ok = fflush(stream_) == 0 && !ferror(stream_);
  int saved = ok ? 0 : (errno ? errno : EIO);
  if (ok && fsync(lock_fd_) != 0) {
    ok = false;
    saved = errno;
  }
  if (fclose(stream_) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  stream_ = nullptr;
  // rename replaces whatever is at the name, a symbolic link included, and follows nothing.
  if (ok && renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    abandon();
    errno = saved;
    return false;
  }
  forget(dir_fd_, temp_name_);
  temp_name_.clear();
  // The rename itself reaches the disk with the directory. Past the rename a failure here cannot
  // be undone, and the new file is in place; only its survival of a power cut is less sure.
  if (fsync(dir_fd_) != 0) {
    // An O_PATH descriptor of an unreadable directory cannot be synced.
  }
  release();
  return true;
}

void ReplacementFile::abandon() {
  if (stream_ != nullptr) fclose(stream_);
  stream_ = nullptr;
  if (!temp_name_.empty()) {
    unlinkat(dir_fd_, temp_name_.c_str(), 0);
    forget(dir_fd_, temp_name_);
    temp_name_.clear();
  }
  // Last, so the temporary file stays locked until it is gone.
  release();
}

void ReplacementFile::release() {
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = -1;
  name_.clear();
}
