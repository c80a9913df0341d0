#include "console/console_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "attached_station.h"
#include "message_capture.h"
#include "sim/test_image.h"

namespace {

constexpr int64_t TOLERANCE_MS = 2500;

// The memory in a directory of this test's own.
class ConsoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm4270-session-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    unsetenv("STATE_DIRECTORY");
  }
  void TearDown() override {
    unlink((dir_ + "/qm4270/console-rhythm").c_str());
    rmdir((dir_ + "/qm4270").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

bool contains_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Sync {
  long exchanges;
  std::string messages;
};

// One run's synchronisation and save, held against the station's last completion on the computer's
// calendar clock (the station's own time line plus what the clock was set by).
Sync synchronise(AttachedStation& attached, int64_t calendar_steps_ms) {
  MessageCapture capture;
  const long before = attached.station().exchanges();
  ConsoleSession session = ConsoleSession::begin();
  const SyncResult sync = session.synchronise(5);
  EXPECT_TRUE(sync.synced()) << sync.reason;
  const time_t stamp = sync.time_stamp;
  session.save();
  const int64_t truth = attached.station().previous_completion_ms() + calendar_steps_ms;
  EXPECT_LE(std::llabs(int64_t{stamp} * 1000 - truth), TOLERANCE_MS);
  return {attached.station().exchanges() - before, capture.text()};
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
  EXPECT_EQ(one.exchanges, 4);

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

}  // namespace
