#include "station/usb_station_link.h"

#include <hidapi.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/fatal.h"
#include "platform/stop_request.h"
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

// What went wrong in the last failed exchange, for the message when every attempt failed.
char failure[96];
// Whether the last failed exchange waited in vain for a report: a station that stopped answering.
bool timed_out = false;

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

// One command and its four reports; block is written only when all 32 bytes arrived.
bool exchange(int address, uint8_t* block) {
  const unsigned char high = static_cast<unsigned char>((address >> 8) & 0xFF);
  const unsigned char low = static_cast<unsigned char>(address & 0xFF);
  const unsigned char command[STATION_REPORT_SIZE] = {0x00, 0xA1, high, low, 0x20, 0xA1, high, low, 0x20};
  drain_reports();
  timed_out = false;
  if (hid_write(station, command, sizeof command) != STATION_REPORT_SIZE) {
    snprintf(failure, sizeof failure, "the read command could not be sent");
    return false;
  }
  uint8_t received[STATION_BLOCK_SIZE];
  unsigned char report[STATION_REPORT_SIZE];
  memset(report, 0, sizeof report);
  for (int i = 0; i < REPORTS_PER_BLOCK; ++i) {
    int got = hid_read_timeout(station, report, sizeof report, STATION_READ_TIMEOUT_MS);
    if (got < 0) {
      snprintf(failure, sizeof failure, "report %d of %d could not be read", i + 1, REPORTS_PER_BLOCK);
      return false;
    }
    if (got == 0) {
      timed_out = true;
      snprintf(failure, sizeof failure, "report %d of %d did not arrive within %d ms", i + 1, REPORTS_PER_BLOCK,
               STATION_READ_TIMEOUT_MS);
      return false;
    }
    if (got < REPORT_DATA_SIZE) {
      snprintf(failure, sizeof failure, "report %d of %d gave %d of %d bytes", i + 1, REPORTS_PER_BLOCK, got,
               REPORT_DATA_SIZE);
      return false;
    }
    memcpy(received + REPORT_DATA_SIZE * i, report, REPORT_DATA_SIZE);
  }
  memcpy(block, received, STATION_BLOCK_SIZE);
  return true;
}

}  // namespace

bool station_open() {
  if (station_lock() != StationLock::taken) return false;
  station = hid_open(STATION_VENDOR_ID, STATION_PRODUCT_ID, nullptr);
  if (station == nullptr) {
    // The first line is the one scripts look for; the rest says what to check.
    fprintf(stderr,
            "Failed to open device.\n"
            "Looked for USB id %04x:%04x. A user other than root needs the udev rule installed:\n"
            "copy %s to /etc/udev/rules.d/ and follow its comments.\n",
            STATION_VENDOR_ID, STATION_PRODUCT_ID, QM4270_UDEV_RULE);
    return false;
  }
  return true;
}

void station_close() {
  if (station == nullptr) return;
  hid_close(station);
  station = nullptr;
}

namespace {

[[noreturn]] void fail(int address, const char* text, bool unanswered) {
  if (StationReadObserver* observer = station_read_observer()) observer->failing();
  station_close();
  platform_fatal("Station read at address 0x%04X failed: %s.\n%s", address & 0xFFFF, text,
                 unanswered ? LOCKED_CONSOLE_HINT : "");
}

}  // namespace

void station_backend_fail(int address, const char* text) { fail(address, text, false); }

bool station_backend_rereads() { return true; }

void station_backend_partial_block(int) {}

void station_backend_read_block(int address, uint8_t* block) {
  if (station == nullptr) station_backend_fail(address, "the station is not open");
  bool every_attempt_timed_out = true;
  for (int attempt = 1; attempt <= STATION_EXCHANGE_ATTEMPTS; ++attempt) {
    // A retry is an exchange like the first, and keeps off the same moments.
    if (attempt > 1) {
      platform_sleep_ms(RETRY_PAUSE_MS);
      if (StationExchangeGate* gate = station_exchange_gate()) gate->before_exchange();
      // An exchange a stop signal broke off is not a station fault.
      platform_stop_point();
    }
    if (exchange(address, block)) return;
    every_attempt_timed_out = every_attempt_timed_out && timed_out;
  }
  platform_stop_point();
  char text[160];
  snprintf(text, sizeof text, "%s (%d attempts)", failure, STATION_EXCHANGE_ATTEMPTS);
  fail(address, text, every_attempt_timed_out);
}
