#include "station/station_link.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attached_station.h"
#include "sim/hidapi_inprocess.h"
#include "sim/simulated_station.h"
#include "station/station_read_progress.h"
#include "station/usb_station_link.h"

namespace {

// Every byte non-zero and most blocks distinct, so a wrong address or a dropped report shows.
// The ring state is set so the station, with no time passing, leaves its memory alone.
std::vector<uint8_t> pattern_image() {
  std::vector<uint8_t> image(STATION_MEMORY_SIZE);
  for (int i = 0; i < STATION_MEMORY_SIZE; ++i) image[i] = static_cast<uint8_t>(1 + (i * 37 + i / 256) % 255);
  image[16] = 30;    // sampling interval, minutes
  image[30] = 0x00;  // live record at 0x0100
  image[31] = 0x01;
  image[0x100] = 5;  // minutes into the live record
  return image;
}

// The pattern with the ring beyond 0x1000 blank, as on a station with few records.
std::vector<uint8_t> mostly_blank_image() {
  std::vector<uint8_t> image = pattern_image();
  std::fill(image.begin() + 0x1000, image.end(), 0);
  return image;
}

class StationLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The link must never wait on a report without a time limit.
    if (attached_) {
      EXPECT_FALSE(station_->hung());
    }
    attached_.reset();
  }

  // A fresh station, opened through the link.
  SimulatedStation& start(std::vector<uint8_t> image = pattern_image()) {
    attached_.reset();
    on_pass_ = nullptr;
    attached_.emplace(std::move(image));
    // The link's arithmetic on a station that answers at once and stands still while it is read.
    attached_->station().be_kind();
    attached_->on_station_time = [this](int64_t ms) {
      if (on_pass_) on_pass_(ms);
    };
    station_ = &attached_->station();
    return *station_;
  }

  std::vector<int> addresses_read() const { return attached_->addresses_read(); }

  std::vector<uint8_t> memory_at(int address, int length) {
    const std::vector<uint8_t>& memory = station_->memory();
    return std::vector<uint8_t>(memory.begin() + address, memory.begin() + address + length);
  }

  std::optional<AttachedStation> attached_;
  SimulatedStation* station_ = nullptr;
  // Called whenever the station lets time pass (report latency, a read that timed out).
  std::function<void(int64_t)> on_pass_;
};

using StationLinkDeathTest = StationLinkTest;

TEST_F(StationLinkTest, ReadCommandCarriesTheAddressUnrounded) {
  struct Case {
    int address;
    uint8_t high, low;
  };
  const Case cases[] = {{27, 0x00, 0x1B}, {16, 0x00, 0x10}, {0x0100, 0x01, 0x00}, {0xFFE0, 0xFF, 0xE0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    start();
    uint8_t block[STATION_BLOCK_SIZE];
    station_read_block(c.address, block);
    ASSERT_EQ(station_->commands().size(), 1u);
    const std::array<uint8_t, 9> expected = {0x00, 0xA1, c.high, c.low, 0x20, 0xA1, c.high, c.low, 0x20};
    EXPECT_EQ(station_->commands()[0], expected);
    EXPECT_EQ(std::vector<uint8_t>(block, block + STATION_BLOCK_SIZE), memory_at(c.address, STATION_BLOCK_SIZE));
  }
}

TEST_F(StationLinkTest, ReadIsSplitIntoBlocksFromTheGivenAddress) {
  struct Case {
    int address;
    int length;
    std::vector<int> blocks;
  };
  const Case cases[] = {
      {0, 0, {}},
      {0, -5, {}},
      {16, 1, {16}},
      {27, 5, {27}},
      {0, 32, {0}},
      {0, 36, {0, 32}},
      {100, 64, {100, 132}},
      {0x0100, 65, {0x0100, 0x0120, 0x0140}},
      {0xFFE0, 32, {0xFFE0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.address) + "+" + std::to_string(c.length));
    start();
    // Guard bytes past the end show a block copied whole instead of cut to the length.
    std::vector<uint8_t> buffer(200, 0xEE);
    station_read(c.address, buffer.data(), c.length, false);
    EXPECT_EQ(addresses_read(), c.blocks);
    int length = c.length > 0 ? c.length : 0;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), memory_at(c.address, length));
    for (size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
  }
}

TEST_F(StationLinkTest, FullStableReadCostsTwoExchangesPerBlockAndOneForABlankBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    long exchanges;
  };
  const Case cases[] = {
      {"no blank block", pattern_image(), 4096},
      {"blank beyond 0x1000", mostly_blank_image(), 2 * 128 + (2048 - 128)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.image);
    std::vector<uint8_t> buffer(STATION_MEMORY_SIZE);
    station_read(0, buffer.data(), STATION_MEMORY_SIZE, true);
    EXPECT_EQ(station_->exchanges(), c.exchanges);
    EXPECT_TRUE(buffer == c.image);
    EXPECT_TRUE(station_->memory() == c.image);  // a quiet station: nothing moved under the read
  }
}

TEST_F(StationLinkTest, StableReadRepeatsUntilTwoReadsInARowAgree) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    int corrupt_first_reads;
    long exchanges;
  };
  const Case cases[] = {
      {"clean", pattern_image(), 0, 2},
      {"first read altered", pattern_image(), 1, 3},
      {"two reads altered", pattern_image(), 2, 4},
      {"blank block", mostly_blank_image(), 0, 1},
      {"blank block, first read altered", mostly_blank_image(), 1, 3},
  };
  const int address = 0x2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.image);
    station_->faults.corrupt_first_reads = c.corrupt_first_reads;
    uint8_t block[STATION_BLOCK_SIZE];
    station_read_block_stable(address, block);
    EXPECT_EQ(station_->exchanges(), c.exchanges);
    EXPECT_EQ(std::vector<uint8_t>(block, block + STATION_BLOCK_SIZE), memory_at(address, STATION_BLOCK_SIZE));
  }
}

TEST_F(StationLinkTest, ExchangeThatFailsOnceIsRetriedAndItsPartialBlockNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(SimulatedStation&)> arm;
    bool stable;
    long exchanges;
  };
  // Each fault hits the first exchange only, then clears itself.
  auto silent_once = [this](SimulatedStation& s) {
    s.faults.silent_after = 0;
    on_pass_ = [&s](int64_t) { s.faults.silent_after = -1; };
  };
  auto third_report_short_once = [this](SimulatedStation& s) {
    s.report_latency_ms = 1;
    auto reports = std::make_shared<int>(0);
    on_pass_ = [&s, reports](int64_t) {
      ++*reports;
      s.faults.short_read_bytes = *reports == 2 ? 3 : -1;
    };
  };
  const Case cases[] = {
      {"silent once, single read", silent_once, false, 2},
      {"silent once, stable read", silent_once, true, 3},
      {"short third report, single read", third_report_short_once, false, 2},
      {"short third report, stable read", third_report_short_once, true, 3},
  };
  const int address = 0x0123;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedStation& s = start();
    c.arm(s);
    uint8_t block[STATION_BLOCK_SIZE];
    if (c.stable) {
      station_read_block_stable(address, block);
    } else {
      station_read_block(address, block);
    }
    on_pass_ = nullptr;
    EXPECT_EQ(s.exchanges(), c.exchanges);
    EXPECT_EQ(std::vector<uint8_t>(block, block + STATION_BLOCK_SIZE), memory_at(address, STATION_BLOCK_SIZE));
  }
}

// The first answer at each address comes after the read time-out, so the link gives that exchange
// up and asks again; the abandoned exchange's reports arrive while the retry waits, and the
// retry's own reports are left queued behind them. Three blocks in a row, each hit in turn.
TEST_F(StationLinkTest, ReportsOfAnAbandonedExchangeNeverAnswerTheNextBlock) {
  struct Case {
    int64_t late_ms;
    bool stable;
    long exchanges;
  };
  const Case cases[] = {
      // One attempt given up per block: its late reports answer the retry, whose own are stale.
      {1500, false, 3 * 2},
      // Three given up: twelve stale reports queued by the time the block is read.
      {3500, false, 3 * 4},
      {1500, true, 3 * 3},
      {3500, true, 3 * 5},
  };
  const int address = 0x0123;
  const int length = 3 * STATION_BLOCK_SIZE;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.late_ms) + (c.stable ? " ms, stable" : " ms"));
    start().faults.late_report_ms = c.late_ms;
    std::vector<uint8_t> buffer(length);
    station_read(address, buffer.data(), length, c.stable);
    for (int offset = 0; offset < length; offset += STATION_BLOCK_SIZE) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + offset, buffer.begin() + offset + STATION_BLOCK_SIZE),
                memory_at(address + offset, STATION_BLOCK_SIZE))
          << "block " << offset / STATION_BLOCK_SIZE;
    }
    EXPECT_EQ(station_->exchanges(), c.exchanges);
  }
}

TEST_F(StationLinkTest, SilenceIsRiddenOutUpToTheLastAttempt) {
  SimulatedStation& s = start();
  s.faults.silent_after = 0;
  int timeouts = 0;
  on_pass_ = [&](int64_t) {
    if (++timeouts == STATION_EXCHANGE_ATTEMPTS - 1) s.faults.silent_after = -1;
  };
  uint8_t block[STATION_BLOCK_SIZE];
  station_read_block(64, block);
  EXPECT_EQ(s.exchanges(), STATION_EXCHANGE_ATTEMPTS);
  EXPECT_EQ(std::vector<uint8_t>(block, block + STATION_BLOCK_SIZE), memory_at(64, STATION_BLOCK_SIZE));
}

// Stands in for the console's gate: the exchanges the station had received at each ask.
struct CountingGate : StationExchangeGate {
  explicit CountingGate(const SimulatedStation& s) : station(s) {}
  void before_exchange() override { asked_at.push_back(station.exchanges()); }
  const SimulatedStation& station;
  std::vector<long> asked_at;
};

TEST_F(StationLinkTest, TheGateIsAskedOnceBeforeEveryExchangeRetriesIncluded) {
  struct Case {
    const char* name;
    bool stable;
    int silent_attempts;  // the first attempts that meet silence
    int length;
    long exchanges;
  };
  const Case cases[] = {
      {"one plain read", false, 0, 32, 1},
      {"a stable read of two blocks", true, 0, 64, 4},
      {"a plain read retried twice", false, 2, 32, 3},
      {"a stable read retried up to the last attempt", true, STATION_EXCHANGE_ATTEMPTS - 1, 32, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedStation& s = start();
    if (c.silent_attempts > 0) s.faults.silent_after = 0;
    int timeouts = 0;
    on_pass_ = [&](int64_t) {
      if (++timeouts == c.silent_attempts) s.faults.silent_after = -1;
    };
    CountingGate gate(s);
    StationExchangeGateScope scope(&gate);
    std::vector<uint8_t> buffer(c.length);
    station_read(0x200, buffer.data(), c.length, c.stable);
    std::vector<long> once_each(c.exchanges);
    for (long i = 0; i < c.exchanges; ++i) once_each[i] = i;
    EXPECT_EQ(s.exchanges(), c.exchanges);
    EXPECT_EQ(gate.asked_at, once_each);
    EXPECT_EQ(buffer, memory_at(0x200, c.length));
  }
  EXPECT_EQ(station_exchange_gate(), nullptr);
}

TEST_F(StationLinkDeathTest, StationThatCannotBeReadEndsTheProcessNamingAddressAndFault) {
  struct Case {
    const char* name;
    std::function<void(SimulatedStation&)> arm;
    int address;
    int length;
    const char* message;
  };
  const Case cases[] = {
      // A station that answers nothing at all is named as a console locked up, and how to free it.
      {"silent", [](SimulatedStation& s) { s.faults.silent_after = 0; }, 0, 32,
       "^Station read at address 0x0000 failed: report 1 of 4 did not arrive within 1000 ms \\(4 attempts\\)\\.\n"
       "The weather station stopped answering: its console may have locked up on USB,.*power has been removed:\n"
       "take out its batteries and unplug its USB cable for a few seconds, then run the program again\\.\n$"},
      {"locked up by an exchange in a busy window",
       [](SimulatedStation& s) {
         s.faults.lockup_probability = 1;
         s.sensor_receive_ms = AttachedStation::START_MS;
       },
       0, 64, "^Station read at address 0x0000 failed: .* \\(4 attempts\\)\\.\nThe weather station stopped answering"},
      {"silent mid-read", [](SimulatedStation& s) { s.faults.silent_after = 10; }, 0, 1024,
       "^Station read at address 0x00A0 failed: report 1 of 4 did not arrive within 1000 ms"},
      {"short reports", [](SimulatedStation& s) { s.faults.short_read_bytes = 3; }, 0xFFE0, 32,
       "^Station read at address 0xFFE0 failed: report 1 of 4 gave 3 of 8 bytes \\(4 attempts\\)\\.\n$"},
      {"writes fail", [](SimulatedStation& s) { s.faults.writes_fail = true; }, 27, 5,
       "^Station read at address 0x001B failed: the read command could not be sent \\(4 attempts\\)\\.\n$"},
      {"never stable", [](SimulatedStation& s) { s.faults.never_stable = true; }, 256, 16,
       "^Station read at address 0x0100 failed: no two reads in a row agreed in 50 reads\\.\n$"},
      {"silent after one good read",
       [](SimulatedStation& s) { s.faults.silent_after = 1; }, 0, 32,
       "^Station read at address 0x0000 failed: report 1 of 4 did not arrive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedStation& s = start();
    c.arm(s);
    EXPECT_EXIT(
        {
          std::vector<uint8_t> buffer(c.length);
          station_read(c.address, buffer.data(), c.length, true);
          _exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(StationLinkDeathTest, AbsentStationFailsTheOpenWithTheMessageAndAHint) {
  // The first line as scripts know it, then whether the station is plugged in; what a user other
  // than root lacks may follow (station_access_test.cpp).
  const char* message =
      "^Failed to open device\\.\n"
      "Is the weather station plugged in and switched on\\? When it is, lsusb lists it as ID 1941:8021\\.\n";
  start();
  station_close();
  station_->faults.absent = true;
  EXPECT_EXIT(EXPECT_FALSE(station_open()); exit(1), ::testing::ExitedWithCode(1), message);
  sim_attach(nullptr);
  EXPECT_EXIT(EXPECT_FALSE(station_open()); exit(1), ::testing::ExitedWithCode(1), message);
}

// Stands in for a program's progress line.
struct ReadRecorder : StationReadObserver {
  void bytes_read(int bytes) override { blocks.push_back(bytes); }
  void failing() override { fputs("[line cleared]", stderr); }
  std::vector<int> blocks;
};

TEST_F(StationLinkTest, ObserverIsToldTheBytesEachBlockAddsWhileItIsInstalled) {
  start();
  ReadRecorder recorder;
  std::vector<uint8_t> buffer(100);
  station_set_read_observer(&recorder);
  station_read(27, buffer.data(), 100, true);
  station_read(16, buffer.data(), 1, false);
  station_read(0, buffer.data(), 0, true);
  station_set_read_observer(nullptr);
  station_read(0, buffer.data(), 64, true);
  EXPECT_EQ(recorder.blocks, (std::vector<int>{32, 32, 32, 4, 1}));
}

TEST_F(StationLinkTest, AProgressLinePutsBackTheObserverItReplaced) {
  start();
  ReadRecorder recorder;
  StationReadObserverScope outer(&recorder);
  std::vector<uint8_t> buffer(64);
  {
    StationReadProgress progress("Downloading", "blocks", 2, STATION_BLOCK_SIZE);
    EXPECT_EQ(station_read_observer(), &progress);
    station_read(0, buffer.data(), 64, false);
  }
  station_read(0, buffer.data(), 40, false);
  EXPECT_EQ(station_read_observer(), &recorder);
  EXPECT_EQ(recorder.blocks, (std::vector<int>{32, 8}));
}

TEST_F(StationLinkDeathTest, ObserverStepsAsideBeforeTheFailureMessage) {
  SimulatedStation& s = start();
  s.faults.silent_after = 3;
  EXPECT_EXIT(
      {
        ReadRecorder recorder;
        station_set_read_observer(&recorder);
        std::vector<uint8_t> buffer(256);
        station_read(0, buffer.data(), 256, true);
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "^\\[line cleared\\]Station read at address 0x0020 failed: ");
}

TEST_F(StationLinkDeathTest, ReadWithoutAnOpenStationEndsTheProcess) {
  station_close();
  uint8_t block[STATION_BLOCK_SIZE];
  EXPECT_EXIT(station_read(0x40, block, 8, 0), ::testing::ExitedWithCode(1),
              "^Station read at address 0x0040 failed: the station is not open\\.\n$");
}

TEST_F(StationLinkTest, CloseIsHarmlessWhenClosedAndTheStationCanBeOpenedAgain) {
  station_close();
  start();
  station_close();
  station_close();
  station_open();
  uint8_t block[STATION_BLOCK_SIZE];
  station_read_block(0, block);
  EXPECT_EQ(station_->exchanges(), 1);
  EXPECT_EQ(std::vector<uint8_t>(block, block + STATION_BLOCK_SIZE), memory_at(0, STATION_BLOCK_SIZE));
}

}  // namespace
