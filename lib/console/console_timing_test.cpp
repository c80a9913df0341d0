#include "console/console_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "attached_station.h"
#include "history/clock_sync.h"
#include "console/console_rhythm.h"
#include "history/history_set.h"
#include "history/station_reads.h"
#include "message_capture.h"
#include "sim/simulated_station.h"
#include "sim/test_image.h"

namespace {

// A one-minute console: slot 10 completed at 100 s, its pointer moves 3 to 4 s later, a sensor
// receive at 120 s; each known to within a second, and no drift, so the windows are exact.
ConsoleRhythm known_console() {
  ConsoleRhythm r;
  r.minute_known = true;
  r.minute_step_ms = 100'000;
  r.minute_uncertainty_ms = 1'000;
  r.minute_measured_ms = 100'000;
  r.live_slot = 10;
  r.live_count = 1;
  r.interval_minutes = 1;
  r.sensor_known = true;
  r.sensor_receive_ms = 120'000;
  r.sensor_uncertainty_ms = 1'000;
  r.sensor_measured_ms = 120'000;
  r.pointer_measured = true;
  r.pointer_delay_min_ms = 3'000;
  r.pointer_delay_max_ms = 4'000;
  r.drift_ppm_allowed = 0;
  return r;
}

TEST(ConsoleRhythm, BusyWindowsAreTheMomentsWidenedByMarginGuardAndUncertainty) {
  constexpr int64_t GUARD = 400;
  // Before a moment: 3 s, the guard and the uncertainty, 4.4 s; after it 4 s, since a command only
  // ever comes later than the gate looked. The log write's lasts past the latest move.
  struct Case {
    int64_t at_ms;
    std::optional<int64_t> until_ms;
  };
  const Case cases[] = {
      {95'500, std::nullopt},  // before the log write's window
      {95'700, 108'000},       // inside it: until 100 s + 4 s + 4 s
      {104'000, 108'000},      // the pointer move
      {108'000, std::nullopt},
      {115'500, std::nullopt},  // before the receive's window
      {115'700, 124'000},
      {124'000, std::nullopt},
      {155'700, 168'000},  // the next log write
      {163'700, 172'000},  // the next receive's window (168 s) overlaps it: the later end counts
      {168'500, 172'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_ms);
    EXPECT_EQ(rhythm_busy_until(known_console(), c.at_ms, GUARD), c.until_ms);
  }
  // Windows that touch are passed in one go.
  EXPECT_EQ(rhythm_next_free(known_console(), 160'000, GUARD), 172'000);
  EXPECT_EQ(rhythm_next_free(known_console(), 110'000, GUARD), 110'000);
  // Nothing is kept off before the minute step is known.
  ConsoleRhythm unknown = known_console();
  unknown.minute_known = false;
  EXPECT_EQ(rhythm_busy_until(unknown, 100'000, GUARD), std::nullopt);
}

// A console slow to move its pointer, known vaguely: the last log write's window (3 s + 0.4 s + 15 s
// before it, 30 s + 3 s + 15 s after) reaches into the next one's, which opens 18.4 s before
// the next log write. Where only the last one's holds, it alone keeps the exchange off.
TEST(ConsoleRhythm, TheLastLogWritesWindowHoldsWhereTheNextOnesHasNotBegun) {
  ConsoleRhythm r = known_console();
  r.sensor_known = false;
  r.pointer_delay_max_ms = POINTER_DELAY_LIMIT_MS;
  r.minute_uncertainty_ms = 15'000;
  struct Case {
    int64_t at_ms;
    std::optional<int64_t> until_ms;
  };
  const Case cases[] = {
      {141'600, 148'000},  // the next window's first moment, not inside it: the last one's end
      {141'601, 208'000},  // inside both: the later end
      {148'000, 208'000},
      {81'601, 148'000},   // inside the windows of the log writes at 40 s and 100 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_ms);
    EXPECT_EQ(rhythm_busy_until(r, c.at_ms, 400), c.until_ms);
  }
}

TEST(ConsoleRhythm, UncertaintyGrowsWithTheDriftAllowedAndWidensTheWindows) {
  ConsoleRhythm r = known_console();
  r.drift_ppm_allowed = 20;
  // A day later: 20 ppm of 86400 s is 1.728 s more either side.
  const int64_t day = 86'400'000;
  EXPECT_EQ(rhythm_uncertainty(r, 1'000, 100'000, 100'000 + day), 2'728);
  const int64_t receive = 120'000 + day;  // 1800 periods of 48 s later
  EXPECT_EQ(rhythm_busy_until(r, receive - 6'000, 400), receive + 3'000 + 2'728);
}

// Just after a receive or just before the next, the fresh readings come after the same one: on a
// console 1000 ppm fast that is 47.952 s of the computer's after the last, not 48.
// One crystal drives the minute steps and the receives: a receive tied to the minute step's time
// line moves where a new measure of the step finds that line, and keeps the tie's edge however long
// since it was seen; a step the old line did not predict beyond doubt moves nothing and ties anew.
TEST(ConsoleRhythm, ATiedReceiveMovesWithEachNewMeasureOfTheMinuteStep) {
  constexpr int64_t DAY_MS = 86'400'000;
  struct Case {
    const char* name;
    bool minute_known_first;  // false: the receive was learned before the minute step
    int64_t step_off_ms;      // the step measured a day on, against the old line's prediction
    int64_t receive_moved_ms;
    bool edge_is_tie;  // the receive's edge is its tie plus the step's, not its own grown a day
  };
  const Case cases[] = {
      {"the console 3 s ahead of the line", true, 3'000, 3'000, true},
      {"the console 2 s behind it", true, -2'000, -2'000, true},
      {"as predicted", true, 0, 0, true},
      {"further off than the line allowed", true, 8'000, 0, false},
      {"the receive learned first", false, 3'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRhythm r = known_console();
    r.minute_uncertainty_ms = 200;
    r.drift_ppm_allowed = 50;
    r.sensor_known = false;
    r.minute_known = c.minute_known_first;
    rhythm_take_receive(r, {120'000, 500}, 120'500);
    EXPECT_EQ(r.sensor_tied, c.minute_known_first);
    if (c.minute_known_first) {
      EXPECT_EQ(r.sensor_tie_ms, rhythm_uncertainty(r, 500, 120'500, 120'000) + rhythm_minute_uncertainty(r, 120'000));
    }
    const int64_t tie = r.sensor_tie_ms;
    const int64_t predicted_step = 100'000 + DAY_MS;
    const int64_t old_receive = *rhythm_nearest_receive(r, predicted_step);
    const int64_t own_edge = rhythm_uncertainty(r, 500, 120'500, predicted_step + c.step_off_ms);
    rhythm_take_minute_step(r, {predicted_step + c.step_off_ms, 250}, predicted_step + c.step_off_ms + 250, 11, 1);
    r.minute_known = true;
    const int64_t at = predicted_step + c.step_off_ms;
    EXPECT_EQ(*rhythm_nearest_receive(r, at), old_receive + c.receive_moved_ms);
    EXPECT_TRUE(r.sensor_tied);
    if (c.edge_is_tie) {
      EXPECT_EQ(rhythm_sensor_uncertainty(r, at), tie + rhythm_minute_uncertainty(r, at));
      // A week on, only the minute step's own edge has grown.
      EXPECT_EQ(rhythm_sensor_uncertainty(r, at + 7 * DAY_MS), tie + rhythm_minute_uncertainty(r, at + 7 * DAY_MS));
    } else {
      EXPECT_EQ(rhythm_sensor_uncertainty(r, at), own_edge);
      EXPECT_EQ(r.sensor_tie_ms, own_edge + 250);
    }
  }
}

TEST(ConsoleTiming, FreshReadingsFollowTheNextReceiveAtTheConsolesRate) {
  ConsoleRhythm r = known_console();
  r.drift_ppm = 1000;
  ConsoleTiming timing;
  timing.set_rhythm(r);
  const int64_t next = 120'000 + 47'952;
  const int64_t after = next + BUSY_MARGIN_MS + GATE_GUARD_MS + 500 + 1'000;
  EXPECT_EQ(timing.fresh_readings_after(120'001), after);
  EXPECT_EQ(timing.fresh_readings_after(next - 1), after);
}

// Two reads of the live record that saw its readings change place the receive between them. Reads
// on both sides of the whole window predicted (a live read held past a log write, then the next
// slot's) tell nothing new: the estimate must keep its own moment and edge, or the edge it had grown
// by at the drift allowed then is written in for good and the fresh moment walks later run-long.
TEST(ConsoleTiming, AChangeSeenAcrossTheWholePredictedReceiveLeavesItsEstimateAsMeasured) {
  struct Case {
    const char* what;
    int64_t after_ms, by_ms;  // the read that saw the old readings began, the one that saw new ones ended
    int64_t receive_ms, uncertainty_ms, measured_ms;
  };
  const Case cases[] = {
      {"across the whole window", 110'000, 155'000, 120'000, 1'000, 120'000},
      {"the second half of it", 120'500, 125'000, 120'750, 250, 125'000},
      {"beside it: the estimate was wrong", 130'000, 155'000, 142'500, 12'500, 155'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleTiming timing;
    timing.set_rhythm(known_console());
    // Slot 11 is live from the pointer move at 104 s to the log write at 160 s.
    uint8_t raw[16] = {0, 1, 2, 3, 4, 5};
    timing.record_read(11, raw, c.after_ms, c.after_ms + 50);
    raw[5] = 6;
    timing.record_read(11, raw, c.by_ms - 50, c.by_ms);
    EXPECT_EQ(timing.rhythm().sensor_receive_ms, c.receive_ms);
    EXPECT_EQ(timing.rhythm().sensor_uncertainty_ms, c.uncertainty_ms);
    EXPECT_EQ(timing.rhythm().sensor_measured_ms, c.measured_ms);
  }
}

TEST(ConsoleRhythm, LiveSlotIsPredictedOnlyAwayFromThePointerMove) {
  const ConsoleRhythm r = known_console();
  EXPECT_EQ(rhythm_live_slot(r, 101'500), std::optional<uint16_t>(10));  // complete, not moved yet
  EXPECT_EQ(rhythm_live_slot(r, 103'500), std::nullopt);                 // the move may be under way
  EXPECT_EQ(rhythm_live_slot(r, 106'000), std::optional<uint16_t>(11));
  EXPECT_EQ(rhythm_live_slot(r, 99'500), std::nullopt);                  // the log write may be under way
  EXPECT_EQ(rhythm_live_slot(r, 100'000 + 4079 * 60'000 + 30'000), std::optional<uint16_t>(10));  // round the ring
}

// A read inside the log write's window, measuring it, goes at once; any other waits the window out.
// The pointer seen moved 3.6 s after a log write placed only to within a second: the write may
// have been a second early, so the delay it measures must hold 4.6 s, or a later sharper watch of
// the minute step ends the window before the pointer has moved.
TEST(ConsoleTiming, APointerDelayMeasuredFromAnUncertainWriteHoldsWhereverTheWriteWas) {
  ConsoleRhythm r = known_console();
  r.pointer_measured = false;
  r.pointer_delay_min_ms = 0;
  r.pointer_delay_max_ms = 30'000;
  ConsoleTiming timing;
  timing.set_rhythm(r);
  timing.ring_read(10, 102'500, 102'550);
  timing.ring_read(11, 103'550, 103'600);
  EXPECT_TRUE(timing.rhythm().pointer_measured);
  EXPECT_EQ(timing.rhythm().pointer_delay_max_ms, 4'600);
}

// The pointer delay is measured only between a read that found the move still to come and one
// close behind it that found it made (or one so soon after the log write that it needs none);
// a read after the move, alone or far behind, only bounds it, and the move is watched again. Reads
// of the log write at 100 s (known within a second), as the live slot they saw and when they ended.
TEST(ConsoleTiming, APointerDelayIsMeasuredOnlyWhenReadsOnBothSidesOfTheMoveBoundItTightly) {
  struct Read {
    uint16_t live;
    int64_t end_ms;
  };
  const struct {
    const char* what;
    std::vector<Read> reads;
    bool measured;
    int64_t max_ms;
  } cases[] = {
      {"a pass's first read, 20 s after the write", {{11, 120'000}}, false, 21'000},
      {"a watch's two polls around the move", {{10, 102'600}, {11, 103'600}}, true, 4'600},
      {"the move seen 3.6 s after the write, nothing before it", {{11, 103'600}}, false, 4'600},
      {"moved at once: seen 1.5 s after the write", {{11, 101'500}}, true, 2'500},
      {"not moved at 2.6 s, moved by 20 s", {{10, 102'600}, {11, 120'000}}, false, 21'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleRhythm r = known_console();
    r.pointer_measured = false;
    r.pointer_delay_min_ms = 0;
    r.pointer_delay_max_ms = POINTER_DELAY_ASSUMED_MS;
    ConsoleTiming timing;
    timing.set_rhythm(r);
    for (const Read& read : c.reads) timing.ring_read(read.live, read.end_ms - 50, read.end_ms);
    EXPECT_EQ(timing.rhythm().pointer_measured, c.measured);
    EXPECT_EQ(timing.rhythm().pointer_delay_max_ms, c.max_ms);
  }
}

TEST(ConsoleTiming, ReadsMeasuringABusyMomentPassTheGateAndOthersWaitItOut) {
  constexpr int64_t START = AttachedStation::START_MS;
  AttachedStation attached(make_test_image(partial_station(50, 1)), START);
  ConsoleRhythm r = known_console();
  for (int64_t* t : {&r.minute_step_ms, &r.minute_measured_ms, &r.sensor_receive_ms, &r.sensor_measured_ms}) *t += START;
  ConsoleTiming timing;
  timing.set_rhythm(r);
  attached.clock().advance_ms(101'000);
  {
    ConsoleTiming::Measuring measuring(timing);
    {
      ConsoleTiming::Measuring nested(timing);
    }
    EXPECT_EQ(history_read_record(20).download_time, platform_seconds(START + 101'000));
  }
  EXPECT_EQ(history_read_record(20).download_time, platform_seconds(START + 108'000));
  EXPECT_EQ(timing.rhythm().minute_step_ms, START + 100'000);
}

// The real console's three moments, learned by the synchronisation and the watches that follow it,
// then a download of a full ring, which must pause across every busy window and still read what
// it would without them.
TEST(ConsoleTiming, LearnsTheConsoleThenKeepsAFullRingDownloadOffItsBusyMoments) {
  for (int64_t delay_ms : {0, 3'000, 20'000}) {
    SCOPED_TRACE("pointer delay " + std::to_string(delay_ms) + " ms");
    struct Run {
      long exchanges = 0, busy = 0;
      int64_t ms = 0;
      size_t records = 0;
    };
    auto download = [&](bool gated) -> Run {
      AttachedStation attached(make_test_image(wrapped_station(1000, 1)), AttachedStation::START_MS, 50);
      SimulatedStation& station = attached.station();
      station.pointer_delay_ms = delay_ms;
      station.exchange_ms = 50;
      station.sensor_receive_ms = AttachedStation::START_MS + 31'000;
      // One watched period must show the receive: learning it in calm weather is another matter.
      station.still_weather = 0;
      MessageCapture quiet;
      std::optional<ConsoleTiming> timing;
      if (gated) timing.emplace();
      const SyncResult sync = clock_sync();
      EXPECT_TRUE(sync.synced());
      const uint16_t record = sync.record_number;
      if (gated) {
        // Long enough for the next write, should the move of the last one have come already.
        timing->watch_pointer_move(attached.clock().now_ms() + 120'000);
        EXPECT_TRUE(timing->watch_sensor());
        const ConsoleRhythm& r = timing->rhythm();
        EXPECT_TRUE(r.minute_known && r.sensor_known && r.pointer_measured);
        // What was learned holds the truth.
        EXPECT_FALSE(station.completions().empty());
        if (station.completions().empty()) return Run{};
        const int64_t truth = station.completions().back().completed_ms;
        std::optional<LogWrite> write = rhythm_log_write_before(r, truth + r.minute_uncertainty_ms);
        EXPECT_TRUE(write && std::llabs(write->at_ms - truth) <= r.minute_uncertainty_ms);
        EXPECT_LE(r.pointer_delay_min_ms - r.minute_uncertainty_ms, delay_ms);
        EXPECT_GE(r.pointer_delay_max_ms + r.minute_uncertainty_ms, delay_ms);
        const int64_t receive = *rhythm_nearest_receive(r, station.sensor_phase_ms());
        EXPECT_LE(std::llabs(receive - station.sensor_phase_ms()) % SENSOR_PERIOD_MS, r.sensor_uncertainty_ms);
      }
      const long exchanges_before = station.exchanges(), busy_before = station.busy_exchanges();
      const int64_t started = attached.clock().now_ms();
      HistorySet set = history_load_range(ring_state_read().first_written(), record);
      Run run;
      run.ms = attached.clock().now_ms() - started;
      run.exchanges = station.exchanges() - exchanges_before;
      run.busy = station.busy_exchanges() - busy_before;
      run.records = set.size();
      return run;
    };
    const Run plain = download(false), gated = download(true);
    printf("full ring, pointer delay %2lld s: %zu records, %ld exchanges; ungated %.1f s with %ld busy, "
           "gated %.1f s (%.2f times) with %ld busy\n",
           static_cast<long long>(delay_ms / 1000), gated.records, gated.exchanges, static_cast<double>(plain.ms) / 1000.0,
           plain.busy, static_cast<double>(gated.ms) / 1000.0, static_cast<double>(gated.ms) / static_cast<double>(plain.ms), gated.busy);
    EXPECT_EQ(gated.busy, 0);
    EXPECT_GT(plain.busy, 0) << "the download must cross busy moments for the pauses to mean anything";
    // The pauses cost time, never exchanges: still two a block of two records (the ring read, and
    // a block at each end of the two stretches of a wrapped ring, come on top). The learning took
    // minutes, in which the station overwrote its oldest records: fewer are left to read.
    EXPECT_GE(gated.records, plain.records - 4);
    EXPECT_LE(gated.exchanges, static_cast<long>(gated.records) + 6);
    EXPECT_LE(plain.exchanges, static_cast<long>(plain.records) + 6);
  }
}

}  // namespace

namespace {

// A still day and a slow pointer: after the synchronisation a full-ring download's preparation
// learns the console, the receive though most receives change nothing and the move though it comes
// at the latest a console moves, and the download then meets no busy moment. The watches' own
// reads inside the windows are few beside the one in eight the download would have made there.
TEST(ConsoleTiming, LearnsOnAStillDayAndFromASlowPointer) {
  const struct {
    double still;
    int64_t delay_ms;
  } cases[] = {{0.5, 4'000}, {0.8, 4'000}, {0, 30'000}, {0.5, 30'000}};
  for (const auto& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::to_string(c.still) + " still, pointer delay " + std::to_string(c.delay_ms) + " ms, seed " +
                   std::to_string(seed));
      AttachedStation attached(make_test_image(wrapped_station(1000, 1)), AttachedStation::START_MS, 50);
      SimulatedStation& station = attached.station();
      station.pointer_delay_ms = c.delay_ms;
      station.exchange_ms = 50;
      station.still_weather = c.still;
      station.seed = seed;
      MessageCapture messages;
      ConsoleTiming timing;
      const SyncResult sync = clock_sync();
      ASSERT_TRUE(sync.synced());
      const long busy_sync = station.busy_exchanges();
      timing.prepare_for(4078);
      const long busy_learning = station.busy_exchanges() - busy_sync;
      const ConsoleRhythm& r = timing.rhythm();
      EXPECT_TRUE(r.sensor_known && r.pointer_measured);
      EXPECT_GE(r.pointer_delay_max_ms + r.minute_uncertainty_ms, c.delay_ms);
      const int64_t learned_ms = attached.clock().now_ms();
      HistorySet set = history_load_range(ring_state_read().first_written(), sync.record_number);
      const long busy_download = station.busy_exchanges() - busy_sync - busy_learning;
      printf("still %.0f %%, pointer delay %2lld s, seed %u: learned in %3.0f s with %2ld busy exchanges; download "
             "%zu records, %ld busy\n",
             100 * c.still, static_cast<long long>(c.delay_ms / 1000), seed,
             static_cast<double>(learned_ms - sync.time_stamp * 1000LL) / 1000, busy_learning, set.size(),
             busy_download);
      EXPECT_EQ(busy_download, 0);
      // Against some 500 the download would have put into the receive's windows alone; a 30-s
      // pointer's watch puts some 60 into the log write's.
      EXPECT_LE(busy_learning, 100);
      const std::string text = messages.text();
      size_t watches = 0;
      for (size_t at = text.find("pointer move"); at != std::string::npos; at = text.find("pointer move", at + 1)) ++watches;
      EXPECT_EQ(watches, 1u) << text;
    }
  }
}

// On a calm day the receives that change the readings may all come in the seconds before a log
// write's window: a receive's place against the minute comes round again every four minutes. A
// watch that held its next read across that window would see each change only after it, too
// loosely to place, and give the receive up. Here only those receives change, 6 s before a log
// write; the cases start the station at different points of its minute.
TEST(ConsoleTiming, LearnsAReceiveThatComesJustBeforeALogWrite) {
  for (int phase_s = 0; phase_s < 60; phase_s += 4) {
    SCOPED_TRACE("started " + std::to_string(phase_s) + " s into the minute");
    AttachedStation attached(make_test_image(wrapped_station(1000, 1)), AttachedStation::START_MS, phase_s);
    SimulatedStation& station = attached.station();
    station.drift_ppm = 0;
    // The live record completes (60 - phase) s after the start, then once a minute.
    const int64_t first_write = AttachedStation::START_MS + (60 - phase_s) * 1000LL;
    const int64_t receive = first_write + 60'000 - 6'000;
    station.sensor_receive_ms = receive;
    auto changes = [&](int64_t at_ms) { return ((first_write - at_ms) % MINUTE_MS + MINUTE_MS) % MINUTE_MS == 6'000; };
    station.still_weather = changes(receive - 4 * SENSOR_PERIOD_MS) ? 0 : 1;
    station.on_sensor_receive = [&](int64_t at_ms, bool) {
      station.still_weather = changes(at_ms + SENSOR_PERIOD_MS) ? 0 : 1;
    };
    MessageCapture messages;
    ConsoleTiming timing;
    ASSERT_TRUE(clock_sync().synced());
    timing.prepare_for(4078);
    const ConsoleRhythm& r = timing.rhythm();
    ASSERT_TRUE(r.sensor_known);
    const int64_t off = ((r.sensor_receive_ms - receive) % SENSOR_PERIOD_MS + SENSOR_PERIOD_MS) % SENSOR_PERIOD_MS;
    EXPECT_LE(std::min(off, SENSOR_PERIOD_MS - off), r.sensor_uncertainty_ms);
  }
}

}  // namespace

namespace {

// A download too short to be worth a watch of its own may still meet a log write, where the gate
// waits out the longest pointer delay: it watches the move from inside that wait, once, so the
// later windows are the console's own.
TEST(ConsoleTiming, ADownloadThatMeetsALogWriteLearnsThePointerMoveWhileItWaits) {
  AttachedStation attached(make_test_image(wrapped_station(1000, 5)), AttachedStation::START_MS, 50);
  SimulatedStation& station = attached.station();
  station.pointer_delay_ms = 4'000;
  station.exchange_ms = 50;
  station.sensor_receive_ms = AttachedStation::START_MS + 31'000;
  station.still_weather = 0;
  MessageCapture messages;
  ConsoleTiming timing;
  const SyncResult sync = clock_sync();
  ASSERT_TRUE(sync.synced());
  ASSERT_TRUE(timing.watch_sensor());
  ASSERT_FALSE(timing.rhythm().pointer_measured);
  // A minute before the next log write, so the download meets it.
  const int64_t now = attached.clock().now_ms();
  const int64_t next_write = rhythm_log_write_before(timing.rhythm(), now)->at_ms + rhythm_log_period_ms(timing.rhythm());
  attached.clock().advance_ms(next_write - MINUTE_MS - now);
  const size_t said = messages.text().size();
  const long busy = station.busy_exchanges();
  // About 200 s of exchanges back to back: less than a log period, so no watch before it.
  timing.prepare_for(4'080);
  EXPECT_EQ(messages.text().size(), said);
  const HistorySet set = history_load_range(ring_state_read().first_written(), sync.record_number);
  EXPECT_GE(set.size(), 4'070u);
  const ConsoleRhythm& r = timing.rhythm();
  EXPECT_TRUE(r.pointer_measured);
  EXPECT_LE(r.pointer_delay_min_ms - r.minute_uncertainty_ms, 4'000);
  EXPECT_GE(r.pointer_delay_max_ms + r.minute_uncertainty_ms, 4'000);
  // The polls a second apart up to the move: the only reads in a window, and one watch.
  EXPECT_LE(r.pointer_delay_max_ms, 4'000 + 2'000 + r.minute_uncertainty_ms);
  EXPECT_LE(station.busy_exchanges() - busy, 12);
  EXPECT_EQ(messages.text().substr(said), "Watching the station's pointer move after its log write...\n");
}

}  // namespace

namespace {

// The same wait, wherever the next sensor receive lies against that log write: its window may run
// into the log write's, or take in the write or the move itself, which no read may enter. The move
// is still measured at that write, to within the receive's window where it fell inside one, and
// believed: the download that meets the next log write waits it out without a read inside it.
TEST(ConsoleTiming, ALogWriteMetNearASensorReceiveStillHasItsPointerMoveMeasuredOnce) {
  constexpr int64_t DELAY_MS = 4'000;
  const struct {
    const char* what;
    int64_t receive_after_write_ms;
  } cases[] = {
      {"the receive's window runs into the log write's", -6'000},
      {"the write and the move inside the receive's window", 1'000},
      {"the move inside the receive's window, the write before it", 5'000},
      {"the receive well after the move", 20'000},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    AttachedStation attached(make_test_image(wrapped_station(1000, 5)), AttachedStation::START_MS, 50);
    SimulatedStation& station = attached.station();
    station.pointer_delay_ms = DELAY_MS;
    station.exchange_ms = 50;
    station.still_weather = 0;
    // No drift, so the receive keeps its place against the write chosen here.
    station.drift_ppm = 0;
    int64_t write = station.previous_completion_ms();
    while (write < AttachedStation::START_MS + 6 * MINUTE_MS) write += 5 * MINUTE_MS;
    station.sensor_receive_ms = write + c.receive_after_write_ms;
    MessageCapture messages;
    std::optional<ConsoleTiming> timing(std::in_place);
    const SyncResult sync = clock_sync();
    ASSERT_TRUE(sync.synced());
    ASSERT_TRUE(timing->watch_sensor());
    ASSERT_FALSE(timing->rhythm().pointer_measured);
    const int64_t now = attached.clock().now_ms();
    ASSERT_LT(now, write - MINUTE_MS);
    attached.clock().advance_ms(write - MINUTE_MS - now);
    const long busy = station.busy_exchanges();
    timing->prepare_for(4'080);
    EXPECT_GE(history_load_range(ring_state_read().first_written(), sync.record_number).size(), 4'070u);
    const ConsoleRhythm r = timing->rhythm();
    timing.reset();
    ASSERT_TRUE(r.pointer_measured) << messages.text();
    EXPECT_LE(r.pointer_delay_min_ms - r.minute_uncertainty_ms, DELAY_MS);
    EXPECT_GE(r.pointer_delay_max_ms + r.minute_uncertainty_ms, DELAY_MS);
    // No wider than the receive's window the watch stepped over, and a poll either side.
    const int64_t receive_window = 2 * (BUSY_MARGIN_MS + r.sensor_uncertainty_ms) + GATE_GUARD_MS;
    EXPECT_LE(r.pointer_delay_max_ms - r.pointer_delay_min_ms, receive_window + 2'000 + 2 * r.minute_uncertainty_ms);
    EXPECT_LE(station.busy_exchanges() - busy, 12);

    // The next run, from what this one learned, downloads across the next log write: nothing
    // watched, nothing read inside a window.
    const int64_t next_write = write + 5 * MINUTE_MS;
    const int64_t later = attached.clock().now_ms();
    ASSERT_LT(later, next_write - 30'000);
    attached.clock().advance_ms(next_write - 30'000 - later);
    const size_t said = messages.text().size();
    const long busy_next = station.busy_exchanges();
    ConsoleTiming next;
    next.set_rhythm(r);
    next.prepare_for(4'080);
    const RingState ring = ring_state_read();
    EXPECT_GE(history_load_range(ring.first_written(), history_prev_record(ring.live)).size(), 4'070u);
    EXPECT_GT(attached.clock().now_ms(), next_write + DELAY_MS);
    EXPECT_EQ(station.busy_exchanges(), busy_next);
    EXPECT_EQ(messages.text().substr(said), "");
  }();
}

}  // namespace
