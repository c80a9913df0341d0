/*
 * Checks the slot arithmetic with tables of worked values, concentrated on both ends of the ring,
 * where wrapping and range errors would appear.
 */
#include "model/history_ring.h"

#include <gtest/gtest.h>

namespace {

TEST(RingArithmetic, WrapsBetween4079And0) {
  struct Case {
    uint16_t n, prev, next;
    unsigned address;
  } cases[] = {
      {0, 4079, 1, 0x100}, {1, 0, 2, 0x110}, {2000, 1999, 2001, 0x7E00}, {4078, 4077, 4079, 0xFFE0}, {4079, 4078, 0, 0xFFF0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_prev_record(c.n), c.prev) << c.n;
    EXPECT_EQ(history_next_record(c.n), c.next) << c.n;
    EXPECT_EQ(history_record_address(c.n), c.address) << c.n;
  }
}

// Steps may exceed whole turns in either direction: 10 with -4080 * 3 - 1 steps is three turns
// back and one more, slot 9. Counts include both ends, so 7 to 6 is the whole ring and 0 to 0 is
// one slot.
TEST(RingArithmetic, StepsAndCountsGoRoundTheRingEitherWay) {
  struct Case {
    uint16_t from;
    int64_t steps;
    uint16_t slot;
  } cases[] = {
      {10, 0, 10},      {10, 5, 15},        {4079, 1, 0},           {4078, 3, 1},       {0, -1, 4079},
      {5, -10, 4075},   {10, 4080, 10},     {10, -4080 * 3 - 1, 9}, {100, 4080 * 1000 + 7, 107},
  };
  for (const auto& c : cases) EXPECT_EQ(history_record_after(c.from, c.steps), c.slot) << c.from << " " << c.steps;
  struct Count {
    uint16_t first, last;
    long count;
  } counts[] = {{0, 0, 1}, {0, 4079, 4080}, {5, 4, 4080}, {4079, 0, 2}, {4000, 10, 91}, {7, 6, 4080}};
  for (const auto& c : counts) EXPECT_EQ(history_records_from_to(c.first, c.last), c.count) << c.first << ".." << c.last;
}

// 0xFFF8 lies inside the last slot but off its start; 0x10000 is aligned but would be slot 4080,
// one too many.
TEST(RingArithmetic, OnlySlotStartsHaveARecordNumber) {
  struct Case {
    unsigned address;
    bool slot;
    uint16_t number;
  } cases[] = {
      {0x100, true, 0},    {0x110, true, 1},     {0xFFF0, true, 4079}, {0, false, 0},      {0xFF, false, 0},
      {0x108, false, 0},   {0xFFF8, false, 0},   {0x10000, false, 0},  {0xFFFF, false, 0}, {0x101, false, 0},
  };
  for (const auto& c : cases) {
    // 9999 is no slot number, so it reveals a write to the output on refusal.
    uint16_t number = 9999;
    EXPECT_EQ(history_record_number_at(c.address, &number), c.slot) << c.address;
    EXPECT_EQ(number, c.slot ? c.number : 9999) << c.address;
  }
}

}  // namespace
