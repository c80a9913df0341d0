#pragma once
// Runs programs of the suite as a user other than root (nobody), for the tests that need root to
// make one. Such a user may not reach the build tree or the test's files: a checkout in root's
// 0700 home or in a mktemp -d shuts it out. So the programs and the simulated station are copied
// into a directory that user may reach, made here and removed with the object, and the test keeps
// the files that user must read or write there too.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class OtherUser {
 public:
  // Copies the programs named (as program_path takes them) and the simulated station, when this
  // process may run them as nobody; otherwise skip_reason() says why it cannot.
  explicit OtherUser(const std::vector<std::string>& programs);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Empty when the programs can be run as the other user; else why not, for the test's skip.
  const std::string& skip_reason() const { return skip_reason_; }

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The copy of a program named in the constructor.
  std::string program(const std::string& name) const;
  // A directory open to every user, for the test's own files (station images, outputs).
  std::string files() const { return dir_ + "/files"; }
  // The command that runs what follows it as nobody, in the station's group plugdev or in none.
  std::vector<std::string> as_member() const;
  std::vector<std::string> as_outsider() const;
  // env (from sim_env or sim_env_fast) for a run as either user: the simulated station's copy
  // preloaded, and a station lock directory and a fresh state directory both users may reach.
  std::map<std::string, std::string> env(std::map<std::string, std::string> env) const;

 private:
  std::string dir_;
  std::string skip_reason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};
