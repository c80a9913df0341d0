#include "console/console_session.h"

#include <cstdio>
#include <string>

#include "history/clock_sync.h"
#include "console/predicted_sync.h"
#include "history/station_reads.h"
#include "model/history_ring.h"
#include "platform/clock.h"
#include "platform/clock_reading.h"
#include "platform/message_stream.h"
#include "platform/stop_request.h"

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
  return sync_afresh();
}

SyncResult ConsoleSession::sync_afresh() {
  SyncResult result = clock_sync();
  if (result.synced() && timing_.rhythm().minute_known) {
    memory_ = ConsoleMemory{};
    console_memory_watched(*memory_, timing_.rhythm(), platform_clock_reading());
  }
  return result;
}

SyncResult ConsoleSession::synchronise_for_download(uint8_t interval) {
  confirmed_.reset();
  fresh_.reset();
  // Every minute step of a one-minute console is a log write, whose window no poll may enter
  // unseen: that console is watched before, as the watch keeps to its measured reads.
  if (fit_ != MemoryFit::one_read || interval <= 1) {
    confirmed_ = synchronise(interval);
    return *confirmed_;
  }
  SyncResult predicted = sync_by_prediction(timing_, interval);
  if (!predicted.synced()) {
    discard(predicted.reason);
    confirmed_ = sync_afresh();
    return *confirmed_;
  }
  interval_ = interval;
  provisional_ = predicted;
  // Found out during the download: the memory is set aside and the station watched at once, so the
  // rest of the download keeps to the busy moments watched, not to the memory's.
  // The sensor receive is learned again too, as a run without a memory learns it before its download.
  confirmation_.emplace(timing_, interval, [this] {
    discard(confirmation_->reason());
    fresh_ = sync_afresh();
    if (fresh_->synced()) timing_.watch_sensor();
  });
  return predicted;
}

SyncResult ConsoleSession::confirm() {
  if (confirmed_) return *confirmed_;
  if (!confirmation_) return sync_failed("nothing was synchronised");
  StepConfirmation::Outcome outcome = confirmation_->finish();
  std::string reason = confirmation_->reason();
  confirmation_polls_ = confirmation_->polls();
  confirmation_.reset();
  if (platform_stop_requested()) return *(confirmed_ = sync_failed("the run was stopped"));
  if (outcome == StepConfirmation::Outcome::missed) {
    // Nothing against the memory: the step is watched as the runs before watched it.
    const SyncResult watched = sync_by_watching_prediction(timing_, interval_);
    outcome = watched.synced() ? StepConfirmation::Outcome::confirmed : StepConfirmation::Outcome::refuted;
    reason = watched.reason;
  }
  if (outcome == StepConfirmation::Outcome::confirmed) {
    const SyncResult confirmed =
        predicted_completion(timing_.rhythm(), provisional_.record_number, provisional_.time_stamp);
    if (confirmed.synced()) {
      console_memory_watched(*memory_, timing_.rhythm(), platform_clock_reading());
      return *(confirmed_ = confirmed);
    }
    reason = confirmed.reason;
  }
  if (!fresh_) {
    discard(reason);
    fresh_ = sync_afresh();
  }
  const SyncResult fresh = *fresh_;
  confirmed_ = fresh.synced() ? completion_from(fresh, provisional_.record_number) : fresh;
  if (confirmed_->synced() && confirmed_->time_stamp != provisional_.time_stamp) {
    char text[TIME_TEXT_SIZE];
    platform_format_time(confirmed_->time_stamp, text);
    fprintf(platform_messages(), "Record %d was completed at %s, %+lld s from its remembered time stamp.\n",
            confirmed_->record_number, text,
            static_cast<long long>(confirmed_->time_stamp - provisional_.time_stamp));
  }
  return *confirmed_;
}

SyncResult ConsoleSession::completion_from(const SyncResult& later, uint16_t record) {
  // The records completed since, while the run downloaded and watched: a few at most.
  constexpr long SINCE_LIMIT = 60;
  const long since = history_records_from_to(record, later.record_number) - 1;
  if (since > SINCE_LIMIT) {
    return sync_failed("record " + std::to_string(later.record_number) + " is " + std::to_string(since) +
                       " records on from record " + std::to_string(record));
  }
  time_t at = later.time_stamp;
  for (uint16_t slot = later.record_number; slot != record; slot = history_prev_record(slot)) {
    at -= 60 * time_t{history_read_record(slot).sample_time};
  }
  return sync_succeeded(record, at);
}

void ConsoleSession::save() {
  // A memory still to be confirmed is kept as it was.
  if (!memory_ || !timing_.rhythm().minute_known || save_failed_ || confirmation_) return;
  // A minute step measured since the session's own watch (a long run re-measures) is the last watch,
  // with the clocks as that watch read them.
  if (timing_.rhythm().minute_measured_ms > memory_->watched_ms) {
    console_memory_watched(*memory_, timing_.rhythm(), timing_.watch_clock().value_or(platform_clock_reading()));
  }
  memory_->rhythm = timing_.rhythm();
  console_memory_take_drift(*memory_, timing_.rhythm());
  save_failed_ = !console_memory_save(*memory_, platform_messages());
}
