#pragma once
// A reader of one station's stored data for programs that follow the database rather than the
// station: libpq, not libecpg, because it waits on update_complete notifications. It writes one
// thing, its own publish position, in a table of its own (made when missing).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct pg_conn;

// The station's live_data row. Values are absent where the column holds none.
struct LiveReading {
  long long download_time = 0;  // seconds since 1970; 0: the row was never written
  std::optional<double> indoor_temperature, indoor_humidity, outdoor_temperature, outdoor_humidity;
  std::optional<double> absolute_pressure, relative_pressure, wind_average, wind_gust, wind_direction;
  bool outdoor_lost = false;    // the newest stored record had no outdoor sensor data
  std::optional<double> rain_counter;  // the console's total of the newest stored record, mm
};

// One stored record, as sample, qm4270_sample and qm4270_rain hold it.
struct StoredRecord {
  int sample_id = 0;
  long long time_stamp = 0;
  int interval_minutes = 0;
  int record_number = 0;
  bool invalid_data = false;
  bool rain_overflow = false;
  std::optional<double> indoor_temperature, indoor_humidity, outdoor_temperature, outdoor_humidity;
  std::optional<double> absolute_pressure, relative_pressure, wind_average, wind_gust, wind_direction;
  std::string compass_point;
  std::optional<double> total_rain, rain_mm;
  std::string rain_flag;
};

// What a station's stored history sums up to now.
struct StationSummary {
  std::optional<long long> last_record_time;
  std::optional<double> rain_total;  // mm, every record's rain added up; absent without qm4270_rain
};

enum class FollowerStatus {
  ok,
  lost,      // the connection failed: try again later
  refused,   // a setting is wrong (no such station, another type, no right to a table): give up
};

class StationFollower {
 public:
  StationFollower() = default;
  ~StationFollower();
  StationFollower(const StationFollower&) = delete;
  StationFollower& operator=(const StationFollower&) = delete;

  // Connects with the parameters libecpg would take from target and user (the password from
  // PGPASSWORD or ~/.pgpass), finds the station, makes the position table if missing and LISTENs.
  // broker names the position's row. error says why on failure.
  FollowerStatus open(const std::string& target, const char* user, const std::string& code,
                      const std::string& broker, std::string& error);
  void close();
  bool connected() const { return conn_ != nullptr; }
  int socket() const;

  // Whether update_complete arrived for this station since the last call. lost on a broken connection.
  FollowerStatus take_notifications(bool& for_station);

  FollowerStatus live(LiveReading& reading);
  FollowerStatus summary(StationSummary& summary);

  // The remembered position: the highest sample_id published and acknowledged, with every one below
  // it. A first start (no row yet) begins with the newest record older than since_hours.
  FollowerStatus position(int since_hours, int& sample_id);
  FollowerStatus store_position(int sample_id);
  // Records above after, in (time_stamp, sample_id) order, at most limit.
  FollowerStatus records_after(int after, size_t limit, std::vector<StoredRecord>& records);
  // The station's sample_ids above after, ascending, at most limit.
  FollowerStatus ids_after(int after, size_t limit, std::vector<int>& ids);

  const std::string& last_error() const { return error_; }

 private:
  FollowerStatus fail(const char* what);
  FollowerStatus query(const char* sql, const std::vector<std::string>& params, struct pg_result*& result);

  pg_conn* conn_ = nullptr;
  int station_id_ = 0;
  std::string target_, code_, broker_, error_;
  bool have_rain_ = false;
};

// The position table's statement, for the man page and the message that asks the owner to run it.
extern const char* const STATION_FOLLOWER_POSITION_TABLE;
