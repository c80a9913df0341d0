#pragma once
// Included by store_sql.pgc after libecpg's own header: every runtime call that waits for the
// server goes through the store's wait (store/db_wait.h), so none of them can block for ever and
// none is left out as statements are added. A function-like macro does not expand inside itself,
// so each body calls libecpg's real function.

#include "store/db_wait.h"

#define ECPGdo(line, compat, force, connection, questionmarks, type, query, ...) \
  (db_wait_begin_statement(query),                                              \
   db_wait_end(ECPGdo(line, compat, force, connection, questionmarks, type, query, __VA_ARGS__)))
#define ECPGtrans(line, connection, what) \
  (db_wait_begin(std::string("the ") + (what)), db_wait_end(ECPGtrans(line, connection, what)))
#define ECPGsetcommit(line, mode, connection) \
  (db_wait_begin(std::string("setting autocommit ") + (mode)), db_wait_end(ECPGsetcommit(line, mode, connection)))
#define ECPGdisconnect(line, connection) \
  (db_wait_begin("the disconnect"), db_wait_end(ECPGdisconnect(line, connection)))
