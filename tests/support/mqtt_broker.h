/*
 * The broker's settings are written to a config file once, in the constructor, and each start runs
 * mosquitto on that same file, port and persistence directory, so a stop followed by a start looks
 * to clients like one broker that went away and came back. The collector keeps a reference to its
 * broker and takes host, CA and login from it, so the broker object must outlive it. It stores no
 * messages of its own: each question parses the subscriber's whole output anew. A broker that does
 * not start and a collector that does not subscribe both throw std::runtime_error.
 */
#pragma once
// A real MQTT broker (Debian's mosquitto) for the tests, on a free port of the loopback, with TLS
// from a throwaway CA and a password file when asked; and a subscriber (mosquitto_sub) that
// collects what arrives. Sessions persist, so a broker restarted by a test keeps what it queued.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background_program.h"
#include "run_program.h"

// sin_port stays 0, which asks the kernel to pick an unused port, and getsockname reads the pick
// back in network byte order. The socket is closed again, so the result is a number to bind, not a
// port held for the caller.
inline int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The script is one argument to bash, so quoting inside it is the caller's task. A failing script
// does not throw here; callers look at status.
inline ProgramResult run_shell(const std::string& script) {
  ProgramRun run;
  run.argv = {"/bin/bash", "-c", script};
  return run_program(run);
}

struct MqttBrokerSettings {
  bool tls = false;
  // An empty user lets anonymous clients in, and password is then not looked at.
  std::string user, password;  // a password file with this one user, and no anonymous clients
};

class MqttBroker {
 public:
  // The order matters: the port goes into the config, the certificates and password file must
  // exist before mosquitto reads their names, and the start comes last.
  MqttBroker(const std::string& dir, const MqttBrokerSettings& settings) : dir_(dir), settings_(settings) {
    port_ = free_tcp_port();
    std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (settings.tls) {
      make_certificates();
      // TLS options apply to the listener named before them, so they must follow the listener
      // line.
      config += "cafile " + dir + "/ca.crt\ncertfile " + dir + "/server.crt\nkeyfile " + dir + "/server.key\n";
    }
    if (settings.user.empty()) {
      config += "allow_anonymous true\n";
    } else {
      ProgramResult r = run_shell("mosquitto_passwd -b -c " + dir + "/passwords '" + settings.user + "' '" +
                                  settings.password + "'");
      if (r.status != 0) throw std::runtime_error("mosquitto_passwd: " + r.err);
      config += "allow_anonymous false\npassword_file " + dir + "/passwords\n";
    }
    // As root it would drop to user mosquitto, which cannot read the build tree.
    if (getuid() == 0) config += "user root\n";
    config += "persistence true\npersistence_location " + dir + "/\nlog_type all\n";
    // The default of 1000 drops the rest of a batch for a subscriber that is still reconnecting.
    config += "max_queued_messages 100000\n";
    write_file(dir + "/mosquitto.conf", config);
    start();
  }
  ~MqttBroker() { stop(); }

  // Each run gets a tag of its own, broker0, then broker1 and so on, so a restart does not write
  // over the log of the run before.
  void start() {
    ProgramRun run;
    run.argv = {"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"};
    program_ = std::make_unique<BackgroundProgram>(run, dir_, "broker" + std::to_string(starts_++));
    // The listener's message is looked for only when "running" has not come in the first wait, so
    // a broker that never logs that word still counts as started.
    if (!program_->wait_for_err("running", 10'000) && !program_->wait_for_err("Opening ipv4", 1000)) {
      throw std::runtime_error("mosquitto did not start: " + program_->err());
    }
  }
  // Does nothing when no broker runs, so a test may stop it and the destructor stop it again.
  // SIGTERM lets mosquitto write its sessions and queued messages to disk before it ends, which a
  // later start() reads back.
  void stop() {
    if (!program_) return;
    program_->signal(SIGTERM);
    program_->wait(10'000);
    program_.reset();
  }
  int port() const { return port_; }
  std::string url() const {
    return std::string(settings_.tls ? "mqtts://localhost:" : "mqtt://127.0.0.1:") + std::to_string(port_);
  }
  std::string ca() const { return dir_ + "/ca.crt"; }
  // This CA signed nothing the broker uses, so a client that trusts only it must refuse the
  // connection. Like ca(), the file exists only with tls set.
  std::string other_ca() const { return dir_ + "/other-ca.crt"; }
  const MqttBrokerSettings& settings() const { return settings_; }
  // What every run of the broker logged (log_type all: each packet), oldest first.
  std::string logs() const {
    std::string all;
    for (int i = 0; i < starts_; ++i) all += read_file(dir_ + "/broker" + std::to_string(i) + ".err");
    return all;
  }

 private:
  void make_certificates() {
    const std::string d = dir_;
    ProgramResult r = run_shell(
        "set -e; cd " + d + "; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3 -subj /CN=test-ca 2>/dev/null; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 3 "
        "-subj /CN=other-ca 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext; "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 3 "
        "-extfile san.ext 2>/dev/null; chmod 644 server.key");
    if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
  }

  std::string dir_;
  MqttBrokerSettings settings_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<BackgroundProgram> program_;
};

struct MqttReceived {
  std::string topic;
  std::string payload;
};

// mosquitto_sub on every topic, QoS 1 with a session the broker keeps.
class MqttCollector {
 public:
  // Returns only once messages really arrive, so a test may publish right after it. The tag is
  // also the MQTT client id: two collectors at once on one broker need different tags, or the
  // second takes over the first one's session.
  MqttCollector(const MqttBroker& broker, const std::string& dir, const std::string& tag = "collector")
      : broker_(broker) {
    ProgramRun run;
    run.argv = {"/usr/bin/mosquitto_sub", "-p", std::to_string(broker.port()), "-q", "1", "-c", "-i", tag, "-t", "#",
                "-F", "%t %p"};
    options(run.argv);
    program_ = std::make_unique<BackgroundProgram>(run, dir, tag);
    // Subscribed once its own probe comes back.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The probe is published again in each round, because one sent before the subscription stands
    // is not delivered. Probes that arrived stay in the output, so messages() lists them too.
    while (std::chrono::steady_clock::now() < end) {
      ProgramRun pub;
      pub.argv = {"/usr/bin/mosquitto_pub", "-p", std::to_string(broker.port()), "-q", "1", "-t", "probe/" + tag, "-m", "x"};
      options(pub.argv);
      run_program(pub);
      if (program_->out().find("probe/" + tag + " x") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the collector did not subscribe: " + program_->err());
  }

  std::vector<MqttReceived> messages() const {
    std::vector<MqttReceived> all;
    std::istringstream lines(program_->out());
    std::string line;
    while (std::getline(lines, line)) {
      // Splits at the first space, as "%t %p" prints it: "a/b 1 2" gives topic a/b and payload "1
      // 2". Topics must therefore hold no space, and a payload with line breaks comes out as
      // several entries.
      const size_t space = line.find(' ');
      if (space == std::string::npos) {
        all.push_back({line, ""});
      } else {
        all.push_back({line.substr(0, space), line.substr(space + 1)});
      }
    }
    return all;
  }
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> found;
    for (const MqttReceived& m : messages())
      if (m.topic == topic) found.push_back(m.payload);
    return found;
  }
  // Waits until topic has had count messages; false after timeout_ms.
  bool wait_for(const std::string& topic, size_t count, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (payloads(topic).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, so a timeout of 0 still checks once.
    return payloads(topic).size() >= count;
  }

 private:
  // Shared by subscriber and publisher, so that both connect alike. argv must already hold the
  // program name, as the host goes in right behind it.
  void options(std::vector<std::string>& argv) const {
    argv.insert(argv.begin() + 1, {"-h", broker_.settings().tls ? "localhost" : "127.0.0.1"});
    if (broker_.settings().tls) argv.insert(argv.end(), {"--cafile", broker_.ca()});
    if (!broker_.settings().user.empty()) {
      argv.insert(argv.end(), {"-u", broker_.settings().user, "-P", broker_.settings().password});
    }
  }

  const MqttBroker& broker_;
  std::unique_ptr<BackgroundProgram> program_;
};
