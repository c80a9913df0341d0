#include "history/clock_sync.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "history/console_observer.h"
#include "history/station_reads.h"
#include "model/history_record.h"
#include "platform/clock.h"
#include "platform/message_stream.h"
#include "platform/stop_request.h"

namespace {

// One attempt on the live record: polls its minute count until it steps. Nothing: the live record
// was already complete.
std::optional<SyncResult> attempt(uint8_t interval) {
  const uint16_t live = ring_state_read().live;
  FILE* messages = platform_messages();
  fprintf(messages,
          "Attempting to come up with a timestamp for current record %d.\n"
          "This could take a minute...\n",
          history_prev_record(live));

  // All comparisons are on the station's own 8-bit counts, so an interval of 0 wraps as it does there.
  const uint8_t completing = static_cast<uint8_t>(interval - 1);
  uint8_t d0 = 0;
  time_t first_now = 0;
  int64_t previous_poll_ms = 0;
  ConsoleObserver* observer = history_console_observer();
  for (int poll = 0;; ++poll) {
    // Taken before the read: the read itself may take a while on a slow link.
    const time_t now = platform_time();
    const int64_t poll_ms = platform_clock().now_ms();
    const uint8_t d = history_read_record(live).sample_time;
    // The step came after the last poll that did not see it began, and before this one ended.
    auto seen_step = [&](uint16_t slot, uint8_t count) {
      if (observer) observer->minute_step(slot, count, interval, previous_poll_ms, platform_clock().now_ms());
    };
    char text[TIME_TEXT_SIZE];
    platform_format_time(now, text);
    fprintf(messages, "%s: toffset %d\n", text, d);

    if (poll == 0) {
      if (d == interval) {
        // Already complete: the station is about to move on, so start again on the new live record.
        fprintf(messages, "Record %d is obsolete. Retrying with new live record.\n", live);
        return std::nullopt;
      }
      d0 = d;
      first_now = now;
    } else if (d == interval && d0 == completing) {
      seen_step(live, d);
      return sync_succeeded(live, now);
    } else if (d > d0) {
      // The count stepped to d just now, so the live record was started d minutes ago.
      seen_step(live, d);
      return sync_succeeded(history_prev_record(live), now - SECONDS_PER_SAMPLE_MINUTE * d);
    }
    previous_poll_ms = poll_ms;

    // A program asked to stop gives up here rather than polling on without its pauses.
    if (platform_stop_requested()) return sync_failed("the program was asked to stop");
    if (poll + 1 >= CLOCK_SYNC_POLL_LIMIT) {
      const std::string reason =
          "the station's clock did not advance in " + std::to_string(static_cast<int>(now - first_now)) + " seconds";
      fprintf(messages, "The station's clock did not advance in %d seconds.\n", static_cast<int>(now - first_now));
      return sync_failed(reason);
    }
    platform_sleep_ms(CLOCK_SYNC_POLL_MS);
  }
}

}  // namespace

SyncResult sync_succeeded(uint16_t record_number, time_t time_stamp) {
  return {SyncOutcome::synced, record_number, time_stamp, {}};
}

SyncResult sync_failed(std::string reason) { return {SyncOutcome::failed, 0, 0, std::move(reason)}; }

SyncResult clock_sync() {
  int64_t first_obsolete_ms = 0;
  for (int retry = 0;; ++retry) {
    const uint8_t interval = config_read_interval();
    const int64_t started_ms = platform_clock().now_ms();
    if (std::optional<SyncResult> result = attempt(interval)) return *result;
    if (retry == 0) first_obsolete_ms = started_ms;
    // Longer than any console takes to move on: it has stopped, or its clock has.
    if (started_ms - first_obsolete_ms > CLOCK_SYNC_OBSOLETE_LIMIT_MS) {
      // Specified for standard error, whatever the message stream.
      fprintf(stderr, "Failed to sync computers clock to weatherstation after %d retries.\n", retry);
      return sync_failed("its live record stayed complete after " + std::to_string(retry) + " retries");
    }
    if (platform_stop_requested()) return sync_failed("the program was asked to stop");
    // At once it would only find the same complete record again.
    platform_sleep_ms(CLOCK_SYNC_POLL_MS);
  }
}
