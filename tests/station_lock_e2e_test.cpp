// Two programs at once on one station: the second waits for the first, and gives up after a minute.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

  ProgramRun dump_run(const std::string& output, std::map<std::string, std::string> env) {
    ProgramRun run;
    run.argv = {program_path("qm4270memdump"), output};
    run.env = std::move(env);
    run.timeout_s = 90;
    return run;
  }

  // Starts a dumper whose station answers slowly (several seconds for the whole memory) and
  // returns its process id once it holds the station lock.
  long start_slow_dump(const std::string& output) {
    std::map<std::string, std::string> env = sim_env(image_path_);
    env["QM4270_SIM_LATENCY_MS"] = "1";
    first_ = std::thread([this, run = dump_run(output, env)] { first_result_ = run_program(run); });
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
  std::string image_path_;
  std::vector<uint8_t> image_;
  std::thread first_;
  ProgramResult first_result_;
};

TEST_F(StationInUse, SecondDumperWaitsForTheFirstThenDumps) {
  const std::string first_output = dir_ + "/first.bin", second_output = dir_ + "/second.bin";
  const long holder = start_slow_dump(first_output);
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
  const long holder = start_slow_dump(first_output);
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

}  // namespace
