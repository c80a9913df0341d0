/*
 * Checks db_password_file_has_line against a table of password file texts, without a server or a
 * real file. Each row gives a text, the connection looked up and whether a line should be found,
 * and the row's name is traced so that a failure shows which one it was.
 */
#include "store/connect_reason.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PasswordFile, ALineMatchesOnlyItsHostPortDatabaseAndUserOrAStar) {
  const PasswordLookup tcp = {"db.example", "5432", "weather", "alice"};
  // Differs from tcp only in the host, whose leading '/' marks a socket directory and so lets a
  // localhost line match.
  const PasswordLookup socket = {"/var/run/postgresql", "5432", "weather", "alice"};
  struct Case {
    const char* name;
    std::string text;
    PasswordLookup lookup;
    bool has_line;
  };
  // The four "another ..." rows change one field of the matching line each, so a field left out of
  // the comparison fails its own row. The row "the second line" also ends without a line end.
  const Case cases[] = {
      {"the line itself", "db.example:5432:weather:alice:secret\n", tcp, true},
      {"another database", "db.example:5432:other:alice:secret\n", tcp, false},
      {"another user", "db.example:5432:weather:bob:secret\n", tcp, false},
      {"another port", "db.example:5433:weather:alice:secret\n", tcp, false},
      {"another host", "localhost:5432:weather:alice:secret\n", tcp, false},
      {"stars", "*:*:*:*:secret\n", tcp, true},
      {"a star for the database", "db.example:5432:*:alice:secret\n", tcp, true},
      {"the second line", "db.example:5432:other:alice:x\ndb.example:5432:weather:alice:secret", tcp, true},
      {"a comment", "#db.example:5432:weather:alice:secret\n", tcp, false},
      {"no password field", "db.example:5432:weather:alice\n", tcp, false},
      {"CRLF line ends", "db.example:5432:weather:alice:secret\r\n", tcp, true},
      {"an escaped colon in the database", "db.example:5432:we\\:ather:alice:secret\n",
       {"db.example", "5432", "we:ather", "alice"}, true},
      {"an escaped colon that is not the name", "db.example:5432:we\\:ather:alice:secret\n", tcp, false},
      {"a colon in the password", "db.example:5432:weather:alice:se:cret\n", tcp, true},
      {"the socket directory", "/var/run/postgresql:5432:weather:alice:secret\n", socket, true},
      // libpq matches localhost for its default socket: never claimed missing.
      {"localhost for a socket", "localhost:5432:weather:alice:secret\n", socket, true},
      {"empty", "", tcp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db_password_file_has_line(c.text, c.lookup), c.has_line);
  }
}

}  // namespace
