#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "x/windowsx/browser/browser.h"

extern char** environ;

namespace browser {
namespace {

// Runs "xdg-open <arg>" and waits for it a few seconds.
errx::Error XdgOpen(const std::string& target) {
  const char* prog = "xdg-open";
  std::string arg = target;
  char* argv[] = {const_cast<char*>(prog), arg.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc != 0) return errx::Error::New(std::string("exec: xdg-open: ") + std::strerror(rc));
  // xdg-open hands over to the browser and ends; its status tells whether a
  // handler was found. A handler that stays in the foreground is left running.
  auto status = std::make_shared<std::promise<int>>();
  auto fut = status->get_future();
  std::thread([pid, status] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status->set_value(st);
  }).detach();
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
  int st = fut.get();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st))
    return errx::Error::New("xdg-open: exit status " + std::to_string(WEXITSTATUS(st)));
  return errx::Error::New("xdg-open: killed by a signal");
}

}  // namespace

errx::Error OpenWithPlatform(const std::string& url) { return XdgOpen(url); }

errx::Error OpenFolder(const std::string& path) { return XdgOpen(path); }

}  // namespace browser
