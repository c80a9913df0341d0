#include "history/download_plan.h"

#include "model/history_ring.h"

uint16_t history_oldest_record(RingState ring) {
  if (ring.record_count <= HISTORY_LAST_RECORD) return 0;
  // The slot right after the live one is the oldest, but the station may be overwriting it.
  return history_next_record(history_next_record(ring.live));
}

DownloadPlan history_plan_download(RingState ring, bool stored, uint16_t newest_stored, uint16_t last) {
  const bool full = ring.record_count > HISTORY_LAST_RECORD;
  const uint16_t first = stored ? history_next_record(newest_stored) : history_oldest_record(ring);

  // Before the ring wraps, the record before slot 0 is the unwritten 4079: nothing is complete yet.
  if (!full && last == HISTORY_LAST_RECORD) return DownloadPlan{DownloadVerdict::nothing_completed, first, last};
  if (stored && newest_stored == last) return DownloadPlan{DownloadVerdict::nothing_new, first, last};
  // Unwrapped, the written slots are 0 up to the live one: a range that wraps runs past it.
  if (!full && first > last) return DownloadPlan{DownloadVerdict::station_reset, first, last};
  return DownloadPlan{DownloadVerdict::fetch, first, last};
}
