#pragma once
// What a backend of station_link.h provides to the shared reads (station_read.cpp): one read
// exchange, and its own answers where the USB link and a memory image differ. Each executable
// links exactly one backend with the shared reads.

#include <cstdint>

// One read exchange: the 32 bytes at address. Returns only with the block filled.
void station_backend_read_block(int address, uint8_t* block);
// Whether a stable read repeats the block until two reads agree: a station may be writing it,
// an image never changes.
bool station_backend_rereads();
// A read is about to take only the first bytes of its last block.
void station_backend_partial_block(int bytes);
// No stable read could be completed: says so and ends the process.
[[noreturn]] void station_backend_fail(int address, const char* text);
