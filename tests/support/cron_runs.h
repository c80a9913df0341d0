#pragma once
// One simulated console carried through a series of update runs, as cron starts them: each run a
// new qm4270 process on a fast clock that starts at the station moment asked for, the station as
// the run before left it (its memory, its last completion, its sensor phase), and the console's
// remembered timing in one state directory for them all.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon_fixture.h"

struct CronRun {
  ProgramResult result;
  StationRun station;
  bool one_read = false;   // synchronised without watching
  bool remeasured = false; // watched one minute step around the prediction
  bool watched = false;    // watched the minute step from nothing
  int64_t station_ms() const { return station.stopped_ms - station.started_ms; }
};

class UpdateCron : public DaemonE2e {
 protected:
  static constexpr int SPEEDUP = 30;

  // The console and what every run puts under it (QM4270_SIM_* settings).
  void begin(const ImageSpec& shape, const std::map<std::string, std::string>& console = {}) {
    image_path_ = image(shape);
    console_ = console;
    state_dir_ = dir_ + "/state";
  }
  std::string state_dir() const { return state_dir_; }

  // The update job started at start_ms (0: now, 50 s into the live record's minute); more replaces
  // settings; argv, when given, runs another program or job instead.
  CronRun run_at(int64_t start_ms, const std::map<std::string, std::string>& more = {},
                 std::vector<std::string> argv = {}) {
    ProgramRun run;
    run.argv = argv.empty() ? std::vector<std::string>{program_path("qm4270"), "-d", db_.target, "-u",
                                                       pg_server().superuser, "-s", "HOME"}
                            : argv;
    run.env = carried_env(start_ms);
    for (const auto& [name, value] : more) run.env[name] = value;
    run.timeout_s = 240;
    const std::vector<StationRun> before = station_runs(read_file(log_path()));
    CronRun out;
    out.result = run_program(run);
    const std::vector<StationRun> after = station_runs(read_file(log_path()));
    if (after.size() == before.size() + 1) out.station = after.back();
    const std::string& err = out.result.err;
    out.watched = contains(err, "Attempting to come up with a timestamp");
    out.remeasured = contains(err, "Watching the station's minute step where its remembered timing puts it");
    out.one_read = !out.watched && !out.remeasured;
    return out;
  }

  // What a program started at start_ms (0: now) runs with: the station the last one left, its fast
  // clock at start_ms (speedup times fast), the one state directory. The station's image is carried
  // on in place.
  std::map<std::string, std::string> carried_env(int64_t start_ms, int speedup = SPEEDUP) {
    std::map<std::string, std::string> env = sim_env_fast(image_path_, speedup);
    env["QM4270_SIM_LOG"] = log_path();
    env["QM4270_SIM_SAVE"] = saved_path();
    env["XDG_STATE_HOME"] = state_dir_;
    for (const auto& [name, value] : console_) env[name] = value;
    const std::vector<StationRun> before = station_runs(read_file(log_path()));
    if (before.empty()) {
      env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    } else {
      for (const auto& [name, value] : continued_station(before.back(), speedup)) env[name] = value;
      std::filesystem::copy_file(saved_path(), image_path_, std::filesystem::copy_options::overwrite_existing);
    }
    if (start_ms != 0) {
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      char offset[64];
      snprintf(offset, sizeof offset, "%+.3f x%d", static_cast<double>(start_ms - now) / 1000.0, speedup);
      env["FAKETIME"] = offset;
    }
    return env;
  }

  std::string image_path_;
  std::map<std::string, std::string> console_;
  std::string state_dir_;
};
