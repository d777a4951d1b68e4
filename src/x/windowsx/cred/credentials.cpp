#include "x/windowsx/cred/credentials.h"

#include <mutex>

#include "x/windowsx/sys/sys.h"

namespace windowsx {

const errx::Error& ErrCredentialNotFound() {
  static const errx::Error e = errx::Error::New("Element not found.");
  return e;
}

errx::Error CheckCredentialBlob(std::string_view blob) {
  if (blob.size() <= kMaxCredentialBlobSize) return {};
  return CallError("CredWrite (" + std::to_string(blob.size()) + " bytes, at most " +
                       std::to_string(kMaxCredentialBlobSize) + ")",
                   ErrInvalidParameter());
}

namespace {

class memoryStore final : public CredentialStore {
 public:
  errx::Result<std::vector<Credential>> Enumerate() override {
    std::lock_guard<std::mutex> l(mu_);
    return creds_;
  }
  errx::Result<std::string> Read(const std::string& target) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : creds_) {
      if (c.TargetName == target) return c.Blob;
    }
    return ErrCredentialNotFound();
  }
  errx::Error Write(const std::string& target, std::string_view blob) override {
    if (auto err = CheckCredentialBlob(blob)) return err;
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : creds_) {
      if (c.TargetName == target) {
        c.Blob = blob;
        return {};
      }
    }
    creds_.push_back(Credential{target, std::string(blob)});
    return {};
  }
  errx::Error Delete(const std::string& target) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = creds_.begin(); it != creds_.end(); ++it) {
      if (it->TargetName == target) {
        creds_.erase(it);
        return {};
      }
    }
    return ErrCredentialNotFound();
  }
  std::string Kind() const override { return "memory"; }

 private:
  std::mutex mu_;
  std::vector<Credential> creds_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewMemoryStore() { return std::make_shared<memoryStore>(); }

}  // namespace windowsx
