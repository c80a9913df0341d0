#include "station/station_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/stop_request.h"

namespace {

// The descriptor holding the lock. A flock belongs to the open file description, so the process
// keeps this one: opening the file again would make it wait for itself.
int held = -1;
bool stopped = false;

const char* setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

gid_t station_group() {
  const group* entry = getgrnam(STATION_LOCK_GROUP);
  return entry != nullptr ? entry->gr_gid : 0;
}

std::string user_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The commands that turn what stands at path into root's, group plugdev's, with mode; nothing
// when it is that already.
std::string mend_command(const std::string& path, const struct stat& st, unsigned mode) {
  std::string command;
  const gid_t group = station_group();
  if (st.st_uid != 0 || (group != 0 && st.st_gid != group)) {
    command = std::string("sudo chown root:") + STATION_LOCK_GROUP + " " + path;
  }
  if ((st.st_mode & 07777) != mode) {
    char chmod[32];
    snprintf(chmod, sizeof chmod, "sudo chmod %04o ", mode);
    command += (command.empty() ? "" : " && ") + std::string(chmod) + path;
  }
  return command;
}

std::string create_dir_command(const std::string& dir) {
  return std::string("sudo install -d -m 3770 -o root -g ") + STATION_LOCK_GROUP + " " + dir;
}

std::string create_file_command(const std::string& path) {
  return std::string("sudo install -m 0660 -o root -g ") + STATION_LOCK_GROUP + " /dev/null " + path;
}

// Root makes the directory so that only it and the station's group may create or hold the lock,
// and, as the directory is sticky, none of them may remove or rename a file that is not theirs.
bool create_dir(const std::string& dir) {
  if (geteuid() != 0) {
    fprintf(stderr, "The station lock directory %s does not exist.\n", dir.c_str());
    fprintf(stderr, "Create it: %s && %s\n", create_dir_command(dir).c_str(),
            create_file_command(dir + "/" + STATION_LOCK_FILE_NAME).c_str());
    return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "Cannot create the station lock directory %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Set after creation, so neither the umask nor a directory made meanwhile by someone else counts:
  // that one fails the owner check below.
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0) {
    if (fchown(fd, 0, station_group()) != 0 || fchmod(fd, 03770) != 0) {
      fprintf(stderr, "Cannot set up the station lock directory %s: %s\n", dir.c_str(), strerror(errno));
      close(fd);
      return false;
    }
  }
  if (fd >= 0) close(fd);
  return true;
}

bool in_station_group() {
  const gid_t group = station_group();
  if (group == 0 || getegid() == group) return group != 0;
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

// False when this user is one who may use the station, so the refusal has some other cause.
bool say_group_needed() {
  if (geteuid() == 0 || in_station_group()) return false;
  fprintf(stderr, "Only root and the members of group %s may use the station: as root, usermod -aG %s %s\n",
          STATION_LOCK_GROUP, STATION_LOCK_GROUP, user_name(geteuid()).c_str());
  return true;
}

void say_dir_unsafe(const std::string& dir, const struct stat& st) {
  fprintf(stderr, "The station lock directory %s is not safe: it must belong to root and group %s, mode 3770.\n",
          dir.c_str(), STATION_LOCK_GROUP);
  fprintf(stderr, "Fix it: %s\n", mend_command(dir, st, 03770).c_str());
}

// A directory the lock can be trusted in: not a link, and no one but its owner (root or this user)
// and its group may change what is in it; where the group may, only a file's owner may remove or
// rename the file, else one member could take the lock from under another's feet.
int open_dir(const std::string& dir, struct stat* st) {
  if (lstat(dir.c_str(), st) != 0) {
    if (errno != ENOENT) {
      fprintf(stderr, "Cannot use the station lock directory %s: %s\n", dir.c_str(), strerror(errno));
      return -1;
    }
    if (!create_dir(dir)) return -1;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOTDIR || error == ELOOP) {
      fprintf(stderr, "The station lock directory %s is not a directory (a link or a file is in its place).\n",
              dir.c_str());
      fprintf(stderr, "Remove it, then create it: sudo rm %s && %s && %s\n", dir.c_str(),
              create_dir_command(dir).c_str(), create_file_command(dir + "/" + STATION_LOCK_FILE_NAME).c_str());
    } else {
      fprintf(stderr, "Cannot use the station lock directory %s: %s\n", dir.c_str(), strerror(error));
      if (error == EACCES && !say_group_needed()) fprintf(stderr, "Fix it: %s\n", mend_command(dir, *st, 03770).c_str());
    }
    return -1;
  }
  if (fstat(fd, st) != 0) {
    fprintf(stderr, "Cannot use the station lock directory %s: %s\n", dir.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  const bool group_writable = (st->st_mode & S_IWGRP) != 0, sticky = (st->st_mode & S_ISVTX) != 0;
  // The directory of an earlier install, or one made by hand as it once said: its owner mends it.
  if (group_writable && !sticky && st->st_uid == geteuid() && st->st_gid == station_group() &&
      (st->st_mode & S_IWOTH) == 0 && fchmod(fd, (st->st_mode & 07777) | S_ISVTX) == 0) {
    st->st_mode |= S_ISVTX;
  }
  if ((st->st_uid != 0 && st->st_uid != geteuid()) || (st->st_mode & S_IWOTH) != 0 ||
      ((st->st_mode & S_IWGRP) != 0 && (st->st_mode & S_ISVTX) == 0)) {
    say_dir_unsafe(dir, *st);
    close(fd);
    return -1;
  }
  return fd;
}

// Another user's lock file may refuse writing; a read-only descriptor takes the lock all the same.
// Never through a link: a planted one must not send the lock, or the process id written into it,
// anywhere else. Only root, or the owner of the directory, makes the file: one made by a member
// would be that member's to remove or to close to the others.
int open_lock_file(int dir_fd, const struct stat& dir_st, const std::string& path) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const bool may_create = geteuid() == 0 || geteuid() == dir_st.st_uid;
  int fd = -1;
  for (;;) {
    fd = openat(dir_fd, STATION_LOCK_FILE_NAME, O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      const int refused = errno;
      fd = openat(dir_fd, STATION_LOCK_FILE_NAME, O_RDONLY | flags);
      if (fd < 0) errno = refused;
    }
    if (fd >= 0 || errno != ENOENT || !may_create) break;
    fd = openat(dir_fd, STATION_LOCK_FILE_NAME, O_RDWR | O_CREAT | O_EXCL | flags, 0660);
    // Made meanwhile by another run: that one is opened like any other.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      fprintf(stderr, "The station lock file %s is a symbolic link; it is not followed.\n", path.c_str());
      fprintf(stderr, "Remove it: sudo rm %s\n", path.c_str());
      return -1;
    }
    if (error == ENOENT) {
      fprintf(stderr, "The station lock file %s does not exist, and only root may make it.\n", path.c_str());
      const std::string dir = path.substr(0, path.rfind('/'));
      const std::string dir_mend = mend_command(dir, dir_st, 03770);
      fprintf(stderr, "Make it: %s%s%s\n", dir_mend.c_str(), dir_mend.empty() ? "" : " && ",
              create_file_command(path).c_str());
      return -1;
    }
    fprintf(stderr, "Cannot open the station lock file %s: %s\n", path.c_str(), strerror(error));
    struct stat st {};
    if ((error == EACCES || error == EPERM) && !say_group_needed() &&
        fstatat(dir_fd, STATION_LOCK_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fprintf(stderr, "Fix it: %s\n", mend_command(path, st, 0660).c_str());
    }
    return -1;
  }
  struct stat st {};
  // Another name of some other file would have our process id written over its content.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    fprintf(stderr, "The station lock file %s is not a plain file of its own (a device, a pipe or a hard link).\n",
            path.c_str());
    fprintf(stderr, "Remove it: sudo rm %s\n", path.c_str());
    close(fd);
    return -1;
  }
  const bool owner_trusted = st.st_uid == 0 || st.st_uid == dir_st.st_uid;
  if (!owner_trusted && geteuid() != 0) {
    fprintf(stderr,
            "The station lock file %s belongs to %s, who could remove it, or shut the others out, while a "
            "program holds it.\n",
            path.c_str(), user_name(st.st_uid).c_str());
    fprintf(stderr, "Fix it: %s\n", mend_command(path, st, 0660).c_str());
    close(fd);
    return -1;
  }
  // Root takes over a member's file where it stands: the one inode stays the lock for whoever
  // already waits on it or holds it.
  if (!owner_trusted || (geteuid() == 0 && st.st_uid == 0 && station_group() != 0 && st.st_gid != station_group())) {
    if (fchown(fd, 0, station_group() != 0 ? station_group() : st.st_gid) == 0) st.st_uid = 0;
  }
  // Whatever the umask: everyone who may use the station may wait on the lock it creates.
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0660 && fchmod(fd, 0660) != 0) {
    // The others will be told when they cannot open it.
  }
  return fd;
}

// True when the name still leads to the file fd locked: one removed or replaced while this
// process waited locks nothing the next program would look at.
bool still_named(int dir_fd, int fd) {
  struct stat named {}, held_file {};
  return fstatat(dir_fd, STATION_LOCK_FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held_file) == 0 &&
         named.st_dev == held_file.st_dev && named.st_ino == held_file.st_ino;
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

// The id recorded in the file, or 0 when it names no running process: a holder that could not
// write the file leaves the id of the one before it, and a program not of this suite writes none.
long recorded_holder(int fd) {
  char text[24] = {};
  if (pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
  char* end = nullptr;
  long pid = strtol(text, &end, 10);
  if (end == text || pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
  return pid;
}

// Who holds the flock on fd's file according to one read of /proc/locks, or 0 when it is not there.
long kernel_holder_once(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  FILE* locks = fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  char line[256];
  long found = 0;
  while (found == 0 && fgets(line, sizeof line, locks) != nullptr) {
    char type[16], mode[16];
    long pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    // Waiters' lines carry "->" where the type is, and do not match.
    if (sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%lu", type, mode, &pid, &major_number, &minor_number, &inode) ==
            6 &&
        strcmp(type, "FLOCK") == 0 && inode == st.st_ino && major_number == major(st.st_dev) &&
        minor_number == minor(st.st_dev)) {
      found = pid;
    }
  }
  fclose(locks);
  return found;
}

// /proc/locks comes a page at a time, and locks taken or dropped elsewhere between two pages can
// shift the holder's line past the reader: a few reads tell it on a busy machine too.
long kernel_holder(int fd) {
  long found = 0;
  for (int attempt = 0; attempt < 5 && found == 0; ++attempt) found = kernel_holder_once(fd);
  return found;
}

struct Holder {
  char text[64];
};

// One of ours records its id in the file; any other holder is named with its program as well.
Holder describe_holder(int fd) {
  Holder who;
  const long recorded = recorded_holder(fd);
  const long holder = kernel_holder(fd);
  if (holder > 0 && holder != recorded) {
    char name[20] = {};
    FILE* comm = fopen(("/proc/" + std::to_string(holder) + "/comm").c_str(), "re");
    if (comm != nullptr) {
      if (fgets(name, sizeof name, comm) != nullptr) name[strcspn(name, "\n")] = '\0';
      fclose(comm);
    }
    if (name[0] != '\0') {
      snprintf(who.text, sizeof who.text, "process %ld (%s)", holder, name);
    } else {
      snprintf(who.text, sizeof who.text, "process %ld", holder);
    }
  } else if (recorded > 0) {
    snprintf(who.text, sizeof who.text, "process %ld", recorded);
  } else {
    snprintf(who.text, sizeof who.text, "another process");
  }
  return who;
}

// waited counts on across files, so one removed meanwhile neither restarts the minute nor says it twice.
StationLock wait_for_lock(int fd, const std::string& path, unsigned& waited) {
  for (;; waited += STATION_LOCK_POLL_MS) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return StationLock::taken;
    if (errno != EWOULDBLOCK) {
      fprintf(stderr, "Cannot lock the station lock file %s: %s\n", path.c_str(), strerror(errno));
      return StationLock::failed;
    }
    // A stop cuts the pause short; the program then ends as it does on any stop.
    if (platform_stop_requested()) return StationLock::stopped;
    if (waited >= STATION_LOCK_WAIT_MS) {
      fprintf(stderr, "The weather station is in use by %s; giving up after %u seconds.\n",
              describe_holder(fd).text, STATION_LOCK_WAIT_MS / 1000);
      return StationLock::failed;
    }
    if (waited == 0) {
      fprintf(stderr, "Waiting for %s, which is using the weather station...\n", describe_holder(fd).text);
    }
    platform_sleep_ms(STATION_LOCK_POLL_MS);
  }
}

}  // namespace

std::string station_lock_dir() {
  const char* chosen = setting("QM4270_LOCK_DIR");
  return chosen != nullptr ? chosen : STATION_LOCK_SYSTEM_DIR;
}

std::string station_lock_path() { return station_lock_dir() + "/" + STATION_LOCK_FILE_NAME; }

StationLock station_lock_in(const std::string& dir, int* fd) {
  *fd = -1;
  const std::string path = dir + "/" + STATION_LOCK_FILE_NAME;
  struct stat dir_st {};
  const int dir_fd = open_dir(dir, &dir_st);
  if (dir_fd < 0) return StationLock::failed;
  unsigned waited = 0;
  StationLock result = StationLock::failed;
  for (;;) {
    const int file = open_lock_file(dir_fd, dir_st, path);
    if (file < 0) {
      result = StationLock::failed;
      break;
    }
    result = wait_for_lock(file, path, waited);
    if (result == StationLock::taken && still_named(dir_fd, file)) {
      record_holder(file);
      *fd = file;
      break;
    }
    close(file);
    if (result != StationLock::taken) break;
  }
  close(dir_fd);
  return result;
}

StationLock station_lock() {
  if (held >= 0) return StationLock::taken;
  if (stopped) return StationLock::stopped;
  const StationLock result = station_lock_in(station_lock_dir(), &held);
  stopped = result == StationLock::stopped;
  return result;
}
