// The daemon's live grid over days of station time, on a virtual clock and a real database: the
// readings each live_data write carries, against the console's true sensor receives, on a one-minute
// console whose clock runs fast or slow, with and without a restart from the remembered timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "attached_station.h"
#include "child_process.h"
#include "daemon.h"
#include "pg_throwaway.h"
#include "platform/stop_request.h"
#include "private_state_directory.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

constexpr int STATION = 1;
// As long as the drifting consoles' long soak: a second's error of the receive's estimate that
// grows with drift and time shows after a day or two. Shorter under the sanitizers, as slow per
// exchange as per statement, though still past the day and a half it takes.
// QM4270_LIVE_GRID_HOURS runs it longer (weeks: a few minutes).
#ifdef __SANITIZE_ADDRESS__
constexpr double RUN_HOURS = 60;
#else
constexpr double RUN_HOURS = 150;
#endif

int64_t run_ms() {
  const char* hours = getenv("QM4270_LIVE_GRID_HOURS");
  return static_cast<int64_t>((hours != nullptr && hours[0] != '\0' ? atof(hours) : RUN_HOURS) * 3'600'000);
}
// The first hour is the daemon's to learn the console in.
constexpr int64_t LEARNING_MS = 3'600'000;
constexpr int64_t FRESH_MS = 10'000;
constexpr int64_t BUSY_MARGIN_MS = 3'000;
// Past a pointer move the read waits out the log write's window: how late it may come after it.
constexpr int64_t HELD_SLACK_MS = 4'000;

// Where one daemon's station stopped, so the next one carries the same console on.
struct Carried {
  int64_t now_ms = 0;
  int64_t previous_completion_ms = 0;
  int64_t sensor_ms = 0;
};

class DaemonLiveGrid : public ::testing::TestWithParam<std::tuple<double, bool>> {
 protected:
  void SetUp() override {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(STATION, "HOME"));
    client_->exec(
        "create table live_log (download_timestamp timestamptz);"
        "create function log_live() returns trigger language plpgsql as $$ begin "
        "insert into live_log values (new.download_timestamp); return new; end $$;"
        "create trigger live_logged after update on live_data for each row execute function log_live();");
  }

  // One daemon on the station, for run_ms, in a child (it ends on a stop request): the true
  // receives and pointer moves go to files of this test, and the station is left for the next one.
  void run_daemon(double drift_ppm, int64_t run_ms, const Carried* from, Carried& left) {
    const std::string image = dir_ + "/station.bin", carried = dir_ + "/carried.txt";
    ChildResult child = run_in_child(
        [&] {
          std::vector<uint8_t> memory = make_test_image(partial_station(200, 1));
          if (from != nullptr) {
            std::ifstream in(image, std::ios::binary);
            memory.assign(std::istreambuf_iterator<char>(in), {});
          }
          AttachedStation attached(memory, from ? from->now_ms : AttachedStation::START_MS, 50);
          SimulatedStation& station = attached.station();
          station.drift_ppm = drift_ppm;
          station.keep_history = false;
          if (from != nullptr) {
            // The same boot of the computer, so the remembered timing is believed as far as it holds.
            attached.clock().set_uptime_ms(VirtualClock::UPTIME_MS + from->now_ms - AttachedStation::START_MS);
            station.set_previous_completion_ms(from->previous_completion_ms);
            station.sensor_receive_ms = from->sensor_ms;
          }
          FILE* receives = fopen((dir_ + "/receives.txt").c_str(), "a");
          FILE* moves = fopen((dir_ + "/moves.txt").c_str(), "a");
          station.on_sensor_receive = [&](int64_t ms, bool) { fprintf(receives, "%lld\n", static_cast<long long>(ms)); };
          station.on_pointer_move = [&](int, int64_t ms) { fprintf(moves, "%lld\n", static_cast<long long>(ms)); };
          const int64_t until = attached.clock().now_ms() + run_ms;
          attached.clock().after_sleep = [&](unsigned) {
            if (attached.clock().now_ms() > until) platform_request_stop();
          };
          FILE* quiet = fopen("/dev/null", "w");
          const int status = daemon_run(db_.target.c_str(), nullptr, nullptr, "HOME", quiet);
          daemon_shutdown();
          fclose(quiet);
          // Brought up to the clock: the receives since the last exchange are logged too.
          const std::vector<uint8_t>& now = station.memory();
          station.on_sensor_receive = nullptr;
          station.on_pointer_move = nullptr;
          fclose(receives);
          fclose(moves);
          std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(now.data()),
                                                       static_cast<std::streamsize>(now.size()));
          std::ofstream(carried) << attached.clock().now_ms() << " " << station.previous_completion_ms() << " "
                                 << station.sensor_phase_ms() << "\n";
          printf("status %d\n", status);
        },
        3600);
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    ASSERT_EQ(child.out, "status 0\n") << child.err;
    if (from != nullptr) {
      EXPECT_EQ(child.err.find("remembered timing does not hold"), std::string::npos) << child.err.substr(0, 2000);
    }
    std::ifstream in(carried);
    ASSERT_TRUE(in >> left.now_ms >> left.previous_completion_ms >> left.sensor_ms);
  }

  std::vector<int64_t> moments(const std::string& name) {
    std::vector<int64_t> all;
    std::ifstream in(dir_ + "/" + name);
    for (int64_t ms = 0; in >> ms;) all.push_back(ms);
    std::sort(all.begin(), all.end());
    return all;
  }

  const PrivateStateDirectory state_{"live-grid"};
  const std::string& dir_ = state_.path();
  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
};

TEST_P(DaemonLiveGrid, LiveReadingsStayFreshAsTheReceiveDrifts) {
  const auto [drift_ppm, restart] = GetParam();
  std::vector<std::pair<int64_t, int64_t>> runs;  // each daemon's start and stop
  Carried left;
  const int64_t total_ms = run_ms();
  const int64_t segment_ms = restart ? total_ms / 2 : total_ms;
  run_daemon(drift_ppm, segment_ms, nullptr, left);
  runs.emplace_back(AttachedStation::START_MS, left.now_ms);
  if (restart) {
    const Carried from = left;
    run_daemon(drift_ppm, segment_ms, &from, left);
    runs.emplace_back(from.now_ms, left.now_ms);
  }
  const std::vector<int64_t> receives = moments("receives.txt"), moves = moments("moves.txt");
  long checked = 0, stale = 0;
  int64_t worst = 0;
  std::vector<int64_t> worst_by_day;
  std::string first_stale;
  for (const auto& row : client_->rows("select extract(epoch from download_timestamp)::bigint from live_log")) {
    const int64_t read_ms = std::stoll(row[0]) * 1000;
    const bool learned = std::any_of(runs.begin(), runs.end(), [&](const std::pair<int64_t, int64_t>& run) {
      return read_ms >= run.first + LEARNING_MS && read_ms <= run.second;
    });
    if (!learned) continue;
    const auto after = std::upper_bound(receives.begin(), receives.end(), read_ms + 999);
    ASSERT_NE(after, receives.begin());
    // The download time is whole seconds, taken at the read's start: up to a second early.
    const int64_t age = read_ms + 999 - *(after - 1);
    // A log write's window that covers the seconds after a receive holds the read until it ends.
    const bool held = std::any_of(moves.begin(), moves.end(), [&](int64_t move) {
      return read_ms + 999 >= move + BUSY_MARGIN_MS && read_ms <= move + BUSY_MARGIN_MS + HELD_SLACK_MS;
    });
    ++checked;
    if (held) continue;
    worst = std::max(worst, age);
    const auto day = static_cast<size_t>((read_ms - runs.front().first) / (24 * 3'600'000LL));
    if (worst_by_day.size() <= day) worst_by_day.resize(day + 1);
    worst_by_day[day] = std::max(worst_by_day[day], age);
    if (age > FRESH_MS + 999 && ++stale == 1) {
      first_stale = std::to_string(age) + " ms at hour " + std::to_string((read_ms - runs.front().first) / 3'600'000);
    }
  }
  printf("drift %+.0f ppm%s: %ld live writes checked, %ld older than 10 s (first %s), the oldest not held %.3f s\n",
         drift_ppm, restart ? ", restarted" : "", checked, stale, first_stale.c_str(),
         static_cast<double>(worst) / 1000.0);
  printf("the oldest by station day:");
  for (int64_t ms : worst_by_day) printf(" %.1f", static_cast<double>(ms) / 1000.0);
  printf(" s\n");
  EXPECT_GT(checked, (total_ms - LEARNING_MS * (restart ? 2 : 1)) / 48'000 * 9 / 10);
  EXPECT_EQ(stale, 0) << "first " << first_stale;
}

INSTANTIATE_TEST_SUITE_P(Drift, DaemonLiveGrid,
                         ::testing::Combine(::testing::Values(30.0, -30.0), ::testing::Values(false, true)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param) > 0 ? "fast" : "slow") +
                                  (std::get<1>(row.param) ? "_restarted" : "");
                         });

}  // namespace
