#include "history/history_set.h"

#include <cstddef>
#include <vector>

#include "history/station_reads.h"
#include "model/history_ring.h"
#include "platform/clock.h"
#include "station/station_link.h"

namespace {

// One piece of the ring read with a single station_read: count slots starting at slot first.
struct Stretch {
  uint16_t first;
  uint32_t count;
};

// Reads the stretches back to back into one raw buffer and decodes them into one set.
// Slot numbers step through the ring from the first slot of the first stretch.
HistorySet load_stretches(time_t started, const Stretch* stretches, int stretch_count) {
  uint32_t count = 0;
  for (int s = 0; s < stretch_count; ++s) count += stretches[s].count;
  if (count == 0 || count > HISTORY_RECORD_COUNT) return HistorySet{};

  std::vector<uint8_t> raw(size_t{count} * HISTORY_RECORD_SIZE);
  size_t offset = 0;
  for (int s = 0; s < stretch_count; ++s) {
    int bytes = static_cast<int>(stretches[s].count) * HISTORY_RECORD_SIZE;
    station_read(static_cast<int>(history_record_address(stretches[s].first)), raw.data() + offset, bytes, true);
    offset += static_cast<size_t>(bytes);
  }

  HistorySet set;
  set.reserve(count);
  uint16_t number = stretches[0].first;
  for (uint32_t i = 0; i < count; ++i) {
    HistoryRecord& record = set.emplace_back(history_decode_record(raw.data() + size_t{i} * HISTORY_RECORD_SIZE));
    record.record_number = number;
    record.download_time = started;
    number = history_next_record(number);
  }
  return set;
}

}  // namespace

HistorySet history_load_range(uint16_t first, uint16_t last) {
  if (first > HISTORY_LAST_RECORD || last > HISTORY_LAST_RECORD) return HistorySet{};
  time_t started = platform_time();
  if (first <= last) {
    Stretch one{first, uint32_t{last} - first + 1};
    return load_stretches(started, &one, 1);
  }
  // Wrapped: from first to the end of memory, then from slot 0 to last.
  Stretch two[2] = {{first, uint32_t{HISTORY_RECORD_COUNT} - first}, {0, uint32_t{last} + 1}};
  return load_stretches(started, two, 2);
}

HistorySet history_load_all() {
  time_t started = platform_time();
  DeviceConfig config = config_load();
  uint32_t count = config.history_record_count;
  // A damaged block can claim more records than the ring has slots.
  if (count > HISTORY_RECORD_COUNT) count = HISTORY_RECORD_COUNT;
  Stretch all{0, count};
  return load_stretches(started, &all, 1);
}
