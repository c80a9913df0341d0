// The station lock between processes. The lock is held until a process ends, so this test
// process takes it only through station_lock_file; the other programs, and every use of
// station_lock and station_open, run in forked children.

#include "station/station_lock.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/stop_request.h"
#include "sim/hidapi_inprocess.h"
#include "sim/simulated_station.h"
#include "sim/virtual_clock.h"
#include "station/station_link.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t START_MS = 1'700'000'000'000;

// Another program: a child process that runs take, reports whether it got that far, and keeps
// whatever it took until it is ended.
class OtherProgram {
 public:
  explicit OtherProgram(const std::function<void()>& take) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) ADD_FAILURE() << "pipe failed";
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      take();
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0) _exit(2);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    took_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~OtherProgram() { end(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool took() const { return took_; }
  // Ends the process, and with it its hold on the lock.
  void end() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool took_ = false;
};

std::string process(pid_t pid) { return "process " + std::to_string(pid); }
std::string waiting(const std::string& holder) {
  return "Waiting for " + holder + ", which is using the weather station...\n";
}
std::string giving_up(const std::string& holder) {
  return "The weather station is in use by " + holder + "; giving up after 60 seconds.\n";
}
// The whole of text, as a death test's pattern.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string own_name() {
  std::string name = read_file("/proc/self/comm");
  return name.substr(0, name.find('\n'));
}

// What a piece of a test did in a child process: for what sets process-wide state (a stop request,
// another user's ids) or takes the lock for good.
struct Outcome {
  int status;
  std::string err;
};
Outcome in_child(const std::function<int()>& body) {
  char name[] = "/tmp/qm4270-lock-err-XXXXXX";
  const int err = mkstemp(name);
  unlink(name);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err, 2);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string text(4096, '\0');
  const ssize_t got = pread(err, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  close(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// Gives up root's rights for the rest of the process, keeping the station's group when asked.
bool become_nobody(bool with_group) {
  const gid_t group = getgrnam(STATION_LOCK_GROUP) != nullptr ? getgrnam(STATION_LOCK_GROUP)->gr_gid : 65534;
  const gid_t groups[] = {group};
  return setgroups(with_group ? 1 : 0, groups) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

class StationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* temporary = getenv("TMPDIR");
    std::string name = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp");
    name += "/qm4270-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
    path_ = dir_ + "/qm4270.lock";
    setenv("QM4270_LOCK_DIR", dir_.c_str(), 1);
    platform_set_clock(&clock_);
  }
  void TearDown() override {
    platform_set_clock(nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  struct Wait {
    int fd;
    std::string messages;
    int64_t waited_ms;
  };
  // This process trying for the lock, on whatever clock is installed.
  Wait wait_for_lock() {
    const int64_t start = platform_clock().now_ms();
    testing::internal::CaptureStderr();
    int fd = -1;
    result_ = station_lock_in(dir_, &fd);
    std::string messages = testing::internal::GetCapturedStderr();
    return Wait{fd, messages, platform_clock().now_ms() - start};
  }

  VirtualClock clock_{START_MS};
  StationLock result_ = StationLock::failed;
  std::string dir_;
  std::string path_;
};

using StationLockDeathTest = StationLockTest;

TEST_F(StationLockTest, WaitsAMinuteForTheHolderThenGivesUp) {
  OtherProgram holder([] { station_lock(); });
  ASSERT_TRUE(holder.took());
  Wait wait = wait_for_lock();
  EXPECT_EQ(wait.fd, -1);
  EXPECT_EQ(wait.waited_ms, 60000);
  EXPECT_EQ(wait.messages, waiting(process(holder.pid())) + giving_up(process(holder.pid())));
}

TEST_F(StationLockTest, TakesTheLockAtTheFirstTryAfterTheHolderEnds) {
  OtherProgram holder([] { station_lock(); });
  ASSERT_TRUE(holder.took());
  const pid_t holder_pid = holder.pid();
  // The holder ends during the third pause.
  class EndingClock : public VirtualClock {
   public:
    EndingClock(OtherProgram& program) : VirtualClock(START_MS), program_(program) {}
    void sleep_ms(unsigned ms) override {
      VirtualClock::sleep_ms(ms);
      if (++pauses == 3) program_.end();
    }
    int pauses = 0;

   private:
    OtherProgram& program_;
  } clock(holder);
  platform_set_clock(&clock);

  Wait wait = wait_for_lock();
  EXPECT_GE(wait.fd, 0);
  EXPECT_EQ(clock.pauses, 3);
  EXPECT_EQ(wait.waited_ms, 1500);
  EXPECT_EQ(wait.messages, waiting(process(holder_pid)));
  EXPECT_EQ(read_file(path_), std::to_string(getpid()) + "\n");
  if (wait.fd >= 0) close(wait.fd);
}

TEST_F(StationLockTest, ReopeningTheStationNeitherWaitsForItselfNorLetsGo) {
  OtherProgram program([this] {
    SimulatedStation station(std::vector<uint8_t>(STATION_MEMORY_SIZE), clock_.sim_time());
    sim_attach(&station);
    station_open();
    station_close();
    station_open();
    station_close();
    sim_attach(nullptr);
    if (clock_.now_ms() != START_MS) _exit(3);
  });
  ASSERT_TRUE(program.took());
  Wait wait = wait_for_lock();
  EXPECT_EQ(wait.fd, -1);
  EXPECT_EQ(wait.messages, waiting(process(program.pid())) + giving_up(process(program.pid())));
}

TEST_F(StationLockDeathTest, StationOpenWaitsForTheLockBeforeLookingForTheStation) {
  OtherProgram holder([] { station_lock(); });
  ASSERT_TRUE(holder.took());
  sim_attach(nullptr);  // and no station: the lock comes first all the same
  const std::string who = process(holder.pid());
  EXPECT_EXIT(if (!station_open()) exit(1), ::testing::ExitedWithCode(1), exactly(waiting(who) + giving_up(who)));
}

TEST_F(StationLockTest, ALockFileThatCannotBeWrittenStillLocks) {
  // Left by a holder that has ended; whoever cannot write the file leaves that id behind.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  std::ofstream(path_) << ended << "\n";
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);

  // Another user's file, as far as the holder is concerned.
  OtherProgram holder([] {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    station_lock();
  });
  ASSERT_TRUE(holder.took());
  Wait wait = wait_for_lock();
  EXPECT_EQ(wait.fd, -1);
  // The kernel still knows the holder; as the file does not name it, its program is named too.
  const std::string who = process(holder.pid()) + " (" + own_name() + ")";
  EXPECT_EQ(wait.messages, waiting(who) + giving_up(who));
  EXPECT_EQ(read_file(path_), std::to_string(ended) + "\n");
}

TEST_F(StationLockTest, AStopRequestEndsTheWaitWithoutGivingUp) {
  OtherProgram holder([] { station_lock(); });
  ASSERT_TRUE(holder.took());
  Outcome outcome = in_child([this] {
    class StoppingClock : public VirtualClock {
     public:
      StoppingClock() : VirtualClock(START_MS) {}
      void sleep_ms(unsigned ms) override {
        VirtualClock::sleep_ms(ms);
        if (++pauses == 3) platform_request_stop();
      }
      int pauses = 0;
    } clock;
    platform_set_clock(&clock);
    Wait wait = wait_for_lock();
    fputs(wait.messages.c_str(), stderr);
    if (result_ != StationLock::stopped || wait.fd != -1 || wait.waited_ms != 1500) return 3;
    // Once stopped, the process does not start waiting again.
    return station_lock() == StationLock::stopped && clock.pauses == 3 ? 0 : 4;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, waiting(process(holder.pid())));
}

TEST_F(StationLockTest, AHolderThatIsNotOneOfOursIsNamed) {
  // As flock(1) would hold it: a lock, and no process id in the file.
  OtherProgram holder([this] {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0660);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(3);
  });
  ASSERT_TRUE(holder.took());
  Wait wait = wait_for_lock();
  EXPECT_EQ(wait.fd, -1);
  const std::string who = process(holder.pid()) + " (" + own_name() + ")";
  EXPECT_EQ(wait.messages, waiting(who) + giving_up(who));
}

TEST_F(StationLockTest, AFileRemovedWhileThisProcessWaitsIsNotTheLockItTakes) {
  OtherProgram holder([] { station_lock(); });
  ASSERT_TRUE(holder.took());
  const pid_t holder_pid = holder.pid();
  // The file goes in the second pause, its holder in the third: the lock then taken on the old
  // file would be one no later program looks at.
  class RemovingClock : public VirtualClock {
   public:
    RemovingClock(OtherProgram& program, std::string path)
        : VirtualClock(START_MS), program_(program), path_(std::move(path)) {}
    void sleep_ms(unsigned ms) override {
      VirtualClock::sleep_ms(ms);
      ++pauses;
      if (pauses == 2) unlink(path_.c_str());
      if (pauses == 3) program_.end();
    }
    int pauses = 0;

   private:
    OtherProgram& program_;
    std::string path_;
  } clock(holder, path_);
  platform_set_clock(&clock);

  Wait wait = wait_for_lock();
  ASSERT_GE(wait.fd, 0);
  EXPECT_EQ(wait.waited_ms, 1500);
  EXPECT_EQ(wait.messages, waiting(process(holder_pid)));
  struct stat named {}, locked {};
  ASSERT_EQ(stat(path_.c_str(), &named), 0);
  ASSERT_EQ(fstat(wait.fd, &locked), 0);
  EXPECT_EQ(named.st_ino, locked.st_ino);
  EXPECT_EQ(read_file(path_), std::to_string(getpid()) + "\n");
  // And the next program waits for this one.
  OtherProgram next([] {
    if (station_lock() == StationLock::taken) _exit(3);
  });
  EXPECT_TRUE(next.took());
  close(wait.fd);
}

// Each case sets up the lock directory at dir (a name in the test's own directory) and says
// what a run must print; a run that takes the lock prints nothing.
struct PlantedCase {
  const char* name;
  std::function<void(const std::string& dir, const std::string& victim)> plant;
  std::function<std::string(const std::string& dir)> message;
};

TEST_F(StationLockTest, APlantedDirectoryOrFileNeitherRedirectsNorBlocksTheLock) {
  auto lock_file = [](const std::string& dir) { return dir + "/qm4270.lock"; };
  auto remove_it = [](const std::string& path) { return "Remove it: sudo rm " + path + "\n"; };
  const std::vector<PlantedCase> cases = {
      {"a link in place of the directory",
       [](const std::string& dir, const std::string& victim) { fs::create_directory_symlink(fs::path(victim).parent_path(), dir); },
       [](const std::string& dir) {
         return "The station lock directory " + dir + " is not a directory (a link or a file is in its place).\n"
                "Remove it, then create it: sudo rm " + dir + " && sudo install -d -m 3770 -o root -g plugdev " +
                dir + " && sudo install -m 0660 -o root -g plugdev /dev/null " + dir + "/qm4270.lock\n";
       }},
      {"a directory anyone may write",
       [](const std::string& dir, const std::string&) {
         fs::create_directory(dir);
         chmod(dir.c_str(), 01777);
       },
       [](const std::string& dir) {
         return "The station lock directory " + dir + " is not safe: it must belong to root and group plugdev, mode 3770.\n"
                "Fix it: sudo chown root:plugdev " + dir + " && sudo chmod 3770 " + dir + "\n";
       }},
      {"a symbolic link as the lock file",
       [&](const std::string& dir, const std::string& victim) {
         fs::create_directory(dir);
         fs::create_symlink(victim, lock_file(dir));
       },
       [&](const std::string& dir) {
         return "The station lock file " + lock_file(dir) + " is a symbolic link; it is not followed.\n" +
                remove_it(lock_file(dir));
       }},
      {"a hard link as the lock file",
       [&](const std::string& dir, const std::string& victim) {
         fs::create_directory(dir);
         fs::create_hard_link(victim, lock_file(dir));
       },
       [&](const std::string& dir) {
         return "The station lock file " + lock_file(dir) +
                " is not a plain file of its own (a device, a pipe or a hard link).\n" + remove_it(lock_file(dir));
       }},
      {"a pipe as the lock file",
       [&](const std::string& dir, const std::string&) {
         fs::create_directory(dir);
         mkfifo(lock_file(dir).c_str(), 0660);
       },
       [&](const std::string& dir) {
         return "The station lock file " + lock_file(dir) +
                " is not a plain file of its own (a device, a pipe or a hard link).\n" + remove_it(lock_file(dir));
       }},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases.data());
    const std::string victim = dir_ + "/victim-" + std::to_string(&c - cases.data());
    std::ofstream(victim) << "someone's data\n";
    c.plant(dir, victim);
    Outcome outcome = in_child([&] {
      int fd = -1;
      return station_lock_in(dir, &fd) == StationLock::failed && fd == -1 ? 0 : 3;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, c.message(dir));
    EXPECT_EQ(read_file(victim), "someone's data\n");
  }
}

// Root makes the missing directory for everyone who may use the station, whatever its umask;
// anyone else is told the command. Rows that need another user run only as root.
TEST_F(StationLockTest, TheLockDirectoryIsMadeByRootForTheStationsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the directory is root's to make, and other users are made from root";
  const gid_t plugdev = getgrnam(STATION_LOCK_GROUP) != nullptr ? getgrnam(STATION_LOCK_GROUP)->gr_gid : 0;
  if (plugdev == 0) GTEST_SKIP() << "no group " << STATION_LOCK_GROUP << " on this system";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string dir = dir_ + "/lock";

  Outcome user_first = in_child([&] {
    if (!become_nobody(true)) return 5;
    int fd = -1;
    return station_lock_in(dir, &fd) == StationLock::failed ? 0 : 3;
  });
  EXPECT_EQ(user_first.status, 0);
  EXPECT_EQ(user_first.err, "The station lock directory " + dir + " does not exist.\n"
                            "Create it: sudo install -d -m 3770 -o root -g plugdev " + dir +
                            " && sudo install -m 0660 -o root -g plugdev /dev/null " + dir + "/qm4270.lock\n");

  Outcome root = in_child([&] {
    umask(077);
    int fd = -1;
    return station_lock_in(dir, &fd) == StationLock::taken ? 0 : 3;
  });
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, plugdev);
  ASSERT_EQ(stat((dir + "/qm4270.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, plugdev);

  struct UserCase {
    const char* name;
    bool in_group;
    StationLock result;
    std::string err;
  };
  const std::vector<UserCase> users = {
      {"a member of the station's group", true, StationLock::taken, ""},
      {"a user outside it", false, StationLock::failed,
       "Cannot use the station lock directory " + dir + ": Permission denied\n"
       "Only root and the members of group plugdev may use the station: as root, usermod -aG plugdev nobody\n"},
  };
  for (const UserCase& u : users) {
    SCOPED_TRACE(u.name);
    Outcome outcome = in_child([&] {
      if (!become_nobody(u.in_group)) return 5;
      int fd = -1;
      return station_lock_in(dir, &fd) == u.result ? 0 : 3;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, u.err);
  }
}

// A lock directory or file left as a member must not use it: a member is told the commands that
// mend it as it stands; root mends what it owns, or takes a member's file over where it stands,
// and the member then takes the lock.
TEST_F(StationLockTest, AMemberIsToldTheMendOfWhatStandsAndRootMendsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the directories are root's, and a member is made from root";
  const group* station = getgrnam(STATION_LOCK_GROUP);
  if (station == nullptr) GTEST_SKIP() << "no group " << STATION_LOCK_GROUP << " on this system";
  const gid_t plugdev = station->gr_gid;
  constexpr uid_t STRANGER = 4'000'017;  // a member's file; no account needed
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    unsigned dir_mode;
    gid_t dir_group;
    bool file;
    uid_t file_owner;
    gid_t file_group;
    unsigned file_mode;
    std::function<std::string(const std::string& dir, const std::string& file)> told;
  };
  const std::vector<Case> cases = {
      {"a directory made by hand, without the file", 0755, 0, false, 0, 0, 0,
       [](const std::string& dir, const std::string& file) {
         return "The station lock file " + file + " does not exist, and only root may make it.\n"
                "Make it: sudo chown root:plugdev " + dir + " && sudo chmod 3770 " + dir +
                " && sudo install -m 0660 -o root -g plugdev /dev/null " + file + "\n";
       }},
      {"an earlier install's directory, without the sticky bit", 02770, plugdev, true, 0, plugdev, 0660,
       [](const std::string& dir, const std::string&) {
         return "The station lock directory " + dir + " is not safe: it must belong to root and group plugdev, mode 3770.\n"
                "Fix it: sudo chmod 3770 " + dir + "\n";
       }},
      {"root's file, closed to the group", 03770, plugdev, true, 0, 0, 0600,
       [](const std::string&, const std::string& file) {
         return "Cannot open the station lock file " + file + ": Permission denied\n"
                "Fix it: sudo chown root:plugdev " + file + " && sudo chmod 0660 " + file + "\n";
       }},
      {"a member's file, open to the group", 03770, plugdev, true, STRANGER, plugdev, 0660,
       [](const std::string&, const std::string& file) {
         return "The station lock file " + file + " belongs to " + std::to_string(STRANGER) +
                ", who could remove it, or shut the others out, while a program holds it.\n"
                "Fix it: sudo chown root:plugdev " + file + "\n";
       }},
      {"a member's file made first with mode 0600", 03770, plugdev, true, STRANGER, plugdev, 0600,
       [](const std::string&, const std::string& file) {
         return "Cannot open the station lock file " + file + ": Permission denied\n"
                "Fix it: sudo chown root:plugdev " + file + " && sudo chmod 0660 " + file + "\n";
       }},
  };
  auto member_takes = [](const std::string& dir) {
    return in_child([dir] {
      if (!become_nobody(true)) return 5;
      int fd = -1;
      return station_lock_in(dir, &fd) == StationLock::taken ? 0 : 3;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases.data());
    const std::string file = dir + "/qm4270.lock";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, c.dir_group), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
    if (c.file) {
      std::ofstream(file) << "";
      ASSERT_EQ(chown(file.c_str(), c.file_owner, c.file_group), 0);
      ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    }

    Outcome member = member_takes(dir);
    EXPECT_EQ(member.status, 3);
    EXPECT_EQ(member.err, c.told(dir, file));

    Outcome root = in_child([dir] {
      int fd = -1;
      return station_lock_in(dir, &fd) == StationLock::taken ? 0 : 3;
    });
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.err, "");
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, plugdev);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // Root adds the sticky bit where the group may write; a directory it may not is left as made.
    EXPECT_EQ(st.st_mode & 07777, c.dir_mode == 02770 ? 03770u : c.dir_mode);

    Outcome after = member_takes(dir);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.err, "");
  }
}

}  // namespace
