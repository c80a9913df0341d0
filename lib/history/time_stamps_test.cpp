/*
 * Checks the backward and forward walks against stamps worked out by hand, then against each other
 * over a full ring of records. TestSet builds the records from a list of gaps, and MessageCapture
 * collects what the walks print, since only the backward one announces itself.
 */
#include "history/time_stamps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "message_capture.h"
#include "platform/message_stream.h"

namespace {

// A set as a loader returns it: no time stamps yet.
struct TestSet {
  explicit TestSet(const std::vector<uint8_t>& sample_times) : records(sample_times.size()) {
    // Numbers the records from 0 in list order, which is also the order the walks rely on: oldest
    // first.
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].sample_time = sample_times[i];
      records[i].record_number = static_cast<uint16_t>(i);
    }
  }
  std::vector<time_t> stamps() const {
    std::vector<time_t> out;
    for (const HistoryRecord& r : records) out.push_back(r.time_stamp);
    return out;
  }
  HistorySet records;
  // Refers to this object's own records. In a copy it would still refer to the original's, so a
  // TestSet should not be copied.
  HistorySet& set = records;
};

// Past 2038, so a 32-bit time anywhere on the way would show.
constexpr time_t T = 4102444800;  // 2100-01-01 00:00:00 UTC

TEST(TimeStamps, BackwardWalkSubtractsEachLaterRecordsGap) {
  struct Case {
    std::vector<uint8_t> sample_times;
    std::vector<time_t> expected;
  };
  // For gaps 30, 30, 10 the last record gets T, the one before it T - 10 * 60 = T - 600, and the
  // first T - 600 - 30 * 60 = T - 2400.
  const Case cases[] = {
      {{30, 30, 10}, {T - 2400, T - 600, T}},
      {{7}, {T}},
      // A zero gap shares its predecessor's time; the first record's own gap is never used.
      {{99, 0, 5, 0}, {T - 300, T - 300, T, T}},
      {{255, 255}, {T - 255 * 60, T}},
  };
  for (const Case& c : cases) {
    TestSet s(c.sample_times);
    MessageCapture messages;
    history_compute_timestamps(s.set, T);
    EXPECT_EQ(s.stamps(), c.expected);
    EXPECT_EQ(messages.text(), "Computing timestamps...\n");
  }
}

TEST(TimeStamps, ForwardWalkAddsEachRecordsOwnGap) {
  const time_t F = T;
  struct Case {
    std::vector<uint8_t> sample_times;
    std::vector<time_t> expected;
  };
  // The first gap is not added: gaps 30, 30, 10 give F, then F + 1800, then F + 1800 + 600 = F +
  // 2400.
  const Case cases[] = {
      {{30, 30, 10}, {F, F + 1800, F + 2400}},
      {{30, 0, 0, 1}, {F, F, F, F + 60}},
  };
  for (const Case& c : cases) {
    TestSet s(c.sample_times);
    MessageCapture messages;
    history_compute_timestamps_forward(s.set, F);
    EXPECT_EQ(s.stamps(), c.expected);
    EXPECT_EQ(messages.text(), "");
  }
}

TEST(TimeStamps, EmptySetGetsTheMessageOnlyBackwardsAndNothingForwards) {
  HistorySet empty;
  MessageCapture messages;
  history_compute_timestamps(empty, T);
  EXPECT_EQ(messages.text(), "Computing timestamps...\n");
  history_compute_timestamps_forward(empty, T);
  // The text has not grown, so the forward walk printed nothing.
  EXPECT_EQ(messages.text(), "Computing timestamps...\n");
  EXPECT_TRUE(empty.empty());
}

TEST(TimeStamps, ForwardFromTheBackwardFirstStampReproducesTheBackwardWalk) {
  std::vector<uint8_t> gaps;
  // 37 is odd, so the gaps run through all 256 byte values, 0 and 255 included, before they
  // repeat.
  for (int i = 0; i < 4080; ++i) gaps.push_back(static_cast<uint8_t>((i * 37 + 11) % 256));
  TestSet backward(gaps);
  TestSet forward(gaps);
  MessageCapture messages;
  history_compute_timestamps(backward.set, T);
  history_compute_timestamps_forward(forward.set, backward.records[0].time_stamp);
  EXPECT_EQ(forward.stamps(), backward.stamps());
  // The forward walk has to arrive at the anchor the backward walk began with.
  EXPECT_EQ(forward.records.back().time_stamp, T);
}

TEST(TimeStamps, MessagesGoToStandardErrorWhileNoStreamIsSet) {
  TestSet s({1, 2});
  platform_set_messages(nullptr);
  testing::internal::CaptureStderr();
  history_compute_timestamps(s.set, T);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Computing timestamps...\n");
}

}  // namespace
