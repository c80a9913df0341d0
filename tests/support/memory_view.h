#pragma once
// For tests: station memory read back by hand, apart from the decoders and the simulator's own
// encoders, so that a fault in either is not mirrored in what a test expects.

#include <cstdint>
#include <vector>

// Little-endian 16-bit unsigned at address.
inline int memory_u16(const std::vector<uint8_t>& m, int address) { return m[address] | (m[address + 1] << 8); }
// Little-endian 16-bit sign and magnitude at address.
inline int memory_sm16(const std::vector<uint8_t>& m, int address) {
  int magnitude = ((m[address + 1] & 0x7F) << 8) | m[address];
  return (m[address + 1] & 0x80) ? -magnitude : magnitude;
}
// Where history slot n starts.
inline int ring_slot_address(int slot) { return 0x100 + 16 * slot; }
