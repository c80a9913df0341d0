#include "station/station_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace {

// The descriptor holding the lock. A flock belongs to the open file description, so the process
// keeps this one: opening the file again would make it wait for itself.
int held = -1;

const char* setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// A user who may not create files there can still wait on a lock file someone else made.
bool usable_system_dir(const char* dir) {
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (access(dir, W_OK | X_OK) == 0) return true;
  std::string file = std::string(dir) + "/" + STATION_LOCK_FILE_NAME;
  return access(file.c_str(), R_OK) == 0;
}

// Another user's lock file may refuse writing, or, in a sticky world-writable directory, even an
// open with O_CREAT; a read-only descriptor takes the lock all the same.
int open_lock_file(const char* path) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path, O_RDWR | O_CREAT | flags, 0666);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int refused = errno;
  fd = open(path, O_RDWR | flags);
  if (fd < 0) fd = open(path, O_RDONLY | flags);
  if (fd < 0) errno = refused;
  return fd;
}

void record_holder(int fd) {
  char text[24];
  int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // Overwritten in place, then cut, so a waiter reading meanwhile still finds a whole number.
  // An id that cannot be written only makes a waiter's message vaguer.
  if (pwrite(fd, text, static_cast<size_t>(length), 0) != length) return;
  int ignored = ftruncate(fd, length);
  (void)ignored;
}

// The holder's process id, or 0 when the file names no running process: a holder that could not
// write the file leaves the id of the one before it.
long holder(int fd) {
  char text[24] = {};
  if (pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
  char* end = nullptr;
  long pid = strtol(text, &end, 10);
  if (end == text || pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
  return pid;
}

struct Holder {
  char text[40];
};

Holder describe_holder(int fd) {
  Holder who;
  long pid = holder(fd);
  if (pid > 0) {
    snprintf(who.text, sizeof who.text, "process %ld", pid);
  } else {
    snprintf(who.text, sizeof who.text, "another process");
  }
  return who;
}

}  // namespace

std::string station_lock_path() {
  std::string dir;
  if (const char* chosen = setting("QM4270_LOCK_DIR")) {
    dir = chosen;
  } else if (usable_system_dir("/run/lock")) {
    dir = "/run/lock";
  } else if (const char* temporary = setting("TMPDIR")) {
    dir = temporary;
  } else {
    dir = "/tmp";
  }
  return dir + "/" + STATION_LOCK_FILE_NAME;
}

int station_lock_file(const char* path) {
  int fd = open_lock_file(path);
  if (fd < 0) {
    fprintf(stderr, "Cannot open the station lock file %s: %s\n", path, strerror(errno));
    return -1;
  }
  for (unsigned waited = 0;; waited += STATION_LOCK_POLL_MS) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      record_holder(fd);
      return fd;
    }
    if (errno != EWOULDBLOCK) {
      fprintf(stderr, "Cannot lock the station lock file %s: %s\n", path, strerror(errno));
      close(fd);
      return -1;
    }
    if (waited >= STATION_LOCK_WAIT_MS) {
      fprintf(stderr, "The weather station is in use by %s; giving up after %u seconds.\n",
              describe_holder(fd).text, STATION_LOCK_WAIT_MS / 1000);
      close(fd);
      return -1;
    }
    if (waited == 0) {
      fprintf(stderr, "Waiting for %s, which is using the weather station...\n", describe_holder(fd).text);
    }
    platform_sleep_ms(STATION_LOCK_POLL_MS);
  }
}

bool station_lock() {
  if (held < 0) held = station_lock_file(station_lock_path().c_str());
  return held >= 0;
}
