#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/stop_request.h"

namespace {

class RealClock : public Clock {
 public:
  int64_t now_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  }
  int64_t boot_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  }
  std::string boot_id() override {
    // Fixed for the life of the process, so read once.
    if (!boot_id_read_) {
      boot_id_read_ = true;
      if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
        char line[64] = "";
        if (fgets(line, sizeof line, f) != nullptr) boot_id_.assign(line, strcspn(line, "\n"));
        fclose(f);
      }
    }
    return boot_id_;
  }
  void sleep_ms(unsigned ms) override {
    if (platform_stop_signals_caught()) {
      platform_sleep_until_stop(ms);
      // A program that ends on a stop ends here rather than act on a sleep cut short.
      platform_stop_point();
      return;
    }
    sleep_through_stop_ms(ms);
  }
  void sleep_through_stop_ms(unsigned ms) override {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

 private:
  bool boot_id_read_ = false;
  std::string boot_id_;
};

RealClock real_clock;
Clock* current = &real_clock;

}  // namespace

Clock& platform_clock() { return *current; }

void platform_set_clock(Clock* clock) { current = clock ? clock : &real_clock; }

time_t platform_time() { return platform_seconds(current->now_ms()); }

time_t platform_seconds(int64_t ms) {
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
