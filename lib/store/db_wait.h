#pragma once
// The store's deadline on every wait for the server, and what ends such a wait early: a stop
// request. libecpg blocks inside libpq; each runtime call is wrapped (store_sql_waits.h) in a
// socket wait (platform/socket_wait.h), and the connect gets libpq's own connect_timeout.
// QM4270_DB_TIMEOUT sets the deadline in whole seconds (0: none); the default is
// DB_DEFAULT_TIMEOUT_S.

#include <string>

constexpr unsigned DB_DEFAULT_TIMEOUT_S = 60;

// The deadline in force; a QM4270_DB_TIMEOUT that is not a number of seconds is reported once on
// the message stream and the default applies.
unsigned db_timeout_seconds();
// Before a connect: libpq's connect timeout becomes the deadline, unless PGCONNECT_TIMEOUT says
// otherwise. Returns the connect timeout in force (0: none).
unsigned db_prepare_connect_timeout();
// Whether the user's own PGCONNECT_TIMEOUT, not the deadline, set the connect timeout in force.
bool db_connect_timeout_from_pgconnect();

// Around the connect, which a stop request cuts short (platform_socket_connect_begin). The end
// says whether the connect failed because of a stop: such a failure is the stop, not a fault to
// report. A program that ends on a stop ends there instead.
void db_wait_connect_begin();
bool db_wait_connect_stopped(bool connected);
// Inside the connect: whether a stop cut it, so its failure is no fault to report.
bool db_wait_connect_cut_by_stop();

// Around one runtime call on the open connection; step names it for the message ("the commit").
void db_wait_begin(const std::string& step);
bool db_wait_end(bool result);
// The same for a statement, named by the head of its text.
void db_wait_begin_statement(const char* statement);

// After a failed call: when its wait was cut short, the line that says why (and clears it); an
// empty string otherwise. stopped is set when a stop request cut it.
std::string db_take_abandoned_wait(bool& stopped);
// Whether a wait was cut short by a stop request since the process began: its failure is the stop.
bool db_wait_abandoned_on_stop();
// Whether a wait on the connection made last was cut short, so that its socket is shut.
bool db_connection_abandoned();
