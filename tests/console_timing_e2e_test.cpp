// The programs for real against a console as real ones are: its pointer moves seconds after the
// log write, an exchange takes 50 ms, and it may lock its USB side up. The synchronisation started
// inside the pointer window, a full-ring update kept off the busy windows, and a console that
// stopped answering named in every program.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "memory_view.h"

namespace {

using std::chrono::milliseconds;

constexpr int SPEEDUP = 30;
constexpr int64_t TOLERANCE_MS = 2500;
const char* const LOCKED_CONSOLE =
    "The weather station stopped answering: its console may have locked up on USB, which these consoles\n"
    "do now and then. It goes on working, but answers again only after its power has been removed:\n"
    "take out its batteries and unplug its USB cable for a few seconds, then run the program again.\n";

int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ConsoleTimingE2e : public DaemonE2e {
 protected:
  // A one-minute station whose live record 99 is complete (its count at the interval) and was
  // completed offset_ms before the program starts: its pointer moves delay_ms after that.
  std::map<std::string, std::string> inside_pointer_window(int64_t delay_ms, int64_t offset_ms) {
    anchor_ms_ = now_ms() - offset_ms;
    std::map<std::string, std::string> env = sim_env_fast(image(partial_station(100, 1, 1)), SPEEDUP);
    env["QM4270_SIM_PREVIOUS_COMPLETION_MS"] = std::to_string(anchor_ms_);
    env["QM4270_SIM_POINTER_DELAY_S"] = std::to_string(static_cast<double>(delay_ms) / 1000.0);
    env["QM4270_SIM_EXCHANGE_MS"] = "50";
    env["QM4270_SIM_LOG"] = log_path();
    env["QM4270_SIM_SAVE"] = saved_path();
    return env;
  }
  // What the station completed: slot 99 at the anchor, each earlier one a minute before the next
  // (the image's records are a minute apart), and whatever the log says came after.
  std::vector<Completion> truth() const {
    std::vector<Completion> all;
    for (int slot = 0; slot <= 99; ++slot) all.push_back({slot, anchor_ms_ - (99 - slot) * 60'000});
    for (const Completion& c : logged_completions(station_runs(read_file(log_path())))) all.push_back(c);
    return all;
  }
  void expect_true_stamps(const std::string& program) {
    const std::vector<StoredSample> records = stored();
    EXPECT_GE(records.size(), 100u) << program;
    const TruthCheck check = check_against_truth(records, truth(), anchor_ms_ + 1, TOLERANCE_MS);
    EXPECT_TRUE(check.clean()) << program << "\n" << check.problems;
    EXPECT_EQ(check.matched, records.size()) << program;
    EXPECT_LE(check.worst_error_ms, TOLERANCE_MS) << program;
  }

  int64_t anchor_ms_ = 0;
};

// Started anywhere in the seconds between a completion and the pointer move, each program waits
// the move out, synchronises and stamps every record as truly as from anywhere else. One row, one
// ctest case: the rows run side by side.
struct PointerWindowCase {
  const char* program;
  int64_t delay_ms, offset_ms;
};

class ConsoleTimingPointerWindow : public ConsoleTimingE2e, public ::testing::WithParamInterface<PointerWindowCase> {};

TEST_P(ConsoleTimingPointerWindow, SynchronisationStartedInsideThePointerWindowSucceeds) {
  const PointerWindowCase& c = GetParam();
  if (std::string(c.program) == "qm4270") {
    ProgramRun update;
    update.argv = {program_path("qm4270"), "-d", db_.target, "-u", pg_server().superuser, "-s", "HOME"};
    update.env = inside_pointer_window(c.delay_ms, c.offset_ms);
    update.timeout_s = 120;
    ProgramResult r = run_program(update);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "Failed to sync")) << r.err;
    if (c.delay_ms - c.offset_ms > 3'000) {
      EXPECT_TRUE(contains(r.err, " is obsolete. Retrying")) << r.err;
    }
  } else {
    auto daemon = start(this->daemon(home_args(), "", SPEEDUP, inside_pointer_window(c.delay_ms, c.offset_ms)));
    EXPECT_TRUE(daemon->wait_for_err("Download history records ", 60'000)) << daemon->err();
    EXPECT_TRUE(daemon->wait_for_err("LIVE is #", 60'000, 2)) << daemon->err();
    daemon->signal(SIGTERM);
    ProgramResult r = daemon->wait(30'000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "Failed to sync")) << r.err;
  }
  expect_true_stamps(c.program);
}

std::vector<PointerWindowCase> pointer_window_cases() {
  const std::pair<int64_t, int64_t> windows[] = {{0, 0},          {3'000, 500},    {3'000, 1'500}, {3'000, 2'800},
                                                 {20'000, 1'000}, {20'000, 10'000}, {20'000, 19'000}};
  std::vector<PointerWindowCase> cases;
  for (const char* program : {"qm4270", "qm4270dtest"}) {
    for (const auto& [delay_ms, offset_ms] : windows) cases.push_back({program, delay_ms, offset_ms});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleTimingPointerWindow, ::testing::ValuesIn(pointer_window_cases()),
                         [](const ::testing::TestParamInfo<PointerWindowCase>& row) {
                           const PointerWindowCase& c = row.param;
                           return std::string(c.program) + "_delay" + std::to_string(c.delay_ms) + "ms_started" +
                                  std::to_string(c.offset_ms) + "msAfter";
                         });

// A full ring after the synchronisation: the download pauses across every busy window it meets
// and stores every record at its true time; the pauses cost station time, never exchanges.
TEST_F(ConsoleTimingE2e, FullRingUpdateKeepsOffTheBusyWindowsAfterTheSynchronisation) {
  const std::vector<uint8_t> start_image = make_test_image(wrapped_station(1000, 1));
  ProgramRun update;
  update.argv = {program_path("qm4270"), "-d", db_.target, "-u", pg_server().superuser, "-s", "HOME"};
  update.env = sim_env_fast(image(wrapped_station(1000, 1)), 60);
  update.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
  update.env["QM4270_SIM_POINTER_DELAY_S"] = "4";
  update.env["QM4270_SIM_EXCHANGE_MS"] = "50";
  update.env["QM4270_SIM_LOG"] = log_path();
  update.timeout_s = 300;
  ProgramResult r = run_program(update);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = read_file(log_path());
  const std::vector<StationRun> runs = station_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  const StationRun& run = runs[0];
  // The synchronisation and the watches after it learn the console in its first minutes; the
  // download, which lasts minutes more, meets none of its busy moments.
  int64_t last_busy = run.started_ms;
  for (const BusyLine& b : run.busy) last_busy = std::max(last_busy, b.start_ms);
  const double station_s = static_cast<double>(run.stopped_ms - run.started_ms) / 1000.0;
  const long exchanges = sim_log_exchanges(log);
  printf("full-ring update: %ld exchanges, %.1f station seconds, %ld busy, the last %.1f s after start\n", exchanges,
         station_s, run.busy_exchanges, static_cast<double>(last_busy - run.started_ms) / 1000.0);
  EXPECT_LT(last_busy - run.started_ms, 3 * 60'000);
  EXPECT_GT(station_s, 4 * 60.0) << "the download itself takes minutes on a 50 ms link";
  // Two exchanges a block of two records, plus the synchronisation's polls and the watches'.
  EXPECT_LT(exchanges, 4078 + 300);
  std::vector<Completion> truth = image_completions(start_image, run.previous_completion_ms);
  for (const Completion& c : logged_completions(runs)) truth.push_back(c);
  const std::vector<StoredSample> records = stored();
  EXPECT_GE(records.size(), 4076u);
  const TruthCheck check = check_against_truth(records, truth, 0, TOLERANCE_MS);
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_EQ(check.matched, records.size());
}

// A sensor that delivers nothing new (every receive still) keeps the watch before a full-ring
// download going for its twenty periods, sixteen minutes of a one-minute ring in which the station
// writes the oldest slots anew. Those are read before the watch: every record the station held at
// the plan is stored once, with its own values, and no new record in an old one's place.
class WrappedRingWatch : public ConsoleTimingE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(WrappedRingWatch, LosesNoRecordAndStoresNoneInAnothersPlace) {
  const bool daemon = GetParam();
  const ImageSpec shape = wrapped_station(1000, 1);
  const std::vector<uint8_t> start_image = make_test_image(shape);
  ProgramRun run;
  run.argv = {program_path(daemon ? "qm4270dtest" : "qm4270"), "-d", db_.target, "-u", pg_server().superuser,
              "-s", "HOME"};
  run.env = sim_env_fast(image(shape), 60);
  run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
  run.env["QM4270_SIM_STILL_WEATHER"] = "1";
  run.env["QM4270_SIM_LOG"] = log_path();
  run.timeout_s = 180;
  std::string err;
  if (daemon) {
    auto program = start(run);
    ASSERT_TRUE(program->wait_for_err("Sleep for ", 120'000)) << program->err();
    program->signal(SIGTERM);
    ProgramResult r = program->wait(20'000);
    ASSERT_EQ(r.status, 0) << r.err;
    err = r.err;
  } else {
    ProgramResult r = run_program(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Fetching records 1003 to 1000...\n")) << r.out;
    err = r.err;
  }
  EXPECT_FALSE(contains(err, "before they could be read")) << err;
  const std::vector<StationRun> runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 1u);
  // The watch outlasted many log writes before the download was done.
  EXPECT_GE(runs[0].completions.size(), 16u);
  // Slot 1002 was the oldest at the plan, and the station may have been writing it: left out.
  std::vector<Completion> truth = image_completions(start_image, runs[0].previous_completion_ms);
  ASSERT_EQ(truth.front().record_number, 1002);
  truth.erase(truth.begin());
  const size_t held = truth.size();
  for (const Completion& done : logged_completions(runs)) truth.push_back(done);
  const TruthCheck check = check_against_truth(stored(), truth, runs[0].started_ms, TOLERANCE_MS);
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_GE(check.matched, held);
  // Each record stamped as one the station held at the start carries that record's values.
  size_t compared = 0, differ = 0;
  for (const auto& row : client_->rows(
           "select q.record_number, extract(epoch from s.time_stamp)::bigint, round(s.absolute_pressure * 10)::int, "
           "round(s.indoor_temperature * 10)::int, s.indoor_relative_humidity from sample s join qm4270_sample q "
           "using (sample_id)")) {
    if (std::stoll(row[1]) * 1000 >= runs[0].started_ms + 40'000) continue;
    const int slot = std::stoi(row[0]);
    const HistoryRecord held_record = history_decode_record(start_image.data() + 0x100 + 16 * slot);
    ++compared;
    if (std::stoi(row[2]) != held_record.absolute_pressure || std::stoi(row[3]) != held_record.indoor_temperature ||
        std::stoi(row[4]) != held_record.indoor_relative_humidity) {
      ++differ;
    }
  }
  // 1003 to 1000: the stored ones, and the live record the synchronisation saw complete.
  EXPECT_EQ(compared, 4078u);
  EXPECT_EQ(differ, 0u);
}

INSTANTIATE_TEST_SUITE_P(Programs, WrappedRingWatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "daemon" : "update_job"; });

// A console locked up on USB answers nothing: every program ends with the read's error and the
// hint on the power cycle, status 1, and leaves nothing half-done behind.
TEST_F(ConsoleTimingE2e, LockedConsoleIsNamedInEveryProgram) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // after the program's path
    const char* program;
    std::map<std::string, std::string> env;
  };
  const std::string dump = dir_ + "/dump.bin", csv = dir_ + "/history.csv";
  const Case cases[] = {
      {"update, locked from the start", {"-d", db_.target, "-u", pg_server().superuser, "-s", "HOME"}, "qm4270",
       {{"QM4270_SIM_LOCKED", "1"}}},
      {"update, silent in the middle of the download", {"-d", db_.target, "-u", pg_server().superuser, "-s", "HOME"},
       "qm4270", {{"QM4270_SIM_FAULTS", "silent-after=120"}}},
      {"CSV", {"-f", csv}, "qm4270", {{"QM4270_SIM_LOCKED", "1"}}},
      {"configuration", {"-c"}, "qm4270", {{"QM4270_SIM_LOCKED", "1"}}},
      {"records", {"-r"}, "qm4270", {{"QM4270_SIM_LOCKED", "1"}}},
      {"memory dump", {dump}, "qm4270memdump", {{"QM4270_SIM_LOCKED", "1"}}},
      {"daemon", home_args(), "qm4270dtest", {{"QM4270_SIM_LOCKED", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run;
    run.argv = {program_path(c.program)};
    run.argv.insert(run.argv.end(), c.argv.begin(), c.argv.end());
    run.env = sim_env_fast(image(partial_station(200, 1)), SPEEDUP);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    for (const auto& [name, value] : c.env) run.env[name] = value;
    run.timeout_s = 120;
    ProgramResult r = run_program(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, " failed: report 1 of 4 did not arrive within 1000 ms (4 attempts).\n" +
                                     std::string(LOCKED_CONSOLE)))
        << r.err;
    EXPECT_EQ(stored_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dump));
    EXPECT_FALSE(std::filesystem::exists(csv));
  }
}

}  // namespace
