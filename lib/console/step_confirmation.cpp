#include "console/step_confirmation.h"

#include <utility>

#include "console/predicted_sync.h"
#include "history/console_observer.h"
#include "history/station_reads.h"
#include "platform/clock.h"
#include "platform/stop_request.h"

namespace {

constexpr int64_t POLL_MS = 250;
// Two polls further apart than this (held up at the gate) place the step too loosely for a stamp.
constexpr int64_t BRACKET_LIMIT_MS = 1'500;
// Steps chosen before the watch is left to the one made after the download.
constexpr int CHOICES_LIMIT = 8;
// Kept from the log writes beyond the polls' reach until the step is seen: a memory a few seconds
// off still keeps the download out of the first log write's window, for a few seconds' pause.
constexpr int64_t UNCONFIRMED_MARGIN_MS = 3'000;

int64_t now_ms() { return platform_clock().now_ms(); }

}  // namespace

StepConfirmation::StepConfirmation(ConsoleTiming& timing, uint8_t interval, std::function<void()> on_refuted)
    : timing_(timing), interval_(interval), on_refuted_(std::move(on_refuted)), gate_scope_(this) {
  choose_step();
  // Until the step is seen, the memory places it only as well as the polls look for it, and a few
  // seconds more: the gate keeps the download's exchanges that much further from the log writes
  // too, so a memory found wrong at the polls has not led the download into a log write's window.
  ConsoleRhythm r = timing_.rhythm();
  const int64_t u = rhythm_minute_uncertainty(r, step_ms_);
  if (reach_ms_ > u) r.minute_uncertainty_ms += reach_ms_ - u;
  r.minute_uncertainty_ms += UNCONFIRMED_MARGIN_MS;
  timing_.set_rhythm(r);
}

void StepConfirmation::refute(std::string reason) {
  outcome_ = Outcome::refuted;
  reason_ = std::move(reason);
  if (on_refuted_) on_refuted_();
}

void StepConfirmation::choose_step() {
  before_seen_ms_.reset();
  const WatchedStep watched = predicted_step_to_watch(timing_.rhythm(), interval_, now_ms());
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

bool StepConfirmation::late(int64_t start) {
  // Held up past the step's first poll (a watch before the download) or between two polls: the
  // step can no longer be placed, which says nothing against the memory; the next one is watched.
  const bool first_late = !before_seen_ms_ && start >= step_ms_ - reach_ms_ + POLL_MS;
  const bool gap = before_seen_ms_ && start - *before_seen_ms_ > BRACKET_LIMIT_MS;
  if (!first_late && !gap) return false;
  if (++chosen_ >= CHOICES_LIMIT) {
    outcome_ = Outcome::missed;
  } else {
    choose_step();
  }
  return true;
}

void StepConfirmation::poll() {
  if (late(now_ms())) return;
  polling_ = true;
  const int64_t start = now_ms();
  uint8_t count = 0;
  {
    // The polls are the check: the observer does not learn from them.
    ConsoleObserverScope aside(nullptr);
    count = history_read_record(slot_).sample_time;
  }
  const int64_t end = now_ms();
  polling_ = false;
  ++polls_;
  if (count == before_) {
    before_seen_ms_ = start;
    next_poll_ms_ = end + POLL_MS;
    if (end > step_ms_ + reach_ms_) refute("its minute did not step within " + std::to_string(reach_ms_) + " ms of its prediction");
    return;
  }
  if (count == after_ && !before_seen_ms_) {
    // Stepped already at a look on time: earlier than the memory allows.
    refute("its minute stepped more than " + std::to_string(reach_ms_) + " ms before its prediction");
    return;
  }
  if (count != after_) {
    refute("it shows " + predicted_step_seen(slot_, count) + " around its minute step, expected " +
           predicted_step_seen(slot_, before_) + " then " + std::to_string(after_));
    return;
  }
  if (end - *before_seen_ms_ > BRACKET_LIMIT_MS) {
    // The read itself took long: too loose to stamp by.
    if (++chosen_ >= CHOICES_LIMIT) {
      outcome_ = Outcome::missed;
    } else {
      choose_step();
    }
    return;
  }
  ConsoleRhythm r = timing_.rhythm();
  rhythm_take_minute_step(r, *before_seen_ms_, end, slot_, static_cast<uint8_t>(after_));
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
