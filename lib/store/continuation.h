#pragma once
// Where a download continues in what the database holds for a station: the newest stored record by
// time stamp and the one stored last, told apart after the computer's clock was set back, and
// matched against the station's slots (model/ring_state.h decides).

#include <cstdint>

#include "model/ring_state.h"
#include "store/db_status.h"

enum class SlotCheck {
  read_slots,        // read both records' slots on the station and compare
  trust_stored_last, // the caller stored the last record itself, this run: continue after it
};

// For a station with stored records and a download up to last. The newest time stamp and the stamps
// are true instants whatever the column types and the session's time zone. sql_error or bad_data
// after the store's report.
DbStatus db_find_continuation(int station_id, uint16_t last, SlotCheck check, Continuation& out);
