// The station that a real program meets under LD_PRELOAD, described by the environment:
//   QM4270_SIM_IMAGE                 memory image file (unset: no station is found)
//   QM4270_SIM_SECONDS_INTO_MINUTE   how far into the live record's minute the station starts
//   QM4270_SIM_PREVIOUS_COMPLETION_MS  instead: when (unix ms) the record before the live one was completed
//   QM4270_SIM_FAULTS                absent, writes-fail, short=N, silent-after=N, corrupt-first=N,
//                                    corrupt-every=K, never-stable, clock-stopped, late-reports=MS,
//                                    slow-every=K:MS, lockup=P[:AFTER_MS]
//   QM4270_SIM_LATENCY_MS            time each report takes
//   QM4270_SIM_EXCHANGE_MS           time one whole exchange takes
//   QM4270_SIM_POINTER_DELAY_S       seconds from a log write to the pointer move (0..30)
//   QM4270_SIM_SENSOR_MS             the moment (unix ms) of one sensor receive
//   QM4270_SIM_STILL_WEATHER         fraction of sensor receives that change nothing
//   QM4270_SIM_DRIFT_PPM             the console clock's rate against the computer's (-50..50)
//   QM4270_SIM_CLOCK_STEP_MS         how far the computer's clock was stepped (negative: set back)
//   QM4270_SIM_SEED                  seeds the chances (still weather, lockups)
//   QM4270_SIM_LOCKED                1: locked up from the start
//   QM4270_SIM_LOG                   the station's life, one event a line (sim/README.md)
//   QM4270_SIM_SAVE                  the memory as it is at exit
// It runs on the process's real clock and sleeps, so libfaketime speeds it up with the program.

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "sim/hidapi_boundary.h"
#include "sim/simulated_station.h"

namespace {

// The computer's clock stepped since the station's time line was anchored: the station goes on
// unmoved, and every moment it logs is on its own time line.
int64_t clock_step_ms = 0;

int64_t real_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - clock_step_ms;
}

void real_sleep_ms(int64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void log_line(const std::string& line) {
  const char* path = setting("QM4270_SIM_LOG");
  if (path == nullptr) return;
  // Opened per line so that the log is complete whenever the process ends.
  if (FILE* log = std::fopen(path, "a")) {
    std::fputs(line.c_str(), log);
    std::fclose(log);
  }
}

bool read_image(const char* path, std::vector<uint8_t>* image) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  image->assign(65536, 0);
  size_t got = std::fread(image->data(), 1, image->size(), file);
  bool ok = !std::ferror(file);
  std::fclose(file);
  image->resize(got);
  return ok;
}

bool parse_number(const std::string& text, double* value) {
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// A numeric setting within [low, high]; anything else is reported and left at its default.
bool number_setting(const char* name, double low, double high, double* value) {
  const char* text = setting(name);
  if (text == nullptr) return false;
  double parsed = 0;
  if (!parse_number(text, &parsed) || parsed < low || parsed > high) {
    std::fprintf(stderr, "simulated station: bad setting %s=%s\n", name, text);
    return false;
  }
  *value = parsed;
  return true;
}

bool parse_count(const std::string& text, long* value) {
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < 0) return false;
  *value = parsed;
  return true;
}

// P or P:AFTER_MS, P a probability.
bool parse_lockup(const std::string& value, SimFaults& faults) {
  size_t colon = value.find(':');
  double probability = 0;
  long after = 0;
  if (!parse_number(value.substr(0, colon), &probability) || probability < 0 || probability > 1) return false;
  if (colon != std::string::npos && !parse_count(value.substr(colon + 1), &after)) return false;
  faults.lockup_probability = probability;
  faults.lockup_after_ms = after;
  return true;
}

void apply_fault(const std::string& item, SimFaults& faults) {
  std::string name = item, value;
  size_t equals = item.find('=');
  if (equals != std::string::npos) {
    name = item.substr(0, equals);
    value = item.substr(equals + 1);
  }
  long n = 0;
  bool has_number = parse_count(value, &n);
  // K:MS
  long every = 0, ms = 0;
  size_t colon = value.find(':');
  bool has_pair = colon != std::string::npos && parse_count(value.substr(0, colon), &every) && every > 0 &&
                  parse_count(value.substr(colon + 1), &ms);
  if (name == "absent" && value.empty()) faults.absent = true;
  else if (name == "writes-fail" && value.empty()) faults.writes_fail = true;
  else if (name == "never-stable" && value.empty()) faults.never_stable = true;
  else if (name == "clock-stopped" && value.empty()) faults.clock_stopped = true;
  else if (name == "short" && has_number && n <= 8) faults.short_read_bytes = static_cast<int>(n);
  else if (name == "silent-after" && has_number) faults.silent_after = n;
  else if (name == "corrupt-first" && has_number) faults.corrupt_first_reads = static_cast<int>(n);
  else if (name == "late-reports" && has_number) faults.late_report_ms = n;
  else if (name == "corrupt-every" && has_number && n > 0) faults.corrupt_every = n;
  else if (name == "slow-every" && has_pair) {
    faults.slow_every = every;
    faults.slow_ms = ms;
  }
  else if (name == "lockup" && parse_lockup(value, faults)) {
  }
  else std::fprintf(stderr, "simulated station: unknown fault %s\n", item.c_str());
}

void apply_faults(const char* list, SimFaults& faults) {
  std::string text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    size_t first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
    if (first != std::string::npos) apply_fault(item.substr(first, last - first + 1), faults);
    start = comma + 1;
  }
}

SimulatedStation* build_station() {
  const char* image_path = setting("QM4270_SIM_IMAGE");
  if (image_path == nullptr) return nullptr;
  std::vector<uint8_t> image;
  if (!read_image(image_path, &image)) {
    std::fprintf(stderr, "simulated station: cannot read image %s\n", image_path);
    return nullptr;
  }
  if (const char* step = setting("QM4270_SIM_CLOCK_STEP_MS")) clock_step_ms = std::atoll(step);
  double seconds_into_minute = 0;
  if (const char* seconds = setting("QM4270_SIM_SECONDS_INTO_MINUTE")) seconds_into_minute = std::atof(seconds);
  auto* station = new SimulatedStation(std::move(image), SimTime{real_now_ms, real_sleep_ms}, seconds_into_minute);
  if (const char* previous = setting("QM4270_SIM_PREVIOUS_COMPLETION_MS")) {
    station->set_previous_completion_ms(std::atoll(previous));
  }
  if (const char* faults = setting("QM4270_SIM_FAULTS")) apply_faults(faults, station->faults);
  if (const char* latency = setting("QM4270_SIM_LATENCY_MS")) station->report_latency_ms = std::atoll(latency);
  double value = 0;
  if (number_setting("QM4270_SIM_EXCHANGE_MS", 0, 60000, &value)) station->exchange_ms = std::llround(value);
  if (number_setting("QM4270_SIM_POINTER_DELAY_S", 0, 30, &value)) station->pointer_delay_ms = std::llround(value * 1000);
  if (number_setting("QM4270_SIM_SENSOR_MS", 0, 1e15, &value)) station->sensor_receive_ms = std::llround(value);
  if (number_setting("QM4270_SIM_STILL_WEATHER", 0, 1, &value)) station->still_weather = value;
  if (number_setting("QM4270_SIM_DRIFT_PPM", -50, 50, &value)) station->drift_ppm = value;
  if (number_setting("QM4270_SIM_SEED", 0, 1e15, &value)) station->seed = static_cast<uint64_t>(value);
  if (number_setting("QM4270_SIM_LOCKED", 0, 1, &value)) station->faults.locked = value != 0;
  station->blocking_reads_hang = true;
  station->keep_history = false;
  station->on_completion = [](const RecordCompletion& c) {
    char line[64];
    std::snprintf(line, sizeof line, "completed %u %" PRId64 "\n", static_cast<unsigned>(c.record_number),
                  c.completed_ms);
    log_line(line);
  };
  station->on_pointer_move = [](int record, int64_t ms) {
    char line[64];
    std::snprintf(line, sizeof line, "moved %d %" PRId64 "\n", record, ms);
    log_line(line);
  };
  station->on_sensor_receive = [](int64_t ms, bool changed) {
    char line[64];
    std::snprintf(line, sizeof line, "received %" PRId64 " %s\n", ms, changed ? "changed" : "still");
    log_line(line);
  };
  station->on_busy_exchange = [](const BusyExchange& b) {
    char line[80];
    std::snprintf(line, sizeof line, "busy %" PRId64 " %s %" PRId64 "\n", b.start_ms,
                  b.moment == BusyMoment::SensorReceive ? "sensor" : "log", b.offset_ms);
    log_line(line);
  };
  station->on_lockup = [](int64_t ms) { log_line("locked " + std::to_string(ms) + "\n"); };
  char line[80];
  std::snprintf(line, sizeof line, "started %" PRId64 " %" PRId64 "\n", station->start_ms(),
                station->previous_completion_ms());
  log_line(line);
  return station;
}

bool built = false;
SimulatedStation* station = nullptr;

// Runs at exit() (and at the end of main): only in a process that looked for the station, so a
// shell or helper that merely inherits LD_PRELOAD leaves the log alone.
struct AtExit {
  ~AtExit() {
    if (!built) return;
    if (const char* save = setting("QM4270_SIM_SAVE"); save != nullptr && station != nullptr) {
      const std::vector<uint8_t>& memory = station->memory();
      FILE* file = std::fopen(save, "wb");
      bool saved = file != nullptr && std::fwrite(memory.data(), 1, memory.size(), file) == memory.size();
      if (file != nullptr && std::fclose(file) != 0) saved = false;
      if (!saved) std::fprintf(stderr, "simulated station: cannot save memory to %s\n", save);
    }
    if (station != nullptr) log_line("stopped " + std::to_string(real_now_ms()) + "\n");
    log_line("exchanges " + std::to_string(station != nullptr ? station->exchanges() : 0) + "\n");
    if (station != nullptr) {
      log_line("busy-exchanges " + std::to_string(station->busy_exchanges()) + "\n");
      log_line("sensor " + std::to_string(station->sensor_phase_ms()) + "\n");
    }
  }
} at_exit;

}  // namespace

// Built on first use.
SimulatedStation* sim_hidapi_station() {
  if (!built) {
    built = true;
    station = build_station();
  }
  return station;
}
