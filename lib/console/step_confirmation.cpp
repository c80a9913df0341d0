#include "console/step_confirmation.h"

#include "console/predicted_sync.h"
#include "history/console_observer.h"
#include "history/station_reads.h"
#include "platform/clock.h"
#include "platform/stop_request.h"

namespace {

constexpr int64_t POLL_MS = 250;
// Two polls further apart than this (held up at the gate) place the step too loosely for a stamp.
constexpr int64_t BRACKET_LIMIT_MS = 1'500;

int64_t now_ms() { return platform_clock().now_ms(); }

}  // namespace

StepConfirmation::StepConfirmation(ConsoleTiming& timing, uint8_t interval) : timing_(timing), gate_scope_(this) {
  const WatchedStep watched = predicted_step_to_watch(timing.rhythm(), interval, now_ms());
  slot_ = watched.slot;
  before_ = watched.before;
  after_ = watched.after;
  step_ms_ = watched.step_ms;
  reach_ms_ = watched.reach_ms;
  next_poll_ms_ = step_ms_ - reach_ms_;
}

void StepConfirmation::before_exchange() {
  // The download's exchange waits for its moment after the poll, which keeps to the gate too.
  if (!polling_) poll_if_due();
  timing_.before_exchange();
}

void StepConfirmation::poll_if_due() {
  if (outcome_ == Outcome::pending && now_ms() >= next_poll_ms_) poll();
}

void StepConfirmation::poll() {
  polling_ = true;
  // The polls are the check: the observer does not learn from them.
  ConsoleObserverScope aside(nullptr);
  const int64_t start = now_ms();
  const uint8_t count = history_read_record(slot_).sample_time;
  const int64_t end = now_ms();
  polling_ = false;
  ++polls_;
  if (count == before_) {
    before_seen_ms_ = start;
    next_poll_ms_ = end + POLL_MS;
    if (end > step_ms_ + reach_ms_) {
      outcome_ = Outcome::refuted;
      reason_ = "its minute did not step within " + std::to_string(reach_ms_) + " ms of its prediction";
    }
    return;
  }
  if (count == after_ && !before_seen_ms_) {
    // Stepped already at the first look: earlier than the memory allows when the look came on time;
    // a look held up at the gate tells nothing of where the step was.
    if (start >= step_ms_ - reach_ms_ + POLL_MS) {
      outcome_ = Outcome::missed;
    } else {
      outcome_ = Outcome::refuted;
      reason_ = "its minute stepped before " + std::to_string(reach_ms_) + " ms ahead of its prediction";
    }
    return;
  }
  if (count != after_) {
    outcome_ = Outcome::refuted;
    reason_ = "it shows " + predicted_step_seen(slot_, count) + " around its minute step, expected " +
              predicted_step_seen(slot_, before_) + " then " + std::to_string(after_);
    return;
  }
  if (end - *before_seen_ms_ > BRACKET_LIMIT_MS) {
    outcome_ = Outcome::missed;
    return;
  }
  const Estimate measured = estimate_between(*before_seen_ms_, end);
  ConsoleRhythm r = timing_.rhythm();
  r.minute_step_ms = measured.at_ms;
  r.minute_uncertainty_ms = measured.uncertainty_ms;
  r.minute_measured_ms = end;
  r.live_slot = slot_;
  r.live_count = static_cast<uint8_t>(after_);
  timing_.set_rhythm(r);
  outcome_ = Outcome::confirmed;
}

StepConfirmation::Outcome StepConfirmation::finish() {
  while (outcome_ == Outcome::pending) {
    if (platform_stop_requested()) {
      outcome_ = Outcome::missed;
      break;
    }
    const int64_t now = now_ms();
    if (now < next_poll_ms_) platform_sleep_ms(static_cast<unsigned>(next_poll_ms_ - now));
    // Through the gate, as the download's polls were.
    timing_.wait_until_free();
    poll();
  }
  return outcome_;
}
