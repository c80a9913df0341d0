// A day of update runs from cron, every 10 station minutes, on a console with a 5-minute interval, a
// 50-ms link, a pointer that moves 4 s after the log write and a clock 30 ppm fast: after the first
// run the console's remembered timing synchronises each run in one read, off every busy moment,
// and every record is stored once with a true stamp. Each test prints its figures on lines that
// begin with "cron".

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cron_runs.h"

namespace {

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t HOUR_MS = 60 * MINUTE_MS;
constexpr int64_t CRON_EVERY_MS = 10 * MINUTE_MS;
constexpr int64_t TOLERANCE_MS = 2500;
// A run that synchronises from its memory confirms it on the next minute step clear of the busy
// moments (a minute later when the receive takes the nearer one), waits out at most a log write's
// window and a sensor receive's, then downloads two records.
constexpr int64_t QUICK_RUN_MS = 80'000;

const std::map<std::string, std::string> CONSOLE = {{"QM4270_SIM_EXCHANGE_MS", "50"},
                                                     {"QM4270_SIM_POINTER_DELAY_S", "4"},
                                                     {"QM4270_SIM_DRIFT_PPM", "30"}};

// Exchanges and station time of the runs of one kind.
struct Cost {
  int runs = 0;
  long exchanges_sum = 0, exchanges_max = 0;
  int64_t station_sum_ms = 0, station_max_ms = 0;
  void add(const CronRun& r) {
    ++runs;
    exchanges_sum += r.station.exchanges;
    exchanges_max = std::max(exchanges_max, r.station.exchanges);
    station_sum_ms += r.station_ms();
    station_max_ms = std::max(station_max_ms, r.station_ms());
  }
  std::string text() const {
    char out[160];
    const int n = std::max(runs, 1);
    snprintf(out, sizeof out, "%d runs, %.1f exchanges and %.1f s on average, at most %ld and %.1f s", runs,
             static_cast<double>(exchanges_sum) / n, static_cast<double>(station_sum_ms) / 1000 / n, exchanges_max,
             static_cast<double>(station_max_ms) / 1000);
    return out;
  }
};

struct DayFigures {
  int runs = 0, one_read = 0, remeasured = 0, watched = 0;
  Cost first, quick, remeasures, watches;
  size_t busy_quick = 0, busy_remeasure = 0, busy_watch = 0;
  std::vector<int64_t> remeasure_at_ms;
  std::string slow_runs, busy_list;
};

class CronDay : public UpdateCron {
 protected:
  // runs update runs CRON_EVERY_MS apart, each one shift_ms later in the minute than the one before;
  // remember: whether the runs share one state directory.
  DayFigures day(int runs, bool remember, int64_t shift_ms = 0) {
    begin(partial_station(300, 5, 2), CONSOLE);
    DayFigures f;
    int64_t first_start = 0;
    for (int i = 0; i < runs; ++i) {
      std::map<std::string, std::string> more;
      if (!remember) more["XDG_STATE_HOME"] = dir_ + "/state-" + std::to_string(i);
      const CronRun r = run_at(i == 0 ? 0 : first_start + (CRON_EVERY_MS + shift_ms) * i, more);
      EXPECT_EQ(r.result.status, 0) << "run " << i << "\n" << r.result.err;
      if (r.result.status != 0 || r.station.stopped_ms < 0) break;
      if (i == 0) first_start = r.station.started_ms;
      ++f.runs;
      if (i == 0) {
        f.first.add(r);
        continue;
      }
      f.watched += r.watched;
      f.remeasured += r.remeasured;
      if (r.watched) {
        f.watches.add(r);
        f.busy_watch += r.station.busy.size();
      }
      if (r.remeasured) {
        f.remeasures.add(r);
        f.remeasure_at_ms.push_back(r.station.started_ms - first_start);
        f.busy_remeasure += r.station.busy.size();
        continue;
      }
      if (!r.one_read) continue;
      ++f.one_read;
      f.busy_quick += r.station.busy.size();
      for (const BusyLine& b : r.station.busy) {
        if (f.busy_list.size() < 300) {
          f.busy_list += " run " + std::to_string(i) + (b.sensor ? " sensor " : " log ") + std::to_string(b.offset_ms);
        }
      }
      f.quick.add(r);
      if (r.station_ms() > QUICK_RUN_MS) f.slow_runs += " " + std::to_string(i) + ":" + std::to_string(r.station_ms());
    }
    return f;
  }

  TruthCheck truth() {
    const std::vector<StationRun> runs = station_runs(read_file(log_path()));
    std::vector<Completion> all = image_completions(make_test_image(partial_station(300, 5, 2)),
                                                    runs.front().previous_completion_ms);
    for (const Completion& c : logged_completions(runs)) all.push_back(c);
    // What completed after the last run began may still be on the station.
    return check_against_truth(stored(), all, runs.back().started_ms, TOLERANCE_MS);
  }

  static void report(const char* name, const DayFigures& f, const TruthCheck& t) {
    printf("cron %s: %d runs. First: %s. In one read: %s. Re-measures: %s. Watched from nothing: %s\n", name,
           f.runs, f.first.text().c_str(), f.quick.text().c_str(), f.remeasures.text().c_str(),
           f.watches.text().c_str());
    std::string at;
    for (int64_t ms : f.remeasure_at_ms) {
      at += ' ';
      at += std::to_string(static_cast<double>(ms) / HOUR_MS).substr(0, 4);
      at += 'h';
    }
    printf("cron %s: re-measures at%s, %zu of their exchanges in a busy window; %zu busy exchanges in the other "
           "runs in one read, %zu in those that watched from nothing; %zu stored, worst stamp %.2f s off\n",
           name, at.c_str(), f.busy_remeasure, f.busy_quick, f.busy_watch, t.stored, static_cast<double>(t.worst_error_ms) / 1000);
  }
};

TEST_F(CronDay, RemembersTheConsolesTimingAllDay) {
  const int runs = static_cast<int>(24 * HOUR_MS / CRON_EVERY_MS);
  const DayFigures f = day(runs, true);
  const TruthCheck t = truth();
  report("remembered", f, t);
  ASSERT_EQ(f.runs, runs);
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_LE(t.worst_error_ms, TOLERANCE_MS);
  // No run watches from nothing again; a re-measure comes when the prediction would blur past a
  // second (about four and a half hours while the drift is not yet measured) or six hours on.
  EXPECT_EQ(f.watched, 0);
  EXPECT_LE(f.remeasured, 6);
  for (size_t i = 1; i < f.remeasure_at_ms.size(); ++i) {
    EXPECT_GE(f.remeasure_at_ms[i] - f.remeasure_at_ms[i - 1], 4 * HOUR_MS) << i;
  }
  EXPECT_EQ(f.one_read + f.remeasured, runs - 1);
  EXPECT_EQ(f.busy_quick, 0u) << f.busy_list;
  EXPECT_EQ(f.slow_runs, "");
}

// The same console without a memory, as every run was before: the figures to compare with, from
// runs that start at phases 11 s apart across the console's minute.
TEST_F(CronDay, WithoutAMemoryEveryRunWatchesTheMinuteStep) {
  const DayFigures f = day(7, false, 11'000);
  report("forgetful", f, truth());
  EXPECT_EQ(f.watched, f.runs - 1);
}

}  // namespace
