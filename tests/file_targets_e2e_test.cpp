// The files the programs are given: a pipe with nothing at its other end, and an empty path, fail
// at once with a message that says why, before the station is read and without writing anything;
// a pipe that has a reader (standard output into another program) is written as before.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim/test_image.h"

namespace fs = std::filesystem;

namespace {

const std::string NOBODY_READS = "a pipe that nothing reads from, or a device that is not there";

TEST(FileTargets, APipeWithNoOtherEndOrAnEmptyPathFailsAtOnce) {
  const std::string dir = make_temp_dir("file-targets");
  const std::string image = dir + "/station.img", log = dir + "/station.log", fifo = dir + "/fifo";
  write_image(image, make_test_image({.kind = ImageKind::Partial, .records = 50}));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dumping = "QM4270 Memory Dumper v1.0\n\tFor Fine Offset QM4270-family weather stations\n\n";
  const std::string reading = "QM4270 Memory Dump Reader v1.0\n\tFor Fine Offset QM4270-family weather stations\n\n";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string out_start;  // what standard output begins with
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the CSV file a pipe", {program_path("qm4270"), "-f", fifo}, "",
       "Failed to open file.\nCannot write '" + fifo + "': " + NOBODY_READS + "\n"},
      {"the CSV file empty", {program_path("qm4270"), "-f", ""}, "",
       "Failed to open file.\nCannot write '': the path is empty\n"},
      {"the dump target a pipe", {program_path("qm4270memdump"), fifo}, dumping + "dumping to " + fifo + "...\n",
       "Cannot create " + fifo + ": " + NOBODY_READS + "\n"},
      {"the dump target empty", {program_path("qm4270memdump"), ""}, dumping + "dumping to ...\n",
       "Cannot create : the path is empty\n"},
      {"the image a pipe", {program_path("qm4270readdump"), fifo}, reading,
       "Failed to open " + fifo + ": not a regular file\n"},
      {"the image empty", {program_path("qm4270readdump"), ""}, reading, "Failed to open : the path is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run;
    run.argv = c.argv;
    run.env = sim_env(image);
    run.env["QM4270_SIM_LOG"] = log;
    run.timeout_s = 10;
    fs::remove(log);
    ProgramResult r = run_program(run);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_EQ(r.err, c.err);
    EXPECT_LE(sim_log_exchanges(read_file(log)), 0) << "the station was read";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fifo", "station.img"}));
  }
}

TEST(FileTargets, APipeThatHasAReaderIsWrittenAsBefore) {
  // As in qm4270 -f /dev/stdout | wc -l: standard output is a pipe the test reads.
  const std::string dir = make_temp_dir("file-targets");
  const std::string image = dir + "/station.img";
  write_image(image, make_test_image({.kind = ImageKind::Partial, .records = 50}));
  ProgramRun run;
  run.argv = {program_path("qm4270"), "-f", "/dev/stdout"};
  run.env = sim_env_fast(image, 30);
  run.timeout_s = 60;
  ProgramResult r = run_program(run);
  EXPECT_EQ(r.status, 0) << r.err;
  // The header and a line for each of the 49 completed records, among the progress lines.
  EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 50) << r.out;
}

}  // namespace
