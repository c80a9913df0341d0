// The station lock between processes. The lock is held until a process ends, so this test
// process takes it only through station_lock_file; the other programs, and every use of
// station_lock and station_open, run in forked children.

#include "station/station_lock.h"

#include <gtest/gtest.h>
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
    int fd = station_lock_file(path_.c_str());
    std::string messages = testing::internal::GetCapturedStderr();
    return Wait{fd, messages, platform_clock().now_ms() - start};
  }

  VirtualClock clock_{START_MS};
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
  EXPECT_EQ(wait.messages, waiting("another process") + giving_up("another process"));
  EXPECT_EQ(read_file(path_), std::to_string(ended) + "\n");
}

TEST_F(StationLockTest, ALockDirectoryThatDoesNotExistFailsTheLock) {
  const std::string missing = dir_ + "/missing";
  setenv("QM4270_LOCK_DIR", missing.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(station_lock());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot open the station lock file " + missing + "/qm4270.lock: No such file or directory\n");
}

}  // namespace
