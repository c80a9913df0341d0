#pragma once
// Synchronisation with the station's running clock: the live record's minute count is polled
// until it steps, which fixes the completion time of one record.

#include <cstdint>
#include <ctime>

constexpr unsigned CLOCK_SYNC_POLL_MS = 2000;
constexpr int CLOCK_SYNC_MAX_RETRY = 5;
// Polls of one live record without a step before the station counts as stopped: the count steps
// once a minute, so three minutes of polls is more than any working station needs.
constexpr int CLOCK_SYNC_POLL_LIMIT = 90;

// True with both outputs set on success; false with the outputs untouched on failure. An attempt
// that finds the live record already complete starts the next one, up to CLOCK_SYNC_MAX_RETRY more.
bool clock_sync(uint16_t* record_number, time_t* time_stamp);
