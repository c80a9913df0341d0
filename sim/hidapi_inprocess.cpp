#include "sim/hidapi_inprocess.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/hidapi_boundary.h"

namespace {

SimulatedStation* attached = nullptr;

// A station attached in-process belongs to this process alone, and so does its lock: test
// processes running side by side must not queue for the one system-wide station lock.
class OwnLockDir {
 public:
  OwnLockDir() {
    const char* temporary = std::getenv("TMPDIR");
    std::string name = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp");
    name += "/qm4270-lock-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) return;
    dir_ = name;
    setenv("QM4270_LOCK_DIR", dir_.c_str(), 1);
  }
  ~OwnLockDir() {
    // Forked children (death tests) end through here too; the directory is their parent's.
    if (dir_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
  pid_t owner_ = getpid();
};

OwnLockDir own_lock_dir;

}  // namespace

void sim_attach(SimulatedStation* station) { attached = station; }

SimulatedStation* sim_hidapi_station() { return attached; }
