#include "sim/simulated_station.h"

#include <gtest/gtest.h>
#include <hidapi.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <optional>

#include "history_record_fixture.h"
#include "memory_view.h"
#include "sim/hidapi_inprocess.h"
#include "sim/test_image.h"
#include "sim/virtual_clock.h"

namespace {

// Expected moments are written as offsets from this start, so its own value does not matter to
// them.
constexpr int64_t START_MS = 1'700'000'000'000;
constexpr int INTERVAL_ADDRESS = 16;

// Bytes 30 and 31 hold the address of the live record, not its slot number. Slots are 16 bytes
// each from 0x100 on, so an address of 0x1A0 is slot 10.
int live_slot(const std::vector<uint8_t>& m) { return (memory_u16(m, 30) - 0x100) / 16; }
int record_count(const std::vector<uint8_t>& m) { return memory_u16(m, 27); }

// Real weather: the sensors heard, every value inside the ranges the station's random walk keeps to.
HistoryRecord weather_record(uint8_t sample_time) {
  HistoryRecord r = example_record();
  r.sample_time = sample_time;
  r.outdoor_temperature = -35;
  r.status = 0x00;
  return r;
}

// A ring holding `count` slots, the live one at `live` with `live_minutes` counted.
std::vector<uint8_t> ring_image(uint8_t interval, uint16_t count, uint16_t live, uint8_t live_minutes) {
  // The loop also writes a complete record into the live slot, so the live record has to be put
  // after it. The other slots below count hold `interval` as their minute count, as completed
  // records do; slots from count on stay as the blank image has them.
  std::vector<uint8_t> image = image_blank();
  image[INTERVAL_ADDRESS] = interval;
  for (uint16_t slot = 0; slot < count; ++slot) image_put_record(image, slot, weather_record(interval));
  image_put_record(image, live, weather_record(live_minutes));
  image_set_ring_state(image, count, live);
  return image;
}

// The address goes high byte first, and the part from 0xA1 to the length 0x20 (32 bytes) is sent
// twice behind the leading zero. For 0x1234 the bytes are 00 A1 12 34 20 A1 12 34 20.
std::array<unsigned char, 9> read_command(int address) {
  auto hi = static_cast<unsigned char>(address >> 8), lo = static_cast<unsigned char>(address & 0xFF);
  return {0x00, 0xA1, hi, lo, 0x20, 0xA1, hi, lo, 0x20};
}

class StationTest : public ::testing::Test {
 protected:
  // Keeps a copy of the image before the station takes it over: image_ stays as it was at start,
  // and the tests compare against it to see what the station changed. A second call within a test
  // replaces the station, so pointers or references into the earlier one must not be used
  // afterwards.
  void start(std::vector<uint8_t> image, double seconds_into_minute = 0) {
    image_ = image;
    station_ = std::make_unique<SimulatedStation>(std::move(image), clock_.sim_time(), seconds_into_minute);
    // Each mechanism alone, at exact times: a test sets the real console's timing it is about.
    station_->be_kind();
    sim_attach(station_.get());
  }
  // A failed open leaves device_ null, which both the next open() and TearDown() take as nothing
  // to close.
  hid_device* open() {
    if (device_ != nullptr) hid_close(device_);  // a table's cases each open their own station
    device_ = hid_open(0x1941, 0x8021, nullptr);
    return device_;
  }
  // One exchange the way a careful reader makes it: the command, then four reports.
  std::array<uint8_t, 32> exchange(int address) {
    // The checks are EXPECT and not ASSERT because an ASSERT returns without a value, which a
    // function with a result cannot do. A report that fails to come therefore leaves its eight
    // bytes zero in the block, and the comparison in the test fails as well.
    auto command = read_command(address);
    EXPECT_EQ(hid_write(device_, command.data(), command.size()), 9);
    std::array<uint8_t, 32> block{};
    for (int i = 0; i < 4; ++i) {
      unsigned char report[9] = {};
      // The time-out holds for each report, not for the block, so an exchange may take up to four
      // seconds of station time before it has failed entirely.
      EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 8) << "report " << i;
      std::memcpy(block.data() + 8 * i, report, 8);
    }
    return block;
  }
  std::array<uint8_t, 32> image_block(int address) const {
    std::array<uint8_t, 32> block{};
    // The mask carries a block over the top of memory: at 0xFFF0 it is the last 16 bytes followed
    // by the first 16.
    for (int i = 0; i < 32; ++i) block[i] = image_[(address + i) & 0xFFFF];
    return block;
  }
  void TearDown() override {
    if (device_ != nullptr) hid_close(device_);
    sim_attach(nullptr);
  }

  // Declared before station_ and so destroyed after it: the station goes on reading this clock
  // through the functions from sim_time(). Tests that loop over cases assign a new clock to this
  // same object to return to START_MS.
  VirtualClock clock_{START_MS};
  std::vector<uint8_t> image_;
  std::unique_ptr<SimulatedStation> station_;
  hid_device* device_ = nullptr;
};

TEST_F(StationTest, AnswersWithTheBlockAtAnyAddressWrappingAtTheTop) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Full}));
  ASSERT_NE(open(), nullptr);
  // 0xFFE0 is the last address whose block ends exactly at the top. The two after it wrap: 0xFFFF
  // gives one byte from the top and 31 from address 0. The exchanges take no time here, so no
  // sensor receive alters the memory between them.
  for (int address : {0, 16, 27, 0x100, 0x1234, 0xFFE0, 0xFFF0, 0xFFFF}) {
    EXPECT_EQ(exchange(address), image_block(address)) << std::hex << address;
  }
  EXPECT_EQ(station_->exchanges(), 8);
  ASSERT_EQ(station_->commands().size(), 8u);
  EXPECT_EQ(station_->commands()[6], read_command(0xFFF0));
}

// Each case spoils one byte of a good command. The write still returns the full length, as it does
// for a good one, so only the missing answer and the unchanged exchange count show that the
// command was ignored.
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
    // The whole time-out has to pass; an earlier return would mean that something had been queued.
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
  // The buffer takes 5 of the report's 8 bytes and the other 3 are lost: the next read starts at
  // 0x108, not at 0x105. A time-out of 0 is enough because the exchange takes no time and all four
  // reports are already there.
  EXPECT_EQ(hid_read_timeout(device_, report, 5, 0), 5);
  EXPECT_EQ(0, std::memcmp(report, &image_[0x100], 5));
  EXPECT_EQ(hid_read_timeout(device_, report, 9, 0), 8);
  EXPECT_EQ(0, std::memcmp(report, &image_[0x108], 8));
}

TEST_F(StationTest, OpensOnlyTheStationIds) {
  start(image_blank());
  EXPECT_EQ(hid_open(0x1941, 0x8022, nullptr), nullptr);
  EXPECT_EQ(hid_open(0x1942, 0x8021, nullptr), nullptr);
  // With no station attached even the right ids find nothing, so the ids alone do not decide the
  // result.
  sim_attach(nullptr);
  EXPECT_EQ(open(), nullptr) << "nothing attached";
}

// The live record's minute count, the ring position and the record count after time passes.
TEST_F(StationTest, LiveRecordCountsCompletesAndMovesOn) {
  // The count includes the live slot, so it grows as the live address moves on, up to the 4080
  // slots of the ring. In "two records at once" slot 10 completes after 5 minutes and slot 11
  // after 10, which leaves slot 12 live with 0 minutes and a count of 13. In the interval 0 case 3
  // + 600 minutes do not fit in a byte, and the minute count stays at 255 instead of wrapping
  // round to 91.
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
    // Each case needs the clock back at START_MS before its station is made, since the station
    // takes its start from it.
    clock_ = VirtualClock(START_MS);
    start(ring_image(c.interval, c.count, c.live, c.live_minutes), c.seconds_into_minute);
    clock_.advance_ms(c.after_ms);
    const auto& m = station_->memory();
    EXPECT_EQ(live_slot(m), c.expect_live) << c.what;
    EXPECT_EQ(record_count(m), c.expect_count) << c.what;
    EXPECT_EQ(m[ring_slot_address(c.expect_live)], c.expect_minutes) << c.what;
    if (c.expect_live != c.live) {
      // A completed record keeps the interval as its minute count, also when the live address has
      // wrapped from slot 4079 to 0.
      EXPECT_EQ(m[ring_slot_address(c.live)], c.interval) << c.what << ": completed record";
    }
  }
}

TEST_F(StationTest, CompletionTimesAreExact) {
  // 2 minutes and 30 s into a 5-minute record: it completes 150 s after start, then every 300 s.
  start(ring_image(5, 41, 40, 2), 30);
  // The hour holds 12 completions: the first at 150 s and the last at 150 + 11 * 300 = 3450 s. The
  // next would fall at 3750 s.
  clock_.advance_ms(60 * 60'000);
  // Called for its effect: completions() only returns the list, and memory() is what brings the
  // station up to the clock.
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
  // One jump over three completions. Each is still reported singly and with its own moment, the
  // third exactly at the time jumped to.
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
  // There is no memory() call here: the exchange itself brings the station up to the clock, and
  // the three completions are reported on the way.
  exchange(0x120);
  EXPECT_EQ(station_->exchanges(), 2);
  EXPECT_EQ(reported, 3);
  EXPECT_TRUE(station_->commands().empty());
  EXPECT_TRUE(station_->completions().empty());
}

TEST_F(StationTest, AFullRingOfCompletionsInOneJumpIsQuick) {
  start(ring_image(1, 4080, 100, 0));
  // One completion for every slot of the ring: starting at 100 the live address goes once round
  // and is back at 100, and the last record completed is 99.
  clock_.advance_ms(4080 * 60'000);
  // The wall clock, because the virtual one does not show how long the station computes. A program
  // may meet such a jump after a long pause, and it should not stall there.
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
  // One millisecond before the first receive, and still inside the first minute, so neither the
  // readings nor the minute count may have moved.
  clock_.advance_ms(47'999);
  EXPECT_EQ(station_->memory(), image_);
  clock_.advance_ms(1);
  const auto& m = station_->memory();
  int live = ring_slot_address(77);
  // Byte 0 of a record is the minute count, which a receive must leave alone; the 15 bytes after
  // it are compared apart from it.
  EXPECT_NE(0, std::memcmp(&m[live + 1], &image_[live + 1], 15)) << "live values refreshed";
  EXPECT_EQ(m[live], 3) << "the minute count is not a sensor value";
  EXPECT_EQ(0, std::memcmp(m.data(), image_.data(), live)) << "nothing before the live record changes";
  EXPECT_EQ(0, std::memcmp(&m[live + 16], &image_[live + 16], m.size() - live - 16)) << "nor after it";
}

TEST_F(StationTest, CompletedRecordsKeepTheirValues) {
  start(ring_image(2, 11, 10, 0));
  clock_.advance_ms(2 * 60'000);
  // A copy, not a reference: memory() returns the station's own bytes, which the later call
  // changes, and the comparison would then be of the memory with itself.
  std::vector<uint8_t> at_completion = station_->memory();
  ASSERT_EQ(live_slot(at_completion), 11);
  // Many refreshes and two further completions later, slot 10 is as it was completed.
  clock_.advance_ms(4 * 60'000 + 30'000);
  // It is now 390 s after start. Slots 11 and 12 were completed at 240 s and 360 s, and the
  // receive at 384 s has already changed the readings of slot 13.
  const auto& later = station_->memory();
  EXPECT_EQ(live_slot(later), 13);
  EXPECT_EQ(0, std::memcmp(&later[ring_slot_address(10)], &at_completion[ring_slot_address(10)], 16));
  EXPECT_NE(0, std::memcmp(&later[ring_slot_address(13) + 1], &at_completion[ring_slot_address(10) + 1], 15))
      << "the new live record walks on from the completed values";
}

TEST_F(StationTest, StoppedClockNeverChangesTheMemory) {
  start(ring_image(5, 11, 10, 4));
  // The live record is one minute short of its interval, so with a running clock the first
  // completion would come after 60 s.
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
  // A failed write is not an exchange: it queues nothing and does not count, unlike a command that
  // is merely ignored, which returns its length.
  EXPECT_EQ(hid_write(device_, command.data(), command.size()), -1);
  unsigned char report[9];
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 100), 0);
  EXPECT_EQ(station_->exchanges(), 0);
}

TEST_F(StationTest, ShortReportsDeliverTheirFirstBytes) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  // Only what is delivered gets shorter. Each report still stands for 8 bytes of memory, so the
  // second one starts at 0x108 and not at 0x103.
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
  // The third command is accepted and counted, and just gets no answer. A program cannot tell from
  // the write that the station has gone silent.
  auto command = read_command(64);
  EXPECT_EQ(hid_write(device_, command.data(), command.size()), 9);
  unsigned char report[9];
  int64_t before = clock_.now_ms();
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 0);
  EXPECT_EQ(clock_.now_ms() - before, 1000);
  EXPECT_FALSE(station_->hung());
  // A read without a time-out would wait for ever here. With blocking_reads_hang left false it
  // returns 0 at once and sets hung(), which the timed read before it must not do.
  EXPECT_EQ(hid_read(device_, report, sizeof report), 0);
  EXPECT_TRUE(station_->hung()) << "a blocking read would never have returned";
  EXPECT_EQ(station_->exchanges(), 3);
}

TEST_F(StationTest, CorruptsTheFirstReadsOfEachRunAtOneAddress) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.corrupt_first_reads = 2;
  // Declarators in one declaration are initialised from left to right, so these are the first,
  // second and third exchange of one run.
  auto first = exchange(0x200), second = exchange(0x200), third = exchange(0x200);
  EXPECT_NE(first, image_block(0x200));
  EXPECT_NE(second, image_block(0x200));
  // A reader that accepts a block once two answers agree would otherwise take the altered bytes
  // for the true ones.
  EXPECT_NE(first, second) << "two altered answers must not agree";
  EXPECT_EQ(third, image_block(0x200));
  // One exchange at another address ends the run, so the next one at 0x200 counts as a first read
  // again.
  exchange(0x220);
  EXPECT_NE(exchange(0x200), image_block(0x200)) << "a new run at the address starts corrupt again";
}

TEST_F(StationTest, CorruptsEveryKthExchangeWhereverItReads) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.corrupt_every = 3;
  // Exchanges 3 and 6 are altered, whichever address they read; the rest are true.
  const int addresses[] = {0x100, 0x100, 0x100, 0x120, 0x140, 0x140, 0x140};
  // Two places are enough: of the exchanges 1 to 7 only 3 and 6 are multiples of 3.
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
  // The count runs over all exchanges, so the two calls of exchange() below are numbers 1 and 2,
  // and the three commands sent back to back are 3, 4 and 5.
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
  // Exchange 5 is ready at once, but reports are read in the order they were sent, so it arrives
  // with exchange 4 at 600 ms.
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
  // The count comes from the anchor, not from the 0 in the image: 290 s are 4 whole minutes and 50
  // s.
  EXPECT_EQ(station_->memory()[ring_slot_address(40)], 4);
  clock_.advance_ms(10'000);
  station_->memory();
  ASSERT_EQ(station_->completions().size(), 1u);
  EXPECT_EQ(station_->completions()[0].record_number, 40);
  EXPECT_EQ(station_->completions()[0].completed_ms, START_MS + 10'000);
  // Each completion moves this on, so a station saved at any time hands over its latest log write
  // and not the anchor it was given.
  EXPECT_EQ(station_->previous_completion_ms(), START_MS + 10'000);
}

TEST_F(StationTest, NeverStableStationNeverRepeatsItself) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.never_stable = true;
  auto previous = exchange(0x300);
  // Each answer is compared only with the one before it, which is what a reader waiting for two
  // equal reads in a row would do.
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
  // The time-out passes before the answer comes, but the answer is not dropped: it stays queued
  // and arrives 1500 ms after its command.
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 0);
  EXPECT_EQ(clock_.now_ms() - before, 1000);
  // The second read at the address is answered at once but waits behind the first answer; the
  // first read elsewhere is late again.
  hid_write(device_, command.data(), command.size());
  auto elsewhere = read_command(0x300);
  hid_write(device_, elsewhere.data(), elsewhere.size());

  const int expected_blocks[] = {0x200, 0x200, 0x300};
  // The second and third commands are sent at 1000 ms. The second continues the run at 0x200 and
  // only waits behind the first answer, until 1500 ms; the third begins a run at 0x300 and arrives
  // at 1000 + 1500 = 2500 ms.
  const int64_t arrives_ms[] = {1500, 1500, 2500};
  for (int b = 0; b < 3; ++b) {
    std::array<uint8_t, 32> block{};
    for (int i = 0; i < 4; ++i) {
      // The first report from 0x300 comes exactly 1000 ms after the last one before it: a report
      // that arrives at the very end of the time-out still counts.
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
  // Four reports at 7 ms each.
  EXPECT_EQ(clock_.now_ms() - before, 28);
}

// What a reader sees of the ring: one exchange at the settings (interval, record count, live
// address), one at the live record.
struct SeenRing {
  int count, live, live_minutes;
};

// Adds absolute times and a reader's view of the ring to the fixture. start() still calls
// be_kind(), so a test here turns on only the timing it names, and has to do so after start().
class ConsoleTimingTest : public StationTest {
 protected:
  SeenRing seen() {
    // The block starts at address 16, so its bytes 11 and 12 are the record count at 27 and its
    // bytes 14 and 15 the live address at 30, low byte first. With exchange_ms at 0 both exchanges
    // see the same moment; otherwise the pointer could move between them.
    auto settings = exchange(16);
    int live = ((settings[14] | (settings[15] << 8)) - 0x100) / 16;
    return SeenRing{settings[11] | (settings[12] << 8), live, exchange(ring_slot_address(live))[0]};
  }
  void at(int64_t ms) {
    // The clock cannot go back, so the moments in a test must be given in rising order. A failed
    // ASSERT leaves only this helper, and the test carries on at the old time.
    ASSERT_GE(ms, clock_.now_ms());
    clock_.advance_ms(ms - clock_.now_ms());
  }
};

TEST_F(ConsoleTimingTest, PointerMovesOnlyTheDelayAfterTheLogWrite) {
  // A 1-minute record at second 0 of its first minute: the log write comes 60 s after start.
  constexpr int64_t WRITE_MS = START_MS + 60'000;
  struct Case {
    int64_t delay_ms, after_write_ms;
    bool moved;
  } cases[] = {
      {0, 0, true},          {3000, 0, false},      {3000, 2999, false},   {3000, 3000, true},
      {20'000, 10'000, false}, {20'000, 20'000, true}, {30'000, 29'999, false}, {30'000, 30'000, true},
      {45'000, 30'000, true},  // at most 30 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay " << c.delay_ms << " ms, " << c.after_write_ms << " ms after the write");
    clock_ = VirtualClock(START_MS);
    start(ring_image(1, 11, 10, 0));
    ASSERT_NE(open(), nullptr);
    // The timing is read when the station is first used, so this has to come before the first
    // exchange, which seen() makes.
    station_->pointer_delay_ms = c.delay_ms;
    std::vector<std::pair<int, int64_t>> moves;
    station_->on_pointer_move = [&](int slot, int64_t ms) { moves.emplace_back(slot, ms); };
    at(WRITE_MS + c.after_write_ms);
    SeenRing ring = seen();
    if (c.moved) {
      EXPECT_EQ(ring.live, 11);
      EXPECT_EQ(ring.count, 12);
      EXPECT_EQ(ring.live_minutes, 0);
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].first, 11);
      EXPECT_EQ(moves[0].second, WRITE_MS + std::min<int64_t>(c.delay_ms, 30'000));
    } else {
      EXPECT_EQ(ring.live, 10) << "the pointer stays";
      EXPECT_EQ(ring.count, 11);
      EXPECT_EQ(ring.live_minutes, 1) << "the live record is complete: obsolete";
      EXPECT_TRUE(moves.empty());
    }
    // The completion belongs to the log write in either case: a program that watches only the live
    // address learns of it up to 30 s later.
    ASSERT_EQ(station_->completions().size(), 1u) << "the log write is the completion";
    EXPECT_EQ(station_->completions()[0].completed_ms, WRITE_MS);
  }
}

TEST_F(ConsoleTimingTest, NextRecordCountsItsMinutesFromTheLogWrite) {
  // Slot 10 has one of its two minutes, so its log write comes after 60 s. If the next record
  // counted from the pointer move at 85 s instead, its first minute would end at 145 s and not at
  // 120 s.
  start(ring_image(2, 11, 10, 1));
  station_->pointer_delay_ms = 25'000;
  // Log write at 60 s, move at 85 s: the next record counts its minute at 120 s and completes at 180 s.
  at(START_MS + 119'999);
  EXPECT_EQ(station_->memory()[ring_slot_address(11)], 0);
  at(START_MS + 120'000);
  EXPECT_EQ(station_->memory()[ring_slot_address(11)], 1);
  at(START_MS + 180'000);
  station_->memory();
  ASSERT_EQ(station_->completions().size(), 2u);
  EXPECT_EQ(station_->completions()[1].completed_ms, START_MS + 180'000);
  // The second log write has just happened and its move is due at 205 s, so slot 11 is still live
  // although it is complete.
  EXPECT_EQ(live_slot(station_->memory()), 11) << "and moves 25 s later";
}

TEST_F(ConsoleTimingTest, ACompleteRecordWaitsForItsMoveAndKeepsItsValues) {
  // Every receive inside the pointer window leaves the completed record alone.
  start(ring_image(1, 11, 10, 0));
  station_->pointer_delay_ms = 30'000;
  // The rhythm reaches back from this moment too: 70 - 48 = 22 s is a receive before the log
  // write, already contained in at_write. The one at 70 s falls between the write at 60 s and the
  // move at 90 s, and must change nothing.
  station_->sensor_receive_ms = START_MS + 70'000;
  at(START_MS + 60'000);
  std::vector<uint8_t> at_write = station_->memory();
  at(START_MS + 89'999);
  EXPECT_EQ(station_->memory(), at_write);
}

TEST_F(ConsoleTimingTest, AStationCarriedOnInsideItsPointerWindowMovesWithoutCompletingAgain) {
  // Saved 2 s after its log write by a process with a 5-s pointer delay.
  start(ring_image(1, 11, 10, 1));
  // With its count at the interval, the live record is the one completed at the anchor. The move
  // is due at -2000 + 5000 = 3000 ms after start, and no second completion is reported for slot
  // 10.
  station_->set_previous_completion_ms(START_MS - 2000);
  station_->pointer_delay_ms = 5000;
  at(START_MS + 2999);
  EXPECT_EQ(live_slot(station_->memory()), 10);
  at(START_MS + 3000);
  EXPECT_EQ(live_slot(station_->memory()), 11);
  EXPECT_TRUE(station_->completions().empty());
  at(START_MS + 57'999);
  EXPECT_TRUE(station_->completions().empty());
  // Slot 11 counts from the log write 2 s before start, so its one minute is over 58 s after
  // start.
  at(START_MS + 58'000);
  station_->memory();
  ASSERT_EQ(station_->completions().size(), 1u);
  EXPECT_EQ(station_->completions()[0].record_number, 11);
}

// The first receives a station makes, watched every second.
std::vector<std::pair<int64_t, bool>> watch_receives(VirtualClock& clock, SimulatedStation& station, int64_t for_ms) {
  std::vector<std::pair<int64_t, bool>> seen;
  station.on_sensor_receive = [&](int64_t ms, bool changed) { seen.emplace_back(ms, changed); };
  // The callback carries the exact moment of each receive, so the steps of a second do not blur
  // the times.
  for (int64_t t = 0; t < for_ms; t += 1000) {
    clock.advance_ms(1000);
    station.memory();
  }
  // The handler refers to the local vector, so it must be gone before the function returns; the
  // station outlives the call.
  station.on_sensor_receive = nullptr;
  return seen;
}

TEST_F(ConsoleTimingTest, SensorReceivesKeepTheirPhase) {
  // Only the place of the given moment within the 48-s period matters. An anchor 100 s after start
  // gives 100 - 2 * 48 = 4 s for the first receive, and one 47,995 s before start gives 5 s.
  struct Case {
    const char* what;
    std::optional<int64_t> phase_ms;
    int64_t first_ms;  // after start
  } cases[] = {
      {"48 s after start by default", std::nullopt, 48'000},
      {"anchored before start", START_MS - 1000, 47'000},
      {"anchored long ago", START_MS - 48'000 * 1000 + 5000, 5000},
      {"anchored after start", START_MS + 100'000, 4000},
      {"anchored at start: not again at start", START_MS, 48'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_ = VirtualClock(START_MS);
    start(ring_image(30, 11, 10, 0));
    station_->sensor_receive_ms = c.phase_ms;
    auto receives = watch_receives(clock_, *station_, 150'000);
    // Even the latest phase has three receives within the 150 s, at 48, 96 and 144 s.
    ASSERT_GE(receives.size(), 3u);
    for (size_t i = 0; i < receives.size(); ++i) {
      EXPECT_EQ(receives[i].first, START_MS + c.first_ms + 48'000 * static_cast<int64_t>(i));
      EXPECT_TRUE(receives[i].second);
    }
  }
}

TEST_F(ConsoleTimingTest, TheReadingsChangeAtTheReceiveAndNotBefore) {
  start(ring_image(30, 11, 10, 0));
  station_->sensor_receive_ms = START_MS + 20'000;
  at(START_MS + 19'999);
  EXPECT_EQ(station_->memory(), image_);
  at(START_MS + 20'000);
  EXPECT_NE(0, std::memcmp(&station_->memory()[ring_slot_address(10) + 1], &image_[ring_slot_address(10) + 1], 15));
}

TEST_F(ConsoleTimingTest, ALaterStationTakesThePhaseOnFromTheFirst) {
  start(ring_image(30, 11, 10, 0));
  station_->memory();
  const int64_t phase = station_->sensor_phase_ms();
  EXPECT_EQ(phase, START_MS + 48'000);
  // A process 1000.5 periods later, given the phase, receives on the same grid.
  VirtualClock later(START_MS + 48'000'000 + 24'000);
  SimulatedStation next(image_, later.sim_time());
  next.be_kind();  // the same console as the first
  next.sensor_receive_ms = phase;
  auto receives = watch_receives(later, next, 100'000);
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[0].first, START_MS + 48'000'000 + 48'000);
  EXPECT_EQ(next.sensor_phase_ms(), phase) << "and hands it on unchanged";
}

TEST_F(ConsoleTimingTest, StillWeatherReceivesChangeNothing) {
  start(ring_image(30, 11, 10, 0));
  station_->still_weather = 1;
  auto receives = watch_receives(clock_, *station_, 20 * 60'000);
  // 1200 s hold 25 periods of 48 s, the last ending exactly with the watch. A receive in still
  // weather is reported like the others, only with changed false.
  ASSERT_EQ(receives.size(), 25u);
  for (const auto& r : receives) EXPECT_FALSE(r.second);
  EXPECT_EQ(station_->memory()[ring_slot_address(10)], 20);
  std::vector<uint8_t> expected = image_;
  expected[ring_slot_address(10)] = 20;
  EXPECT_EQ(station_->memory(), expected) << "only the minute count moved";
}

TEST_F(ConsoleTimingTest, SomeStillReceivesRepeatWithTheSeed) {
  auto pattern = [&](uint64_t seed) {
    clock_ = VirtualClock(START_MS);
    // With interval 0 no record ever completes, so no pointer window can keep a receive from
    // changing the readings and only chance decides.
    start(ring_image(0, 11, 10, 0));
    station_->still_weather = 0.25;
    station_->seed = seed;
    std::string changed;
    for (const auto& r : watch_receives(clock_, *station_, 48'000 * 400)) changed += r.second ? '1' : '0';
    return changed;
  };
  const std::string first = pattern(7);
  ASSERT_EQ(first.size(), 400u);
  const auto still = std::count(first.begin(), first.end(), '0');
  // About 100 of the 400 receives should be still. The bounds are wide, and since the seed is
  // fixed the count is the same in each run.
  EXPECT_GT(still, 60);
  EXPECT_LT(still, 140);
  EXPECT_EQ(pattern(7), first);
  EXPECT_NE(pattern(8), first);
}

TEST_F(ConsoleTimingTest, ExchangesStartingWithin3SecondsOfAMomentAreBusy) {
  // The default receives come at 48 s and 96 s; the log write at 60 s, its pointer move at 65 s.
  constexpr int64_t RECEIVE = START_MS + 48'000, WRITE = START_MS + 60'000, MOVE = WRITE + 5000;
  // The log write and its pointer move share one window, from 57 s to 68 s, and the offset is
  // taken from the write throughout: 2900 ms after the move is 5000 + 2900 = 7900. An exchange
  // before a moment counts as well, so the station has to look ahead.
  struct Case {
    int64_t at_ms;
    bool busy;
    BusyMoment moment;
    int64_t offset_ms;
  } cases[] = {
      {RECEIVE - 3100, false, {}, 0},
      {RECEIVE - 2900, true, BusyMoment::SensorReceive, -2900},
      {RECEIVE, true, BusyMoment::SensorReceive, 0},
      {RECEIVE + 2900, true, BusyMoment::SensorReceive, 2900},
      {RECEIVE + 3100, false, {}, 0},
      {WRITE - 3100, false, {}, 0},
      {WRITE - 2900, true, BusyMoment::LogWrite, -2900},
      {WRITE + 1000, true, BusyMoment::LogWrite, 1000},
      {MOVE + 2900, true, BusyMoment::LogWrite, 7900},
      {MOVE + 3100, false, {}, 0},
      {START_MS + 1000, false, {}, 0},  // the image's own moments, before start, are not the station's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at_ms - START_MS << " ms after start");
    clock_ = VirtualClock(START_MS);
    start(ring_image(1, 11, 10, 0));
    ASSERT_NE(open(), nullptr);
    station_->pointer_delay_ms = 5000;
    at(c.at_ms);
    exchange(0x100);
    EXPECT_EQ(station_->exchanges(), 1);
    EXPECT_EQ(station_->busy_exchanges(), c.busy ? 1 : 0);
    // An ASSERT, because the lines below read the first entry.
    ASSERT_EQ(station_->busy_log().size(), c.busy ? 1u : 0u);
    if (c.busy) {
      EXPECT_EQ(station_->busy_log()[0].start_ms, c.at_ms);
      EXPECT_EQ(station_->busy_log()[0].moment, c.moment);
      EXPECT_EQ(station_->busy_log()[0].offset_ms, c.offset_ms);
    }
  }
}

TEST_F(ConsoleTimingTest, AnchoredMomentsBeforeStartAreBusy) {
  // A station carried on: its last log write 1 s before start, a receive 2 s before.
  start(ring_image(1, 11, 10, 0));
  ASSERT_NE(open(), nullptr);
  // An anchor given explicitly makes the earlier log write a real moment of this console, so its
  // window reaches past start. The previous completion that merely follows from an image opens no
  // window.
  station_->set_previous_completion_ms(START_MS - 1000);
  station_->sensor_receive_ms = START_MS - 2000;
  std::vector<BusyExchange> seen;
  station_->on_busy_exchange = [&](const BusyExchange& b) { seen.push_back(b); };
  exchange(0x100);
  ASSERT_EQ(seen.size(), 2u) << "one exchange in two windows";
  EXPECT_EQ(seen[0].moment, BusyMoment::SensorReceive);
  EXPECT_EQ(seen[0].offset_ms, 2000);
  EXPECT_EQ(seen[1].moment, BusyMoment::LogWrite);
  EXPECT_EQ(seen[1].offset_ms, 1000);
  // Both windows are reported, but it was one exchange and is counted once.
  EXPECT_EQ(station_->busy_exchanges(), 1);
}

TEST_F(ConsoleTimingTest, LockupFollowsAnExchangeInAWindow) {
  constexpr int64_t RECEIVE = START_MS + 48'000;
  // In the last two cases the exchange starts 49,000 ms after start: a limit of 50,000 is not
  // reached, while one of exactly 49,000 is.
  struct Case {
    const char* what;
    double probability;
    int64_t after_ms, at_ms;
    bool locks;
  } cases[] = {
      {"in a window, certain", 1, 0, RECEIVE + 1000, true},
      {"in a window, never", 0, 0, RECEIVE + 1000, false},
      {"outside every window", 1, 0, RECEIVE + 4000, false},
      {"in a window, too soon", 1, 50'000, RECEIVE + 1000, false},
      {"in a window, late enough", 1, 49'000, RECEIVE + 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_ = VirtualClock(START_MS);
    start(make_test_image(ImageSpec{}));
    ASSERT_NE(open(), nullptr);
    station_->faults.lockup_probability = c.probability;
    station_->faults.lockup_after_ms = c.after_ms;
    at(c.at_ms);
    EXPECT_EQ(exchange(0x100), image_block(0x100)) << "the exchange itself is answered";
    EXPECT_EQ(station_->locked_up(), c.locks);
    // The lockup dates from the start of the exchange that caused it, although that exchange is
    // still answered.
    EXPECT_EQ(station_->locked_up_ms(), c.locks ? c.at_ms : -1);
    // Ever after, nothing arrives if it locked.
    clock_.advance_ms(3600'000);
    // In the "too soon" case this command comes 3649 s after start, 1 s after the receive at 76 *
    // 48 = 3648 s, and the limit has long passed. It locks the console now, but the exchange that
    // does so is still answered, so the read gets its 8 bytes.
    auto command = read_command(0x100);
    hid_write(device_, command.data(), command.size());
    unsigned char report[9];
    EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), c.locks ? 0 : 8);
  }
}

TEST_F(ConsoleTimingTest, NeverLocksWithProbability0HoweverOftenItIsReadInAWindow) {
  start(make_test_image(ImageSpec{.interval = 1}));
  ASSERT_NE(open(), nullptr);
  station_->faults.lockup_probability = 0;
  for (int i = 0; i < 3000; ++i) {
    // Each exchange starts exactly at a receive. With a 1-minute interval some also fall into the
    // window of a log write, yet the total stays at one per exchange.
    at(START_MS + 48'000 * (i + 1));
    exchange(0x100);
  }
  EXPECT_EQ(station_->busy_exchanges(), 3000);
  EXPECT_FALSE(station_->locked_up());
}

TEST_F(ConsoleTimingTest, ALockedConsoleAnswersNothingFromTheStart) {
  start(make_test_image(ImageSpec{}));
  ASSERT_NE(open(), nullptr);
  station_->faults.locked = true;
  auto command = read_command(0x100);
  hid_write(device_, command.data(), command.size());
  unsigned char report[9];
  EXPECT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 0);
  EXPECT_EQ(station_->locked_up_ms(), START_MS);
  // The command was valid and is counted, although a locked console answers nothing.
  EXPECT_EQ(station_->exchanges(), 1);
}

TEST_F(ConsoleTimingTest, AnExchangeTakesItsTimeAndQueuesBehindTheLastOne) {
  start(make_test_image(ImageSpec{.kind = ImageKind::Full}));
  ASSERT_NE(open(), nullptr);
  station_->exchange_ms = 50;
  int64_t before = clock_.now_ms();
  EXPECT_EQ(exchange(0x200), image_block(0x200));
  EXPECT_EQ(clock_.now_ms() - before, 50);
  // With 7 ms a report on top: the reports arrive at 12, 25, 37 and 50 ms, each read then takes 7.
  station_->report_latency_ms = 7;
  before = clock_.now_ms();
  exchange(0x200);
  // The latency does not add up to 28 ms: the reads end at 19, 32, 44 and 57 ms, each before the
  // next report but the last, so only the final 7 ms lengthen the exchange.
  EXPECT_EQ(clock_.now_ms() - before, 57);
  station_->report_latency_ms = 0;
  // Two commands at once: the second answer comes 50 ms after the first.
  for (int address : {0x300, 0x320}) {
    auto command = read_command(address);
    hid_write(device_, command.data(), command.size());
  }
  before = clock_.now_ms();
  unsigned char report[9];
  for (int i = 0; i < 8; ++i) ASSERT_EQ(hid_read_timeout(device_, report, sizeof report, 1000), 8);
  // The first answer is spread over 0 to 50 ms and the second over 50 to 100 ms, although both
  // commands were sent at the same moment.
  EXPECT_EQ(clock_.now_ms() - before, 100);
}

TEST_F(ConsoleTimingTest, DriftMovesEveryRhythmOnTheConsolesClock) {
  // A 5-minute record at its start and a 30-s pointer delay: the 288th log write, the 1800th
  // receive and the move after it all fall one console day on, 4.32 s a day per 50 ppm.
  struct Case {
    double ppm;
    int64_t shift_ms;
  } cases[] = {{0, 0}, {50, -4320}, {-50, 4320}, {30, -2592}, {80, -4320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm");
    clock_ = VirtualClock(START_MS);
    start(ring_image(5, 11, 10, 0));
    station_->drift_ppm = c.ppm;
    station_->pointer_delay_ms = 30'000;
    station_->keep_history = false;
    int64_t write = 0, move = 0, receive = 0;
    int writes = 0, moves = 0, receives = 0;
    station_->on_completion = [&](const RecordCompletion& r) { if (++writes == 288) write = r.completed_ms; };
    station_->on_pointer_move = [&](int, int64_t ms) { if (++moves == 288) move = ms; };
    station_->on_sensor_receive = [&](int64_t ms, bool) { if (++receives == 1800) receive = ms; };
    // The loop goes 100 s beyond the day, enough for the slowest clock, which is 4.32 s late, and
    // the move 30 s after its write. Steps of 10 s do no harm, as the callbacks report exact
    // moments.
    for (int64_t t = 0; t < 86'500'000; t += 10'000) {
      clock_.advance_ms(10'000);
      station_->memory();
    }
    constexpr int64_t DAY_MS = 86'400'000;
    // Milliseconds of about a day: exact in a double.
    const auto near = [](int64_t ms) { return static_cast<double>(ms); };
    EXPECT_NEAR(near(write - START_MS), near(DAY_MS + c.shift_ms), 1);
    EXPECT_NEAR(near(receive - START_MS), near(DAY_MS + c.shift_ms), 1);
    // The pointer delay runs on the console's clock too: at 50 ppm, 30,000 ms last 29,998.5 ms on
    // the computer's. The tolerance of 1 ms allows for rounding to whole milliseconds.
    EXPECT_NEAR(near(move - write), 30'000 * (1 + near(c.shift_ms) / near(DAY_MS)), 1);
  }
}

TEST_F(ConsoleTimingTest, DaysOfStationTimeKeepNothingWithoutHistory) {
  start(ring_image(1, 4080, 100, 0));
  ASSERT_NE(open(), nullptr);
  station_->keep_history = false;
  station_->pointer_delay_ms = 10'000;
  station_->still_weather = 0.3;
  station_->exchange_ms = 50;
  station_->drift_ppm = 20;
  long busy_seen = 0;
  station_->on_busy_exchange = [&](const BusyExchange&) { ++busy_seen; };
  // An exchange every 7 s for three days.
  for (int i = 0; i < 3 * 86'400 / 7; ++i) {
    clock_.advance_ms(7000);
    exchange(0x100 + 32 * (i % 8));
  }
  EXPECT_GT(station_->busy_exchanges(), 0);
  // Not equal, because an exchange inside two overlapping windows is reported twice but counted
  // once.
  EXPECT_GE(busy_seen, station_->busy_exchanges());
  EXPECT_TRUE(station_->busy_log().empty());
  EXPECT_TRUE(station_->commands().empty());
  EXPECT_TRUE(station_->completions().empty());
}

}  // namespace
