#pragma once
// The report of a failed statement, run by the embedded-SQL layer after every statement it sends.

#include <string>

// The sqlca report on the message stream (platform/message_stream.h), with every password of the
// target masked; then, when the call's wait for the server was cut short at its deadline, the line
// that says so. A wait cut short by a stop request prints only that line: it is no failure.
void db_report_sql_error();
// The target whose passwords the report masks, set by the connect.
void db_report_mask_passwords_of(const std::string& target);
