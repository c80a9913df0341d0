/*
 * Turns readings, records and summaries into MQTT topics and JSON payloads. Values pass through
 * number() or quoted() into Json, which joins the fields in call order; a missing number becomes
 * null, so its key stays in the payload. The live and record builders blank the outdoor inputs
 * before derived() sees them, so dew point and wind chill disappear together with their sources.
 * The discovery configurations name the keys of the live and state payloads in their templates, so
 * a key renamed in one place must be renamed in the other.
 */
#include "mqtt_messages.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Numbers with a fixed number of decimals, the station's own resolution; null for no value.
std::string number(const std::optional<double>& value, int decimals) {
  // JSON has no NaN or infinity, so they are sent as null, like a missing value.
  if (!value || !std::isfinite(*value)) return "null";
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, *value);
  std::string result = text;
  // A small negative value such as -0.04 prints as "-0.0" with one decimal; the sign is dropped.
  // The two texts cover zero and one decimals, the only counts used here.
  if (result == "-0" || result == "-0.0") result.erase(0, 1);
  return result;
}

// A JSON string literal. Bytes from 0x80 up pass unchanged, so UTF-8 text stays UTF-8; the
// unsigned loop variable keeps them from comparing as negative and being escaped as control
// characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Fields in the order given, "key":value.
class Json {
 public:
  // The value must already be JSON text, such as null, true, an array or a finished object; only
  // the key is quoted here. A length above 1 means a field already follows the opening brace, so a
  // comma is due.
  Json& raw(const char* key, const std::string& value) {
    text_ += (text_.size() > 1 ? "," : "") + quoted(key) + ":" + value;
    return *this;
  }
  Json& num(const char* key, const std::optional<double>& value, int decimals) {
    return raw(key, number(value, decimals));
  }
  Json& str(const char* key, const std::string& value) { return raw(key, quoted(value)); }
  std::string done() { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// std::round takes halves away from zero: -12.75 becomes -12.8.
double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

struct Derived {
  std::optional<double> dew_point, wind_chill;
};

// Each figure needs both of its inputs and stays empty otherwise. The dew point can also stay
// empty with both present, when the humidity is out of range.
Derived derived(const std::optional<double>& temperature, const std::optional<double>& humidity,
                const std::optional<double>& wind) {
  Derived d;
  if (temperature && humidity) d.dew_point = mqtt_dew_point(*temperature, *humidity);
  if (temperature && wind) d.wind_chill = mqtt_wind_chill(*temperature, *wind);
  return d;
}

}  // namespace

std::string mqtt_safe_code(const std::string& code) {
  std::string safe;
  for (unsigned char c : code) {
    // Explicit ASCII ranges, so the result does not depend on the locale as isalnum() would.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      safe += static_cast<char>(c);
    } else if (c == '_') {
      // Doubling keeps a literal underscore apart from an escape: "a/b" gives "a_2Fb", while the
      // code "a_2Fb" gives "a__2Fb".
      safe += "__";
    } else {
      // An underscore, two hex digits and the terminator fill it exactly; c is unsigned, so it
      // never prints more than two digits.
      char escape[4];
      snprintf(escape, sizeof escape, "_%02X", c);
      safe += escape;
    }
  }
  return safe;
}

MqttTopics mqtt_topics(const std::string& code, const std::string& prefix, const std::string& discovery_prefix) {
  MqttTopics topics;
  // Set before the prefix, whose default contains it. A prefix given by the caller does not change
  // node_id, so the discovery ids still follow the station code.
  topics.node_id = mqtt_safe_code(code);
  topics.prefix = prefix.empty() ? "qm4270/" + topics.node_id : prefix;
  topics.discovery_prefix = discovery_prefix.empty() ? "homeassistant" : discovery_prefix;
  return topics;
}

std::optional<double> mqtt_dew_point(double t, double humidity) {
  // The logarithm below needs a humidity above zero; the limits 1 and 100 themselves are accepted.
  if (humidity < 1 || humidity > 100) return std::nullopt;
  // Magnus formula, solved for the temperature at which the air would be saturated. For 20 degrees
  // and 50 %, g = -0.693 + 1.339 = 0.646, and 243.12 * 0.646 / 16.974 gives 9.3. At 100 % the
  // logarithm is zero and the result is t itself.
  const double g = std::log(humidity / 100.0) + 17.62 * t / (243.12 + t);
  return round_tenth(243.12 * g / (17.62 - g));
}

double mqtt_wind_chill(double t, double wind_speed) {
  // The formula takes km/h while the readings are in m/s: 5 m/s is 18 km/h, which at 0 degrees
  // gives -4.9.
  const double v = wind_speed * 3.6;
  if (t <= 10 && v > 4.8) {
    const double p = std::pow(v, 0.16);
    return round_tenth(13.12 + 0.6215 * t - 11.37 * p + 0.3965 * t * p);
  }
  // Outside the formula's range the temperature comes back as given, without rounding: 1.3 m/s is
  // 4.68 km/h, too slow to count.
  return t;
}

std::string mqtt_time_text(long long seconds) {
  const time_t at = static_cast<time_t>(seconds);
  struct tm utc {};
  // The fixed +00:00 in the format is right only because the time is broken down as UTC;
  // localtime_r() here would make the text wrong.
  gmtime_r(&at, &utc);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

std::string mqtt_live_json(const LiveReading& live, const std::optional<double>& rain_total) {
  // A lost outdoor sensor leaves live_data's outdoor columns at their last values: they are not sent.
  const bool lost = live.outdoor_lost;
  auto outdoor = [lost](const std::optional<double>& value) { return lost ? std::nullopt : value; };
  // Fed with the filtered values, so a lost sensor empties these too. The rain counter and rain
  // total below are not filtered and are still sent.
  const Derived d = derived(outdoor(live.outdoor_temperature), outdoor(live.outdoor_humidity),
                            outdoor(live.wind_average));
  return Json()
      .str("time", mqtt_time_text(live.download_time))
      .num("indoor_temperature", live.indoor_temperature, 1)
      .num("indoor_humidity", live.indoor_humidity, 0)
      .num("outdoor_temperature", outdoor(live.outdoor_temperature), 1)
      .num("outdoor_humidity", outdoor(live.outdoor_humidity), 0)
      .num("dew_point", d.dew_point, 1)
      .num("wind_chill", d.wind_chill, 1)
      .num("absolute_pressure", live.absolute_pressure, 1)
      .num("relative_pressure", live.relative_pressure, 1)
      .num("wind_average", outdoor(live.wind_average), 1)
      .num("wind_gust", outdoor(live.wind_gust), 1)
      .num("wind_direction", outdoor(live.wind_direction), 1)
      .num("rain_total", rain_total, 1)
      .num("rain_counter", live.rain_counter, 1)
      .str("outdoor_sensor", lost ? "lost" : "ok")
      .done();
}

std::string mqtt_state_json(const StationSummary& summary, long long live_download_time, long long now) {
  Json json;
  // Zero or less stands for no live data; both live keys are then null rather than absent, so the
  // templates still find them.
  if (live_download_time > 0) {
    // A download time ahead of this computer's clock counts as age 0, never as a negative age.
    json.num("live_age", static_cast<double>(now > live_download_time ? now - live_download_time : 0), 0)
        .str("live_time", mqtt_time_text(live_download_time));
  } else {
    json.raw("live_age", "null").raw("live_time", "null");
  }
  json.raw("last_record_time",
           summary.last_record_time ? quoted(mqtt_time_text(*summary.last_record_time)) : std::string("null"));
  return json.num("rain_total", summary.rain_total, 1).done();
}

std::string mqtt_record_json(const StoredRecord& r) {
  // The outdoor columns of an invalid record may still hold numbers; they are sent as null. The
  // rain fields are passed on as they are.
  auto outdoor = [&r](const std::optional<double>& value) { return r.invalid_data ? std::nullopt : value; };
  const Derived d = derived(outdoor(r.outdoor_temperature), outdoor(r.outdoor_humidity), outdoor(r.wind_average));
  // The time goes out twice, as text and as seconds. A double holds whole seconds exactly up to
  // 2^53, so the conversion loses nothing.
  return Json()
      .num("sample_id", r.sample_id, 0)
      .str("time", mqtt_time_text(r.time_stamp))
      .num("time_stamp", static_cast<double>(r.time_stamp), 0)
      .num("interval_minutes", r.interval_minutes, 0)
      .num("record_number", r.record_number, 0)
      .num("indoor_temperature", r.indoor_temperature, 1)
      .num("indoor_humidity", r.indoor_humidity, 0)
      .num("outdoor_temperature", outdoor(r.outdoor_temperature), 1)
      .num("outdoor_humidity", outdoor(r.outdoor_humidity), 0)
      .num("dew_point", d.dew_point, 1)
      .num("wind_chill", d.wind_chill, 1)
      .num("absolute_pressure", r.absolute_pressure, 1)
      .num("relative_pressure", r.relative_pressure, 1)
      .num("wind_average", outdoor(r.wind_average), 1)
      .num("wind_gust", outdoor(r.wind_gust), 1)
      .num("wind_direction", outdoor(r.wind_direction), 1)
      .str("wind_compass", r.compass_point)
      .num("rain", r.rain_mm, 1)
      .str("rain_flag", r.rain_flag)
      .num("rain_counter", r.total_rain, 1)
      .raw("outdoor_sensor", r.invalid_data ? "\"lost\"" : "\"ok\"")
      .raw("rain_overflow", r.rain_overflow ? "true" : "false")
      .done();
}

std::vector<MqttMessage> mqtt_discovery_messages(const MqttTopics& topics, const std::string& code,
                                                 const std::string& version) {
  // Selects the topic and the availability conditions: live and outdoor values come from the live
  // topic, state values from the state topic, and outdoor ones also need a working sensor.
  enum class Source { live, outdoor, state };
  struct Value {
    // Used as the JSON key in the template, as the topic level and as the end of the unique id, so
    // it must match the payload's key exactly.
    const char* id;
    const char* name;
    const char* device_class;  // nullptr: none
    const char* state_class;
    const char* unit;
    Source source;
    bool diagnostic;
  };
  static const Value values[] = {
      {"indoor_temperature", "Indoor temperature", "temperature", "measurement", "°C", Source::live, false},
      {"indoor_humidity", "Indoor humidity", "humidity", "measurement", "%", Source::live, false},
      {"outdoor_temperature", "Outdoor temperature", "temperature", "measurement", "°C", Source::outdoor, false},
      {"outdoor_humidity", "Outdoor humidity", "humidity", "measurement", "%", Source::outdoor, false},
      {"dew_point", "Dew point", "temperature", "measurement", "°C", Source::outdoor, false},
      {"wind_chill", "Wind chill", "temperature", "measurement", "°C", Source::outdoor, false},
      {"absolute_pressure", "Absolute pressure", "atmospheric_pressure", "measurement", "hPa", Source::live, false},
      {"relative_pressure", "Relative pressure", "atmospheric_pressure", "measurement", "hPa", Source::live, false},
      {"wind_average", "Wind speed", "wind_speed", "measurement", "m/s", Source::outdoor, false},
      {"wind_gust", "Wind gust", "wind_speed", "measurement", "m/s", Source::outdoor, false},
      {"wind_direction", "Wind direction", nullptr, nullptr, "°", Source::outdoor, false},
      {"rain_total", "Rain", "precipitation", "total_increasing", "mm", Source::state, false},
      {"live_age", "Live data age", "duration", "measurement", "s", Source::state, true},
      {"last_record_time", "Last stored record", "timestamp", nullptr, nullptr, Source::state, true},
  };
  // The same text goes into every configuration; the shared identifier makes Home Assistant group
  // the values under one device.
  const std::string device = Json()
                                 .raw("identifiers", "[" + quoted("qm4270_" + topics.node_id) + "]")
                                 .str("name", "Weather station " + code)
                                 .str("manufacturer", "Fine Offset")
                                 .str("model", "QM4270")
                                 .str("serial_number", code)
                                 .str("sw_version", version)
                                 .done();
  // Without a template, Home Assistant compares the payload itself with its default texts "online"
  // and "offline".
  const std::string station_online =
      Json().str("topic", topics.availability()).done();
  // Live values count only while the live data is fresh: where only the update job runs there is
  // none, and a stopped daemon leaves the last row behind.
  const std::string live_fresh =
      Json()
          .str("topic", topics.state())
          .str("value_template",
               "{{ 'online' if value_json.live_age is not none and value_json.live_age < 300 else 'offline' }}")
          .done();
  const std::string outdoor_ok =
      Json()
          .str("topic", topics.live())
          .str("value_template", "{{ 'online' if value_json.outdoor_sensor == 'ok' else 'offline' }}")
          .done();

  std::vector<MqttMessage> messages;
  for (const Value& v : values) {
    std::string availability = "[" + station_online;
    // State values skip this condition, so live_age remains readable once the live data is stale:
    // an age of 299 keeps live values available, 300 or null does not.
    if (v.source != Source::state) availability += "," + live_fresh;
    if (v.source == Source::outdoor) availability += "," + outdoor_ok;
    availability += "]";
    Json config;
    config.str("name", v.name)
        .str("object_id", "qm4270_" + topics.node_id + "_" + v.id)
        .str("unique_id", "qm4270_" + topics.node_id + "_" + v.id)
        .str("state_topic", v.source == Source::state ? topics.state() : topics.live())
        .str("value_template", std::string("{{ value_json.") + v.id + " }}");
    if (v.device_class) config.str("device_class", v.device_class);
    if (v.state_class) config.str("state_class", v.state_class);
    if (v.unit) config.str("unit_of_measurement", v.unit);
    if (v.diagnostic) config.str("entity_category", "diagnostic");
    // With mode "all" each listed condition must say online: one for state values, two for live
    // ones, three for outdoor ones.
    config.raw("availability", availability)
        .str("availability_mode", "all")
        .raw("device", device)
        .raw("origin", Json().str("name", "qm4270mqtt").str("sw_version", version).done());
    messages.push_back({topics.discovery_prefix + "/sensor/" + topics.node_id + "/" + v.id + "/config", config.done()});
  }
  return messages;
}
