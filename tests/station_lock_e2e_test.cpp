// Two programs at once on one station: the second waits for the first, and gives up after a minute.
// Root and the station's users share the one lock; others are refused with a message naming it;
// a daemon stopped while it waits ends cleanly.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_program.h"
#include "other_user.h"
#include "run_program.h"
#include "sim/test_image.h"

namespace fs = std::filesystem;

namespace {

// Who holds the lock and who waits, timed in real seconds: the dumps behind it on a console that
// answers at once, as a 50-ms link would make each one minutes long.
std::map<std::string, std::string> lock_env(const std::string& image) {
  std::map<std::string, std::string> env = sim_env(image);
  kind_console(env);
  return env;
}

const std::string BANNER =
    "QM4270 Memory Dumper v1.0\n"
    "\tFor Fine Offset QM4270-family weather stations\n"
    "\n";

std::string waiting(long pid) {
  return "Waiting for process " + std::to_string(pid) + ", which is using the weather station...\n";
}
std::string giving_up(long pid) {
  return "The weather station is in use by process " + std::to_string(pid) + "; giving up after 60 seconds.\n";
}

class StationInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("station-lock");
    image_path_ = dir_ + "/station.img";
    image_ = make_test_image({.kind = ImageKind::Empty});
    write_image(image_path_, image_);
  }
  void TearDown() override {
    if (first_.joinable()) first_.join();
  }

  ProgramRun dump_run(const std::string& output, std::map<std::string, std::string> env,
                      const std::vector<std::string>& as = {}) {
    ProgramRun run;
    run.argv = as;
    run.argv.insert(run.argv.end(), {dumper_, output});
    run.env = std::move(env);
    run.timeout_s = 90;
    return run;
  }

  // Starts a dumper whose station answers slowly (several seconds for the whole memory) and
  // returns its process id once it holds the station lock.
  long start_slow_dump(const std::string& output, std::map<std::string, std::string> env,
                       const std::vector<std::string>& as = {}) {
    env["QM4270_SIM_LATENCY_MS"] = "1";
    first_ = std::thread([this, run = dump_run(output, env, as)] { first_result_ = run_program(run); });
    // The holder is the process that recorded itself in the lock file and is dumping to output.
    long pid = wait_for_station_lock_holder(env, output, 20000);
    if (pid == 0) ADD_FAILURE() << "the first dumper never took the station lock";
    return pid;
  }

  const ProgramResult& first_result() {
    first_.join();
    return first_result_;
  }
  std::string image() const { return std::string(image_.begin(), image_.end()); }

  std::string dir_;
  std::string dumper_ = program_path("qm4270memdump");
  std::string image_path_;
  std::vector<uint8_t> image_;
  std::thread first_;
  ProgramResult first_result_;
};

TEST_F(StationInUse, SecondDumperWaitsForTheFirstThenDumps) {
  const std::string first_output = dir_ + "/first.bin", second_output = dir_ + "/second.bin";
  const long holder = start_slow_dump(first_output, lock_env(image_path_));
  ASSERT_GT(holder, 0);

  ProgramResult second = run_program(dump_run(second_output, lock_env(image_path_)));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, BANNER + "dumping to " + second_output + "...\nDump Complete.\n");
  EXPECT_EQ(second.err, waiting(holder));
  EXPECT_TRUE(read_file(second_output) == image());

  const ProgramResult& first = first_result();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(read_file(first_output) == image());
}

TEST_F(StationInUse, SecondDumperGivesUpAfterAMinuteAndLeavesNoFile) {
  const std::string first_output = dir_ + "/first.bin", second_output = dir_ + "/second.bin";
  const long holder = start_slow_dump(first_output, lock_env(image_path_));
  ASSERT_GT(holder, 0);

  // Its minute passes thirty times fast, well within the first dumper's read.
  ProgramResult second = run_program(dump_run(second_output, sim_env_fast(image_path_, 30)));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, BANNER + "dumping to " + second_output + "...\n");
  EXPECT_EQ(second.err, waiting(holder) + giving_up(holder));

  const ProgramResult& first = first_result();
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(read_file(first_output) == image());
  // Nothing of the second dumper's is left: neither its file nor a temporary one.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"first.bin", "station.img"}));
}

// Held by a process that is not one of ours (flock(1) writes no process id): named with its program.
TEST_F(StationInUse, AHolderThatIsNotOneOfOursIsNamedWithItsProgram) {
  std::map<std::string, std::string> env = sim_env_fast(image_path_, 30);
  const std::string lock_file = env.at("QM4270_LOCK_DIR") + "/qm4270.lock";
  ProgramRun hold;
  hold.argv = {"/usr/bin/flock", lock_file, "/bin/sleep", "30"};
  BackgroundProgram holder(hold, dir_, "flock");
  // flock(1) holds it once it runs its command.
  for (int tries = 0; tries < 500 && read_file("/proc/" + std::to_string(holder.pid()) + "/task/" +
                                               std::to_string(holder.pid()) + "/children").empty();
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string who = "process " + std::to_string(holder.pid()) + " (flock)";
  ProgramResult r = run_program(dump_run(dir_ + "/out.bin", env));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Waiting for " + who + ", which is using the weather station...\n"
                   "The weather station is in use by " + who + "; giving up after 60 seconds.\n");
  EXPECT_FALSE(fs::exists(dir_ + "/out.bin"));
}

// A stop request while the daemon waits for the lock is a clean stop: nothing was started.
TEST_F(StationInUse, ADaemonStoppedWhileItWaitsEndsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string output = dir_ + "/first-" + std::to_string(sig) + ".bin";
    const long holder = start_slow_dump(output, lock_env(image_path_));
    ASSERT_GT(holder, 0);
    ProgramRun run;
    run.argv = {program_path("qm4270dtest"), "-d", "weather@/nowhere:1", "-u", "nobody", "-s", "HOME"};
    run.env = lock_env(image_path_);
    BackgroundProgram daemon(run, dir_, "daemon-" + std::to_string(sig));
    const std::string waiting_line = waiting(holder);
    ASSERT_TRUE(daemon.wait_for_err(waiting_line, 10'000)) << daemon.err();
    const auto asked = std::chrono::steady_clock::now();
    daemon.signal(sig);
    ProgramResult r = daemon.wait(10'000);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Launch...\nDaemon started.\nOpen Device...\n" + waiting_line +
                         "Stopped on request; every stored batch is complete.\n");
    EXPECT_EQ(first_result().status, 0);
  }
}

// The one lock, whoever runs first: root and a member of the station's group wait for each other in
// the directory root made (under umask 077 too), and a user outside the group is refused with a
// message that names the directory and the fix. Runs as root, to make the other users.
TEST_F(StationInUse, RootAndTheStationsUsersShareOneLock) {
  const OtherUser user({"qm4270memdump"});
  if (!user.skip_reason().empty()) GTEST_SKIP() << user.skip_reason();
  const std::vector<std::string> member = user.as_member();
  const std::vector<std::string> outsider = user.as_outsider();
  const std::vector<std::string> root_umask_077 = {"/bin/sh", "-c", "umask 077 && exec \"$@\"", "sh"};
  // Everything but the lock directory open to the other users.
  dir_ = user.files();
  image_path_ = dir_ + "/station.img";
  write_image(image_path_, image_);
  ASSERT_EQ(chmod(image_path_.c_str(), 0644), 0);
  dumper_ = user.program("qm4270memdump");

  std::map<std::string, std::string> env = user.env(lock_env(image_path_));
  const std::string lock_dir = dir_ + "/lock";
  env["QM4270_LOCK_DIR"] = lock_dir;
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  };
  // The first run makes the directory, as root, under umask 077.
  const std::vector<Case> cases = {
      {"root, then a member of plugdev", root_umask_077, member},
      {"a member of plugdev, then root", member, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first_output = dir_ + "/first.bin", second_output = dir_ + "/second.bin";
    fs::remove(first_output);
    fs::remove(second_output);
    const long holder = start_slow_dump(first_output, env, c.first);
    ASSERT_GT(holder, 0);
    ProgramResult second = run_program(dump_run(second_output, env, c.second));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, waiting(holder));
    EXPECT_TRUE(read_file(second_output) == image());
    EXPECT_EQ(first_result().status, 0);
    EXPECT_EQ(first_result_.err, "");
    struct stat st {};
    ASSERT_EQ(stat(lock_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 03770u);
    EXPECT_EQ(st.st_gid, getgrnam("plugdev")->gr_gid);
    ASSERT_EQ(stat((lock_dir + "/qm4270.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }

  ProgramResult refused = run_program(dump_run(dir_ + "/third.bin", env, outsider));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Cannot use the station lock directory " + lock_dir + ": Permission denied\n"
                         "Only root and the members of group plugdev may use the station: as root, usermod -aG "
                         "plugdev nobody\n");
  EXPECT_FALSE(fs::exists(dir_ + "/third.bin"));
}

// Two members of the station's group and root. Each is an account made for the test, in a group of
// its own, so the messages name them as a user would see them; plugdev is given by setpriv.
class ThrowawayMembers {
 public:
  ThrowawayMembers() {
    const std::string stem = "qm4270t" + std::to_string(getpid());
    group_ = stem;
    if (!run({"/usr/sbin/groupadd", group_}, &why_)) return;
    for (const char* suffix : {"a", "b"}) {
      const std::string name = stem + suffix;
      if (!run({"/usr/sbin/useradd", "-M", "-N", "-g", group_, "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name},
               &why_)) {
        return;
      }
      names_.push_back(name);
    }
  }
  ~ThrowawayMembers() {
    std::string ignored;
    for (const std::string& name : names_) run({"/usr/sbin/userdel", name}, &ignored);
    run({"/usr/sbin/groupdel", group_}, &ignored);
  }
  ThrowawayMembers(const ThrowawayMembers&) = delete;
  ThrowawayMembers& operator=(const ThrowawayMembers&) = delete;

  bool made() const { return names_.size() == 2; }
  const std::string& why() const { return why_; }
  const std::string& name(size_t i) const { return names_[i]; }
  // The command prefix that runs a program as member i, in plugdev.
  std::vector<std::string> as(size_t i) const {
    const passwd* user = getpwnam(names_[i].c_str());
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
            "--groups=plugdev"};
  }

 private:
  // The account tools lock the account files; tests side by side may each be making theirs.
  static bool run(const std::vector<std::string>& argv, std::string* why) {
    for (int tries = 0; tries < 20; ++tries) {
      ProgramRun tool;
      tool.argv = argv;
      ProgramResult r = run_program(tool);
      if (r.status == 0) return true;
      *why = argv[0] + ": " + r.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string group_;
  std::vector<std::string> names_;
  std::string why_;
};

class StationLockMembers : public StationInUse {
 protected:
  void SetUp() override {
    StationInUse::SetUp();
    if (geteuid() != 0 || getgrnam("plugdev") == nullptr || access("/usr/bin/setpriv", X_OK) != 0 ||
        access("/usr/sbin/useradd", X_OK) != 0) {
      GTEST_SKIP() << "needs root, the group plugdev, setpriv and useradd to make members of the station's group";
    }
    members_ = std::make_unique<ThrowawayMembers>();
    if (!members_->made()) GTEST_SKIP() << "cannot make throwaway users: " << members_->why();
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(image_path_.c_str(), 0644), 0);
    ProgramRun probe;
    probe.argv = members_->as(0);
    probe.argv.insert(probe.argv.end(), {"/usr/bin/test", "-x", program_path("qm4270memdump"), "-a", "-r",
                                         sim_library_path(), "-a", "-r", image_path_});
    if (run_program(probe).status != 0) GTEST_SKIP() << "a throwaway user cannot reach the build tree";
  }

  // Who runs a program: member 0, member 1, or root.
  std::vector<std::string> as(int who) const { return who == ROOT ? std::vector<std::string>{} : members_->as(who); }
  std::string who_name(int who) const { return who == ROOT ? "root" : members_->name(who); }
  // A command line of the shell as who; its exit status.
  int shell(int who, const std::string& command) {
    ProgramRun run;
    run.argv = as(who);
    run.argv.insert(run.argv.end(), {"/bin/sh", "-c", command});
    return run_program(run).status;
  }
  // The lock directory made by hand as the mend commands say, without its file.
  std::string hand_made_lock_dir(const std::string& name) {
    const std::string lock_dir = dir_ + "/" + name;
    EXPECT_EQ(mkdir(lock_dir.c_str(), 0700), 0);
    EXPECT_EQ(chown(lock_dir.c_str(), 0, getgrnam("plugdev")->gr_gid), 0);
    EXPECT_EQ(chmod(lock_dir.c_str(), 03770), 0);
    return lock_dir;
  }
  // The lock directory and its file as root's first run makes them.
  std::string root_made_lock_dir(const std::string& name) {
    const std::string lock_dir = dir_ + "/" + name;
    std::map<std::string, std::string> env = lock_env(image_path_);
    env["QM4270_LOCK_DIR"] = lock_dir;
    EXPECT_EQ(run_program(dump_run(dir_ + "/made.bin", env)).status, 0);
    return lock_dir;
  }
  std::string lock_file_state(const std::string& lock_dir) {
    struct stat st {};
    if (lstat((lock_dir + "/qm4270.lock").c_str(), &st) != 0) return "missing";
    char text[64];
    snprintf(text, sizeof text, "%04o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return text;
  }

  static constexpr int ROOT = 2;
  std::unique_ptr<ThrowawayMembers> members_;
};

// Whoever holds the station, a member who is not the holder can neither remove nor rename the lock
// file nor make it anew as theirs with mode 0600; the next program, whoever runs it, waits for the
// holder and reads the station after it, and is kept out no longer.
TEST_F(StationLockMembers, NoMemberTakesTheLockAwayInAnyOrder) {
  const std::vector<std::pair<const char*, std::string>> attempts = {
      {"remove it", "rm -f \"$0\""},
      {"rename it", "mv -f \"$0\" \"$0.old\""},
      {"make it first with mode 0600", "rm -f \"$0\"; umask 077; set -C; : >\"$0\" || chmod 0600 \"$0\""},
  };
  const std::string packaged = "0660 0:" + std::to_string(getgrnam("plugdev")->gr_gid);
  for (int first = 0; first <= ROOT; ++first) {
    for (int second = 0; second <= ROOT; ++second) {
      if (first == second) continue;
      // The member that is not the holder: the second, unless root is.
      const int other = second != ROOT ? second : 1 - first;
      SCOPED_TRACE(who_name(first) + " holds, " + who_name(other) + " meddles, " + who_name(second) + " runs next");
      std::map<std::string, std::string> env = lock_env(image_path_);
      const std::string lock_dir = root_made_lock_dir("lock-" + std::to_string(first) + std::to_string(second));
      env["QM4270_LOCK_DIR"] = lock_dir;
      const std::string first_output = dir_ + "/first.bin", second_output = dir_ + "/second.bin";
      fs::remove(first_output);
      fs::remove(second_output);
      const long holder = start_slow_dump(first_output, env, as(first));
      ASSERT_GT(holder, 0);
      for (const auto& [what, command] : attempts) {
        SCOPED_TRACE(what);
        ProgramRun attempt;
        attempt.argv = as(other);
        attempt.argv.insert(attempt.argv.end(), {"/bin/sh", "-c", command, lock_dir + "/qm4270.lock"});
        EXPECT_NE(run_program(attempt).status, 0);
        EXPECT_EQ(lock_file_state(lock_dir), packaged);
      }
      ProgramResult next = run_program(dump_run(second_output, env, as(second)));
      EXPECT_EQ(next.status, 0);
      EXPECT_EQ(next.err, waiting(holder));
      EXPECT_TRUE(read_file(second_output) == image());
      EXPECT_EQ(first_result().status, 0);
      EXPECT_EQ(first_result_.err, "");
      EXPECT_TRUE(read_file(first_output) == image());
    }
  }
}

// A directory made by hand without its file: a member can make the file first, as theirs with
// mode 0600. Neither the other member nor its maker uses it, each told the mend; root takes it
// over where it stands, and from then on the two members and root share it.
TEST_F(StationLockMembers, AMembersOwnLockFileIsRefusedUntilRootTakesItOver) {
  const std::string lock_dir = hand_made_lock_dir("lock");
  const std::string file = lock_dir + "/qm4270.lock";
  ASSERT_EQ(shell(1, "umask 077 && : >" + file), 0);
  std::map<std::string, std::string> env = lock_env(image_path_);
  env["QM4270_LOCK_DIR"] = lock_dir;
  const std::string mend = "Fix it: sudo chown root:plugdev " + file + " && sudo chmod 0660 " + file + "\n";

  ProgramResult other = run_program(dump_run(dir_ + "/other.bin", env, as(0)));
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Cannot open the station lock file " + file + ": Permission denied\n" + mend);
  ProgramResult maker = run_program(dump_run(dir_ + "/maker.bin", env, as(1)));
  EXPECT_EQ(maker.status, 1);
  EXPECT_EQ(maker.err, "The station lock file " + file + " belongs to " + members_->name(1) +
                           ", who could remove it, or shut the others out, while a program holds it.\n" + mend);
  EXPECT_FALSE(fs::exists(dir_ + "/other.bin"));
  EXPECT_FALSE(fs::exists(dir_ + "/maker.bin"));

  // Root first, while it holds, the maker cannot take it back; then the members one after the other.
  const long holder = start_slow_dump(dir_ + "/root.bin", env);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(lock_file_state(lock_dir), "0660 0:" + std::to_string(getgrnam("plugdev")->gr_gid));
  EXPECT_NE(shell(1, "rm -f " + file + " || chmod 0600 " + file), 0);
  for (int who : {0, 1}) {
    SCOPED_TRACE(who_name(who));
    const std::string output = dir_ + "/member-" + std::to_string(who) + ".bin";
    ProgramResult r = run_program(dump_run(output, env, as(who)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, who == 0 ? waiting(holder) : "");
    EXPECT_TRUE(read_file(output) == image());
  }
  EXPECT_EQ(first_result().status, 0);
}

}  // namespace
