// The loaders on a simulated station: what each reads, how often, and what it makes of the bytes.

#include "history/station_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attached_station.h"
#include "history/console_observer.h"
#include "history_record_fixture.h"
#include "model/byte_encoding.h"
#include "sim/test_image.h"

namespace {

// The header's bytes, each with the report config_load prints for them on standard output.
struct HeaderCase {
  // Planted at addresses 0 and 1 of the image.
  uint8_t b0, b1;
  // Empty for the sound header, so the stable test can also use it as the expected result.
  std::string message;
};
// The last row holds the right bytes in the wrong order, which must fail like any other header.
const HeaderCase HEADER_CASES[] = {
    {0x55, 0xAA, ""},
    {0x00, 0x00, "ERROR: Expected 0x55 0xAA at offset 0. Got 0x0 0x0\n"},
    {0x55, 0xAB, "ERROR: Expected 0x55 0xAA at offset 0. Got 0x55 0xAB\n"},
    {0xAA, 0x55, "ERROR: Expected 0x55 0xAA at offset 0. Got 0xAA 0x55\n"},
};

// Writes count to bytes 27 and 28 and address to 30 and 31, low byte first; byte 29 stays as the
// blank image has it. The address is not checked, so a test can plant one that names no slot.
std::vector<uint8_t> image_with_ring_address(uint16_t count, unsigned address) {
  std::vector<uint8_t> image = image_blank();
  image[27] = static_cast<uint8_t>(count);
  image[28] = static_cast<uint8_t>(count >> 8);
  image[30] = static_cast<uint8_t>(address);
  image[31] = static_cast<uint8_t>(address >> 8);
  return image;
}

TEST(ConfigLoad, ReadsTheThreeRangesOnceEachWithoutRepetition) {
  std::vector<uint8_t> image = image_blank();
  image[16] = 42;
  image[200] = 0x12;  // inside the date at 196
  AttachedStation attached(image);
  testing::internal::CaptureStdout();
  DeviceConfig config = config_load();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(config.sampling_interval, 42);
  // The date at 196 belongs to the dew point minimum. Its fifth byte, at 200, is the minute, and
  // BCD 0x12 reads as 12.
  EXPECT_EQ(config.min_max_records.dew_point.min_time.minute, 12);
  // Each read command advances 32 bytes, so 36 bytes take two commands, 41 take two and 158 take
  // five. Every address appears once because this load does not ask for the stable read.
  EXPECT_EQ(attached.addresses_read(), (std::vector<int>{0, 32, 48, 80, 98, 130, 162, 194, 226}));
}

TEST(ConfigLoad, ReportsAWrongHeaderOnStandardOutputAndDecodesAnyway) {
  for (const auto& c : HEADER_CASES) {
    std::vector<uint8_t> image = image_blank();
    image[0] = c.b0;
    image[1] = c.b1;
    // A value away from the header: finding 42 afterwards shows that decoding went on after the
    // report.
    image[16] = 42;
    AttachedStation attached(image);
    testing::internal::CaptureStdout();
    DeviceConfig config = config_load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(config.sampling_interval, 42);
  }
}

// The image is sound and only the answers are damaged, so the load must succeed and print nothing.
// One pattern spoils the start of the reading at each address, the other keeps returning through
// the whole load.
TEST(ConfigLoadStable, DamagedAnswersGiveWayToTheTrueBlock) {
  std::vector<uint8_t> image = make_test_image(ImageSpec{});
  image[34] = 0x8A;  // absolute pressure 1012.2 hPa
  image[35] = 0x27;
  struct Case {
    const char* what;
    int corrupt_first;
    long corrupt_every;
  } cases[] = {{"the first two answers at each address", 2, 0}, {"every third answer", 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AttachedStation attached(image);
    attached.station().faults.clock_stopped = true;
    attached.station().faults.corrupt_first_reads = c.corrupt_first;
    attached.station().faults.corrupt_every = c.corrupt_every;
    DeviceConfig config{};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(config_load_stable(config));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The interval comes from make_test_image, so it is compared with the image rather than with a
    // fixed number.
    EXPECT_EQ(config.sampling_interval, image[16]);
    // 0x27 * 256 + 0x8A = 9984 + 138 = 10122, the pressure in tenths of hPa.
    EXPECT_EQ(config.absolute_pressure, 10122);
    // Byte 255 is the minute of the date at 251 and the last byte of the block, so the tail of the
    // third range is checked as well.
    EXPECT_EQ(config.min_max_records.max_rainfall_total_time.minute, decode_bcd(image[255]));
  }
}

// Here the wrong header is in the image itself, so repeated reads agree on it. The first answer is
// damaged too, which shows that the message names the bytes the reads settled on and not the
// damaged ones.
TEST(ConfigLoadStable, AHeaderThatStaysWrongIsReportedAndRefused) {
  for (const auto& c : HEADER_CASES) {
    std::vector<uint8_t> image = image_blank();
    image[0] = c.b0;
    image[1] = c.b1;
    AttachedStation attached(image);
    attached.station().faults.corrupt_first_reads = 1;
    DeviceConfig config{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(config_load_stable(config), c.message.empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
}

TEST(ConfigReadInterval, IsOneStableReadOfAddress16) {
  std::vector<uint8_t> image = image_blank();
  image[16] = 15;
  AttachedStation attached(image);
  // Damages the first answer, so a loader that took a single answer on trust could not be relied
  // on to give 15.
  attached.station().faults.corrupt_first_reads = 1;
  EXPECT_EQ(config_read_interval(), 15);
  std::vector<int> addresses = attached.addresses_read();
  ASSERT_GE(addresses.size(), 2u);  // a stable read needs two agreeing answers
  for (int a : addresses) EXPECT_EQ(a, 16);
}

TEST(RingStateRead, IsOneStableReadOfAddress27) {
  // The live slot is (address - 0x100) / 16: 0x8000 gives 32512 / 16 = 2032, and 0xFFF0 gives
  // 4079, the last slot. Counts above 4080 come back unchanged, as the rows with 4081 and 65535
  // show.
  struct Case {
    uint16_t count;
    unsigned address;
    uint16_t live;
  } cases[] = {
      {0, 0x100, 0}, {1, 0x110, 1}, {4080, 0xFFF0, 4079}, {65535, 0x8000, 2032}, {4081, 0x1000, 240},
  };
  for (const auto& c : cases) {
    AttachedStation attached(image_with_ring_address(c.count, c.address));
    attached.station().faults.clock_stopped = true;  // keep the ring where the image put it
    attached.station().faults.corrupt_first_reads = 1;
    RingState ring = ring_state_read();
    EXPECT_EQ(ring.record_count, c.count);
    EXPECT_EQ(ring.live, c.live) << c.address;
    std::vector<int> addresses = attached.addresses_read();
    ASSERT_GE(addresses.size(), 2u);
    // Bytes 27 to 31 arrive in one block, so count and address come from the same answer and
    // cannot belong to different moments.
    for (int a : addresses) EXPECT_EQ(a, 27);
  }
}

TEST(RingStateReadDeathTest, RefusesToNameARecordForAnAddressOffTheRing) {
  // 0 and 255 lie below the first slot at 0x100; 0x108 and 0xFFF8 lie eight bytes into a slot. The
  // parentheses are escaped because the expected text is matched as a regular expression.
  struct Case {
    unsigned address;
    const char* named;
  } cases[] = {
      {0, "0 \\(0x0000\\)"}, {255, "255 \\(0x00FF\\)"}, {0x108, "264 \\(0x0108\\)"}, {0xFFF8, "65528 \\(0xFFF8\\)"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so the station is built inside it and the exit leaves
    // the test program running.
    EXPECT_EXIT(
        {
          AttachedStation attached(image_with_ring_address(7, c.address));
          attached.station().faults.clock_stopped = true;
          ring_state_read();
        },
        testing::ExitedWithCode(1), c.named);
  }
}

TEST(HistoryReadRecord, ReadsItsSlotStablyAndStampsTheTimeTheReadBegan) {
  std::vector<uint8_t> image = image_blank();
  image_set_ring_state(image, 100, 99);
  image_put_record(image, 17, example_record());
  // Fetching the slot takes seconds of station time, so a time taken after the read would differ.
  AttachedStation attached(image, AttachedStation::START_MS + 500);
  // The clock starts 500 ms into a second. With 400 ms a report, two reports bring it to 1300 ms,
  // past the next full second, while the start still rounds down to START_MS / 1000.
  attached.station().report_latency_ms = 400;
  attached.station().faults.corrupt_first_reads = 1;

  HistoryRecord r = history_read_record(17);
  EXPECT_EQ(r.download_time, AttachedStation::START_MS / 1000);
  EXPECT_GT(attached.clock().now_ms() / 1000, r.download_time);

  HistoryRecord expected = example_record();
  EXPECT_EQ(r.sample_time, expected.sample_time);
  EXPECT_EQ(r.indoor_temperature, expected.indoor_temperature);
  EXPECT_EQ(r.outdoor_relative_humidity, expected.outdoor_relative_humidity);
  EXPECT_EQ(r.gust_wind_speed, expected.gust_wind_speed);
  EXPECT_EQ(r.total_rain, expected.total_rain);
  EXPECT_EQ(r.status, expected.status);
  EXPECT_EQ(r.record_number, 17);
  // Loading leaves time_stamp at zero; the history_compute_timestamps functions fill it once a
  // whole set is there.
  EXPECT_EQ(r.time_stamp, 0);

  std::vector<int> addresses = attached.addresses_read();
  ASSERT_GE(addresses.size(), 2u);
  // Slot 17 starts at 256 + 272 = 528, and the repeated reads ask for that address alone.
  for (int a : addresses) EXPECT_EQ(a, 0x100 + 16 * 17);
}

TEST(HistoryReadRecord, ReadsTheLastSlotAtTheEndOfMemory) {
  std::vector<uint8_t> image = image_blank();
  image_set_ring_state(image, 4080, 100);
  image_put_record(image, 4079, example_record());
  AttachedStation attached(image);
  HistoryRecord r = history_read_record(4079);
  EXPECT_EQ(r.absolute_pressure, 10110);
  EXPECT_EQ(r.record_number, 4079);
  // 0x100 + 16 * 4079 = 0xFFF0, so the slot's 16 bytes end exactly at 0xFFFF.
  for (int a : attached.addresses_read()) EXPECT_EQ(a, 0xFFF0);
}

TEST(HistoryReadRecord, ANumberPastTheRingReadsNothing) {
  AttachedStation attached(image_blank());
  // 4080 is the first number past the ring and 65535 the largest the parameter can carry.
  for (uint16_t n : {uint16_t{4080}, uint16_t{65535}}) {
    HistoryRecord r = history_read_record(n);
    EXPECT_EQ(r.sample_time, 0);
    EXPECT_EQ(r.record_number, 0);
    // Zero shows that the early return comes before the record is stamped.
    EXPECT_EQ(r.download_time, 0);
  }
  EXPECT_TRUE(attached.addresses_read().empty());
}

// A gate that holds the first exchange of every read 5 s, as the console's does in a busy window,
// and an observer that notes what it is told.
struct HoldingGate : StationExchangeGate {
  HoldingGate(AttachedStation& a) : attached(a) {}
  void before_exchange() override {
    // Notes how many exchanges the station had already seen, which proves that the gate is asked
    // before an exchange and not after it.
    asked_at.push_back(attached.station().exchanges());
    // Moves the virtual clock, so the five seconds cost the test no real time.
    if (hold_next) attached.clock().advance_ms(5'000);
    // Cleared after one use: only the first exchange of a read is held, and the test must set it
    // again for the next read.
    hold_next = false;
  }
  // A reference, so the station has to outlive the gate.
  AttachedStation& attached;
  bool hold_next = false;
  std::vector<long> asked_at;
};
struct SpanRecorder : ConsoleObserver {
  // Ring and record reads go into the same list, so its order is the order of the reads.
  void ring_read(uint16_t, int64_t start_ms, int64_t end_ms) override { spans.push_back({start_ms, end_ms}); }
  void record_read(uint16_t, const uint8_t*, int64_t start_ms, int64_t end_ms) override {
    spans.push_back({start_ms, end_ms});
  }
  // Neither of the two loaders tested here reports this event.
  void minute_step(uint16_t, uint8_t, uint8_t, int64_t, int64_t) override {}
  std::vector<std::pair<int64_t, int64_t>> spans;
};

TEST(StationReads, TheGateIsAskedOnceAnExchangeAndTheReadIsTimedFromWhenItLetTheReadThrough) {
  std::vector<uint8_t> image = image_blank();
  image_set_ring_state(image, 100, 50);
  image_put_record(image, 17, example_record());
  AttachedStation attached(image, AttachedStation::START_MS + 300);
  HoldingGate gate(attached);
  StationExchangeGateScope gate_scope(&gate);
  SpanRecorder recorder;
  ConsoleObserverScope observer_scope(&recorder);
  // The clock starts at 300 ms and the gate holds the first exchange for 5000 ms, so the first
  // read is timed from 5300 ms.
  const int64_t released = AttachedStation::START_MS + 5'300;

  gate.hold_next = true;
  EXPECT_EQ(ring_state_read().live, 50);
  gate.hold_next = true;
  const HistoryRecord r = history_read_record(17);
  // The wait at the gate counts for neither the observer nor the download time.
  ASSERT_EQ(recorder.spans.size(), 2u);
  EXPECT_EQ(recorder.spans[0].first, released);
  // Nothing but the second hold moves the clock between the two reads, so the gap between the
  // spans is exactly 5000 ms.
  EXPECT_EQ(recorder.spans[1].first, recorder.spans[0].second + 5'000);
  EXPECT_EQ(r.download_time, platform_seconds(recorder.spans[1].first));
  // Two stable reads of one block each: two exchanges each, the gate asked before each and only then.
  EXPECT_EQ(attached.station().exchanges(), 4);
  EXPECT_EQ(gate.asked_at, (std::vector<long>{0, 1, 2, 3}));
}

}  // namespace
