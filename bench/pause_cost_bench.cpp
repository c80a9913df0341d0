// What keeping off the console's busy moments costs a full-ring download: a wrapped ring at a
// 5-minute interval on a 50-ms link, pointer delay 4 s, a console drifting +30 ppm, synchronised
// in one read from the timing earlier runs remembered and confirmed by polls around a minute step
// while the download goes on. The library's own update path on a virtual clock, so the figures are
// station time alone: the synchronisation, the download, and the confirmation after it, if any.
// Station seconds and exchanges against the same exchanges back to back, at several start phases
// of the console's minute and sensor receive, with every receive a change and with one in five
// still; then the same runs with one belief after another made exact, which shows where the time goes.
// Prints figures; fails only when a download goes wrong.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "attached_station.h"
#include "console/console_session.h"
#include "history/history_set.h"
#include "history/station_reads.h"
#include "message_capture.h"
#include "model/history_ring.h"
#include "run_program.h"
#include "sim/test_image.h"

namespace {

constexpr uint8_t INTERVAL = 5;
constexpr int64_t EXCHANGE_MS = 50;
constexpr int64_t POINTER_DELAY_MS = 4000;
constexpr double DRIFT_PPM = 30;
constexpr int LIVE_RECORD = 2345;
// Every receive changes the readings unless a run asks for still weather: the learning of the
// receive in still weather is measured apart, in its own column. Which receives are still follows
// the station's seed: each phase has weather of its own unless one_weather, so the column is not
// nine looks at one sequence of still receives.
double still_weather = 0;
bool one_weather = false;

// Where the measured run's station time went: the synchronisation, the download, its confirmation after.
struct Phases {
  double sync_s = 0, download_s = 0, confirm_s = 0;
  long confirm_polls = 0;     // the confirmation's reads of the live record
  long after_exchanges = 0;   // exchanges after the download, by the confirmation
};
Phases phases;

struct Run {
  Phases phases;
  double station_s = 0;
  long exchanges = 0;
  long busy = 0;
  long learning_busy = 0;  // the first run's, which learned the console without a memory
  std::string messages;  // what the measured run said: nothing when it believed its memory
  ConsoleRhythm believed;  // what the measured run started its download from
  double ratio() const { return station_s / (static_cast<double>(exchanges * EXCHANGE_MS) / 1000.0); }
};
// What the update's download started from, after the synchronisation (and before a belief).
ConsoleRhythm believed;

// What the measured run believes, changed after its synchronisation.
using Belief = std::function<void(ConsoleRhythm&, const SimulatedStation&, int64_t now_ms)>;

// An update as the program makes it: the synchronisation, the records from first_back slots before
// the synchronised one (0: the whole ring), the timing kept. The records read, or -1.
long update(int first_back, const Belief& belief, const SimulatedStation& station) {
  auto seconds = [] { return static_cast<double>(platform_clock().now_ms()) / 1000.0; };
  const double began = seconds();
  ConsoleSession session = ConsoleSession::begin();
  const SyncResult synced = session.synchronise_for_download(INTERVAL);
  phases.sync_s = seconds() - began;
  if (!synced.synced()) return -1;
  session.save();
  believed = session.timing().rhythm();
  if (belief) {
    ConsoleRhythm r = session.timing().rhythm();
    belief(r, station, platform_clock().now_ms());
    session.timing().set_rhythm(r);
  }
  uint16_t first = history_record_after(synced.record_number, -first_back);
  if (first_back == 0) first = ring_state_read().first_written();
  const long count = history_records_from_to(first, synced.record_number);
  session.timing().prepare_for(2 * ((count * HISTORY_RECORD_SIZE + STATION_BLOCK_SIZE - 1) / STATION_BLOCK_SIZE));
  const HistorySet set = history_load_range(first, synced.record_number);
  phases.download_s = seconds() - began - phases.sync_s;
  const long polls_before = station.exchanges();
  if (!session.confirm().synced()) return -1;
  phases.confirm_polls = session.confirmation_polls();
  phases.confirm_s = seconds() - began - phases.sync_s - phases.download_s;
  phases.after_exchanges = station.exchanges() - polls_before;
  session.save();
  return static_cast<long>(set.size()) == count ? count : -1;
}

// One run at a start phase: a first full update (the timing watched and learned), a small one
// (the minute step watched again around its prediction), then the measured full one, which
// believes the memory and synchronises in one read.
bool measure(double seconds_into_minute, int64_t sensor_offset_ms, uint64_t seed, const Belief& belief, Run* run) {
  setenv("XDG_STATE_HOME", make_temp_dir("pause-bench").c_str(), 1);
  unsetenv("STATE_DIRECTORY");
  MessageCapture messages;
  AttachedStation attached(make_test_image(wrapped_station(LIVE_RECORD, INTERVAL, 2)), AttachedStation::START_MS,
                           seconds_into_minute, true);
  SimulatedStation& station = attached.station();
  station.pointer_delay_ms = POINTER_DELAY_MS;
  station.exchange_ms = EXCHANGE_MS;
  station.drift_ppm = DRIFT_PPM;
  station.still_weather = still_weather;
  station.seed = seed;
  station.sensor_receive_ms = AttachedStation::START_MS + sensor_offset_ms;
  if (update(0, nullptr, station) < 0) return false;
  run->learning_busy = station.busy_exchanges();
  attached.clock().advance_ms(7 * MINUTE_MS + 13'000);
  if (update(10, nullptr, station) < 0) return false;
  attached.clock().advance_ms(7 * MINUTE_MS + 13'000);

  const size_t said_before = messages.text().size();
  const int64_t began = attached.clock().true_ms();
  const long exchanges_before = station.exchanges();
  const long busy_before = station.busy_exchanges();
  if (update(0, belief, station) < HISTORY_RECORD_COUNT - 2) return false;
  run->phases = phases;
  run->station_s = static_cast<double>(attached.clock().true_ms() - began) / 1000.0;
  run->exchanges = station.exchanges() - exchanges_before;
  run->busy = station.busy_exchanges() - busy_before;
  run->messages = messages.text().substr(said_before);
  run->believed = believed;
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double back_to_back_s(long exchanges) { return static_cast<double>(exchanges * EXCHANGE_MS) / 1000.0; }

// The phases of run i of n: spread over the minute and over the 48-s receive period, out of step.
double into_minute(int i, int n) { return 60.0 * i / n + 1.7; }
int64_t sensor_offset_ms(int i, int n) { return 48'000 * ((i * 7) % n) / n + 900; }

// One run a phase, in order; false when a run failed.
bool runs_at_phases(int n, const Belief& belief, std::vector<Run>* runs) {
  runs->assign(static_cast<size_t>(n), Run{});
  for (int i = 0; i < n; ++i) {
    const uint64_t seed = one_weather ? 1 : static_cast<uint64_t>(i) + 1;
    if (!measure(into_minute(i, n), sensor_offset_ms(i, n), seed, belief, &(*runs)[static_cast<size_t>(i)])) return false;
  }
  return true;
}

template <typename F>
std::vector<double> each(const std::vector<Run>& runs, F f) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(static_cast<double>(f(run)));
  return values;
}
double median_ratio(const std::vector<Run>& runs) { return median(each(runs, [](const Run& r) { return r.ratio(); })); }
double most(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }
double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// The pointer delay a run believed, in seconds: "min-max", with a "?" while it is not measured.
std::string delay_text(const ConsoleRhythm& r) {
  char text[32];
  snprintf(text, sizeof text, "%.1f-%.1f%s", static_cast<double>(r.pointer_delay_min_ms) / 1000.0,
           static_cast<double>(r.pointer_delay_max_ms) / 1000.0, r.pointer_measured ? "" : "?");
  return text;
}

void print_summary(const char* what, const std::vector<Run>& runs) {
  const std::vector<double> ratios = each(runs, [](const Run& r) { return r.ratio(); });
  const std::vector<double> exchanges = each(runs, [](const Run& r) { return r.exchanges; });
  printf("  %s: median %.1f station s, %.0f exchanges, back to back %.1f s, ratio %.3f (%.3f to %.3f); busy in the "
         "measured runs %.0f to %.0f; in the first runs, learning without a memory, %.0f to %.0f\n",
         what, median(each(runs, [](const Run& r) { return r.station_s; })), median(exchanges),
         back_to_back_s(static_cast<long>(median(exchanges))), median(ratios), least(ratios), most(ratios),
         least(each(runs, [](const Run& r) { return r.busy; })), most(each(runs, [](const Run& r) { return r.busy; })),
         least(each(runs, [](const Run& r) { return r.learning_busy; })),
         most(each(runs, [](const Run& r) { return r.learning_busy; })));
}

// The station's true moments, as the beliefs made exact take them.
void exact_pointer(ConsoleRhythm& r, const SimulatedStation&, int64_t now) {
  r.pointer_measured = true;
  r.pointer_delay_min_ms = r.pointer_delay_max_ms = POINTER_DELAY_MS;
  r.pointer_measured_ms = now;
}
void exact_sensor(ConsoleRhythm& r, const SimulatedStation& station, int64_t now) {
  // Receives every 48 s of the console's clock, which runs fast: a little less of the computer's.
  const double period = 48'000.0 / (1 + DRIFT_PPM * 1e-6);
  const int64_t phase = station.sensor_phase_ms();
  r.sensor_known = true;
  r.sensor_receive_ms = phase + static_cast<int64_t>(static_cast<double>((now - phase) / 48'000) * period);
  r.sensor_uncertainty_ms = 0;
  r.sensor_measured_ms = now;
}
void exact_minute(ConsoleRhythm& r, const SimulatedStation& station, int64_t now) {
  // The last log write, where it truly was: no margin left for a memory still to be confirmed.
  const RecordCompletion& last = station.completions().back();
  r.minute_step_ms = last.completed_ms;
  r.minute_uncertainty_ms = 0;
  r.minute_measured_ms = now;
  r.live_slot = last.record_number;
  r.live_count = INTERVAL;
}
void exact_drift(ConsoleRhythm& r, const SimulatedStation&, int64_t) { r.drift_ppm_allowed = 0; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
  auto failed = [] {
    fprintf(stderr, "a full-ring download failed\n");
    return 1;
  };
  printf("Full-ring download, %d-min interval, %lld-ms link, pointer delay %lld s, drift %+.0f ppm, synchronised\n"
         "in one read from the remembered timing; %d start phases, every receive a change, then one in five still:\n",
         INTERVAL, static_cast<long long>(EXCHANGE_MS), static_cast<long long>(POINTER_DELAY_MS / 1000), DRIFT_PPM, n);
  std::vector<Run> changing, still;
  if (!runs_at_phases(n, nullptr, &changing)) return failed();
  still_weather = 0.2;
  if (!runs_at_phases(n, nullptr, &still)) return failed();
  std::vector<Run> same_still;
  one_weather = true;
  if (!runs_at_phases(n, nullptr, &same_still)) return failed();
  one_weather = false;
  still_weather = 0;
  printf("  %8s %9s %10s %10s %7s %6s %5s %6s %7s %6s %5s %5s %11s | %6s %5s %11s\n", "minute s", "receive s",
         "station s", "exchanges", "b2b s", "ratio", "busy", "sync s", "fetch s", "conf s", "polls", "after", "delay s",
         "still", "busy", "delay s");
  for (int i = 0; i < n; ++i) {
    const Run& run = changing[static_cast<size_t>(i)];
    const Run& calm = still[static_cast<size_t>(i)];
    printf("  %8.1f %9.1f %10.1f %10ld %7.1f %6.3f %5ld %6.1f %7.1f %6.1f %5ld %5ld %11s | %6.3f %5ld %11s\n",
           into_minute(i, n), static_cast<double>(sensor_offset_ms(i, n)) / 1000.0, run.station_s, run.exchanges,
           back_to_back_s(run.exchanges), run.ratio(), run.busy, run.phases.sync_s, run.phases.download_s,
           run.phases.confirm_s, run.phases.confirm_polls, run.phases.after_exchanges, delay_text(run.believed).c_str(),
           calm.ratio(), calm.busy, delay_text(calm.believed).c_str());
    if (!run.messages.empty()) printf("  (it said: %s)\n", run.messages.c_str());
    if (!calm.messages.empty()) printf("  (still, it said: %s)\n", calm.messages.c_str());
  }
  print_summary("every receive a change", changing);
  print_summary("one receive in five still", still);
  print_summary("the same, one weather (seed 1) at every phase", same_still);
  printf("  (delay s: the pointer delay the measured run believed, min-max; \"?\" where it was not measured)\n");

  // The busy moments themselves: 6 s of every 48-s receive period, and a log write's window
  // (3 s before it to 3 s after its pointer move) once an interval.
  const double busy_share = 6.0 / 48 + (6.0 + POINTER_DELAY_MS / 1000.0) / (60.0 * INTERVAL);
  printf("\nWhere the time goes (median ratios; each line makes one more belief exact):\n");
  printf("  %-60s %9s %9s\n", "", "changing", "1/5 still");
  printf("  %-60s %9.3f %9.3f\n", "the busy moments alone", 1 / (1 - busy_share), 1 / (1 - busy_share));
  const struct {
    const char* what;
    Belief belief;
  } steps[] = {
      {"as remembered", nullptr},
      {"+ the pointer delay measured (4 s)", exact_pointer},
      {"+ the sensor receive's phase exact", [](ConsoleRhythm& r, const SimulatedStation& s, int64_t now) {
         exact_pointer(r, s, now);
         exact_sensor(r, s, now);
       }},
      {"+ the minute step exact (no margin for an unconfirmed memory)",
       [](ConsoleRhythm& r, const SimulatedStation& s, int64_t now) {
         exact_pointer(r, s, now);
         exact_sensor(r, s, now);
         exact_minute(r, s, now);
       }},
      {"+ no drift allowed for", [](ConsoleRhythm& r, const SimulatedStation& s, int64_t now) {
         exact_pointer(r, s, now);
         exact_sensor(r, s, now);
         exact_minute(r, s, now);
         exact_drift(r, s, now);
       }},
  };
  for (const auto& step : steps) {
    std::vector<Run> a, b;
    if (!runs_at_phases(n, step.belief, &a)) return failed();
    still_weather = 0.2;
    const bool ok = runs_at_phases(n, step.belief, &b);
    still_weather = 0;
    if (!ok) return failed();
    printf("  %-60s %9.3f %9.3f\n", step.what, median_ratio(a), median_ratio(b));
  }
  return 0;
}
