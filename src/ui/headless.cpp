#include <map>
#include <optional>

#include "ui/model/texts.h"
#include "ui/ui.h"
#include "x/syncx/select.h"

namespace ui {
namespace {

using uimodel::Synchronised;

// Logs each event; progress only when an account's state of sync changes,
// so that a large sync does not flood the log.
class runner {
 public:
  explicit runner(const logx::Logger& l) : l_(l) {}

  void operator()(const notify::Item& it) {
    std::visit([&](const auto& p) { Handle(it.Sub, p); }, it.Payload);
  }

 private:
  void Handle(const std::string& sub, const notify::UserStatus& u) {
    if (u.Add) {
      last_.erase(sub);
      l_.Info("Account added", {logx::Str("user", sub), logx::Str("email", u.Email),
                                logx::Str("domain", u.Domain), logx::Bool("new", u.New)});
    } else if (u.Error) {
      l_.Error("Error removing account", {logx::Str("user", sub), logx::Str("error", *u.Error)});
    } else {
      last_.erase(sub);
      l_.Info("Account removed", {logx::Str("user", sub)});
    }
  }
  void Handle(const std::string& sub, const notify::SyncStatus& s) {
    bool synced = Synchronised(s);
    auto& prev = last_[sub];
    bool changed = !prev || prev->first != s.Flag || prev->second != synced;
    prev = std::make_pair(s.Flag, synced);
    l_.Log(changed ? logx::Level::Info : logx::Level::Debug, "Sync status",
           {logx::Str("user", sub), logx::Int("flag", s.Flag), logx::Int("current", s.Current),
            logx::Int("total", s.Total), logx::Bool("synchronised", synced)});
  }
  void Handle(const std::string& sub, const notify::PleaseReAuthenticate& p) {
    l_.Warn("The account must sign in again", {logx::Str("user", sub), logx::Str("domain", p.Domain)});
  }
  void Handle(const std::string& sub, const notify::UserReauthenticated&) {
    l_.Info("Account signed in again", {logx::Str("user", sub)});
  }
  void Handle(const std::string&, const notify::NoUser&) { l_.Info("No account signed in"); }
  void Handle(const std::string& sub, const notify::SyncError& e) {
    l_.Error("The account stopped syncing", {logx::Str("user", sub), logx::Str("error", e.Text)});
  }
  void Handle(const std::string&, const notify::ShowMainWindow&) {
    l_.Info("OpeningMainWindow", {logx::Bool("headless", true)});
  }

  logx::Logger l_;
  std::map<std::string, std::optional<std::pair<int, bool>>> last_;
};

}  // namespace

void RunHeadless(const contextx::Context& ctx, std::shared_ptr<srv::Handle>, notify::QueuePtr notify,
                 CleanExit, const logx::Logger& logger) {
  runner r(logger);
  for (;;) {
    std::optional<notify::Item> it;
    int i = syncx::Select(syncx::OnEvent(ctx.Done()), syncx::Recv(notify->Chan(), it));
    if (i == 0 || !it) return;
    r(*it);
  }
}

}  // namespace ui
