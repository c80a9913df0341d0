// The 48-second live grid on a virtual clock: what the daemon says and how long it sleeps.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "attached_station.h"
#include "console/console_anchor.h"
#include "console/console_memory.h"
#include "console/console_session.h"
#include "daemon.h"
#include "model/history_record.h"
#include "platform/clock.h"
#include "platform/message_stream.h"
#include "private_state_directory.h"
#include "sim/test_image.h"
#include "sim/virtual_clock.h"

namespace {

constexpr int64_t START_S = 2'200'000'000;  // after 2038: the grid is 64-bit

// A fresh live grid on a virtual clock at START_S, installed as the platform clock, with the
// daemon's messages collected.
class Grid {
 public:
  Grid() : clock_(START_S * 1000), stream_(open_memstream(&buffer_, &size_)) {
    platform_set_clock(&clock_);
  }
  ~Grid() {
    fclose(stream_);
    free(buffer_);
    platform_set_clock(nullptr);
  }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // Moves the clock by shift_s, then waits for the next slot; the seconds that wait slept.
  int64_t next(int64_t shift_s = 0) {
    clock_.advance_ms(shift_s * 1000);
    const int64_t before = clock_.now_ms();
    schedule_.sleep_until_next_live(stream_);
    return (clock_.now_ms() - before) / 1000;
  }
  std::string text() {
    fflush(stream_);
    return std::string(buffer_, size_);
  }
  int64_t now_ms() { return clock_.now_ms(); }

 private:
  VirtualClock clock_;
  DaemonSchedule schedule_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

std::string account(int64_t now, int64_t due, int64_t sleep) {
  return "Current time is " + std::to_string(now) + "\nNext live due at " + std::to_string(due) +
         "\nSleep for " + std::to_string(sleep) + " seconds\n";
}

TEST(DaemonSchedule, FirstCallStartsTheGridWithoutSleeping) {
  Grid grid;
  EXPECT_EQ(grid.next(), 0);
  EXPECT_EQ(grid.text(), "");
  EXPECT_EQ(grid.now_ms(), START_S * 1000);
}

TEST(DaemonSchedule, SleepsToTheNextSlotOfTheGrid) {
  const int64_t due = START_S + LIVE_INTERVAL_S;
  struct Case {
    const char* what;
    int64_t shift_s;
    std::string text;
    int64_t slept_s;
  };
  const Case cases[] = {
      {"on time", 0, account(START_S, due, 48), 48},
      {"part of the slot gone", 30, account(START_S + 30, due, 18), 18},
      {"missed by 100 s: lag raised to 144", 48 + 100,
       "Missed live. Recalculating...\n" + account(due + 100, due + 144, 44), 44},
      {"missed by exactly 96 s", 48 + 96, "Missed live. Recalculating...\nNo need for sleep\n", 0},
      {"exactly on the slot", 48, "No need for sleep\n", 0},
      {"clock set back: warned, slept in full", -30,
       "WARNING: Sleep time is 78 (should be ~48).\n" + account(START_S - 30, due, 78), 78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Grid grid;
    grid.next();
    EXPECT_EQ(grid.next(c.shift_s), c.slept_s);
    EXPECT_EQ(grid.text(), c.text);
  }
}

TEST(DaemonSchedule, GridKeepsItsPhaseAfterACatchUp) {
  Grid grid;
  grid.next();
  grid.next(48 + 100);  // catches up to START + 192
  grid.next();          // then one slot further
  EXPECT_EQ(grid.now_ms(), (START_S + 192 + 48) * 1000);
}

// The grid starts after the first pass's batch is stored. Knowing when the readings are fresh, its
// first slot is on their grid, far enough ahead for the rest of the pass, and never more than a slot
// past that: live_data is not left a slot and a half old at the start.
TEST(DaemonSchedule, AGridStartedOnTheSensorsMomentHasItsFirstSlotWithinASlotAfterTheLead) {
  struct Case {
    const char* what;
    std::optional<int64_t> fresh_ms;
    int64_t first_slot_s;  // after the start
  };
  const int64_t now_ms = START_S * 1000;
  const Case cases[] = {
      {"sensor unknown: as the first call", std::nullopt, 48},
      {"fresh right now: the next round, past the lead", now_ms, 48},
      {"fresh a second before the lead ends: the round after", now_ms + 11'000, 59},
      {"fresh 11.2 s ahead: rounded up to the lead", now_ms + 11'200, 12},
      {"fresh as the lead ends", now_ms + 12'000, 12},
      {"fresh a second after the lead", now_ms + 13'000, 13},
      {"fresh in 59 s", now_ms + 59'000, 59},
      {"fresh in 60 s: a round earlier", now_ms + 60'000, 12},
      {"fresh long ago, 30.2 s past the grid", now_ms - 10 * 48'000 + 30'200, 31},
      {"fresh a day and a second ahead", now_ms + 86'400'000 + 1'000, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(now_ms);
    platform_set_clock(&clock);
    DaemonSchedule schedule;
    schedule.start_live_grid(c.fresh_ms);
    EXPECT_EQ(schedule.next_live_due(), START_S + c.first_slot_s);
    EXPECT_EQ(schedule.follows_sensor(), c.fresh_ms.has_value());
    platform_set_clock(nullptr);
  }
}

// The receive learned by a watch in a pass moves the grid to the fresh slot nearest the next one,
// unless the watch ran so late that the slot would come within the lead, or has gone: then the next
// slot stays, and the pass after it moves the grid.
TEST(DaemonSchedule, TheGridMovesToTheReceiveOnlyWhereItsNextSlotLeavesTheLead) {
  struct Case {
    const char* what;
    int64_t pass_ends_s;  // after the start; the old grid's next slot is at 48
    int64_t fresh_s;      // a moment the readings are fresh
    int64_t next_slot_s;  // after the move, or the old one
    bool moved;
  };
  const Case cases[] = {
      {"early in the pass: 18 s sooner", 0, 30, 30, true},
      {"late in the pass: 12 s later", 40, 60, 60, true},
      {"late in the pass, the new slot within the lead", 40, 51, 48, false},
      {"the watch ran to the slot, the new one gone", 46, 30, 48, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(START_S * 1000);
    platform_set_clock(&clock);
    DaemonSchedule schedule;
    schedule.start_live_grid(std::nullopt);
    clock.advance_ms(c.pass_ends_s * 1000);
    schedule.follow_sensor((START_S + c.fresh_s) * 1000);
    EXPECT_EQ(schedule.next_live_due(), START_S + c.next_slot_s);
    EXPECT_EQ(schedule.follows_sensor(), c.moved);
    if (!c.moved) {
      // The pass after the old slot, early in it.
      FILE* quiet = fopen("/dev/null", "w");
      schedule.sleep_until_next_live(quiet);
      fclose(quiet);
      clock.advance_ms(2'000);
      schedule.follow_sensor((START_S + c.fresh_s) * 1000);
      EXPECT_TRUE(schedule.follows_sensor());
      const int64_t moved_s = schedule.next_live_due() - START_S;
      EXPECT_GE(moved_s, 50 + FIRST_SLOT_LEAD_S);
      EXPECT_EQ((moved_s - c.fresh_s) % LIVE_INTERVAL_S, 0);
    }
    platform_set_clock(nullptr);
  }
}

// A downloaded batch: one record per gap, each the minutes since the record before it.
HistorySet batch_of(std::initializer_list<int> minutes) {
  HistorySet batch;
  for (int gap : minutes) {
    HistoryRecord record{};
    record.sample_time = static_cast<uint8_t>(gap);
    batch.push_back(record);
  }
  return batch;
}

std::vector<time_t> stamps_of(const HistorySet& batch) {
  std::vector<time_t> stamps;
  for (const HistoryRecord& record : batch) stamps.push_back(record.time_stamp);
  return stamps;
}

// The stamps on a console whose clock keeps time with the computer's.
constexpr time_t SYNCED_S = START_S;

TEST(DaemonScheduleStamps, TheFirstBatchEndsOnTheSynchronisedRecord) {
  DaemonSchedule schedule;
  HistorySet batch = batch_of({30, 30, 5});
  schedule.timestamp_batch(SYNCED_S, batch);
  // Backwards: each record sits its successor's gap before it; the first one's own gap is not used.
  EXPECT_EQ(stamps_of(batch), (std::vector<time_t>{SYNCED_S - 35 * 60, SYNCED_S - 5 * 60, SYNCED_S}));
}

TEST(DaemonScheduleStamps, LaterBatchesContinueForwardFromTheLastStamp) {
  DaemonSchedule schedule;
  HistorySet first = batch_of({30, 30});
  schedule.timestamp_batch(SYNCED_S, first);
  // A failed load gives an empty batch: it changes nothing that follows.
  HistorySet empty;
  schedule.timestamp_batch(SYNCED_S + 999, empty);
  EXPECT_TRUE(empty.empty());

  // The clock time stamp of the synchronisation no longer counts; the interval changed to 5 minutes.
  HistorySet second = batch_of({30, 5, 5});
  schedule.timestamp_batch(SYNCED_S + 999, second);
  EXPECT_EQ(stamps_of(second), (std::vector<time_t>{SYNCED_S + 30 * 60, SYNCED_S + 35 * 60, SYNCED_S + 40 * 60}));
  HistorySet third = batch_of({5});
  schedule.timestamp_batch(SYNCED_S, third);
  EXPECT_EQ(stamps_of(third), (std::vector<time_t>{SYNCED_S + 45 * 60}));
}

TEST(DaemonScheduleStamps, AFirstPassThatStoredNothingContinuesFromTheCompletionItWasGiven) {
  struct Case {
    const char* what;
    time_t continued_from;
  };
  const Case cases[] = {
      {"the newest stored record", SYNCED_S - 30 * 60},
      {"the synchronised moment, nothing completed yet", SYNCED_S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonSchedule schedule;
    schedule.continue_from(c.continued_from);
    HistorySet batch = batch_of({30, 30});
    schedule.timestamp_batch(SYNCED_S, batch);
    EXPECT_EQ(stamps_of(batch), (std::vector<time_t>{c.continued_from + 30 * 60, c.continued_from + 60 * 60}));
  }
}

// The grid follows the fresh readings' moment as the receive drifts, a second a step: later as soon
// as a slot would come before it, earlier once a slot a second earlier still comes 250 ms after it.
// A console that runs fast brings its receive earlier slot by slot, and a grid that waited to be two
// seconds behind before it moved read its readings a second staler on average than a slow one's.
TEST(DaemonSchedule, TheGridFollowsTheFreshReadingsASecondAStep) {
  constexpr time_t DUE = START_S + LIVE_INTERVAL_S;
  struct Case {
    const char* what;
    int64_t fresh_ms;  // against the next slot
    time_t due;
  };
  const Case cases[] = {
      {"fresh a millisecond after the slot", 1, DUE + 1},
      {"fresh five seconds after it: one second", 5'000, DUE + 1},
      {"a second earlier would come before it", -900, DUE},
      {"a second earlier would come 249 ms after it", -1'249, DUE},
      {"a second earlier would come 250 ms after it", -1'250, DUE - 1},
      {"fresh five seconds before it: one second", -5'000, DUE - 1},
      {"the same moment a slot later", LIVE_INTERVAL_S * 1000 - 1'250, DUE - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(START_S * 1000);
    platform_set_clock(&clock);
    DaemonSchedule schedule;
    FILE* quiet = fopen("/dev/null", "w");
    schedule.sleep_until_next_live(quiet);
    fclose(quiet);
    schedule.follow_sensor(int64_t{DUE} * 1000 - 500);
    ASSERT_EQ(schedule.next_live_due(), DUE);
    schedule.refollow_sensor(int64_t{DUE} * 1000 + c.fresh_ms);
    EXPECT_EQ(schedule.next_live_due(), c.due);
    platform_set_clock(nullptr);
  }
}

// A later batch on a one-minute console whose time line says slot 10 was completed at T: stamped
// from it, never back to or past the last stored stamp, a correction of more than a second said.
TEST(DaemonSchedule, LaterBatchesAreStampedFromTheConsolesTimeLine) {
  constexpr time_t T = START_S - 30;
  struct Case {
    const char* what;
    time_t last_stored;
    std::vector<std::pair<uint16_t, uint8_t>> batch;  // slot, sample_time
    std::vector<time_t> stamps;
    bool said;
  };
  const Case cases[] = {
      {"as the last stamp carried forwards", T - 60, {{10, 1}}, {T}, false},
      {"a second off: rounding, not worth a word", T - 61, {{10, 1}}, {T}, false},
      {"five seconds behind the console: corrected, said", T - 65, {{10, 1}}, {T}, true},
      {"ahead of the time line: never back past the last stamp", T + 3, {{10, 1}}, {T + 4}, true},
      {"a record that took no time repeats the one before", T - 120, {{9, 1}, {10, 0}}, {T, T}, true},
      {"two records, the first stepped back from the last", T - 120, {{9, 1}, {10, 1}}, {T - 60, T}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(START_S * 1000);
    platform_set_clock(&clock);
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    platform_set_messages(stream);
    {
      ConsoleTiming timing;
      ConsoleRhythm r;
      r.minute_known = true;
      r.minute_step_ms = int64_t{T} * 1000;
      r.minute_measured_ms = r.minute_step_ms;
      r.live_slot = 10;
      r.live_count = 1;
      r.interval_minutes = 1;
      r.drift_ppm_allowed = 0;
      timing.set_rhythm(r);
      ConsoleAnchor anchor(timing);
      DaemonSchedule schedule;
      schedule.follow_console(anchor);
      schedule.continue_from(c.last_stored);
      HistorySet batch;
      for (const auto& [slot, minutes] : c.batch) {
        HistoryRecord record{};
        record.record_number = slot;
        record.sample_time = minutes;
        batch.push_back(record);
      }
      schedule.timestamp_batch(T - 600, batch);
      for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].time_stamp, c.stamps[i]) << i;
    }
    platform_set_messages(nullptr);
    fclose(stream);
    EXPECT_EQ(std::string(text, size).find("The station's clock has drifted") != std::string::npos, c.said)
        << std::string(text, size);
    free(text);
    platform_set_clock(nullptr);
  }
}

// The checks of the minute step in the daemon's sleeps are watches, kept for the next run as they
// are made: a daemon that is killed leaves its last check behind, not its start's watch.
TEST(DaemonSchedule, EachCheckInTheSleepsIsKeptAsTheLastWatch) {
  const PrivateStateDirectory state("schedule");
  {
    AttachedStation attached{make_test_image(partial_station(50, 5, 2)), AttachedStation::START_MS, 50, true};
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    platform_set_messages(stream);
    {
      ConsoleSession session = ConsoleSession::begin();
      ASSERT_TRUE(session.synchronise(5).synced());
      session.save();
      const int64_t synchronised_ms = console_memory_load(stderr)->watched_ms;
      ConsoleAnchor anchor(session.timing());
      DaemonSchedule schedule;
      schedule.follow_console(anchor);
      schedule.keep_watches(session);
      // Twenty minutes of passes, as the main loop sleeps them: the first hour checks every ten.
      for (int pass = 0; pass < 25; ++pass) schedule.sleep_until_next_live(stream);
      const std::optional<ConsoleMemory> kept = console_memory_load(stderr);
      ASSERT_TRUE(kept);
      EXPECT_GT(kept->watched_ms, synchronised_ms + 5 * 60'000);
      EXPECT_EQ(kept->watched_ms, session.timing().rhythm().minute_measured_ms);
    }
    platform_set_messages(nullptr);
    fclose(stream);
    free(text);
  }
}

}  // namespace
