#pragma once
// What qm4270mqtt publishes, as texts: the topics of one station, the JSON of its live readings,
// its stored records and its summary, and the Home Assistant discovery configurations. Pure
// functions of their inputs, so the tests can read every message without a broker.

#include <optional>
#include <string>
#include <vector>

#include "store/station_follower.h"

// A station code as one topic level and as an id: letters, digits and '-' stay, '_' becomes "__",
// every other byte "_XX" (upper-case hex). Different codes never give the same text.
std::string mqtt_safe_code(const std::string& code);

struct MqttTopics {
  std::string prefix;            // qm4270/<safe code> unless set
  std::string discovery_prefix;  // homeassistant unless set
  std::string node_id;           // the safe code
  std::string live() const { return prefix + "/live"; }
  std::string record() const { return prefix + "/record"; }
  std::string state() const { return prefix + "/state"; }
  std::string availability() const { return prefix + "/availability"; }
};
MqttTopics mqtt_topics(const std::string& code, const std::string& prefix, const std::string& discovery_prefix);

// Degrees C, rounded to 0.1 as the database's dew_point and wind_chill functions round them.
std::optional<double> mqtt_dew_point(double temperature, double humidity);
double mqtt_wind_chill(double temperature, double wind_speed);

// "2026-06-01T12:00:48+00:00"
std::string mqtt_time_text(long long seconds);

std::string mqtt_live_json(const LiveReading& live, const std::optional<double>& rain_total);
// now: the computer's time, for the live data's age.
std::string mqtt_state_json(const StationSummary& summary, long long live_download_time, long long now);
std::string mqtt_record_json(const StoredRecord& record);

struct MqttMessage {
  std::string topic;
  std::string payload;
};
// One retained configuration per value, under <discovery_prefix>/sensor/<node_id>/<value>/config.
std::vector<MqttMessage> mqtt_discovery_messages(const MqttTopics& topics, const std::string& code,
                                                 const std::string& version);
