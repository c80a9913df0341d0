// qm4270dtest's first download and first station hour on consoles that are hard to learn: a calm
// day, when most sensor receives change nothing, and a pointer that moves up to 30 s after the log
// write. The daemon starts with nothing stored on a full ring, learns the console's moments, stores
// the ring and follows the station; then it is held against what the station really did. Every
// record stored once, each stamp within 2.5 s of the true completion, and no exchange in a busy
// window once the learning is over: on a console that locks up when disturbed, no lock-up.
//
// Each case prints one line of figures, beginning with "soak".

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t TOLERANCE_MS = 2500;
constexpr int64_t HOUR_MS = 3600'000;
constexpr int64_t LIVE_SLOT_MS = 48'000;
// The moments kept off are seconds wide: faster than this, the host's scheduling, magnified by the
// fast clock, would blur them (as in the real console's soaks).
constexpr int SPEEDUP = 150;
// On a one-minute console every minute step is a log write: the checks of the minute step in the
// daemon's sleeps read there, within this of the write, and are counted apart.
constexpr int64_t STEP_CHECK_REACH_MS = 2'000;
// A pause this long between two records' reads in the first download: what is read in it is not a
// record but a watch's read, made at the moment it watches for.
constexpr int64_t LEARNING_GAP_S = 3;

struct Console {
  const char* id;  // the case's name
  const char* name;
  ImageSpec ring;
  double still;             // share of sensor receives that change nothing
  double pointer_delay_s;
  // Locks up for good at the first exchange inside a busy window once this long has passed since
  // the start (0: never): the learning, which must read at the busy moments, is over by then.
  int64_t lockup_after_ms = 0;
};

struct Row {
  Console console;
  int seed;  // the chances of still weather, and the start's phase in the minute
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.console.name << ", seed " << row.seed; }

// Where in the minute the station is at start, by seed: the synchronisation and the learning
// fall differently against the log writes and the receives. Never inside the pointer window: the
// image's pointer has moved already, which a console of that delay would not have done yet.
double seconds_into_minute(int seed, double pointer_delay_s) {
  const double phase = seed == 1 ? 50 : seed == 2 ? 17 : 40;
  return std::max(phase, pointer_delay_s + 2);
}

struct Figures {
  int64_t learned_ms = -1;   // from the start to the first download's start
  int64_t download_ms = -1;  // the first download, from its start to the first sleep after it
  size_t busy_learning = 0, busy_download = 0, busy_rest = 0;
  size_t busy_watching = 0;    // after the download, in the passes that watched a moment
  size_t step_check_reads = 0;
  std::string busy_list;  // the first few after the learning
  int pointer_watches = 0, receive_watches = 0, watches_after_download = 0;
  TruthCheck truth;
  bool locked = false;
  bool locked_at_step_check = false;  // by a check of the minute step in a sleep after the download
  int64_t locked_after_download_ms = -1;
  int status = 0;
  double virtual_h = 0, wall_s = 0;
};

// One pass of the main loop as the daemon's messages tell it: the work from its wake to the
// message of its sleep, on the daemon's clock.
struct Pass {
  int64_t from_ms = 0, until_ms = INT64_MAX;
  bool downloaded = false;
  int watches = 0;
};

constexpr int64_t UNTIL_UNKNOWN = -1;

std::vector<Pass> passes_of(const std::string& err) {
  std::vector<Pass> passes(1);
  std::istringstream lines(err);
  std::string line;
  long long seconds = 0;
  while (std::getline(lines, line)) {
    Pass& p = passes.back();
    if (line.rfind("Download history records ", 0) == 0) {
      // The start-up's watches share the first download's pass; they came before it.
      p.downloaded = true;
      p.watches = 0;
    }
    if (line.rfind("Watching ", 0) == 0) ++p.watches;
    if (sscanf(line.c_str(), "Current time is %lld", &seconds) == 1) {
      p.until_ms = seconds * 1000 + 999;
    } else if (sscanf(line.c_str(), "Next live due at %lld", &seconds) == 1) {
      // A pass that ended without a sleep ended a slot before this one's is due, give or take the
      // second a step of the grid moves it by.
      if (passes.size() > 1 && passes[passes.size() - 2].until_ms == UNTIL_UNKNOWN) {
        passes[passes.size() - 2].until_ms = (seconds + 1) * 1000 - LIVE_SLOT_MS + 999;
        p.from_ms = (seconds - 1) * 1000 - LIVE_SLOT_MS;
      }
      passes.push_back(Pass{seconds * 1000});
    } else if (line == "No need for sleep") {
      p.until_ms = UNTIL_UNKNOWN;
      passes.push_back(Pass{UNTIL_UNKNOWN});
    }
  }
  for (Pass& p : passes) {
    if (p.until_ms == UNTIL_UNKNOWN) p.until_ms = INT64_MAX;
  }
  return passes;
}

class DaemonLearning : public DaemonE2e, public ::testing::WithParamInterface<Row> {
 protected:
  Figures run(const Row& row) {
    const Console& c = row.console;
    const std::vector<uint8_t> start_image = make_test_image(c.ring);
    std::map<std::string, std::string> env = {
        {"QM4270_SIM_SECONDS_INTO_MINUTE", std::to_string(seconds_into_minute(row.seed, c.pointer_delay_s))},
        {"QM4270_SIM_STILL_WEATHER", std::to_string(c.still)},
        {"QM4270_SIM_POINTER_DELAY_S", std::to_string(c.pointer_delay_s)},
        {"QM4270_SIM_EXCHANGE_MS", "50"},
        {"QM4270_SIM_SEED", std::to_string(row.seed)}};
    if (c.lockup_after_ms > 0) env["QM4270_SIM_FAULTS"] = "lockup=1:" + std::to_string(c.lockup_after_ms);

    Figures f;
    const auto began = steady_clock::now();
    auto daemon = start(this->daemon(home_args(), image(c.ring), SPEEDUP, env));
    // A station hour from the station's start, which the connection to the database precedes.
    const bool started = daemon->wait_for_err("Open Device...", 30'000);
    EXPECT_TRUE(started) << daemon->err();
    const auto until = steady_clock::now() + milliseconds(HOUR_MS / SPEEDUP + 500);
    while (steady_clock::now() < until && daemon->running()) std::this_thread::sleep_for(milliseconds(100));
    // A console locked up ends the daemon (status 1); the case's checks say whether it may have.
    if (daemon->running()) daemon->signal(SIGTERM);
    const ProgramResult r = daemon->wait(30'000);
    f.wall_s = std::chrono::duration<double>(steady_clock::now() - began).count();
    f.status = r.status;
    evaluate(c, start_image, r.err, f);
    report(row, f);
    return f;
  }

  void evaluate(const Console& c, const std::vector<uint8_t>& start_image, const std::string& err, Figures& f) {
    const auto runs = station_runs(read_file(log_path()));
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return;
    const StationRun& run = runs.front();
    f.virtual_h = static_cast<double>(run.stopped_ms - run.started_ms) / static_cast<double>(HOUR_MS);
    f.locked = run.locked_ms >= 0;

    // The first download began when its records were read (their download time, whole seconds).
    const int64_t download_start_ms = std::stoll(client_->value(
        "select coalesce(min(extract(epoch from download_timestamp)::bigint), -1) from sample")) * 1000;
    const std::vector<Pass> passes = passes_of(err);
    auto download = std::find_if(passes.begin(), passes.end(), [](const Pass& p) { return p.downloaded; });
    if (download_start_ms < 0 || download == passes.end()) {
      ADD_FAILURE() << "no first download\n" << tail(err);
      return;
    }
    // The first download reads the slots the station could overwrite first, then learns the console
    // (the receive, the pointer's move), then reads the rest, pausing across the busy windows: the
    // exchanges in its pauses are the learning's.
    std::vector<std::pair<int64_t, int64_t>> learning = {{run.started_ms, download_start_ms}};
    {
      const auto rows = client_->rows("select extract(epoch from download_timestamp)::bigint from sample "
                                      "order by sample_id limit 4080");
      for (size_t i = 1; i < rows.size(); ++i) {
        const int64_t before = std::stoll(rows[i - 1][0]), after = std::stoll(rows[i][0]);
        if (after * 1000 > download->until_ms) break;
        if (after - before >= LEARNING_GAP_S) learning.emplace_back(before * 1000, after * 1000 + 999);
      }
    }
    const int64_t learned_at_ms = learning.back().second;
    auto learning_at = [&](int64_t ms) {
      return std::any_of(learning.begin(), learning.end(), [&](const auto& g) { return ms >= g.first && ms <= g.second; });
    };
    f.learned_ms = learned_at_ms - run.started_ms;
    f.download_ms = download->until_ms - download_start_ms;
    const std::string pointer = "Watching the station's pointer move", receive = "Watching the live record";
    f.pointer_watches = count_of(err, pointer);
    f.receive_watches = count_of(err, receive);
    for (auto p = download; p != passes.end(); ++p) f.watches_after_download += p->watches;

    // Each exchange once, though it may lie in two windows.
    std::set<int64_t> seen;
    int64_t pointer_write_ms = -1;  // the log write whose move a watch in the download read at
    for (const BusyLine& b : run.busy) {
      if (!seen.insert(b.start_ms).second) continue;
      // What the daemon tried after the console locked up went unanswered.
      if (f.locked && b.start_ms > run.locked_ms) continue;
      if (b.start_ms < download_start_ms || learning_at(b.start_ms)) {
        ++f.busy_learning;
        continue;
      }
      auto in = std::find_if(download, passes.end(), [&](const Pass& p) { return b.start_ms <= p.until_ms; });
      const bool working = in != passes.end() && b.start_ms >= in->from_ms;
      if (in == download && working && f.pointer_watches > 0 && !b.sensor &&
          (pointer_write_ms < 0 || b.start_ms - b.offset_ms == pointer_write_ms)) {
        // The pointer move watched from inside one log write's window the download waits out anyway:
        // as in the passes after it, a watch reads at the moment it watches for.
        pointer_write_ms = b.start_ms - b.offset_ms;
        ++f.busy_watching;
        continue;
      } else if (in == download && working) {
        ++f.busy_download;
      } else if (working && in->watches > 0) {
        // A watch after the download reads at the moment it watches for: learning still.
        ++f.busy_watching;
        continue;
      } else if (c.ring.interval == 1 && !b.sensor && std::llabs(b.offset_ms) <= STEP_CHECK_REACH_MS) {
        // In the sleep, at a one-minute console's minute step, which is always a log write.
        ++f.step_check_reads;
        if (f.locked && b.start_ms <= run.locked_ms) {
          f.locked_at_step_check = true;
          f.locked_after_download_ms = run.locked_ms - download->until_ms;
        }
        continue;
      } else {
        ++f.busy_rest;
      }
      if (f.locked && b.start_ms <= run.locked_ms) f.locked_at_step_check = false;
      if (f.busy_download + f.busy_rest <= 6) {
        f.busy_list += " " + std::string(b.sensor ? "sensor" : "log") + "@" + std::to_string(b.offset_ms) + "ms" +
                       (in == download && working ? "(download)" : "");
      }
    }

    // What the station held when the download began, and everything it completed since; what
    // completed in the last two slots may still be on the station.
    std::vector<Completion> truth =
        still_held(image_completions(start_image, run.previous_completion_ms), run, download_start_ms);
    for (const Completion& done : logged_completions(runs)) truth.push_back(done);
    // A console locked up answers nothing more, though it goes on completing records: what it
    // completed after the first batch's synchronisation waits on it.
    const int64_t must_store_before_ms = f.locked ? download_start_ms : run.stopped_ms - 2 * LIVE_SLOT_MS;
    f.truth = check_against_truth(stored(), truth, must_store_before_ms, TOLERANCE_MS);
  }

  static void report(const Row& row, const Figures& f) {
    const TruthCheck& t = f.truth;
    printf("soak %s, seed %d: %.2f station hours at x%d in %.1f s; learned in %.0f s, first download and store "
           "%.0f s; busy exchanges: %zu learning, %zu download, %zu in watches after it, %zu checking the minute "
           "step, %zu others; watches: %d pointer, %d receive (%d after the download); records: %zu stored, %zu "
           "matched, %zu duplicates, %zu skipped, worst stamp error %.3f s; console %s\n",
           row.console.name, row.seed, f.virtual_h, SPEEDUP, f.wall_s, static_cast<double>(f.learned_ms) / 1000,
           static_cast<double>(f.download_ms) / 1000, f.busy_learning, f.busy_download, f.busy_watching,
           f.step_check_reads, f.busy_rest, f.pointer_watches, f.receive_watches, f.watches_after_download, t.stored,
           t.matched, t.duplicates, t.skipped, static_cast<double>(t.worst_error_ms) / 1000,
           f.locked ? "LOCKED UP" : "never locked up");
    if (!t.problems.empty()) printf("soak   first problems:\n%s", t.problems.c_str());
    fflush(stdout);
  }

  static std::string tail(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }
};

TEST_P(DaemonLearning, FirstDownloadAndHourKeepOffTheBusyMoments) {
  const Console& c = GetParam().console;
  const Figures f = run(GetParam());
  const TruthCheck& t = f.truth;
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_EQ(t.matched, t.stored);
  // The ring, less what the station overwrote while the daemon learned, and a record a minute since.
  EXPECT_GE(t.stored, 4000u);
  EXPECT_LE(t.worst_error_ms, TOLERANCE_MS);
  if (c.lockup_after_ms > 0 && c.ring.interval == 1 && f.locked) {
    // Every minute step of a one-minute console is a log write: the checks that keep the daemon's
    // time line on the console's clock (two an hour at most) are the only reads such a console may
    // lock up on, never the learning's or the first batch's.
    EXPECT_TRUE(f.locked_at_step_check) << f.busy_list;
    EXPECT_GT(f.locked_after_download_ms, 0);
    EXPECT_EQ(f.status, 1);
  } else {
    EXPECT_FALSE(f.locked);
    EXPECT_EQ(f.status, 0);
  }
  EXPECT_EQ(f.busy_download, 0u) << f.busy_list;
  EXPECT_EQ(f.busy_rest, 0u) << f.busy_list;
  // Measured once and believed, not watched again pass after pass; a watch that began after the
  // move learns only a bound, and the next write's move is watched.
  EXPECT_LE(f.pointer_watches, 2);
}

constexpr int64_t MINUTES = 60'000;
const Console CONSOLES[] = {
    {"Still50", "calm day 50 %", wrapped_station(1000, 1), 0.5, 4},
    {"Still80", "calm day 80 %", wrapped_station(1000, 1), 0.8, 4},
    {"SlowPointer", "30-s pointer", wrapped_station(1000, 1), 0.2, 30},
    {"Still50SlowPointer", "calm day 50 % and 30-s pointer", wrapped_station(1000, 1), 0.5, 30},
    {"LocksUp", "locks up when disturbed", wrapped_station(1000, 1), 0.2, 4, 5 * MINUTES},
    // Armed once the first download and the pointer watches at the log writes after it are over: a
    // watch that began after the move measures only a bound, and the next write's move is watched.
    {"FiveMinuteLocksUp", "5-minute ring, locks up when disturbed", wrapped_station(1000, 5), 0.2, 4, 45 * MINUTES},
    {"FiveMinuteStill50", "5-minute ring, calm day 50 %", wrapped_station(1000, 5), 0.5, 4},
};

std::vector<Row> rows() {
  std::vector<Row> all;
  for (const Console& c : CONSOLES) {
    for (int seed = 1; seed <= 3; ++seed) all.push_back({c, seed});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Consoles, DaemonLearning, ::testing::ValuesIn(rows()), [](const auto& row) {
  return std::string(row.param.console.id) + "_seed" + std::to_string(row.param.seed);
});

}  // namespace
