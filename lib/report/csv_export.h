#pragma once
// The history CSV file: a header line, then one line per record, oldest first.
// Every writer returns false as soon as a write to the stream fails.

#include <cstdio>

#include "history/history_set.h"
#include "model/history_record.h"

bool csv_write_header(FILE* stream);
// last_in_set: whether the record ends its set (column Last In Set).
bool csv_write_record(FILE* stream, HistoryRecord record, bool last_in_set);
// The header, then every record of the set; the stream is left open.
bool csv_write_history(FILE* stream, const HistorySet& set);
