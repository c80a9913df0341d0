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
#include "station_truth.h"

namespace {

// Wall-clock milliseconds since the epoch, the scale of the absolute times in the station's log
// and settings, so the tests can add to them and compare them directly.
int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one run of the probe left behind. A status of -1 means the probe did not exit by itself,
// for example because a signal ended it.
struct ProbeRun {
  int status = -1;
  std::string out, err;
};

// Each test writes an image into its own directory, runs the probe one or more times as a separate
// process, and judges the station by the probe's output and by the files the preloaded library
// leaves there.
class PreloadTest : public ::testing::Test {
 protected:
  // The directory is emptied first because the station appends to its log: lines left from an
  // earlier run would be counted as further station runs.
  void SetUp() override {
    dir_ = std::string(SIM_TMP_DIR) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The leading :: reaches the free function; without it the name would find this member instead.
  void write_image(const std::vector<uint8_t>& image) { ::write_image(path("image.bin"), image); }
  // env: "NAME=value ..." for the probe alone (not the shell that starts it). In a sanitizer
  // build the preloaded library comes before the sanitizer runtime, which must be allowed.
  // The settings are shown one at a time on the console of old, unless real is set.
  ProbeRun probe(const std::string& env, const std::string& steps, bool real = false) {
    // These settings go before env in the command. The shell applies assignments from left to
    // right, so a test that names one of them again, such as QM4270_SIM_POINTER_DELAY_S=1,
    // overrides the zero given here.
    const std::string kind = real ? "" :
        "QM4270_SIM_POINTER_DELAY_S=0 QM4270_SIM_STILL_WEATHER=0 QM4270_SIM_EXCHANGE_MS=0 QM4270_SIM_DRIFT_PPM=0 ";
    // The pipe carries standard output alone, so standard error goes to a file. The redirection
    // truncates that file, so err holds the messages of this run and none from an earlier probe.
    std::string command = "LD_PRELOAD=" + std::string(SIM_LIBRARY) + " ASAN_OPTIONS=verify_asan_link_order=0 " + kind + env +
                          " " + SIM_PROBE + " " + steps +
                          " 2>" + path("stderr");
    ProbeRun run;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
    // Closing the pipe waits for the probe to end, so the error file, the log and any saved image
    // are complete before a test reads them.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = read_file(path("stderr"));
    return run;
  }
  std::string dir_;
};

// A dump that ends before the first sensor receive and the first log write must return the image
// byte for byte, both over the link and in the memory saved at the end.
TEST_F(PreloadTest, QuietStationDumpsAsItsImage) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{.kind = ImageKind::Wrapped, .live_record = 321});
  write_image(image);
  std::string env = "QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_LOG=" + path("log") +
                    " QM4270_SIM_SAVE=" + path("saved.bin");
  ProbeRun run = probe(env, "dump=" + path("dump.bin"));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::string expected(image.begin(), image.end());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary images.
  EXPECT_TRUE(read_file(path("dump.bin")) == expected);
  EXPECT_TRUE(read_file(path("saved.bin")) == expected);
  // The station's life on the real clock, then its count.
  long long started = 0, previous = 0, stopped = 0;
  long exchanges = 0;
  std::string log = read_file(path("log"));
  // All four values are found only if the stop and the count directly follow the start line, so
  // this also shows that no record was completed during the dump.
  ASSERT_EQ(std::sscanf(log.c_str(), "started %lld %lld\nstopped %lld\nexchanges %ld\n", &started, &previous,
                        &stopped, &exchanges),
            4)
      << log;
  // One exchange yields 32 bytes and 2048 * 32 = 65536, the whole range of a 16-bit address. A
  // repeated read would raise the count.
  EXPECT_EQ(exchanges, 2048);
  EXPECT_LE(started, stopped);
  EXPECT_EQ(previous, started) << "live record 0 minutes in, at second 0 of its minute";
}

// An image that is not named is passed over in silence, while one that is named but cannot be read
// is reported. In both cases the probe finds no station and exits with 2.
TEST_F(PreloadTest, NoStationWithoutAReadableImage) {
  ProbeRun unset = probe("QM4270_SIM_LOG=" + path("log"), "read=0");
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.err, "");
  ProbeRun missing = probe("QM4270_SIM_IMAGE=" + path("nowhere.bin"), "read=0");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "simulated station: cannot read image " + path("nowhere.bin") + "\n");
  // The first probe alone was given a log. With no station there is no start or stop to record,
  // just the count.
  EXPECT_EQ(read_file(path("log")), "exchanges 0\n");
}

TEST_F(PreloadTest, FaultsFromTheEnvironment) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{});
  write_image(image);
  // The probe's line for an unaltered read of 0x100: the number of bytes received, then the bytes
  // in hex, without the line end.
  std::ostringstream true_block;
  true_block << "32";
  for (int i = 0; i < 32; ++i) {
    // Room for a space, two hex digits and the terminating zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", image[0x100 + i]);
    true_block << hex;
  }
  // expect_out is compared as a prefix, so a case can check the byte count alone, while expect_err
  // must match completely.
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
    // The quotes keep a fault list with spaces in one piece; the shell would otherwise split "
    // never-stable , bogus " into separate words.
    ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_FAULTS='" + c.faults + "'", "read=0x100");
    EXPECT_EQ(run.status, c.expect_status) << c.faults;
    // Counts follow from the probe's four reads of up to 8 bytes. With short=3 they give 4 * 3 =
    // 12. With an answer 1200 ms late the first read times out at 1000 ms, the second gets its
    // report 200 ms later, and three reports make 24.
    EXPECT_EQ(run.out.substr(0, c.expect_out.size()), c.expect_out) << c.faults;
    EXPECT_EQ(run.err, c.expect_err) << c.faults;
    // An altered answer still has its full 32 bytes, so the prefix "32 " cannot tell it from a
    // true one. The whole line, less its line end, must differ.
    if (std::string(c.faults).find("corrupt") != std::string::npos || std::string(c.faults).find("never") != std::string::npos) {
      EXPECT_NE(run.out.substr(0, run.out.size() - 1), true_block.str()) << c.faults;
    }
  }
  // corrupt-first counts consecutive reads of the same address, so both steps must read 0x100: the
  // first is altered and the second is not.
  ProbeRun corrupt = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_FAULTS=corrupt-first=1", "read=0x100 read=0x100");
  EXPECT_EQ(corrupt.out.substr(corrupt.out.find('\n') + 1), true_block.str() + "\n") << "the second read is true";
  // corrupt-every counts exchanges whatever their address: of three, number 2 alone is divisible
  // by 2.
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
  // Taken before the probe starts, so it is a lower bound for the station's start.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The sleep passes the completion at 0.3 s with 0.4 s to spare. The pointer delay is zero here,
  // so the read already sees the next slot live.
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
  // The live record holds 0 minutes, so the last completion lies just the 59.7 s before the start.
  // The equality is exact because probe sets the drift to zero.
  EXPECT_EQ(previous, started - 59'700);
  EXPECT_EQ(record, 99);
  // The station catches up on its events when it is next called, but stamps them with the moment
  // they were due, so the log shows 60 s exactly and not the time of the read.
  EXPECT_EQ(completed_ms, previous + 60'000);
  EXPECT_GE(completed_ms, before + 300);
  // The 2 s allow for the time the shell and the probe take to start.
  EXPECT_LT(completed_ms, before + 300 + 2000);
  // The line ends on both sides keep a count such as 11 or 10 from matching. The sleep step makes
  // no exchange.
  EXPECT_NE(log.find("\nexchanges 1\n"), std::string::npos) << log;
}

TEST_F(PreloadTest, AStationCarriesOnFromAnAbsoluteAnchor) {
  // Interval 1: completed 59.9 s before now by the anchor, the live record completes 0.1 s in.
  write_image(make_test_image(ImageSpec{.records = 100, .interval = 1, .live_minutes = 0}));
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  const long long anchor = now - 59'900;
  // Both settings are given on purpose. By the 5 seconds alone the record would complete 55 s
  // after start, far beyond the 600 ms sleep, so the new count in the read already depends on the
  // anchor.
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

TEST_F(PreloadTest, PointerDelayFromTheEnvironmentAndTheMomentsInTheLog) {
  // Interval 1, 59.7 s in: the log write 0.3 s after start, the pointer move 1 s later. The reads
  // at 0.7 s and 1.7 s see the record count and live address before and after the move.
  write_image(make_test_image(ImageSpec{.records = 100, .interval = 1, .live_minutes = 0}));
  ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_SECONDS_INTO_MINUTE=59.7" +
                           " QM4270_SIM_POINTER_DELAY_S=1 QM4270_SIM_LOG=" + path("log"),
                       "sleep=700 read=27 sleep=1000 read=27");
  ASSERT_EQ(run.status, 0) << run.err;
  // Slot 99 was completed 0.4 s before this read, yet the count is still 0x64 = 100 and the
  // address 0x730: both change with the pointer move, not with the log write.
  EXPECT_EQ(run.out.substr(0, 18), "32 64 00 00 30 07 ") << "slot 99 still live: " << run.out;
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, 18), "32 65 00 00 40 07 ") << "slot 100 live: " << run.out;
  std::vector<StationRun> runs = station_runs(read_file(path("log")));
  ASSERT_EQ(runs.size(), 1u);
  const StationRun& r = runs[0];
  ASSERT_EQ(r.completions.size(), 1u);
  const int64_t write = r.completions[0].second;
  EXPECT_EQ(write, r.previous_completion_ms + 60'000);
  ASSERT_EQ(r.moves.size(), 1u);
  EXPECT_EQ(r.moves[0], std::make_pair(100, write + 1000));
  // Both reads fall in the log write's window, which lasts until 3 s after the move.
  ASSERT_EQ(r.busy.size(), 2u);
  // No sensor moment is near, since the first receive comes 48 s after start. Offsets count from
  // the log write even for the read after the move, here about 400 and 1400 ms.
  for (const BusyLine& b : r.busy) {
    EXPECT_FALSE(b.sensor);
    EXPECT_EQ(b.offset_ms, b.start_ms - write);
  }
  EXPECT_GT(r.busy[0].offset_ms, 0);
  EXPECT_LT(r.busy[0].offset_ms, 1000);
  EXPECT_GT(r.busy[1].offset_ms, 1000);
  EXPECT_EQ(r.busy_exchanges, 2);
  EXPECT_EQ(r.sensor_phase_ms, r.started_ms + 48'000) << "the default phase, handed on";
  // -1 stands for a station that did not lock up.
  EXPECT_EQ(r.locked_ms, -1);
}

// Told nothing of its timing, the station is a real console: its clock runs fast, the pointer
// moves 4 s after the log write, and every exchange takes time on the link.
TEST_F(PreloadTest, UntoldTheStationIsARealConsole) {
  write_image(make_test_image(ImageSpec{.records = 100, .interval = 1, .live_minutes = 0}));
  // The last argument leaves out the simplified settings. The log write falls at about 0.5 s and
  // the move at 4.5 s, so the reads at about 1 s and 5 s lie on either side of the move.
  ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_SECONDS_INTO_MINUTE=59.5" +
                           " QM4270_SIM_LOG=" + path("log"),
                       "sleep=1000 read=27 sleep=4000 read=27", true);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 18), "32 64 00 00 30 07 ") << "slot 99 complete, not moved yet: " << run.out;
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, 18), "32 65 00 00 40 07 ") << "slot 100 live: " << run.out;
  std::vector<StationRun> runs = station_runs(read_file(path("log")));
  ASSERT_EQ(runs.size(), 1u);
  const StationRun& r = runs[0];
  ASSERT_EQ(r.completions.size(), 1u);
  ASSERT_EQ(r.moves.size(), 1u);
  // Measured on the computer's clock. At 50 ppm, the largest drift the station accepts, a console
  // minute is about 3 ms short, 59,997 ms, which leaves the lower bound room for rounding.
  const int64_t minute = r.completions[0].second - r.previous_completion_ms;
  EXPECT_LT(minute, 60'000) << "a console running fast";
  EXPECT_GT(minute, 59'990) << "by tens of ppm";
  // The delay runs on the console's clock: at 50 ppm its 4000 ms last 3999.8 ms here, and both
  // moments are rounded to whole milliseconds.
  EXPECT_NEAR(static_cast<double>(r.moves[0].second - r.completions[0].second), 4000, 1);
  EXPECT_GE(r.stopped_ms - r.started_ms, 5000 + 2 * 50) << "two exchanges of 50 ms";
}

TEST_F(PreloadTest, SensorPhaseStillWeatherAndDriftFromTheEnvironment) {
  write_image(make_test_image(ImageSpec{}));
  struct Case {
    const char* what;
    std::string env;
    int64_t anchor_ms, receive_ms;  // after now: the phase given, and the receive the first read is near
    bool changed;
  } cases[] = {
      {"a receive 1.5 s in", "", 1500, 1500, true},
      {"in still weather", "QM4270_SIM_STILL_WEATHER=1", 1500, 1500, false},
      // 1800 receives on from an anchor a day ago: 4.32 s sooner on a console 50 ppm fast, so at
      // -1 s instead of 3.32 s, where the first read would not have been near it.
      {"drifting", "QM4270_SIM_DRIFT_PPM=50", 3320 - 86'400'000, -1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is appended to, and each case expects to find a single run in it.
    std::filesystem::remove(path("log"));
    // Taken anew for each case, since a case lasts over 2 s and the first read must come less than
    // 3 s from the receive to count as busy.
    const int64_t now = unix_ms();
    ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_LOG=" + path("log") +
                             " QM4270_SIM_SENSOR_MS=" + std::to_string(now + c.anchor_ms) + " " + c.env,
                         "read=0x100 sleep=2000 read=0x100");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<StationRun> runs = station_runs(read_file(path("log")));
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_FALSE(runs[0].busy.empty());
    EXPECT_TRUE(runs[0].busy[0].sensor);
    // A busy line gives the exchange's start and its distance from the receive, so the difference
    // is the moment of the receive itself.
    EXPECT_NEAR(static_cast<double>(runs[0].busy[0].start_ms - runs[0].busy[0].offset_ms), static_cast<double>(now + c.receive_ms), 1);
    EXPECT_EQ(runs[0].sensor_phase_ms, now + c.anchor_ms) << "handed on as given";
    // A receive 1 s before now precedes the station's start and the next one is 47 s away, so the
    // drifting case has none to log in its 2 s.
    if (c.receive_ms > 0) {
      ASSERT_EQ(runs[0].receives.size(), 1u);
      // In still weather the receive still takes place and is logged; what it lacks is a change of
      // the readings.
      EXPECT_EQ(runs[0].receives[0], std::make_pair(now + c.receive_ms, c.changed));
    }
  }
}

TEST_F(PreloadTest, ExchangeTimeFromTheEnvironment) {
  write_image(make_test_image(ImageSpec{}));
  // 5 s an exchange, its reports 1.25 s apart: the probe's four reads, 1000 ms each at most, get two.
  ProbeRun slow = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_EXCHANGE_MS=5000", "read=0x100");
  // The reports come at 1250, 2500, 3750 and 5000 ms. The first read gives up at 1000, the second
  // gets a report at 1250, the third gives up at 2250 and the fourth gets one at 2500: 2 * 8 = 16
  // bytes.
  EXPECT_EQ(slow.out.substr(0, 3), "16 ") << slow.out;
  auto began = std::chrono::steady_clock::now();
  ProbeRun quick = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_EXCHANGE_MS=400", "read=0x100");
  EXPECT_EQ(quick.out.substr(0, 3), "32 ") << quick.out;
  // The last of the four reports arrives 400 ms after the command, so a full answer cannot take
  // less.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
}

TEST_F(PreloadTest, BadSettingsAreNamedAndLeftAtTheirDefaults) {
  write_image(make_test_image(ImageSpec{}));
  // These come after the values probe sets and replace them. Two lie just outside their limits, 30
  // s of pointer delay and 50 ppm of drift; the others are malformed, negative or out of range.
  ProbeRun run = probe("QM4270_SIM_IMAGE=" + path("image.bin") +
                           " QM4270_SIM_POINTER_DELAY_S=31 QM4270_SIM_DRIFT_PPM=-51 QM4270_SIM_STILL_WEATHER=x"
                           " QM4270_SIM_EXCHANGE_MS=-1 QM4270_SIM_FAULTS=lockup=2,lockup=0.5:x,lockup=",
                       "read=0x100");
  EXPECT_EQ(run.out.substr(0, 3), "32 ");
  // The whole text is compared, so the order counts too: the faults as listed, then the settings
  // in the station's own order, not that of the command line.
  EXPECT_EQ(run.err,
            "simulated station: unknown fault lockup=2\nsimulated station: unknown fault lockup=0.5:x\n"
            "simulated station: unknown fault lockup=\n"
            "simulated station: bad setting QM4270_SIM_EXCHANGE_MS=-1\n"
            "simulated station: bad setting QM4270_SIM_POINTER_DELAY_S=31\n"
            "simulated station: bad setting QM4270_SIM_STILL_WEATHER=x\n"
            "simulated station: bad setting QM4270_SIM_DRIFT_PPM=-51\n");
}

TEST_F(PreloadTest, ALockedUpConsoleStaysLockedInTheNextProcess) {
  write_image(make_test_image(ImageSpec{}));
  // A receive at start: the first read is inside its window.
  const std::string station = "QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_SENSOR_MS=" +
                              std::to_string(unix_ms()) + " QM4270_SIM_LOG=" + path("log");
  // A probability of 1 locks at the first busy exchange and 0 at none. With 1:60000 a lockup is
  // possible from 60 s after start, which this short run does not reach.
  struct Case {
    const char* faults;
    bool locks;
  } cases[] = {{"lockup=1", true}, {"lockup=0", false}, {"lockup=1:60000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::filesystem::remove(path("log"));
    ProbeRun run = probe(station + " QM4270_SIM_FAULTS=" + c.faults, "read=0x100 read=0x100");
    ASSERT_EQ(run.status, 0) << run.err;
    // The exchange that causes the lockup was sent to a console not yet locked, so its answer
    // still comes; the silence begins with the next command.
    EXPECT_EQ(run.out.substr(0, 3), "32 ") << "the exchange in the window is answered";
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, 3), c.locks ? "0 0" : "32 ") << "and then nothing";
    std::vector<StationRun> runs = station_runs(read_file(path("log")));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].locked_ms >= 0, c.locks);
    if (!c.locks) continue;
    // The lockup bears the start time of the exchange that caused it, the same value as in its
    // busy line.
    EXPECT_EQ(runs[0].locked_ms, runs[0].busy.at(0).start_ms);
    // The settings that carry this run's station on must include the lock and the sensor phase.
    auto env = continued_station(runs[0], 1);
    EXPECT_EQ(env["QM4270_SIM_LOCKED"], "1");
    EXPECT_EQ(env["QM4270_SIM_SENSOR_MS"], std::to_string(runs[0].sensor_phase_ms));
    // No fault is named here, so the silence can come from the carried lock alone. The log is kept
    // this time, so the new run is added as the second.
    ProbeRun next = probe("QM4270_SIM_IMAGE=" + path("image.bin") + " QM4270_SIM_LOCKED=1 QM4270_SIM_LOG=" + path("log"),
                          "read=0x100");
    EXPECT_EQ(next.out.substr(0, 3), "0 0");
    runs = station_runs(read_file(path("log")));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].locked_ms, runs[1].started_ms) << "locked from its start, and says so for the next";
  }
}

}  // namespace
