#pragma once
// What the programs read from the station, decoded: the loaders over the station link
// (station/station_link.h) and the pure decoders of the model. A read that fails ends the
// process through the link's fatal path.

#include <cstdint>

#include "model/fixed_block.h"
#include "model/history_record.h"
#include "model/ring_state.h"

// Reads the three ranges of the fixed block (not stable) and decodes them. A header other than
// 0x55 0xAA is reported on standard output, and the values decoded all the same are returned.
DeviceConfig config_load();
// As config_load, but every block read until two reads agree, as the history is read, so that a
// damaged answer of the console is not taken for its settings. False when the header is still not
// 0x55 0xAA (reported as config_load reports it); config holds what was decoded all the same.
bool config_load_stable(DeviceConfig& config);
// The sampling interval in minutes (one stable read of address 16).
uint8_t config_read_interval();
// One stable read of addresses 27 to 31. When the live address is not a history slot, nothing can
// be downloaded safely: the read counts as failed and ends the process with a message.
RingState ring_state_read();
// Reads one slot with the stable read and decodes it, stamped with the time the read began.
// A number above 4079 names no slot: nothing is read and a zero record is returned.
HistoryRecord history_read_record(uint16_t record_number);
