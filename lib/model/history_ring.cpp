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

bool history_record_number_at(unsigned address, uint16_t* record_number) {
  if (address < HISTORY_BASE_ADDRESS || (address - HISTORY_BASE_ADDRESS) % HISTORY_RECORD_SIZE != 0) return false;
  unsigned slot = (address - HISTORY_BASE_ADDRESS) / HISTORY_RECORD_SIZE;
  if (slot > HISTORY_LAST_RECORD) return false;
  *record_number = static_cast<uint16_t>(slot);
  return true;
}
