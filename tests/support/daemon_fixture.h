#pragma once
// For the end-to-end tests of qm4270dtest: a fresh database holding station HOME, a directory for
// the station's image, log and saved memory, and the daemon run on the simulated station under a
// fast clock, in the foreground or in the background.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "background_program.h"
#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "station_truth.h"
#include "store_test_data.h"

class DaemonE2e : public ::testing::Test {
 protected:
  static constexpr int STATION = 1;

  void SetUp() override { fresh_case(); }
  // A new database holding station HOME and a new directory: what each test starts with, and each
  // case of a table that needs its own.
  void fresh_case() {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(STATION, "HOME"));
    dir_ = make_temp_dir("daemon");
  }

  std::string image(const ImageSpec& shape, const std::string& name = "station.bin") {
    std::string path = dir_ + "/" + name;
    write_image(path, make_test_image(shape));
    return path;
  }
  std::string log_path() const { return dir_ + "/station.log"; }
  std::string saved_path() const { return dir_ + "/after.bin"; }
  std::vector<std::string> home_args() const { return {"-d", db_.target, "-u", pg_server().superuser, "-s", "HOME"}; }

  // The daemon with args on the station in image_path at speedup; extra settings replace the defaults.
  ProgramRun daemon(const std::vector<std::string>& args, const std::string& image_path, int speedup,
                    const std::map<std::string, std::string>& extra = {}) const {
    ProgramRun run;
    run.argv = {program_path("qm4270dtest")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_path, speedup);
    run.env["QM4270_SIM_LOG"] = log_path();
    run.env["QM4270_SIM_SAVE"] = saved_path();
    for (const auto& [name, value] : extra) run.env[name] = value;
    return run;
  }
  std::unique_ptr<BackgroundProgram> start(const ProgramRun& run, const std::string& tag = "daemon") const {
    return std::make_unique<BackgroundProgram>(run, dir_, tag);
  }

  // Every stored record of the station, oldest first, read as any schema may hold it (a time stamp
  // without time zone is in the session's zone).
  std::vector<StoredSample> stored() const {
    std::vector<StoredSample> records;
    for (const auto& row : client_->rows(
             "select q.record_number, extract(epoch from s.time_stamp::timestamptz)::bigint, q.last_in_batch::int "
             "from sample s join qm4270_sample q using (sample_id) where s.station_id = 1 "
             "order by s.time_stamp, s.sample_id")) {
      records.push_back({std::stoi(row[0]), std::stoll(row[1]), row[2] == "1"});
    }
    return records;
  }
  size_t stored_count() const { return std::stoul(client_->value("select count(*) from qm4270_sample")); }

  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  std::string dir_;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
