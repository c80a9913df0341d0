#include "platform/atomic_file.h"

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

}  // namespace

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::open(const std::string& path, const char* mode) {
  abandon();
  path_ = path;
  std::string target = path;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe is written as it is: there is nothing to replace.
      stream_ = fopen(path.c_str(), mode);
      return stream_ != nullptr;
    }
    // Replace the file a link points at, not the link.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  install_cleanup_once();
  std::string temp = target + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  if (remember(temp) < 0) {
    close(fd);
    unlink(temp.c_str());
    errno = EMFILE;
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  stream_ = fdopen(fd, mode);
  if (stream_ == nullptr) {
    int saved = errno;
    close(fd);
    unlink(temp.c_str());
    forget(temp);
    errno = saved;
    return false;
  }
  temp_path_ = temp;
  path_ = target;
  return true;
}

bool AtomicFile::commit() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  bool ok = fflush(stream_) == 0 && !ferror(stream_);
  int saved = ok ? 0 : (errno ? errno : EIO);
  if (ok && !temp_path_.empty() && fsync(fileno(stream_)) != 0) {
    ok = false;
    saved = errno;
  }
  if (fclose(stream_) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  stream_ = nullptr;
  if (temp_path_.empty()) {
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
    fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    forget(temp_path_);
    temp_path_.clear();
  }
}
