#include "console/console_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "attached_station.h"
#include "console/console_anchor.h"
#include "message_capture.h"
#include "history/history_set.h"
#include "history/station_reads.h"
#include "model/history_ring.h"
#include "private_state_directory.h"
#include "sim/test_image.h"

namespace {

constexpr int64_t TOLERANCE_MS = 2500;

// The memory in a directory of this test's own.
class ConsoleSessionTest : public ::testing::Test {
 protected:
  const PrivateStateDirectory state_{"session"};
};

bool contains_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Sync {
  long exchanges;
  std::string messages;
  int64_t error_ms;  // the stamp against the truth
};

// One run's synchronisation and save, held against the station's last completion on the computer's
// calendar clock (the station's own time line plus what the clock was set by).
Sync synchronise(AttachedStation& attached, int64_t calendar_steps_ms, uint8_t interval = 5) {
  MessageCapture capture;
  const long before = attached.station().exchanges();
  ConsoleSession session = ConsoleSession::begin();
  const SyncResult sync = session.synchronise(interval);
  EXPECT_TRUE(sync.synced()) << sync.reason;
  const time_t stamp = sync.time_stamp;
  session.save();
  const int64_t truth = attached.station().previous_completion_ms() + calendar_steps_ms;
  const int64_t error = int64_t{stamp} * 1000 - truth;
  EXPECT_LE(std::llabs(error), TOLERANCE_MS);
  return {attached.station().exchanges() - before, capture.text(), error};
}

class ConsoleSessionClockChange : public ConsoleSessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleSessionClockChange, AStepOfTheComputersClockOrARebootSendsTheRunBackToWatching) {
  struct Case {
    const char* name;
    int64_t step_ms;
    bool reboot;
    const char* line;
  };
  const Case cases[] = {
      {"set on by 20 s", 20'000, false,
       "The station's remembered timing does not hold: the computer's clock was set by +20.0 s since.\n"},
      {"set on by 90 s", 90'000, false,
       "The station's remembered timing does not hold: the computer's clock was set by +90.0 s since.\n"},
      {"set back by 20 s", -20'000, false,
       "The station's remembered timing does not hold: the computer's clock was set by -20.0 s since.\n"},
      {"started again", 0, true, "The station's remembered timing does not hold: the computer was started again since.\n"},
  };
  const Case& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  AttachedStation attached(make_test_image(partial_station(50, 5, 2)), AttachedStation::START_MS, 50, true);
  attached.station().pointer_delay_ms = 4000;
  attached.station().exchange_ms = 50;
  attached.station().drift_ppm = 30;
  // A run watches from nothing, the next watches around the prediction, the third reads once.
  EXPECT_TRUE(contains_text(synchronise(attached, 0).messages, "Attempting to come up with a timestamp"));
  attached.clock().advance_ms(10 * MINUTE_MS);
  EXPECT_TRUE(contains_text(synchronise(attached, 0).messages, "Watching the station's minute step where"));
  attached.clock().advance_ms(10 * MINUTE_MS);
  const Sync one = synchronise(attached, 0);
  EXPECT_EQ(one.messages, "");
  // The one read, then the polls of one minute step where it is predicted.
  EXPECT_LE(one.exchanges, 30);

  attached.clock().advance_ms(10 * MINUTE_MS);
  if (c.reboot) attached.clock().reboot(60'000);
  attached.clock().step_calendar_ms(c.step_ms);
  const Sync after = synchronise(attached, c.step_ms);
  EXPECT_EQ(after.messages.find(c.line), 0u) << after.messages;
  EXPECT_TRUE(contains_text(after.messages, "Attempting to come up with a timestamp"));
  // The memory it keeps holds again for the next run.
  attached.clock().advance_ms(10 * MINUTE_MS);
  EXPECT_TRUE(contains_text(synchronise(attached, c.step_ms).messages, "Watching the station's minute step where"));
}

INSTANTIATE_TEST_SUITE_P(SetOnSetBackStartedAgain, ConsoleSessionClockChange, ::testing::Range(0, 4));

// A station of a five-minute interval whose console runs 30 ppm fast, learned by three runs ten
// minutes apart, so that the next run's memory is one to read once.
struct Learned {
  AttachedStation attached;
  explicit Learned(const ImageSpec& image = partial_station(50, 5, 2))
      : attached(make_test_image(image), AttachedStation::START_MS, 50, true) {
    attached.station().pointer_delay_ms = 4000;
    attached.station().exchange_ms = 50;
    attached.station().drift_ppm = 30;
    for (int i = 0; i < 3; ++i) {
      synchronise(attached, 0);
      attached.clock().advance_ms(10 * MINUTE_MS);
    }
  }
};

// The remembered minute step moved by hand, the memory's checksum made to match: the run finds out
// before it trusts a stamp, and either measures the step afresh or sets the memory aside.
TEST_F(ConsoleSessionTest, AShiftedMemoryMakesNoStampWorse) {
  const struct {
    int64_t shift_ms;
    bool holds;  // close enough to be measured afresh where it is looked for
  } cases[] = {{-50'000, false}, {-5'000, false}, {-1'000, true}, {1'000, true}, {5'000, false}, {50'000, false}};
  printf("remembered minute step shifted by | memory | stamp error\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift_ms);
    Learned learned;
    std::optional<ConsoleMemory> memory = console_memory_load(stderr);
    ASSERT_TRUE(memory);
    memory->rhythm.minute_step_ms += c.shift_ms;
    ASSERT_TRUE(console_memory_save(*memory, stderr));
    const Sync run = synchronise(learned.attached, 0);
    printf("%+6.0f s | %s | %+.2f s\n", static_cast<double>(c.shift_ms) / 1000, c.holds ? "held" : "set aside",
           static_cast<double>(run.error_ms) / 1000);
    EXPECT_EQ(contains_text(run.messages, "The station's remembered timing does not hold: "), !c.holds) << run.messages;
    // Set aside, the run watches as without a memory; the one it keeps holds for the next.
    EXPECT_EQ(contains_text(run.messages, "Attempting to come up with a timestamp"), !c.holds) << run.messages;
    learned.attached.clock().advance_ms(10 * MINUTE_MS);
    const Sync next = synchronise(learned.attached, 0);
    EXPECT_FALSE(contains_text(next.messages, "does not hold")) << next.messages;
  }
}

// On a one-minute console every minute step is a log write, so the step a run watches to confirm
// its memory lies inside that log write's busy window: the live pointer read before the watch must
// not be held by the window until the pointer has moved on, whatever the moment the run starts.
TEST_F(ConsoleSessionTest, AOneMinuteConsolesMemoryHoldsAtEveryStartingMoment) {
  AttachedStation attached{make_test_image(partial_station(50, 1, 2)), AttachedStation::START_MS, 50, true};
  attached.station().pointer_delay_ms = 4000;
  attached.station().exchange_ms = 150;
  attached.station().drift_ppm = 30;
  synchronise(attached, 0, 1);
  for (int64_t offset_ms = 0; offset_ms < MINUTE_MS; offset_ms += 3'700) {
    SCOPED_TRACE(offset_ms);
    attached.clock().advance_ms(10 * MINUTE_MS + 3'700);
    const Sync run = synchronise(attached, 0, 1);
    EXPECT_FALSE(contains_text(run.messages, "does not hold")) << run.messages;
  }
}

// A long run's checks of the minute step are watches: the memory it keeps names the last one, with
// the computer's clocks as that check read them, so a step of the clock after it (here 0.9 s, too
// small to tell on its own) shows against the memory and cannot hide behind the save.
TEST_F(ConsoleSessionTest, ALongRunKeepsItsLastCheckWithTheClocksItWasReadOn) {
  AttachedStation attached{make_test_image(partial_station(50, 5, 2)), AttachedStation::START_MS, 50, true};
  MessageCapture capture;
  ConsoleSession session = ConsoleSession::begin();
  ASSERT_TRUE(session.synchronise(5).synced());
  session.save();
  ConsoleAnchor anchor(session.timing());
  bool checked = false;
  for (int pass = 0; pass < 100 && !checked; ++pass) {
    checked = anchor.keep_anchored(attached.clock().now_ms() + 48'000);
    attached.clock().advance_ms(48'000);
  }
  ASSERT_TRUE(checked);
  const int64_t check_ms = session.timing().rhythm().minute_measured_ms;
  attached.clock().advance_ms(MINUTE_MS);
  attached.clock().step_calendar_ms(-900);
  session.save();
  const std::optional<ConsoleMemory> memory = console_memory_load(stderr);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->watched_ms, check_ms);
  EXPECT_EQ(clock_since(memory->clock, platform_clock_reading(), 0).step_ms, -900);
}

struct Download {
  Sync sync;
  long polls;
  long busy;
};

// An update's way: the synchronisation, then records the records up to the synchronised one
// downloaded (0: the whole ring), then the confirmation, whose stamp is held against the moment
// the station completed that record.
Download download(AttachedStation& attached, int64_t calendar_steps_ms, long records) {
  MessageCapture capture;
  SimulatedStation& station = attached.station();
  const long exchanges = station.exchanges(), busy = station.busy_exchanges();
  ConsoleSession session = ConsoleSession::begin();
  const SyncResult synced = session.synchronise_for_download(5);
  EXPECT_TRUE(synced.synced()) << synced.reason;
  // The one read is clear of every step: the last completion is the synchronised record's.
  const int64_t truth = station.previous_completion_ms() + calendar_steps_ms;
  session.save();
  session.timing().prepare_for(2 * (records == 0 ? HISTORY_RECORD_COUNT : records));
  const uint16_t first = records == 0 ? ring_state_read().first_written()
                                      : history_record_after(synced.record_number, 1 - records);
  const HistorySet set = history_load_range(first, synced.record_number);
  EXPECT_EQ(static_cast<long>(set.size()), history_records_from_to(first, synced.record_number));
  const SyncResult confirmed = session.confirm();
  EXPECT_TRUE(confirmed.synced()) << confirmed.reason;
  EXPECT_EQ(confirmed.record_number, synced.record_number);
  session.save();
  const int64_t error = int64_t{confirmed.time_stamp} * 1000 - truth;
  EXPECT_LE(std::llabs(error), TOLERANCE_MS);
  return {{station.exchanges() - exchanges, capture.text(), error}, session.confirmation_polls(),
          station.busy_exchanges() - busy};
}

// The remembered minute step moved by hand as above, on runs that download before they stamp: a
// whole wrapped ring, whose download the confirming polls fall within, and ten records, after
// which the confirmation waits for its step. Set aside after the download, the record's completion
// is walked back from a fresh watch over the records completed meanwhile.
TEST_F(ConsoleSessionTest, AShiftedMemoryConfirmedAroundTheDownloadMakesNoStampWorse) {
  const int64_t shifts_ms[] = {-50'000, -5'000, -1'000, 1'000, 5'000, 50'000};
  printf("records | remembered minute step shifted by | memory | stamp error | confirming polls | busy\n");
  for (const long records : {0L, 10L}) {
    for (const int64_t shift_ms : shifts_ms) {
      SCOPED_TRACE(std::to_string(records) + " records, shifted by " + std::to_string(shift_ms) + " ms");
      const bool holds = std::llabs(shift_ms) <= 1'000;
      Learned learned(records == 0 ? wrapped_station(2345, 5, 2) : partial_station(50, 5, 2));
      // A download of its own learns the sensor receive, as a first update would.
      download(learned.attached, 0, records);
      learned.attached.clock().advance_ms(10 * MINUTE_MS);
      std::optional<ConsoleMemory> memory = console_memory_load(stderr);
      ASSERT_TRUE(memory);
      memory->rhythm.minute_step_ms += shift_ms;
      ASSERT_TRUE(console_memory_save(*memory, stderr));
      const Download run = download(learned.attached, 0, records);
      printf("%4ld | %+6.0f s | %s | %+.2f s | %ld | %ld\n", records == 0 ? HISTORY_RECORD_COUNT : records,
             static_cast<double>(shift_ms) / 1000, holds ? "held" : "set aside",
             static_cast<double>(run.sync.error_ms) / 1000, run.polls, run.busy);
      EXPECT_EQ(contains_text(run.sync.messages, "The station's remembered timing does not hold: "), !holds)
          << run.sync.messages;
      EXPECT_EQ(contains_text(run.sync.messages, "Attempting to come up with a timestamp"), !holds) << run.sync.messages;
      if (holds) {
        // A few polls, every one clear of the busy moments, as the download's own exchanges are.
        EXPECT_EQ(run.sync.messages, "");
        EXPECT_LE(run.polls, 12);
        EXPECT_EQ(run.busy, 0);
      } else if (run.polls > 0) {
        // Found out only by the polls: the stamp said before the download is put right.
        EXPECT_TRUE(contains_text(run.sync.messages, " s from its remembered time stamp.\n")) << run.sync.messages;
      }
      learned.attached.clock().advance_ms(10 * MINUTE_MS);
      const std::string next = download(learned.attached, 0, 10).sync.messages;
      EXPECT_FALSE(contains_text(next, "does not hold")) << next;
    }
  }
}

// Forty runs, each on a computer clock set back 0.9 s since the one before: each step too small to
// tell, their sum 36 s. Each run measures the minute step, whether it synchronises first or confirms
// its memory around its download, so the steps cannot add up.
TEST_F(ConsoleSessionTest, ClockStepsTooSmallToTellDoNotAddUp) {
  for (const bool confirming : {false, true}) {
    SCOPED_TRACE(confirming ? "runs that confirm around their download" : "runs that synchronise first");
    Learned learned;
    int64_t steps_ms = 0, worst_ms = 0;
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      learned.attached.clock().advance_ms(10 * MINUTE_MS);
      learned.attached.clock().step_calendar_ms(-900);
      steps_ms -= 900;
      const Sync run = confirming ? download(learned.attached, steps_ms, 10).sync : synchronise(learned.attached, steps_ms);
      EXPECT_FALSE(contains_text(run.messages, "Attempting to come up with a timestamp")) << run.messages;
      worst_ms = std::max<int64_t>(worst_ms, std::llabs(run.error_ms));
    }
    printf("40 %sruns, each 0.9 s behind the last (%.1f s in all): worst stamp error %.2f s\n",
           confirming ? "downloading " : "", static_cast<double>(steps_ms) / 1000, static_cast<double>(worst_ms) / 1000);
  }
}

}  // namespace
