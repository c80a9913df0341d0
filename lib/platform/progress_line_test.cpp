/*
 * Drives ProgressLine with a clock moved by hand and captures its bytes on a memory stream, so
 * exact redraws are compared without a terminal or real waiting. The fixture installs the clock
 * before a line is made, because the constructor takes its start time from it. Reading the stream
 * also resets it, so an expectation covers just the output since the previous read.
 */
#include "platform/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"

namespace {

class TestClock : public Clock {
 public:
  int64_t now_ms() override { return now; }
  int64_t boot_ms() override { return now; }
  std::string boot_id() override { return "test"; }
  void sleep_ms(unsigned ms) override { now += ms; }
  int64_t now = 1'000'000;
};

// What the line wrote, on a memory stream.
class ProgressLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_set_clock(&clock_);
    stream_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    // Closed before the buffer is freed: the stream may still write to it or move it until then.
    fclose(stream_);
    free(buffer_);
    platform_set_clock(nullptr);
  }
  std::string written() {
    fflush(stream_);
    std::string text(buffer_, size_);
    // The next write starts again at the front, over the text just returned.
    rewind(stream_);
    return text;
  }

  TestClock clock_;
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

TEST_F(ProgressLineTest, RedrawsInPlaceAtMostEveryFifthOfASecondAndClearsAtTheEnd) {
  ProgressLine line("Reading memory", "blocks", 100, stream_, true, 80);
  struct Step {
    int64_t after_ms;  // since the line was made
    long done;
    std::string drawn;
  };
  // The rate is the average since the start: 10 blocks in 0.2 s give 50 a second, and the 90 left
  // take 1.8 s, rounded to 0:02.
  const Step steps[] = {
      {0, 0, ""},
      {199, 5, ""},  // too soon after the start: a short job shows nothing
      {200, 10, "\rReading memory: 10 of 100 blocks (10%), 50 blocks/s, 0:02 left\033[K"},
      {300, 12, ""},  // 100 ms after the last drawing
      {399, 30, ""},
      {400, 40, "\rReading memory: 40 of 100 blocks (40%), 100 blocks/s, 0:01 left\033[K"},
      {2000, 100, "\rReading memory: 100 of 100 blocks (100%), 50 blocks/s, 0:00 left\033[K"},
  };
  const int64_t start = clock_.now;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after_ms);
    clock_.now = start + step.after_ms;
    line.update(step.done);
    EXPECT_EQ(written(), step.drawn);
  }
  line.clear();
  EXPECT_EQ(written(), "\r\033[K");
  line.clear();
  EXPECT_EQ(written(), "");
}

TEST_F(ProgressLineTest, TimeLeftInMinutesAndSecondsAndUnknownBeforeAnythingIsDone) {
  struct Case {
    long total;
    long done;  // after one second
    const char* left;
  };
  // At 68 a second the 4012 records left take exactly 59 s. With nothing done the rate is zero, so
  // no time can be worked out.
  const Case cases[] = {
      {100000, 100, "16:39 left"},  // 99900 more at 100 a second
      {4080, 68, "0:59 left"},
      {4080, 0, "--:-- left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    // Width 0 means unknown, so the text is not cut and its end can be searched for.
    ProgressLine line("Downloading", "records", c.total, stream_, true, 0);
    clock_.now += 1000;
    line.update(c.done);
    std::string text = written();
    EXPECT_NE(text.find(std::string(", ") + c.left + "\033[K"), std::string::npos) << text;
    line.clear();
    written();
  }
}

TEST_F(ProgressLineTest, StaysInsideANarrowTerminal) {
  ProgressLine line("Downloading", "records", 4080, stream_, true, 30);
  clock_.now += 500;
  // Of 30 columns 29 are used, which cuts the text in the middle of the unit.
  line.update(1000);
  EXPECT_EQ(written(), "\rDownloading: 1000 of 4080 rec\033[K");
}

TEST_F(ProgressLineTest, WritesNothingWhereTheStreamIsNoTerminal) {
  {
    ProgressLine line("Reading memory", "blocks", 2048, stream_, false, 80);
    // The updates span about 20 seconds of clock time, so the redraw interval alone would have let
    // many through.
    for (long done = 0; done <= 2048; ++done) {
      clock_.now += 10;
      line.update(done);
    }
    line.clear();
  }
  EXPECT_EQ(written(), "");
}

TEST_F(ProgressLineTest, ALineLeftDrawnIsClearedWhenItGoes) {
  {
    ProgressLine line("Reading memory", "blocks", 2048, stream_, true, 80);
    clock_.now += 300;
    line.update(1);
    // Discards the drawing, so that only what the destructor writes is left to check.
    written();
  }
  EXPECT_EQ(written(), "\r\033[K");
}

}  // namespace
