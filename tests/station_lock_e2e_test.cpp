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
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "background_program.h"
#include "other_user.h"
#include "run_program.h"
#include "sim/test_image.h"

namespace fs = std::filesystem;

namespace {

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
  const long holder = start_slow_dump(first_output, sim_env(image_path_));
  ASSERT_GT(holder, 0);

  ProgramResult second = run_program(dump_run(second_output, sim_env(image_path_)));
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
  const long holder = start_slow_dump(first_output, sim_env(image_path_));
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
    const long holder = start_slow_dump(output, sim_env(image_path_));
    ASSERT_GT(holder, 0);
    ProgramRun run;
    run.argv = {program_path("qm4270dtest"), "-d", "weather@/nowhere:1", "-u", "nobody", "-s", "HOME"};
    run.env = sim_env(image_path_);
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

  std::map<std::string, std::string> env = user.env(sim_env(image_path_));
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
    EXPECT_EQ(st.st_mode & 07777, 02770u);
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

}  // namespace
