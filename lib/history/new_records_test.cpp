/*
 * Exercises the reports and the trimming on small sets made by hand. NewRecords is filled in
 * directly, so these tests cover what is said and kept for a given choice, not how the choice is
 * made. printed returns the whole report as a string, and written builds the records that go into
 * the sets.
 */
#include "history/new_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string printed(const NewRecords& chosen, const HistorySet& set, time_t stored, bool every_record = false) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  history_report_new_records(out, chosen, set, stored, every_record);
  // Closing comes before reading, since text and size are final only then; the buffer stays the
  // caller's to free.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

HistoryRecord written(uint16_t number, time_t stamp) {
  // Everything starts at zero, so the sample time and pressure are set to keep the record from
  // passing for one never written.
  HistoryRecord r{};
  r.sample_time = 1;
  r.absolute_pressure = 10132;
  r.record_number = number;
  r.time_stamp = stamp;
  return r;
}

TEST(NeverWritten, FindsTheFirstAllZeroRecord) {
  HistorySet set = {written(0, 60), written(1, 120), HistoryRecord{}, HistoryRecord{}};
  EXPECT_EQ(history_first_never_written(set), 2u);
  // Cuts off both zero records, leaving a set in which the search must find nothing.
  set.resize(2);
  EXPECT_EQ(history_first_never_written(set), std::nullopt);
}

TEST(NewRecordsReport, SaysTheGapInDaysHoursAndMinutes) {
  const struct {
    time_t gap;
    // The leading space keeps a longer number from matching, such as 11 for 1. The rows cover the
    // singular, a zero hour kept after days, and 59 spare seconds dropped.
    const char* text;
  } cases[] = {{60, " 1 minute after it."},
               {3 * 86400 + 60, " 3 days 0 hours 1 minute after it."},
               {2 * 3600 + 5 * 60 + 59, " 2 hours 5 minutes after it."}};
  for (const auto& c : cases) {
    NewRecords chosen;
    chosen.ring_newer = true;
    chosen.gap = c.gap;
    const std::string text = printed(chosen, {written(5, c.gap)}, 0);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("Records completed in between are no longer on the station and are lost.\n"),
              std::string::npos);
  }
}

TEST(NewRecordsReport, NothingNewIsSaidOnlyWhenEveryRecordIsLeftOut) {
  const HistorySet set = {written(1, 60), written(2, 120)};
  NewRecords some;
  // Both fields are set because they drive different messages: inside_stored gives the count, and
  // first reaching the set's size adds that nothing was stored.
  some.first = some.inside_stored = 1;
  NewRecords all;
  all.first = all.inside_stored = 2;
  EXPECT_NE(printed(some, set, 60).find("1 records on the weather station are stamped"), std::string::npos);
  EXPECT_EQ(printed(some, set, 60).find("Nothing was stored."), std::string::npos);
  // The newline in front requires this sentence to follow the count message on a line of its own.
  EXPECT_NE(printed(all, set, 120).find("\nNo record on the weather station is newer than the stored ones. Nothing "
                                        "was stored.\n"),
            std::string::npos);
  EXPECT_EQ(printed(NewRecords{}, set, 0), "");
}

TEST(NewRecordsReport, ARunAskedForEveryRecordCountsTheStoredOnesWithoutTheAlarm) {
  // The expected text holds a formatted local time, so the zone is fixed first: in UTC, stamp 120
  // is 00:02:00.
  setenv("TZ", "UTC", 1);
  tzset();
  const HistorySet set = {written(1, 60), written(2, 120), written(3, 180)};
  const std::string alarm = "check whether the console was swapped";
  const std::string nothing = "No record on the weather station is newer than the stored ones. Nothing was stored.\n";
  struct Case {
    const char* name;
    size_t left_out;
    bool every_record;
    std::string said;  // the whole report
  };
  const Case cases[] = {
      {"two of three", 2, true,
       "2 of the 3 records on the weather station were stored already (stamped at or before the newest stored "
       "record, Thu Jan  1 00:02:00 1970) and are not stored again.\n"},
      {"all three", 3, true,
       "3 of the 3 records on the weather station were stored already (stamped at or before the newest stored "
       "record, Thu Jan  1 00:02:00 1970) and are not stored again.\n" + nothing},
      {"none", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRecords chosen;
    chosen.first = chosen.inside_stored = c.left_out;
    // Comparing the whole report, not a part of it, also fails on an additional message; with none
    // left out it must be empty.
    EXPECT_EQ(printed(chosen, set, 120, c.every_record), c.said);
    // Unasked, the same records are the alarm.
    if (c.left_out > 0) {
      EXPECT_NE(printed(chosen, set, 120).find(alarm), std::string::npos);
    }
  }
}

TEST(NewRecords, KeepNewDropsTheRecordsBeforeTheFirstNew) {
  HistorySet set = {written(1, 60), written(2, 120), written(3, 180)};
  NewRecords chosen;
  chosen.first = 2;
  EXPECT_TRUE(history_keep_new(set, chosen));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].record_number, 3);
  // The set now holds one record, so 1 is its end: the second call drops that record and reports
  // nothing left.
  chosen.first = 1;
  EXPECT_FALSE(history_keep_new(set, chosen));
}

}  // namespace
