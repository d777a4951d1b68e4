// The credential vault: named blobs kept by the platform for the current user
// (the Windows Credential Manager's generic credentials; on Linux the Secret
// Service, or a private file when no session bus offers one).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"

namespace logx {
class Logger;
}

namespace windowsx {

struct Credential {
  std::string TargetName;
  std::string Blob;
};

// The largest blob a credential holds (CRED_MAX_CREDENTIAL_BLOB_SIZE, 5 * 512
// bytes); every vault refuses a longer one as the Credential Manager does.
inline constexpr size_t kMaxCredentialBlobSize = 2560;

// Returned (by identity) when a target name has no credential.
const errx::Error& ErrCredentialNotFound();  // "Element not found."

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Every credential of this vault, in the vault's order.
  virtual errx::Result<std::vector<Credential>> Enumerate() = 0;
  virtual errx::Result<std::string> Read(const std::string& targetName) = 0;
  // Creates or replaces. A blob longer than kMaxCredentialBlobSize fails
  // with an error that Is(ErrInvalidParameter()), storing nothing.
  virtual errx::Error Write(const std::string& targetName, std::string_view blob) = 0;
  virtual errx::Error Delete(const std::string& targetName) = 0;
  // "secret-service", "file" or "memory" (for logs and tests).
  virtual std::string Kind() const = 0;
};

// The error of a write whose blob is longer than kMaxCredentialBlobSize, or
// none (for the vaults).
errx::Error CheckCredentialBlob(std::string_view blob);

// Windows: the Credential Manager's generic credentials of the current user
// (persisted on the local machine).
std::shared_ptr<CredentialStore> NewCredentialManagerStore();

// The Secret Service through libsecret. Fails when no session bus or no
// Secret Service provider answers.
errx::Result<std::shared_ptr<CredentialStore>> NewSecretServiceStore();
// A JSON file of mode 0600 at `path` (its folder must exist or be creatable).
std::shared_ptr<CredentialStore> NewFileStore(std::string path);
// Kept in memory only (tests).
std::shared_ptr<CredentialStore> NewMemoryStore();

// Windows: the Credential Manager. Linux: the Secret Service when it
// answers; otherwise the file vault "<dataPath>/credentials.json", with one
// warning per process.
std::shared_ptr<CredentialStore> OpenCredentialStore(const std::string& dataPath,
                                                     const logx::Logger& log);

}  // namespace windowsx
