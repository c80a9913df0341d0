#pragma once
// Realistic station memory images for tests, demos and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

#include "model/history_record.h"

enum class ImageKind {
  Empty,          // header and settings, no records (count 0, live address 0x100)
  Partial,        // records slots 0..records-1, the last of them live
  Full,           // all 4080 slots written, not yet wrapped: live record 4079
  Wrapped,        // all 4080 slots written, the live record at live_record
  SensorLoss,     // partial, with runs of NO_SENSOR_DATA records (the 31st to 37th of every 37),
                  // their outdoor fields filled with 0xFF
  RainOverflow,   // partial, with the rain counter wrapping past 0xFFFF early on; the record
                  // where it wraps has RAINFALL_OVERFLOW set
  OddBcd,         // partial, with BCD nibbles above 9 and impossible dates in the min/max block
                  // (141: 1A 13 32 25 6F, 146: five FF, 251: five 00) and alarm time 2A:5F
  DamagedHeader,  // partial, with the header 0x55 0xAB instead of 0x55 0xAA
  Short,          // a partial image cut short in the middle of the ring (short_length bytes)
};

struct ImageSpec {
  ImageKind kind = ImageKind::Partial;
  int records = 100;          // Partial and its variants
  int live_record = 1000;     // Wrapped
  uint8_t interval = 30;      // sampling interval, minutes
  uint8_t live_minutes = 0;   // sample_time of the live record
  uint32_t seed = 1;
  int short_length = 1000;    // Short: bytes kept
};

// The two shapes most tests want: a ring filling up, its live record in slot records - 1, and a
// wrapped ring with its live record at live.
inline ImageSpec partial_station(int records, uint8_t interval, uint8_t live_minutes = 0) {
  return ImageSpec{.kind = ImageKind::Partial, .records = records, .interval = interval, .live_minutes = live_minutes};
}
inline ImageSpec wrapped_station(int live, uint8_t interval, uint8_t live_minutes = 0) {
  return ImageSpec{.kind = ImageKind::Wrapped, .live_record = live, .interval = interval, .live_minutes = live_minutes};
}

// Deterministic for a given shape. Completed records have sample_time = interval, the live record
// live_minutes; the record count includes the live record.
std::vector<uint8_t> make_test_image(const ImageSpec& shape);
// Parses "empty", "partial", "full", "wrapped", "sensor-loss", "rain-overflow", "odd-bcd",
// "damaged-header", "short"; false for anything else.
bool image_kind_from_name(const std::string& name, ImageKind* kind);

// Pieces for tests that build their own image.
std::vector<uint8_t> image_blank();  // 65536 bytes: header, plausible settings, no records
void image_set_ring_state(std::vector<uint8_t>& image, uint16_t record_count, uint16_t live_record);
// The inverse of history_decode_record for the eleven stored fields.
void image_encode_record(const HistoryRecord& record, uint8_t* raw);
void image_put_record(std::vector<uint8_t>& image, uint16_t slot, const HistoryRecord& record);
