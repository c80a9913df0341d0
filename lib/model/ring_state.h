#pragma once
// The state of the history ring as the fixed block holds it (addresses 27 to 31), and every rule
// the programs derive from it: which slots are written, which may be downloaded, when the station
// counts as full, empty or cleared under the database. Read the state once per decision and ask it.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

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

// How the records to store are told from those already stored. By number while the station's slot of
// the newest stored record still holds that record; by time once the ring has passed it or the console
// is not the one that was stored (or when every record is asked for): the record numbers then say
// nothing about what is stored.
enum class RecordRule { by_number, by_time };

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
// With nothing stored, or by time, the download starts at ring.first_written(); by time it is never
// refused as a reset, since the time stamps decide what is new.
DownloadPlan history_plan_download(RingState ring, bool stored, uint16_t newest_stored, uint16_t last,
                                   RecordRule rule = RecordRule::by_number);

// A stored record a download may continue after: its slot, its time stamp, and whether the station's
// slot still holds it.
struct StoredCandidate {
  uint16_t record_number;
  time_t time_stamp;
  bool in_slot;
};

struct Continuation {
  RecordRule rule;
  uint16_t after;      // by number: the stored record the download continues after
  time_t after_time;   // its time stamp
  time_t newest_time;  // the latest time stamp stored

  // What the records to store are told from (history_select_new): by number, a record stamped at or
  // before the one continued after means the clock went back since; by time, what is new comes
  // after everything stored.
  time_t compare_time() const { return rule == RecordRule::by_number ? after_time : newest_time; }
};

// Where a download up to last continues, given the newest stored record by time stamp and the one
// stored last. They are one record until the computer's clock is set back: then the records stored
// since are stamped before the newest, and continuing after the newest would store them again. Of
// the two, the one still in its slot that lies nearest behind last on the ring is the end of what
// is stored; when neither is in its slot the record numbers tell nothing, and the rule is by time.
Continuation history_choose_continuation(uint16_t last, StoredCandidate newest, StoredCandidate stored_last);

// How far a record's time stamp may lie from the one it was stored with: a clock synchronisation is
// off by a second or two, a record interval is at least a minute.
constexpr time_t STAMP_TOLERANCE_S = 10;

struct NewRecords {
  size_t first = 0;          // index of the first record to store; the count when none is new
  size_t inside_stored = 0;  // by time: records stamped within the stored period, left out
  bool ring_newer = false;   // by time, something stored: every record on the station is newer
  time_t gap = 0;            // then: from the newest stored record to the oldest one on the station
  bool clock_back = false;   // by number: the first new record is stamped at or before the newest stored
};

// A slot is written again only a ring later: by time, the record in the newest stored one's slot
// stamped less than this after it is that record, moved by a computer clock set forward since (or a
// console replayed later), and so is every record before it. No other record of the same console lies
// that near, and on another console at most that one record could be new.
constexpr time_t SAME_SLOT_S = 60;

// Which of a downloaded, time-stamped run of records (stamps, oldest first) to store, given the time
// stamp of the newest stored record (stored: whether there is one). By number every record is new;
// by time those stamped more than STAMP_TOLERANCE_S after the newest stored one and after the record
// at newest_slot_at (the index of the one in the newest stored record's slot), when that one lies
// within SAME_SLOT_S of it.
NewRecords history_select_new(RecordRule rule, bool stored, time_t newest_stored_time, std::span<const time_t> stamps,
                              std::optional<size_t> newest_slot_at = std::nullopt);
