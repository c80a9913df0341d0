/*
 * Checks the CSV writers by capturing their bytes in memory and comparing them with literal text.
 * The fixture pins the time zone, line_of captures a single record's line, and the history test
 * reuses line_of to build the body it expects. The failure tests swap the capture for streams that
 * refuse data: /dev/full, and a memory buffer too small for one record.
 */
#include "report/csv_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "history_record_fixture.h"

namespace {

// Spelled out with single percent signs instead of sharing the writer's format string, so a
// wrongly doubled percent would show as a difference.
const char HEADER[] =
    "\"Record Number\",\"Download Time\",\"Time Stamp\",\"Last In Set\",\"Sample Time (m)\","
    "\"Indoor Relative Humidity (%)\",\"Indoor Temperature (C)\",\"Outdoor Relative Humidity (%)\","
    "\"Outdoor Temperature (C)\",\"Absolute Pressure (hPa)\",\"Average Wind Speed (m/s)\","
    "\"Gust Wind Speed (m/s)\",\"Wind Direction\",\"Total Rain\",\"Invalid Data\",\"Rain Overflow\","
    "\"Status\"\n";

class CsvExport : public ::testing::Test {
 protected:
  // The expected lines hold UTC times, so the zone is fixed before a record is formatted; tzset
  // makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Collects what a writer puts on a stream.
class Captured {
 public:
  // The stream keeps the addresses of data_ and size_ and updates both. They are declared before
  // stream_ so that their initializers run first; in the other order they would overwrite what
  // open_memstream had stored.
  Captured() : stream_(open_memstream(&data_, &size_)) {}
  // Closing comes first because it may still write to the buffer or move it; after that the buffer
  // is the caller's to free.
  ~Captured() {
    if (stream_) fclose(stream_);
    free(data_);
  }
  FILE* stream() { return stream_; }
  std::string text() {
    // data_ and size_ are only brought up to date by a flush or a close, so without this the text
    // could be missing or short.
    fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

// Uses EXPECT_TRUE because the ASSERT_ macros return without a value, which a function returning a
// string cannot do.
std::string line_of(const HistoryRecord& record, bool last_in_set = true) {
  Captured out;
  EXPECT_TRUE(csv_write_record(out.stream(), record, last_in_set));
  return out.text();
}

TEST_F(CsvExport, HeaderWritesEachDoublePercentAsOne) {
  Captured out;
  ASSERT_TRUE(csv_write_header(out.stream()));
  EXPECT_EQ(out.text(), HEADER);
}

// The outdoor value shows that the sign survives the division by ten, and status 64 sets Invalid
// Data but not Rain Overflow, hence 1,0,64 at the end.
TEST_F(CsvExport, RecordLineHoldsEveryColumnScaled) {
  EXPECT_EQ(line_of(example_record()),
            "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",30,45,21.5,80,-26.1,"
            "1011.0,1.2,3.4,\"ENE\",370.2,1,0,64\n");
}

TEST_F(CsvExport, ColumnsThatDependOnSingleFields) {
  struct Case {
    const char* what;
    void (*change)(HistoryRecord&);
    const char* expected;
    bool last_in_set = true;
  };
  // Each case alters the example record; the expected text is the whole line.
  const Case cases[] = {
      {"direction 16", [](HistoryRecord& r) { r.wind_direction = 16; },
       "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",30,45,21.5,80,-26.1,"
       "1011.0,1.2,3.4,\"INVALID\",370.2,1,0,64\n"},
      {"direction 255", [](HistoryRecord& r) { r.wind_direction = 255; },
       "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",30,45,21.5,80,-26.1,"
       "1011.0,1.2,3.4,\"INVALID\",370.2,1,0,64\n"},
      {"status 0xC0", [](HistoryRecord& r) { r.status = 0xC0; },
       "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",30,45,21.5,80,-26.1,"
       "1011.0,1.2,3.4,\"ENE\",370.2,1,1,192\n"},
      {"status 0x80 only", [](HistoryRecord& r) { r.status = 0x80; },
       "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",30,45,21.5,80,-26.1,"
       "1011.0,1.2,3.4,\"ENE\",370.2,0,1,128\n"},
      {"reserved bits are not flags", [](HistoryRecord& r) { r.status = 0x3F; },
       "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",30,45,21.5,80,-26.1,"
       "1011.0,1.2,3.4,\"ENE\",370.2,0,0,63\n"},
      {"temperatures 0 and 5 tenths, not last",
       [](HistoryRecord& r) {
         // Values below one degree keep their leading zero: 0 prints as 0.0 and 5 as 0.5.
         r.indoor_temperature = 0;
         r.outdoor_temperature = 5;
       },
       "17,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"false\",30,45,0.0,80,0.5,"
       "1011.0,1.2,3.4,\"ENE\",370.2,1,0,64\n",
       false},
      {"largest raw values",
       [](HistoryRecord& r) {
         // The format's width of 2 is a minimum, so long numbers are not cut: a pressure of 65535
         // prints as 6553.5, and 65535 rain counts at 0.3 each as 19660.5.
         r.record_number = 4079;
         r.sample_time = 255;
         r.indoor_temperature = -32767;
         r.absolute_pressure = 65535;
         r.average_wind_speed = 4095;
         r.gust_wind_speed = 4095;
         r.total_rain = 65535;
         r.status = 0xFF;
       },
       "4079,\"Tue Nov 14 22:43:20 2023\",\"Tue Nov 14 22:13:20 2023\",\"true\",255,45,-3276.7,80,-26.1,"
       "6553.5,409.5,409.5,\"ENE\",19660.5,1,1,255\n"},
      {"times before 2038 and after", [](HistoryRecord& r) {
         r.download_time = 0;
         // This value is beyond a signed 32-bit time, and the braces stop the test from compiling
         // where time_t could not hold it.
         r.time_stamp = time_t{4102444800};
       },
       "17,\"Thu Jan  1 00:00:00 1970\",\"Fri Jan  1 00:00:00 2100\",\"true\",30,45,21.5,80,-26.1,"
       "1011.0,1.2,3.4,\"ENE\",370.2,1,0,64\n"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one case's change cannot leak into the next.
    HistoryRecord r = example_record();
    c.change(r);
    EXPECT_EQ(line_of(r, c.last_in_set), c.expected) << c.what;
  }
}

TEST_F(CsvExport, HistoryIsHeaderThenRecordsInSetOrder) {
  HistorySet records = {example_record(), example_record()};
  // The numbers fall from 4079 to 0, so a writer that sorted by record number would fail here.
  records[0].record_number = 4079;
  records[1].record_number = 0;
  Captured out;
  ASSERT_TRUE(csv_write_history(out.stream(), records));
  std::string text = out.text();
  // Must hold before the body is cut off below, since substr throws when the text is shorter than
  // the header. The - 1 there leaves out the terminating zero that sizeof counts.
  ASSERT_EQ(text.rfind(HEADER, 0), 0u);
  std::string body = text.substr(sizeof HEADER - 1);
  EXPECT_EQ(body, line_of(records[0], false) + line_of(records[1]));
  EXPECT_EQ(body.rfind("4079,", 0), 0u);
}

TEST_F(CsvExport, EmptySetIsHeaderOnly) {
  Captured out;
  ASSERT_TRUE(csv_write_history(out.stream(), HistorySet{}));
  EXPECT_EQ(out.text(), HEADER);
}

TEST_F(CsvExport, FailedWritesAreReported) {
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the bytes reach the device during fprintf; with one, the short header would
  // seem to succeed and fail only at a later flush.
  setvbuf(full, nullptr, _IONBF, 0);
  HistoryRecord r = example_record();
  EXPECT_FALSE(csv_write_header(full));
  EXPECT_FALSE(csv_write_record(full, r, true));
  EXPECT_FALSE(csv_write_history(full, HistorySet{r}));
  fclose(full);
}

TEST_F(CsvExport, RecordThatNoLongerFitsFailsTheHistory) {
  // Room for the header and a little more: the header succeeds, the record does not.
  char buffer[sizeof HEADER + 10];
  // The header takes sizeof HEADER - 1 bytes, which leaves 11, while the example record's line is
  // over 100 characters long.
  FILE* small = fmemopen(buffer, sizeof buffer, "w");
  ASSERT_NE(small, nullptr);
  setvbuf(small, nullptr, _IONBF, 0);
  HistoryRecord r = example_record();
  EXPECT_FALSE(csv_write_history(small, HistorySet{r}));
  fclose(small);
}

}  // namespace
