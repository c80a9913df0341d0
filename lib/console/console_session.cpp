#include "console/console_session.h"

#include <cstdio>
#include <string>

#include "history/clock_sync.h"
#include "console/predicted_sync.h"
#include "platform/clock_reading.h"
#include "platform/message_stream.h"

ConsoleSession::ConsoleSession() : memory_(console_memory_load(platform_messages())) {
  if (!memory_) return;
  const MemoryVerdict verdict = console_memory_check(*memory_, platform_clock_reading());
  if (verdict.fit == MemoryFit::discard) {
    discard(verdict.reason);
    return;
  }
  fit_ = verdict.fit;
  timing_.set_rhythm(verdict.rhythm);
}

void ConsoleSession::discard(const std::string& reason) {
  fprintf(platform_messages(), "The station's remembered timing does not hold: %s.\n", reason.c_str());
  memory_.reset();
  fit_ = MemoryFit::discard;
  timing_.set_rhythm(ConsoleRhythm{});
}

SyncResult ConsoleSession::synchronise(uint8_t interval) {
  if (fit_ == MemoryFit::one_read) {
    // The one read tells a console reset or powered off since; only the minute step seen where the
    // memory puts it tells that the memory still holds to the second.
    SyncResult predicted = sync_by_prediction(timing_, interval);
    if (!predicted.synced()) discard(predicted.reason);
  } else if (fit_ == MemoryFit::remeasure) {
    fprintf(platform_messages(), "Watching the station's minute step where its remembered timing puts it...\n");
  }
  if (fit_ != MemoryFit::discard) {
    SyncResult watched = sync_by_watching_prediction(timing_, interval);
    if (watched.synced()) {
      console_memory_watched(*memory_, timing_.rhythm(), platform_clock_reading());
      return watched;
    }
    discard(watched.reason);
  }
  SyncResult result = clock_sync();
  if (result.synced() && timing_.rhythm().minute_known) {
    memory_ = ConsoleMemory{};
    console_memory_watched(*memory_, timing_.rhythm(), platform_clock_reading());
  }
  return result;
}

void ConsoleSession::save() {
  if (!memory_ || !timing_.rhythm().minute_known || save_failed_) return;
  // A minute step measured since the session's own watch (a long run re-measures) is the last watch,
  // with the clocks as that watch read them.
  if (timing_.rhythm().minute_measured_ms > memory_->watched_ms) {
    console_memory_watched(*memory_, timing_.rhythm(), timing_.watch_clock().value_or(platform_clock_reading()));
  }
  memory_->rhythm = timing_.rhythm();
  console_memory_take_drift(*memory_, timing_.rhythm());
  save_failed_ = !console_memory_save(*memory_, platform_messages());
}
