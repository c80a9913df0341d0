// qm4270mqtt for real: against Debian's mosquitto on a free port (plain, TLS, with a password
// file), a throwaway PostgreSQL, and the daemon or the update tool storing from the simulated
// station; a subscriber collects what arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "mqtt_broker.h"

namespace {

using std::chrono::milliseconds;

const char* const STOPPED = "Stopped on request at sample ";

// The value of "key": in a flat JSON text, as its text ("null" for none).
std::string json_field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  size_t start = at + marker.size();
  size_t end = start;
  if (json[start] == '"') {
    end = json.find('"', start + 1) + 1;
  } else {
    while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  }
  return json.substr(start, end - start);
}

// Lines of a broker's log that start (after the time) with what and name topic.
size_t log_lines(const std::string& logs, const std::string& what, const std::string& topic,
                 const std::string& also = "") {
  size_t lines = 0;
  std::istringstream in(logs);
  std::string line;
  while (std::getline(in, line)) {
    lines += contains(line, what) && contains(line, ", " + topic + ",") && contains(line, also) ? 1 : 0;
  }
  return lines;
}

class MqttE2e : public DaemonE2e {
 protected:
  void SetUp() override {
    DaemonE2e::SetUp();
    update_complete_.clear();
  }
  void TearDown() override {
    mqtt_.reset();
    collector_.reset();
    broker_.reset();
  }
  void start_broker(const MqttBrokerSettings& settings = {}) {
    broker_ = std::make_unique<MqttBroker>(make_temp_dir("broker"), settings);
    collector_ = std::make_unique<MqttCollector>(*broker_, dir_);
  }
  ProgramRun mqtt_run(std::vector<std::string> more = {}) const {
    ProgramRun run;
    run.argv = {program_path("qm4270mqtt"), "-d", db_.target, "-u", pg_server().superuser, "-s", "HOME", "-b",
                broker_->url()};
    run.argv.insert(run.argv.end(), more.begin(), more.end());
    return run;
  }
  void start_mqtt(std::vector<std::string> more = {}, const std::string& tag = "mqtt",
                  const std::map<std::string, std::string>& env = {}) {
    ProgramRun run = mqtt_run(more);
    run.env = env;
    mqtt_ = std::make_unique<BackgroundProgram>(run, dir_, tag);
    ASSERT_TRUE(mqtt_->wait_for_err("Publishing to ", 20'000)) << mqtt_->err();
  }
  // The update job on the station in image_path, storing everything it holds.
  ProgramResult update(const std::string& image_path) {
    ProgramRun run;
    run.argv = {program_path("qm4270"), "-d", db_.target, "-s", "HOME"};
    run.env = sim_env_fast(image_path, 30);
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.timeout_s = 180;
    return run_program(run);
  }
  int newest_sample_id() const { return std::stoi(client_->value("select coalesce(max(sample_id), 0) from sample")); }
  std::string remembered() const {
    return client_->value("select coalesce((select sample_id::text from qm4270_mqtt_position), 'none')");
  }
  // Waits until the remembered position reaches sample_id.
  bool wait_for_position(int sample_id, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string at = remembered();
      if (at != "none" && std::stoi(at) >= sample_id) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }
  // Waits until the subscriber has had the record message of sample_id.
  bool wait_for_published(int sample_id, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
    do {
      const std::vector<int> ids = published_ids();
      if (std::find(ids.begin(), ids.end(), sample_id) != ids.end()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // The sample_ids of every record message, in the order they arrived.
  std::vector<int> published_ids() const {
    std::vector<int> ids;
    for (const std::string& p : collector_->payloads("qm4270/HOME/record")) ids.push_back(std::stoi(json_field(p, "sample_id")));
    return ids;
  }
  // The station's sample_ids in (time_stamp, sample_id) order.
  std::vector<int> stored_ids() const {
    std::vector<int> ids;
    for (const auto& row : client_->rows("select sample_id from sample order by time_stamp, sample_id"))
      ids.push_back(std::stoi(row[0]));
    return ids;
  }
  // The station's database on a server of the test's own, which it may stop and start.
  void use_private_server() {
    db_ = fresh_database(pg_private_server());
    client_ = std::make_unique<PgClient>(db_.conninfo);
    client_->exec(store_test_station_sql(STATION, "HOME"));
  }
  ProgramResult stop_mqtt() {
    mqtt_->signal(SIGTERM);
    return mqtt_->wait(10'000);
  }

  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<MqttCollector> collector_;
  std::unique_ptr<BackgroundProgram> mqtt_;
  std::vector<std::string> update_complete_;
};

TEST_F(MqttE2e, TheDaemonsStationAppearsWithDiscoveryLiveReadingsAndEachRecordOnceInOrder) {
  start_broker();
  start_mqtt();
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/availability", 1, 10'000));
  auto daemon = start(this->daemon(home_args(), image(partial_station(300, 1)), 300,
                                   {{"QM4270_SIM_SECONDS_INTO_MINUTE", "50"}}));
  ASSERT_TRUE(daemon->wait_for_err("Download history records ", 60'000, 4)) << daemon->err();
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/live", 3, 20'000)) << mqtt_->err();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(20'000).status, 0);
  ASSERT_TRUE(wait_for_position(newest_sample_id(), 20'000)) << mqtt_->err();
  ASSERT_TRUE(wait_for_published(newest_sample_id(), 20'000)) << mqtt_->err();
  // The daemon's last live write, which it may have made after the last record, reaches the subscriber too.
  const std::string last_live = client_->value(
      "select to_char(download_timestamp at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"+00:00\"') from live_data");
  const auto live_until = std::chrono::steady_clock::now() + milliseconds(20'000);
  while (std::chrono::steady_clock::now() < live_until &&
         (collector_->payloads("qm4270/HOME/live").empty() ||
          json_field(collector_->payloads("qm4270/HOME/live").back(), "time") != "\"" + last_live + "\""))
    std::this_thread::sleep_for(milliseconds(50));
  ProgramResult r = stop_mqtt();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, STOPPED + std::to_string(newest_sample_id()))) << r.err;

  // Each stored record once, in order.
  EXPECT_EQ(published_ids(), stored_ids());
  const std::string first = collector_->payloads("qm4270/HOME/record").front();
  const auto row = client_->rows(
      "select extract(epoch from s.time_stamp)::bigint, s.indoor_temperature, q.record_number, q.wind_direction "
      "from sample s join qm4270_sample q using (sample_id) order by s.time_stamp, s.sample_id limit 1")[0];
  EXPECT_EQ(json_field(first, "time_stamp"), row[0]);
  EXPECT_EQ(std::stod(json_field(first, "indoor_temperature")), std::stod(row[1]));
  EXPECT_EQ(json_field(first, "record_number"), row[2]);
  EXPECT_EQ(json_field(first, "wind_compass"), "\"" + row[3] + "\"");

  // Live readings as they changed: the last one is the row the daemon left.
  const auto live = collector_->payloads("qm4270/HOME/live");
  std::set<std::string> times;
  for (const std::string& p : live) times.insert(json_field(p, "time"));
  EXPECT_EQ(times.size(), live.size());
  const auto last = client_->rows(
      "select to_char(download_timestamp at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"+00:00\"'), "
      "temperature, relative_humidity, absolute_pressure, dew_point(temperature, relative_humidity) from live_data")[0];
  EXPECT_EQ(json_field(live.back(), "time"), "\"" + last[0] + "\"");
  EXPECT_EQ(std::stod(json_field(live.back(), "outdoor_temperature")), std::stod(last[1]));
  EXPECT_EQ(json_field(live.back(), "outdoor_humidity"), last[2]);
  EXPECT_NEAR(std::stod(json_field(live.back(), "absolute_pressure")), std::stod(last[3]), 0.05);
  EXPECT_EQ(std::stod(json_field(live.back(), "dew_point")), std::stod(last[4]));

  // Discovery: one retained config per value, all on the one device.
  std::map<std::string, std::string> configs;
  for (const MqttReceived& m : collector_->messages())
    if (m.topic.rfind("homeassistant/sensor/HOME/", 0) == 0) configs[m.topic] = m.payload;
  EXPECT_EQ(configs.size(), 14u);
  const std::string temperature = configs["homeassistant/sensor/HOME/outdoor_temperature/config"];
  EXPECT_EQ(json_field(temperature, "device_class"), "\"temperature\"");
  EXPECT_EQ(json_field(temperature, "unit_of_measurement"), "\"°C\"");
  EXPECT_EQ(json_field(temperature, "unique_id"), "\"qm4270_HOME_outdoor_temperature\"");
  EXPECT_EQ(json_field(temperature, "state_topic"), "\"qm4270/HOME/live\"");
  EXPECT_EQ(json_field(temperature, "model"), "\"QM4270\"");
  EXPECT_EQ(json_field(temperature, "sw_version"), "\"" QM4270_PROJECT_VERSION "\"");
  EXPECT_EQ(json_field(configs["homeassistant/sensor/HOME/rain_total/config"], "state_class"), "\"total_increasing\"");

  // Online on connect, offline on the stop.
  EXPECT_EQ(collector_->payloads("qm4270/HOME/availability"), (std::vector<std::string>{"online", "offline"}));
  const auto state = collector_->payloads("qm4270/HOME/state");
  ASSERT_FALSE(state.empty());
  EXPECT_NE(json_field(state.back(), "last_record_time"), "null");
  EXPECT_NE(json_field(state.back(), "rain_total"), "null");
}

TEST_F(MqttE2e, LiveDataWithTheOutdoorSensorLostIsPublishedAsUnavailable) {
  start_broker();
  client_->exec(
      "insert into sample (sample_id, station_id, download_timestamp, time_stamp, indoor_relative_humidity, "
      "indoor_temperature, relative_humidity, temperature, absolute_pressure, average_wind_speed, gust_wind_speed) "
      "values (1, 1, now(), now() - interval '10 minutes', 40, 20.5, 80, 3.5, 1000.1, 1.5, 2.5);"
      "insert into qm4270_sample values (1, 5, 10, true, false, 12.3, false, 'NNE');"
      "update live_data set download_timestamp = now(), indoor_relative_humidity = 41, indoor_temperature = 20.6, "
      "relative_humidity = 81, temperature = 3.4, absolute_pressure = 1000.2, average_wind_speed = 1.6, "
      "gust_wind_speed = 2.6, wind_direction = 22.5;");
  start_mqtt();
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/live", 1, 10'000)) << mqtt_->err();
  std::string live = collector_->payloads("qm4270/HOME/live").back();
  EXPECT_EQ(json_field(live, "outdoor_temperature"), "3.4") << live;
  EXPECT_EQ(json_field(live, "wind_direction"), "22.5") << live;
  EXPECT_EQ(json_field(live, "rain_counter"), "12.3") << live;
  EXPECT_EQ(json_field(live, "outdoor_sensor"), "\"ok\"") << live;

  // The next record has no outdoor data, and the daemon's short update leaves live_data's outdoor
  // columns as they were: they must not be shown as current.
  client_->exec(
      "insert into sample (sample_id, station_id, download_timestamp, time_stamp, indoor_relative_humidity, "
      "indoor_temperature, absolute_pressure) values (2, 1, now(), now() - interval '5 minutes', 42, 20.7, 1000.3);"
      "insert into qm4270_sample values (2, 5, 11, true, true, 12.3, false, 'INV');"
      "update live_data set download_timestamp = now() + interval '1 second', indoor_temperature = 20.8;"
      "select pg_notify('update_complete', 'HOME');");
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/live", 2, 10'000)) << mqtt_->err();
  live = collector_->payloads("qm4270/HOME/live").back();
  for (const char* key : {"outdoor_temperature", "outdoor_humidity", "dew_point", "wind_chill", "wind_average",
                          "wind_gust", "wind_direction"}) {
    EXPECT_EQ(json_field(live, key), "null") << key << " in " << live;
  }
  EXPECT_EQ(json_field(live, "indoor_temperature"), "20.8") << live;
  EXPECT_EQ(json_field(live, "outdoor_sensor"), "\"lost\"") << live;
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/record", 2, 10'000));
  EXPECT_EQ(json_field(collector_->payloads("qm4270/HOME/record")[1], "outdoor_temperature"), "null");
  // A notification for another station changes nothing.
  const size_t before = collector_->payloads("qm4270/HOME/live").size();
  client_->exec("update live_data set indoor_temperature = 25; select pg_notify('update_complete', 'OTHER');");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(collector_->payloads("qm4270/HOME/live").size(), before);
  EXPECT_EQ(stop_mqtt().status, 0);
}

TEST_F(MqttE2e, AFullRingFirstUpdateOverTlsWithAPasswordIsPublishedOnceInOrder) {
  start_broker({.tls = true, .user = "station", .password = "pw one"});
  const std::string password_file = dir_ + "/broker-password";
  write_file(password_file, "pw one\n");
  chmod(password_file.c_str(), 0600);
  start_mqtt({"--ca", broker_->ca(), "-U", "station", "-P", password_file});
  ProgramResult stored = update(image(wrapped_station(1000, 1)));
  ASSERT_EQ(stored.status, 0) << stored.err;
  ASSERT_EQ(stored_count(), 4078u);
  ASSERT_TRUE(wait_for_position(newest_sample_id(), 60'000)) << mqtt_->err();
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/record", 4078, 10'000));
  ProgramResult r = stop_mqtt();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(published_ids(), stored_ids());
  EXPECT_FALSE(contains(r.err, "pw one")) << r.err;
  EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
}

TEST_F(MqttE2e, BrokerStoppedAndStartedInTheMiddleOfABatchLosesNothingAndTheProgramResendsOnlyWhatWasUnconfirmed) {
  start_broker();
  start_mqtt();
  ProgramResult storing_run;
  std::thread storing([&] { storing_run = update(image(wrapped_station(1000, 1))); });
  while (published_ids().size() < 200 && mqtt_->running()) std::this_thread::sleep_for(milliseconds(2));
  broker_->stop();
  storing.join();
  ASSERT_EQ(storing_run.status, 0) << storing_run.err;
  const size_t before_stop = published_ids().size();
  ASSERT_LT(before_stop, 4078u) << "the whole batch was through before the stop";
  std::this_thread::sleep_for(milliseconds(1500));
  broker_->start();
  ASSERT_TRUE(wait_for_position(newest_sample_id(), 60'000)) << mqtt_->err();
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/record", 4078, 20'000)) << mqtt_->err();
  std::this_thread::sleep_for(milliseconds(500));
  ProgramResult r = stop_mqtt();
  EXPECT_EQ(r.status, 0) << r.err;
  // The program sent each record to the broker, and again only what the broker had not confirmed
  // when it stopped: the reconnect is a new session, so those go again from the position, unmarked,
  // at most a window in flight of them. The subscriber got each in order; the broker itself sends
  // again, marked, what the subscriber had not confirmed.
  const std::string logs = broker_->logs();
  const size_t sent = log_lines(logs, "Received PUBLISH from qm4270mqtt", "'qm4270/HOME/record'");
  const std::vector<int> ids = published_ids();
  const std::vector<int> stored = stored_ids();
  ASSERT_GE(sent, stored.size());
  const size_t resent = sent - stored.size();
  constexpr size_t IN_FLIGHT_LIMIT = 100;  // the program's window of unconfirmed messages
  EXPECT_LE(resent, IN_FLIGHT_LIMIT);
  std::vector<int> first_arrivals;
  std::set<int> seen;
  for (int id : ids)
    if (seen.insert(id).second) first_arrivals.push_back(id);
  EXPECT_EQ(first_arrivals, stored) << before_stop << " arrived before the stop";
  const size_t redelivered = log_lines(logs, "Sending PUBLISH to collector (d1", "'qm4270/HOME/record'");
  EXPECT_EQ(ids.size(), sent + redelivered);
  printf("broker stop: %zu records before the stop, each sent once and %zu again unconfirmed; %zu sent again by "
         "the broker to the subscriber\n", before_stop, resent, redelivered);
  EXPECT_EQ(count_of(r.err, "Lost the broker "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " is back after "), 1) << r.err;
}

TEST_F(MqttE2e, DatabaseRestartedWhileRunningIsFollowedAgainFromThePosition) {
  use_private_server();
  start_broker();
  start_mqtt();
  client_->exec(
      "insert into sample (station_id, download_timestamp, time_stamp, indoor_relative_humidity, indoor_temperature, "
      "absolute_pressure) select 1, now(), now() - n * interval '1 minute', 40, 20, 1000 from generate_series(20, 11, -1) n;"
      "insert into qm4270_sample select sample_id, 1, 0, false, false, 0, false, 'N' from sample;"
      "select pg_notify('update_complete', 'HOME');");
  ASSERT_TRUE(collector_->wait_for("qm4270/HOME/record", 10, 10'000)) << mqtt_->err();
  client_.reset();
  ASSERT_EQ(pg_private_server_ctl("restart"), "");
  client_ = std::make_unique<PgClient>(db_.conninfo);
  ASSERT_TRUE(mqtt_->wait_for_err("Lost the database", 20'000)) << mqtt_->err();
  ASSERT_TRUE(mqtt_->wait_for_err("The database is back", 30'000)) << mqtt_->err();
  client_->exec(
      "insert into sample (station_id, download_timestamp, time_stamp, indoor_relative_humidity, indoor_temperature, "
      "absolute_pressure) select 1, now(), now() - n * interval '1 minute', 40, 20, 1000 from generate_series(10, 1, -1) n;"
      "insert into qm4270_sample select sample_id, 1, 0, false, false, 0, false, 'N' from sample where sample_id > 10;"
      "select pg_notify('update_complete', 'HOME');");
  ASSERT_TRUE(wait_for_position(newest_sample_id(), 20'000)) << mqtt_->err();
  ASSERT_TRUE(wait_for_published(newest_sample_id(), 20'000)) << mqtt_->err();
  ProgramResult r = stop_mqtt();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(published_ids(), stored_ids());
  EXPECT_EQ(count_of(r.err, "Lost the database"), 1) << r.err;
}

TEST_F(MqttE2e, KilledAndRestartedItGoesOnFromThePositionAtLeastOnce) {
  start_broker();
  start_mqtt();
  std::thread storing([&] { update(image(wrapped_station(1000, 1))); });
  // Killed while the ring is on its way.
  while (published_ids().size() < 100 && mqtt_->running()) std::this_thread::sleep_for(milliseconds(5));
  mqtt_->signal(SIGKILL);
  mqtt_->wait(5000);
  storing.join();
  const std::string at_kill = remembered();
  ASSERT_NE(at_kill, "none");
  const size_t before = published_ids().size();
  ASSERT_LT(before, 4078u) << "published whole before the kill";
  start_mqtt({}, "mqtt-again");
  EXPECT_TRUE(contains(mqtt_->err(), "from sample " + at_kill)) << mqtt_->err();
  ASSERT_TRUE(wait_for_position(newest_sample_id(), 60'000)) << mqtt_->err();
  // The broker confirmed the newest to the program; the subscriber may get it a moment later.
  ASSERT_TRUE(wait_for_published(newest_sample_id(), 20'000)) << mqtt_->err();
  EXPECT_EQ(stop_mqtt().status, 0);
  // Every record; a second time only those the first run had sent but not yet remembered.
  const std::vector<int> ids = published_ids();
  const std::vector<int> stored = stored_ids();
  std::set<int> seen(ids.begin(), ids.end());
  EXPECT_EQ(seen, std::set<int>(stored.begin(), stored.end()));
  const std::vector<int> second_run(ids.begin() + static_cast<long>(before), ids.end());
  EXPECT_TRUE(std::is_sorted(second_run.begin(), second_run.end()));
  EXPECT_GT(second_run.front(), std::stoi(at_kill));
  EXPECT_EQ(second_run.back(), stored.back());
  // The last will told the subscriber the first run went away.
  EXPECT_EQ(collector_->payloads("qm4270/HOME/availability").at(1), "offline");
}

TEST_F(MqttE2e, BadSettingsEndAtOnceWithTheirCause) {
  start_broker({.tls = true, .user = "station", .password = "right"});
  const std::string good = dir_ + "/good-password", wrong = dir_ + "/wrong-password", open = dir_ + "/open-password";
  write_file(good, "right\n");
  write_file(wrong, "wrong\n");
  write_file(open, "right\n");
  chmod(good.c_str(), 0600);
  chmod(wrong.c_str(), 0600);
  chmod(open.c_str(), 0644);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string cause;
  } cases[] = {
      {"unknown station", {"-s", "NOWHERE", "--ca", broker_->ca(), "-U", "station", "-P", good},
       "The database cannot serve station NOWHERE: no station with code 'NOWHERE' in table station"},
      {"wrong password", {"--ca", broker_->ca(), "-U", "station", "-P", wrong},
       "refused the login of station: not authorised."},
      {"no password", {"--ca", broker_->ca()}, "refused the login: not authorised."},
      {"another CA", {"--ca", broker_->other_ca(), "-U", "station", "-P", good},
       "its certificate does not verify against --ca " + broker_->other_ca()},
      {"password file others may read", {"--ca", broker_->ca(), "-U", "station", "-P", open},
       "Refusing the broker's password: the password file " + open + " may be read by others (mode 0644)"},
      {"password in the URL", {"-b", "mqtt://station:right@127.0.0.1:1"},
       "the broker URL mqtt://station:***@127.0.0.1:1 carries a password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = mqtt_run(c.args);
    run.timeout_s = 20;
    const auto started = std::chrono::steady_clock::now();
    ProgramResult r = run_program(run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.cause)) << r.err;
    EXPECT_FALSE(contains(r.err, "right\n") || contains(r.err, ":right@")) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The same broker with the right settings is fine, and nothing of the bad runs was published.
  start_mqtt({"--ca", broker_->ca(), "-U", "station", "-P", good});
  EXPECT_EQ(stop_mqtt().status, 0);
  EXPECT_EQ(collector_->payloads("qm4270/NOWHERE/availability").size(), 0u);
}

// A listening socket of the loopback that never answers: with room in its queue the kernel
// completes every TCP handshake and no MQTT answer ever comes; with its queue filled, a connect's
// SYN is dropped and the connect waits for the kernel's time-out, as for a host that is down.
class SilentListener {
 public:
  explicit SilentListener(bool queue_full) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, queue_full ? 0 : 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("listener: ") + strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    if (!queue_full) return;
    for (int i = 0; i < 3; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(client);
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url(const char* scheme = "mqtt") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(MqttE2e, AStopDuringTheConnectToABrokerThatNeverAnswersEndsAtOnce) {
  const struct {
    const char* name;
    bool queue_full;
    int signal;
    const char* scheme;
  } cases[] = {
      {"TCP connect never completes, SIGTERM", true, SIGTERM, "mqtt"},
      {"TCP connect never completes, SIGINT", true, SIGINT, "mqtt"},
      {"TCP accepted, no MQTT answer, SIGTERM", false, SIGTERM, "mqtt"},
      {"TCP accepted, no TLS answer, SIGTERM", false, SIGTERM, "mqtts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener listener(c.queue_full);
    ProgramRun run;
    run.argv = {program_path("qm4270mqtt"), "-d", db_.target, "-u", pg_server().superuser, "-s", "HOME", "-b",
                listener.url(c.scheme)};
    BackgroundProgram mqtt(run, dir_, std::string("silent-") + c.scheme + (c.queue_full ? "-full-" : "-open-") +
                                          std::to_string(c.signal));
    ASSERT_TRUE(mqtt.wait_for_err("Publishing to ", 20'000)) << mqtt.err();
    // Well inside the connect, long before any time-out of the kernel or the login.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(mqtt.running()) << mqtt.err();
    const auto signalled = std::chrono::steady_clock::now();
    mqtt.signal(c.signal);
    ProgramResult r = mqtt.wait(10'000);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
    printf("%s: ended after %lld ms, status %d\n", c.name, static_cast<long long>(took.count()), r.status);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, std::chrono::seconds(1)) << r.err;
    EXPECT_TRUE(contains(r.err, STOPPED)) << r.err;
    // A stop is no outage of the broker.
    EXPECT_FALSE(contains(r.err, "Cannot reach the broker")) << r.err;
  }
}

TEST_F(MqttE2e, RemoveDiscoveryEmptiesTheStationsRetainedConfigurations) {
  start_broker();
  start_mqtt();
  ASSERT_TRUE(collector_->wait_for("homeassistant/sensor/HOME/rain_total/config", 1, 10'000));
  EXPECT_EQ(stop_mqtt().status, 0);
  ProgramRun run;
  run.argv = {program_path("qm4270mqtt"), "-s", "HOME", "-b", broker_->url(), "--remove-discovery"};
  ProgramResult r = run_program(run);
  ASSERT_EQ(r.status, 0) << r.err;
  // A newcomer finds nothing retained of the station.
  MqttCollector later(*broker_, dir_, "later");
  std::this_thread::sleep_for(milliseconds(500));
  for (const MqttReceived& m : later.messages()) EXPECT_EQ(m.topic.find("HOME"), std::string::npos) << m.topic;
  EXPECT_EQ(collector_->payloads("homeassistant/sensor/HOME/rain_total/config").back(), "");
}

}  // namespace
