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

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace windowsx
