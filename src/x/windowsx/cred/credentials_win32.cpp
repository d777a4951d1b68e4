// The Windows Credential Manager: one generic credential per target name,
// the blob stored as given.
#include "x/logx/logx.h"
#include "x/sysx/wide.h"
#include "x/windowsx/cred/credentials.h"
#include "x/windowsx/sys/sys.h"

#include <windows.h>
// after windows.h
#include <wincred.h>

namespace windowsx {
namespace {

errx::Error CredError(const char* call, DWORD code) {
  if (code == ERROR_NOT_FOUND) return ErrCredentialNotFound();
  return CallError(call, Win32Error(code));
}

class credentialManager final : public CredentialStore {
 public:
  errx::Result<std::vector<Credential>> Enumerate() override {
    DWORD count = 0;
    PCREDENTIALW* creds = nullptr;
    std::vector<Credential> out;
    if (!CredEnumerateW(nullptr, 0, &count, &creds)) {
      DWORD e = GetLastError();
      if (e == ERROR_NOT_FOUND) return out;  // no credential at all
      return CredError("CredEnumerateW", e);
    }
    for (DWORD i = 0; i < count; ++i) {
      const CREDENTIALW* c = creds[i];
      if (c->Type != CRED_TYPE_GENERIC || !c->TargetName) continue;
      out.push_back(Credential{sysx::Narrow(c->TargetName),
                               std::string(reinterpret_cast<const char*>(c->CredentialBlob),
                                           c->CredentialBlobSize)});
    }
    CredFree(creds);
    return out;
  }

  errx::Result<std::string> Read(const std::string& target) override {
    if (target.find('\0') != std::string::npos) return ErrInvalidParameter();
    PCREDENTIALW c = nullptr;
    if (!CredReadW(sysx::Widen(target).c_str(), CRED_TYPE_GENERIC, 0, &c)) {
      return CredError("CredReadW", GetLastError());
    }
    std::string blob(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
    CredFree(c);
    return blob;
  }

  errx::Error Write(const std::string& target, std::string_view blob) override {
    if (target.find('\0') != std::string::npos) return ErrInvalidParameter();
    if (auto err = CheckCredentialBlob(blob)) return err;
    std::wstring name = sysx::Widen(target);
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = name.data();
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&c, 0)) return CredError("CredWriteW", GetLastError());
    return {};
  }

  errx::Error Delete(const std::string& target) override {
    if (target.find('\0') != std::string::npos) return ErrInvalidParameter();
    if (!CredDeleteW(sysx::Widen(target).c_str(), CRED_TYPE_GENERIC, 0)) {
      return CredError("CredDeleteW", GetLastError());
    }
    return {};
  }

  std::string Kind() const override { return "credential-manager"; }
};

}  // namespace

std::shared_ptr<CredentialStore> NewCredentialManagerStore() { return std::make_shared<credentialManager>(); }

std::shared_ptr<CredentialStore> OpenCredentialStore(const std::string&, const logx::Logger&) {
  return NewCredentialManagerStore();
}

}  // namespace windowsx
