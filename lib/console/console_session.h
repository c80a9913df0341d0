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
#include "console/step_confirmation.h"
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
  // The same for a run that downloads before it stamps: a memory read once is confirmed by polls
  // around one predicted minute step made between the download's exchanges, instead of a watch
  // before it, so until confirm() the result is the memory's. Nothing is stamped before.
  SyncResult synchronise_for_download(uint8_t interval);
  // The synchronised record's completion, confirmed: the memory's, measured afresh, when its minute
  // step came where predicted (waited for here when the download ended first); else the memory set
  // aside with the usual line and the step watched as without one, the record's completion walked
  // back from the one that watch finds. Failed as a synchronisation fails; the same when asked again.
  SyncResult confirm();
  // The live-record reads the confirmation made, during the download and after it.
  long confirmation_polls() const { return confirmation_polls_; }
  // Keeps the rhythm learned for the next run; nothing when there is none. A memory that cannot be
  // written is named on the message stream once.
  void save();

 private:
  ConsoleSession();
  void discard(const std::string& reason);
  SyncResult sync_afresh();
  SyncResult completion_from(const SyncResult& later, uint16_t record);

  ConsoleTiming timing_;
  std::optional<ConsoleMemory> memory_;
  MemoryFit fit_ = MemoryFit::discard;
  bool save_failed_ = false;
  uint8_t interval_ = 0;
  SyncResult provisional_;
  std::optional<SyncResult> confirmed_;
  std::optional<SyncResult> fresh_;  // the watch made when the memory was set aside during the download
  long confirmation_polls_ = 0;
  // After timing_, which it stands in front of as the exchange gate.
  std::optional<StepConfirmation> confirmation_;
};
