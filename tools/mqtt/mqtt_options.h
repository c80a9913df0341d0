#pragma once
// qm4270mqtt's command line and the settings taken from beside it (the broker's password).

#include <optional>
#include <string>

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string user;  // from the URL's "user@", when it has one
  // "mqtt://host:port": what the publish position is kept under, and what messages show.
  std::string name() const;
  // Whether the host is this computer, where a password over plain TCP stays local.
  bool local() const;
};

// Reads mqtt://HOST[:PORT][/] and mqtts://HOST[:PORT][/] ([ADDRESS] for IPv6). A URL that carries a
// password is refused: the password never goes on a command line. error says why.
bool broker_address_parse(const std::string& url, BrokerAddress& address, std::string& error);
// url with the password of any "user:password@" replaced by "***".
std::string broker_url_masked(const std::string& url);

struct MqttOptions {
  std::string target;
  std::string user;
  std::string code;
  std::string broker_url;
  BrokerAddress broker;
  std::string ca_file, cert_file, key_file;
  std::string broker_user;
  std::string password_file;
  std::optional<std::string> broker_password;
  std::string topic_prefix, discovery_prefix;
  int since_hours = 24;
  bool remove_discovery = false;
};

enum class OptionsResult { run, done, bad };

// Parses argv; --help and --version print and give done; a mistake prints its reason on standard
// error and gives bad. The broker's password is read here, from the file of -P (only when no one
// but its owner may read it) or from QM4270_MQTT_PASSWORD.
OptionsResult mqtt_parse_options(int argc, char** argv, MqttOptions& options);

// The password of a file that only its owner can read or write: its first line. error says why not.
bool mqtt_read_password_file(const std::string& path, std::string& password, std::string& error);
