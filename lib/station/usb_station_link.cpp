#include "station/usb_station_link.h"

#include <hidapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/fatal.h"
#include "station/station_access.h"
#include "station/station_backend.h"
#include "station/station_link.h"
#include "station/station_lock.h"

#ifndef QM4270_UDEV_RULE
#error "QM4270_UDEV_RULE comes from the build: where the udev rule is installed"
#endif

namespace {

hid_device* station = nullptr;

constexpr int REPORT_DATA_SIZE = 8;
constexpr int REPORTS_PER_BLOCK = STATION_BLOCK_SIZE / REPORT_DATA_SIZE;
// Long enough for a stalled station to settle, short enough not to matter on a full dump.
constexpr unsigned RETRY_PAUSE_MS = 20;

// Said after the failure when no attempt was answered: the computer cannot clear that, the owner can.
constexpr const char* LOCKED_CONSOLE_HINT =
    "The weather station stopped answering: its console may have locked up on USB, which these consoles\n"
    "do now and then. It goes on working, but answers again only after its power has been removed:\n"
    "take out its batteries and unplug its USB cable for a few seconds, then run the program again.\n";


// Reports queued before a command belong to exchanges given up earlier: a late answer reaches
// the retry that replaced it and leaves the retry's own answer queued (a short report leaves the
// rest of its answer). Read as the answer to the next command they would pass for its block, so
// every command goes out on an empty queue; the limit covers an answer for every attempt.
void drain_reports() {
  unsigned char junk[STATION_REPORT_SIZE];
  for (int i = 0; i < STATION_EXCHANGE_ATTEMPTS * REPORTS_PER_BLOCK; ++i) {
    if (hid_read_timeout(station, junk, sizeof junk, 0) <= 0) return;
  }
}

ExchangeResult failed(ExchangeOutcome outcome, const char* format, ...) __attribute__((format(printf, 2, 3)));
ExchangeResult failed(ExchangeOutcome outcome, const char* format, ...) {
  ExchangeResult result;
  result.outcome = outcome;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(result.reason, sizeof result.reason, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace

// One command and its four reports; block is written only when all 32 bytes arrived.
ExchangeResult station_backend_exchange(int address, uint8_t* block) {
  if (station == nullptr) return failed(ExchangeOutcome::impossible, "the station is not open");
  const unsigned char high = static_cast<unsigned char>((address >> 8) & 0xFF);
  const unsigned char low = static_cast<unsigned char>(address & 0xFF);
  const unsigned char command[STATION_REPORT_SIZE] = {0x00, 0xA1, high, low, 0x20, 0xA1, high, low, 0x20};
  drain_reports();
  if (hid_write(station, command, sizeof command) != STATION_REPORT_SIZE) {
    return failed(ExchangeOutcome::failed, "the read command could not be sent");
  }
  uint8_t received[STATION_BLOCK_SIZE];
  unsigned char report[STATION_REPORT_SIZE];
  memset(report, 0, sizeof report);
  for (int i = 0; i < REPORTS_PER_BLOCK; ++i) {
    int got = hid_read_timeout(station, report, sizeof report, STATION_READ_TIMEOUT_MS);
    if (got < 0) return failed(ExchangeOutcome::failed, "report %d of %d could not be read", i + 1, REPORTS_PER_BLOCK);
    if (got == 0) {
      return failed(ExchangeOutcome::unanswered, "report %d of %d did not arrive within %d ms", i + 1,
                    REPORTS_PER_BLOCK, STATION_READ_TIMEOUT_MS);
    }
    if (got < REPORT_DATA_SIZE) {
      return failed(ExchangeOutcome::failed, "report %d of %d gave %d of %d bytes", i + 1, REPORTS_PER_BLOCK, got,
                    REPORT_DATA_SIZE);
    }
    memcpy(received + REPORT_DATA_SIZE * i, report, REPORT_DATA_SIZE);
  }
  memcpy(block, received, STATION_BLOCK_SIZE);
  return {};
}

bool station_open() {
  if (station_lock() != StationLock::taken) return false;
  station = hid_open(STATION_VENDOR_ID, STATION_PRODUCT_ID, nullptr);
  if (station == nullptr) {
    // The first line is the one scripts look for; the rest says what to check.
    fprintf(stderr, "Failed to open device.\n%s", station_absent_hint(station_access_now(), QM4270_UDEV_RULE).c_str());
    return false;
  }
  return true;
}

void station_close() {
  if (station == nullptr) return;
  hid_close(station);
  station = nullptr;
}

void station_backend_fail(int address, const char* text, bool unanswered) {
  if (StationReadObserver* observer = station_read_observer()) observer->failing();
  station_close();
  platform_fatal("Station read at address 0x%04X failed: %s.\n%s", address & 0xFFFF, text,
                 unanswered ? LOCKED_CONSOLE_HINT : "");
}

int station_backend_attempts() { return STATION_EXCHANGE_ATTEMPTS; }

unsigned station_backend_retry_pause_ms() { return RETRY_PAUSE_MS; }

bool station_backend_rereads() { return true; }

void station_backend_partial_block(int) {}
