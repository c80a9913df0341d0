/*
 * Decodes the ring's state and decides which slots to download and which downloaded records to
 * store. history_choose_continuation yields the rule and the stored record to follow;
 * history_plan_download turns such a choice into a slot range, and history_select_new into the
 * index to store from. Nothing is remembered between calls.
 */
#include "model/ring_state.h"

#include <algorithm>

#include "model/byte_encoding.h"

// Counts above 4080 are full too.
bool RingState::full() const { return record_count > HISTORY_LAST_RECORD; }

uint16_t RingState::first_written() const {
  return full() ? history_next_record(history_next_record(live)) : 0;
}

uint16_t RingState::newest_completed() const { return history_prev_record(live); }

bool RingState::nothing_completed(uint16_t last) const { return !full() && last == HISTORY_LAST_RECORD; }

bool RingState::cleared_since(uint16_t newest_stored) const {
  // On a full ring a lower number may just mean that the ring wrapped, so it proves nothing there.
  return !full() && newest_completed() < newest_stored;
}

unsigned ring_state_live_address(const uint8_t* bytes_27) { return decode_unsigned16(bytes_27[3], bytes_27[4]); }

std::optional<RingState> ring_state_decode(const uint8_t* bytes_27) {
  RingState ring{decode_unsigned16(bytes_27[0], bytes_27[1]), 0};
  // A number made up from a damaged address would send a download outside the ring.
  if (!history_record_number_at(ring_state_live_address(bytes_27), &ring.live)) return std::nullopt;
  return ring;
}

DownloadPlan history_plan_download(RingState ring, bool stored, uint16_t newest_stored, uint16_t last,
                                   RecordRule rule) {
  // Dropping the stored record makes the range start at first_written() and rules out nothing_new;
  // on an unfilled ring first is then 0, so station_reset cannot occur either.
  if (rule == RecordRule::by_time) stored = false;
  const uint16_t first = stored ? history_next_record(newest_stored) : ring.first_written();
  // Must precede the fetch: with first 0 and last 4079 the reset test below would pass, and
  // unwritten slots would be read.
  if (ring.nothing_completed(last)) return DownloadPlan{DownloadVerdict::nothing_completed, first, last};
  // Must precede the reset test, since first is now one past last and would look like a reset, or
  // on a full ring fetch everything again.
  if (stored && newest_stored == last) return DownloadPlan{DownloadVerdict::nothing_new, first, last};
  // Unwrapped, the written slots are 0 up to the live one: a range that wraps runs past it.
  if (!ring.full() && first > last) return DownloadPlan{DownloadVerdict::station_reset, first, last};
  return DownloadPlan{DownloadVerdict::fetch, first, last};
}

NewRecords history_select_new(RecordRule rule, bool stored, time_t newest_stored_time, std::span<const time_t> stamps,
                              std::optional<size_t> newest_slot_at) {
  NewRecords chosen;
  // The defaults mean "store from index 0". Leaving here also protects the front() calls below
  // from an empty run.
  if (!stored || stamps.empty()) return chosen;
  if (rule == RecordRule::by_number) {
    chosen.clock_back = stamps.front() <= newest_stored_time;
    return chosen;
  }
  while (chosen.first < stamps.size() && stamps[chosen.first] <= newest_stored_time + STAMP_TOLERANCE_S) ++chosen.first;
  // With stamps S-20, S+40, S+100 and slot index 1, the loop stops at 1 and this raises first to
  // 2.
  if (newest_slot_at && *newest_slot_at < stamps.size() && stamps[*newest_slot_at] > newest_stored_time &&
      stamps[*newest_slot_at] - newest_stored_time < SAME_SLOT_S) {
    chosen.first = std::max(chosen.first, *newest_slot_at + 1);
  }
  chosen.inside_stored = chosen.first;
  chosen.ring_newer = chosen.first == 0;
  if (chosen.ring_newer) chosen.gap = stamps.front() - newest_stored_time;
  return chosen;
}

Continuation history_choose_continuation(uint16_t last, StoredCandidate newest, StoredCandidate stored_last) {
  auto behind_last = [last](uint16_t record) {
    // Slots from record forward to last: for last 3, record 4078 is 5 behind and record 1 is 2
    // behind.
    return (last - record + HISTORY_RECORD_COUNT) % HISTORY_RECORD_COUNT;
  };
  Continuation c{RecordRule::by_number, newest.record_number, newest.time_stamp, newest.time_stamp};
  // The strict comparison keeps the newest record when both candidates are the same one.
  if (stored_last.in_slot && (!newest.in_slot || behind_last(stored_last.record_number) < behind_last(newest.record_number))) {
    c.after = stored_last.record_number;
    c.after_time = stored_last.time_stamp;
  } else if (!newest.in_slot) {
    c.rule = RecordRule::by_time;
  }
  return c;
}
