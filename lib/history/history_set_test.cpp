#include "history/history_set.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "attached_station.h"
#include "history_record_fixture.h"
#include "sim/test_image.h"

namespace {

// Each slot's record carries its own slot number in the pressure field, so the slot a decoded
// record came from can be told apart from its record_number.
HistoryRecord record_for_slot(uint16_t slot) {
  HistoryRecord r = example_record();
  r.absolute_pressure = static_cast<uint16_t>(10000 + slot);
  r.total_rain = slot;
  return r;
}

std::vector<uint8_t> ring_image(uint16_t count, uint16_t live) {
  std::vector<uint8_t> image = image_blank();
  image_set_ring_state(image, count, live);
  for (uint16_t slot = 0; slot < HISTORY_RECORD_COUNT; ++slot) image_put_record(image, slot, record_for_slot(slot));
  // A live record just begun, so the station completes nothing while a test reads.
  HistoryRecord live_record = record_for_slot(live);
  live_record.sample_time = 0;
  if (live < HISTORY_RECORD_COUNT) image_put_record(image, live, live_record);
  return image;
}

constexpr uint16_t LIVE_SLOT = 3000;

// The set invariants, and the record numbers it holds in order.
std::vector<uint16_t> checked_numbers(const HistorySet& set, time_t download_time) {
  std::vector<uint16_t> numbers;
  for (size_t i = 0; i < set.size(); ++i) {
    const HistoryRecord& r = set[i];
    numbers.push_back(r.record_number);
    // The live slot's readings change at every sensor receive while a whole ring is read.
    if (r.record_number != LIVE_SLOT) {
      EXPECT_EQ(r.absolute_pressure, 10000 + r.record_number) << "record " << i << " decoded from the wrong slot";
    }
    EXPECT_EQ(r.download_time, download_time) << i;
    EXPECT_EQ(r.time_stamp, 0) << i;
    if (i > 0) {
      EXPECT_EQ(r.record_number, history_next_record(set[i - 1].record_number)) << i;
    }
  }
  return numbers;
}

// One station_read: the block addresses it asks for, 32 bytes apart from start over bytes.
std::vector<int> blocks(int start, int bytes) {
  std::vector<int> addresses;
  for (int offset = 0; offset < bytes; offset += 32) addresses.push_back(start + offset);
  return addresses;
}

// The distinct addresses asked for, in order, with the stable read's repetitions folded.
std::vector<int> distinct_runs(const std::vector<int>& addresses) {
  std::vector<int> out;
  for (int a : addresses) {
    if (out.empty() || out.back() != a) out.push_back(a);
  }
  return out;
}

TEST(HistoryLoadRange, LoadsRunsInRingOrder) {
  std::vector<uint16_t> whole_from_5;
  for (uint16_t n = 5; n < 4080; ++n) whole_from_5.push_back(n);
  for (uint16_t n = 0; n <= 4; ++n) whole_from_5.push_back(n);
  std::vector<uint16_t> whole_from_0;
  for (uint16_t n = 0; n < 4080; ++n) whole_from_0.push_back(n);

  struct Case {
    uint16_t first, last;
    std::vector<uint16_t> numbers;
  } cases[] = {
      {7, 7, {7}},
      {4079, 0, {4079, 0}},
      {4077, 2, {4077, 4078, 4079, 0, 1, 2}},
      {10, 13, {10, 11, 12, 13}},
      {5, 4, whole_from_5},
      {0, 4079, whole_from_0},
  };
  for (const auto& c : cases) {
    AttachedStation attached(ring_image(4080, LIVE_SLOT));
    HistorySet set = history_load_range(c.first, c.last);
    EXPECT_EQ(checked_numbers(set, AttachedStation::START_MS / 1000), c.numbers) << c.first << ".." << c.last;
  }
}

TEST(HistoryLoadRange, ReadsEachStretchInOneBulkRead) {
  struct Case {
    uint16_t first, last;
    std::vector<std::pair<int, int>> stretches;  // address, bytes
  } cases[] = {
      {7, 7, {{0x170, 16}}},
      {4079, 0, {{0xFFF0, 16}, {0x100, 16}}},
      {5, 4, {{0x150, (4080 - 5) * 16}, {0x100, 5 * 16}}},
      {0, 4079, {{0x100, 4080 * 16}}},
  };
  for (const auto& c : cases) {
    AttachedStation attached(ring_image(4080, LIVE_SLOT));
    HistorySet set = history_load_range(c.first, c.last);
    std::vector<int> expected;
    for (auto [address, bytes] : c.stretches) {
      std::vector<int> b = blocks(address, bytes);
      expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(distinct_runs(attached.addresses_read()), expected) << c.first << ".." << c.last;
  }
}

TEST(HistoryLoadRange, ANumberPastTheRingGivesTheEmptySetWithoutReading) {
  struct Case {
    uint16_t first, last;
  } cases[] = {{4080, 5}, {5, 4080}, {65535, 0}, {0, 65535}};
  for (const auto& c : cases) {
    AttachedStation attached(ring_image(4080, LIVE_SLOT));
    HistorySet set = history_load_range(c.first, c.last);
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(attached.addresses_read().empty());
  }
}

TEST(HistoryLoadRange, DownloadTimeIsWhenTheLoadBegan) {
  AttachedStation attached(ring_image(4080, 3000), AttachedStation::START_MS + 900);
  attached.station().report_latency_ms = 100;  // 90 stable blocks: over a minute of station time
  HistorySet set = history_load_range(4000, 100);
  checked_numbers(set, AttachedStation::START_MS / 1000);
  EXPECT_GT(attached.clock().now_ms() / 1000, AttachedStation::START_MS / 1000 + 60);
}

TEST(HistoryLoadAll, LoadsSlotsZeroToCountInSlotOrder) {
  struct Case {
    uint16_t count, live;
    uint32_t loaded;
  } cases[] = {
      {0, 0, 0}, {1, 0, 1}, {3, 2, 3}, {4080, 1000, 4080}, {5000, 1000, 4080}, {65535, 1000, 4080},
  };
  for (const auto& c : cases) {
    AttachedStation attached(ring_image(c.count, c.live));
    HistorySet set = history_load_all();
    std::vector<uint16_t> numbers = checked_numbers(set, AttachedStation::START_MS / 1000);
    ASSERT_EQ(numbers.size(), c.loaded) << c.count;
    for (uint32_t i = 0; i < c.loaded; ++i) EXPECT_EQ(numbers[i], i);
  }
}

TEST(HistoryLoadAll, ReadsTheFixedBlockThenTheSlotsInOneBulkRead) {
  AttachedStation attached(ring_image(3, 2));
  HistorySet set = history_load_all();
  std::vector<int> expected = {0, 32, 48, 80, 98, 130, 162, 194, 226, 0x100, 0x120};
  EXPECT_EQ(distinct_runs(attached.addresses_read()), expected);
}

}  // namespace
