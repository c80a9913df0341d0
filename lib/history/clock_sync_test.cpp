#include "history/clock_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "attached_station.h"
#include "history/history_set.h"
#include "history/station_reads.h"
#include "history/time_stamps.h"
#include "message_capture.h"
#include "model/history_record.h"
#include "platform/message_stream.h"
#include "sim/simulated_station.h"
#include "sim/test_image.h"

namespace {

// Past 2038, so a 32-bit time anywhere on the way would show.
constexpr int64_t START_MS = 2240000000000;
constexpr time_t START_S = START_MS / 1000;

// The minute counts of the poll lines, in order.
std::vector<int> toffsets(MessageCapture& messages) {
  std::vector<int> out;
  std::istringstream lines(messages.text());
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(": toffset ");
    if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 10)));
  }
  return out;
}

std::string opening(int record) {
  return "Attempting to come up with a timestamp for current record " + std::to_string(record) +
         ".\nThis could take a minute...\n";
}

class ClockSync : public ::testing::Test {
 protected:
  void start(const ImageSpec& shape, double seconds_into_minute, int64_t start_ms = START_MS) {
    attached.reset();
    attached.emplace(make_test_image(shape), start_ms, seconds_into_minute);
    station = &attached->station();
    clock = &attached->clock();
  }
  int64_t now_ms() { return clock->now_ms(); }

  std::optional<AttachedStation> attached;
  SimulatedStation* station = nullptr;
  TestClock* clock = nullptr;
};

ImageSpec partial(uint8_t interval, uint8_t live_minutes, int records = 50) {
  return partial_station(records, interval, live_minutes);
}

// Partial images keep the live record in the last written slot.
uint16_t live_of(const ImageSpec& shape) { return static_cast<uint16_t>(shape.records - 1); }

TEST_F(ClockSync, StepOfTheCountDatesThePreviousRecord) {
  const ImageSpec shape = partial(30, 12);
  start(shape, 53);  // the count steps to 13 seven seconds in: polls at 0, 2, 4, 6 s see 12
  MessageCapture messages;
  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  const uint16_t record = sync.record_number;
  const time_t stamp = sync.time_stamp;
  EXPECT_EQ(record, history_prev_record(live_of(shape)));
  EXPECT_EQ(stamp, START_S + 8 - 780);
  EXPECT_EQ(toffsets(messages), (std::vector<int>{12, 12, 12, 12, 13}));
  EXPECT_EQ(messages.text().substr(0, opening(record).size()), opening(record));
}

TEST_F(ClockSync, CompletionOfTheLiveRecordDatesTheLiveRecordItself) {
  const ImageSpec shape = partial(30, 29);
  start(shape, 55);  // completes five seconds in
  MessageCapture messages;
  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  const uint16_t record = sync.record_number;
  const time_t stamp = sync.time_stamp;
  EXPECT_EQ(record, live_of(shape));
  EXPECT_EQ(stamp, START_S + 6);
  EXPECT_EQ(toffsets(messages), (std::vector<int>{29, 29, 29, 30}));
  // The opening message still names the newest record completed when the attempt began.
  EXPECT_EQ(messages.count(opening(history_prev_record(live_of(shape)))), 1);
}

// Only a completion watched from the count before it dates the live record itself. When the
// process stalls between two polls (one 2 s sleep lasts 72 s), the count can pass from 28 to the
// interval unseen: that is a step like any other, and it dates the record before the live one.
TEST_F(ClockSync, CountThatReachesTheIntervalUnwatchedDatesThePreviousRecord) {
  const ImageSpec shape = partial(30, 28);
  start(shape, 50);  // steps to 29 ten seconds in and completes the live record at 70 s
  clock->after_sleep = [this](unsigned) {
    if (clock->sleeps.size() == 1) clock->advance_ms(70'000);
  };
  MessageCapture messages;
  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  const uint16_t record = sync.record_number;
  const time_t stamp = sync.time_stamp;
  EXPECT_EQ(toffsets(messages), (std::vector<int>{28, 30}));
  EXPECT_EQ(record, history_prev_record(live_of(shape)));
  EXPECT_EQ(stamp, START_S + 72 - 1800);
}

TEST_F(ClockSync, LiveRecordZeroIsPrecededBySlot4079) {
  ImageSpec shape;
  shape.kind = ImageKind::Wrapped;
  shape.live_record = 0;
  shape.interval = 30;
  shape.live_minutes = 12;
  start(shape, 50);
  MessageCapture messages;
  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  const uint16_t record = sync.record_number;
  const time_t stamp = sync.time_stamp;
  EXPECT_EQ(record, 4079);
  EXPECT_EQ(stamp, START_S + 10 - 780);
  EXPECT_EQ(messages.text().substr(0, opening(4079).size()), opening(4079));
}

TEST_F(ClockSync, ObsoleteLiveRecordIsWaitedOutAPollApartAndGivenUpAfterThirtySeconds) {
  const ImageSpec shape = partial(30, 30);
  start(shape, 0);
  station->faults.clock_stopped = true;
  station->exchange_ms = 0;  // the polls land a poll period apart, not pushed on by their own reads
  MessageCapture messages;
  testing::internal::CaptureStderr();
  const SyncResult sync = clock_sync();
  EXPECT_FALSE(sync.synced());
  // Attempts at 0, 2, ..., 32 s: the one that still finds the record complete past 30 s gives up,
  // on standard error whatever the message stream.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to sync computers clock to weatherstation after 16 retries.\n");
  EXPECT_EQ(messages.count("Failed to sync"), 0);
  EXPECT_EQ(sync.reason, "its live record stayed complete after 16 retries");
  const std::string obsolete =
      "Record " + std::to_string(live_of(shape)) + " is obsolete. Retrying with new live record.\n";
  EXPECT_EQ(messages.count(obsolete), 17);
  EXPECT_EQ(messages.count(opening(history_prev_record(live_of(shape)))), 17);
  EXPECT_EQ(toffsets(messages), std::vector<int>(17, 30));
  EXPECT_EQ(clock->sleeps, std::vector<unsigned>(16, CLOCK_SYNC_POLL_MS));
}

TEST_F(ClockSync, StationWhoseCountNeverStepsEndsTheSynchronisation) {
  start(partial(30, 12), 0);
  station->faults.clock_stopped = true;
  station->exchange_ms = 0;  // the polls land a poll period apart, not pushed on by their own reads
  MessageCapture messages;
  testing::internal::CaptureStderr();
  const SyncResult sync = clock_sync();
  EXPECT_FALSE(sync.synced());
  const int seconds = (CLOCK_SYNC_POLL_LIMIT - 1) * static_cast<int>(CLOCK_SYNC_POLL_MS) / 1000;
  // A library message like the polls': on the message stream.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(messages.count("The station's clock did not advance in " + std::to_string(seconds) + " seconds.\n"), 1);
  EXPECT_EQ(sync.reason, "the station's clock did not advance in " + std::to_string(seconds) + " seconds");
  EXPECT_EQ(toffsets(messages), std::vector<int>(CLOCK_SYNC_POLL_LIMIT, 12));
  EXPECT_EQ(now_ms() - START_MS, int64_t{seconds} * 1000);
}

TEST_F(ClockSync, PollsAreOnePollPeriodApart) {
  start(partial(10, 3), 1);
  station->report_latency_ms = 4;
  MessageCapture messages;
  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  const int64_t polls = static_cast<int64_t>(toffsets(messages).size());
  ASSERT_GT(polls, 25);
  EXPECT_EQ(clock->sleeps, std::vector<unsigned>(static_cast<size_t>(polls - 1), CLOCK_SYNC_POLL_MS));
  // Only the reads themselves take time besides the sleeps.
  const int64_t reading_ms = now_ms() - START_MS - int64_t{CLOCK_SYNC_POLL_MS} * (polls - 1);
  EXPECT_GT(reading_ms, 0);
  EXPECT_LT(reading_ms, polls * 200);
}

// The completion time the station really gave each slot's current contents.
std::map<uint16_t, int64_t> true_completions(const SimulatedStation& station) {
  std::map<uint16_t, int64_t> out;
  for (const RecordCompletion& c : station.completions()) out[c.record_number] = c.completed_ms;
  return out;
}

// A stamp is taken at the poll that first sees the step, so it trails the truth by at most one
// poll period plus a read; it leads by at most the whole-second clock's truncation plus a read.
constexpr int64_t READ_ALLOWANCE_MS = 100;
constexpr int64_t LATEST_MS = CLOCK_SYNC_POLL_MS + READ_ALLOWANCE_MS;
constexpr int64_t EARLIEST_MS = -(1000 + READ_ALLOWANCE_MS);

TEST_F(ClockSync, StampsFromRandomMomentsLieWithinOnePollOfTheTruth) {
  std::mt19937 random(20240611);
  const uint8_t intervals[] = {1, 2, 5, 10, 30, 60};
  int64_t earliest = 0, latest = 0;
  int ended_on_live = 0;
  const int trials = 300;
  FILE* quiet = fopen("/dev/null", "w");
  ASSERT_NE(quiet, nullptr);
  for (int trial = 0; trial < trials; ++trial) {
    const uint8_t interval = intervals[random() % std::size(intervals)];
    const uint8_t live_minutes = static_cast<uint8_t>(random() % interval);
    const double seconds = static_cast<double>(random() % 60000) / 1000.0;
    start(partial(interval, live_minutes, 2 + static_cast<int>(random() % 500)), seconds,
          START_MS + static_cast<int64_t>(random() % 86400000));
    station->report_latency_ms = 1 + random() % 5;
    // Run the station past one completion so the record that the synchronisation dates has a known truth.
    clock->advance_ms(int64_t{interval} * 60000 + random() % (int64_t{interval} * 60000));
    station->memory();
    platform_set_messages(quiet);

    const int64_t sync_start_ms = now_ms();
    const SyncResult sync = clock_sync();
    ASSERT_TRUE(sync.synced()) << "trial " << trial;
    const uint16_t record = sync.record_number;
    const time_t stamp = sync.time_stamp;
    const auto truth = true_completions(*station);
    ASSERT_TRUE(truth.count(record)) << "trial " << trial << " record " << record;
    // Completed while we watched: the synchronisation ended on the live record itself.
    if (truth.at(record) >= sync_start_ms) ++ended_on_live;
    const int64_t error = int64_t{stamp} * 1000 - truth.at(record);
    EXPECT_LE(error, LATEST_MS) << "trial " << trial << " interval " << int{interval};
    EXPECT_GE(error, EARLIEST_MS) << "trial " << trial << " interval " << int{interval};
    earliest = std::min(earliest, error);
    latest = std::max(latest, error);
  }
  platform_set_messages(nullptr);
  fclose(quiet);
  printf("clock sync error over %d random starts (%d ended on the live record): %+.3f s to %+.3f s\n",
         trials, ended_on_live, static_cast<double>(earliest) / 1000.0, static_cast<double>(latest) / 1000.0);
  // Both ways of ending must have been exercised for the bounds to mean anything.
  EXPECT_GT(ended_on_live, 0);
  EXPECT_LT(ended_on_live, trials);
}

TEST_F(ClockSync, BackwardStampsOfAFullRingCarryTheSynchronisationError) {
  const uint8_t interval = 5;
  start(partial(interval, 0, 10), 17.5);
  station->report_latency_ms = 2;
  // Stamps count back whole intervals of the computer's clock: a drifting console's oldest records
  // of a 14-day ring part from them by the drift (30 ppm: 36 s), which this test is not about.
  station->drift_ppm = 0;
  // Let the station overwrite every slot, so the true completion of every record is known.
  clock->advance_ms((HISTORY_RECORD_COUNT + 3) * int64_t{interval} * 60000 + 123457);
  station->memory();
  FILE* quiet = fopen("/dev/null", "w");
  ASSERT_NE(quiet, nullptr);
  platform_set_messages(quiet);

  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  const uint16_t record = sync.record_number;
  const time_t stamp = sync.time_stamp;
  const auto truth = true_completions(*station);
  HistorySet set = history_load_range(ring_state_read().first_written(), record);
  ASSERT_GE(set.size(), 4078u);
  history_compute_timestamps(set, stamp);

  int64_t worst = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    const HistoryRecord& r = set[i];
    ASSERT_TRUE(truth.count(r.record_number)) << r.record_number;
    const int64_t error = int64_t{r.time_stamp} * 1000 - truth.at(r.record_number);
    ASSERT_LE(error, LATEST_MS) << "record " << r.record_number;
    ASSERT_GE(error, EARLIEST_MS) << "record " << r.record_number;
    if (std::abs(error) > std::abs(worst)) worst = error;
  }
  printf("full ring of %zu records: worst time stamp error %+.3f s\n", set.size(), static_cast<double>(worst) / 1000.0);

  // The forward walk from the backward walk's first stamp lands on the same times.
  std::vector<time_t> backward;
  for (size_t i = 0; i < set.size(); ++i) backward.push_back(set[i].time_stamp);
  history_compute_timestamps_forward(set, backward.front());
  for (size_t i = 0; i < set.size(); ++i) ASSERT_EQ(set[i].time_stamp, backward[i]) << i;

  platform_set_messages(nullptr);
  fclose(quiet);
}

// Started while the console has completed its live record but not yet moved its pointer on: the
// synchronisation waits the move out and dates its records as truly as from anywhere else.
TEST_F(ClockSync, StartedInsideThePointerWindowWaitsTheMoveOut) {
  const uint8_t interval = 1;
  for (int64_t delay_ms : {0, 3000, 20000, 30000}) {
    for (double into_window : {0.0, 0.5, 0.3, 0.9}) {
      const int64_t offset_ms = static_cast<int64_t>(into_window * static_cast<double>(delay_ms));
      SCOPED_TRACE("pointer delay " + std::to_string(delay_ms) + " ms, started " + std::to_string(offset_ms) +
                   " ms after the log write");
      // The live record 59 s into its minute: the log write comes 1 s after start.
      start(partial(interval, 0, 40), 59);
      station->pointer_delay_ms = delay_ms;
      station->exchange_ms = 50;
      clock->advance_ms(1000 + offset_ms);
      MessageCapture messages;
      testing::internal::CaptureStderr();
      const SyncResult sync = clock_sync();
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(sync.synced()) << err << messages.text();
      const uint16_t record = sync.record_number;
      const time_t stamp = sync.time_stamp;
      const auto truth = true_completions(*station);
      ASSERT_TRUE(truth.count(record)) << record;
      const int64_t error = int64_t{stamp} * 1000 - truth.at(record);
      EXPECT_LE(std::abs(error), 2500) << messages.text();
      if (delay_ms - offset_ms > 2100) {
        EXPECT_GE(messages.count(" is obsolete. Retrying with new live record.\n"), 1);
      }
      // Never two attempts without a poll period between them.
      for (unsigned sleep : clock->sleeps) EXPECT_EQ(sleep, CLOCK_SYNC_POLL_MS);
    }
  }
}

}  // namespace
