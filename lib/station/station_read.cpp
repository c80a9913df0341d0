// The reads every backend shares: block splitting, the stable re-read, the retries, the read
// observer and the exchange gate.

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "platform/stop_request.h"
#include "station/station_backend.h"
#include "station/station_link.h"

namespace {

StationReadObserver* observer = nullptr;
StationExchangeGate* gate = nullptr;

// Every attempt of every exchange passes here, so no caller can forget the gate, and a retry keeps
// off the same moments as the first attempt. A program that ends on a stop ends between two
// exchanges, never with the console left in the middle of one. Returns when the gate let the first
// attempt through.
int64_t exchange(int address, uint8_t* block) {
  const int attempts = station_backend_attempts();
  bool every_attempt_unanswered = true;
  ExchangeResult result;
  int64_t started_ms = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) platform_sleep_ms(station_backend_retry_pause_ms());
    platform_stop_point();
    if (gate) gate->before_exchange();
    platform_stop_point();
    if (attempt == 1) started_ms = platform_clock().now_ms();
    result = station_backend_exchange(address, block);
    if (result.outcome == ExchangeOutcome::read) return started_ms;
    if (result.outcome == ExchangeOutcome::impossible) station_backend_fail(address, result.reason, false);
    every_attempt_unanswered = every_attempt_unanswered && result.outcome == ExchangeOutcome::unanswered;
  }
  // An exchange a stop signal broke off is not a station fault.
  platform_stop_point();
  char text[160];
  snprintf(text, sizeof text, "%s (%d attempts)", result.reason, attempts);
  station_backend_fail(address, text, every_attempt_unanswered);
}

// Returns when its first exchange was let through.
int64_t read_block_stable(int address, uint8_t* block) {
  if (!station_backend_rereads()) return exchange(address, block);
  // Starting from zeros lets an all-zero block through after one read.
  uint8_t previous[STATION_BLOCK_SIZE] = {};
  int64_t started_ms = 0;
  for (int reads = 0; reads < STATION_STABLE_READ_LIMIT; ++reads) {
    const int64_t exchange_ms = exchange(address, block);
    if (reads == 0) started_ms = exchange_ms;
    if (memcmp(block, previous, STATION_BLOCK_SIZE) == 0) return started_ms;
    memcpy(previous, block, STATION_BLOCK_SIZE);
  }
  char text[96];
  snprintf(text, sizeof text, "no two reads in a row agreed in %d reads", STATION_STABLE_READ_LIMIT);
  station_backend_fail(address, text, false);
}

}  // namespace

void station_set_exchange_gate(StationExchangeGate* exchange_gate) { gate = exchange_gate; }

StationExchangeGate* station_exchange_gate() { return gate; }

void station_set_read_observer(StationReadObserver* read_observer) { observer = read_observer; }

StationReadObserver* station_read_observer() { return observer; }

void station_read_block(int address, uint8_t* block) { exchange(address, block); }

void station_read_block_stable(int address, uint8_t* block) { read_block_stable(address, block); }

StationReadSpan station_read(int address, uint8_t* buffer, int length, bool stable) {
  uint8_t block[STATION_BLOCK_SIZE];
  std::optional<int64_t> started_ms;
  for (int offset = 0; offset < length;) {
    const int64_t block_ms = stable ? read_block_stable(address + offset, block) : exchange(address + offset, block);
    if (!started_ms) started_ms = block_ms;
    const int n = length - offset < STATION_BLOCK_SIZE ? length - offset : STATION_BLOCK_SIZE;
    if (n < STATION_BLOCK_SIZE) station_backend_partial_block(n);
    memcpy(buffer + offset, block, static_cast<size_t>(n));
    offset += n;
    if (observer) observer->bytes_read(n);
  }
  const int64_t ended_ms = platform_clock().now_ms();
  return {started_ms.value_or(ended_ms), ended_ms};
}
