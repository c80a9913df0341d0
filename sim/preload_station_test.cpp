// The preloaded station as a real program meets it: a bare hidapi client on the real libhidapi,
// run with libqm4270sim.so in LD_PRELOAD and the station described by the environment.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "run_program.h"
#include "sim/test_image.h"

namespace {

struct ProbeRun {
  int status = -1;
  std::string out, err;
};

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(SIM_TMP_DIR) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write_image(const std::vector<uint8_t>& image) { ::write_image(path("image.bin"), image); }
  // env: "NAME=value ..." for the probe alone (not the shell that starts it). In a sanitizer
  // build the preloaded library comes before the sanitizer runtime, which must be allowed.
  ProbeRun probe(const std::string& env, const std::string& steps) {
    std::string command = "LD_PRELOAD=" + std::string(SIM_LIBRARY) + " ASAN_OPTIONS=verify_asan_link_order=0 " + env +
                          " " + SIM_PROBE + " " + steps +
                          " 2>" + path("stderr");
    ProbeRun run;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = read_file(path("stderr"));
    return run;
  }
  std::string dir_;
};

TEST_F(PreloadTest, QuietStationDumpsAsItsImage) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{.kind = ImageKind::Wrapped, .live_record = 321});
  write_image(image);
  std::string env = "QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_LOG=" + path("log") +
                    " QM4270_SIM_SAVE=" + path("saved.bin");
  ProbeRun run = probe(env, "dump=" + path("dump.bin"));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::string expected(image.begin(), image.end());
  EXPECT_TRUE(read_file(path("dump.bin")) == expected);
  EXPECT_TRUE(read_file(path("saved.bin")) == expected);
  // The station's life on the real clock, then its count.
  long long started = 0, previous = 0, stopped = 0;
  long exchanges = 0;
  std::string log = read_file(path("log"));
  ASSERT_EQ(std::sscanf(log.c_str(), "started %lld %lld\nstopped %lld\nexchanges %ld\n", &started, &previous,
                        &stopped, &exchanges),
            4)
      << log;
  EXPECT_EQ(exchanges, 2048);
  EXPECT_LE(started, stopped);
  EXPECT_EQ(previous, started) << "live record 0 minutes in, at second 0 of its minute";
}

TEST_F(PreloadTest, NoStationWithoutAReadableImage) {
  ProbeRun unset = probe("QM4270_SIM_LOG=" + path("log"), "read=0");
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.err, "");
  ProbeRun missing = probe("QM4270_SIM_IMAGE=" + path("nowhere.bin"), "read=0");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "simulated station: cannot read image " + path("nowhere.bin") + "\n");
  EXPECT_EQ(read_file(path("log")), "exchanges 0\n");
}

TEST_F(PreloadTest, FaultsFromTheEnvironment) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{});
  write_image(image);
  std::ostringstream true_block;
  true_block << "32";
  for (int i = 0; i < 32; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", image[0x100 + i]);
    true_block << hex;
  }
  struct Case {
    const char* faults;
    int expect_status;
    std::string expect_out;
    std::string expect_err;
  } cases[] = {
      {"absent", 2, "no station\n", ""},
      {"writes-fail", 0, "-1", ""},
      {"short=3", 0, "12 ", ""},
      {"corrupt-first=1", 0, "32 ", ""},  // the first answer is altered
      {" never-stable , bogus ", 0, "32 ", "simulated station: unknown fault bogus\n"},
      {"clock-stopped", 0, true_block.str(), ""},
      {"late-reports=1200", 0, "24 ", ""},  // the first report misses the probe's 1000 ms
      {"corrupt-every=1", 0, "32 ", ""},
      {"slow-every=1:1200", 0, "24 ", ""},
      {"slow-every=1:300", 0, true_block.str(), ""},  // late, but within the time-out
      {"slow-every=2,slow-every=:5,slow-every=0:5", 0, true_block.str(),
       "simulated station: unknown fault slow-every=2\nsimulated station: unknown fault slow-every=:5\n"
       "simulated station: unknown fault slow-every=0:5\n"},
  };
  for (const Case& c : cases) {
    ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_FAULTS='" + c.faults + "'", "read=0x100");
    EXPECT_EQ(run.status, c.expect_status) << c.faults;
    EXPECT_EQ(run.out.substr(0, c.expect_out.size()), c.expect_out) << c.faults;
    EXPECT_EQ(run.err, c.expect_err) << c.faults;
    if (std::string(c.faults).find("corrupt") != std::string::npos || std::string(c.faults).find("never") != std::string::npos) {
      EXPECT_NE(run.out.substr(0, run.out.size() - 1), true_block.str()) << c.faults;
    }
  }
  ProbeRun corrupt = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_FAULTS=corrupt-first=1", "read=0x100 read=0x100");
  EXPECT_EQ(corrupt.out.substr(corrupt.out.find('\n') + 1), true_block.str() + "\n") << "the second read is true";
  ProbeRun every = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_FAULTS=corrupt-every=2",
                         "read=0x100 read=0x100 read=0x100");
  std::istringstream lines(every.out);
  std::string answers[3];
  for (std::string& answer : answers) std::getline(lines, answer);
  EXPECT_EQ(answers[0], true_block.str());
  EXPECT_NE(answers[1], true_block.str()) << "the second exchange is altered";
  EXPECT_EQ(answers[1].substr(0, 3), "32 ");
  EXPECT_EQ(answers[2], true_block.str());
}

TEST_F(PreloadTest, LogsTrueCompletionTimesOnTheRealClock) {
  // Interval 1, 59.7 s into the live record's first minute: it completes 0.3 s after start.
  write_image(make_test_image(ImageSpec{.records = 100, .interval = 1, .live_minutes = 0}));
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_SECONDS_INTO_MINUTE=59.7 QM4270_SIM_LOG=" +
                      path("log"),
                  "sleep=700 read=27");
  ASSERT_EQ(run.status, 0) << run.err;
  // Record count 101 (65 00), then the live record address of slot 100 (0x740: 40 07).
  EXPECT_EQ(run.out.substr(0, 18), "32 65 00 00 40 07 ") << run.out;
  long record = -1;
  long long completed_ms = 0;
  long long started = 0, previous = 0;
  std::string log = read_file(path("log"));
  ASSERT_EQ(std::sscanf(log.c_str(), "started %lld %lld\ncompleted %ld %lld\n", &started, &previous, &record,
                        &completed_ms),
            4)
      << log;
  EXPECT_EQ(previous, started - 59'700);
  EXPECT_EQ(record, 99);
  EXPECT_EQ(completed_ms, previous + 60'000);
  EXPECT_GE(completed_ms, before + 300);
  EXPECT_LT(completed_ms, before + 300 + 2000);
  EXPECT_NE(log.find("\nexchanges 1\n"), std::string::npos) << log;
}

TEST_F(PreloadTest, AStationCarriesOnFromAnAbsoluteAnchor) {
  // Interval 1: completed 59.9 s before now by the anchor, the live record completes 0.1 s in.
  write_image(make_test_image(ImageSpec{.records = 100, .interval = 1, .live_minutes = 0}));
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  const long long anchor = now - 59'900;
  ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_SECONDS_INTO_MINUTE=5" +
                           " QM4270_SIM_PREVIOUS_COMPLETION_MS=" + std::to_string(anchor) + " QM4270_SIM_LOG=" + path("log"),
                       "sleep=600 read=27");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 18), "32 65 00 00 40 07 ") << run.out;
  long long started = 0, previous = 0, completed_ms = 0;
  long record = -1;
  std::string log = read_file(path("log"));
  ASSERT_EQ(std::sscanf(log.c_str(), "started %lld %lld\ncompleted %ld %lld\n", &started, &previous, &record,
                        &completed_ms),
            4)
      << log;
  EXPECT_EQ(previous, anchor) << "the anchor wins over the seconds into the minute";
  EXPECT_EQ(record, 99);
  EXPECT_EQ(completed_ms, anchor + 60'000);
}

}  // namespace
