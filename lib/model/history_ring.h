#pragma once
// The ring of 4080 history slots of 16 bytes that follows the fixed block, and the arithmetic on
// slot numbers. A leaf: the fixed block (the live slot's address) and the records both use it.

#include <cstdint>

constexpr unsigned HISTORY_BASE_ADDRESS = 0x100;
constexpr int HISTORY_RECORD_SIZE = 16;
constexpr int HISTORY_RECORD_COUNT = 4080;
constexpr uint16_t HISTORY_LAST_RECORD = HISTORY_RECORD_COUNT - 1;

// 0x100 + 16 * record_number.
unsigned history_record_address(uint16_t record_number);
// Neighbours in the ring: 0 follows 4079.
uint16_t history_prev_record(uint16_t record_number);
uint16_t history_next_record(uint16_t record_number);
// The slot steps after record_number in ring order (before it when steps is negative).
uint16_t history_record_after(uint16_t record_number, int64_t steps);
// How many slots first, next(first), ..., last are: 1 to 4080.
long history_records_from_to(uint16_t first, uint16_t last);
// The slot whose record starts at address; false (and record_number untouched) when the
// address is not the start of a slot.
bool history_record_number_at(unsigned address, uint16_t* record_number);
