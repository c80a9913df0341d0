#include "console/console_session.h"

#include <cstdio>
#include <string>

#include "history/clock_sync.h"
#include "console/predicted_sync.h"
#include "platform/clock_reading.h"
#include "platform/message_stream.h"

ConsoleSession::ConsoleSession() : memory_(console_memory_load(stderr)) {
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

bool ConsoleSession::synchronise(uint8_t interval, uint16_t* record_number, time_t* time_stamp) {
  std::string reason;
  if (fit_ == MemoryFit::one_read) {
    if (sync_by_prediction(timing_, interval, record_number, time_stamp, reason)) return true;
    discard(reason);
  } else if (fit_ == MemoryFit::remeasure) {
    fprintf(platform_messages(), "Watching the station's minute step where its remembered timing puts it...\n");
    if (sync_by_watching_prediction(timing_, interval, record_number, time_stamp, reason)) {
      console_memory_watched(*memory_, timing_.rhythm());
      return true;
    }
    discard(reason);
  }
  if (!clock_sync(record_number, time_stamp)) return false;
  if (timing_.rhythm().minute_known) {
    memory_ = ConsoleMemory{};
    console_memory_watched(*memory_, timing_.rhythm());
  }
  return true;
}

void ConsoleSession::save() {
  if (!memory_ || !timing_.rhythm().minute_known || save_failed_) return;
  memory_->rhythm = timing_.rhythm();
  memory_->clock = platform_clock_reading();
  save_failed_ = !console_memory_save(*memory_, stderr);
}
