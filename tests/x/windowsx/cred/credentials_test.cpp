// The credential vaults against what the Credential Manager documents: a
// generic credential's blob holds at most CRED_MAX_CREDENTIAL_BLOB_SIZE
// (5 * 512 = 2560) bytes (learn.microsoft.com/windows/win32/api/wincred/
// ns-wincred-credentialw, CredentialBlobSize); CredWrite refuses a longer one
// with ERROR_INVALID_PARAMETER (87) and stores nothing; a missing credential
// reads as ERROR_NOT_FOUND ("Element not found."). The Secret Service vault is
// checked the same way in tests/config/secret_service_test.cpp.
#include "x/windowsx/cred/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;

TEST(CredentialVaults, BlobsAreLimitedAsInTheCredentialManager) {
  std::string dir = ::testing::TempDir() + "/cred-test-" + std::to_string(::getpid());
  fs::create_directories(dir);
  struct Vault {
    const char* name;
    std::shared_ptr<CredentialStore> store;
  } vaults[] = {
      {"memory", NewMemoryStore()},
      {"file", NewFileStore(dir + "/credentials.json")},
  };
  const std::string largest(kMaxCredentialBlobSize, 'b');
  const std::string tooLong(kMaxCredentialBlobSize + 1, 'c');
  for (auto& v : vaults) {
    SCOPED_TRACE(v.name);
    auto& s = *v.store;
    ASSERT_FALSE(s.Write("vantry-desktop:a", largest));
    EXPECT_EQ(s.Read("vantry-desktop:a").value(), largest);

    auto err = s.Write("vantry-desktop:b", tooLong);
    EXPECT_TRUE(err.Is(ErrInvalidParameter())) << err.Text();
    EXPECT_TRUE(s.Read("vantry-desktop:b").error().Is(ErrCredentialNotFound()));
    // A refused replacement leaves the credential as it was.
    EXPECT_TRUE(s.Write("vantry-desktop:a", tooLong).Is(ErrInvalidParameter()));
    EXPECT_EQ(s.Read("vantry-desktop:a").value(), largest);
    EXPECT_EQ(s.Enumerate().value().size(), 1u);
    EXPECT_FALSE(s.Delete("vantry-desktop:a"));
  }
  fs::remove_all(dir);
}

// The file vault holds tokens: a link planted at its file, its lock or its
// old fixed temporary name never gets them into the link's target (nor makes
// that target), and the link stays as it was.
TEST(FileVault, PlantedLinksAreNotWrittenThrough) {
  struct Case {
    const char* name;  // where the link is planted
    bool refused;      // the write fails rather than going around the link
    std::vector<std::string> after;  // the folder's names afterwards
  };
  const Case cases[] = {
      {"credentials.json", true, {"credentials.json", "credentials.json.lock"}},
      {"credentials.json.lock", true, {"credentials.json.lock"}},
      {"credentials.json.tmp", false,
       {"credentials.json", "credentials.json.lock", "credentials.json.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ::testing::TempDir() + "/cred-link-" + std::to_string(::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir + "/vault");
    const std::string target = dir + "/target";  // missing: a link may not make it
    const std::string link = dir + "/vault/" + c.name;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto store = NewFileStore(dir + "/vault/credentials.json");
    auto err = store->Write("vantry-desktop:a", "secret-token");
    EXPECT_EQ(bool(err), c.refused) << (err ? err.Text() : "stored");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));
    if (!c.refused) {
      EXPECT_EQ(store->Read("vantry-desktop:a").value(), "secret-token");
      EXPECT_EQ(fs::status(dir + "/vault/credentials.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    // No temporary file is left in the folder.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir + "/vault")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.after);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace windowsx
