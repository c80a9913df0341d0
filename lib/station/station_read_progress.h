#pragma once
// A long station read shown as a progress line on a terminal (platform/progress_line.h) for as
// long as the object lives: the station link tells it the bytes, it counts them in units.
// USB backend only; where standard error is not a terminal it shows nothing.

#include "platform/progress_line.h"
#include "station/station_link.h"

class StationReadProgress : public StationReadObserver {
 public:
  // total units of bytes_per_unit bytes each are about to be read.
  StationReadProgress(const char* what, const char* unit, long total, int bytes_per_unit);
  ~StationReadProgress() override;
  StationReadProgress(const StationReadProgress&) = delete;
  StationReadProgress& operator=(const StationReadProgress&) = delete;

  void bytes_read(int bytes) override;
  void failing() override;

 private:
  ProgressLine line_;
  int bytes_per_unit_;
  long bytes_ = 0;
  StationReadObserverScope scope_;
};
