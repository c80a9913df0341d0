/*
 * Builds values from single bytes with shifts and masks; every input gives a result and none is
 * rejected.
 */
#include "model/byte_encoding.h"

uint16_t decode_unsigned16(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | (high << 8)); }

int16_t decode_sign_magnitude16(uint8_t low, uint8_t high) {
  // Bit 7 of high is the sign and is masked out of the magnitude.
  int magnitude = ((high & 0x7F) << 8) | low;
  return static_cast<int16_t>((high & 0x80) ? -magnitude : magnitude);
}

uint8_t decode_bcd(uint8_t byte) { return static_cast<uint8_t>(10 * (byte >> 4) + (byte & 0x0F)); }
