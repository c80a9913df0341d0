#include "model/ring_state.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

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
    const uint8_t bytes[RING_STATE_SIZE] = {static_cast<uint8_t>(c.count), static_cast<uint8_t>(c.count >> 8), 0xEE,
                                            static_cast<uint8_t>(c.address), static_cast<uint8_t>(c.address >> 8)};
    std::optional<RingState> ring = ring_state_decode(bytes);
    EXPECT_EQ(ring_state_live_address(bytes), c.address);
    ASSERT_EQ(ring.has_value(), c.live.has_value()) << c.address;
    if (!ring) continue;
    EXPECT_EQ(ring->record_count, c.count);
    EXPECT_EQ(ring->live, *c.live) << c.address;
  }
}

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
