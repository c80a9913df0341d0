// The statements reach the server exactly as written here: ecpg re-spaces embedded SQL, so a
// change in the source or in ecpg shows up in the code it generated. Every statement is a
// server-side prepared one (ecpg -r prepare).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Gives an empty string when the file cannot be opened, which the test reports before it searches
// for anything.
std::string generated_source() {
  std::ifstream in(QM4270_STORE_SQL_CPP);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The spacing belongs to the expected text: the blanks around dots and casts, and those after a
// placeholder such as $1, must match the generated code exactly. Sample and live_data each have
// two forms. The short one leaves out the outdoor columns, so the sample insert takes 6 parameters
// instead of 10 and the live_data update 5 instead of 10. A change to a column list or its order
// also moves the parameter numbers here.
const char* const statements[] = {
    "select v1_check . v1_schema from ( select 0 as v1_schema where exists ( select * from information_schema . "
    "tables where table_schema = 'public' and table_name = 'db_info' ) union select 1 as v1_schema where not exists "
    "( select * from information_schema . tables where table_schema = 'public' and table_name = 'db_info' ) ) "
    "v1_check",
    "select v :: integer from DB_INFO where k = 'DB_VERSION'",
    "select case when version_check = true then 1 when version_check = false then 0 end as vc from version_check ( "
    "'' , 0 , 2 , 0 )",
    "select case when st . code = 'FOQM4270' then 1 else 0 end as hc from station s inner join station_type st on "
    "st . station_type_id = s . station_type_id where s . code = $1 ",
    "select station_id from station where code = $1 ",
    "select extract ( epoch from time_stamp ) :: bigint , record_number from public . qm4270_latest_record_number "
    "where station_id = $1 ",
    "insert into sample ( download_timestamp , time_stamp , indoor_relative_humidity , indoor_temperature , "
    "absolute_pressure , station_id ) values ( ( ( 'epoch' :: timestamp ) + $1  * '1 second' :: interval ) at time "
    "zone 'GMT' , ( ( 'epoch' :: timestamp ) + $2  * '1 second' :: interval ) at time zone 'GMT' , $3  , $4  , $5  "
    ", $6  ) returning sample_id",
    "insert into sample ( download_timestamp , time_stamp , indoor_relative_humidity , indoor_temperature , "
    "relative_humidity , temperature , absolute_pressure , average_wind_speed , gust_wind_speed , station_id ) "
    "values ( ( ( 'epoch' :: timestamp ) + $1  * '1 second' :: interval ) at time zone 'GMT' , ( ( 'epoch' :: "
    "timestamp ) + $2  * '1 second' :: interval ) at time zone 'GMT' , $3  , $4  , $5  , $6  , $7  , $8  , $9  , "
    "$10  ) returning sample_id",
    "insert into qm4270_sample ( sample_interval , record_number , last_in_batch , invalid_data , total_rain , "
    "rain_overflow , wind_direction , sample_id ) values ( $1  , $2  , $3  , $4  , $5  , $6  , $7  , $8  )",
    "update live_data set download_timestamp = ( ( 'epoch' :: timestamp ) + $1  * '1 second' :: interval ) at time "
    "zone 'GMT' , indoor_relative_humidity = $2  , indoor_temperature = $3  , absolute_pressure = $4  where "
    "station_id = $5 ",
    "update live_data set download_timestamp = ( ( 'epoch' :: timestamp ) + $1  * '1 second' :: interval ) at time "
    "zone 'GMT' , indoor_relative_humidity = $2  , indoor_temperature = $3  , relative_humidity = $4  , temperature "
    "= $5  , absolute_pressure = $6  , average_wind_speed = $7  , gust_wind_speed = $8  , wind_direction = "
    "wind_direction_to_degrees ( $9  ) where station_id = $10 ",
    "select 42 from pg_notify ( 'update_complete' , $1  )",
};

TEST(StatementTexts, EachStatementIsSentAsWritten) {
  std::string source = generated_source();
  // An assertion rather than an expectation: without the source, each search below would fail and
  // hide the real cause.
  ASSERT_FALSE(source.empty()) << QM4270_STORE_SQL_CPP;
  for (const char* text : statements) {
    // The statement type before the text and the quote after it are part of the search, so a text
    // that is only the beginning of a longer statement does not match. The search goes from this
    // list to the generated code, so a new statement is compared only once it is listed above.
    EXPECT_NE(source.find("ECPGst_prepnormal, \"" + std::string(text) + "\""), std::string::npos) << text;
  }
  // This does not match the prepared statements, because ECPGst_prepnormal has "prep" between the
  // underscore and "normal".
  EXPECT_EQ(source.find("ECPGst_normal"), std::string::npos) << "a statement that is not prepared on the server";
}

}  // namespace
