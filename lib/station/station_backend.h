#pragma once
// What a backend of station_link.h provides to the shared reads (station_read.cpp): one attempt at
// a read exchange, and its own answers where the USB link and a memory image differ. Each
// executable links exactly one backend with the shared reads, which retry, gate and fail.

#include <cstdint>

enum class ExchangeOutcome {
  read,        // the block holds the 32 bytes
  failed,      // nothing usable came back; another attempt may succeed
  unanswered,  // failed, and the station sent nothing at all: it may have stopped answering
  impossible,  // no attempt can succeed (nothing is open): the read fails at once
};
struct ExchangeResult {
  ExchangeOutcome outcome = ExchangeOutcome::read;
  char reason[96] = {};  // what went wrong, as a phrase, for every outcome but read
};

// One attempt at a read exchange of the 32 bytes at address; block is written only when read.
ExchangeResult station_backend_exchange(int address, uint8_t* block);
// How many attempts an exchange gets before the read fails, and the pause before each retry.
int station_backend_attempts();
unsigned station_backend_retry_pause_ms();
// Whether a stable read repeats the block until two reads agree: a station may be writing it,
// an image never changes.
bool station_backend_rereads();
// A read is about to take only the first bytes of its last block.
void station_backend_partial_block(int bytes);
// No read could be completed: says so (unanswered: every attempt met silence) and ends the process.
[[noreturn]] void station_backend_fail(int address, const char* text, bool unanswered);
