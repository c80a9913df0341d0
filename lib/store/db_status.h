#pragma once
// What a store operation came to. Every failure has printed its account on the message stream
// (platform/message_stream.h) before it returns; the caller rolls back and decides what follows.

enum class [[nodiscard]] DbStatus {
  ok,
  sql_error,     // the server or libecpg refused: the sqlca report is printed
  incompatible,  // a compatibility check refused the database or the station: its message is printed
  bad_data,      // a stored value no program can use, or a row missing: its message is printed
};
