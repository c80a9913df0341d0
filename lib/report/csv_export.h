#pragma once
// The history CSV file: a header line, then one line per record, oldest first.
// Every writer returns false as soon as a write to the stream fails.

#include <cstdio>

#include "history/history_set.h"
#include "model/history_record.h"

bool csv_write_header(FILE* stream);
bool csv_write_record(FILE* stream, HistoryRecord record);
// The header, then every record of the set; neither releases the set nor closes the stream.
bool csv_write_history(FILE* stream, HistorySet set);
