// qm4270mqtt's figures against a real mosquitto and PostgreSQL: from a batch's commit to the
// broker's acknowledgement of its last record (a full ring of 4080), from a live_data update to its
// message, and the program's memory over an hour of a fast daemon. Medians of several runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "background_program.h"
#include "mqtt_broker.h"
#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller keeps the run order. An even count gives the upper of the two
// middle values; the 5 and 15 values used here give the true middle, at index 2 and 7.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Members are built in declaration order, which the initialisers rely on: client needs db's
// conninfo. They are destroyed in reverse, so the handle of the running program goes first and the
// database last.
struct Setup {
  PgDatabase db = fresh_database();
  std::unique_ptr<PgClient> client = std::make_unique<PgClient>(db.conninfo);
  std::string dir = make_temp_dir("mqtt-bench");
  std::unique_ptr<MqttBroker> broker;
  std::unique_ptr<MqttCollector> collector;
  std::unique_ptr<BackgroundProgram> mqtt;
  Setup() {
    client->exec(store_test_station_sql(1, "HOME"));
    broker = std::make_unique<MqttBroker>(make_temp_dir("mqtt-bench-broker"), MqttBrokerSettings{});
    collector = std::make_unique<MqttCollector>(*broker, dir);
    ProgramRun run;
    run.argv = {program_path("qm4270mqtt"), "-d", db.target, "-s", "HOME", "-b", broker->url()};
    mqtt = std::make_unique<BackgroundProgram>(run, dir, "mqtt");
    // Waiting for the connection here keeps the program's start-up out of the figures measured
    // later.
    mqtt->wait_for_err("Connected to the broker", 20'000);
  }
  // The fallback '0' keeps std::stoi working before a position has been stored, and compares below
  // any positive sample id.
  std::string position() {
    return client->value("select coalesce((select sample_id::text from qm4270_mqtt_position), '0')");
  }
};

// Each run has a Setup of its own, so it starts from a fresh database with no stored position.
void commit_to_last_ack(int runs) {
  std::vector<double> values;
  for (int run = 0; run < runs; ++run) {
    Setup s;
    // The transaction is opened here and left open, so the cost of the inserts falls before the
    // clock starts. n counts down from 4080 to 1, which inserts the oldest record first. The slot
    // is sample_id % 4080, so id 4080 lands in slot 0, and integer division steps the rain by 0.3
    // every ten ids: ids 10 to 19 give 0.3.
    const std::string rows =
        "begin;"
        "insert into sample (station_id, download_timestamp, time_stamp, indoor_relative_humidity, "
        "indoor_temperature, relative_humidity, temperature, absolute_pressure, average_wind_speed, gust_wind_speed) "
        "select 1, now(), now() - n * interval '1 minute', 40, 20.5, 80, 3.5 + n % 7, 1000.1, 1.5, 2.5 "
        "from generate_series(4080, 1, -1) n;"
        "insert into qm4270_sample select sample_id, 1, sample_id % 4080, false, false, 0.3 * (sample_id / 10), "
        "false, 'NNE' from sample;";
    s.client->exec(rows);
    // Must use the same client: the rows are still uncommitted, and other sessions cannot see
    // them.
    const int last = std::stoi(s.client->value("select max(sample_id) from sample"));
    s.client->exec("commit; select pg_notify('update_complete', 'HOME');");
    // Started after exec returns, so the commit itself is not counted. The loop below polls every
    // 2 ms, which limits how fine the figure can be.
    const auto committed = Clock::now();
    while (std::stoi(s.position()) < last && ms_since(committed) < 60'000) std::this_thread::sleep_for(milliseconds(2));
    // A run that reaches the time limit is recorded too, as a value of at least 60,000 ms.
    values.push_back(ms_since(committed));
  }
  printf("commit to the last record's acknowledgement (kept in the database), 4080 records, %d runs: median %.0f ms, "
         "min %.0f, max %.0f\n",
         runs, median(values), *std::min_element(values.begin(), values.end()),
         *std::max_element(values.begin(), values.end()));
}

void live_to_message(int updates) {
  Setup s;
  s.collector->wait_for("qm4270/HOME/state", 1, 10'000);
  std::vector<double> values;
  for (int i = 0; i < updates; ++i) {
    // Counted before the update is sent, so a message that arrives at once still ends the wait.
    const size_t before = s.collector->payloads("qm4270/HOME/live").size();
    const auto start = Clock::now();
    // i changes both the timestamp and the temperature, so successive updates carry different
    // readings.
    s.client->exec("update live_data set download_timestamp = now() + " + std::to_string(i) +
                   " * interval '1 second', temperature = " + std::to_string(i) +
                   "; select pg_notify('update_complete', 'HOME');");
    while (s.collector->payloads("qm4270/HOME/live").size() <= before && ms_since(start) < 10'000)
      std::this_thread::sleep_for(milliseconds(1));
    values.push_back(ms_since(start));
  }
  printf("live_data update to its message at a subscriber, %d updates: median %.1f ms, min %.1f, max %.1f\n",
         updates, median(values), *std::min_element(values.begin(), values.end()),
         *std::max_element(values.begin(), values.end()));
}

// At x120, 30 seconds stand for 3600 seconds of station time, the hour in the heading. The loop
// takes eleven readings, at 0, 3, ... 30 s, the first before any waiting.
void memory_over_a_fast_hour() {
  Setup s;
  const std::string image = s.dir + "/station.bin";
  write_image(image, make_test_image(partial_station(300, 1)));
  ProgramRun daemon;
  daemon.argv = {program_path("qm4270dtest"), "-d", s.db.target, "-s", "HOME"};
  daemon.env = sim_env_fast(image, 120);
  daemon.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
  BackgroundProgram d(daemon, s.dir, "daemon");
  printf("qm4270mqtt's resident memory over an hour of the daemon at x120 (30 s):");
  for (int second = 0; second <= 30; second += 3) {
    printf(" %ld", s.mqtt->status_kb("VmRSS"));
    // The line has no newline yet, so without the flush the readings would not show as they are
    // taken.
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // VmHWM is the highest resident size since the process started, so it can exceed every reading
  // above.
  printf(" kB; peak %ld kB; %zu live and %zu record messages\n", s.mqtt->status_kb("VmHWM"),
         s.collector->payloads("qm4270/HOME/live").size(), s.collector->payloads("qm4270/HOME/record").size());
  // The daemon is ended while the database and directory it was given still exist; both belong to
  // s.
  d.signal(SIGTERM);
  d.wait(20'000);
}

}  // namespace

int main() {
  commit_to_last_ack(5);
  live_to_message(15);
  memory_over_a_fast_hour();
  return 0;
}
