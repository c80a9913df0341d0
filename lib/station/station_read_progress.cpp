/*
 * Turns the byte counts of a station read into whole units on a progress line, which is cleared on
 * failure and on destruction.
 */
#include "station/station_read_progress.h"

StationReadProgress::StationReadProgress(const char* what, const char* unit, long total, int bytes_per_unit)
    : line_(what, unit, total), bytes_per_unit_(bytes_per_unit), scope_(this) {}

StationReadProgress::~StationReadProgress() { line_.clear(); }

void StationReadProgress::bytes_read(int bytes) {
  bytes_ += bytes;
  // Integer division: a unit counts only once all its bytes are in.
  line_.update(bytes_ / bytes_per_unit_);
}

// The failure message then starts on a clean line.
void StationReadProgress::failing() { line_.clear(); }
