// The seeded two-sided scenario: a remote tree synced by the client (its own
// process), then a random mix of work on both sides while it runs, the
// service's faults switched on and off, the client killed and started again,
// and finally a settled state checked against what must hold whatever
// happened (see Check()).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "config/testhome.h"
#include "db/userdb/userdb.h"
#include "user/fixture.h"
#include "user/user.h"
#include "x/windowsx/cfapi/standin.h"

namespace e2etest {

using namespace usertest;

// The client process with a command pipe.
class Client {
 public:
  ~Client() { Kill(); }

  bool Start(const std::string& sub, const std::string& tokenFile, const std::string& logFile) {
    const std::string bin = (fs::read_symlink("/proc/self/exe").parent_path() / "e2e_client").string();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{bin, sub, tokenFile, logFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      closeFds();
      return false;
    }
    return true;
  }
  bool Running() const { return pid_ > 0; }

  // Sends one command and waits for its answer.
  bool Command(const std::string& cmd, std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (pid_ <= 0) return false;
    std::string line = cmd + "\n";
    if (::write(in_, line.data(), line.size()) != ssize_t(line.size())) return false;
    return readLine(limit) == "ok";
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    closeFds();
  }

  // Stops it in order; false if it did not exit cleanly in time.
  bool Quit() {
    if (pid_ <= 0) return false;
    std::string line = "quit\n";
    bool ok = ::write(in_, line.data(), line.size()) == ssize_t(line.size()) &&
              readLine(std::chrono::seconds(150)) == "stopped";
    int st = 0;
    if (ok) ok = ::waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!ok) Kill();
    pid_ = -1;
    closeFds();
    return ok;
  }

 private:
  std::string readLine(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string s;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return "";
      if (c == '\n') return s;
      s += c;
    }
  }
  void closeFds() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

struct Figures {
  int steps = 0, localOps = 0, remoteOps = 0, faults = 0, kills = 0, opens = 0;
};

struct Settings {
  uint64_t seed = 1;
  int steps = 40;
};

class Scenario {
 public:
  Scenario(Settings s, const std::string& homePath) : set_(s), rng_(s.seed), home_(homePath) {}
  ~Scenario() {
    client_.Kill();
    Srv()->SetFaults({});
  }

  // Runs the whole scenario; failures are reported through gtest.
  void Run();
  // Its parts, for scenarios written step by step: a fresh account with a
  // random tree the client syncs; then settling and every check.
  void Begin();
  void Finish();

  // Named steps, for those scenarios (the random steps use them too).
  void KillClient();
  bool WaitSynced();
  // The same new bytes written here and uploaded at rp; false if it could not.
  bool BothSides(const std::string& rp);
  bool RemoteUpload(const std::string& rp);
  void RemoteUpdate(const std::string& rp);
  void RemoteTrash(const std::string& rp);
  void RemoteMove(const std::string& rp, const std::string& dir, const std::string& name = "");
  bool RemoteMkdir(const std::string& rp);
  bool LocalExists(const std::string& rp) {
    std::error_code ec;
    return fs::exists(Local(rp), ec);
  }
  const Figures& figures() const { return fig_; }
  // Prints every step taken and the final trees (after a failure).
  void Trace();
  std::string LogFile() const { return home_ + "/client.log"; }

 private:
  // Random helpers.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::string NewContent();
  std::string NewName(bool dir);

  // The client.
  void StartClient();
  void KillAndRestart();
  void Scan();

  // Work on each side.
  void LocalStep();
  void RemoteStep();
  void FaultStep();

  // Retires the contents a side's user destroyed.
  void RetireLocal(const std::string& rp);
  void RetireRemote(const std::string& rp);
  // The service's bytes at rp left that path: what the local side holds
  // there may now differ from what the service gets there next.
  std::vector<std::string> RemoteContents(const std::string& rp);
  void Unpair(const std::vector<std::string>& md5s);
  void Moved(const std::string& from, const std::string& to, size_t items);

  // Views of both sides (home only), path -> (dir, size).
  using Tree = std::map<std::string, std::pair<bool, uint64_t>>;
  Tree LocalTree(bool withConflicts = false);
  Tree RemoteTree(const std::string& root = "/home");
  std::vector<std::string> LocalDirs();
  std::vector<std::string> LocalFiles();
  std::vector<std::string> RemoteDirs();
  std::vector<std::string> RemoteFiles();

  bool Settle();

  void Check();
  void CheckStore();
  size_t Mutations();

  std::string Local(const std::string& rp) const { return userPath_ + rp; }
  bool Hydrated(const std::string& rp);

  Settings set_;
  std::mt19937_64 rng_;
  std::string home_, sub_, userPath_;
  Client client_;
  Figures fig_;
  int starts_ = 0;
  bool pinnedDefault_ = false;
  int contentN_ = 0;
  // Contents (by MD5) that must survive, with where they were written.
  std::map<std::string, std::string> live_;
  // Every content written (by MD5): identical ones never make conflict copies.
  std::set<std::string> identical_;
  size_t localRemovals_ = 0;
  // Local renames and moves (from, to), oldest first: the service may still
  // hold a moved placeholder's bytes at an earlier path until the client
  // has carried the move.
  std::vector<std::pair<std::string, std::string>> moves_;
  std::vector<std::string> history_;
  void Note(std::string s) { history_.push_back(std::move(s)); }
};

}  // namespace e2etest
