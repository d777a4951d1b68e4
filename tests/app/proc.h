// Runs the built program as a user would: its own process, a throwaway home
// and runtime folder, its output in files.
#pragma once

#include <fcntl.h>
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

namespace apptest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A throwaway home: HOME, XDG_* and the runtime folder point inside it, no
// session bus (so the credential vault is the private file), and an
// "xdg-open" that records what it was asked to open.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/vantry-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"/run", "/config", "/data", "/cache", "/bin"}) {
      std::filesystem::create_directories(root_ + d);
    }
    ::chmod((root_ + "/run").c_str(), 0700);
    std::ofstream(root_ + "/bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/xdg-open.log\"\n";
    ::chmod((root_ + "/bin/xdg-open").c_str(), 0755);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string runtime() const { return root_ + "/run"; }
  std::string data() const { return root_ + "/Torvanel-Vantry"; }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = root_;
    env["XDG_RUNTIME_DIR"] = runtime();
    env["XDG_CONFIG_HOME"] = root_ + "/config";
    env["XDG_DATA_HOME"] = root_ + "/data";
    env["XDG_CACHE_HOME"] = root_ + "/cache";
    env["PATH"] = root_ + "/bin:" + env["PATH"];
    return env;
  }
  // Points this process at the home too (for in-process parts of a test).
  void Enter() const {
    for (const auto& [k, v] : Env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  std::string root_;
};

class Proc {
 public:
  Proc(const std::string& bin, const std::vector<std::string>& args, const Home& home) {
    static int n = 0;
    std::string base = home.root() + "/proc" + std::to_string(++n);
    out_ = base + ".out";
    err_ = base + ".err";
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : home.Env()) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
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
