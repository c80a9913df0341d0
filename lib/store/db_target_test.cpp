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
  };
  for (const auto& c : cases) EXPECT_EQ(db_target_masked(c.target), c.masked) << c.target;
}

TEST(MaskedTarget, PasswordsOfTheTargetVanishFromAnyMessage) {
  EXPECT_EQ(db_mask_target_passwords("could not connect to database \"u:SECRET@host\" (SECRET)",
                                     "tcp:postgresql://u:SECRET@host/db"),
            "could not connect to database \"u:***@host\" (***)");
  EXPECT_EQ(db_mask_target_passwords("relation \"x\" does not exist", "db@host"), "relation \"x\" does not exist");
}

}  // namespace
