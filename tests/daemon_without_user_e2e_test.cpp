// qm4270dtest without -u, as qm4270 runs: libpq's default user (PGUSER, else the login name) connects,
// and the daemon stores its batches and the live record as it does with -u.

#include <signal.h>

#include "daemon_fixture.h"

namespace {

TEST_F(DaemonE2e, WithoutUserItStoresBatchesAndTheLiveRecord) {
  client_->exec("listen update_complete");
  // The superuser is the test's login name: no -u, and PGUSER empty, which libpq takes as unset.
  auto daemon = start(this->daemon({"-d", db_.target, "-s", "HOME"}, image(partial_station(100, 5, 2)), 300,
                                   {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}, {"PGUSER", ""}}));
  ASSERT_TRUE(daemon->wait_for_err("LIVE is #", 60'000, 2)) << daemon->err();
  daemon->signal(SIGTERM);
  ProgramResult r = daemon->wait(10'000);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "QM4270 Daemon console test app\ndsGo!\n");
  EXPECT_FALSE(contains(r.err, "Supply")) << r.err;
  EXPECT_TRUE(contains(r.err, "Stopped on request; every stored batch is complete.\n")) << r.err;
  // The station's 99 completed records in the first batch, each once (a slow machine may let a later
  // pass store the next one too), the live record over its row.
  EXPECT_TRUE(contains(r.err, "Download history records 0 to 98...\n")) << r.err;
  EXPECT_EQ(client_->value("select count(*) from qm4270_sample where record_number <= 98"), "99");
  EXPECT_EQ(client_->value("select count(*) = count(distinct record_number) from qm4270_sample"), "t");
  EXPECT_EQ(client_->value("select count(*) from live_data where station_id = 1 and download_timestamp is not null"),
            "1");
  EXPECT_FALSE(client_->wait_notifications(1, 1000).empty());
}

}  // namespace
