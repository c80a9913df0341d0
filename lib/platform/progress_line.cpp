/*
 * Draws a throttled status line on a terminal: update checks the clock and hands over to draw,
 * which works out rate, percentage and time left and overwrites the previous text. The line drawn
 * last is also held in a file-wide pointer, through which a stop can erase it. The destructor runs
 * clear, which drops that pointer, so it does not outlive its object.
 */
#include "platform/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/output_order.h"
#include "platform/stop_request.h"

namespace {

struct Terminal {
  bool is_terminal;
  int columns;
};

// Asked once: standard error does not stop or start being a terminal while a program runs.
const Terminal& standard_error() {
  static const Terminal terminal = [] {
    Terminal t{isatty(STDERR_FILENO) == 1, 0};
    winsize size{};
    if (t.is_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) t.columns = size.ws_col;
    return t;
  }();
  return terminal;
}

// The line drawn now, if any: a stop clears it before its own line.
ProgressLine* shown_line = nullptr;

void clear_shown_line() {
  if (shown_line) shown_line->clear();
}

}  // namespace

ProgressLine::ProgressLine(const char* what, const char* unit, long total)
    : ProgressLine(what, unit, total, platform_progress_stream(), standard_error().is_terminal,
                   standard_error().columns) {}

ProgressLine::ProgressLine(const char* what, const char* unit, long total, FILE* stream, bool terminal,
                           int columns)
    : what_(what),
      unit_(unit),
      total_(total),
      stream_(stream),
      terminal_(terminal),
      columns_(columns),
      started_ms_(terminal ? platform_clock().now_ms() : 0),
      drawn_ms_(started_ms_) {}

void ProgressLine::update(long done) {
  if (!terminal_) return;
  const int64_t now = platform_clock().now_ms();
  // drawn_ms_ starts out equal to started_ms_, so the first drawing waits the full interval too.
  if (now - drawn_ms_ < PROGRESS_REDRAW_MS) return;
  draw(done, now);
}

void ProgressLine::draw(long done, int64_t now) {
  const double seconds = static_cast<double>(now - started_ms_) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char left[32] = "--:--";
  if (rate > 0) {
    // Adding 0.5 rounds to the nearest second: 60 units left at 100 a second take 0.6 s, shown as
    // 0:01.
    const long long remaining = static_cast<long long>(static_cast<double>(total_ - done) / rate + 0.5);
    snprintf(left, sizeof left, "%lld:%02lld", remaining / 60, remaining % 60);
  }
  // A job of no units counts as complete, which also keeps the division from zero.
  const long percent = total_ > 0 ? done * 100 / total_ : 100;
  char text[160];
  int length = snprintf(text, sizeof text, "%s: %ld of %ld %s (%ld%%), %.0f %s/s, %s left", what_, done, total_,
                        unit_, percent, rate, unit_, left);
  if (length < 0) return;
  // snprintf returns the length the whole text needed, which can exceed what the buffer holds.
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  // A line that wraps could not be redrawn in place: keep it inside the terminal.
  if (columns_ > 1 && length > columns_ - 1) length = columns_ - 1;
  fprintf(stream_, "\r%.*s\033[K", length, text);
  fflush(stream_);
  drawn_ms_ = now;
  shown_ = true;
  shown_line = this;
  platform_at_stop_end(clear_shown_line);
}

void ProgressLine::clear() {
  // Another line may have been drawn since this one; its pointer must stay.
  if (shown_line == this) shown_line = nullptr;
  if (!shown_) return;
  fputs("\r\033[K", stream_);
  fflush(stream_);
  shown_ = false;
}
