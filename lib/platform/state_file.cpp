/*
 * Picks a directory for the running user from the environment, and reads and replaces small files
 * there. A StateLocation goes through state_path for a read, or straight into state_file_write,
 * which hands on its reason when no directory was found. Both directions open first and then check
 * owner and mode on the descriptor, so a rename in between cannot swap what was checked. Failures
 * come back as a phrase in reason, and nothing is kept between calls.
 */
#include "platform/state_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/replacement_file.h"

namespace {

// Null and "" both fail here, so a result of getenv can be passed in untested.
bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string error_text(int error) { return strerror(error); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // Takes over fd. A negative one from a failed open is kept, so get() < 0 is the test for failure
  // and the destructor closes nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, the second time perhaps after another open had been
  // given it.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates each missing directory of path, mode 0700 whatever the umask; those that exist are
// left as they are.
bool make_directories(const std::string& path, std::string& reason) {
  // The search starts at 1 to skip the root's slash. For /a/b the prefixes are /a and then, with
  // end at npos, /a/b itself.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    // A doubled or trailing slash gives a prefix such as /a/, whose directory the step before has
    // dealt with.
    if (!prefix.empty() && prefix.back() != '/') {
      // EEXIST passes without a look at what exists: a plain file at the name makes the next
      // mkdir, or the caller's open with O_DIRECTORY, fail with ENOTDIR.
      if (mkdir(prefix.c_str(), 0700) == 0) {
        Fd made(open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0 || fchmod(made.get(), 0700) != 0) {
          reason = "cannot create the directory " + prefix + ": " + error_text(errno);
          return false;
        }
      } else if (errno != EEXIST) {
        reason = "cannot create the directory " + prefix + ": " + error_text(errno);
        return false;
      }
    }
    if (end == std::string::npos) return true;
  }
}

}  // namespace

StateLocation state_location_from(const char* state_directory, const char* xdg_state_home, const char* home,
                                  const char* user_home) {
  StateLocation location;
  if (state_directory != nullptr) {
    // "/a:/b" gives "/a". ":/b" gives "", which is not absolute, so the choice moves on to
    // XDG_STATE_HOME and not to "/b".
    std::string first(state_directory, strcspn(state_directory, ":"));
    if (absolute(first.c_str())) {
      location.directory = first;
      return location;
    }
  }
  if (absolute(xdg_state_home)) {
    location.directory = std::string(xdg_state_home) + "/qm4270";
  } else if (absolute(home)) {
    location.directory = std::string(home) + "/.local/state/qm4270";
  } else if (absolute(user_home)) {
    location.directory = std::string(user_home) + "/.local/state/qm4270";
  } else {
    location.reason = "there is no home directory to keep it in (set HOME or XDG_STATE_HOME)";
  }
  return location;
}

StateLocation state_location() {
  const char* home = getenv("HOME");
  const char* user_home = nullptr;
  // The user database is asked only when HOME is of no use, and even then STATE_DIRECTORY or
  // XDG_STATE_HOME may win over its answer.
  if (!absolute(home)) {
    const passwd* user = getpwuid(geteuid());
    if (user != nullptr) user_home = user->pw_dir;
  }
  return state_location_from(getenv("STATE_DIRECTORY"), getenv("XDG_STATE_HOME"), home, user_home);
}

// The directory must have been found: an empty one would give "/name", a path in the root.
std::string state_path(const StateLocation& location, std::string_view name) {
  return location.directory + "/" + std::string(name);
}

StateRead state_file_read(const std::string& path) {
  StateRead out;
  // Non-blocking, so a pipe planted at the name cannot hold the program up.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // The status is still missing, its default. ENOENT also covers a directory absent on the way
    // to the file.
    if (errno == ENOENT) return out;
    out.status = StateReadStatus::refused;
    out.reason = errno == ELOOP ? "it is a symbolic link" : "it cannot be read: " + error_text(errno);
    return out;
  }
  // Refused holds from here until the whole text has been read, so an early return need only set a
  // reason.
  out.status = StateReadStatus::refused;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    out.reason = "it cannot be read: " + error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.reason = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    out.reason = "it belongs to user " + std::to_string(st.st_uid);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    out.reason = "it is writable by others";
  } else if (st.st_size > static_cast<off_t>(STATE_FILE_MAX_BYTES)) {
    out.reason = "it is larger than " + std::to_string(STATE_FILE_MAX_BYTES) + " bytes";
  }
  if (!out.reason.empty()) return out;

  // One byte more than allowed, to notice a file that grew since fstat.
  std::string text(STATE_FILE_MAX_BYTES + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    // A read may bring less than was asked for, so it is repeated until end of file or a full
    // buffer.
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.reason = "it cannot be read: " + error_text(errno);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > STATE_FILE_MAX_BYTES) {
    out.reason = "it is larger than " + std::to_string(STATE_FILE_MAX_BYTES) + " bytes";
    return out;
  }
  text.resize(got);
  out.status = StateReadStatus::found;
  out.text = std::move(text);
  return out;
}

StateWrite state_file_write(const StateLocation& location, std::string_view name, std::string_view text) {
  StateWrite out;
  if (location.directory.empty()) {
    out.reason = location.reason;
    return out;
  }
  // Checked before any directory is made, so a text that is too long leaves no trace.
  if (text.size() > STATE_FILE_MAX_BYTES) {
    out.reason = "it would be larger than " + std::to_string(STATE_FILE_MAX_BYTES) + " bytes";
    return out;
  }
  const std::string& directory = location.directory;
  if (!make_directories(directory, out.reason)) return out;
  // Checked and written through one descriptor, so the directory checked is the one written.
  Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) {
    out.reason = "cannot open the directory " + directory + ": " + error_text(errno);
    return out;
  }
  // A directory of root's passes here; whether this user may create a file in it shows when the
  // file is opened.
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    out.reason = "the directory " + directory + " belongs to user " + std::to_string(st.st_uid);
    return out;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    out.reason = "the directory " + directory + " is writable by others";
    return out;
  }

  const std::string target = directory + "/" + std::string(name);
  ReplacementFile file;
  if (!file.open(dir.get(), std::string(name), "wb")) {
    out.reason = "cannot write " + target + ": " + error_text(errno);
    return out;
  }
  // The umask may have taken bits from 0600 (never added any).
  if (fchmod(file.fd(), 0600) != 0 || fwrite(text.data(), 1, text.size(), file.stream()) != text.size() ||
      !file.commit()) {
    out.reason = "cannot write " + target + ": " + error_text(errno);
    return out;
  }
  out.ok = true;
  return out;
}
