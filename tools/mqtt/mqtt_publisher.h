#pragma once
// The running program: follows the station in the database and keeps the broker up to date, over
// outages of either. One thread; one poll on both connections' sockets.

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "mqtt_messages.h"
#include "mqtt_options.h"
#include "store/station_follower.h"

struct mosquitto;
struct mosquitto_message;

class MqttPublisher {
 public:
  MqttPublisher(const MqttOptions& options, FILE* log);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Until a stop request (status 0) or a setting that cannot work (status 1, said on the log).
  int run();
  // Empties the station's retained discovery configurations and messages; 0 once the broker has them.
  int remove_discovery();

 private:
  using Clock = std::chrono::steady_clock;

  // Outages are retried after a pause that doubles up to a limit; each is said once.
  struct Retry {
    Clock::time_point next{};
    std::chrono::seconds pause{1};
    bool lost = false;
    Clock::time_point since{};
    void failed(Clock::time_point now);
    void recovered() { pause = std::chrono::seconds(1); }
  };

  bool open_database(bool first);
  void database_lost();
  bool start_broker(bool with_will);
  void broker_lost(const std::string& reason);
  void tls_failed();
  void drop_broker();
  bool service_broker(int revents);
  int read_all();
  bool wait_for_broker(int timeout_ms, bool until_idle);

  void publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
  void announce();
  void publish_live_and_state(bool live_too);
  void publish_records();
  void advance_position();

  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  const MqttOptions& options_;
  FILE* log_;
  MqttTopics topics_;
  std::string client_id_;
  StationFollower db_;
  Retry db_retry_, broker_retry_;
  mosquitto* mosq_ = nullptr;
  bool up_ = false;           // CONNACK accepted
  bool ever_up_ = false;
  int refused_ = -1;          // CONNACK's refusal code, -1 while none
  bool fatal_ = false;
  std::string fatal_reason_;

  int position_ = 0;
  bool position_dirty_ = false;
  std::set<int> acked_;               // acknowledged above position_, waiting for those below
  std::map<int, int> in_flight_;      // message id -> sample_id
  std::set<int> other_in_flight_;     // retained messages' ids, for the stop and the removal
  bool want_records_ = true, want_live_ = true, rediscover_ = false;
  Clock::time_point next_state_{}, next_poll_{};
  long long live_time_ = 0;
  std::string last_live_;
  size_t records_published_ = 0;
};
