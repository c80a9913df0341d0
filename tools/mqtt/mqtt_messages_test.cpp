/*
 * Checks the message texts without a broker, mostly by comparing whole strings. The payload tests
 * fill a reading, record or summary by hand and expect the exact JSON, so the order of keys, the
 * number of decimals and the nulls are all pinned down. The discovery test instead searches for
 * fragments in the configurations, so adding a value to the table does not break it. An intended
 * change to a payload needs the matching text changed here.
 */
#include "mqtt_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

TEST(MqttSafeCode, KeepsPlainCodesAndMakesEveryOtherByteTopicSafeWithoutTwoCodesMeeting) {
  // "a/b" and "a_2Fb" are the pair that would meet if underscores were not doubled. The last code
  // holds two-byte UTF-8 letters, and each byte is escaped on its own.
  const struct {
    const char* code;
    const char* safe;
  } cases[] = {
      {"HOME", "HOME"},       {"garden-2", "garden-2"}, {"a/b", "a_2Fb"},  {"a+b", "a_2Bb"},
      {"#", "_23"},           {"a_b", "a__b"},          {"a_2Fb", "a__2Fb"}, {"two words", "two_20words"},
      {"\xc3\xa9t\xc3\xa9", "_C3_A9t_C3_A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mqtt_safe_code(c.code), c.safe) << c.code;
  for (const auto& c : cases) {
    const std::string safe = mqtt_safe_code(c.code);
    // The MQTT level separator, its two wildcards, and the space.
    EXPECT_EQ(safe.find_first_of("/+# "), std::string::npos) << c.code;
  }
}

TEST(MqttTopics, DefaultsFollowTheSafeCodeAndSettingsReplaceThem) {
  // Empty settings select the defaults; the slash in the code must not add a topic level.
  MqttTopics t = mqtt_topics("my/station", "", "");
  EXPECT_EQ(t.live(), "qm4270/my_2Fstation/live");
  EXPECT_EQ(t.record(), "qm4270/my_2Fstation/record");
  EXPECT_EQ(t.availability(), "qm4270/my_2Fstation/availability");
  EXPECT_EQ(t.discovery_prefix, "homeassistant");
  // Both settings replace their defaults, while node_id still comes from the code.
  t = mqtt_topics("HOME", "house/weather", "ha");
  EXPECT_EQ(t.state(), "house/weather/state");
  EXPECT_EQ(t.discovery_prefix, "ha");
  EXPECT_EQ(t.node_id, "HOME");
}

// The same figures as the database's dew_point and wind_chill functions give (psql, schema.sql).
TEST(MqttDerivedValues, MatchTheDatabaseFunctions) {
  // Humidity 1 and 100 are the accepted limits, 0 and 101 the first whole values outside them,
  // which give no dew point.
  const struct {
    double t, humidity;
    std::optional<double> dew_point;
  } dew[] = {{20.0, 50, 9.3}, {0.0, 100, 0.0}, {-10.0, 80, -12.8}, {30.5, 1, -31.7}, {20.0, 0, std::nullopt},
             {20.0, 101, std::nullopt}};
  // Exact comparison works because the function's last step divides a whole number by 10, which
  // gives the same double as the one-decimal literal.
  for (const auto& c : dew) EXPECT_EQ(mqtt_dew_point(c.t, c.humidity), c.dew_point) << c.t << " " << c.humidity;
  // 10.0 degrees still uses the formula and 10.1 does not; 1.3 m/s is 4.68 km/h, under the 4.8
  // limit, so -5.0 comes back unchanged.
  const struct {
    double t, wind, chill;
  } chill[] = {{0.0, 5.0, -4.9}, {10.0, 10.0, 6.2}, {10.1, 10.0, 10.1}, {-5.0, 1.3, -5.0}, {-20.0, 20.0, -37.6}};
  for (const auto& c : chill) EXPECT_DOUBLE_EQ(mqtt_wind_chill(c.t, c.wind), c.chill) << c.t << " " << c.wind;
}

TEST(MqttLiveJson, CarriesSiValuesAndLeavesOutTheOutdoorOnesWhileTheSensorIsLost) {
  LiveReading live;
  live.download_time = 1780315248;  // 2026-06-01 12:00:48 UTC
  // 21.3 as a float widened to double; one decimal in the output hides the difference. The
  // absolute pressure below is the same case.
  live.indoor_temperature = 21.299999237060547;
  live.indoor_humidity = 45;
  live.outdoor_temperature = 0.0;
  live.outdoor_humidity = 100;
  live.absolute_pressure = 1013.2000122070312;
  live.wind_average = 5.0;
  live.wind_gust = 7.5;
  live.wind_direction = 22.5;
  live.rain_counter = 123.3;
  // The relative pressure was never set, so its key is expected with null. Saturated air at 0
  // degrees has a dew point of 0.0, which must print without a minus sign.
  EXPECT_EQ(mqtt_live_json(live, 12.6),
            "{\"time\":\"2026-06-01T12:00:48+00:00\",\"indoor_temperature\":21.3,\"indoor_humidity\":45,"
            "\"outdoor_temperature\":0.0,\"outdoor_humidity\":100,\"dew_point\":0.0,\"wind_chill\":-4.9,"
            "\"absolute_pressure\":1013.2,\"relative_pressure\":null,\"wind_average\":5.0,\"wind_gust\":7.5,"
            "\"wind_direction\":22.5,\"rain_total\":12.6,\"rain_counter\":123.3,\"outdoor_sensor\":\"ok\"}");
  // The outdoor fields keep their numbers from above, so the nulls expected next come from the
  // flag alone. The rain counter stays, and the rain total is null only because none is passed.
  live.outdoor_lost = true;
  EXPECT_EQ(mqtt_live_json(live, std::nullopt),
            "{\"time\":\"2026-06-01T12:00:48+00:00\",\"indoor_temperature\":21.3,\"indoor_humidity\":45,"
            "\"outdoor_temperature\":null,\"outdoor_humidity\":null,\"dew_point\":null,\"wind_chill\":null,"
            "\"absolute_pressure\":1013.2,\"relative_pressure\":null,\"wind_average\":null,\"wind_gust\":null,"
            "\"wind_direction\":null,\"rain_total\":null,\"rain_counter\":123.3,\"outdoor_sensor\":\"lost\"}");
}

TEST(MqttStateJson, SaysHowOldTheLiveDataIsAndThatThereIsNoneWithoutIt) {
  StationSummary summary;
  summary.last_record_time = 1780315200;
  summary.rain_total = 4.2;
  // The age is 1780315300 - 1780315248 = 52 seconds.
  EXPECT_EQ(mqtt_state_json(summary, 1780315248, 1780315300),
            "{\"live_age\":52,\"live_time\":\"2026-06-01T12:00:48+00:00\","
            "\"last_record_time\":\"2026-06-01T12:00:00+00:00\",\"rain_total\":4.2}");
  // A download time of 0 means no live data: both live keys become null, and no age is counted
  // from 1970.
  EXPECT_EQ(mqtt_state_json(StationSummary{}, 0, 1780315300),
            "{\"live_age\":null,\"live_time\":null,\"last_record_time\":null,\"rain_total\":null}");
}

TEST(MqttRecordJson, ARecordWithoutSensorDataHasNoOutdoorValuesButItsRainCounter) {
  StoredRecord r;
  r.sample_id = 7;
  r.time_stamp = 1780315200;
  r.interval_minutes = 5;
  r.record_number = 4079;
  r.invalid_data = true;
  r.indoor_temperature = -5.0;
  r.indoor_humidity = 40;
  // Set on purpose although the record is invalid: the number must not reach the payload.
  r.outdoor_temperature = 3.0;
  r.absolute_pressure = 990.0;
  r.compass_point = "INV";
  // Sent despite the invalid flag, unlike the outdoor values; rain itself is null because it is
  // left unset here.
  r.total_rain = 19660.5;
  r.rain_flag = "sensor contact lost";
  EXPECT_EQ(mqtt_record_json(r),
            "{\"sample_id\":7,\"time\":\"2026-06-01T12:00:00+00:00\",\"time_stamp\":1780315200,"
            "\"interval_minutes\":5,\"record_number\":4079,\"indoor_temperature\":-5.0,\"indoor_humidity\":40,"
            "\"outdoor_temperature\":null,\"outdoor_humidity\":null,\"dew_point\":null,\"wind_chill\":null,"
            "\"absolute_pressure\":990.0,\"relative_pressure\":null,\"wind_average\":null,\"wind_gust\":null,"
            "\"wind_direction\":null,\"wind_compass\":\"INV\",\"rain\":null,\"rain_flag\":\"sensor contact lost\","
            "\"rain_counter\":19660.5,\"outdoor_sensor\":\"lost\",\"rain_overflow\":false}");
}

TEST(MqttDiscovery, OneConfigPerValueOnOneDeviceWithStableIdsAndTheRainAsAGrowingTotal) {
  // The slash shows which form goes where: escaped in topics and ids, as written in the device
  // name and serial number.
  const auto messages = mqtt_discovery_messages(mqtt_topics("a/b", "", ""), "a/b", "2.0");
  ASSERT_FALSE(messages.empty());
  std::set<std::string> topics;
  for (const MqttMessage& m : messages) {
    topics.insert(m.topic);
    // rfind with position 0 matches only at the start of the topic.
    EXPECT_EQ(m.topic.rfind("homeassistant/sensor/a_2Fb/", 0), 0u) << m.topic;
    EXPECT_NE(m.payload.find("\"identifiers\":[\"qm4270_a_2Fb\"],\"name\":\"Weather station a/b\","
                             "\"manufacturer\":\"Fine Offset\",\"model\":\"QM4270\",\"serial_number\":\"a/b\","
                             "\"sw_version\":\"2.0\""),
              std::string::npos)
        << m.payload;
    EXPECT_NE(m.payload.find("{\"topic\":\"qm4270/a_2Fb/availability\"}"), std::string::npos) << m.payload;
  }
  // The set drops duplicates, so equal sizes prove that no two values share a topic.
  EXPECT_EQ(topics.size(), messages.size());
  auto config = [&](const std::string& id) {
    for (const MqttMessage& m : messages)
      if (m.topic == "homeassistant/sensor/a_2Fb/" + id + "/config") return m.payload;
    // An unknown id gives an empty text, in which the checks for an absent fragment would pass;
    // the checks for a present fragment on the same configuration rule that out.
    return std::string();
  };
  const std::string rain = config("rain_total");
  // One long fragment, so it also fixes the order of these fields.
  EXPECT_NE(rain.find("\"unique_id\":\"qm4270_a_2Fb_rain_total\",\"state_topic\":\"qm4270/a_2Fb/state\","
                      "\"value_template\":\"{{ value_json.rain_total }}\",\"device_class\":\"precipitation\","
                      "\"state_class\":\"total_increasing\",\"unit_of_measurement\":\"mm\""),
            std::string::npos)
      << rain;
  // Outdoor values depend on the outdoor sensor, live ones on fresh live data, stored ones on neither.
  EXPECT_NE(config("outdoor_temperature").find("value_json.outdoor_sensor == 'ok'"), std::string::npos);
  EXPECT_NE(config("outdoor_temperature").find("value_json.live_age < 300"), std::string::npos);
  EXPECT_EQ(config("indoor_temperature").find("outdoor_sensor"), std::string::npos);
  EXPECT_NE(config("indoor_temperature").find("\"state_topic\":\"qm4270/a_2Fb/live\""), std::string::npos);
  // The stored rain total must stay available when the live data is old or absent.
  EXPECT_EQ(rain.find("live_age <"), std::string::npos);
  EXPECT_NE(config("live_age").find("\"entity_category\":\"diagnostic\""), std::string::npos);
  EXPECT_NE(config("last_record_time").find("\"device_class\":\"timestamp\""), std::string::npos);
}

}  // namespace
