// Accounts: the OAuth token record and the account store, which keeps one
// credential per account in the platform's credential vault.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/dbtools/dbtools.h"
#include "x/errx/errx.h"

namespace windowsx {
class CredentialStore;
}
namespace logx {
class Logger;
}

namespace config {

// Credential target names are this prefix followed by the account's subject.
inline constexpr std::string_view kCredentialPrefix = "vantry-desktop:";

// The OAuth 2 token plus the account's e-mail and instance domain, stored as
// one flat JSON object:
//   {"access_token","token_type"?,"refresh_token"?,"expiry","email","domain"}
// token_type and refresh_token are left out when empty; expiry is always
// written (RFC 3339 with fractional seconds, "0001-01-01T00:00:00Z" when zero).
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  dbtools::WallTime Expiry{};  // zero = never expires
  std::string Email;
  std::string Domain;

  // "Bearer" unless the server said otherwise ("bearer" is normalised).
  std::string Type() const;
  // Has an access token that does not expire within the next 10 seconds.
  bool Valid(dbtools::WallTime now = std::chrono::system_clock::now()) const;
  // The value of the Authorization header: Type() + " " + AccessToken.
  std::string AuthorizationHeader() const;

  bool operator==(const Token&) const = default;
};

void to_json(nlohmann::json& j, const Token& t);
// Throws nlohmann::json::exception on a value of the wrong type.
void from_json(const nlohmann::json& j, Token& t);

// Compact JSON text of the record, and its decoder.
std::string TokenToJSON(const Token& t);
errx::Result<Token> TokenFromJSON(std::string_view text);

struct User {
  std::string Sub;  // the "sub" claim of the access token; a GUID
  config::Token Token;

  bool operator==(const User&) const = default;
};

// True for the 8-4-4-4-12 hexadecimal form. Only such subjects ever name a
// folder, a store or a credential.
bool IsGUID(std::string_view s);

// The "sub" claim of a JWT, read without verifying its signature.
errx::Result<std::string> SubjectFromJWT(std::string_view jwt);

class UsersDB {
 public:
  virtual ~UsersDB() = default;
  // Every stored account, in vault order. A blob that does not decode fails
  // the whole call.
  virtual errx::Result<std::vector<User>> GetUsers() = 0;
  // The account of `sub`; the vault's error (e.g. not found) as is.
  virtual errx::Result<User> GetUser(const std::string& sub) = 0;
  // Stores the token under the subject of its access token, replacing any
  // earlier one. Fails, storing nothing, when the token is not a JWT or its
  // subject is not a GUID.
  virtual errx::Result<User> SaveToken(const Token& token) = 0;
  // Removes the account's credential; fails if it does not exist.
  virtual errx::Error DeleteUser(const std::string& sub) = 0;
};

// The account store over the given vault. Stored accounts whose subject is
// not a GUID (never written by SaveToken) are left out of GetUsers, with a
// warning on `log`, and GetUser refuses them.
std::shared_ptr<UsersDB> NewUsersDB(std::shared_ptr<windowsx::CredentialStore> vault);
std::shared_ptr<UsersDB> NewUsersDB(std::shared_ptr<windowsx::CredentialStore> vault,
                                    const logx::Logger& log);
// The account store over the platform's vault (see windowsx::OpenCredentialStore).
errx::Result<std::shared_ptr<UsersDB>> NewUsersDB(const logx::Logger& log);

}  // namespace config
