// A throwaway home for running the built program (no test framework here,
// so that benchmarks use it too).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace apptest {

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

// Starts bin with args in the home's environment, standard input from
// /dev/null and the two outputs into files. Returns 0 or the spawn error.
inline int Spawn(const std::string& bin, const std::vector<std::string>& args, const Home& home,
                 const std::string& outPath, const std::string& errPath, pid_t* pid) {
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
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace apptest
