#include "mqtt_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(BrokerAddress, ReadsTheTwoSchemesWithTheirPortsAndRefusesAPasswordInTheUrl) {
  const struct {
    const char* url;
    bool ok;
    const char* name;  // or the start of the error
    const char* user;
  } cases[] = {
      {"mqtt://localhost", true, "mqtt://localhost:1883", ""},
      {"mqtts://broker.example:8884/", true, "mqtts://broker.example:8884", ""},
      {"mqtts://broker.example", true, "mqtts://broker.example:8883", ""},
      {"mqtt://[::1]:1884", true, "mqtt://[::1]:1884", ""},
      {"mqtt://ha@10.0.0.2", true, "mqtt://10.0.0.2:1883", "ha"},
      {"mqtt://ha:secret@host", false, "the broker URL mqtt://ha:***@host carries a password", ""},
      {"http://host", false, "the broker URL http://host is neither", ""},
      {"mqtt://host:0", false, "the broker URL mqtt://host:0 has no valid port", ""},
      {"mqtt://host:", false, "the broker URL mqtt://host: has no valid port", ""},
      {"mqtt://host/topic", false, "the broker URL mqtt://host/topic has a path", ""},
      {"mqtt://", false, "the broker URL mqtt:// names no host", ""},
  };
  for (const auto& c : cases) {
    BrokerAddress address;
    std::string error;
    const bool ok = broker_address_parse(c.url, address, error);
    EXPECT_EQ(ok, c.ok) << c.url << ": " << error;
    if (ok) {
      EXPECT_EQ(address.name(), c.name);
      EXPECT_EQ(address.user, c.user);
    } else {
      EXPECT_EQ(error.rfind(c.name, 0), 0u) << error;
      EXPECT_EQ(error.find("secret"), std::string::npos);
    }
  }
}

TEST(BrokerAddress, OnlyTheLoopbackIsLocal) {
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    BrokerAddress address;
    address.host = host;
    EXPECT_TRUE(address.local()) << host;
  }
  for (const char* host : {"192.168.1.2", "broker", "localhost.example", "::2"}) {
    BrokerAddress address;
    address.host = host;
    EXPECT_FALSE(address.local()) << host;
  }
}

class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qm4270-mqtt-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/password";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

TEST_F(PasswordFile, TheFirstLineOfAFileOnlyItsOwnerMayRead) {
  const struct {
    const char* text;
    mode_t mode;
    bool ok;
    const char* result;  // the password, or a part of the error
  } cases[] = {
      {"s3cret\nsecond line\n", 0600, true, "s3cret"},
      {"with spaces \r\n", 0400, true, "with spaces "},
      {"s3cret\n", 0640, false, "may be read by others (mode 0640)"},
      {"s3cret\n", 0604, false, "may be read by others (mode 0604)"},
      {"\nlater\n", 0600, false, "holds no password"},
  };
  for (const auto& c : cases) {
    write(c.text, c.mode);
    std::string password, error;
    EXPECT_EQ(mqtt_read_password_file(path_, password, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(password, c.result);
    } else {
      EXPECT_NE(error.find(c.result), std::string::npos) << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
  }
  std::string password, error;
  EXPECT_FALSE(mqtt_read_password_file(dir_ + "/missing", password, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
