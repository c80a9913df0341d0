// The reads every backend shares: block splitting, the stable re-read, the read observer and the
// exchange gate.

#include <cstdio>
#include <cstring>

#include "platform/stop_request.h"
#include "station/station_backend.h"
#include "station/station_link.h"

namespace {

StationReadObserver* observer = nullptr;
StationExchangeGate* gate = nullptr;

// Every exchange of every read passes here, so no caller can forget the gate, and a program that
// ends on a stop ends between two exchanges: never with the console left in the middle of one.
void exchange(int address, uint8_t* block) {
  platform_stop_point();
  if (gate) gate->before_exchange();
  platform_stop_point();
  station_backend_read_block(address, block);
}

}  // namespace

void station_set_exchange_gate(StationExchangeGate* exchange_gate) { gate = exchange_gate; }

StationExchangeGate* station_exchange_gate() { return gate; }

void station_set_read_observer(StationReadObserver* read_observer) { observer = read_observer; }

StationReadObserver* station_read_observer() { return observer; }

void station_read_block(int address, uint8_t* block) { exchange(address, block); }

void station_read_block_stable(int address, uint8_t* block) {
  if (!station_backend_rereads()) {
    exchange(address, block);
    return;
  }
  // Starting from zeros lets an all-zero block through after one read.
  uint8_t previous[STATION_BLOCK_SIZE] = {};
  for (int reads = 0; reads < STATION_STABLE_READ_LIMIT; ++reads) {
    exchange(address, block);
    if (memcmp(block, previous, STATION_BLOCK_SIZE) == 0) return;
    memcpy(previous, block, STATION_BLOCK_SIZE);
  }
  char text[96];
  snprintf(text, sizeof text, "no two reads in a row agreed in %d reads", STATION_STABLE_READ_LIMIT);
  station_backend_fail(address, text);
}

void station_read(int address, uint8_t* buffer, int length, bool stable) {
  uint8_t block[STATION_BLOCK_SIZE];
  for (int offset = 0; offset < length;) {
    if (stable) {
      station_read_block_stable(address + offset, block);
    } else {
      station_read_block(address + offset, block);
    }
    const int n = length - offset < STATION_BLOCK_SIZE ? length - offset : STATION_BLOCK_SIZE;
    if (n < STATION_BLOCK_SIZE) station_backend_partial_block(n);
    memcpy(buffer + offset, block, static_cast<size_t>(n));
    offset += n;
    if (observer) observer->bytes_read(n);
  }
}
