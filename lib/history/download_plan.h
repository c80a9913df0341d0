#pragma once
// Which records a download fetches, decided from the station's ring and the newest record the
// database holds. Shared by the programs that store history, so they refuse the same unsafe ranges:
// before the ring is full the slots after the live record hold nothing, and a range that would run
// through them means the station was cleared since the database was last updated.

#include <cstdint>

enum class DownloadVerdict {
  fetch,              // load first..last, wrapping after 4079
  nothing_new,        // the database already holds last
  nothing_completed,  // a ring that has not wrapped, still filling slot 0
  station_reset,      // first..last would run through slots the station has not written
};

struct DownloadPlan {
  DownloadVerdict verdict;
  uint16_t first;
  uint16_t last;
};

// The ring as config_read_history_state reports it.
struct RingState {
  uint16_t record_count;  // written slots, the live one included; 4080 once the ring is full
  uint16_t live;
};

// The oldest slot that is safe to read: 0 before the ring is full, else two past the live record.
uint16_t history_oldest_record(RingState ring);

// last: the newest completed record (from the clock synchronisation). stored: whether the database
// holds records of the station, newest_stored the number of its newest one. With nothing stored the
// download starts at history_oldest_record(ring).
DownloadPlan history_plan_download(RingState ring, bool stored, uint16_t newest_stored, uint16_t last);
