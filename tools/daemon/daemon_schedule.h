#pragma once
// The daemon's schedule: the 48-second live grid it sleeps on and the completion times its batches
// are stamped with. A run owns one, fresh at its start.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "console/console_anchor.h"
#include "console/console_session.h"
#include "history/history_set.h"

// The live schedule's step, the wait for new data's sleep and the catch-up unit after a missed slot.
constexpr int LIVE_INTERVAL_S = 48;
// Room before the first slot of a grid that starts on, or moves to, the sensor's moment: the rest of
// the pass (a notification, a watch cut short before the slot) comes first, on a slow or busy host too.
constexpr int FIRST_SLOT_LEAD_S = 12;

class DaemonSchedule {
 public:
  // From now on batches are stamped from the console's time line that anchor keeps, the sleeps
  // give it the moments to check it, and the grid follows the sensor receive as the console drifts.
  void follow_console(ConsoleAnchor& anchor) { anchor_ = &anchor; }
  // Each check of the minute step in the sleeps is a watch: session keeps it for the next run at once,
  // so a run that ends any way leaves its last watch, and its clocks, behind.
  void keep_watches(ConsoleSession& session) { session_ = &session; }
  // Sleeps until the next slot of the live grid; the first call starts the grid at once.
  void sleep_until_next_live(FILE* stream);
  // Starts the grid as the first call of sleep_until_next_live does, or, when the moment the
  // live record's readings are fresh is known (first_read_ms, unix ms), on that moment's 48-s grid:
  // its first slot at least FIRST_SLOT_LEAD_S from now and less than a slot after that. The grid then
  // follows the sensor.
  void start_live_grid(std::optional<int64_t> first_read_ms);
  // Moves the grid, once, so its slots come first_read_ms (unix ms) and every 48 s from it: a few
  // seconds after the console's sensor receive, when the live record's readings are fresh. The next
  // slot is the one of the new grid nearest the old next slot; when that would come sooner than
  // FIRST_SLOT_LEAD_S from now, nothing moves yet and a later call moves it. Once moved, later
  // calls change nothing.
  void follow_sensor(int64_t first_read_ms);
  // Once the grid follows the receive: moves it by whole seconds, the next slot by at most one, to
  // the receive as it drifts; later when the fresh readings come later, earlier when the slot would
  // still come a little more than a second after them, so that a moment on a second's edge does
  // not move it to and fro.
  void refollow_sensor(int64_t first_read_ms);
  bool follows_sensor() const { return follows_sensor_; }
  // The next slot of the grid (0 before the first call of sleep_until_next_live).
  time_t next_live_due() const { return next_live_due_; }
  // The first batch of a run ends with the synchronised record and is stamped backwards from the
  // clock time stamp. A later one ends at the completion the console's time line gives its last
  // record and is stamped backwards from it, never back to or past the last stored time stamp (a
  // record with sample_time 0 takes the one before it); a difference of more than a second from
  // the last stored stamp carried forwards is said on the message stream. Without a time line, or while it is
  // too vague, later batches continue forwards from the last stored time stamp.
  void timestamp_batch(time_t clock_time_stamp, HistorySet& batch);
  // Later batches continue from this completion time (a first pass that stored nothing).
  void continue_from(time_t stored_time_stamp);

 private:
  bool stamp_from_time_line(HistorySet& batch);

  ConsoleAnchor* anchor_ = nullptr;
  ConsoleSession* session_ = nullptr;
  time_t next_live_due_ = 0;
  time_t last_stored_time_stamp_ = 0;
  bool follows_sensor_ = false;
};
