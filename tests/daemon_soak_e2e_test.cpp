// qm4270dtest left to run for hours of station time on a fast clock, then stopped with SIGTERM and
// held against what the station really did: every completed record stored once and none skipped,
// each time stamp within 2.5 s of the true completion, live_data written in every 48-second slot,
// one notification per pass, and a process whose memory stays flat.
//
// The suite runs a few station hours. scripts/soak.sh runs days (the ring wraps after 4080 minutes)
// through the same tests, with QM4270_SOAK_HOURS and QM4270_SOAK_SPEEDUP; each test prints its
// figures on lines that begin with "soak".

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "daemon_fixture.h"
#include "memory_view.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t TOLERANCE_MS = 2500;
constexpr int LIVE_SLOT_S = 48;
const char* const STOPPED = "Stopped on request; every stored batch is complete.\n";

// A few station hours in the suite (a real console's soak runs past the daemon's first hour, its own
// to learn the console in); shorter and slower under the sanitizers, whose cost per statement counts
// in station seconds on a fast clock. The suite runs its tests side by side on a loaded machine, so a
// 48 s slot gets 160 ms of real time (320 ms under the sanitizers), not the 80 ms the long soak's 600
// times leaves on a quiet one.
#ifdef __SANITIZE_ADDRESS__
constexpr double SUITE_HOURS = 1;
constexpr int SUITE_SPEEDUP = 150;
#else
constexpr double SUITE_HOURS = 2;
constexpr int SUITE_SPEEDUP = 300;
#endif
// A 400 ms guard around each busy window is under 3 ms of real time at this speed.
constexpr int TIMING_SPEEDUP = 150;
// A drifting console's soak in the suite: long enough for the daemon to measure the drift (two
// hours between checks) and go on by it, and for a restarted one to run past its first hour.
// scripts/soak.sh runs 150 hours.
constexpr double DRIFT_SUITE_HOURS = 3.5;

double setting(const char* name, double fallback) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? atof(value) : fallback;
}

struct Soak {
  const char* name;
  ImageSpec station;
  std::string faults;       // QM4270_SIM_FAULTS
  bool update_tool_first;   // qm4270 stores the history the station holds before the daemon starts
  // A console as real ones are: its pointer moves seconds after the log write, an exchange takes
  // 50 ms. Such a soak runs at most QM4270_SOAK_TIMING_SPEEDUP times fast, so that the moments the
  // daemon keeps off are not blurred by the host's scheduling, magnified by the fast clock.
  bool real_console = false;
  // The console's clock against the computer's, ppm (QM4270_SIM_DRIFT_PPM); such a soak runs
  // QM4270_SOAK_DRIFT_HOURS, its first hour the daemon's to learn in.
  double drift_ppm = 0;
  // Stopped in the middle and started again on the same station, with the timing it remembered.
  bool restart = false;
};

// The console of the soaks that keep off its busy moments.
constexpr const char* POINTER_DELAY_S = "4";
constexpr const char* EXCHANGE_MS = "50";
// The start-up may meet busy moments: it learns them, and sharpens its minute step in its first
// hour. After it the daemon keeps off them all but for the checks of the minute step, which on a
// one-minute console read at a log write.
constexpr int64_t DRIFT_LEARNING_MS = 60 * 60'000;
constexpr int64_t STEP_CHECK_REACH_MS = 2'000;
// At most one check an hour, one stable read: two exchanges, three when they straddle the step.
constexpr double STEP_CHECK_EXCHANGES_PER_HOUR = 3;
// Checks an hour apart: a stretch of N hours can hold N + 1 of them, one at each end.
double step_check_reads_allowed(double hours) { return STEP_CHECK_EXCHANGES_PER_HOUR * (std::floor(hours) + 1); }
constexpr int64_t FRESH_LIVE_MS = 10'000;
constexpr int64_t BUSY_MARGIN_MS = 3'000;
// The daemon's own margins beyond a window's true end: how well it knows the log write and the
// pointer move (about a second each), its guard, and the download time's whole seconds.
constexpr int64_t HELD_SLACK_MS = 4'000;

struct Figures {
  size_t before_daemon = 0;  // stored by the update tool
  TruthCheck truth;
  int passes = 0, batches = 0, notifications = 0, missed_live = 0;
  // Daemons whose first pass stored a batch before the live grid started, and wrote live_data again then.
  int grid_starts_after_a_batch = 0;
  size_t live_updates = 0, expected_live_updates = 0;
  int missed_slots = 0, odd_gaps = 0;
  std::string odd_gap_list;  // the first few, in seconds
  long rss_start = 0, rss_end = 0, hwm_start = 0, hwm_end = 0;
  long cpu_ticks = 0;
  long exchanges = 0;  // the daemon's with the station
  double wall_s = 0, virtual_h = 0;
  double first_live_s = 0;  // from the first daemon's start to its first live_data write
  int looks = 0, open_transactions = 0;
  size_t values_checked = 0, values_wrong = 0;
  // After the first three minutes: exchanges in a busy window, and the age of each live_data write's
  // readings (its download time against the last sensor receive before it).
  size_t busy_after_learning = 0;
  std::string busy_list;
  size_t live_checked = 0, live_stale = 0, live_held = 0;
  int64_t live_oldest_ms = 0;
  std::string stale_list;
  bool locked = false;
  // The drifting console's: the worst stamp error of the first batch and of each stretch of hours
  // since the daemon started, and the busy exchanges after each daemon's first hour that were the
  // checks of the minute step (within 2 s of a log write), counted apart from any others.
  int64_t first_batch_worst_ms = 0;
  std::vector<std::pair<int, int64_t>> worst_by_hour;
  int hours_per_row = 1;
  size_t step_check_reads = 0, busy_otherwise = 0;
  double checked_hours = 0;
  int drift_lines = 0, corrections = 0;
  int daemons = 1;
};

class DaemonSoak : public DaemonE2e {
 protected:
  void SetUp() override {
    DaemonE2e::SetUp();
    // Every write of live_data, with the time of the live record it wrote.
    client_->exec(
        "create table live_log (download_timestamp timestamptz, logged timestamptz default clock_timestamp());"
        "create function log_live() returns trigger language plpgsql as $$ begin "
        "insert into live_log (download_timestamp) values (new.download_timestamp); return new; end $$;"
        "create trigger live_logged after update on live_data for each row execute function log_live();");
  }

  Figures run(const Soak& soak) {
    double hours = soak.drift_ppm != 0 ? setting("QM4270_SOAK_DRIFT_HOURS", DRIFT_SUITE_HOURS)
                                       : setting("QM4270_SOAK_HOURS", SUITE_HOURS);
    const int asked = static_cast<int>(setting("QM4270_SOAK_SPEEDUP", SUITE_SPEEDUP));
    // Every console is a real one, its moments blurred past a speed-up: the soaks that do not check
    // them keep their running time by covering fewer station hours, unless the hours were asked for.
    const int speedup = std::min(asked, static_cast<int>(setting("QM4270_SOAK_TIMING_SPEEDUP", TIMING_SPEEDUP)));
    if (!soak.real_console && soak.drift_ppm == 0 && getenv("QM4270_SOAK_HOURS") == nullptr) {
      hours = hours * speedup / asked;
    }
    if (soak.real_console && getenv("QM4270_SOAK_HOURS") == nullptr) {
      hours = std::max(hours, 2 * static_cast<double>(DRIFT_LEARNING_MS) / 3600'000.0);
    }
    Figures f;
    const std::vector<uint8_t> start_image = make_test_image(soak.station);
    std::string station = image(soak.station);
    std::map<std::string, std::string> env = {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}};
    if (soak.update_tool_first) {
      ProgramRun update;
      update.argv = {program_path("qm4270"), "-d", db_.target, "-s", "HOME"};
      update.env = sim_env_fast(station, speedup);
      update.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
      update.env["QM4270_SIM_LOG"] = log_path();
      update.env["QM4270_SIM_SAVE"] = saved_path();
      ProgramResult stored_first = run_program(update);
      EXPECT_EQ(stored_first.status, 0) << stored_first.err;
      f.before_daemon = stored_count();
      EXPECT_GT(f.before_daemon, 0u);
      station = dir_ + "/carried.bin";
      std::filesystem::copy_file(saved_path(), station);
      auto runs = station_runs(read_file(log_path()));
      EXPECT_EQ(runs.size(), 1u);
      env = continued_station(runs.back(), speedup);
    }
    if (!soak.faults.empty()) env["QM4270_SIM_FAULTS"] = soak.faults;
    if (soak.real_console) {
      env["QM4270_SIM_POINTER_DELAY_S"] = POINTER_DELAY_S;
      env["QM4270_SIM_EXCHANGE_MS"] = EXCHANGE_MS;
    }
    if (soak.drift_ppm != 0) env["QM4270_SIM_DRIFT_PPM"] = std::to_string(soak.drift_ppm);

    PgClient listener(db_.conninfo);
    listener.exec("listen update_complete");
    const auto began = steady_clock::now();
    std::vector<std::string> errs;
    const int segments = soak.restart ? 2 : 1;
    ProgramRun first_run;
    for (int segment = 0; segment < segments; ++segment) {
      ProgramRun run = this->daemon(home_args(), station, speedup, env);
      if (segment == 0) {
        first_run = run;
      } else {
        // The same station carried on where it stopped, and the same remembered timing.
        const auto before = station_runs(read_file(log_path()));
        for (const auto& [name, value] : continued_station(before.back(), speedup)) run.env[name] = value;
        if (!before.back().receives.empty()) {
          run.env["QM4270_SIM_SENSOR_MS"] = std::to_string(before.back().receives.back().first);
        }
        run.env["XDG_STATE_HOME"] = first_run.env.at("XDG_STATE_HOME");
        run.env["QM4270_SIM_IMAGE"] = saved_path() + ".carried";
        std::filesystem::copy_file(saved_path(), saved_path() + ".carried",
                                   std::filesystem::copy_options::overwrite_existing);
      }
      errs.push_back(run_daemon(run, hours / segments, speedup, listener, f, segment == 0));
    }
    f.wall_s = std::chrono::duration<double>(steady_clock::now() - began).count();
    evaluate(soak, speedup, start_image, errs, f);
    return f;
  }

  // One daemon's run of hours at speedup, ended with SIGTERM: its message stream.
  std::string run_daemon(const ProgramRun& run, double hours, int speedup, PgClient& listener, Figures& f,
                         bool first) {
    auto daemon = start(run, first ? "daemon" : "daemon-again");
    const auto began = steady_clock::now();
    const auto until = began + milliseconds(static_cast<int64_t>(hours * 3600'000 / speedup));
    bool measured_start = !first;
    while (steady_clock::now() < until && daemon->running()) {
      std::this_thread::sleep_for(milliseconds(100));
      f.notifications += static_cast<int>(listener.wait_notifications(1'000'000, 0).size());
      ++f.looks;
      f.open_transactions += std::stoi(client_->value(
          "select count(*) from pg_stat_activity where datname = current_database() and state = 'idle in transaction'"));
      // Once the first batch and a few passes are behind it, the daemon has all it will ever hold.
      if (!measured_start && std::stoul(client_->value("select count(*) from live_log")) >= 10) {
        measured_start = true;
        f.rss_start = daemon->status_kb("VmRSS");
        f.hwm_start = daemon->status_kb("VmHWM");
      }
    }
    EXPECT_TRUE(daemon->running()) << daemon->err().substr(std::max<size_t>(daemon->err().size(), 3000) - 3000);
    f.rss_end = daemon->status_kb("VmRSS");
    f.hwm_end = daemon->status_kb("VmHWM");
    f.cpu_ticks = daemon->cpu_ticks();
    daemon->signal(SIGTERM);
    ProgramResult r = daemon->wait(30'000);
    f.notifications += static_cast<int>(listener.wait_notifications(1'000'000, 1000).size());
    EXPECT_EQ(r.status, 0) << r.err.substr(std::max<size_t>(r.err.size(), 3000) - 3000);
    EXPECT_TRUE(r.err.size() >= strlen(STOPPED) && r.err.compare(r.err.size() - strlen(STOPPED), strlen(STOPPED), STOPPED) == 0);
    count_passes(r.err, f);
    return r.err;
  }

  // What one daemon's message stream says of its passes and live writes.
  static void count_passes(const std::string& err, Figures& f) {
    const int passes = count_of(err, "CURRENT is #");
    f.passes += passes;
    // The start-up write, then one after each pass's sleep; a stop that ends the last sleep leaves
    // that pass without one, a stop that comes after it does not.
    const bool last_pass_wrote_live = err.rfind("LIVE is #") > err.rfind("CURRENT is #");
    // A first pass that stored a batch reads the live record again as the grid starts.
    const size_t first_download = err.find("Download history records ");
    const bool first_pass_stored = first_download != std::string::npos && first_download < err.find("WAKE!");
    f.expected_live_updates += wait_steps(err) + static_cast<size_t>(passes) + (last_pass_wrote_live ? 1 : 0) +
                               (first_pass_stored ? 1 : 0);
    f.grid_starts_after_a_batch += first_pass_stored ? 1 : 0;
    f.batches += count_of(err, "Download history records ");
    f.missed_live += count_of(err, "Missed live.");
    f.drift_lines += count_of(err, "The station's clock runs ");
    f.corrections += count_of(err, "The station's clock has drifted");
  }

  // The steps of the wait for a record the database lacks ("0...1..."): a live write each.
  static size_t wait_steps(const std::string& err) {
    const std::string waiting = "Waiting for new data before attempting clock sync...\n";
    const size_t wait_at = err.find(waiting);
    if (wait_at == std::string::npos) return 0;
    const size_t from = wait_at + waiting.size();
    return count_of(err.substr(from, err.find('\n', from) - from), "...");
  }

  void evaluate(const Soak& soak, int speedup, const std::vector<uint8_t>& start_image,
                const std::vector<std::string>& errs, Figures& f) {
    const std::string log = read_file(log_path());
    f.exchanges = sim_log_exchanges(log);
    const auto runs = station_runs(log);
    const size_t daemons = errs.size();
    f.daemons = static_cast<int>(daemons);
    EXPECT_EQ(runs.size(), daemons + (soak.update_tool_first ? 1 : 0));
    EXPECT_NE(runs.back().stopped_ms, -1);
    if (runs.size() < daemons) return;
    const StationRun& first_daemon = runs[runs.size() - daemons];
    f.virtual_h = static_cast<double>(runs.back().stopped_ms - first_daemon.started_ms) / 3600'000.0;
    const std::vector<Completion> first_batch = image_completions(start_image, runs.front().previous_completion_ms);
    std::vector<Completion> truth = first_batch;
    for (const Completion& c : logged_completions(runs)) truth.push_back(c);
    // What completed during the last pass may still be on the station.
    f.truth = check_against_truth(stored(), truth, runs.back().stopped_ms - 2 * LIVE_SLOT_S * 1000, TOLERANCE_MS);
    if (soak.drift_ppm != 0) errors_over_time(first_batch, truth, first_daemon.started_ms, f);

    // Slots between successive live writes, by the time of the live record each wrote, daemon by daemon.
    std::vector<int64_t> all_live;
    for (const auto& row : client_->rows("select extract(epoch from download_timestamp)::bigint from live_log order by logged")) {
      all_live.push_back(std::stoll(row[0]));
    }
    f.live_updates = all_live.size();
    if (!all_live.empty()) f.first_live_s = static_cast<double>(all_live.front() - first_daemon.started_ms / 1000);
    std::vector<int64_t> checked_live;
    size_t next = 0;
    for (size_t d = 0; d < daemons; ++d) {
      const int64_t stopped_s = runs[runs.size() - daemons + d].stopped_ms / 1000 + 1;
      std::vector<int64_t> live;
      while (next < all_live.size() && (d + 1 == daemons || all_live[next] <= stopped_s)) live.push_back(all_live[next++]);
      // The wait's writes keep a grid of their own, which the synchronisation interrupts.
      live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(std::min(wait_steps(errs[d]), live.size())));
      // A slot without a write leaves the writes fewer than the slots they span. A single gap may be
      // off the grid without a slot lost: a step of the host's clock, magnified by the fast clock,
      // makes one gap long and the next one short by as much.
      if (live.size() > 1) {
        const auto spanned = std::lround(static_cast<double>(live.back() - live.front()) / LIVE_SLOT_S);
        f.missed_slots += std::max(0, static_cast<int>(spanned) - static_cast<int>(live.size() - 1));
      }
      for (size_t i = 1; i < live.size(); ++i) {
        const int64_t gap = live[i] - live[i - 1];
        if (gap >= LIVE_SLOT_S - 1 && gap <= LIVE_SLOT_S + 1) continue;
        if (++f.odd_gaps <= 6) f.odd_gap_list += " " + std::to_string(gap);
      }
      checked_live.insert(checked_live.end(), live.begin(), live.end());
    }
    const std::vector<int64_t>& live = checked_live;
    check_values(runs, f);
    if (soak.real_console) {
      for (size_t i = runs.size() - daemons; i < runs.size(); ++i) check_timing(runs[i], live, f);
    }
    report(soak, speedup, f);
  }

  // Each stored record's error against its slot's nearest true completion: the first batch's worst,
  // then the worst of each stretch of hours since the daemon started.
  void errors_over_time(const std::vector<Completion>& first_batch, const std::vector<Completion>& truth,
                        int64_t started_ms, Figures& f) {
    std::map<int, std::vector<int64_t>> by_slot;
    for (const Completion& c : truth) by_slot[c.record_number].push_back(c.completed_ms);
    std::map<int, bool> in_first;
    for (const Completion& c : first_batch) in_first[c.record_number] = true;
    f.hours_per_row = std::max(1, static_cast<int>(f.virtual_h / 12));
    std::map<int, int64_t> worst;
    for (const StoredSample& s : stored()) {
      const int64_t stamp = s.time_stamp * 1000;
      int64_t nearest = INT64_MAX, completed = 0;
      for (int64_t at : by_slot[s.record_number]) {
        if (std::llabs(at - stamp) < nearest) {
          nearest = std::llabs(at - stamp);
          completed = at;
        }
      }
      if (nearest == INT64_MAX) continue;
      if (completed < started_ms) {
        if (in_first[s.record_number]) f.first_batch_worst_ms = std::max(f.first_batch_worst_ms, nearest);
        continue;
      }
      const int row = static_cast<int>((completed - started_ms) / 3600'000 / f.hours_per_row);
      worst[row] = std::max(worst[row], nearest);
    }
    for (const auto& [row, ms] : worst) f.worst_by_hour.emplace_back(row * f.hours_per_row, ms);
  }

  // The values of every stored record whose slot the station has not written since, against the
  // bytes of that slot in the station's memory at exit: an altered answer taken for true would show.
  void check_values(const std::vector<StationRun>& runs, Figures& f) {
    const std::string saved = read_file(saved_path());
    const std::vector<uint8_t> memory(saved.begin(), saved.end());
    if (memory.size() != 65536) {
      ADD_FAILURE() << "no saved station memory";
      return;
    }
    std::map<int, int64_t> last_completion;
    for (const Completion& c : logged_completions(runs)) last_completion[c.record_number] = c.completed_ms;
    const int live = (memory_u16(memory, 30) - 0x100) / 16;
    for (const auto& row : client_->rows(
             "select q.record_number, extract(epoch from s.time_stamp)::bigint, q.sample_interval, "
             "s.absolute_pressure, s.indoor_temperature, q.total_rain from sample s join qm4270_sample q "
             "using (sample_id)")) {
      const int slot = std::stoi(row[0]);
      const int64_t stamp_ms = std::stoll(row[1]) * 1000;
      auto later = last_completion.find(slot);
      if (slot == live || (later != last_completion.end() && later->second > stamp_ms + TOLERANCE_MS)) continue;
      const int at = ring_slot_address(slot);
      ++f.values_checked;
      const bool right = std::stoi(row[2]) == memory[at] &&
                         std::fabs(std::stod(row[3]) - memory_u16(memory, at + 7) / 10.0) < 0.05 &&
                         std::fabs(std::stod(row[4]) - memory_sm16(memory, at + 2) / 10.0) < 0.05 &&
                         std::fabs(std::stod(row[5]) - memory_u16(memory, at + 13) * 0.3) < 0.05;
      if (!right) {
        ++f.values_wrong;
        ADD_FAILURE() << "record " << slot << " stored as interval " << row[2] << ", pressure " << row[3]
                      << ", indoor " << row[4] << ", rain " << row[5] << ": not what the station holds";
      }
    }
  }

  // What the daemon did about the console's moments once it had learned them.
  static void check_timing(const StationRun& run, const std::vector<int64_t>& live_seconds, Figures& f) {
    const int64_t learned = run.started_ms + DRIFT_LEARNING_MS;
    if (run.stopped_ms > learned) f.checked_hours += static_cast<double>(run.stopped_ms - learned) / 3600'000.0;
    for (const BusyLine& b : busy_since({run}, learned)) {
      // On a one-minute console every minute step is a log write: the checks of it read there.
      if (!b.sensor && std::llabs(b.offset_ms) <= STEP_CHECK_REACH_MS) {
        ++f.step_check_reads;
        continue;
      }
      ++f.busy_otherwise;
      if (++f.busy_after_learning <= 6) {
        f.busy_list += " " + std::string(b.sensor ? "sensor" : "log") + "@" + std::to_string(b.offset_ms) + "ms";
      }
    }
    f.locked = run.locked_ms >= 0;
    std::vector<int64_t> receives;
    for (const auto& [ms, changed] : run.receives) receives.push_back(ms);
    for (int64_t seconds : live_seconds) {
      const int64_t read_ms = seconds * 1000;
      if (read_ms < learned || (run.stopped_ms >= 0 && read_ms > run.stopped_ms)) continue;
      auto after = std::upper_bound(receives.begin(), receives.end(), read_ms + 999);
      if (after == receives.begin()) continue;
      // The download time is whole seconds, taken at the read's start: up to a second early.
      const int64_t age = read_ms + 999 - *(after - 1);
      ++f.live_checked;
      f.live_oldest_ms = std::max(f.live_oldest_ms, age);
      if (age <= FRESH_LIVE_MS + 999) continue;
      // A log write's window may cover the seconds after a receive whole: then the read must come as
      // the window ends (the pointer move and 3 s), not later than the daemon's margins allow.
      const bool held = std::any_of(run.moves.begin(), run.moves.end(), [&](const std::pair<int, int64_t>& move) {
        return read_ms + 999 >= move.second + BUSY_MARGIN_MS && read_ms <= move.second + BUSY_MARGIN_MS + HELD_SLACK_MS;
      });
      if (held) {
        ++f.live_held;
      } else if (++f.live_stale <= 6) {
        f.stale_list += " " + std::to_string(age) + "ms";
      }
    }
  }

  static void report(const Soak& soak, int speedup, const Figures& f) {
    const TruthCheck& t = f.truth;
    printf("soak %s: %.1f station hours at x%d in %.1f s\n", soak.name, f.virtual_h, speedup, f.wall_s);
    printf("soak   records: %zu stored (%zu by the update tool first), %zu matched, %zu duplicates, %zu skipped, "
           "%zu off by more than 2.5 s\n",
           t.stored, f.before_daemon, t.matched, t.duplicates, t.skipped, t.strangers);
    printf("soak   time stamps: worst %.3f s, mean %+.3f s off the true completion\n",
           static_cast<double>(t.worst_error_ms) / 1000.0, t.mean_error_ms / 1000.0);
    printf("soak   passes %d, batches %d, notifications %d, \"Missed live\" %d\n", f.passes, f.batches,
           f.notifications, f.missed_live);
    printf("soak   live_data writes %zu, missed slots %d, gaps outside 47..49 s %d%s%s%s\n", f.live_updates,
           f.missed_slots, f.odd_gaps, f.odd_gaps ? " (" : "", f.odd_gap_list.c_str(), f.odd_gaps ? " )" : "");
    printf("soak   memory: VmRSS %ld -> %ld kB, VmHWM %ld -> %ld kB\n", f.rss_start, f.rss_end, f.hwm_start, f.hwm_end);
    const double cpu_s = static_cast<double>(f.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    printf("soak   CPU %.2f s in %.1f s (%.1f%%), %.2f s per station day\n", cpu_s, f.wall_s, 100 * cpu_s / f.wall_s,
           f.virtual_h > 0 ? cpu_s * 24 / f.virtual_h : 0.0);
    printf("soak   open transactions seen: %d in %d looks\n", f.open_transactions, f.looks);
    printf("soak   station: %ld exchanges, faults %s\n", f.exchanges, soak.faults.empty() ? "none" : soak.faults.c_str());
    printf("soak   values of %zu records still on the station compared, %zu wrong\n", f.values_checked,
           f.values_wrong);
    if (soak.real_console) {
      printf("soak   busy exchanges after the first hour, the minute step's checks apart: %zu%s; console %s\n",
             f.busy_after_learning,
             f.busy_list.c_str(), f.locked ? "LOCKED UP" : "never locked up");
      printf("soak   live_data readings: %zu writes checked, oldest %.1f s; older than 10 s: %zu held by a log "
             "write's window, %zu otherwise%s\n",
             f.live_checked, static_cast<double>(f.live_oldest_ms) / 1000.0, f.live_held, f.live_stale, f.stale_list.c_str());
    }
    if (soak.real_console) {
      printf("soak   console drifting %+.0f ppm%s: %d drift measurements logged, %d corrections said\n",
             soak.drift_ppm, soak.restart ? ", restarted in the middle" : "", f.drift_lines, f.corrections);
      printf("soak   first batch: worst %.3f s off\n", static_cast<double>(f.first_batch_worst_ms) / 1000.0);
      printf("soak   hour   worst error (each row %d h)\n", f.hours_per_row);
      for (const auto& [hour, ms] : f.worst_by_hour) printf("soak   %4d   %.3f s\n", hour, static_cast<double>(ms) / 1000.0);
      printf("soak   after each daemon's first hour (%.1f h): %zu exchanges checking the minute step inside a log "
             "write's window (%.2f an hour), %zu other busy exchanges\n",
             f.checked_hours, f.step_check_reads, f.checked_hours > 0 ? static_cast<double>(f.step_check_reads) / f.checked_hours : 0.0,
             f.busy_otherwise);
    }
    if (!t.problems.empty()) printf("soak   first problems:\n%s", t.problems.c_str());
    fflush(stdout);
  }

  // What every soak must show.
  static void expect_sound(const Figures& f) {
    const TruthCheck& t = f.truth;
    EXPECT_TRUE(t.clean()) << t.problems;
    EXPECT_EQ(t.matched, t.stored);
    EXPECT_LE(t.worst_error_ms, TOLERANCE_MS);
    // A record a station minute, and a pass a slot once the synchronisation (at most two minutes) is done.
    const double seconds = f.virtual_h * 3600;
    // A daemon started again waits for a record the database lacks (up to a minute) before its own.
    // The first download learns the console before the first pass, for minutes on a still day.
    const double starting = std::max(120.0, f.first_live_s) + 180.0 * (f.daemons - 1);
    EXPECT_GE(static_cast<double>(t.stored), (seconds - starting) / 60);
    // A first pass that stores a batch lasts the store and a slot: its second live_data write stands
    // for the slot the store took.
    EXPECT_GE(f.passes + f.grid_starts_after_a_batch, static_cast<int>((seconds - starting) / LIVE_SLOT_S));
    EXPECT_EQ(f.notifications, f.passes) << "one notification per pass";
    EXPECT_EQ(f.expected_live_updates, f.live_updates) << "one live_data write per pass";
    EXPECT_EQ(f.missed_slots, 0);
    EXPECT_EQ(f.missed_live, 0);
    EXPECT_GT(f.values_checked, 0u);
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed memory waits in quarantine, so the figure grows without a leak.
    EXPECT_LT(f.hwm_end - f.hwm_start, 1024) << "kB the peak grew while the daemon ran";
#endif
  }
};

// A console as real ones are, on a one-minute interval: once the daemon has learned it, no exchange
// comes within 3 s of a sensor receive or a log write, and live_data carries fresh readings.
TEST_F(DaemonSoak, KeepsOffTheConsolesBusyMoments) {
  Soak soak{"real console", partial_station(200, 1), "", false};
  soak.real_console = true;
  Figures f = run(soak);
  expect_sound(f);
  EXPECT_EQ(f.busy_after_learning, 0u) << f.busy_list;
  EXPECT_LE(static_cast<double>(f.step_check_reads), step_check_reads_allowed(f.checked_hours));
  EXPECT_GT(f.live_checked, 0u);
  EXPECT_EQ(f.live_stale, 0u) << f.stale_list;
}

// The same console, which locks its USB side up for good one time in fifty that an exchange comes
// inside a busy window once the first hour, in which the daemon learns it, is over: the daemon never
// gives it the chance.
TEST_F(DaemonSoak, NeverLocksUpAConsoleThatLocksUpWhenDisturbed) {
  Soak soak{"console that locks up", partial_station(200, 1), "lockup=0.02:" + std::to_string(DRIFT_LEARNING_MS), false};
  soak.real_console = true;
  Figures f = run(soak);
  expect_sound(f);
  EXPECT_FALSE(f.locked);
  EXPECT_EQ(f.busy_after_learning, 0u) << f.busy_list;
}

TEST_F(DaemonSoak, FromAnEmptyDatabase) {
  const Soak soak{"from an empty database", partial_station(200, 1), "", false};
  expect_sound(run(soak));
}

TEST_F(DaemonSoak, AfterTheUpdateToolStoredTheHistory) {
  const Soak soak{"after the update tool", partial_station(200, 1), "", true};
  Figures f = run(soak);
  expect_sound(f);
  EXPECT_GE(f.before_daemon, 199u);
}

TEST_F(DaemonSoak, WithAStationThatMisbehavesNowAndThen) {
  // Every 97th answer altered (a stable read then takes another exchange), every 61st 250 ms late,
  // which is within the link's one-second time-out.
  const Soak soak{"misbehaving station", partial_station(200, 1), "corrupt-every=97,slow-every=61:250", false};
  expect_sound(run(soak));
}

// A console whose clock runs 30 ppm fast or slow, on a one-minute interval: the daemon's stamps
// follow its clock instead of walking away from it, and its exchanges keep off the busy moments
// as they drift, but for the counted reads that check the minute step.
class DriftingConsole : public DaemonSoak, public ::testing::WithParamInterface<std::tuple<double, bool>> {};

TEST_P(DriftingConsole, StampsAndQuietMomentsFollowItsClock) {
  const auto [drift, restart] = GetParam();
  Soak soak{"drifting console", partial_station(200, 1), "", false};
  soak.real_console = true;
  // QM4270_SOAK_DRIFT_PPM makes the drift faster (up to a crystal's 50 ppm), so what grows with
  // drift and time shows in fewer station hours.
  soak.drift_ppm = drift * setting("QM4270_SOAK_DRIFT_PPM", 30) / 30;
  soak.restart = restart;
  Figures f = run(soak);
  expect_sound(f);
  // The drift is measured from checks of the minute step at least two hours apart, which come as
  // the prediction blurs: within a few hours of the first hour's.
  if (f.virtual_h / f.daemons >= 6) {
    EXPECT_GT(f.drift_lines, 0) << "the drift measured is written to the log";
  }
  EXPECT_EQ(f.busy_otherwise, 0u) << f.busy_list;
  EXPECT_LE(static_cast<double>(f.step_check_reads), step_check_reads_allowed(f.checked_hours));
  EXPECT_GT(f.live_checked, 0u);
  EXPECT_EQ(f.live_stale, 0u) << f.stale_list;
}

INSTANTIATE_TEST_SUITE_P(Drift, DriftingConsole,
                         ::testing::Combine(::testing::Values(30.0, -30.0), ::testing::Values(false, true)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param) > 0 ? "fast" : "slow") +
                                  (std::get<1>(row.param) ? "_restarted" : "");
                         });

}  // namespace
