/*
 * Converts between slot numbers and addresses and steps or counts round the ring, keeping no
 * state.
 */
#include "model/history_ring.h"

unsigned history_record_address(uint16_t record_number) {
  return HISTORY_BASE_ADDRESS + unsigned{HISTORY_RECORD_SIZE} * record_number;
}

uint16_t history_prev_record(uint16_t record_number) {
  return record_number == 0 ? HISTORY_LAST_RECORD : static_cast<uint16_t>(record_number - 1);
}

uint16_t history_next_record(uint16_t record_number) {
  return record_number >= HISTORY_LAST_RECORD ? 0 : static_cast<uint16_t>(record_number + 1);
}

uint16_t history_record_after(uint16_t record_number, int64_t steps) {
  const int64_t n = HISTORY_RECORD_COUNT;
  // % keeps the sign of the dividend, hence the second round: 5 - 10 = -5 becomes 4075.
  return static_cast<uint16_t>(((record_number + steps) % n + n) % n);
}

long history_records_from_to(uint16_t first, uint16_t last) {
  // Adding the ring size keeps the difference from going negative: 4000 to 10 gives 90 + 1 = 91.
  return (last + HISTORY_RECORD_COUNT - first) % HISTORY_RECORD_COUNT + 1;
}

bool history_record_number_at(unsigned address, uint16_t* record_number) {
  // The base is compared first because the unsigned subtraction would wrap below it.
  if (address < HISTORY_BASE_ADDRESS || (address - HISTORY_BASE_ADDRESS) % HISTORY_RECORD_SIZE != 0) return false;
  unsigned slot = (address - HISTORY_BASE_ADDRESS) / HISTORY_RECORD_SIZE;
  if (slot > HISTORY_LAST_RECORD) return false;
  *record_number = static_cast<uint16_t>(slot);
  return true;
}
