// The account session in a process of its own, so that the end-to-end
// scenarios can kill it at any moment (SIGKILL) and start it again on the
// same folder and item store, as a crash and a restart of the program would.
//
//   e2e_client SUB TOKEN_FILE LOG_FILE
//
// The token file holds four lines: domain, access token, refresh token, and
// "1" when home items are pinned by default. HOME, VANTRY_CA_BUNDLE and
// VANTRY_REGISTRY_HIVE come from the environment. Commands, one a line on
// standard input, each answered with "ok" on standard output once done:
//   scan          after local work (the session's discovery watches the
//                 folder itself: only an answer that the client is alive)
//   check RP      an item's pin state changed (likewise)
//   pinned 0|1    "Download My Folders automatically" switched
//   quit          stop in order and exit 0
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "config/users.h"
#include "user/user.h"
#include "x/windowsx/cred/credentials.h"

namespace {

using namespace std::chrono_literals;

int Fail(const std::string& why) {
  std::cerr << "e2e_client: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: e2e_client SUB TOKEN_FILE LOG_FILE");
  const std::string sub = argv[1];
  std::ifstream tf(argv[2]);
  std::string domain, access, refresh, pinnedLine;
  if (!std::getline(tf, domain) || !std::getline(tf, access) || !std::getline(tf, refresh) ||
      !std::getline(tf, pinnedLine)) {
    return Fail("bad token file");
  }
  auto sink = logx::OpenFileSink(argv[3]);
  if (!sink) return Fail(sink.error().Text());
  logx::Config cfg;
  cfg.level = std::getenv("VANTRY_TEST_DEBUG") ? logx::Level::Debug : logx::Level::Info;
  cfg.sinks = {*sink};
  logx::Logger log(cfg);

  config::Token tok;
  tok.AccessToken = access;
  tok.RefreshToken = refresh;
  tok.TokenType = "Bearer";
  // Expired as far as the client knows: the first 401 brings a real refresh.
  tok.Expiry = std::chrono::system_clock::now() - 1s;
  tok.Domain = domain;
  tok.Email = "user@example.com";
  auto users = config::NewUsersDB(windowsx::NewMemoryStore());
  if (auto r = users->SaveToken(tok); !r) return Fail(r.error().Text());

  std::atomic<bool> pinned{pinnedLine == "1"};
  user::Options opt;
  if (!user::DefaultComponents().NewDiscover) return Fail("the build has no discovery");
  log.Info("e2e client with the product's discovery");

  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  syncx::WaitGroup wg;
  // The account's status as the window would show it: one line whenever
  // it changes between "Synchronized" and not.
  auto nq = std::make_shared<notify::Queue>();
  std::thread status([&] {
    std::optional<bool> last;
    while (auto it = nq->Recv()) {
      const auto* s = std::get_if<notify::SyncStatus>(&it->Payload);
      if (!s) continue;
      const bool synced = s->Flag == notify::SyncStatusRemainingItems ? s->Current == 0
                                                                       : s->Current == s->Total && s->Current != 0;
      if (last == synced) continue;
      last = synced;
      log.Info("Sync status", {logx::Int("flag", s->Flag), logx::Int("current", s->Current),
                               logx::Bool("synchronized", synced)});
    }
  });
  if (auto err = user::New(ctx, wg, log, sub, users, [&] { return pinned.load(); }, nq, opt)) {
    return Fail(err.Text());
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("pinned ", 0) == 0) pinned = line.substr(7) == "1";
    std::cout << "ok" << std::endl;
  }
  cancel();
  if (!wg.WaitFor(120s)) return Fail("the session did not stop within 120 s");
  nq->Close();
  status.join();
  log.Info("e2e client stopped");
  std::cout << "stopped" << std::endl;
  return 0;
}
