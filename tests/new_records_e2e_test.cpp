// Which records are new, for real: qm4270 and qm4270dtest under the simulated station and a fast
// clock, after a long outage, a replayed or swapped console, a computer clock set back, and on
// stations whose history cannot be trusted.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "daemon_fixture.h"

namespace {

constexpr int SPEEDUP = 30;
constexpr int DAY_S = 86400;

const char* const RING_NEWER = "Every record on the weather station is newer than the newest stored one (";
const char* const SLOT_DIFFERS = " on the weather station is not the newest record stored for it: the ring has passed "
                                 "it, or this is not the console that was stored. The records to store are chosen by "
                                 "their time stamps.\n";
const char* const NOTHING_NEW = "No record on the weather station is newer than the stored ones. Nothing was stored.\n";

class WhichRecordsAreNew : public DaemonE2e {
 protected:
  // qm4270 with args on the station in image_path, its clock offset by offset_s.
  ProgramResult update(const std::vector<std::string>& args, const std::string& image_path, long offset_s = 0,
                       const std::map<std::string, std::string>& extra = {}) {
    ProgramRun run;
    run.argv = {program_path("qm4270")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_path, SPEEDUP);
    run.env["FAKETIME"] = fake_time(offset_s);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.env["QM4270_SIM_LOG"] = log_path();
    run.env["QM4270_SIM_SAVE"] = saved_path();
    // Full 1-minute rings run after run: on a 50-ms link each download outlasts minutes of completions.
    run.env["QM4270_SIM_EXCHANGE_MS"] = "0";
    // An empty value leaves the simulator's own default.
    for (const auto& [name, value] : extra) {
      if (value.empty()) {
        run.env.erase(name);
      } else {
        run.env[name] = value;
      }
    }
    run.timeout_s = 180;
    return run_program(run);
  }
  ProgramResult update_home(const std::string& image_path, long offset_s = 0, std::vector<std::string> more = {},
                            const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> args = {"-d", db_.target, "-s", "HOME"};
    args.insert(args.end(), more.begin(), more.end());
    return update(args, image_path, offset_s, extra);
  }
  static std::string fake_time(long offset_s) {
    return (offset_s < 0 ? "" : "+") + std::to_string(offset_s) + " x" + std::to_string(SPEEDUP);
  }
  size_t distinct_stamps() { return std::stoul(client_->value("select count(distinct time_stamp) from sample")); }
};

// The records of the daemon's "Download history records A to B..." batches after its first.
size_t records_of_later_batches(const std::string& err) {
  const std::string line = "Download history records ";
  size_t records = 0;
  bool first = true;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    int from = 0, to = 0;
    if (sscanf(err.c_str() + at + line.size(), "%d to %d", &from, &to) != 2) continue;
    if (!first) records += static_cast<size_t>((to - from + HISTORY_RECORD_COUNT) % HISTORY_RECORD_COUNT + 1);
    first = false;
  }
  return records;
}

TEST_F(WhichRecordsAreNew, AfterThreeStationDaysEveryRecordTheStationHoldsIsStoredAtItsTrueTime) {
  // Three days on a 1-minute station is 4320 records: the ring of 4080 has passed the newest stored one.
  const ImageSpec before = wrapped_station(1000, 1);
  ImageSpec after = wrapped_station((1000 + 3 * 1440) % HISTORY_RECORD_COUNT, 1);
  after.seed = 2;
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "daemon" : "update job");
    fresh_case();
    ProgramResult r = update_home(image(before));
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t first_run = stored_count();
    ASSERT_EQ(first_run, 4078u);

    const std::string later = image(after, "later.bin");
    std::string err;
    if (daemon) {
      auto run = this->daemon(home_args(), later, SPEEDUP,
                              {{"FAKETIME", fake_time(3 * DAY_S)}, {"QM4270_SIM_SECONDS_INTO_MINUTE", "50"},
                               {"QM4270_SIM_EXCHANGE_MS", "0"}});  // as the update job's runs
      auto background = start(run);
      ASSERT_TRUE(background->wait_for_err("Sleep for ", 60'000)) << background->err();
      background->signal(SIGTERM);
      r = background->wait(10'000);
      ASSERT_EQ(r.status, 0) << r.err;
    } else {
      r = update_home(later, 3 * DAY_S);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(contains(r.out, "Fetching records 1243 to 1240...\nInserting records into database...\n")) << r.out;
    }
    EXPECT_TRUE(contains(r.err, "Record 1000" + std::string(SLOT_DIFFERS))) << r.err;
    // 4320 minutes after the stored 1000 the station completes 1240; the oldest it holds then is 1243.
    EXPECT_TRUE(contains(r.err, RING_NEWER)) << r.err;
    EXPECT_TRUE(contains(r.err, "; the oldest was completed 4 hours 3 minutes after it. Records completed in between "
                                "are no longer on the station and are lost.\n"))
        << r.err;

    // Each record of the second run at the moment the station completed it.
    const auto runs = station_runs(read_file(log_path()));
    ASSERT_EQ(runs.size(), 2u);
    std::vector<Completion> truth = image_completions(make_test_image(after), runs[1].previous_completion_ms);
    truth.erase(truth.begin());  // the slot the live record moved into
    for (const Completion& c : logged_completions({runs[1]})) truth.push_back(c);
    std::vector<StoredSample> second;
    const std::vector<StoredSample> all = stored();
    // The ring's 4078, and whatever the daemon's later passes stored when a slow machine let it see
    // the station complete more before its first sleep.
    ASSERT_EQ(all.size(), first_run + 4078 + (daemon ? records_of_later_batches(r.err) : 0));
    second.assign(all.begin() + static_cast<long>(first_run), all.end());
    // A record completed after the run's synchronisation waits for the next run; the run's count above
    // holds it to the ring, so only what completed after the newest one it stored may be missing.
    const StoredSample& newest = *std::max_element(
        second.begin(), second.end(), [](const StoredSample& a, const StoredSample& b) { return a.time_stamp < b.time_stamp; });
    int64_t newest_completed_ms = 0;
    for (const Completion& c : truth)
      if (c.record_number == newest.record_number &&
          std::llabs(c.completed_ms - newest.time_stamp * 1000) < std::llabs(newest_completed_ms - newest.time_stamp * 1000))
        newest_completed_ms = c.completed_ms;
    TruthCheck check = check_against_truth(second, truth, newest_completed_ms + 1, 2500);
    EXPECT_TRUE(check.clean()) << check.problems;
    EXPECT_EQ(check.matched, second.size());
    EXPECT_EQ(distinct_stamps(), all.size());

    // The next run goes by record numbers again and finds nothing new.
    r = update_home(saved_path(), 3 * DAY_S);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, SLOT_DIFFERS)) << r.err;
    EXPECT_TRUE(contains(r.out, "Nothing to do: new data on weather station.\n") ||
                contains(r.out, "Inserting records into database...\n"))
        << r.out;
    EXPECT_EQ(distinct_stamps(), stored_count());
  }
}

TEST_F(WhichRecordsAreNew, AReplayedConsoleStoresNothingTwiceAndASwappedOneWithNewerRecordsIsStored) {
  struct Case {
    const char* what;
    ImageSpec console;
    long offset_s;           // of the second run's clock from the first's
    std::vector<std::string> more;
    int status;
    size_t added;            // rows the second run adds, at least
    size_t added_at_most;
    std::string message;     // on standard error
    std::map<std::string, std::string> station = {};  // both runs'
  };
  ImageSpec older = wrapped_station(900, 1);
  older.seed = 2;
  ImageSpec swapped = partial_station(1500, 1);
  swapped.seed = 3;
  const Case cases[] = {
      // Its records end ten minutes before the stored ones: every one is inside the stored period.
      {"replay of an older image", older, -600, {}, 1, 0, 0, "4078 records on the weather station are stamped at or "
       "before the newest stored record ("},
      {"replay with -l", older, -600, {"-l"}, 1, 0, 0, NOTHING_NEW},
      // Its clock starts with each run, so on a real link (the first run a minute of station time longer)
      // it is replayed seconds later than it was stored: the stored slot is not stored again.
      {"the same console with -l", wrapped_station(1000, 1), 0, {"-l"}, 1, 0, 0, NOTHING_NEW,
       {{"QM4270_SIM_EXCHANGE_MS", ""}}},
      // As a computer's clock set forward between the runs puts it.
      {"the same console 40 s later with -l", wrapped_station(1000, 1), 40, {"-l"}, 1, 0, 0, NOTHING_NEW},
      // All of its records, up to the one its run completes.
      {"swapped console, two days later", swapped, 2 * DAY_S, {}, 0, 1499, 1500, RING_NEWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    ProgramResult r = update_home(image(wrapped_station(1000, 1)), 600, {}, c.station);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t before = stored_count();
    client_->exec("listen update_complete");
    r = update_home(image(c.console, "second.bin"), c.offset_s + 600, c.more, c.station);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // Asked for every record, the stored ones are counted, not an alarm.
    const bool every_record = c.more == std::vector<std::string>{"-l"};
    EXPECT_EQ(contains(r.err, "check whether the console was swapped"), c.status != 0 && !every_record) << r.err;
    if (every_record) {
      EXPECT_TRUE(contains(r.err, " records on the weather station were stored already (stamped at or before the "
                                  "newest stored record, "))
          << r.err;
    }
    EXPECT_GE(stored_count(), before + c.added);
    EXPECT_LE(stored_count(), before + c.added_at_most);
    EXPECT_EQ(distinct_stamps(), stored_count());
    EXPECT_EQ(client_->wait_notifications(1, 300).size(), c.status == 0 ? 1u : 0u);
    if (c.status != 0) {
      EXPECT_FALSE(contains(r.out, "Finished.")) << r.out;
    }
  }
}

TEST_F(WhichRecordsAreNew, AClockSetBackBetweenTwoRunsStoresEveryNewRecordOnceWithAWarning) {
  ProgramResult r = update_home(image(partial_station(100, 5, 2)));
  ASSERT_EQ(r.status, 0) << r.err;
  // Two records (ten station minutes) later, on a computer clock five minutes behind.
  r = update_home(image(partial_station(102, 5, 2), "later.bin"), -300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Fetching records 99 to 100...\nInserting records into database...\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "Warning: record 99 is stamped ")) << r.err;
  EXPECT_TRUE(contains(r.err, ": the computer's clock was set back since then. The records are stored by their "
                              "numbers all the same.\n"))
      << r.err;
  EXPECT_EQ(stored_count(), 101u);
  EXPECT_EQ(client_->value("select count(distinct record_number) from qm4270_sample"), "101");
}

TEST_F(WhichRecordsAreNew, HistoryTheStationCannotHoldIsRefusedByEveryJobThatStoresOrWritesIt) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    std::string message;
    // A console whose memory does not move keeps a damaged pointer as it is; a running one would
    // complete the live record at once and write a good pointer over it.
    std::map<std::string, std::string> station = {};
  };
  const Case cases[] = {
      {"live address 0xFFF0 on 50 records",
       [](std::vector<uint8_t>& m) { image_set_ring_state(m, 50, HISTORY_LAST_RECORD); },
       "History record 50 holds only zero bytes: the weather station never wrote it, so its history state (record "
       "count 50, current record 4079) is not one it can be in. "},
      {"live address 0x0108, off a record boundary",
       [](std::vector<uint8_t>& m) {
         m[30] = 0x08;
         m[31] = 0x01;
       },
       "Current history record address 264 (0x0108) is not a history record slot.\n",
       {{"QM4270_SIM_FAULTS", "clock-stopped"}}},
      {"live address 0x0020, below the ring",
       [](std::vector<uint8_t>& m) {
         m[30] = 0x20;
         m[31] = 0x00;
       },
       "Current history record address 32 (0x0020) is not a history record slot.\n",
       {{"QM4270_SIM_FAULTS", "clock-stopped"}}},
      {"interval 0", [](std::vector<uint8_t>& m) { m[16] = 0; },
       "The weather station's sampling interval is 0 minutes, which no console can be set to (1 to 240). "},
      {"interval 241", [](std::vector<uint8_t>& m) { m[16] = 241; },
       "The weather station's sampling interval is 241 minutes, which no console can be set to (1 to 240). "},
  };
  enum Job { update_job, csv_job, daemon_job };
  for (const Case& c : cases) {
    for (const Job job : {update_job, csv_job, daemon_job}) {
      SCOPED_TRACE(std::string(c.what) + (job == update_job ? ", update" : job == csv_job ? ", CSV" : ", daemon"));
      fresh_case();
      // The live record just begun, and a 30-minute interval: the running console keeps the damaged
      // state while the run learns it, however slowly a loaded machine lets the daemon get to it.
      std::vector<uint8_t> memory = make_test_image(partial_station(50, 30, 0));
      c.damage(memory);
      const std::string station = dir_ + "/damaged.bin";
      write_image(station, memory);
      const std::string csv = dir_ + "/history.csv";
      ProgramResult r;
      if (job == daemon_job) {
        ProgramRun run = this->daemon(home_args(), station, SPEEDUP, c.station);
        run.timeout_s = 60;
        r = run_program(run);
      } else {
        r = update(job == csv_job ? std::vector<std::string>{"-f", csv}
                                  : std::vector<std::string>{"-d", db_.target, "-s", "HOME"},
                   station, 0, c.station);
      }
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_EQ(stored_count(), 0u);
      EXPECT_FALSE(std::filesystem::exists(csv));
    }
  }
}

TEST_F(WhichRecordsAreNew, AStationCodeTheNotificationCannotCarryStopsTheRunBeforeAnythingIsStored) {
  const std::string code(9000, 'S');
  client_->exec(store_test_station_sql(2, code));
  const std::string station = image(partial_station(100, 5, 2));
  const std::string message = "Fatal Error: the station code is 9000 bytes long; the update_complete notification "
                              "carries at most 7999. Nothing was stored.\n";
  ProgramResult r = update({"-d", db_.target, "-s", code}, station);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, message)) << r.err;
  ProgramRun run = this->daemon({"-d", db_.target, "-u", pg_server().superuser, "-s", code}, station, SPEEDUP);
  run.timeout_s = 60;
  r = run_program(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, message)) << r.err;
  EXPECT_EQ(client_->value("select count(*) from sample"), "0");
}

}  // namespace
