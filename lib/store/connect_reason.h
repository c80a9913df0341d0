#pragma once
// Why a connect failed, which libecpg does not tell: libpq is asked again with the parameters
// libecpg derived from the same target, user and password.

// "Reason: <libpq's message> (hint: <what to do>)" on the message stream. timed_out: the connect
// already took its whole timeout, so it is not tried again and the reason is the time-out.
void db_report_connect_reason(const char* target, const char* user, const char* password, bool timed_out,
                              unsigned timeout_s);
