// Standard output and standard error on one pipe, as cron's `2>&1 | logger` and the journal take
// them: the banner first, then every line in the order it was written.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

// Where the first of parts is not found after the one before it, or "" when all are in order.
std::string out_of_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) return part;
    at = found + part.size();
  }
  return "";
}

class OutputOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = fresh_database();
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(1, "HOME"));
    dir_ = make_temp_dir("output-order");
    image_ = dir_ + "/station.bin";
    write_image(image_, make_test_image(partial_station(40, 5)));
  }

  // qm4270 with both streams on one pipe.
  ProgramResult update_merged(const std::vector<std::string>& args) {
    ProgramRun run;
    // The shell only redirects; the libraries are preloaded into the program alone.
    run.argv = {"/bin/sh", "-c", "LD_PRELOAD=$PROGRAM_PRELOAD; export LD_PRELOAD; exec \"$0\" \"$@\" 2>&1",
                program_path("qm4270")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = sim_env_fast(image_, 30);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.env["PROGRAM_PRELOAD"] = run.env["LD_PRELOAD"];
    run.env.erase("LD_PRELOAD");
    run.timeout_s = 180;
    return run_program(run);
  }

  PgDatabase db_;
  std::unique_ptr<PgClient> client_;
  std::string dir_, image_;
};

const char* const BANNER = "QM4270 Update Tool v2.0\n";

TEST_F(OutputOrder, AFailedConnectionFollowsTheBannerAndTheProgress) {
  const ProgramResult r = update_merged({"-d", "nosuch@127.0.0.1:1", "-s", "HOME"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.rfind(BANNER, 0), 0u) << r.out;
  EXPECT_EQ(out_of_order(r.out, {BANNER, "Open Device...\n", "Connect to Database...\n",
                                 "Connecting to database nosuch@127.0.0.1:1\n", "==== sqlca ====\n",
                                 "sqlstate: 08001\n", "===============\n", "Connection refused"}),
            "")
      << r.out;
}

TEST_F(OutputOrder, AFullUpdateKeepsEveryLineWhereItWasWritten) {
  const ProgramResult r = update_merged({"-d", db_.target, "-s", "HOME"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(BANNER, 0), 0u) << r.out;
  // Standard output's lines with the library's lines on standard error between them.
  EXPECT_EQ(out_of_order(r.out, {BANNER, "Open Device...\n", "Connect to Database...\n", "Connecting to database ",
                                 "Weather Station current record is ", "Database is empty.\n",
                                 "Fetching records 0 to ", "Inserting records into database...\n",
                                 "Commit transaction...\n", "Disconnect...\n", "Finished.\n"}),
            "")
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "Finished.\n") << r.out;
  EXPECT_EQ(client_->value("select count(*) from sample"), "39");
}

}  // namespace
