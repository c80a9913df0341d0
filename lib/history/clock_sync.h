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

// 1 with both outputs set on success; 0 with the outputs untouched on failure.
int clock_sync(uint16_t* record_number, time_t* time_stamp);
// One attempt; starts the next one itself when the live record turns out to be obsolete.
int clock_sync_attempt(uint16_t* record_number, time_t* time_stamp, int retry);
