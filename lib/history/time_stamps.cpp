#include "history/time_stamps.h"

#include <cstdio>

#include "platform/message_stream.h"
#include "model/history_record.h"

void history_compute_timestamps(HistorySet& set, time_t anchor) {
  fprintf(platform_messages(), "Computing timestamps...\n");
  // A record's sample_time is the gap before it, so each record is placed by its successor.
  for (uint32_t i = set.count; i-- > 0;) {
    HistoryRecord& record = set.records[i];
    // The last record is the anchor even if a caller forgot its flag: there is nothing after it.
    if (record.last_in_set || i + 1 == set.count) {
      record.time_stamp = anchor;
    } else {
      const HistoryRecord& later = set.records[i + 1];
      record.time_stamp = later.time_stamp - SECONDS_PER_SAMPLE_MINUTE * later.sample_time;
    }
  }
}

void history_compute_timestamps_forward(HistorySet& set, time_t first_time) {
  if (set.count == 0) return;
  set.records[0].time_stamp = first_time;
  for (uint32_t i = 1; i < set.count; ++i) {
    set.records[i].time_stamp =
        set.records[i - 1].time_stamp + SECONDS_PER_SAMPLE_MINUTE * set.records[i].sample_time;
  }
}
