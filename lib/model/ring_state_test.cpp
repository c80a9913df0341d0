/*
 * Checks the ring's state and the three download decisions with tables of named situations. The
 * plan tests share one helper and run under each rule; the others give every row its expected
 * result in full, so a change in one field of a decision is caught even when the rest still
 * agrees. Slot numbers near 0 and 4079 and times at the exact tolerances carry most of the risk.
 */
#include "model/ring_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// The smallest record count for which full() is true; 4079 still counts as filling.
constexpr uint16_t FULL = 4080;

// One situation and the plan expected for it. The expected last is not listed because a plan must
// hand back the last it was given, whatever the verdict.
struct PlanCase {
  const char* what;
  RingState ring;
  bool stored;
  uint16_t newest_stored;
  uint16_t last;
  DownloadVerdict verdict;
  uint16_t first;
};

// Taking the array by reference lets the compiler deduce N, so rows can be added without keeping a
// count.
template <size_t N>
void expect_plans(const PlanCase (&cases)[N], RecordRule rule) {
  for (const PlanCase& c : cases) {
    // Adds the row's description to a failure message, since the checks below are the same lines
    // for every row.
    SCOPED_TRACE(c.what);
    DownloadPlan plan = history_plan_download(c.ring, c.stored, c.newest_stored, c.last, rule);
    EXPECT_EQ(plan.verdict, c.verdict);
    EXPECT_EQ(plan.first, c.first);
    EXPECT_EQ(plan.last, c.last);
  }
}

TEST(DownloadPlan, ChoosesTheRangeOrRefusesIt) {
  using V = DownloadVerdict;
  // last is passed separately from the ring's state and may be ahead of it: in the second row it
  // equals the live slot, and the fetch runs up to it. first > last is a reset only while the ring
  // is filling: stored 10 with last 5 fetches from 11 on a full ring, but stored 200 with last 10
  // on a count of 12 is refused. Refused plans still carry first, which is why it is checked in
  // those rows too.
  const PlanCase cases[] = {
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
  expect_plans(cases, RecordRule::by_number);
}

// The same kinds of situation that by number give nothing_new (stored 1233, last 1233) or
// station_reset (stored 200, last 10) must here become fetches from first_written(), 1236 and 0.
// Only a ring with no completed record is still refused, as there is nothing to read under either
// rule.
TEST(DownloadPlan, ByTimeTakesEveryRecordOnTheStationAndRefusesNoReset) {
  using V = DownloadVerdict;
  const PlanCase cases[] = {
      {"full ring passed the stored record", {FULL, 1235}, true, 1500, 1234, V::fetch, 1237},
      {"replayed image behind the stored record", {FULL, 1234}, true, 1253, 1233, V::fetch, 1236},
      {"newest stored number equals the newest completed", {FULL, 1234}, true, 1233, 1233, V::fetch, 1236},
      {"cleared station behind the stored record", {12, 11}, true, 200, 10, V::fetch, 0},
      {"nothing completed yet", {1, 0}, true, 200, 4079, V::nothing_completed, 0},
  };
  expect_plans(cases, RecordRule::by_time);
}

TEST(NewRecords, ByTimeStoresWhatIsStampedAfterTheStoredPeriodByNumberWarnsOfAClockSetBack) {
  // An arbitrary base; the code only compares stamps and subtracts them, so each row is written as
  // an offset from it.
  constexpr time_t S = 1'700'000'000;  // the newest stored record's stamp
  struct Case {
    const char* what;
    RecordRule rule;
    bool stored;
    std::vector<time_t> stamps;
    size_t first;
    size_t inside_stored;
    bool ring_newer;
    time_t gap;
    bool clock_back;
    // The default lets rows leave the slot index out, which switches off the same-slot check for
    // them.
    std::optional<size_t> newest_slot_at = std::nullopt;
  };
  using R = RecordRule;
  // The limits are tested on both sides. S + 10 is within the tolerance and counts as stored, S +
  // 11 is new. In the newest record's slot, S + 40 is the stored record moved, so it and the one
  // before it are skipped (first = 2), while S + 60 is no longer below SAME_SLOT_S and is new. gap
  // is set only when index 0 is already new. By number, first stays 0 and an equal stamp is enough
  // for clock_back.
  const Case cases[] = {
      {"nothing stored: all", R::by_time, false, {S - 120, S - 60, S}, 0, 0, false, 0, false},
      {"long outage: the whole ring is newer", R::by_time, true, {S + 3 * 86400, S + 3 * 86400 + 60}, 0, 0, true,
       3 * 86400, false},
      {"ring passed it just now", R::by_time, true, {S + 60, S + 120}, 0, 0, true, 60, false},
      {"replay: every record inside the stored period", R::by_time, true, {S - 600, S - 300, S}, 3, 3, false, 0,
       false},
      {"part stored, part new", R::by_time, true, {S - 60, S, S + 60, S + 120}, 2, 2, false, 0, false},
      {"the stored record a few seconds off is still stored", R::by_time, true, {S + STAMP_TOLERANCE_S, S + 70}, 1,
       1, false, 0, false},
      {"just past the tolerance is new", R::by_time, true, {S + STAMP_TOLERANCE_S + 1}, 0, 0, true,
       STAMP_TOLERANCE_S + 1, false},
      // The stored record and the one before it, stamped 40 s later than when they were stored.
      {"the stored record's slot 40 s on: stored, and all before it", R::by_time, true, {S - 20, S + 40, S + 100}, 2,
       2, false, 0, false, 1},
      {"its slot a minute on is a new record", R::by_time, true, {S + SAME_SLOT_S, S + SAME_SLOT_S + 60}, 0, 0, true,
       SAME_SLOT_S, false, 0},
      {"by number: all, in order", R::by_number, true, {S + 60, S + 120}, 0, 0, false, 0, false},
      {"by number: clock set back three minutes", R::by_number, true, {S - 120, S - 60}, 0, 0, false, 0, true},
      {"by number: stamped at the stored time", R::by_number, true, {S}, 0, 0, false, 0, true},
      {"by number, nothing stored: no warning", R::by_number, false, {S - 120}, 0, 0, false, 0, false},
      {"nothing downloaded", R::by_time, true, {}, 0, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stamps and slot index are passed together because the index points into that same run.
    const NewRecords chosen = history_select_new(c.rule, c.stored, S, c.stamps, c.newest_slot_at);
    EXPECT_EQ(chosen.first, c.first);
    EXPECT_EQ(chosen.inside_stored, c.inside_stored);
    EXPECT_EQ(chosen.ring_newer, c.ring_newer);
    EXPECT_EQ(chosen.gap, c.gap);
    EXPECT_EQ(chosen.clock_back, c.clock_back);
  }
}

// Distance is counted backwards from last round the ring, and the smaller one wins among
// candidates still in their slots. For last 104, record 102 is 2 behind and beats 100, which is 4
// behind; record 40 is 64 behind and loses. Across the end, for last 3, record 1 (2 behind) beats
// 4078 (5 behind), although its number is lower.
TEST(Continuation, FollowsTheStoredRecordStillInItsSlotNearestBehindTheStationsNewest) {
  constexpr time_t S = 1'700'000'000;  // the newest stored stamp
  struct Case {
    const char* what;
    uint16_t last;  // the station's newest completed record
    StoredCandidate newest;
    StoredCandidate stored_last;
    RecordRule rule;
    uint16_t after;
    time_t compare_time;
  };
  using R = RecordRule;
  const Case cases[] = {
      {"one record, in its slot", 104, {100, S, true}, {100, S, true}, R::by_number, 100, S},
      // Stored after a set-back: 101 and 102 stamped half an hour early, before 100.
      {"clock set back: the records stored since", 104, {100, S, true}, {102, S - 1500, true}, R::by_number, 102,
       S - 1500},
      {"clock set back, nothing new since", 102, {100, S, true}, {102, S - 1500, true}, R::by_number, 102, S - 1500},
      {"clock set back across the ring's end", 3, {4078, S, true}, {1, S - 86400, true}, R::by_number, 1, S - 86400},
      // Another writer filled in old records last: what follows them is stored already.
      {"old records stored last", 104, {100, S, true}, {40, S - 36000, true}, R::by_number, 100, S},
      {"the newest passed by the ring, the last stored still there", 104, {100, S, false}, {102, S - 1500, true},
       R::by_number, 102, S - 1500},
      {"stored last no longer in its slot", 104, {100, S, true}, {102, S - 1500, false}, R::by_number, 100, S},
      {"neither in its slot: by time", 104, {100, S, false}, {102, S - 1500, false}, R::by_time, 100, S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Continuation found = history_choose_continuation(c.last, c.newest, c.stored_last);
    EXPECT_EQ(found.rule, c.rule);
    EXPECT_EQ(found.after, c.after);
    // The latest stored stamp must survive even when the download continues after the other
    // record, because the rule by time compares with it.
    EXPECT_EQ(found.newest_time, S);
    // By number this is the stamp of the record continued after, S - 1500 in the set-back rows; by
    // time it is S.
    EXPECT_EQ(found.compare_time(), c.compare_time);
  }
}

// Only the count decides whether the ring is full: {100, 2000} gives 0 despite a live slot beyond
// the count, and 65535 is treated like 4080. On a full ring both steps may cross the end, so live
// 4078 gives 0 and live 4079 gives 1.
TEST(RingState, FirstWrittenIsSlotZeroUntilTheRingIsFullThenTwoPastTheLiveSlot) {
  struct Case {
    RingState ring;
    uint16_t first;
  } cases[] = {
      {{0, 0}, 0},       {{100, 99}, 0},    {{100, 2000}, 0}, {{4079, 4078}, 0}, {{FULL, 1000}, 1002},
      {{FULL, 17}, 19},  {{FULL, 4078}, 0}, {{FULL, 4079}, 1}, {{FULL, 0}, 2},   {{65535, 5}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ring.first_written(), c.first) << c.ring.record_count << " " << c.ring.live;
}

// Only the address can make decoding fail; the count is taken as it stands, 4081 and 65535
// included. Address 0x8000 is (0x8000 - 0x100) / 16 = slot 2032.
TEST(RingState, DecodesTheCountAndTheLiveSlotOrRefusesAnAddressOffTheRing) {
  struct Case {
    uint16_t count;
    unsigned address;
    std::optional<uint16_t> live;
  } cases[] = {
      {0, 0x100, 0},     {1, 0x110, 1},           {4080, 0xFFF0, 4079},    {65535, 0x8000, 2032},
      {4081, 0x1000, 240}, {7, 0, std::nullopt},  {7, 255, std::nullopt}, {7, 0x108, std::nullopt},
      {7, 0xFFF8, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both numbers are laid out low byte first. The byte between them belongs to neither, and its
    // nonzero filler would disturb the result if it were read as part of one.
    const uint8_t bytes[RING_STATE_SIZE] = {static_cast<uint8_t>(c.count), static_cast<uint8_t>(c.count >> 8), 0xEE,
                                            static_cast<uint8_t>(c.address), static_cast<uint8_t>(c.address >> 8)};
    std::optional<RingState> ring = ring_state_decode(bytes);
    // Checked before the refusal is handled, since the raw address must be available for addresses
    // that name no slot as well.
    EXPECT_EQ(ring_state_live_address(bytes), c.address);
    ASSERT_EQ(ring.has_value(), c.live.has_value()) << c.address;
    // A refused address has no state to compare; going on would dereference an empty optional.
    if (!ring) continue;
    EXPECT_EQ(ring->record_count, c.count);
    EXPECT_EQ(ring->live, *c.live) << c.address;
  }
}

// With live 11 the newest completed record is 10, so stored 11 is ahead of the station and stored
// 10 is not. {1, 0} is not reported: the slot before 0 is 4079, which is not below 200, so a
// clearing shows only after a record has been completed. The full rings give false although 4 is
// below 200, because the ring may simply have wrapped.
TEST(RingState, AStationClearedUnderTheDatabaseIsBehindItOnARingThatIsNotFull) {
  struct Case {
    RingState ring;
    uint16_t stored;
    bool cleared;
  } cases[] = {
      {{FULL, 5}, 200, false},  {{FULL, 0}, 4079, false}, {{12, 11}, 200, true}, {{12, 11}, 11, true},
      {{12, 11}, 10, false},    {{12, 11}, 3, false},     {{1, 0}, 200, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ring.cleared_since(c.stored), c.cleared) << c.ring.live << " " << c.stored;
}

}  // namespace
