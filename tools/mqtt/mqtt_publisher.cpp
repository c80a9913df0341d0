#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/command_line.h"
#include "platform/stop_request.h"
#include "store/db_target.h"

namespace {

using namespace std::chrono_literals;

// A full ring is one batch; a longer backlog goes in steps of this.
constexpr size_t RECORDS_AT_ONCE = 5000;
constexpr int KEEPALIVE_S = 30;
constexpr auto MAX_PAUSE = 60s;
constexpr auto STATE_EVERY = 30s;
// Writers that raise no notification are still seen.
constexpr auto POLL_EVERY = 60s;

std::string version_text() {
  // The version line is "qm4270mqtt (qm4270) X": its last word.
  return QM4270_MQTT_VERSION;
}

std::string hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
  return name;
}

std::string refusal_text(int rc) {
  switch (rc) {
    case 1: return "it does not speak this protocol version (MQTT 3.1.1)";
    case 2: return "it rejected the client id";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return "refusal code " + std::to_string(rc);
  }
}

}  // namespace

void MqttPublisher::Retry::failed(Clock::time_point now) {
  next = now + pause;
  pause = std::min(std::chrono::seconds(pause * 2), std::chrono::seconds(MAX_PAUSE));
}

MqttPublisher::MqttPublisher(const MqttOptions& options, FILE* log)
    : options_(options),
      log_(log),
      topics_(mqtt_topics(options.code, options.topic_prefix, options.discovery_prefix)),
      client_id_("qm4270mqtt-" + hostname() + "-" + mqtt_safe_code(options.code)) {}

MqttPublisher::~MqttPublisher() { drop_broker(); }

bool MqttPublisher::open_database(bool first) {
  std::string error;
  FollowerStatus status = db_.open(options_.target, options_.user.empty() ? nullptr : options_.user.c_str(),
                                   options_.code, options_.broker.name(), error);
  if (status == FollowerStatus::ok) {
    status = db_.position(options_.since_hours, position_);
    if (status != FollowerStatus::ok) error = db_.last_error();
  }
  if (status == FollowerStatus::ok && db_.connected()) {
    if (db_retry_.lost) {
      fprintf(log_, "The database is back after %lld s; carrying on from sample %d.\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - db_retry_.since).count()),
              position_);
      db_retry_.lost = false;
    } else if (first) {
      fprintf(log_, "Following station %s in database %s from sample %d.\n", options_.code.c_str(),
              db_target_masked(options_.target).c_str(), position_);
    }
    db_retry_.recovered();
    // Acknowledgements that came while the database was away are written now.
    position_dirty_ = position_dirty_ || !acked_.empty();
    want_records_ = want_live_ = true;
    return true;
  }
  if (status == FollowerStatus::refused || first) {
    fatal_ = true;
    fatal_reason_ = "The database cannot serve station " + options_.code + ": " + error + ".";
    return false;
  }
  db_retry_.failed(Clock::now());
  return false;
}

void MqttPublisher::database_lost() {
  if (!db_retry_.lost) {
    fprintf(log_, "Lost the database: %s; trying again with back-off.\n", db_.last_error().c_str());
    db_retry_.lost = true;
    db_retry_.since = Clock::now();
  }
  db_.close();
  db_retry_.failed(Clock::now());
}

void MqttPublisher::drop_broker() {
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  up_ = false;
  // What was in flight goes again from the position: the broker never confirmed it.
  in_flight_.clear();
  other_in_flight_.clear();
}

bool MqttPublisher::start_broker(bool with_will) {
  drop_broker();
  refused_ = -1;
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (!mosq_) {
    fatal_ = true;
    fatal_reason_ = "Cannot make an MQTT client: out of memory.";
    return false;
  }
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  mosquitto_max_inflight_messages_set(mosq_, 100);
  if (with_will) mosquitto_will_set(mosq_, topics_.availability().c_str(), 7, "offline", 1, true);
  if (!options_.broker_user.empty()) {
    mosquitto_username_pw_set(mosq_, options_.broker_user.c_str(),
                              options_.broker_password ? options_.broker_password->c_str() : nullptr);
  }
  if (options_.broker.tls) {
    int rc;
    if (!options_.ca_file.empty()) {
      rc = mosquitto_tls_set(mosq_, options_.ca_file.c_str(), nullptr,
                             options_.cert_file.empty() ? nullptr : options_.cert_file.c_str(),
                             options_.key_file.empty() ? nullptr : options_.key_file.c_str(), nullptr);
    } else {
      mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs",
                             options_.cert_file.empty() ? nullptr : options_.cert_file.c_str(),
                             options_.key_file.empty() ? nullptr : options_.key_file.c_str(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      fatal_ = true;
      fatal_reason_ = std::string("The TLS settings are refused: ") + mosquitto_strerror(rc) +
                      " (check --ca, --cert and --key).";
      return false;
    }
  }
  // Without waiting for the TCP handshake: a broker that never answers holds up neither a stop
  // nor the database; the main loop's poll sees the connect end.
  const int rc = mosquitto_connect_async(mosq_, options_.broker.host.c_str(), options_.broker.port, KEEPALIVE_S);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  if (rc == MOSQ_ERR_TLS) {
    tls_failed();
    return false;
  }
  broker_lost(rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
  return false;
}

void MqttPublisher::tls_failed() {
  fatal_ = true;
  fatal_reason_ = "The TLS connection to " + options_.broker.name() +
                  " failed: its certificate does not verify against " +
                  (options_.ca_file.empty() ? std::string("the system's CA store") : "--ca " + options_.ca_file) +
                  ", or it is not made out to " + options_.broker.host +
                  (options_.cert_file.empty() ? std::string() : ", or it refused the client certificate") + ".";
  drop_broker();
}

void MqttPublisher::broker_lost(const std::string& reason) {
  drop_broker();
  if (!broker_retry_.lost) {
    // The library's texts end with a full stop of their own ("Lookup error.").
    const std::string cause = !reason.empty() && reason.back() == '.' ? reason.substr(0, reason.size() - 1) : reason;
    fprintf(log_, "%s the broker %s: %s; trying again with back-off.\n", ever_up_ ? "Lost" : "Cannot reach",
            options_.broker.name().c_str(), cause.c_str());
    broker_retry_.lost = true;
    broker_retry_.since = Clock::now();
  }
  broker_retry_.failed(Clock::now());
}

void MqttPublisher::on_connect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (rc == 0) {
    p->up_ = true;
  } else {
    p->refused_ = rc;
  }
}

void MqttPublisher::on_disconnect(mosquitto*, void* self, int) { static_cast<MqttPublisher*>(self)->up_ = false; }

void MqttPublisher::on_publish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (auto it = p->in_flight_.find(mid); it != p->in_flight_.end()) {
    p->acked_.insert(it->second);
    p->in_flight_.erase(it);
    p->position_dirty_ = true;
  }
  p->other_in_flight_.erase(mid);
}

void MqttPublisher::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  // Home Assistant says "online" when it starts: it learns the station again.
  if (message->payloadlen == 6 && memcmp(message->payload, "online", 6) == 0) {
    static_cast<MqttPublisher*>(self)->rediscover_ = true;
  }
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
  int id = 0;
  const int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                   retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    broker_lost(mosquitto_strerror(rc));
    return;
  }
  if (mid) {
    *mid = id;
  } else {
    other_in_flight_.insert(id);
  }
}

// Every packet already received, one at a time, as libmosquitto reads them.
int MqttPublisher::read_all() {
  int rc = MOSQ_ERR_SUCCESS;
  for (int packets = 0; rc == MOSQ_ERR_SUCCESS && packets < 100000; ++packets) {
    rc = mosquitto_loop_read(mosq_, 1);
    pollfd fd{mosquitto_socket(mosq_), POLLIN, 0};
    if (rc != MOSQ_ERR_SUCCESS || fd.fd < 0 || poll(&fd, 1, 0) <= 0) break;
  }
  return rc;
}

// Returns false when the connection is gone (said once) or a refusal made it fatal.
bool MqttPublisher::service_broker(int revents) {
  if (!mosq_) return false;
  int rc = MOSQ_ERR_SUCCESS;
  // Read before writing even when poll saw nothing: a broker closing meanwhile resets the
  // connection at the write, and what it had sent before is lost unread.
  (void)revents;
  rc = read_all();
  if (rc == MOSQ_ERR_SUCCESS && mosq_ && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS && mosq_) rc = mosquitto_loop_misc(mosq_);
  // A broker that goes away has often confirmed more than was read: take those confirmations,
  // or their records would go a second time.
  if (rc != MOSQ_ERR_SUCCESS && mosq_) read_all();
  if (refused_ == 4 || refused_ == 5 || refused_ == 1 || refused_ == 2) {
    fatal_ = true;
    fatal_reason_ = "The broker " + options_.broker.name() + " refused the login" +
                    (options_.broker_user.empty() ? "" : " of " + options_.broker_user) + ": " +
                    refusal_text(refused_) + ".";
    drop_broker();
    return false;
  }
  if (refused_ > 0) {
    broker_lost("it refused the connection for now (" + refusal_text(refused_) + ")");
    return false;
  }
  if (rc == MOSQ_ERR_TLS) {
    tls_failed();
    return false;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    broker_lost(rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    return false;
  }
  return mosq_ != nullptr;
}

// Runs the broker's side alone for up to timeout_ms: until the login is answered, or, with
// until_idle, until everything published is acknowledged.
bool MqttPublisher::wait_for_broker(int timeout_ms, bool until_idle) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (mosq_ && Clock::now() < end) {
    if (until_idle ? (up_ && in_flight_.empty() && other_in_flight_.empty()) : up_) return true;
    pollfd fd{mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
    poll(&fd, 1, 50);
    if (!service_broker(fd.revents)) return false;
  }
  return false;
}

void MqttPublisher::announce() {
  publish(topics_.availability(), "online", true);
  for (const MqttMessage& m : mqtt_discovery_messages(topics_, options_.code, version_text())) {
    if (mosq_) publish(m.topic, m.payload, true);
  }
  rediscover_ = false;
}

void MqttPublisher::publish_live_and_state(bool live_too) {
  LiveReading live;
  StationSummary summary;
  FollowerStatus status = db_.live(live);
  if (status == FollowerStatus::ok) status = db_.summary(summary);
  if (status == FollowerStatus::lost) return database_lost();
  if (status == FollowerStatus::refused) {
    fatal_ = true;
    fatal_reason_ = "The database refuses to give the station's live data: " + db_.last_error() + ".";
    return;
  }
  live_time_ = live.download_time;
  if (live_too && live.download_time > 0) {
    std::string json = mqtt_live_json(live, summary.rain_total);
    if (json != last_live_) {
      publish(topics_.live(), json, true);
      last_live_ = std::move(json);
    }
  }
  if (mosq_) publish(topics_.state(), mqtt_state_json(summary, live.download_time, time(nullptr)), true);
  next_state_ = Clock::now() + STATE_EVERY;
}

void MqttPublisher::publish_records() {
  std::vector<StoredRecord> records;
  const FollowerStatus status = db_.records_after(position_, RECORDS_AT_ONCE + acked_.size(), records);
  if (status == FollowerStatus::lost) return database_lost();
  if (status == FollowerStatus::refused) {
    fatal_ = true;
    fatal_reason_ = "The database refuses to give the station's records: " + db_.last_error() + ".";
    return;
  }
  size_t sent = 0;
  for (const StoredRecord& record : records) {
    if (acked_.count(record.sample_id)) continue;
    int mid = 0;
    publish(topics_.record(), mqtt_record_json(record), false, &mid);
    if (!mosq_) return;
    in_flight_[mid] = record.sample_id;
    ++sent;
  }
  records_published_ += sent;
  // Nothing new: caught up until the next notification.
  want_records_ = sent > 0 && records.size() >= RECORDS_AT_ONCE;
}

void MqttPublisher::advance_position() {
  if (!position_dirty_ || !db_.connected()) return;
  std::vector<int> ids;
  FollowerStatus status = db_.ids_after(position_, acked_.size() + 1, ids);
  if (status == FollowerStatus::ok) {
    int position = position_;
    for (int id : ids) {
      if (!acked_.count(id)) break;
      acked_.erase(id);
      position = id;
    }
    // Acknowledged rows that are gone from the database (deleted by hand) hold nothing back.
    if (ids.size() <= acked_.size() && !acked_.empty() && (ids.empty() || ids.back() < *acked_.begin())) {
      position = std::max(position, *acked_.rbegin());
      acked_.clear();
    }
    if (position != position_) status = db_.store_position(position);
    if (status == FollowerStatus::ok) {
      position_ = position;
      position_dirty_ = false;
    }
  }
  if (status == FollowerStatus::lost) database_lost();
  if (status == FollowerStatus::refused) {
    fatal_ = true;
    fatal_reason_ = "Cannot keep the publish position: " + db_.last_error() + ".";
  }
}

int MqttPublisher::run() {
  if (options_.broker_password && !options_.broker.tls && !options_.broker.local()) {
    fprintf(log_,
            "Warning: the broker's password goes to %s in the clear over mqtt://; use mqtts:// for a broker on "
            "another host.\n",
            options_.broker.host.c_str());
  }
  if (!open_database(true)) {
    fprintf(log_, "%s\n", fatal_reason_.c_str());
    return 1;
  }
  fprintf(log_, "Publishing to %s under %s as %s.\n", options_.broker.name().c_str(), topics_.prefix.c_str(),
          client_id_.c_str());
  fflush(log_);
  bool was_up = false;
  while (!fatal_ && !platform_stop_requested()) {
    const auto now = Clock::now();
    if (!db_.connected() && now >= db_retry_.next) open_database(false);
    if (!mosq_ && now >= broker_retry_.next) start_broker(true);
    if (fatal_) break;

    pollfd fds[2] = {{-1, 0, 0}, {-1, 0, 0}};
    if (db_.connected()) fds[0] = {db_.socket(), POLLIN, 0};
    if (mosq_) {
      fds[1] = {mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
    }
    poll(fds, 2, 200);
    if (platform_stop_requested()) break;
    if (mosq_) service_broker(fds[1].revents);
    if (fatal_) break;
    if (db_.connected()) {
      bool for_station = false;
      if (db_.take_notifications(for_station) == FollowerStatus::lost) {
        database_lost();
      } else if (for_station) {
        want_live_ = want_records_ = true;
      }
    }

    if (up_ && !was_up) {
      if (broker_retry_.lost) {
        fprintf(log_, "The broker %s is back after %lld s.\n", options_.broker.name().c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - broker_retry_.since).count()));
        broker_retry_.lost = false;
      } else if (!ever_up_) {
        fprintf(log_, "Connected to the broker %s.\n", options_.broker.name().c_str());
      }
      ever_up_ = true;
      broker_retry_.recovered();
      mosquitto_subscribe(mosq_, nullptr, (topics_.discovery_prefix + "/status").c_str(), 1);
      announce();
      last_live_.clear();
      want_live_ = want_records_ = true;
    }
    was_up = up_;
    if (!up_ || !db_.connected()) {
      fflush(log_);
      continue;
    }
    if (rediscover_) announce();
    if (Clock::now() >= next_poll_) {
      want_records_ = want_live_ = true;
      next_poll_ = Clock::now() + POLL_EVERY;
    }
    if (want_live_ || Clock::now() >= next_state_) {
      publish_live_and_state(want_live_);
      want_live_ = false;
    }
    if (want_records_ && in_flight_.empty() && up_ && db_.connected()) publish_records();
    advance_position();
    fflush(log_);
  }
  if (fatal_) {
    fprintf(log_, "%s\n", fatal_reason_.c_str());
    return 1;
  }
  // A stop: say goodbye, and keep what the broker confirmed meanwhile.
  if (up_) {
    publish(topics_.availability(), "offline", true);
    wait_for_broker(2000, true);
    if (mosq_) mosquitto_disconnect(mosq_);
  }
  advance_position();
  fprintf(log_, "Stopped on request at sample %d; %zu records published in this run.\n", position_,
          records_published_);
  return 0;
}

int MqttPublisher::remove_discovery() {
  if (!start_broker(false) || !wait_for_broker(10000, false)) {
    fprintf(log_, "%s\n",
            fatal_ ? fatal_reason_.c_str() : ("Cannot reach the broker " + options_.broker.name() + ".").c_str());
    return 1;
  }
  const auto messages = mqtt_discovery_messages(topics_, options_.code, version_text());
  for (const MqttMessage& m : messages) publish(m.topic, "", true);
  for (const std::string& topic : {topics_.live(), topics_.state(), topics_.availability()}) publish(topic, "", true);
  if (!wait_for_broker(10000, true)) {
    fprintf(log_, "%s\n",
            fatal_ ? fatal_reason_.c_str()
                   : ("The broker " + options_.broker.name() + " did not confirm the removal.").c_str());
    return 1;
  }
  mosquitto_disconnect(mosq_);
  fprintf(log_, "Removed the %zu discovery configurations and the retained messages of station %s from %s.\n",
          messages.size(), options_.code.c_str(), options_.broker.name().c_str());
  return 0;
}
