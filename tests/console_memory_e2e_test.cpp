// The console's remembered timing when it cannot be believed: a memory that is damaged, another's, or
// cannot be written is named in one line and the run synchronises as it would without one; a
// console reset or one that lost power since the last run is told by what it shows, and the run
// watches its minute step again, its stamps true.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cron_runs.h"
#include "platform/state_file.h"
#include "platform/state_record.h"

namespace {

constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t TOLERANCE_MS = 2500;
const std::map<std::string, std::string> CONSOLE = {{"QM4270_SIM_EXCHANGE_MS", "50"},
                                                     {"QM4270_SIM_POINTER_DELAY_S", "4"}};

size_t lines_with(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ConsoleMemoryE2e : public UpdateCron {
 protected:
  std::string memory_path() const { return state_dir() + "/qm4270/" + CONSOLE_MEMORY_FILE; }
  void write_memory(const std::string& text) {
    std::filesystem::create_directories(state_dir() + "/qm4270");
    write_file(memory_path(), text);
  }
  TruthCheck truth(const ImageSpec& shape) {
    const std::vector<StationRun> runs = station_runs(read_file(log_path()));
    std::vector<Completion> all = image_completions(make_test_image(shape), runs.front().previous_completion_ms);
    for (const Completion& c : logged_completions(runs)) all.push_back(c);
    return check_against_truth(stored(), all, runs.back().started_ms, TOLERANCE_MS);
  }
  // Three update runs ten station minutes apart, so the console's timing is learned and kept: when
  // the first started, and the third run.
  void learn_the_console(int64_t* first, CronRun* third) {
    for (int i = 0; i < 3; ++i) {
      const CronRun r = run_at(i == 0 ? 0 : *first + 10 * MINUTE_MS * i);
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      if (i == 0) *first = r.station.started_ms;
      if (i == 2) *third = r;
    }
  }
};

// One case a ctest case, each in a fixture of its own.
class ConsoleMemoryNotBelieved : public ConsoleMemoryE2e, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleMemoryNotBelieved, IsNamedOnceAndTheRunSynchronisesAsWithout) {
  const StateOwner elsewhere{"another-machine", static_cast<int64_t>(geteuid())};
  StateRecord record;
  record.set_int("minute_step_ms", 1);
  const std::string foreign = state_text_format(CONSOLE_MEMORY, elsewhere, record).text;
  struct Case {
    const char* name;
    std::string memory;  // "" : none
    bool unwritable;
    std::string line;
  };
  const Case cases[] = {
      {"damaged", "qm4270-console-rhythm 1\nmachine x\nuser 0\nchecksum 0000000000000000\n", false,
       "Ignoring the station's remembered timing in @: its checksum does not match.\n"},
      {"foreign", foreign, false, "Ignoring the station's remembered timing in @: it was written on another machine.\n"},
      {"unwritable", "", true, "Cannot keep the station's timing for the next run: "},
  };
  const Case& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  begin(partial_station(50, 5, 2), CONSOLE);
  std::map<std::string, std::string> more;
  std::string line = c.line;
  if (!c.memory.empty()) {
    write_memory(c.memory);
    line.replace(line.find('@'), 1, memory_path());
  }
  if (c.unwritable) {
    // Another user's directory (root writes anywhere), or one this user may not write in.
    const std::string directory = state_dir() + "/qm4270";
    std::filesystem::create_directories(directory);
    if (geteuid() != 0 || chown(directory.c_str(), 65534, 65534) != 0) chmod(directory.c_str(), 0500);
  }
  const CronRun r = run_at(0, more);
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(lines_with(r.result.err, line), 1u) << r.result.err;
  EXPECT_EQ(lines_with(r.result.err, "timing"), 1u) << r.result.err;
  EXPECT_TRUE(r.watched);
  const TruthCheck t = truth(partial_station(50, 5, 2));
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_EQ(t.stored, 49u);
  // The next run finds a memory of its own where there was a damaged or foreign one.
  if (!c.unwritable) {
    EXPECT_TRUE(contains(read_file(memory_path()), "\nmachine " + state_owner_here().machine + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedForeignUnwritable, ConsoleMemoryNotBelieved, ::testing::Values(0, 1, 2));

// A memory edited by hand and its checksum made to match, with a value no run writes in one field:
// named in the one line, and the run synchronises as without a memory, its stamps true.
TEST_F(ConsoleMemoryE2e, AnExtremeValueWithItsChecksumRewrittenIsSetAside) {
  const ImageSpec shape = partial_station(50, 5, 2);
  begin(shape, CONSOLE);
  const CronRun learned = run_at(0);
  ASSERT_EQ(learned.result.status, 0) << learned.result.err;
  StateParse kept = state_text_parse(read_file(memory_path()), CONSOLE_MEMORY, state_owner_here());
  ASSERT_EQ(kept.status, StateTextStatus::ok) << kept.reason;
  // The fields a memory has only once the drift is measured, so that they can be edited too.
  const std::vector<std::pair<std::string, std::string>> later = {
      {"baseline_step_ms", "1700000000000"}, {"baseline_uncertainty_ms", "200"},  {"drift_ppm", "3.5"},
      {"drift_uncertainty_ppm", "1.25"},      {"drift_measured_ms", "1700000000000"}};
  const struct {
    const char* key;
    const char* value;
    const char* reason;
  } cases[] = {
      {"minute_step_ms", "-9223372036854775808", "minute_step_ms is out of its range"},
      {"minute_uncertainty_ms", "9223372036854775807", "minute_uncertainty_ms is out of its range"},
      {"sensor_receive_ms", "9223372036854775807", "sensor_receive_ms is out of its range"},
      {"clock_calendar_ms", "-9223372036854775808", "clock_calendar_ms is out of its range"},
      {"clock_boot_ms", "-1", "clock_boot_ms is out of its range"},
      {"watched_ms", "-9223372036854775808", "watched_ms is out of its range"},
      {"baseline_step_ms", "9223372036854775807", "baseline_step_ms is out of its range"},
      {"drift_ppm", "1e300", "drift_ppm is out of its range"},
      {"drift_ppm", "nan", "drift_ppm is not a number"},
      {"drift_uncertainty_ppm", "-1e300", "drift_uncertainty_ppm is out of its range"},
  };
  int64_t at = learned.station.started_ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    StateRecord edited;
    for (const auto& [key, value] : kept.record.fields()) edited.set_string(key, key == c.key ? c.value : value);
    for (const auto& [key, value] : later) {
      if (!edited.has(key)) edited.set_string(key, key == c.key ? c.value : value);
    }
    const StateText text = state_text_format(CONSOLE_MEMORY, state_owner_here(), edited);
    ASSERT_TRUE(text.ok) << text.reason;
    write_memory(text.text);
    at += 10 * MINUTE_MS;
    const CronRun r = run_at(at);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    const std::string line =
        "Ignoring the station's remembered timing in " + memory_path() + ": " + c.reason + ".\n";
    EXPECT_EQ(lines_with(r.result.err, line), 1u) << r.result.err;
    EXPECT_EQ(lines_with(r.result.err, "timing"), 1u) << r.result.err;
    EXPECT_TRUE(r.watched) << r.result.err;
  }
  const TruthCheck t = truth(shape);
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_EQ(t.stored, 49u + 2 * std::size(cases));
}

// The remembered minute step moved by hand, its checksum made to match: each run downloads what is
// new, confirms the memory around a minute step only then, and sets it aside when it does not hold,
// before any record is stamped; the stamps stored are true whatever the memory said.
TEST_F(ConsoleMemoryE2e, AShiftedMinuteStepIsFoundOutBeforeAnyStampIsStored) {
  const ImageSpec shape = partial_station(50, 5, 2);
  begin(shape, CONSOLE);
  int64_t first = 0;
  CronRun third;
  ASSERT_NO_FATAL_FAILURE(learn_the_console(&first, &third));
  ASSERT_TRUE(third.one_read) << third.result.err;
  const struct {
    int64_t shift_ms;
    bool holds;
  } cases[] = {{5'000, false}, {-5'000, false}, {1'000, true}, {30'000, false}};
  int64_t at = first + 20 * MINUTE_MS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift_ms);
    StateParse kept = state_text_parse(read_file(memory_path()), CONSOLE_MEMORY, state_owner_here());
    ASSERT_EQ(kept.status, StateTextStatus::ok) << kept.reason;
    StateRecord edited;
    for (const auto& [key, value] : kept.record.fields()) {
      edited.set_string(key, key == "minute_step_ms" ? std::to_string(std::stoll(value) + c.shift_ms) : value);
    }
    const StateText text = state_text_format(CONSOLE_MEMORY, state_owner_here(), edited);
    ASSERT_TRUE(text.ok) << text.reason;
    write_memory(text.text);
    at += 10 * MINUTE_MS;
    const CronRun r = run_at(at);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(lines_with(r.result.err, "The station's remembered timing does not hold: "), c.holds ? 0u : 1u)
        << r.result.err;
    EXPECT_EQ(r.watched, !c.holds) << r.result.err;
  }
  const TruthCheck t = truth(shape);
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_LE(t.worst_error_ms, TOLERANCE_MS);
}

// Three runs learn the console; then it changes under the memory before the fourth.
enum class Change { reset, power_lost };
class ConsoleMemoryChanged : public ConsoleMemoryE2e, public ::testing::WithParamInterface<Change> {};

TEST_P(ConsoleMemoryChanged, AConsoleResetOrWithoutPowerSinceIsWatchedAgain) {
  const Change change = GetParam();
  SCOPED_TRACE(change == Change::reset ? "reset" : "power lost");
  const ImageSpec shape = partial_station(50, 5, 2);
  begin(shape, CONSOLE);
  int64_t first = 0;
  CronRun third;
  ASSERT_NO_FATAL_FAILURE(learn_the_console(&first, &third));
  ASSERT_TRUE(third.one_read) << third.result.err;
  const int64_t fourth = first + 30 * MINUTE_MS;
  std::map<std::string, std::string> more;
  if (change == Change::reset) {
    // Cleared: a new ring, its live record at slot 9.
    write_image(saved_path(), make_test_image(partial_station(10, 5, 1)));
  } else {
    // Back on 30 s before the run: the live record counts its minutes from then, the sensor with it.
    std::string memory = read_file(saved_path());
    const int live = ((static_cast<uint8_t>(memory[31]) << 8 | static_cast<uint8_t>(memory[30])) - 0x100) / 16;
    memory[0x100 + 16 * live] = 0;
    write_file(saved_path(), memory);
    const int64_t back_on = fourth - 30'000;
    more["QM4270_SIM_PREVIOUS_COMPLETION_MS"] = std::to_string(back_on);
    more["QM4270_SIM_SENSOR_MS"] = std::to_string(back_on + 20'000);
  }
  const CronRun r = run_at(fourth, more);
  EXPECT_EQ(lines_with(r.result.err, "The station's remembered timing does not hold: it shows record "), 1u)
      << r.result.err;
  EXPECT_TRUE(r.watched) << r.result.err;
  if (change == Change::reset) {
    EXPECT_EQ(r.result.status, 1);
    EXPECT_TRUE(contains(r.result.err, "The weather station was reset or cleared since the last update")) << r.result.err;
    return;
  }
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  // Two runs on, the records completed since the power came back are stored with true stamps.
  for (int i = 4; i < 6; ++i) EXPECT_EQ(run_at(first + 10 * MINUTE_MS * i).result.status, 0);
  const TruthCheck t = truth(shape);
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_LE(t.worst_error_ms, TOLERANCE_MS);
}

INSTANTIATE_TEST_SUITE_P(ResetOrPowerLost, ConsoleMemoryChanged, ::testing::Values(Change::reset, Change::power_lost));

// With a memory, the programs that do not synchronise keep off the busy moments too, from their first exchange.
TEST_F(ConsoleMemoryE2e, TheDumpAndTheRecordListKeepOffTheBusyMoments) {
  begin(partial_station(300, 5, 2), CONSOLE);
  int64_t first = 0;
  CronRun third;
  ASSERT_NO_FATAL_FAILURE(learn_the_console(&first, &third));
  const std::vector<std::vector<std::string>> jobs = {{program_path("qm4270memdump"), dir_ + "/dump.bin"},
                                                      {program_path("qm4270"), "-r"}};
  int64_t at = first + 30 * MINUTE_MS;
  for (const auto& argv : jobs) {
    SCOPED_TRACE(argv[0]);
    const CronRun r = run_at(at, {}, argv);
    at += 10 * MINUTE_MS;
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_GT(r.station.exchanges, 300);
    EXPECT_EQ(r.station.busy.size(), 0u) << r.station.busy.front().start_ms;
    // Long enough to cross busy moments: they were waited out, not missed.
    EXPECT_GT(r.station_ms(), 20'000);
  }
}

// The daemon started after the update runs synchronises in one read and keeps off the busy moments
// from its first exchange.
TEST_F(ConsoleMemoryE2e, TheDaemonStartsFromTheRememberedTiming) {
  // Enough records that the first update watches for the sensor receive over several periods: on
  // a still day a shorter watch may see none change, and leave the daemon a receive to learn.
  const ImageSpec shape = partial_station(200, 5, 2);
  begin(shape, CONSOLE);
  int64_t first = 0;
  CronRun third;
  ASSERT_NO_FATAL_FAILURE(learn_the_console(&first, &third));
  ProgramRun run = daemon(home_args(), image_path_, SPEEDUP);
  run.env = carried_env(first + 30 * MINUTE_MS);
  auto d = start(run);
  ASSERT_TRUE(d->wait_for_err("Download history records ", 60'000)) << d->err();
  ASSERT_TRUE(d->wait_for_err("Sleep for ", 30'000, count_of(d->err(), "Sleep for ") + 2)) << d->err();
  d->signal(SIGTERM);
  const ProgramResult r = d->wait(30'000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "Attempting to come up with a timestamp")) << r.err;
  const std::vector<StationRun> runs = station_runs(read_file(log_path()));
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.back().busy.size(), 0u);
  const TruthCheck t = truth(shape);
  EXPECT_TRUE(t.clean()) << t.problems;
  EXPECT_GT(t.stored, 199u);
}

}  // namespace
