#pragma once
// What the history download tells about the console as it reads it, for whoever learns the
// console's rhythm from it (console_timing.h). Every time is on the computer's clock in unix ms; a
// read is known to have seen the station at some moment from its start to its end.

#include <cstdint>

class ConsoleObserver {
 public:
  virtual ~ConsoleObserver() = default;
  // The ring state was read: live is the slot the station is filling.
  virtual void ring_read(uint16_t live, int64_t start_ms, int64_t end_ms) = 0;
  // A history slot's 16 bytes were read.
  virtual void record_read(uint16_t slot, const uint8_t* raw, int64_t start_ms, int64_t end_ms) = 0;
  // The clock synchronisation saw the live slot's minute count step to count, later than
  // after_ms and no later than by_ms; interval is the console's, in minutes.
  virtual void minute_step(uint16_t live, uint8_t count, uint8_t interval, int64_t after_ms, int64_t by_ms) = 0;
};

// Installs observer for the reads that follow (nullptr: none). The caller keeps ownership.
void history_set_console_observer(ConsoleObserver* observer);
ConsoleObserver* history_console_observer();

// Installs an observer (nullptr: none) for its lifetime, and puts back the one it replaced.
class ConsoleObserverScope {
 public:
  explicit ConsoleObserverScope(ConsoleObserver* observer) : previous_(history_console_observer()) {
    history_set_console_observer(observer);
  }
  ~ConsoleObserverScope() { history_set_console_observer(previous_); }
  ConsoleObserverScope(const ConsoleObserverScope&) = delete;
  ConsoleObserverScope& operator=(const ConsoleObserverScope&) = delete;

 private:
  ConsoleObserver* previous_;
};
