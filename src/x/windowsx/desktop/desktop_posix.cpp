#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "x/windowsx/desktop/desktop.h"

extern char** environ;

namespace desktop {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Home() { return Env("HOME"); }

// $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME (~/.config).
std::string DataHome() {
  auto v = Env("XDG_DATA_HOME");
  return !v.empty() && v[0] == '/' ? v : Home() + "/.local/share";
}
std::string ConfigHome() {
  auto v = Env("XDG_CONFIG_HOME");
  return !v.empty() && v[0] == '/' ? v : Home() + "/.config";
}

std::vector<std::string> DataDirs() {
  std::vector<std::string> dirs{DataHome()};
  auto v = Env("XDG_DATA_DIRS");
  if (v.empty()) v = "/usr/local/share:/usr/share";
  std::stringstream ss(v);
  for (std::string d; std::getline(ss, d, ':');) {
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
  }
  return dirs;
}

errx::Result<std::string> SelfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return errx::Error::New("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

// An Exec argument: as it is when no character of it is reserved (xdg-open
// without a desktop does not understand quotes), else quoted with the
// characters the desktop entry format reserves inside quotes escaped.
std::string Quote(const std::string& s) {
  if (s.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // The format escapes a backslash once more in a string value.
  std::string value;
  for (char c : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Writes the file through a temporary beside it unless it already holds
// exactly this text.
errx::Error WriteIfDifferent(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == text) return {};
    }
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return errx::Error::New("mkdir " + fs::path(path).parent_path().string() + ": " + ec.message());
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return errx::Error::New("write " + tmp + ": " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errx::Error::New("rename " + tmp + ": " + std::strerror(e));
  }
  return {};
}

// Runs a program with its arguments (never through a shell) and returns what
// it printed; fails on a status other than 0 or after 10 seconds.
errx::Result<std::string> Run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errx::Error::New(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errx::Error::New("exec " + args[0] + ": " + std::strerror(rc));
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return errx::Error::New(args[0] + ": no answer within 10 s");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return errx::Error::New(args[0] + ": exit status " +
                            std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1));
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string AutostartPath() { return ConfigHome() + "/autostart/" + AutostartEntry; }

}  // namespace

errx::Error RegisterURLHandler(const std::string& scheme) {
  if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") !=
                            std::string::npos) {
    return errx::Error::New("invalid scheme: " + scheme);
  }
  if (Home().empty()) return errx::Error::New("HOME is not set");
  bool installed = false;
  for (const auto& d : DataDirs()) {
    if (d == DataHome()) continue;  // the user's own copy is ours to keep current
    std::error_code ec;
    if (fs::exists(d + "/applications/" + CallbackEntry, ec)) installed = true;
  }
  if (!installed) {
    auto self = SelfPath();
    if (!self) return self.error();
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vantry Desktop sign-in\n"
        "Comment=Completes a Vantry sign-in started in the browser\n"
        "Exec=" + Quote(*self) + " %u\n"
        "Icon=vantry-desktop\n"
        "NoDisplay=true\n"
        "Terminal=false\n"
        "MimeType=x-scheme-handler/" + scheme + ";\n";
    if (auto err = WriteIfDifferent(DataHome() + "/applications/" + CallbackEntry, text)) return err;
  }
  std::string mime = "x-scheme-handler/" + scheme;
  auto current = Run({"xdg-mime", "query", "default", mime});
  if (current && Trim(*current) == CallbackEntry) return {};
  auto set = Run({"xdg-mime", "default", CallbackEntry, mime});
  if (!set) return set.error();
  return {};
}

errx::Error SetStartAtLogin(bool on) {
  if (Home().empty() && Env("XDG_CONFIG_HOME").empty()) return errx::Error::New("HOME is not set");
  std::string path = AutostartPath();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errx::Error::New("remove " + path + ": " + std::strerror(errno));
    }
    return {};
  }
  auto self = SelfPath();
  if (!self) return self.error();
  return WriteIfDifferent(path,
                          "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Vantry Desktop\n"
                          "Comment=Keeps your Vantry files in step with this computer\n"
                          "Exec=" + Quote(*self) + "\n"
                          "Icon=vantry-desktop\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

bool StartAtLogin() {
  std::error_code ec;
  return fs::exists(AutostartPath(), ec);
}

}  // namespace desktop
