#include "sim/simulated_station.h"

#include <gtest/gtest.h>
#include <hidapi.h>

#include <chrono>
#include <cstring>

#include "memory_view.h"
#include "sim/hidapi_inprocess.h"
#include "sim/test_image.h"
#include "sim/virtual_clock.h"

namespace {

constexpr int64_t START_MS = 1'700'000'000'000;
constexpr int INTERVAL_ADDRESS = 16;

int live_slot(const std::vector<uint8_t>& m) { return (memory_u16(m, 30) - 0x100) / 16; }
int record_count(const std::vector<uint8_t>& m) { return memory_u16(m, 27); }

HistoryRecord weather_record(uint8_t sample_time) {
  HistoryRecord r{};
  r.sample_time = sample_time;
  r.indoor_relative_humidity = 44;
  r.indoor_temperature = 212;
  r.outdoor_relative_humidity = 71;
  r.outdoor_temperature = -35;
  r.absolute_pressure = 10123;
  r.average_wind_speed = 40;
  r.gust_wind_speed = 75;
  r.wind_direction = 6;
  r.total_rain = 1500;
  return r;
}

// A ring holding `count` slots, the live one at `live` with `live_minutes` counted.
std::vector<uint8_t> ring_image(uint8_t interval, uint16_t count, uint16_t live, uint8_t live_minutes) {
  std::vector<uint8_t> image = image_blank();
  image[INTERVAL_ADDRESS] = interval;
  for (uint16_t slot = 0; slot < count; ++slot) image_put_record(image, slot, weather_record(interval));
  image_put_record(image, live, weather_record(live_minutes));
  image_set_ring_state(image, count, live);
  return image;
}

std::array<unsigned char, 9> read_command(int address) {
  auto hi = static_cast<unsigned char>(address >> 8), lo = static_cast<unsigned char>(address & 0xFF);
  return {0x00, 0xA1, hi, lo, 0x20, 0xA1, hi, lo, 0x20};
}

class StationTest : public ::testing::Test {
 protected:
  void start(std::vector<uint8_t> image, double seconds_into_minute = 0) {
    image_ = image;
    station_ = std::make_unique<SimulatedStation>(std::move(image), clock_.sim_time(), seconds_into_minute);
    sim_attach(station_.get());
  }
  hid_device* open() {
    device_ = hid_open(0x1941, 0x8021, nullptr);
    return device_;
  }
  // One exchange the way a careful reader makes it: the command, then four reports.
  std::array<uint8_t, 32> exchange(int address) {
    auto command = read_command(address);
    EXPECT_EQ(hid_write(device_, command.data(), command.size()), 9);
    std::array<uint8_t, 32> block{};
    for (int i = 0; i < 4; ++i) {
      unsigned char report[9] = {};
      EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 8) << "report " << i;
      std::memcpy(block.data() + 8 * i, report, 8);
    }
    return block;
  }
  std::array<uint8_t, 32> image_block(int address) const {
    std::array<uint8_t, 32> block{};
    for (int i = 0; i < 32; ++i) block[i] = image_[(address + i) & 0xFFFF];
    return block;
  }
  void TearDown() override {
    if (device_ != nullptr) hid_close(device_);
    sim_attach(nullptr);
  }

  VirtualClock clock_{START_MS};
  std::vector<uint8_t> image_;
  std::unique_ptr<SimulatedStation> station_;
  hid_device* device_ = nullptr;
};

TEST_F(StationTest, AnswersWithTheBlockAtAnyAddressWrappingAtTheTop) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Full}));
  ASSERT_NE(open(), nullptr);
  for (int address : {0, 16, 27, 0x100, 0x1234, 0xFFE0, 0xFFF0, 0xFFFF}) {
    EXPECT_EQ(exchange(address), image_block(address)) << std::hex << address;
  }
  EXPECT_EQ(station_->exchanges(), 8);
  ASSERT_EQ(station_->commands().size(), 8u);
  EXPECT_EQ(station_->commands()[6], read_command(0xFFF0));
}

TEST_F(StationTest, IgnoresAnythingButTheReadCommand) {
  start(image_blank());
  ASSERT_NE(open(), nullptr);
  struct Case {
    const char* what;
    int byte;
    unsigned char value;
  } cases[] = {
      {"report id", 0, 0x01},        {"command", 1, 0xA2},          {"length", 4, 0x10},
      {"second command", 5, 0x00},   {"repeated address", 7, 0x21}, {"second length", 8, 0x08},
  };
  for (const Case& c : cases) {
    auto command = read_command(0x20);
    command[c.byte] = c.value;
    EXPECT_EQ(hid_write(device_, command.data(), command.size()), 9) << c.what;
    unsigned char report[9];
    int64_t before = clock_.now_ms();
    EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 250), 0) << c.what;
    EXPECT_EQ(clock_.now_ms() - before, 250) << c.what;
  }
  auto command = read_command(0x20);
  EXPECT_EQ(hid_write(device_, command.data(), 8), 8) << "a short write";
  EXPECT_EQ(station_->exchanges(), 0);
  EXPECT_TRUE(station_->commands().empty());
}

TEST_F(StationTest, DeliversAtMostTheBufferLengthPerReport) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  auto command = read_command(0x100);
  hid_write(device_, command.data(), command.size());
  unsigned char report[9] = {};
  EXPECT_EQ(hid_read_timeout(device_, report, 5, 0), 5);
  EXPECT_EQ(0, std::memcmp(report, &image_[0x100], 5));
  EXPECT_EQ(hid_read_timeout(device_, report, 9, 0), 8);
  EXPECT_EQ(0, std::memcmp(report, &image_[0x108], 8));
}

TEST_F(StationTest, OpensOnlyTheStationIds) {
  start(image_blank());
  EXPECT_EQ(hid_open(0x1941, 0x8022, nullptr), nullptr);
  EXPECT_EQ(hid_open(0x1942, 0x8021, nullptr), nullptr);
  sim_attach(nullptr);
  EXPECT_EQ(open(), nullptr) << "nothing attached";
}

// The live record's minute count, the ring position and the record count after time passes.
TEST_F(StationTest, LiveRecordCountsCompletesAndMovesOn) {
  struct Case {
    const char* what;
    uint8_t interval;
    uint16_t count, live;
    uint8_t live_minutes;
    double seconds_into_minute;
    int64_t after_ms;
    int expect_live, expect_count, expect_minutes;
  } cases[] = {
      {"within the minute", 30, 11, 10, 12, 0, 59'999, 10, 11, 12},
      {"next minute", 30, 11, 10, 12, 0, 60'000, 10, 11, 13},
      {"started late in the minute", 30, 11, 10, 12, 40, 19'999, 10, 11, 12},
      {"late start steps sooner", 30, 11, 10, 12, 40, 20'000, 10, 11, 13},
      {"several minutes", 30, 11, 10, 12, 0, 5 * 60'000 + 1, 10, 11, 17},
      {"reaches the interval", 30, 11, 10, 29, 0, 60'000, 11, 12, 0},
      {"into the next record", 30, 11, 10, 29, 0, 3 * 60'000, 11, 12, 2},
      {"two records at once", 5, 11, 10, 0, 0, 10 * 60'000, 12, 13, 0},
      {"wraps 4079 to 0", 5, 4080, 4079, 4, 0, 60'000, 0, 4080, 0},
      {"count stops at 4080", 5, 4080, 17, 4, 0, 60'000, 18, 4080, 0},
      {"fills the last free slot", 5, 4079, 4078, 4, 0, 60'000, 4079, 4080, 0},
      {"interval 0 never completes", 0, 11, 10, 3, 0, 600 * 60'000, 10, 11, 255},
  };
  for (const Case& c : cases) {
    clock_ = VirtualClock(START_MS);
    start(ring_image(c.interval, c.count, c.live, c.live_minutes), c.seconds_into_minute);
    clock_.advance_ms(c.after_ms);
    const auto& m = station_->memory();
    EXPECT_EQ(live_slot(m), c.expect_live) << c.what;
    EXPECT_EQ(record_count(m), c.expect_count) << c.what;
    EXPECT_EQ(m[ring_slot_address(c.expect_live)], c.expect_minutes) << c.what;
    if (c.expect_live != c.live) {
      EXPECT_EQ(m[ring_slot_address(c.live)], c.interval) << c.what << ": completed record";
    }
  }
}

TEST_F(StationTest, CompletionTimesAreExact) {
  // 2 minutes and 30 s into a 5-minute record: it completes 150 s after start, then every 300 s.
  start(ring_image(5, 41, 40, 2), 30);
  clock_.advance_ms(60 * 60'000);
  station_->memory();
  const auto& done = station_->completions();
  ASSERT_EQ(done.size(), 12u);
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].record_number, 40 + i);
    EXPECT_EQ(done[i].completed_ms, START_MS + 150'000 + 300'000 * static_cast<int64_t>(i));
  }
}

TEST_F(StationTest, ReportsEachCompletionAsItHappens) {
  start(ring_image(1, 3, 2, 0));
  std::vector<RecordCompletion> seen;
  station_->on_completion = [&](const RecordCompletion& c) { seen.push_back(c); };
  clock_.advance_ms(3 * 60'000);
  station_->memory();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].record_number, 4);
  EXPECT_EQ(seen[2].completed_ms, START_MS + 180'000);
}

TEST_F(StationTest, WithoutHistoryItStillCountsAndReportsButKeepsNothing) {
  start(ring_image(1, 3, 2, 0));
  ASSERT_NE(open(), nullptr);
  station_->keep_history = false;
  int reported = 0;
  station_->on_completion = [&](const RecordCompletion&) { ++reported; };
  exchange(0x100);
  clock_.advance_ms(3 * 60'000);
  exchange(0x120);
  EXPECT_EQ(station_->exchanges(), 2);
  EXPECT_EQ(reported, 3);
  EXPECT_TRUE(station_->commands().empty());
  EXPECT_TRUE(station_->completions().empty());
}

TEST_F(StationTest, AFullRingOfCompletionsInOneJumpIsQuick) {
  start(ring_image(1, 4080, 100, 0));
  clock_.advance_ms(4080 * 60'000);
  auto began = std::chrono::steady_clock::now();
  const auto& m = station_->memory();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(station_->completions().size(), 4080u);
  EXPECT_EQ(live_slot(m), 100);
  EXPECT_EQ(station_->completions().back().record_number, 99);
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(StationTest, EmptyRingCountsItsFirstLiveSlot) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Empty, .interval = 5}));
  clock_.advance_ms(5 * 60'000);
  const auto& m = station_->memory();
  EXPECT_EQ(live_slot(m), 1);
  EXPECT_EQ(record_count(m), 2) << "slots 0 and 1 are written";
}

TEST_F(StationTest, QuietStationIsTheImageUntilTheFirstRefresh) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Wrapped, .live_record = 77, .live_minutes = 3}));
  clock_.advance_ms(47'999);
  EXPECT_EQ(station_->memory(), image_);
  clock_.advance_ms(1);
  const auto& m = station_->memory();
  int live = ring_slot_address(77);
  EXPECT_NE(0, std::memcmp(&m[live + 1], &image_[live + 1], 15)) << "live values refreshed";
  EXPECT_EQ(m[live], 3) << "the minute count is not a sensor value";
  EXPECT_EQ(0, std::memcmp(m.data(), image_.data(), live)) << "nothing before the live record changes";
  EXPECT_EQ(0, std::memcmp(&m[live + 16], &image_[live + 16], m.size() - live - 16)) << "nor after it";
}

TEST_F(StationTest, CompletedRecordsKeepTheirValues) {
  start(ring_image(2, 11, 10, 0));
  clock_.advance_ms(2 * 60'000);
  std::vector<uint8_t> at_completion = station_->memory();
  ASSERT_EQ(live_slot(at_completion), 11);
  // Many refreshes and two further completions later, slot 10 is as it was completed.
  clock_.advance_ms(4 * 60'000 + 30'000);
  const auto& later = station_->memory();
  EXPECT_EQ(live_slot(later), 13);
  EXPECT_EQ(0, std::memcmp(&later[ring_slot_address(10)], &at_completion[ring_slot_address(10)], 16));
  EXPECT_NE(0, std::memcmp(&later[ring_slot_address(13) + 1], &at_completion[ring_slot_address(10) + 1], 15))
      << "the new live record walks on from the completed values";
}

TEST_F(StationTest, StoppedClockNeverChangesTheMemory) {
  start(ring_image(5, 11, 10, 4));
  station_->faults.clock_stopped = true;
  clock_.advance_ms(3 * 3600'000);
  EXPECT_EQ(station_->memory(), image_);
  EXPECT_TRUE(station_->completions().empty());
}

TEST_F(StationTest, AbsentStationIsNotFound) {
  start(image_blank());
  station_->faults.absent = true;
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(hid_enumerate(0x1941, 0x8021), nullptr);
}

TEST_F(StationTest, FailingWritesQueueNothing) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.writes_fail = true;
  auto command = read_command(0);
  EXPECT_EQ(hid_write(device_, command.data(), command.size()), -1);
  unsigned char report[9];
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 100), 0);
  EXPECT_EQ(station_->exchanges(), 0);
}

TEST_F(StationTest, ShortReportsDeliverTheirFirstBytes) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.short_read_bytes = 3;
  auto command = read_command(0x100);
  hid_write(device_, command.data(), command.size());
  for (int i = 0; i < 4; ++i) {
    unsigned char report[9] = {};
    ASSERT_EQ(hid_read_timeout(device_, report, sizeof report, 0), 3);
    EXPECT_EQ(0, std::memcmp(report, &image_[0x100 + 8 * i], 3)) << "report " << i;
  }
}

TEST_F(StationTest, SilentStationStopsAnsweringAfterSomeExchanges) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.silent_after = 2;
  exchange(0);
  exchange(32);
  auto command = read_command(64);
  EXPECT_EQ(hid_write(device_, command.data(), command.size()), 9);
  unsigned char report[9];
  int64_t before = clock_.now_ms();
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 0);
  EXPECT_EQ(clock_.now_ms() - before, 1000);
  EXPECT_FALSE(station_->hung());
  EXPECT_EQ(hid_read(device_, report, sizeof report), 0);
  EXPECT_TRUE(station_->hung()) << "a blocking read would never have returned";
  EXPECT_EQ(station_->exchanges(), 3);
}

TEST_F(StationTest, CorruptsTheFirstReadsOfEachRunAtOneAddress) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.corrupt_first_reads = 2;
  auto first = exchange(0x200), second = exchange(0x200), third = exchange(0x200);
  EXPECT_NE(first, image_block(0x200));
  EXPECT_NE(second, image_block(0x200));
  EXPECT_NE(first, second) << "two altered answers must not agree";
  EXPECT_EQ(third, image_block(0x200));
  exchange(0x220);
  EXPECT_NE(exchange(0x200), image_block(0x200)) << "a new run at the address starts corrupt again";
}

TEST_F(StationTest, CorruptsEveryKthExchangeWhereverItReads) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.corrupt_every = 3;
  // Exchanges 3 and 6 are altered, whichever address they read; the rest are true.
  const int addresses[] = {0x100, 0x100, 0x100, 0x120, 0x140, 0x140, 0x140};
  std::array<uint8_t, 32> altered[2];
  int n_altered = 0;
  for (int i = 0; i < 7; ++i) {
    auto block = exchange(addresses[i]);
    bool corrupt = (i + 1) % 3 == 0;
    EXPECT_EQ(block == image_block(addresses[i]), !corrupt) << "exchange " << i + 1;
    if (corrupt) altered[n_altered++] = block;
  }
  ASSERT_EQ(n_altered, 2);
  EXPECT_NE(altered[0], altered[1]);
}

TEST_F(StationTest, SlowEveryKthExchangeArrivesLateAndTheOthersQueueBehindIt) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Full}));
  ASSERT_NE(open(), nullptr);
  station_->faults.slow_every = 2;
  station_->faults.slow_ms = 600;
  // Within a 1000 ms time-out the slow answer is waited for; it is still the true block.
  int64_t before = clock_.now_ms();
  EXPECT_EQ(exchange(0x200), image_block(0x200));
  EXPECT_EQ(clock_.now_ms() - before, 0) << "exchange 1 is on time";
  before = clock_.now_ms();
  EXPECT_EQ(exchange(0x200), image_block(0x200));
  EXPECT_EQ(clock_.now_ms() - before, 600) << "exchange 2 is slow";
  // Sent back to back: exchange 3 is on time, 4 is slow, and 5 cannot overtake it.
  const int addresses[] = {0x300, 0x320, 0x340};
  for (int address : addresses) {
    auto command = read_command(address);
    hid_write(device_, command.data(), command.size());
  }
  before = clock_.now_ms();
  const int64_t arrives_ms[] = {0, 600, 600};
  for (int b = 0; b < 3; ++b) {
    std::array<uint8_t, 32> block{};
    for (int i = 0; i < 4; ++i) {
      unsigned char report[9] = {};
      ASSERT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 8) << "block " << b << " report " << i;
      std::memcpy(block.data() + 8 * i, report, 8);
    }
    EXPECT_EQ(block, image_block(addresses[b])) << "block " << b;
    EXPECT_EQ(clock_.now_ms() - before, arrives_ms[b]) << "block " << b;
  }
}

TEST_F(StationTest, AnAbsoluteAnchorCarriesOnAStationSavedEarlier) {
  // The record before the live one was completed 290 s before start: the 5-minute live record
  // is 4 minutes in and completes 10 s after start.
  start(ring_image(5, 41, 40, 0));
  station_->set_previous_completion_ms(START_MS - 290'000);
  EXPECT_EQ(station_->memory()[ring_slot_address(40)], 4);
  clock_.advance_ms(10'000);
  station_->memory();
  ASSERT_EQ(station_->completions().size(), 1u);
  EXPECT_EQ(station_->completions()[0].record_number, 40);
  EXPECT_EQ(station_->completions()[0].completed_ms, START_MS + 10'000);
  EXPECT_EQ(station_->previous_completion_ms(), START_MS + 10'000);
}

TEST_F(StationTest, NeverStableStationNeverRepeatsItself) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.never_stable = true;
  auto previous = exchange(0x300);
  for (int i = 0; i < 300; ++i) {
    auto next = exchange(0x300);
    ASSERT_NE(next, previous) << "exchange " << i;
    previous = next;
  }
}

TEST_F(StationTest, LateAnswerKeepsItsPlaceInTheQueueAndNothingOvertakesIt) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Full}));
  ASSERT_NE(open(), nullptr);
  station_->faults.late_report_ms = 1500;
  const int64_t before = clock_.now_ms();
  auto command = read_command(0x200);
  hid_write(device_, command.data(), command.size());
  unsigned char report[9] = {};
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 0);
  EXPECT_EQ(clock_.now_ms() - before, 1000);
  // The second read at the address is answered at once but waits behind the first answer; the
  // first read elsewhere is late again.
  hid_write(device_, command.data(), command.size());
  auto elsewhere = read_command(0x300);
  hid_write(device_, elsewhere.data(), elsewhere.size());

  const int expected_blocks[] = {0x200, 0x200, 0x300};
  const int64_t arrives_ms[] = {1500, 1500, 2500};
  for (int b = 0; b < 3; ++b) {
    std::array<uint8_t, 32> block{};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 8) << "block " << b << " report " << i;
      std::memcpy(block.data() + 8 * i, report, 8);
    }
    EXPECT_EQ(block, image_block(expected_blocks[b])) << "block " << b;
    EXPECT_EQ(clock_.now_ms() - before, arrives_ms[b]) << "block " << b;
  }
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 0), 0) << "nothing left";
}

TEST_F(StationTest, LatencyPassesPerReport) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->report_latency_ms = 7;
  int64_t before = clock_.now_ms();
  exchange(0);
  EXPECT_EQ(clock_.now_ms() - before, 28);
}

}  // namespace
