#pragma once
// Plain-text reports of decoded station data on standard output. They only format: every value
// arrives by value and is shown as it is.

#include "history/history_set.h"
#include "model/fixed_block.h"
#include "model/history_record.h"

constexpr int REPORT_LINE_LIMIT = 79;
constexpr int REPORT_TAB_WIDTH = 8;

void report_config(DeviceConfig config);
void report_config_flags(DeviceConfig config);
void report_display_flags(DeviceConfig config);
void report_alarm_flags(DeviceConfig config);
void report_alarm_settings(AlarmSettings alarms);
void report_min_max_records(MinMaxRecords records);
void report_date_time(StationDateTime time);
// Writes one name of a list, starting a new tab-indented line when it would pass column 79;
// column is -1 before the first name. Returns the new column.
int report_flag_name(int column, const char* name);
void report_history_record(HistoryRecord record);
// Every record under "History Record #i:-", i its position in the set.
void report_history_set(const HistorySet& set);
