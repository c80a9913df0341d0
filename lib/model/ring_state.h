#pragma once
// The state of the history ring as the fixed block holds it (addresses 27 to 31), and every rule
// the programs derive from it: which slots are written, which may be downloaded, when the station
// counts as full, empty or cleared under the database. Read the state once per decision and ask it.

#include <cstdint>
#include <optional>

#include "model/history_ring.h"

// Bytes from address 27 that hold the ring's state: the record count, then at 30 the live slot's address.
constexpr int RING_STATE_ADDRESS = 27;
constexpr int RING_STATE_SIZE = 5;

struct RingState {
  uint16_t record_count;  // written slots, the live one included; 4080 once the ring is full
  uint16_t live;          // the slot the station is writing

  // Every slot has been written: the ring wraps and the oldest record is overwritten next.
  bool full() const;
  // The oldest slot that is safe to read: 0 before the ring is full, else two past the live slot
  // (the one right after it is the oldest, but the station may be overwriting it).
  uint16_t first_written() const;
  // The record completed last: the one before the live slot.
  uint16_t newest_completed() const;
  // Whether no record is complete up to last: before the ring wraps, the record before slot 0 is
  // the unwritten 4079.
  bool nothing_completed(uint16_t last) const;
  // Whether the station was cleared after the database stored newest_stored: its newest completed
  // record lies below the stored one on a ring that is not full.
  bool cleared_since(uint16_t newest_stored) const;
};

// The state in the five bytes from address 27; nothing when the live address is not the start of
// a history slot (below 0x100, above 0xFFF0 or off a 16-byte boundary).
std::optional<RingState> ring_state_decode(const uint8_t* bytes_27);
// The live slot's address as the bytes hold it, for a message about one that names no slot.
unsigned ring_state_live_address(const uint8_t* bytes_27);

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

// Which records a download fetches, shared by the programs that store history so they refuse the
// same unsafe ranges. last: the newest completed record (from the clock synchronisation). stored:
// whether the database holds records of the station, newest_stored the number of its newest one.
// With nothing stored the download starts at ring.first_written().
DownloadPlan history_plan_download(RingState ring, bool stored, uint16_t newest_stored, uint16_t last);
