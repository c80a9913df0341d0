#pragma once
// The console's remembered timing in a directory of the test's own, never the user's: made with
// the object, XDG_STATE_HOME pointed at it (STATE_DIRECTORY, which would come first, unset), and
// removed with everything in it when the object goes, however the test ends.

#include <cstdlib>
#include <filesystem>
#include <string>

class PrivateStateDirectory {
 public:
  explicit PrivateStateDirectory(const std::string& tag) : path_("/tmp/qm4270-" + tag + "-XXXXXX") {
    if (mkdtemp(path_.data()) == nullptr) abort();
    setenv("XDG_STATE_HOME", path_.c_str(), 1);
    unsetenv("STATE_DIRECTORY");
  }
  ~PrivateStateDirectory() { std::filesystem::remove_all(path_); }
  PrivateStateDirectory(const PrivateStateDirectory&) = delete;
  PrivateStateDirectory& operator=(const PrivateStateDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
