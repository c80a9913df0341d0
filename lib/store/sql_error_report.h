#pragma once
// The report of a failed statement, run by the embedded-SQL layer after every statement it sends.

// The sqlca report on the message stream (platform/message_stream.h).
void db_report_sql_error();
