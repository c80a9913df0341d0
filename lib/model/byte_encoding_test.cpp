/*
 * Holds the three decoders to tables of bytes and expected values, including the edges of each
 * encoding.
 */
#include "model/byte_encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(Unsigned16, LowByteFirst) {
  struct Case {
    uint8_t low, high;
    uint16_t value;
  } cases[] = {{0x00, 0x00, 0}, {0x01, 0x00, 1}, {0x00, 0x01, 256}, {0x7E, 0x27, 10110}, {0xFF, 0xFF, 65535}};
  for (const auto& c : cases) {
    EXPECT_EQ(decode_unsigned16(c.low, c.high), c.value) << std::hex << int{c.low} << " " << int{c.high};
  }
}

TEST(SignMagnitude16, DecodesSignBitAndFifteenBitMagnitude) {
  // 0x8105 is the sign bit with magnitude 0x105 = 261, hence -261. 0x8000 is a negative zero and
  // reads as 0, so -32768 never occurs.
  struct Case {
    uint8_t low, high;
    int16_t value;
  } cases[] = {
      {0xE8, 0x03, 1000}, {0xE8, 0x83, -1000}, {0x00, 0x80, 0},      {0x00, 0x00, 0},
      {0xFF, 0xFF, -32767}, {0xFF, 0x7F, 32767}, {0x05, 0x81, -261}, {0x01, 0x00, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_sign_magnitude16(c.low, c.high), c.value) << std::hex << int{c.low} << " " << int{c.high};
  }
}

TEST(Bcd, UsesNibblesAboveNineAsTheyAre) {
  // 0x1A gives 10 * 1 + 10 = 20, and 0xFF gives 150 + 15 = 165, the largest result.
  struct Case {
    uint8_t byte, value;
  } cases[] = {{0x00, 0}, {0x09, 9}, {0x10, 10}, {0x59, 59}, {0x99, 99}, {0x1A, 20}, {0xA0, 100}, {0xFF, 165}};
  for (const auto& c : cases) EXPECT_EQ(decode_bcd(c.byte), c.value) << std::hex << int{c.byte};
}

}  // namespace
