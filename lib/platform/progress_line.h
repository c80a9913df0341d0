#pragma once
// One line on standard error that shows how far a long job has got, redrawn in place, for a person
// at a terminal. Pure presentation: where standard error is not a terminal (cron, pipes, tests) it
// writes nothing at all. Time comes from the platform clock, so a virtual clock drives it in tests.

#include <cstdint>
#include <cstdio>

// At most this often, so a fast job costs nothing and a slow one is still seen to move; a job that
// ends sooner never shows the line.
constexpr int PROGRESS_REDRAW_MS = 200;

class ProgressLine {
 public:
  // what: the job, e.g. "Reading memory"; unit: what total counts, e.g. "blocks".
  ProgressLine(const char* what, const char* unit, long total);
  // On stream, treated as a terminal of width columns (0: unknown) when terminal is set.
  ProgressLine(const char* what, const char* unit, long total, FILE* stream, bool terminal, int columns);
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // done of total units finished; redraws when the last drawing is old enough.
  void update(long done);
  // Erases the line, if one is drawn, and leaves the cursor at the start of the line.
  void clear();

 private:
  void draw(long done, int64_t now);

  const char* what_;
  const char* unit_;
  long total_;
  FILE* stream_;
  bool terminal_;
  int columns_;
  int64_t started_ms_;
  int64_t drawn_ms_;
  bool shown_ = false;
};
