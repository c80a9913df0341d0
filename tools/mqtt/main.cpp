// qm4270mqtt: publishes one station of the database to an MQTT broker until SIGTERM or SIGINT.

#include <mosquitto.h>

#include <cstdio>

#include "mqtt_options.h"
#include "mqtt_publisher.h"
#include "platform/exit_status.h"
#include "platform/stop_request.h"

namespace {

int run(int argc, char** argv) {
  MqttOptions options;
  switch (mqtt_parse_options(argc, argv, options)) {
    case OptionsResult::done:
      return 0;
    case OptionsResult::bad:
      fprintf(stderr, "Try '%s --help'.\n", argv[0]);
      return 1;
    case OptionsResult::run:
      break;
  }
  mosquitto_lib_init();
  // Set inside the block below, whose end destroys the publisher before mosquitto_lib_cleanup()
  // runs; the library must outlive its user.
  int status;
  {
    MqttPublisher publisher(options, stderr);
    if (options.remove_discovery) {
      status = publisher.remove_discovery();
    } else {
      // Signals are caught only for the publishing run; remove_discovery() runs with the signal
      // handling the process already has.
      platform_catch_stop_signals();
      status = publisher.run();
    }
  }
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return platform_exit_status(run(argc, argv)); }
