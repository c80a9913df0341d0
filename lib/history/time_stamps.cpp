/*
 * Turns the gaps in sample_time, counted in minutes, into absolute times by walking the set from
 * one known end. Both walks overwrite each record's time_stamp in place.
 */
#include "history/time_stamps.h"

#include <cstdio>

#include "model/history_record.h"
#include "platform/message_stream.h"

void history_compute_timestamps(HistorySet& set, time_t anchor) {
  fprintf(platform_messages(), "Computing timestamps...\n");
  // A record's sample_time is the gap before it, so each record is placed by its successor.
  for (size_t i = set.size(); i-- > 0;) {
    HistoryRecord& record = set[i];
    if (i + 1 == set.size()) {
      record.time_stamp = anchor;
    } else {
      const HistoryRecord& later = set[i + 1];
      record.time_stamp = later.time_stamp - SECONDS_PER_SAMPLE_MINUTE * later.sample_time;
    }
  }
}

void history_compute_timestamps_forward(HistorySet& set, time_t first_time) {
  if (set.empty()) return;
  set[0].time_stamp = first_time;
  for (size_t i = 1; i < set.size(); ++i) {
    set[i].time_stamp = set[i - 1].time_stamp + SECONDS_PER_SAMPLE_MINUTE * set[i].sample_time;
  }
}
