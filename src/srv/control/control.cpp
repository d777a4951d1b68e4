#include "srv/control/control.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "srv/auth/auth.h"
#include "x/windowsx/browser/browser.h"

namespace control {
namespace {

using json = nlohmann::json;

msg::Reply Fail(const std::string& text) {
  msg::Reply r;
  r.Error = text;
  return r;
}

msg::Reply Ok(const json& data = json::object()) {
  msg::Reply r;
  r.Data = data.dump();
  return r;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string StateOf(bool running, bool seen, bool reauth, const notify::SyncStatus& s) {
  if (!running) return StatePaused;
  if (reauth) return StateSignIn;
  if (!seen) return StateStarting;
  switch (s.Flag) {
    case notify::SyncStatusBuildingCache:
      return StateBuildingCache;
    case notify::SyncStatusMigratingDB:
      return StateMigrating;
    case notify::SyncStatusCheckingChanges:
      return s.Current == s.Total && s.Current != 0 ? StateInSync : StateChecking;
    case notify::SyncStatusRemainingItems:
      return s.Current == 0 ? StateInSync : StateSyncing;
    default:
      return StateStarting;
  }
}

Handler::Handler(Deps d) : d_(std::move(d)) {
  if (!d_.authorizationURL) d_.authorizationURL = [](const std::string& dom) {
    return auth::AuthorizationURL(dom);
  };
  if (!d_.openBrowser) d_.openBrowser = [](const std::string& url) { return browser::Open(url); };
  if (!d_.userStoragePath) d_.userStoragePath = [](const std::string& sub) {
    return config::GetUserStoragePath(sub);
  };
  if (!d_.openFolder) d_.openFolder = [](const std::string& p) { return browser::OpenFolder(p); };
}

void Handler::Observe(const notify::Item& it) {
  if (it.Sub.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (const auto* s = std::get_if<notify::SyncStatus>(&it.Payload)) {
    auto& p = progress_[it.Sub];
    p.sync = *s;
    p.seen = true;
  } else if (std::get_if<notify::PleaseReAuthenticate>(&it.Payload)) {
    progress_[it.Sub].reauth = true;
  } else if (const auto* e = std::get_if<notify::SyncError>(&it.Payload)) {
    progress_[it.Sub].error = e->Text;
  } else if (std::get_if<notify::UserReauthenticated>(&it.Payload)) {
    progress_[it.Sub].reauth = false;
  } else if (const auto* u = std::get_if<notify::UserStatus>(&it.Payload)) {
    if (u->Add) {
      progress_[it.Sub] = progress{};
      if (u->Error) progress_[it.Sub].error = *u->Error;
    } else if (!u->Error) {
      progress_.erase(it.Sub);
    } else {
      progress_[it.Sub].error = "removal failed: " + *u->Error;
    }
  }
}

errx::Result<std::string> Handler::resolve(const std::string& account) {
  if (account.empty()) return errx::Error::New("name the account (its e-mail address or subject)");
  if (!d_.usersDB) return errx::Error::New("no account store");
  auto users = d_.usersDB->GetUsers();
  if (!users) return users.error();
  std::vector<std::string> byEmail;
  for (const auto& u : *users) {
    if (u.Sub == account) return u.Sub;
    if (Lower(u.Token.Email) == Lower(account)) byEmail.push_back(u.Sub);
  }
  if (byEmail.size() == 1) return byEmail.front();
  if (byEmail.empty()) return errx::Error::New(std::string(kUnknownAccount) + " \"" + account + "\"");
  return errx::Error::New(std::string(kAmbiguousAccount) + " \"" + account +
                          "\"; name it by its subject");
}

msg::Reply Handler::status() {
  if (!d_.usersDB) return Fail("no account store");
  auto users = d_.usersDB->GetUsers();
  if (!users) return Fail(users.error().Text());
  bool running = d_.running ? d_.running() : true;
  const std::string network = d_.networkProblem ? d_.networkProblem() : "";
  json accounts = json::array();
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& u : *users) {
    progress p;
    if (auto it = progress_.find(u.Sub); it != progress_.end()) p = it->second;
    json a = {{"account", u.Sub},
              {"email", u.Token.Email},
              {"domain", u.Token.Domain},
              {"state", StateOf(running, p.seen, p.reauth, p.sync)},
              {"flag", static_cast<int>(p.sync.Flag)},
              {"current", p.sync.Current},
              {"total", p.sync.Total},
              {"pending", p.sync.Flag == notify::SyncStatusRemainingItems ? p.sync.Current : 0}};
    if (!p.error.empty()) {
      a["error"] = p.error;
    } else if (!network.empty()) {
      a["error"] = network;
    }
    accounts.push_back(std::move(a));
  }
  json data = {{"running", running}, {"accounts", std::move(accounts)}};
  if (d_.downloadMyFolders) data["download_my_folders"] = d_.downloadMyFolders();
  if (int64_t until = d_.pausedUntil ? d_.pausedUntil() : 0; until > 0) data["paused_until"] = until;
  return Ok(data);
}

requests::ControlAnswer Handler::Handle(const contextx::Context& ctx, const msg::Item& m) {
  auto req = m.ToControl();
  if (!req) return {Fail(req.error().Text()), nullptr};
  const std::string& t = m.Type;
  auto unsupported = [&] { return requests::ControlAnswer{Fail(t + " is not supported here"), nullptr}; };

  if (t == msg::TypeStatus) return {status(), nullptr};

  if (t == msg::TypePause && req->Until) {
    if (!d_.pauseUntil) return unsupported();
    if (auto err = d_.pauseUntil(*req->Until)) return {Fail(err.Text()), nullptr};
    return {Ok({{"running", false}, {"paused_until", *req->Until}}), nullptr};
  }

  if (t == msg::TypePause || t == msg::TypeResume) {
    if (!d_.startPause) return unsupported();
    d_.startPause(t == msg::TypeResume);
    return {Ok({{"running", t == msg::TypeResume}}), nullptr};
  }

  if (t == msg::TypeDownloadMyFolders) {
    if (!d_.setDownloadMyFolders) return unsupported();
    if (!req->On) return {Fail("say on or off"), nullptr};
    if (auto err = d_.setDownloadMyFolders(*req->On))
      return {Fail("the setting could not be stored: " + err.Text()), nullptr};
    return {Ok({{"download_my_folders", *req->On}}), nullptr};
  }

  if (t == msg::TypeRemoveAccount) {
    if (!d_.deleteUser) return unsupported();
    auto sub = resolve(req->Account);
    if (!sub) return {Fail(sub.error().Text()), nullptr};
    if (auto err = d_.deleteUser(*sub)) return {Fail(err.Text()), nullptr};
    return {Ok({{"account", *sub}}), nullptr};
  }

  if (t == msg::TypeOpenAccount) {
    auto sub = resolve(req->Account);
    if (!sub) return {Fail(sub.error().Text()), nullptr};
    auto path = d_.userStoragePath(*sub);
    if (!path) return {Fail(path.error().Text()), nullptr};
    if (auto err = d_.openFolder(*path)) {
      return {Fail("opening " + *path + ": " + err.Text()), nullptr};
    }
    return {Ok({{"account", *sub}, {"path", *path}}), nullptr};
  }

  if (t == msg::TypeAddAccount) {
    std::string domain = req->Domain.empty() ? d_.defaultDomain : req->Domain;
    if (domain.empty()) return {Fail("name the domain of the instance"), nullptr};
    auto url = d_.authorizationURL(domain);
    if (!url) return {Fail(domain + ": " + url.error().Text()), nullptr};
    json data = {{"domain", domain}, {"url", *url}, {"browser", true}};
    if (auto err = d_.openBrowser(*url)) {
      data["browser"] = false;
      data["browser_error"] = err.Text();
    }
    return {Ok(data), nullptr};
  }

  if (t == msg::TypeQuit) {
    if (!d_.quit) return unsupported();
    // After the answer is written: stopping closes this connection.
    return {Ok(), d_.quit};
  }
  (void)ctx;
  return unsupported();
}

}  // namespace control
