// The proxy's user name and password, kept in the credential vault next to
// the accounts' tokens (one credential of its own target name).
#pragma once

#include <string>

#include "x/errx/errx.h"
#include "x/windowsx/cred/credentials.h"

namespace config {

// Not under the accounts' prefix: the account store lists only those.
inline constexpr char kProxyCredentialTarget[] = "vantry-desktop-proxy";

struct ProxyCredentials {
  std::string User;
  std::string Password;
  bool operator==(const ProxyCredentials&) const = default;
};

// Empty credentials when none are stored; the vault's other errors as is.
errx::Result<ProxyCredentials> ReadProxyCredentials(windowsx::CredentialStore& vault);
// Stores them; an empty user removes them.
errx::Error WriteProxyCredentials(windowsx::CredentialStore& vault, const ProxyCredentials& c);

}  // namespace config
