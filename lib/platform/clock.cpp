#include "platform/clock.h"

#include <cerrno>

#include "platform/stop_request.h"

namespace {

class RealClock : public Clock {
 public:
  int64_t now_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  }
  void sleep_ms(unsigned ms) override {
    if (platform_stop_signals_caught()) {
      platform_sleep_until_stop(ms);
      return;
    }
    sleep_through_stop_ms(ms);
  }
  void sleep_through_stop_ms(unsigned ms) override {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

RealClock real_clock;
Clock* current = &real_clock;

}  // namespace

Clock& platform_clock() { return *current; }

void platform_set_clock(Clock* clock) { current = clock ? clock : &real_clock; }

time_t platform_time() {
  int64_t ms = current->now_ms();
  // Floor, so a time just before the epoch does not round up into it.
  return static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

void platform_sleep_ms(unsigned ms) { current->sleep_ms(ms); }

void platform_sleep_through_stop_ms(unsigned ms) { current->sleep_through_stop_ms(ms); }

void platform_format_time(time_t t, char (&text)[TIME_TEXT_SIZE]) {
  tm local{};
  if (localtime_r(&t, &local) == nullptr || strftime(text, TIME_TEXT_SIZE, "%c", &local) == 0) {
    text[0] = '\0';
  }
}
