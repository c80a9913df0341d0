#pragma once
// Synchronisation with the station's running clock: the live record's minute count is polled
// until it steps, which fixes the completion time of one record.

#include <cstdint>
#include <ctime>
#include <string>

constexpr unsigned CLOCK_SYNC_POLL_MS = 2000;
// A live record found complete is the console's pointer not yet moved on: attempts go on, one poll
// period apart, for as long as a console may take to move it.
constexpr int64_t CLOCK_SYNC_OBSOLETE_LIMIT_MS = 30'000;
// Polls of one live record without a step before the station counts as stopped: the count steps
// once a minute, so three minutes of polls is more than any working station needs.
constexpr int CLOCK_SYNC_POLL_LIMIT = 90;

enum class SyncOutcome { synced, failed };
// What a synchronisation came to: synced, the record completed last and the moment of its
// completion; failed, why, as a phrase.
struct SyncResult {
  SyncOutcome outcome = SyncOutcome::failed;
  uint16_t record_number = 0;
  time_t time_stamp = 0;
  std::string reason;

  bool synced() const { return outcome == SyncOutcome::synced; }
};
SyncResult sync_succeeded(uint16_t record_number, time_t time_stamp);
SyncResult sync_failed(std::string reason);

// Polls the live record until its minute count steps. An attempt that finds the live record
// already complete starts the next one a poll period later, for up to CLOCK_SYNC_OBSOLETE_LIMIT_MS.
// What it sees of the minute step goes to the console observer (console_observer.h), when one is
// installed.
SyncResult clock_sync();
