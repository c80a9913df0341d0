// The computer's clock stepped between update runs (set back by half an hour, two hours, a day;
// set forward an hour, then back) while the console keeps its own time: run after run, every record
// the station completes is stored once, the warning comes once, and the daemon started under the
// stepped clock goes on where the runs left off.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "cron_runs.h"

namespace {

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t HOUR_MS = 60 * MINUTE_MS;
constexpr int64_t TOLERANCE_MS = 2500;
const char* const SET_BACK = ": the computer's clock was set back since then. The records are stored by their "
                             "numbers all the same.\n";

struct Step {
  const char* name;
  int64_t first_ms;  // the step before the second run
  int64_t then_ms;   // the step from the third run on
};
const Step STEPS[] = {
    {"back_30_minutes", -30 * MINUTE_MS, -30 * MINUTE_MS},
    {"back_2_hours", -2 * HOUR_MS, -2 * HOUR_MS},
    {"back_1_day", -24 * HOUR_MS, -24 * HOUR_MS},
    {"forward_1_hour_then_back", HOUR_MS, 0},
};
void PrintTo(const Step& s, std::ostream* out) { *out << s.name; }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The settings that start a process at the station moment station_ms, on a computer clock stepped
// by step_ms from the station's, speedup times fast.
std::map<std::string, std::string> stepped(int64_t station_ms, int64_t step_ms, int speedup) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char offset[64];
  snprintf(offset, sizeof offset, "%+.3f x%d", static_cast<double>(station_ms + step_ms - now) / 1000.0, speedup);
  return {{"FAKETIME", offset}, {"QM4270_SIM_CLOCK_STEP_MS", std::to_string(step_ms)}};
}

class ClockStep : public UpdateCron, public ::testing::WithParamInterface<Step> {
 protected:
  // Each stored record is one completion of its slot: stamps are off by the step at most.
  TruthCheck truth(const ImageSpec& shape, int64_t must_store_before_ms, int64_t largest_step_ms) {
    const std::vector<StationRun> runs = station_runs(read_file(log_path()));
    std::vector<Completion> all = image_completions(make_test_image(shape), runs.front().previous_completion_ms);
    for (const Completion& c : logged_completions(runs)) all.push_back(c);
    return check_against_truth(stored(), all, must_store_before_ms, std::abs(largest_step_ms) + TOLERANCE_MS);
  }
};

TEST_P(ClockStep, EveryRunAfterTheStepStoresOnlyWhatIsNewAndWarnsOnce) {
  const Step step = GetParam();
  const ImageSpec shape = partial_station(50, 5, 2);
  begin(shape);
  const CronRun first = run_at(0);
  ASSERT_EQ(first.result.status, 0) << first.result.err;
  const int64_t began = first.station.started_ms;
  std::string err;
  // Every ten station minutes for two hours.
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const int64_t at = began + 10 * MINUTE_MS * i;
    const CronRun r = run_at(at, stepped(at, i == 1 ? step.first_ms : step.then_ms, SPEEDUP));
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_TRUE(contains(r.result.out, "Inserting records into database...\n")) << r.result.out;
    EXPECT_FALSE(contains(r.result.err, "is not the newest record stored")) << r.result.err;
    err += r.result.err;
  }
  // Said by the first run stamped behind what is stored, and by no later one.
  EXPECT_EQ(count(err, SET_BACK), 1u) << err;
  const TruthCheck check = truth(shape, station_runs(read_file(log_path())).back().started_ms,
                                 std::max(std::abs(step.first_ms), std::abs(step.then_ms)));
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_EQ(check.matched, stored_count());
  EXPECT_EQ(client_->value("select count(distinct record_number) from qm4270_sample"), std::to_string(stored_count()));
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep, ::testing::ValuesIn(STEPS), [](const auto& row) {
  return std::string(row.param.name);
});

class DaemonAfterClockStep : public UpdateCron {};

TEST_F(DaemonAfterClockStep, GoesOnAfterTheRecordsStoredSinceTheSetBack) {
  const ImageSpec shape = partial_station(50, 5, 2);
  begin(shape);
  const CronRun first = run_at(0);
  ASSERT_EQ(first.result.status, 0) << first.result.err;
  const int64_t began = first.station.started_ms;
  constexpr int64_t BACK = -30 * MINUTE_MS;
  for (int i = 1; i <= 2; ++i) {
    const int64_t at = began + 10 * MINUTE_MS * i;
    const CronRun r = run_at(at, stepped(at, BACK, SPEEDUP));
    ASSERT_EQ(r.result.status, 0) << r.result.err;
  }
  const size_t before = stored_count();

  // An hour of station time on the clock still set back.
  const std::vector<StationRun> runs = station_runs(read_file(log_path()));
  ProgramRun run;
  run.argv = {program_path("qm4270dtest")};
  for (const std::string& arg : home_args()) run.argv.push_back(arg);
  run.env = carried_env(0, 300);
  for (const auto& [name, value] : stepped(runs.back().stopped_ms, BACK, 300)) run.env[name] = value;
  auto daemon = start(run);
  ASSERT_TRUE(daemon->wait_for_err("Download history records ", 60'000, 12)) << daemon->err();
  daemon->signal(SIGTERM);
  const ProgramResult r = daemon->wait(10'000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "is not the newest record stored")) << r.err;
  EXPECT_FALSE(contains(r.err, SET_BACK)) << r.err;
  EXPECT_GE(stored_count(), before + 11);

  const std::vector<StationRun> all_runs = station_runs(read_file(log_path()));
  std::vector<Completion> truth = image_completions(make_test_image(shape), all_runs.front().previous_completion_ms);
  for (const Completion& c : logged_completions(all_runs)) truth.push_back(c);
  const TruthCheck check =
      check_against_truth(stored(), truth, all_runs.back().stopped_ms - 6 * MINUTE_MS, -BACK + TOLERANCE_MS);
  EXPECT_TRUE(check.clean()) << check.problems;
  EXPECT_EQ(check.matched, stored_count());
}

}  // namespace
