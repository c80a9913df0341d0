#include "console/console_anchor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "attached_station.h"
#include "history/clock_sync.h"
#include "history/station_reads.h"
#include "message_capture.h"
#include "model/history_ring.h"
#include "sim/test_image.h"

namespace {

constexpr int64_t HOUR_MS = 3'600'000;
constexpr int64_t SLOT_MS = 48'000;

struct Followed {
  int64_t worst_after_first_hour_ms = 0;  // |predicted completion - true completion|
  long busy_after_first_hour = 0;         // exchanges inside a busy window
  long busy_far_from_a_step = 0;          // of those, any not within 2 s of a log write
  long receives_checked = 0;
  int64_t receive_outside_ms = 0;  // the furthest a true receive lay outside its predicted edge
  double drift_ppm = 0, drift_allowed_ppm = 0;
  std::string messages;
};

// A daemon's life in small: synchronised by watching, then a pass every 48 s whose sleep gives the
// anchor its moments, each pass held against the station's last completion.
// The computer's calendar clock may be set by step_ms at step_at_ms into the run (the station keeps
// to the time that passes); the predictions are held against its completions on the clock as set.
Followed follow(double drift_ppm, int interval, int hours, int64_t step_at_ms = 0, int64_t step_ms = 0) {
  AttachedStation attached(make_test_image(partial_station(50, static_cast<uint8_t>(interval), 0)),
                           AttachedStation::START_MS, 20, true);
  SimulatedStation& station = attached.station();
  station.pointer_delay_ms = 4'000;
  station.exchange_ms = 50;
  station.drift_ppm = drift_ppm;
  station.keep_history = false;
  Followed f;
  int64_t learned_ms = 0;
  station.on_busy_exchange = [&](const BusyExchange& b) {
    if (learned_ms == 0 || b.start_ms < learned_ms) return;
    ++f.busy_after_first_hour;
    if (b.moment == BusyMoment::SensorReceive || std::llabs(b.offset_ms) > 2'000) ++f.busy_far_from_a_step;
  };
  int64_t last_receive_ms = 0;
  station.on_sensor_receive = [&](int64_t ms, bool) { last_receive_ms = ms; };
  MessageCapture capture;
  ConsoleTiming timing;
  EXPECT_TRUE(clock_sync().synced());
  // As the daemon learns them at its start.
  timing.watch_pointer_move(attached.clock().now_ms() + SLOT_MS);
  timing.watch_sensor();
  ConsoleAnchor anchor(timing);
  const int64_t start = attached.clock().now_ms();
  learned_ms = start + HOUR_MS;
  int64_t stepped_ms = 0;
  for (int64_t slot = start + SLOT_MS; slot < start + hours * HOUR_MS; slot += SLOT_MS) {
    if (step_ms != 0 && stepped_ms == 0 && slot >= start + step_at_ms) {
      attached.clock().step_calendar_ms(step_ms);
      stepped_ms = step_ms;
      slot += step_ms;
    }
    if (attached.clock().now_ms() > slot) continue;
    anchor.keep_anchored(slot - 1'500);
    attached.clock().advance_ms(slot - attached.clock().now_ms());
    timing.wait_until_free();
    if (last_receive_ms != 0 && stepped_ms == 0) {
      // Wherever the receive's two lines put it, the true one lies within the edge the gate keeps.
      const ConsoleRhythm& r = timing.rhythm();
      const int64_t off = std::llabs(last_receive_ms - *rhythm_nearest_receive(r, last_receive_ms));
      f.receive_outside_ms = std::max(f.receive_outside_ms, off - rhythm_sensor_uncertainty(r, last_receive_ms));
      ++f.receives_checked;
    }
    const uint16_t done = history_prev_record(ring_state_read().live);
    const std::optional<int64_t> predicted = anchor.completion_ms(done, attached.clock().now_ms());
    EXPECT_TRUE(predicted.has_value());
    if (!predicted || attached.clock().now_ms() < learned_ms) continue;
    const int64_t error = std::llabs(*predicted - (station.previous_completion_ms() + stepped_ms));
    f.worst_after_first_hour_ms = std::max(f.worst_after_first_hour_ms, error);
  }
  f.drift_ppm = timing.rhythm().drift_ppm;
  f.drift_allowed_ppm = timing.rhythm().drift_ppm_allowed;
  f.messages = capture.text();
  return f;
}

// Without the checks a 30-ppm console's completions walk 3 s away from a prediction in a day.
TEST(ConsoleAnchor, PredictionsFollowADriftingConsoleForADayAndItsDriftIsMeasured) {
  struct Case {
    double drift_ppm;
    int interval;
  };
  const Case cases[] = {{30, 1}, {-30, 1}, {30, 5}, {-45, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.drift_ppm) + " ppm, interval " + std::to_string(c.interval));
    const Followed f = follow(c.drift_ppm, c.interval, 26);
    EXPECT_LE(f.worst_after_first_hour_ms, 1'000);
    EXPECT_NEAR(f.drift_ppm, c.drift_ppm, f.drift_allowed_ppm);
    EXPECT_LT(f.drift_allowed_ppm, 10);
    EXPECT_GT(f.receives_checked, 1'000);
    EXPECT_LE(f.receive_outside_ms, 0);
    EXPECT_NE(f.messages.find("The station's clock runs "), std::string::npos) << f.messages;
    // Only the checks' own reads, at the log writes of a console that has no other minute steps:
    // at most one stable read an hour, two exchanges or a third when they straddle the step.
    EXPECT_EQ(f.busy_far_from_a_step, 0);
    EXPECT_LE(f.busy_after_first_hour, c.interval == 1 ? 3 * 25 : 0);
  }
}

// A computer clock set by 0.9 s, too little to tell a step by between runs, after the drift's
// first watch: the rhythm is carried over it all the same, so the checks look for the minute step
// where it now is and the drift's baseline moves with the clock; the drift comes out as it is.
TEST(ConsoleAnchor, AClockStepTooSmallToTellBendsNeitherTheDriftNorThePredictions) {
  struct Case {
    double drift_ppm;
    int interval;
    int64_t step_ms;
  };
  const Case cases[] = {{30, 5, -900}, {-30, 5, -900}, {-30, 5, 900}, {30, 1, -900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.drift_ppm) + " ppm, interval " + std::to_string(c.interval) + ", step " +
                 std::to_string(c.step_ms) + " ms");
    const Followed f = follow(c.drift_ppm, c.interval, 26, 30 * 60'000, c.step_ms);
    printf("%+.0f ppm, interval %d, clock set by %+lld ms after 30 min: drift measured %+.2f ppm (within %.2f), "
           "worst prediction after the first hour %lld ms\n",
           c.drift_ppm, c.interval, static_cast<long long>(c.step_ms), f.drift_ppm, f.drift_allowed_ppm,
           static_cast<long long>(f.worst_after_first_hour_ms));
    EXPECT_NEAR(f.drift_ppm, c.drift_ppm, f.drift_allowed_ppm) << f.messages;
    EXPECT_LE(f.worst_after_first_hour_ms, 1'000);
    EXPECT_EQ(f.messages.find("The computer's clock was set by "), std::string::npos) << f.messages;
  }
}

TEST(ConsoleAnchor, AStepOfTheComputersClockCarriesThePredictionsOver) {
  for (const int64_t step_ms : {90'000LL, -3'600'000LL, 1'500LL}) {
    SCOPED_TRACE(step_ms);
    AttachedStation attached(make_test_image(partial_station(50, 1, 0)), AttachedStation::START_MS, 20, true);
    MessageCapture capture;
    ConsoleTiming timing;
    ASSERT_TRUE(clock_sync().synced());
    ConsoleAnchor anchor(timing);
    attached.clock().advance_ms(10 * 60'000);
    attached.clock().step_calendar_ms(step_ms);
    EXPECT_EQ(anchor.notice_clock_step(), step_ms);
    EXPECT_EQ(anchor.notice_clock_step(), 0);
    const uint16_t done = history_prev_record(ring_state_read().live);
    const std::optional<int64_t> predicted = anchor.completion_ms(done, attached.clock().now_ms());
    ASSERT_TRUE(predicted.has_value());
    // On the calendar clock as it is now set.
    EXPECT_LE(std::llabs(*predicted - (attached.station().previous_completion_ms() + step_ms)), 2'500);
    EXPECT_NE(capture.text().find("The computer's clock was set by "), std::string::npos);
  }
}

TEST(ConsoleAnchor, SmallStepsOfTheComputersClockAddUpUntilTheyAreNoticed) {
  AttachedStation attached(make_test_image(partial_station(50, 1, 0)), AttachedStation::START_MS, 20, true);
  MessageCapture capture;
  ConsoleTiming timing;
  ASSERT_TRUE(clock_sync().synced());
  ConsoleAnchor anchor(timing);
  attached.clock().step_calendar_ms(-600);
  EXPECT_EQ(anchor.notice_clock_step(), 0);
  attached.clock().advance_ms(60'000);
  attached.clock().step_calendar_ms(-600);
  EXPECT_EQ(anchor.notice_clock_step(), -1'200);
}

}  // namespace
