// A stop from outside (SIGTERM, SIGINT, SIGHUP) in every phase of qm4270's jobs and of
// qm4270memdump: one line on standard error that names the signal and what was left, everything
// written before it kept, the signal's own status (128 + n), nothing stored in part, no file,
// and the station lock free for the next run.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_program.h"
#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string name_of(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP"; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Files named as the writers name their temporary files, in dir.
int temporary_files_in(const std::string& dir) {
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) count += contains(entry->d_name, ".tmp-") ? 1 : 0;
    closedir(d);
  }
  return count;
}

bool wait_for_out(BackgroundProgram& p, const std::string& text, int timeout_ms) {
  for (auto start = steady_clock::now(); steady_clock::now() - start < milliseconds(timeout_ms);) {
    if (contains(p.out(), text)) return true;
    if (!p.running()) return contains(p.out(), text);
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Whether pid is asleep in a relative clock_nanosleep of at least min_ms (the fast clock passes
// the sleep on scaled): the console's busy-moment pause, where the sleeps of an exchange are short.
bool in_long_sleep(pid_t pid, long min_ms) {
  std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  unsigned long number = 0, clock = 0, flags = 0, request = 0;
  if (sscanf(call.c_str(), "%lu %lx %lx %lx", &number, &clock, &flags, &request) != 4) return false;
  if (number != SYS_clock_nanosleep || flags != 0) return false;
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  timespec asked{};
  const bool read = pread(mem, &asked, sizeof asked, static_cast<off_t>(request)) == sizeof asked;
  close(mem);
  return read && asked.tv_sec * 1000 + asked.tv_nsec / 1000000 >= min_ms;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

enum class Job { update, csv, memdump };
// After the phase's line has appeared: at once, a moment into a phase that lasts, or once the
// console's busy-moment pause has begun.
enum class Then { at_once, a_moment_in, in_a_pause };
// What the stop must leave behind.
enum class Left { nothing_stored, the_batch_stored, no_file };

struct Phase {
  const char* name;
  const char* label;  // in the printed table
  const char* tag;    // of the program's output files
  Job job = Job::update;
  const char* file = "";  // the file the job writes, in the test's directory; "{sig}" stands for the signal
  // A commit that takes its time (a deferred trigger sleeps once, when the batch is committed), on a
  // short history: the commit, not the download, is what the phase waits for.
  bool slow_commit = false;
  bool line_on_err = false;  // else on standard output
  const char* line;          // that says the phase has begun
  int line_timeout_ms = 60'000;
  Then then = Then::a_moment_in;
  const char* outcome;  // of the stop line
  std::vector<std::string> out_has = {};  // "{file}" stands for the file's path
  std::vector<std::string> out_lacks = {};
  long at_most_ms = 2000;  // from the signal to the end; 0: no bound
  long at_least_ms = 0;    // 0: no bound
  Left left = Left::nothing_stored;
};
void PrintTo(const Phase& p, std::ostream* out) { *out << p.name; }

const Phase PHASES[] = {
    // What came before is all there, in order.
    {.name = "DuringTheSynchronisationNothingIsStored", .label = "synchronisation", .tag = "sync", .line_on_err = true,
     .line = "This could take a minute", .then = Then::at_once, .outcome = "nothing was stored",
     .out_has = {"QM4270 Update Tool v2.0\n", "Connect to Database...\n"},
     .out_lacks = {"Weather Station current record"}},
    {.name = "DuringTheDownloadNothingIsStored", .label = "download", .tag = "download", .line = "Fetching records",
     .outcome = "nothing was stored", .out_has = {"Weather Station current record is ", "Fetching records "},
     .out_lacks = {"Inserting records"}},
    // The window is waited out: the longest pause and one exchange, on the fast clock.
    {.name = "DuringABusyMomentPauseTheWindowIsWaitedOutAndNothingIsStored", .label = "busy-moment pause",
     .tag = "pause", .line = "Fetching records", .then = Then::in_a_pause, .outcome = "nothing was stored",
     .out_lacks = {"Inserting records"}, .at_most_ms = 60'000 / 30 + 500},
    // The stop waits for the commit and its notification, not for the rest of the run.
    {.name = "DuringTheCommitTheBatchIsStoredWholeAndAnnounced", .label = "commit", .tag = "commit",
     .slow_commit = true, .line = "Commit transaction...\n", .line_timeout_ms = 120'000, .then = Then::at_once,
     .outcome = "the batch was stored", .out_lacks = {"Finished."}, .at_most_ms = 0, .at_least_ms = 1000,
     .left = Left::the_batch_stored},
    {.name = "DuringTheCsvJobNoFileIsLeft", .label = "CSV job", .tag = "csv", .job = Job::csv,
     .file = "history-{sig}.csv", .line = "Download history data", .outcome = "the file was not written",
     .out_has = {"Download history data. This could take some time...\n"}, .left = Left::no_file},
    {.name = "DuringTheMemoryDumpNoFileIsLeft", .label = "qm4270memdump", .tag = "dump", .job = Job::memdump,
     .file = "dump-{sig}.bin", .line = "dumping to ", .outcome = "the file was not written",
     .out_has = {"dumping to {file}...\n"}, .left = Left::no_file},
};

class StopSignal : public ::testing::TestWithParam<Phase> {
 protected:
  void SetUp() override {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(1, "HOME"));
    dir_ = make_temp_dir("stop");
    image_ = dir_ + "/station.bin";
    // A full ring: a download of thousands of exchanges, time enough to stop it in the middle.
    write_image(image_, make_test_image(wrapped_station(2000, 1)));
  }

  ProgramRun program(const std::string& name, const std::vector<std::string>& args) {
    ProgramRun run;
    run.argv = {program_path(name)};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_, 30);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    // A real link's pace, so a download lasts long enough to be stopped in the middle.
    run.env["QM4270_SIM_EXCHANGE_MS"] = "50";
    lock_file_ = run.env["QM4270_LOCK_DIR"] + "/qm4270.lock";
    return run;
  }
  std::vector<std::string> update_args() const { return {"-d", db_.target, "-s", "HOME"}; }
  ProgramRun job(Job job, const std::string& file) {
    switch (job) {
      case Job::update: return program("qm4270", update_args());
      case Job::csv: return program("qm4270", {"-f", file});
      case Job::memdump: break;
    }
    return program("qm4270memdump", {file});
  }

  // Whether a program could take the station lock now.
  bool lock_free() const {
    const int fd = open(lock_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  static bool began(BackgroundProgram& p, const Phase& phase) {
    const bool seen = phase.line_on_err ? p.wait_for_err(phase.line, phase.line_timeout_ms)
                                        : wait_for_out(p, phase.line, phase.line_timeout_ms);
    if (!seen) return false;
    switch (phase.then) {
      case Then::at_once: return true;
      case Then::a_moment_in: std::this_thread::sleep_for(milliseconds(300)); return true;
      case Then::in_a_pause: break;
    }
    // A pause of at least 1.5 s of the fast clock.
    for (auto start = steady_clock::now(); steady_clock::now() - start < milliseconds(30'000) && p.running();) {
      if (in_long_sleep(p.pid(), 50)) return true;
    }
    return false;
  }

  struct Stopped {
    ProgramResult result;
    long ms = 0;  // from the signal to the end
  };
  // Runs run in the background, sends sig once the phase has begun, and waits for the end.
  Stopped stop_when(const ProgramRun& run, int sig, const Phase& phase) {
    BackgroundProgram p(run, dir_, phase.tag);
    Stopped s;
    if (!began(p, phase)) {
      ADD_FAILURE() << "the phase never began:\n" << p.out() << p.err();
      s.result = p.wait(60'000);
      return s;
    }
    const auto start = steady_clock::now();
    p.signal(sig);
    s.result = p.wait(60'000);
    s.ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    return s;
  }

  // The line the stop ends with, last on standard error.
  static void expect_stop_line(const ProgramResult& r, int sig, const std::string& outcome) {
    const std::string line = "Stopped by " + name_of(sig) + ": " + outcome + ".\n";
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    EXPECT_EQ(count_of(r.err, "Stopped by "), 1) << r.err;
    EXPECT_FALSE(contains(r.err, "Failed to sync clock")) << r.err;
    EXPECT_FALSE(contains(r.err, "==== sqlca ====")) << r.err;
  }

  void row(const char* phase, int sig, const Stopped& s, const std::string& stored, bool file) {
    printf("| %-24s | %-7s | %5ld ms | %3d | stored %-5s | file %-3s | lock %s |\n", phase, name_of(sig).c_str(), s.ms,
           s.result.status, stored.c_str(), file ? "yes" : "no", lock_free() ? "free" : "HELD");
  }

  std::string stored() const { return client_->value("select count(*) from sample"); }
  int temporary_files() const { return temporary_files_in(dir_); }

  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  std::string dir_, image_, lock_file_;
};

TEST_P(StopSignal, BySigtermSigintOrSighup) {
  const Phase& phase = GetParam();
  std::unique_ptr<PgClient> listener;
  if (phase.slow_commit) {
    client_->exec(
        "create function slow_commit() returns trigger language plpgsql as "
        "$$ begin perform pg_sleep(2); return null; end $$;"
        "create constraint trigger slow_commit after insert on qm4270_sample deferrable initially deferred "
        "for each row when (new.last_in_batch) execute function slow_commit();");
    write_image(image_, make_test_image(partial_station(300, 5)));
    listener = std::make_unique<PgClient>(db_.conninfo);
    listener->exec("listen update_complete");
  }
  bool first = true;
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    const std::string file = *phase.file ? dir_ + "/" + replaced(phase.file, "{sig}", name_of(sig)) : "";
    ProgramRun run = job(phase.job, file);
    // Each run stores the whole ring again, from a station of its own.
    if (phase.slow_commit && !first) client_->exec("delete from qm4270_sample; delete from sample;");
    first = false;
    const Stopped s = stop_when(run, sig, phase);
    expect_stop_line(s.result, sig, phase.outcome);
    for (const std::string& part : phase.out_has) {
      EXPECT_TRUE(contains(s.result.out, replaced(part, "{file}", file))) << s.result.out;
    }
    for (const std::string& part : phase.out_lacks) EXPECT_FALSE(contains(s.result.out, part)) << s.result.out;
    if (phase.at_most_ms > 0) {
      EXPECT_LT(s.ms, phase.at_most_ms);
    }
    if (phase.at_least_ms > 0) {
      EXPECT_GE(s.ms, phase.at_least_ms);
    }
    std::string count = "-";
    switch (phase.left) {
      case Left::nothing_stored:
        EXPECT_EQ(stored(), "0");
        count = stored();
        break;
      case Left::the_batch_stored:
        count = stored();
        EXPECT_NE(count, "0");
        EXPECT_EQ(client_->value("select count(*) from qm4270_sample"), count);
        EXPECT_EQ(listener->wait_notifications(1, 5000).size(), 1u);
        break;
      case Left::no_file:
        EXPECT_FALSE(exists(file));
        // Nor its temporary file.
        EXPECT_EQ(temporary_files(), 0);
        break;
    }
    EXPECT_TRUE(lock_free());
    row(phase.label, sig, s, count, *phase.file && exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, StopSignal, ::testing::ValuesIn(PHASES), [](const auto& row) {
  return std::string(row.param.name);
});

}  // namespace
