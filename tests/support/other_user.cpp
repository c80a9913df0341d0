/*
 * The constructor does all the work: it checks that this process may switch users, copies the
 * programs and the simulator library, makes the directories and then tries the copies as nobody.
 * What stands in the way is kept in skip_reason_, which a test must look at before using anything
 * else. The other methods only build paths, command prefixes and environments from the directory
 * and ids found there.
 */
#include "other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* STATION_GROUP = "plugdev";
constexpr const char* SIM_COPY = "libqm4270sim.so";

}  // namespace

OtherUser::OtherUser(const std::vector<std::string>& programs) {
  const passwd* nobody = getpwnam("nobody");
  const group* station = getgrnam(STATION_GROUP);
  if (geteuid() != 0 || nobody == nullptr || station == nullptr || access(SETPRIV, X_OK) != 0) {
    skip_reason_ = "needs root, the user nobody, the group plugdev and setpriv to run programs as other users";
    return;
  }
  uid_ = nobody->pw_uid;
  gid_ = nobody->pw_gid;

  // Outside the build tree, whose parents may be closed to other users.
  std::string templ = (fs::temp_directory_path() / "qm4270-other-user-XXXXXX").string();
  // mkdtemp fills in the X's in place, so templ is the real path only afterwards. On failure dir_
  // stays empty and the destructor has nothing to remove.
  if (mkdtemp(templ.data()) == nullptr) {
    skip_reason_ = "cannot make a directory in " + fs::temp_directory_path().string() + " for the other user";
    return;
  }
  dir_ = templ;
  // mkdtemp makes the directory with mode 0700, which would shut nobody out.
  chmod(dir_.c_str(), 0755);
  const fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
  for (const std::string& name : programs) {
    fs::copy_file(program_path(name), program(name));
    fs::permissions(program(name), executable);
  }
  fs::copy_file(sim_library_path(), dir_ + "/" + SIM_COPY);
  fs::permissions(dir_ + "/" + SIM_COPY, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
  mkdir(files().c_str(), 0777);
  // mkdir's mode is cut by the umask and chmod's is not: under umask 022 the 0777 above gives only
  // 0755.
  chmod(files().c_str(), 0777);
  // As the system's lock directory is: root's and the station group's.
  const std::string lock = dir_ + "/lock";
  mkdir(lock.c_str(), 0700);
  if (!make_system_lock_dir(lock)) throw std::runtime_error("cannot make " + lock + " the station lock directory");
  // Each run makes its own state directory in it, as a user new to the machine would.
  const std::string state = dir_ + "/state";
  mkdir(state.c_str(), 0700);
  // The sticky bit lets any user add a directory here but not remove another user's.
  chmod(state.c_str(), 01777);

  // What the directory's parents or its file system (noexec) may still deny is found by trying.
  for (const std::string& name : programs) {
    ProgramRun probe;
    probe.argv = as_member();
    probe.argv.insert(probe.argv.end(), {program(name), "--version"});
    probe.timeout_s = 30;
    const ProgramResult r = run_program(probe);
    if (r.status != 0) {
      skip_reason_ = "nobody cannot run " + program(name) + ": " + r.err;
      return;
    }
  }
  ProgramRun probe;
  probe.argv = as_member();
  // The read test runs as nobody, since root's own check would pass whatever the permissions are.
  probe.argv.insert(probe.argv.end(), {"/usr/bin/test", "-r", dir_ + "/" + SIM_COPY});
  if (run_program(probe).status != 0) skip_reason_ = "nobody cannot read " + dir_ + "/" + SIM_COPY;
}

OtherUser::~OtherUser() {
  // The error code keeps remove_all from throwing out of a destructor.
  if (dir_.empty() || getenv("QM4270_KEEP_TEST_FILES")) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string OtherUser::program(const std::string& name) const { return dir_ + "/" + name; }

std::vector<std::string> OtherUser::as_member() const {
  return {SETPRIV, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
          std::string("--groups=") + STATION_GROUP};
}

// Differs from as_member only in the supplementary groups, so a different outcome is due to the
// station's group.
std::vector<std::string> OtherUser::as_outsider() const {
  return {SETPRIV, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
}

std::map<std::string, std::string> OtherUser::env(std::map<std::string, std::string> env) const {
  // Only the library's path within LD_PRELOAD is replaced, so other libraries preloaded with it
  // stay.
  std::string& preload = env["LD_PRELOAD"];
  const std::string original = sim_library_path();
  if (const size_t at = preload.find(original); at != std::string::npos) {
    preload.replace(at, original.size(), dir_ + "/" + SIM_COPY);
  }
  env["QM4270_LOCK_DIR"] = dir_ + "/lock";
  // Counted over all objects in the process, so runs get state/1, state/2 and so on and share no
  // state.
  static int runs = 0;
  env["XDG_STATE_HOME"] = dir_ + "/state/" + std::to_string(++runs);
  return env;
}
