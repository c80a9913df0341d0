/*
 * Turns station memory into decoded values: each loader fetches raw bytes with station_read, and
 * all but the one-byte interval read pass them to the model's decoders. The last argument of
 * station_read asks for the stable read, which only config_load goes without. The ring and slot
 * loaders also report the time span of their read to the console observer, one pointer shared by
 * the whole process.
 */
#include "history/station_reads.h"

#include <cstdio>

#include "history/console_observer.h"
#include "platform/clock.h"
#include "platform/fatal.h"
#include "station/station_link.h"

namespace {

// The three ranges config_load reads; the gaps between them are never decoded.
constexpr int RANGE_0_SIZE = 36;
// 48 + 41 = 89, so the range ends with the alarm minute at 88.
constexpr int RANGE_48_SIZE = 41;
// 98 + 158 = 256, the end of the fixed block.
constexpr int RANGE_98_SIZE = 158;

// Not owned and never deleted here, so an observer must be unset before it dies. Null means nobody
// is told.
ConsoleObserver* console_observer = nullptr;

}  // namespace

void history_set_console_observer(ConsoleObserver* observer) { console_observer = observer; }

ConsoleObserver* history_console_observer() { return console_observer; }

namespace {

bool load_config(bool stable, DeviceConfig& config) {
  uint8_t r0[RANGE_0_SIZE];
  uint8_t r48[RANGE_48_SIZE];
  uint8_t r98[RANGE_98_SIZE];
  station_read(0, r0, RANGE_0_SIZE, stable);
  station_read(48, r48, RANGE_48_SIZE, stable);
  station_read(98, r98, RANGE_98_SIZE, stable);
  if (config_decode(r0, r48, r98, config)) return true;
  printf("ERROR: Expected 0x55 0xAA at offset 0. Got 0x%X 0x%X\n", unsigned{r0[0]}, unsigned{r0[1]});
  return false;
}

}  // namespace

DeviceConfig config_load() {
  DeviceConfig config;
  load_config(false, config);
  return config;
}

bool config_load_stable(DeviceConfig& config) { return load_config(true, config); }

uint8_t config_read_interval() {
  uint8_t interval = 0;
  station_read(16, &interval, 1, true);
  return interval;
}

RingState ring_state_read() {
  uint8_t bytes[RING_STATE_SIZE];
  const StationReadSpan span = station_read(RING_STATE_ADDRESS, bytes, RING_STATE_SIZE, true);
  if (std::optional<RingState> ring = ring_state_decode(bytes)) {
    // Reached only when the live address decoded, so the observer never hears of a refused ring.
    if (console_observer) console_observer->ring_read(ring->live, span.started_ms, span.ended_ms);
    return *ring;
  }
  const unsigned address = ring_state_live_address(bytes);
  platform_fatal("Current history record address %u (0x%04X) is not a history record slot.\n", address, address);
}

HistoryRecord history_read_record(uint16_t record_number) {
  // Slot 4080 would start at 0x100 + 16 * 4080 = 0x10000, which no 16-bit address can hold.
  if (record_number > HISTORY_LAST_RECORD) return HistoryRecord{};
  uint8_t raw[HISTORY_RECORD_SIZE];
  const StationReadSpan span =
      station_read(static_cast<int>(history_record_address(record_number)), raw, HISTORY_RECORD_SIZE, true);
  if (console_observer) console_observer->record_read(record_number, raw, span.started_ms, span.ended_ms);
  HistoryRecord r = history_decode_record(raw);
  r.record_number = record_number;
  // When the first exchange began, after any wait at the gate: never after the bytes were fetched.
  r.download_time = platform_seconds(span.started_ms);
  return r;
}
