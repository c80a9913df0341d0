/*
 * Checks the planning functions as plain arithmetic on ring states, with no station or database
 * behind them. Each row of the table gives a ring, what is stored and the newest completed record,
 * and then the verdict and first slot that must come out. The last slot has no expected value of
 * its own, because the plan has to hand it back unchanged. A second test pins the starting slot
 * used when nothing is stored.
 */
#include "history/download_plan.h"

#include <gtest/gtest.h>

namespace {

// One more than the highest slot number, 4079, and the smallest count at which the ring is treated
// as full.
constexpr uint16_t FULL = 4080;

TEST(DownloadPlan, ChoosesTheRangeOrRefusesIt) {
  struct Case {
    const char* what;
    RingState ring;
    bool stored;
    uint16_t newest_stored;
    uint16_t last;
    DownloadVerdict verdict;
    uint16_t first;
  };
  using V = DownloadVerdict;
  // first is expected on refusals too, since the plan fills it in before choosing a verdict:
  // stored 200 gives 201 even for a reset. A reset shows only while first > last, so stored 4079
  // wraps to first 0 and 0..3 is fetched. The 4079 row marks the boundary: first 4079 > last 4077
  // is refused there, while a count of 4080 would make the same numbers a wrapped fetch.
  const Case cases[] = {
      {"empty database, ring filling", {101, 100}, false, 0, 99, V::fetch, 0},
      {"empty database, live record just completed", {101, 100}, false, 0, 100, V::fetch, 0},
      {"empty database, full ring starts two past the live record", {FULL, 1234}, false, 0, 1233, V::fetch, 1236},
      {"empty database, live 4078 on a full ring", {FULL, 4078}, false, 0, 4077, V::fetch, 0},
      {"empty database, live 4079 on a full ring", {FULL, 4079}, false, 0, 4078, V::fetch, 1},
      {"new records after the stored ones", {101, 100}, true, 40, 99, V::fetch, 41},
      {"newest stored is the newest completed", {101, 100}, true, 99, 99, V::nothing_new, 100},
      {"full ring, stored 4079, station at 3", {FULL, 4}, true, 4079, 3, V::fetch, 0},
      {"full ring wraps: stored 10, station at 5", {FULL, 6}, true, 10, 5, V::fetch, 11},
      {"cleared station refilled: stored 4079, ring at 3", {5, 4}, true, 4079, 3, V::fetch, 0},
      {"cleared station: stored 200, newest completed 10", {12, 11}, true, 200, 10, V::station_reset, 201},
      {"cleared station: stored 11, newest completed 10", {12, 11}, true, 11, 10, V::station_reset, 12},
      {"fresh station, nothing completed", {1, 0}, false, 0, 4079, V::nothing_completed, 0},
      {"cleared station, nothing completed", {1, 0}, true, 200, 4079, V::nothing_completed, 201},
      {"count 4079 is not full yet", {4079, 4078}, true, 4078, 4077, V::station_reset, 4079},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadPlan plan = history_plan_download(c.ring, c.stored, c.newest_stored, c.last);
    EXPECT_EQ(plan.verdict, c.verdict);
    EXPECT_EQ(plan.first, c.first);
    EXPECT_EQ(plan.last, c.last);
  }
}

// Full rings step twice from the live slot with the wrap applied at each step: 4078 goes to 4079,
// then 0; 4079 goes to 0, then 1.
TEST(DownloadPlan, OldestRecordIsSlotZeroUntilTheRingIsFull) {
  EXPECT_EQ(history_oldest_record({0, 0}), 0);
  EXPECT_EQ(history_oldest_record({4079, 4078}), 0);
  EXPECT_EQ(history_oldest_record({FULL, 1000}), 1002);
  EXPECT_EQ(history_oldest_record({FULL, 4078}), 0);
  EXPECT_EQ(history_oldest_record({FULL, 4079}), 1);
}

}  // namespace
