#pragma once
// A program's dealings with the console's timing from its first exchange to its end: the
// remembered rhythm loaded, and believed as far as it still fits (console_memory.h), so every
// exchange keeps off the busy moments it predicts; the clock synchronisation by one read and a
// short watch around the prediction, or by watching the minute step as with no memory; and what
// was learned kept for the next run.

#include <cstdint>
#include <ctime>
#include <optional>

#include "console/console_memory.h"
#include "console/console_timing.h"
#include "history/clock_sync.h"

class ConsoleSession {
 public:
  // Loads the memory (a line on the message stream when it is unreadable, damaged or foreign) and,
  // when the computer's clocks say it may still hold, gives its rhythm to the exchange gate, which
  // keeps every exchange off the console's busy moments for as long as the session lives.
  [[nodiscard]] static ConsoleSession begin() { return ConsoleSession(); }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  ConsoleTiming& timing() { return timing_; }

  // The clock synchronisation of clock_sync.h, with the same results, on a console of this interval.
  SyncResult synchronise(uint8_t interval);
  // Keeps the rhythm learned for the next run; nothing when there is none. A memory that cannot be
  // written is named on the message stream once.
  void save();

 private:
  ConsoleSession();
  void discard(const std::string& reason);

  ConsoleTiming timing_;
  std::optional<ConsoleMemory> memory_;
  MemoryFit fit_ = MemoryFit::discard;
  bool save_failed_ = false;
};
