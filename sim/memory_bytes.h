#pragma once
// The station memory's layout and its two multi-byte encodings, as the simulator writes them.
// Kept apart from the decoders under test, so a fault in those is not mirrored here.

#include <algorithm>
#include <cstdint>

namespace sim_memory {

constexpr int MEMORY_SIZE = 65536;
constexpr int RING_BASE = 0x100;
constexpr int RECORD_SIZE = 16;
constexpr int RING_SLOTS = 4080;

inline int get_u16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline void set_u16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
// Sign and magnitude, little-endian: bit 15 is the sign.
inline int get_sm16(const uint8_t* p) {
  int magnitude = ((p[1] & 0x7F) << 8) | p[0];
  return (p[1] & 0x80) ? -magnitude : magnitude;
}
inline void set_sm16(uint8_t* p, int v) {
  int magnitude = std::min(v < 0 ? -v : v, 0x7FFF);
  p[0] = static_cast<uint8_t>(magnitude & 0xFF);
  p[1] = static_cast<uint8_t>((magnitude >> 8) | (v < 0 ? 0x80 : 0));
}

}  // namespace sim_memory
