/*
 * Tests for the control side. StateOf maps an account's flags and latest progress to a state word,
 * and control::Handler answers control messages. The fixture builds the Handler from Deps whose
 * callbacks read and write its own fields, so each test steers answers by setting fields and
 * inspects what the handler did through them. Observe feeds per-subject notification items in, and
 * Ask sends one message and returns its data or "error: <text>", keeping the deferred "after"
 * action for the test to run.
 */
#include "srv/control/control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "srv/fakes.h"

namespace {

using json = nlohmann::json;

// Not running gives "paused", and a needed re-auth gives "sign-in needed" even over an in-sync
// status. No progress seen yet gives "starting". Checking changes at 9 of 9 is "in sync" but at 5
// of 9 is "checking changes". Remaining items at 3 is "syncing", at 0 "in sync".
TEST(ControlTest, StateFollowsTheLatestProgress) {
  using notify::SyncStatus;
  struct Case {
    bool running, seen, reauth;
    SyncStatus s;
    std::string want;
  };
  const Case cases[] = {
      {false, true, false, {notify::SyncStatusRemainingItems, 0, 0}, "paused"},
      {true, true, true, {notify::SyncStatusRemainingItems, 0, 0}, "sign-in needed"},
      {true, false, false, {}, "starting"},
      {true, true, false, {notify::SyncStatusBuildingCache, 10, 100}, "building cache"},
      {true, true, false, {notify::SyncStatusMigratingDB, 0, 0}, "migrating"},
      {true, true, false, {notify::SyncStatusCheckingChanges, 5, 9}, "checking changes"},
      {true, true, false, {notify::SyncStatusCheckingChanges, 9, 9}, "in sync"},
      {true, true, false, {notify::SyncStatusRemainingItems, 3, 3}, "syncing"},
      {true, true, false, {notify::SyncStatusRemainingItems, 0, 0}, "in sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(control::StateOf(c.running, c.seen, c.reauth, c.s), c.want);
  }
}

class ControlHandlerTest : public ::testing::Test {
 protected:
  // Two stored users. Each fake below can be made to fail: storeErr for the setting,
  // "unknown.example" for authorization, browserErr for the browser, and any pause end at or
  // before 1000.
  void SetUp() override {
    db->users = {srvtest::MakeUser(1), srvtest::MakeUser(2)};
    control::Deps d;
    d.usersDB = db;
    d.running = [this] { return running; };
    d.startPause = [this](bool r) { running = r; };
    d.downloadMyFolders = [this] { return download; };
    d.setDownloadMyFolders = [this](bool v) {
      if (storeErr) return storeErr;
      download = v;
      return errx::Error{};
    };
    d.deleteUser = [this](const std::string& sub) {
      deleted.push_back(sub);
      return errx::Error{};
    };
    d.authorizationURL = [this](const std::string& domain) -> errx::Result<std::string> {
      if (domain == "unknown.example") return errx::Error::New("Not found");
      return "https://oauth." + domain + "/oauth2/auth?state=s";
    };
    d.openBrowser = [this](const std::string& url) {
      opened.push_back(url);
      return browserErr;
    };
    d.userStoragePath = [](const std::string& sub) -> errx::Result<std::string> {
      return "/home/u/Torvanel-Vantry/" + sub;
    };
    d.openFolder = [this](const std::string& p) {
      opened.push_back(p);
      return errx::Error{};
    };
    d.quit = [this] { quit = true; };
    // An accepted timed pause also stops syncing, as a real one would, so status shows "paused".
    d.pauseUntil = [this](int64_t t) {
      if (t <= 1000) return errx::Error::New("the end of the pause has passed");
      pausedUntil = t;
      running = false;
      return errx::Error{};
    };
    d.pausedUntil = [this] { return pausedUntil; };
    d.networkProblem = [this] { return network; };
    // Used by AddAccount when the message names no domain.
    d.defaultDomain = "shared.example";
    h = std::make_unique<control::Handler>(std::move(d));
  }

  // The answer's data, or "error: <text>".
  json Ask(const std::string& type, msg::Control args = {}) {
    auto m = msg::NewControl(type, args).value();
    auto a = h->Handle(contextx::Background(), m);
    // Saved so a test can check that an action waits for the reply and then run it.
    after = a.after;
    if (!a.reply.Error.empty()) return "error: " + a.reply.Error;
    return json::parse(a.reply.Data);
  }

  std::shared_ptr<srvtest::FakeUsersDB> db = std::make_shared<srvtest::FakeUsersDB>();
  std::unique_ptr<control::Handler> h;
  // Fixture state the Deps callbacks read and write, in place of the real service.
  bool running = true, download = true, quit = false;
  int64_t pausedUntil = 0;
  std::string network;
  errx::Error browserErr, storeErr;
  std::vector<std::string> deleted, opened;
  std::function<void()> after;
};

TEST_F(ControlHandlerTest, StatusListsEveryAccountWithItsState) {
  const auto u1 = srvtest::MakeUser(1), u2 = srvtest::MakeUser(2);
  // Each account row takes its state from the latest item for its subject, and "pending" comes
  // from the remaining-items count.
  h->Observe({u1.Sub, notify::SyncStatus{notify::SyncStatusRemainingItems, 7, 7}});
  h->Observe({u2.Sub, notify::PleaseReAuthenticate{"example.com"}});
  h->Observe({"", notify::NoUser{}});  // global events change nothing
  auto st = Ask(msg::TypeStatus);
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["download_my_folders"], true);
  ASSERT_EQ(st["accounts"].size(), 2u);
  EXPECT_EQ(st["accounts"][0]["account"], u1.Sub);
  EXPECT_EQ(st["accounts"][0]["email"], "user1@example.com");
  EXPECT_EQ(st["accounts"][0]["state"], "syncing");
  EXPECT_EQ(st["accounts"][0]["pending"], 7);
  EXPECT_EQ(st["accounts"][1]["state"], "sign-in needed");

  // Re-authentication clears "sign-in needed", and with no progress since, the account reads
  // "starting".
  h->Observe({u2.Sub, notify::UserReauthenticated{}});
  h->Observe({u1.Sub, notify::SyncStatus{notify::SyncStatusRemainingItems, 0, 0}});
  st = Ask(msg::TypeStatus);
  EXPECT_EQ(st["accounts"][0]["state"], "in sync");
  EXPECT_EQ(st["accounts"][1]["state"], "starting");

  // Pause answers with the new running flag and turns off running through startPause.
  EXPECT_EQ(Ask(msg::TypePause)["running"], false);
  st = Ask(msg::TypeStatus);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["accounts"][0]["state"], "paused");
  Ask(msg::TypeResume);
  EXPECT_TRUE(running);

  // A user status that carries an error shows on the account as "removal failed: <error>".
  h->Observe({u1.Sub, notify::UserStatus{false, false, "", "", std::string("vault locked")}});
  EXPECT_EQ(Ask(msg::TypeStatus)["accounts"][0]["error"], "removal failed: vault locked");
  // A store that cannot be read fails the whole status with the store's error text.
  db->failGetUsers = true;
  EXPECT_EQ(Ask(msg::TypeStatus), "error: vault unreadable");
}

// An account is found by its exact subject or by its e-mail in any letter case. Unknown and empty
// names are refused, and nothing is deleted.
TEST_F(ControlHandlerTest, AccountsAreNamedBySubjectOrEmail) {
  const auto u2 = srvtest::MakeUser(2);
  struct Case {
    std::string account;
    std::string want;  // the subject removed, or the error
  };
  const Case cases[] = {
      {u2.Sub, u2.Sub},
      {"USER2@example.com", u2.Sub},
      {"nobody@example.com", "error: no account matches \"nobody@example.com\""},
      {"", "error: name the account (its e-mail address or subject)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    deleted.clear();
    auto a = Ask(msg::TypeRemoveAccount, {c.account, "", std::nullopt});
    // A string answer is an error from Ask. Anything else is the reply data.
    if (a.is_string()) {
      EXPECT_EQ(a, c.want);
      EXPECT_TRUE(deleted.empty());
    } else {
      EXPECT_EQ(a["account"], c.want);
      EXPECT_EQ(deleted, std::vector<std::string>{c.want});
    }
  }
  // The same address on two instances: only the subject says which.
  auto twin = srvtest::MakeUser(3);
  twin.Token.Email = "user2@example.com";
  db->users.push_back(twin);
  // An address shared by two accounts is refused, while the subject still names one. The folder
  // path comes from userStoragePath and is handed to openFolder.
  auto a = Ask(msg::TypeOpenAccount, {"user2@example.com", "", std::nullopt});
  EXPECT_EQ(a.get<std::string>().rfind("error: more than one account matches", 0), 0u);
  a = Ask(msg::TypeOpenAccount, {twin.Sub, "", std::nullopt});
  EXPECT_EQ(a["path"], "/home/u/Torvanel-Vantry/" + twin.Sub);
  EXPECT_EQ(opened.back(), "/home/u/Torvanel-Vantry/" + twin.Sub);
}

// Without a domain, AddAccount uses defaultDomain and opens the authorization URL. When the
// browser fails, the answer carries the URL and the browser's error so it can be opened by hand.
// An authorization failure is prefixed with the domain.
TEST_F(ControlHandlerTest, AddAccountGivesTheAddressWhenNoBrowserStarts) {
  auto a = Ask(msg::TypeAddAccount);
  EXPECT_EQ(a["domain"], "shared.example");
  EXPECT_EQ(a["browser"], true);
  EXPECT_EQ(opened, std::vector<std::string>{"https://oauth.shared.example/oauth2/auth?state=s"});

  browserErr = errx::Error::New("exec: xdg-open: No such file or directory");
  a = Ask(msg::TypeAddAccount, {"", "files.example", std::nullopt});
  EXPECT_EQ(a["browser"], false);
  EXPECT_EQ(a["url"], "https://oauth.files.example/oauth2/auth?state=s");
  EXPECT_EQ(a["browser_error"], "exec: xdg-open: No such file or directory");

  EXPECT_EQ(Ask(msg::TypeAddAccount, {"", "unknown.example", std::nullopt}),
            "error: unknown.example: Not found");
}

// A refused end leaves syncing on. An accepted end is echoed in the answer and in status, and a
// paused account shows no error.
TEST_F(ControlHandlerTest, TimedPauseAndNetworkProblemInTheStatus) {
  msg::Control until;
  until.Until = 500;
  EXPECT_EQ(Ask(msg::TypePause, until), "error: the end of the pause has passed");
  EXPECT_TRUE(running);
  until.Until = 1800000000;
  auto a = Ask(msg::TypePause, until);
  EXPECT_EQ(a["running"], false);
  EXPECT_EQ(a["paused_until"], 1800000000);
  auto st = Ask(msg::TypeStatus);
  EXPECT_EQ(st["paused_until"], 1800000000);
  EXPECT_EQ(st["accounts"][0]["state"], "paused");
  EXPECT_FALSE(st["accounts"][0].contains("error"));

  // A proxy that wants credentials stops every account: each shows it,
  // unless it has an error of its own.
  network = "The proxy asks for a user name and password";
  // The account's own error takes precedence over the shared network problem, so only the other
  // account shows the network text.
  const auto u1 = srvtest::MakeUser(1);
  h->Observe({u1.Sub, notify::UserStatus{false, false, "", "", std::string("vault locked")}});
  st = Ask(msg::TypeStatus);
  EXPECT_EQ(st["accounts"][0]["error"], "removal failed: vault locked");
  EXPECT_EQ(st["accounts"][1]["error"], network);
}

// Setting a flag needs an explicit value. A store failure is reported with a prefix and leaves the
// old value. Quit answers an empty object and runs only through the "after" action.
TEST_F(ControlHandlerTest, SettingsAndQuit) {
  EXPECT_EQ(Ask(msg::TypeDownloadMyFolders), "error: say on or off");
  EXPECT_EQ(Ask(msg::TypeDownloadMyFolders, {"", "", false})["download_my_folders"], false);
  EXPECT_FALSE(download);
  storeErr = errx::Error::New("open config.json: Permission denied");
  EXPECT_EQ(Ask(msg::TypeDownloadMyFolders, {"", "", true}),
            "error: the setting could not be stored: open config.json: Permission denied");
  EXPECT_FALSE(download);
  EXPECT_EQ(Ask(msg::TypeQuit), json::object());
  EXPECT_FALSE(quit) << "quits only once the answer is out";
  ASSERT_TRUE(after);
  after();
  EXPECT_TRUE(quit);

  // Without a quit callback, quit is refused and nothing is deferred.
  control::Handler bare(control::Deps{});
  auto a = bare.Handle(contextx::Background(), msg::NewControl(msg::TypeQuit).value());
  EXPECT_EQ(a.reply.Error, "quit is not supported here");
  EXPECT_FALSE(a.after);
}

}  // namespace
