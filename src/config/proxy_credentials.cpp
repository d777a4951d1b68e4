/*
 * Reads and writes the proxy's user name and password as one JSON object with "user" and
 * "password" in a single vault credential. A missing credential reads as empty credentials, and an
 * empty user deletes the credential, so both directions treat "no user" alike.
 */
#include "config/proxy_credentials.h"

#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"

namespace config {

errx::Result<ProxyCredentials> ReadProxyCredentials(windowsx::CredentialStore& vault) {
  auto blob = vault.Read(kProxyCredentialTarget);
  if (!blob) {
    if (blob.error().Is(windowsx::ErrCredentialNotFound())) return ProxyCredentials{};
    return blob.error();
  }
  auto j = jsonx::Parse(*blob, jsonx::kMaxDepth, false);
  if (!j || !j->is_object()) return errx::Error::New("the stored proxy credentials do not decode");
  ProxyCredentials c;
  auto u = j->find("user");
  auto p = j->find("password");
  // A missing or non-string field stays empty instead of failing the read.
  if (u != j->end() && u->is_string()) c.User = u->get<std::string>();
  if (p != j->end() && p->is_string()) c.Password = p->get<std::string>();
  return c;
}

errx::Error WriteProxyCredentials(windowsx::CredentialStore& vault, const ProxyCredentials& c) {
  if (c.User.empty()) {
    auto err = vault.Delete(kProxyCredentialTarget);
    return err.Is(windowsx::ErrCredentialNotFound()) ? errx::Error{} : err;
  }
  nlohmann::json j{{"user", c.User}, {"password", c.Password}};
  return vault.Write(kProxyCredentialTarget, j.dump());
}

}  // namespace config
