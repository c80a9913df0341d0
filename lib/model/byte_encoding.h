#pragma once
// The number encodings of station memory, shared by the fixed block and the history records.
// A leaf: it depends on nothing else in the model.

#include <cstdint>

// Little-endian 16-bit unsigned.
uint16_t decode_unsigned16(uint8_t low, uint8_t high);
// Little-endian 16-bit sign and magnitude: bit 15 is the sign, bits 14..0 the magnitude.
int16_t decode_sign_magnitude16(uint8_t low, uint8_t high);
// Packed BCD without validation: 10 * high nibble + low nibble.
uint8_t decode_bcd(uint8_t byte);
