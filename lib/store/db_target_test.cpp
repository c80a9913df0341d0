// The target read as libecpg reads it, and every password in it masked.

#include "store/db_target.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

TEST(ConnectParameters, ThoseLibecpgPassesForEachTargetForm) {
  const struct {
    std::string target;
    const char* user;
    const char* password;
    Parameters parameters;
  } cases[] = {
      {"weather", nullptr, nullptr, {{"dbname", "weather"}}},
      {"weather@db.example:5433", "u", "", {{"dbname", "weather"}, {"host", "db.example"}, {"port", "5433"}, {"user", "u"}}},
      {"t1@/tmp/pg dir:6000", nullptr, "pw",
       {{"dbname", "t1"}, {"host", "/tmp/pg dir"}, {"port", "6000"}, {"password", "pw"}}},
      {"tcp:postgresql://127.0.0.1:5432/weather", "u", "pw",
       {{"dbname", "weather"}, {"host", "127.0.0.1"}, {"port", "5432"}, {"user", "u"}, {"password", "pw"}}},
      // The options come last, so a password among them wins over -p, as in libecpg.
      {"tcp:postgresql://h/weather?password=s3cret&sslmode=disable", nullptr, "pw",
       {{"dbname", "weather"}, {"host", "h"}, {"password", "pw"}, {"password", "s3cret"}, {"sslmode", "disable"}}},
      {"unix:postgresql://localhost/weather?host=/run/pg&port=7", nullptr, nullptr,
       {{"dbname", "weather"}, {"host", "/run/pg"}, {"port", "7"}}},
      {"unix:postgresql://localhost:5544", nullptr, nullptr, {{"port", "5544"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_connect_parameters(c.target, c.user, c.password), c.parameters) << c.target;
  }
}

TEST(MaskedTarget, EveryPasswordHiddenTheRestAsGiven) {
  const struct {
    std::string target, masked;
  } cases[] = {
      {"weather@localhost:5432", "weather@localhost:5432"},
      {"tcp:postgresql://host:5432/db?password=SECRET", "tcp:postgresql://host:5432/db?password=***"},
      {"tcp:postgresql://host/db?sslmode=require& password=SECRET&user=w",
       "tcp:postgresql://host/db?sslmode=require& password=***&user=w"},
      {"postgresql://u:SECRET@host/db", "postgresql://u:***@host/db"},
      {"tcp:postgresql://u:SECRET@host:5432/db?password=OTHER", "tcp:postgresql://u:***@host:5432/db?password=***"},
      {"tcp:postgresql://user@host/db", "tcp:postgresql://user@host/db"},
      {"tcp:postgresql://host/db?passwordless=1", "tcp:postgresql://host/db?passwordless=1"},
      // Keys libpq does not know, given for a password.
      {"tcp:postgresql://host/db?PASSWORD=SECRET", "tcp:postgresql://host/db?PASSWORD=***"},
      {"tcp:postgresql://host/db?user=w&passwd=SECRET", "tcp:postgresql://host/db?user=w&passwd=***"},
      {"tcp:postgresql://host/db?PassWord=SECRET&sslmode=disable", "tcp:postgresql://host/db?PassWord=***&sslmode=disable"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_target_masked(c.target), c.masked) << c.target;
}

TEST(MaskedTarget, PasswordsOfTheTargetVanishFromAnyMessage) {
  const struct {
    std::string text, target, masked;
  } cases[] = {
      // The host libpq was given holds user:password@ from the target.
      {"could not translate host name \"u:SECRET@host\" to address", "tcp:postgresql://u:SECRET@host/db",
       "could not translate host name \"u:***@host\" to address"},
      {"could not connect to \"tcp:postgresql://h:5/db?password=pw&user=w\"", "tcp:postgresql://h:5/db?password=pw&user=w",
       "could not connect to \"tcp:postgresql://h:5/db?password=***&user=w\""},
      // Cut short inside the password: what is left of it goes.
      {"could not connect to \"tcp:postgresql://h/db?password=lon", "tcp:postgresql://h/db?password=longsecret",
       "could not connect to \"tcp:postgresql://h/db?password=***"},
      // The password's letters elsewhere are libpq's own words.
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that host",
       "tcp:postgresql://127.0.0.1:1/db?password=server",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that host"},
      {"connection to server at \"127.0.0.1\", port 1 failed", "tcp:postgresql://127.0.0.1:1/db?password=1",
       "connection to server at \"127.0.0.1\", port 1 failed"},
      {"invalid connection option \"PASSWORD\"", "tcp:postgresql://h/db?PASSWORD=PASSWORD",
       "invalid connection option \"PASSWORD\""},
      {"relation \"x\" does not exist", "db@host", "relation \"x\" does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_mask_target_passwords(c.text, c.target), c.masked) << c.target;
}

}  // namespace
