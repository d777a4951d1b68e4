// Runs the built program as a user would: its own process, a throwaway home
// and runtime folder, its output in files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/home.h"

namespace apptest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Proc {
 public:
  Proc(const std::string& bin, const std::vector<std::string>& args, const Home& home) {
    static int n = 0;
    std::string base = home.root() + "/proc" + std::to_string(++n);
    out_ = base + ".out";
    err_ = base + ".err";
    int rc = Spawn(bin, args, home, out_, err_, &pid_);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << bin << ": " << rc;
      pid_ = -1;
    }
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  // The exit status, or -1 (and the process killed) after `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        ADD_FAILURE() << "ended by signal " << WTERMSIG(st) << "\n" << Err();
        return -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "still running after " << limit.count() << " s\n" << Err();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until standard error holds `text` (generous: a loaded machine).
  bool WaitForErr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no \"" << text << "\" within " << limit.count() << " s\n" << Err();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

// Position of the first line holding `text` in `log`, npos if none.
inline size_t LineOf(const std::string& log, const std::string& text) {
  auto p = log.find(text);
  return p == std::string::npos ? p : log.rfind('\n', p) + 1;
}

}  // namespace apptest
