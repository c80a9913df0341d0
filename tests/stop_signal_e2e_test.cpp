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
#include <functional>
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

class StopSignal : public ::testing::Test {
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

  // Whether a program could take the station lock now.
  bool lock_free() const {
    const int fd = open(lock_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  static bool wait_for_out(BackgroundProgram& p, const std::string& text, int timeout_ms) {
    for (auto start = steady_clock::now(); steady_clock::now() - start < milliseconds(timeout_ms);) {
      if (contains(p.out(), text)) return true;
      if (!p.running()) return contains(p.out(), text);
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  struct Stopped {
    ProgramResult result;
    long ms = 0;  // from the signal to the end
  };
  // Runs run in the background, sends sig once ready() says the phase has begun, and waits for the end.
  Stopped stop_when(const ProgramRun& run, int sig, const std::function<bool(BackgroundProgram&)>& ready,
                    const std::string& tag) {
    BackgroundProgram p(run, dir_, tag);
    Stopped s;
    if (!ready(p)) {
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

TEST_F(StopSignal, DuringTheSynchronisationNothingIsStored) {
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    const Stopped s = stop_when(
        program("qm4270", update_args()), sig,
        [](BackgroundProgram& p) { return p.wait_for_err("This could take a minute", 60'000); }, "sync");
    expect_stop_line(s.result, sig, "nothing was stored");
    // What came before is all there, in order.
    EXPECT_TRUE(contains(s.result.out, "QM4270 Update Tool v2.0\n")) << s.result.out;
    EXPECT_TRUE(contains(s.result.out, "Connect to Database...\n")) << s.result.out;
    EXPECT_FALSE(contains(s.result.out, "Weather Station current record")) << s.result.out;
    EXPECT_LT(s.ms, 2000);
    EXPECT_EQ(stored(), "0");
    EXPECT_TRUE(lock_free());
    row("synchronisation", sig, s, stored(), false);
  }
}

TEST_F(StopSignal, DuringTheDownloadNothingIsStored) {
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    const Stopped s = stop_when(
        program("qm4270", update_args()), sig,
        [](BackgroundProgram& p) {
          if (!wait_for_out(p, "Fetching records", 60'000)) return false;
          std::this_thread::sleep_for(milliseconds(300));
          return true;
        },
        "download");
    expect_stop_line(s.result, sig, "nothing was stored");
    EXPECT_TRUE(contains(s.result.out, "Weather Station current record is ")) << s.result.out;
    EXPECT_TRUE(contains(s.result.out, "Fetching records ")) << s.result.out;
    EXPECT_FALSE(contains(s.result.out, "Inserting records")) << s.result.out;
    EXPECT_LT(s.ms, 2000);
    EXPECT_EQ(stored(), "0");
    EXPECT_TRUE(lock_free());
    row("download", sig, s, stored(), false);
  }
}

TEST_F(StopSignal, DuringABusyMomentPauseTheWindowIsWaitedOutAndNothingIsStored) {
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    const Stopped s = stop_when(
        program("qm4270", update_args()), sig,
        [](BackgroundProgram& p) {
          if (!wait_for_out(p, "Fetching records", 60'000)) return false;
          // A pause of at least 1.5 s of the fast clock.
          for (auto start = steady_clock::now(); steady_clock::now() - start < milliseconds(30'000) && p.running();) {
            if (in_long_sleep(p.pid(), 50)) return true;
          }
          return false;
        },
        "pause");
    expect_stop_line(s.result, sig, "nothing was stored");
    EXPECT_FALSE(contains(s.result.out, "Inserting records")) << s.result.out;
    // The longest pause and one exchange, on the fast clock.
    EXPECT_LT(s.ms, 60'000 / 30 + 500);
    EXPECT_EQ(stored(), "0");
    EXPECT_TRUE(lock_free());
    row("busy-moment pause", sig, s, stored(), false);
  }
}

TEST_F(StopSignal, DuringTheCommitTheBatchIsStoredWholeAndAnnounced) {
  // A commit that takes its time: a deferred trigger sleeps once, when the batch is committed.
  client_->exec(
      "create function slow_commit() returns trigger language plpgsql as "
      "$$ begin perform pg_sleep(2); return null; end $$;"
      "create constraint trigger slow_commit after insert on qm4270_sample deferrable initially deferred "
      "for each row when (new.last_in_batch) execute function slow_commit();");
  // A short history: the commit, not the download, is what this waits for.
  write_image(image_, make_test_image(partial_station(300, 5)));
  PgClient listener(db_.conninfo);
  listener.exec("listen update_complete");
  int expected = -1;
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    ProgramRun run = program("qm4270", update_args());
    // Each run stores the whole ring again, from a station of its own.
    if (expected >= 0) client_->exec("delete from qm4270_sample; delete from sample;");
    const Stopped s = stop_when(
        run, sig, [](BackgroundProgram& p) { return wait_for_out(p, "Commit transaction...\n", 120'000); }, "commit");
    expect_stop_line(s.result, sig, "the batch was stored");
    // The stop waited for the commit and its notification, not for the rest of the run.
    EXPECT_GE(s.ms, 1000);
    EXPECT_FALSE(contains(s.result.out, "Finished.")) << s.result.out;
    const std::string count = stored();
    EXPECT_NE(count, "0");
    EXPECT_EQ(client_->value("select count(*) from qm4270_sample"), count);
    EXPECT_EQ(listener.wait_notifications(1, 5000).size(), 1u);
    expected = std::stoi(count);
    EXPECT_TRUE(lock_free());
    row("commit", sig, s, count, false);
  }
}

TEST_F(StopSignal, DuringTheCsvJobNoFileIsLeft) {
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    const std::string csv = dir_ + "/history-" + name_of(sig) + ".csv";
    const Stopped s = stop_when(
        program("qm4270", {"-f", csv}), sig,
        [](BackgroundProgram& p) {
          if (!wait_for_out(p, "Download history data", 60'000)) return false;
          std::this_thread::sleep_for(milliseconds(300));
          return true;
        },
        "csv");
    expect_stop_line(s.result, sig, "the file was not written");
    EXPECT_TRUE(contains(s.result.out, "Download history data. This could take some time...\n")) << s.result.out;
    EXPECT_LT(s.ms, 2000);
    EXPECT_FALSE(exists(csv));
    // Nor its temporary file.
    EXPECT_EQ(temporary_files(), 0);
    EXPECT_TRUE(lock_free());
    row("CSV job", sig, s, "-", exists(csv));
  }
}

TEST_F(StopSignal, DuringTheMemoryDumpNoFileIsLeft) {
  for (int sig : SIGNALS) {
    SCOPED_TRACE(name_of(sig));
    const std::string dump = dir_ + "/dump-" + name_of(sig) + ".bin";
    const Stopped s = stop_when(
        program("qm4270memdump", {dump}), sig,
        [](BackgroundProgram& p) {
          if (!wait_for_out(p, "dumping to ", 60'000)) return false;
          std::this_thread::sleep_for(milliseconds(300));
          return true;
        },
        "dump");
    expect_stop_line(s.result, sig, "the file was not written");
    EXPECT_TRUE(contains(s.result.out, "dumping to " + dump + "...\n")) << s.result.out;
    EXPECT_LT(s.ms, 2000);
    EXPECT_FALSE(exists(dump));
    EXPECT_EQ(temporary_files(), 0);
    EXPECT_TRUE(lock_free());
    row("qm4270memdump", sig, s, "-", exists(dump));
  }
}

}  // namespace
