#include "mqtt_options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/command_line.h"
#include "platform/command_line_help.h"

namespace {

void print_help(const char* program) {
  const HelpText help = {
      {"-d DATABASE -s STATION -b URL [-u USER] [-U USER] [-P FILE] [-t PREFIX] [--discovery-prefix PREFIX] "
       "[--since HOURS] [--ca FILE] [--cert FILE --key FILE]",
       "-s STATION -b URL [-U USER] [-P FILE] [-t PREFIX] [--discovery-prefix PREFIX] --remove-discovery"},
      "Follows one station in the database and publishes it to an MQTT broker: its live readings, "
      "retained, whenever the station's live_data row changes, each stored record once, in order, and the "
      "Home Assistant discovery configurations that make it a device there. Writes to the database only "
      "its own publish position. Runs until SIGTERM or SIGINT; messages go to standard error.",
      {{nullptr, nullptr,
        {{"-d DATABASE", "the database, as the other programs take it: DBNAME, DBNAME@HOST[:PORT], "
                         "tcp:postgresql://HOST[:PORT]/DBNAME or unix:postgresql://localhost[:PORT]/DBNAME[?host=DIR]; "
                         "required"},
         {"-s STATION", "the station's code in table station; required"},
         {"-u USER", "the database user; without it PGUSER, else the login name"},
         {"-b URL", "the broker: mqtt://HOST[:PORT] (port 1883) or mqtts://HOST[:PORT] (TLS, port 8883); required"},
         {"--ca FILE", "the CA certificate that signed the broker's; without it the system's CA store"},
         {"--cert FILE", "a client certificate for the broker, with --key FILE its private key"},
         {"-U USER", "the broker's user name"},
         {"-P FILE", "a file holding the broker's password on its first line, readable by its owner only "
                     "(chmod 600); without it QM4270_MQTT_PASSWORD"},
         {"-t PREFIX", "the topic prefix; default qm4270/STATION"},
         {"--discovery-prefix PREFIX", "Home Assistant's discovery prefix; default homeassistant"},
         {"--since HOURS", "how far back a first start publishes stored records; default 24"},
         {"--remove-discovery", "remove the station's discovery configurations and retained messages from the "
                                "broker, then end"}}}},
      {{"Passwords:",
        "The database password comes from PGPASSWORD or ~/.pgpass, as for the other programs; the broker's "
        "from -P FILE or QM4270_MQTT_PASSWORD. Neither is ever taken from the command line."},
       {"Files written:", "Nothing; in the database only the table qm4270_mqtt_position."},
       {"Exit status:", nullptr,
        {{"0", "stopped by SIGTERM or SIGINT, or the discovery removed"},
         {"1", "a missing or wrong setting, an unknown station, a broker that refuses the login or whose "
               "certificate does not verify, a password file others may read; each with a message"}}}},
  };
  command_line_print_help(program, "qm4270mqtt", help);
}

bool parse_hours(const char* text, int& hours) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno || end == text || *end || value < 0 || value > 24 * 365 * 100) return false;
  hours = static_cast<int>(value);
  return true;
}

}  // namespace

std::string BrokerAddress::name() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool BrokerAddress::local() const {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string broker_url_masked(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', start);
  const size_t slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool broker_address_parse(const std::string& url, BrokerAddress& address, std::string& error) {
  address = {};
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    address.tls = true;
    rest = url.substr(8);
  } else {
    error = "the broker URL " + broker_url_masked(url) + " is neither mqtt://HOST[:PORT] nor mqtts://HOST[:PORT]";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) {
    error = "the broker URL " + broker_url_masked(url) + " has a path; it takes only HOST[:PORT]";
    return false;
  }
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string user = rest.substr(0, at);
    if (user.find(':') != std::string::npos) {
      error = "the broker URL " + broker_url_masked(url) +
              " carries a password; give it in a file with -P FILE or in QM4270_MQTT_PASSWORD";
      return false;
    }
    address.user = user;
    rest = rest.substr(at + 1);
  }
  std::string port;
  bool has_port = false;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "the broker URL " + broker_url_masked(url) + " opens an IPv6 address with [ and does not close it";
      return false;
    }
    address.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        error = "the broker URL " + broker_url_masked(url) + " has text after its address";
        return false;
      }
      port = rest.substr(close + 2);
      has_port = true;
    }
  } else {
    const size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      has_port = true;
    }
  }
  if (address.host.empty()) {
    error = "the broker URL " + broker_url_masked(url) + " names no host";
    return false;
  }
  address.port = address.tls ? 8883 : 1883;
  if (has_port) {
    char* end = nullptr;
    const long value = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || value < 1 || value > 65535) {
      error = "the broker URL " + broker_url_masked(url) + " has no valid port number";
      return false;
    }
    address.port = static_cast<int>(value);
  }
  return true;
}

bool mqtt_read_password_file(const std::string& path, std::string& password, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read the password file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = "the password file " + path + " is not a plain file";
    return false;
  }
  if (info.st_mode & 077) {
    ::close(fd);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "the password file " + path + " may be read by others (mode " + mode + "); make it the owner's only: chmod 600 " +
            command_line_shell_word(path.c_str());
    return false;
  }
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, got);
  ::close(fd);
  const size_t line_end = text.find('\n');
  if (line_end != std::string::npos) text.erase(line_end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = "the password file " + path + " holds no password on its first line";
    return false;
  }
  password = text;
  return true;
}

OptionsResult mqtt_parse_options(int argc, char** argv, MqttOptions& options) {
  enum { CA = 1000, CERT, KEY, DISCOVERY_PREFIX, SINCE, REMOVE_DISCOVERY, HELP, VERSION };
  static const struct option long_options[] = {
      {"ca", required_argument, nullptr, CA},
      {"cert", required_argument, nullptr, CERT},
      {"key", required_argument, nullptr, KEY},
      {"discovery-prefix", required_argument, nullptr, DISCOVERY_PREFIX},
      {"since", required_argument, nullptr, SINCE},
      {"remove-discovery", no_argument, nullptr, REMOVE_DISCOVERY},
      {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},
      {nullptr, 0, nullptr, 0},
  };
  bool bad = false;
  int option;
  while ((option = getopt_long(argc, argv, "d:u:s:b:U:P:t:", long_options, nullptr)) != -1) {
    switch (option) {
      case 'd': options.target = optarg; break;
      case 'u': options.user = optarg; break;
      case 's': options.code = optarg; break;
      case 'b': options.broker_url = optarg; break;
      case 'U': options.broker_user = optarg; break;
      case 'P': options.password_file = optarg; break;
      case 't': options.topic_prefix = optarg; break;
      case CA: options.ca_file = optarg; break;
      case CERT: options.cert_file = optarg; break;
      case KEY: options.key_file = optarg; break;
      case DISCOVERY_PREFIX: options.discovery_prefix = optarg; break;
      case SINCE:
        if (!parse_hours(optarg, options.since_hours)) {
          fprintf(stderr, "--since takes a whole number of hours, not %s\n", optarg);
          bad = true;
        }
        break;
      case REMOVE_DISCOVERY: options.remove_discovery = true; break;
      case HELP: print_help(argv[0]); return OptionsResult::done;
      case VERSION: command_line_print_version("qm4270mqtt"); return OptionsResult::done;
      default: bad = true; break;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "Unexpected argument %s\n", argv[optind]);
    bad = true;
  }
  // Removing the discovery needs only the broker and the code.
  if (options.target.empty() && !options.remove_discovery) {
    fprintf(stderr, "Supply database and server name (-d option)\n");
    bad = true;
  }
  if (options.code.empty()) fprintf(stderr, "Supply station code (-s option)\n");
  if (options.broker_url.empty()) fprintf(stderr, "Supply the MQTT broker's URL (-b option), e.g. mqtt://localhost\n");
  bad = bad || options.code.empty() || options.broker_url.empty();
  std::string error;
  if (!options.broker_url.empty() && !broker_address_parse(options.broker_url, options.broker, error)) {
    fprintf(stderr, "%s.\n", error.c_str());
    bad = true;
  }
  if (options.broker_user.empty()) options.broker_user = options.broker.user;
  if (options.cert_file.empty() != options.key_file.empty()) {
    fprintf(stderr, "--cert and --key go together: the client certificate and its private key.\n");
    bad = true;
  }
  if (!options.broker.tls && !options.broker_url.empty() &&
      (!options.ca_file.empty() || !options.cert_file.empty())) {
    fprintf(stderr, "--ca, --cert and --key are for TLS: give the broker as mqtts://HOST[:PORT].\n");
    bad = true;
  }
  for (const std::string* file : {&options.ca_file, &options.cert_file, &options.key_file}) {
    if (!file->empty() && access(file->c_str(), R_OK) != 0) {
      fprintf(stderr, "Cannot read %s: %s.\n", file->c_str(), strerror(errno));
      bad = true;
    }
  }
  if (bad) return OptionsResult::bad;

  if (!options.password_file.empty()) {
    std::string password;
    if (!mqtt_read_password_file(options.password_file, password, error)) {
      fprintf(stderr, "Refusing the broker's password: %s.\n", error.c_str());
      return OptionsResult::bad;
    }
    options.broker_password = password;
  } else if (const char* password = getenv("QM4270_MQTT_PASSWORD"); password && *password) {
    options.broker_password = password;
  }
  if (options.broker_password && options.broker_user.empty()) {
    fprintf(stderr, "A broker password is given but no broker user: add -U USER.\n");
    return OptionsResult::bad;
  }
  return OptionsResult::run;
}
