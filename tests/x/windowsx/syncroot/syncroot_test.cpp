#include "x/windowsx/syncroot/syncroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/searchapi/searchapi.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "3f2b8c1e-9a4d-4e7b-8c2f-1a2b3c4d5e6f";
constexpr char kUp[] = "3F2B8C1E-9A4D-4E7B-8C2F-1A2B3C4D5E6F";
constexpr char kOther[] = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr char kSID[] = "S-1-22-1-1000";
constexpr char kExe[] = "/opt/vantry/vantry-desktop";

// Every value of the registry as "ROOT\key|name|type|data", sorted.
void Dump(Key& k, const std::string& path, std::set<std::string>& out) {
  const auto values = k.ReadValueNames(0).value();
  for (auto& n : values) {
    auto v = k.GetValue(n).value();
    std::string data = v.type == REG_DWORD ? std::to_string(v.dword) : v.text;
    const char* type = v.type == REG_SZ ? "SZ" : v.type == REG_EXPAND_SZ ? "EXPAND_SZ" : "DWORD";
    out.insert(path + "|" + n + "|" + type + "|" + data);
  }
  const auto subkeys = k.ReadSubKeyNames(0).value();
  for (auto& n : subkeys) {
    auto sub = k.OpenKey(n, KEY_READ).value();
    Dump(*sub, path + "\\" + n, out);
  }
}
std::set<std::string> DumpAll(Registry& reg) {
  std::set<std::string> out;
  Dump(*reg.Root(RootKey::LocalMachine).value(), "HKLM", out);
  Dump(*reg.Root(RootKey::CurrentUser).value(), "HKCU", out);
  return out;
}

std::set<std::string> Expected(const std::string& id, const std::string& target) {
  const std::string rootId = std::string("Torvanel!") + kSID + "!" + id;
  const std::string k1 = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\" + rootId;
  const std::string k2 = "HKCU\\Software\\Classes\\CLSID\\{" + id + "}";
  const std::string icon = std::string(kExe) + ",0";
  return {
      k1 + "|DisplayNameResource|SZ|Torvanel",
      k1 + "|Flags|DWORD|34",
      k1 + "|IconResource|SZ|" + icon,
      k1 + "\\UserSyncRoots|" + kSID + "|SZ|" + target,
      k2 + "||SZ|Torvanel",
      k2 + "|SortOrderIndex|DWORD|66",
      k2 + "|System.IsPinnedToNamespaceTree|DWORD|1",
      k2 + "\\DefaultIcon||EXPAND_SZ|" + icon,
      k2 + "\\InProcServer32||EXPAND_SZ|%systemroot%\\system32\\shell32.dll",
      k2 + "\\Instance|CLSID|SZ|{0E5AAE11-A475-4c5b-AB00-C66DE400274E}",
      k2 + "\\Instance\\InitPropertyBag|Attributes|DWORD|17",
      k2 + "\\Instance\\InitPropertyBag|TargetFolderPath|EXPAND_SZ|" + target,
      k2 + "\\ShellFolder|Attributes|DWORD|" + std::to_string(0xF080004Du),
      k2 + "\\ShellFolder|FolderValueFlags|DWORD|40",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace\\{" + id + "}||SZ|" + rootId,
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel|{" + id +
          "}|DWORD|1",
  };
}

// Passes every call through, failing those `fault` names ("op path").
class FaultyKey : public Key {
 public:
  using Fault = std::function<errx::Error(const std::string&)>;
  FaultyKey(std::unique_ptr<Key> in, std::string path, Fault f)
      : in_(std::move(in)), path_(std::move(path)), fault_(std::move(f)) {}
  errx::Result<std::unique_ptr<Key>> OpenKey(std::string_view p, uint32_t a) override {
    return Wrap(in_->OpenKey(p, a), p);
  }
  errx::Result<std::unique_ptr<Key>> CreateKey(std::string_view p, uint32_t a) override {
    return Wrap(in_->CreateKey(p, a), p);
  }
  errx::Error SetValue(const RegValue& v) override {
    if (auto e = fault_("SetValue " + path_ + "|" + v.name)) return e;
    return in_->SetValue(v);
  }
  errx::Result<RegValue> GetValue(std::string_view n) override { return in_->GetValue(n); }
  errx::Error DeleteValue(std::string_view n) override {
    if (auto e = fault_("DeleteValue " + path_ + "|" + std::string(n))) return e;
    return in_->DeleteValue(n);
  }
  errx::Result<std::vector<std::string>> ReadValueNames(int n) override { return in_->ReadValueNames(n); }
  errx::Result<std::vector<std::string>> ReadSubKeyNames(int n) override { return in_->ReadSubKeyNames(n); }
  errx::Error DeleteKey(std::string_view p) override {
    if (auto e = fault_("DeleteKey " + Join(p))) return e;
    return in_->DeleteKey(p);
  }

 private:
  std::string Join(std::string_view p) const { return p.empty() ? path_ : path_ + "\\" + std::string(p); }
  errx::Result<std::unique_ptr<Key>> Wrap(errx::Result<std::unique_ptr<Key>> r, std::string_view p) {
    if (!r) return r.error();
    return std::unique_ptr<Key>(std::make_unique<FaultyKey>(std::move(r).value(), Join(p), fault_));
  }
  std::unique_ptr<Key> in_;
  std::string path_;
  Fault fault_;
};

class FaultyRegistry : public Registry {
 public:
  FaultyRegistry(Registry& in, FaultyKey::Fault f) : in_(in), f_(std::move(f)) {}
  errx::Result<std::unique_ptr<Key>> Root(RootKey r) override {
    auto k = in_.Root(r);
    if (!k) return k.error();
    return std::unique_ptr<Key>(
        std::make_unique<FaultyKey>(std::move(k).value(), std::string(RootShortName(r)), f_));
  }

 private:
  Registry& in_;
  FaultyKey::Fault f_;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syncroot_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    reg_ = OpenHive(dir_ + "/registry.json");
    env_.registry = reg_.get();
    env_.userSID = [] { return errx::Result<std::string>(std::string(kSID)); };
    env_.executablePath = [] { return errx::Result<std::string>(std::string(kExe)); };
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  std::shared_ptr<Registry> reg_;
  ProviderEnv env_;
};

TEST_F(ProviderTest, RunningTwiceLeavesTheSixteenValuesOfTheSecondRunWithTheIdUpperCased) {
  ASSERT_FALSE(CreateUserCloudProvider(kId, "/home/u/first", env_));
  ASSERT_FALSE(CreateUserCloudProvider(kId, "/home/u/second", env_));
  EXPECT_EQ(DumpAll(*reg_), Expected(kUp, "/home/u/second"));
}

TEST_F(ProviderTest, CreationStopsAtTheFirstFailureAndKeepsWhatWasWritten) {
  FaultyRegistry faulty(*reg_, [](const std::string& what) -> errx::Error {
    if (what.find("|SortOrderIndex") != std::string::npos) return ErrAccessDenied();
    return {};
  });
  ProviderEnv env = env_;
  env.registry = &faulty;
  EXPECT_TRUE(CreateUserCloudProvider(kId, "/t", env).Is(ErrAccessDenied()));
  auto all = DumpAll(*reg_);
  EXPECT_EQ(all.size(), 5u);  // entries 1 to 5
  for (auto& s : all) EXPECT_TRUE(Expected(kUp, "/t").count(s)) << s;
}

TEST_F(ProviderTest, DeletionRemovesOnlyThisAccountAndToleratesMissingEntries) {
  ASSERT_FALSE(CreateUserCloudProvider(kId, "/a", env_));
  ASSERT_FALSE(CreateUserCloudProvider(kOther, "/b", env_));
  EXPECT_TRUE(DeleteUserCloudProvider(kId, env_).empty());
  EXPECT_EQ(DumpAll(*reg_), Expected(kOther, "/b"));
  EXPECT_TRUE(DeleteUserCloudProvider(kId, env_).empty());  // already gone
}

TEST_F(ProviderTest, WithoutTheUserTheHKCUEntriesStillGoAndOneErrorIsReturned) {
  ASSERT_FALSE(CreateUserCloudProvider(kId, "/a", env_));
  ProviderEnv env = env_;
  env.userSID = [] { return errx::Result<std::string>(errx::Error::New("no user")); };
  auto errs = DeleteUserCloudProvider(kId, env);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "no user");
  for (auto& s : DumpAll(*reg_)) EXPECT_EQ(s.rfind("HKLM\\", 0), 0u) << s;
  EXPECT_EQ(DumpAll(*reg_).size(), 4u);  // the sync-root entry stays
}

TEST_F(ProviderTest, DeletionFailuresNameTheKeyAndCarryOn) {
  ASSERT_FALSE(CreateUserCloudProvider(kId, "/a", env_));
  FaultyRegistry faulty(*reg_, [](const std::string& what) -> errx::Error {
    if (what == std::string("DeleteKey HKCU\\Software\\Classes\\CLSID\\{") + kUp + "}") return ErrAccessDenied();
    if (what.find("NewStartPanel|") != std::string::npos) return ErrAccessDenied();
    return {};
  });
  ProviderEnv env = env_;
  env.registry = &faulty;
  auto errs = DeleteUserCloudProvider(kId, env);
  std::vector<std::string> texts;
  for (auto& e : errs) texts.push_back(e.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       std::string("HKCU\\Software\\Classes\\CLSID\\{") + kUp + "}:Access is denied.",
                       "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel:"
                       "Access is denied.",
                   }));
  // The other steps ran.
  for (auto& s : DumpAll(*reg_)) {
    EXPECT_EQ(s.find("SyncRootManager"), std::string::npos) << s;
    EXPECT_EQ(s.find("Desktop\\Namespace"), std::string::npos) << s;
  }
}

TEST_F(ProviderTest, AnAccountIdMustBeAGuid) {
  for (std::string bad : {"", "..\\..\\Software", "3f2b8c1e-9a4d-4e7b-8c2f-1a2b3c4d5e6", "3f2b8c1e-9a4d-4e7b-8c2f-1a2b3c4d5e6fa",
                          "3f2b8c1e+9a4d-4e7b-8c2f-1a2b3c4d5e6f", "zf2b8c1e-9a4d-4e7b-8c2f-1a2b3c4d5e6f"}) {
    EXPECT_FALSE(CreateUserCloudProvider(bad, "/a", env_).Ok()) << bad;
    EXPECT_EQ(DeleteUserCloudProvider(bad, env_).size(), 1u) << bad;
  }
  EXPECT_TRUE(DumpAll(*reg_).empty());
  EXPECT_EQ(AccountIdForRegistry(kId).value(), kUp);
}

TEST_F(ProviderTest, TheRootIsIndexedOnceUnderItsFileURL) {
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"D:\\Data\\Root", "file:///D:/Data/Root"},
      {"/home/u/Torvanel-Vantry/abc", "file:///home/u/Torvanel-Vantry/abc"},
  };
  for (auto& [in, want] : urls) EXPECT_EQ(CrawlScopeURL(in), want);

  ASSERT_FALSE(setRootAsIndexed("/home/u/root", reg_));
  ASSERT_FALSE(setRootAsIndexed("/home/u/root", reg_));
  ASSERT_FALSE(setRootAsIndexed("/home/u/other", reg_));
  auto rules = searchapi::ReadDefaultScopeRules(*reg_).value();
  EXPECT_EQ(rules, (std::vector<searchapi::ScopeRule>{
                       {"file:///home/u/root", true, searchapi::FF_INDEXCOMPLEXURLS},
                       {"file:///home/u/other", true, searchapi::FF_INDEXCOMPLEXURLS},
                   }));

  auto mgr = searchapi::NewISearchManager(reg_).value();
  EXPECT_EQ(mgr.GetCatalog("OtherIndex").error().Text(), "Error ISearchManager->GetCatalog result 0x80070057");
  auto scope = mgr.GetCatalog("SystemIndex").value().GetCrawlScopeManager().value();
  EXPECT_EQ(scope.AddDefaultScopeRule("", true, 0).Text(),
            "Error ISearchCrawlScopeManager->AddDefaultScopeRule result 0x80070057");
}

TEST(GuidTest, FreshVersion4Guids) {
  auto a = CoCreateGuid().value(), b = CoCreateGuid().value();
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] >> 6, 2);
  EXPECT_FALSE(a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3);
}

class MemSink : public logx::Sink {
 public:
  void Write(std::string_view l) override { lines.emplace_back(l); }
  std::vector<std::string> lines;
};

TEST(SyncRootTest, RegisterConnectAndDisconnect) {
  char tmpl[] = "/tmp/syncroot_cf.XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string why;
  if (!cfapi::standin::Supported(root, &why)) GTEST_SKIP() << why;
  ASSERT_FALSE(registerSyncRoot(root));
  ASSERT_FALSE(registerSyncRoot(root));  // an update, with a new provider id
  cfapi::CfCallbackRegistration cbs;
  cbs.FetchData = [](const cfapi::CfCallbackInfo&, const cfapi::CfCallbackParametersFetchData&) {};
  cbs.CancelFetchData = [](const cfapi::CfCallbackInfo&, const cfapi::CfCallbackParametersCancel&) {};
  cbs.NotifyRename = [](const cfapi::CfCallbackInfo&, const cfapi::CfCallbackParametersNotifyRename&) {};
  cbs.NotifyRenameCompletion = [](const cfapi::CfCallbackInfo&,
                                  const cfapi::CfCallbackParametersNotifyRenameCompletion&) {};
  auto key = connectSyncRoot(root, cbs);
  ASSERT_TRUE(key.ok()) << key.error().Text();

  auto sink = std::make_shared<MemSink>();
  logx::Logger log(logx::Config{logx::Level::Debug, false, {sink}});
  disconnectSyncRoot(*key, log, "sub-1");
  EXPECT_TRUE(sink->lines.empty());
  disconnectSyncRoot(*key, log, "sub-1");  // no longer connected
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(sink->lines[0].find("Error disconnecting sync root\t{\"user\":\"sub-1\",\"error\":"), std::string::npos)
      << sink->lines[0];
  fs::remove_all(root);
}

}  // namespace
}  // namespace windowsx
