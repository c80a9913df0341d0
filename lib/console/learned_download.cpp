#include "console/learned_download.h"

#include <algorithm>

#include "history/station_reads.h"
#include "model/history_ring.h"
#include "platform/clock.h"
#include "station/station_link.h"

namespace {

// How many pointer moves from live the station needs to start writing slot.
long moves_to(uint16_t live, uint16_t slot) {
  return (long{slot} - long{live} + HISTORY_RECORD_COUNT) % HISTORY_RECORD_COUNT;
}

// How many records of set, read from now on, lead it with slots the station has started anew since
// the ring read that gave live_at_plan, or may be starting now once it has moved on since: the ring
// read that gave live_now came right before. The rest are read well ahead of it, which needs an
// interval a slot.
size_t overwritten_prefix(const HistorySet& set, uint16_t live_at_plan, uint16_t live_now) {
  const long moved = moves_to(live_at_plan, live_now);
  if (moved == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    const long to = moves_to(live_at_plan, set[i].record_number);
    if (to >= 1 && to <= moved + 1) n = i + 1;
  }
  return n;
}

// The ring read and the watch are not the download: whoever counts its bytes (a progress line)
// does not see them.
uint16_t live_slot() {
  const StationReadObserverScope quiet(nullptr);
  return ring_state_read().live;
}

}  // namespace

LearnedDownload console_load_learning(ConsoleTiming& timing, uint16_t first, uint16_t last, long exchanges) {
  LearnedDownload out;
  const int64_t watch_ms = timing.longest_prepare_ms(exchanges);
  if (watch_ms == 0) {
    out.set = history_load_range(first, last);
    return out;
  }
  const uint16_t live = live_slot();
  const long count = history_records_from_to(first, last);
  const int64_t period_ms = std::max<int64_t>(MINUTE_MS, rhythm_log_period_ms(timing.rhythm()));
  // Every move the watch may see, and one that may be under way now.
  const long moves = static_cast<long>(watch_ms / period_ms) + 2;
  long early = 0;
  while (early < count) {
    const long to = moves_to(live, history_record_after(first, early));
    if (to < 1 || to > moves) break;
    ++early;
  }
  HistorySet set;
  if (early > 0) {
    set = history_load_range(first, history_record_after(first, early - 1));
    if (set.empty()) return out;
  }
  // The watch ends before the station can reach the first slot left for after it.
  const int64_t until_ms = platform_clock().now_ms() + (moves - 1) * period_ms;
  {
    const StationReadObserverScope quiet(nullptr);
    timing.prepare_for(exchanges, until_ms);
  }
  size_t gone = 0;
  if (early < count) {
    // Overwritten all the same (a watch or a process held up for longer than planned): what was
    // read before them cannot be stamped across them, and goes with them.
    const uint16_t live_now = live_slot();
    HistorySet rest = history_load_range(history_record_after(first, early), last);
    if (rest.empty()) return out;
    const size_t rest_gone = overwritten_prefix(rest, live, live_now);
    if (rest_gone > 0) gone = set.size() + rest_gone;
    set.insert(set.end(), rest.begin(), rest.end());
  }
  out.overwritten = static_cast<long>(gone);
  set.erase(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(gone));
  out.set = std::move(set);
  return out;
}
