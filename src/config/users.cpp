/*
 * Encodes accounts' OAuth tokens as flat JSON and keeps each one in the credential vault under the
 * prefix plus the subject taken from the access token's JWT payload. SaveToken derives that
 * subject and writes the encoded token, while GetUsers and GetUser read credentials back through
 * TokenFromJSON. GetUsers, GetUser and SaveToken each check the GUID form, because the same
 * subject also names a folder and a store file.
 */
#include "config/users.h"

#include "x/encx/encx.h"
#include "x/jsonx/jsonx.h"

#include <cctype>

#include "config/config.h"
#include "x/logx/logx.h"
#include "x/windowsx/cred/credentials.h"

namespace config {

// Matches the three known schemes without regard to case and returns their canonical spelling,
// e.g. "BEARER" gives "Bearer". An empty type means Bearer, and any other value is returned
// unchanged.
std::string Token::Type() const {
  if (TokenType.empty()) return "Bearer";
  std::string lower;
  for (char c : TokenType) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "bearer") return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return TokenType;
}

bool Token::Valid(dbtools::WallTime now) const {
  if (AccessToken.empty()) return false;
  // A zero expiry means the token never expires. Otherwise a 10-second margin applies: with Expiry
  // at 12:00:10, the token is already invalid at exactly 12:00:00, because the comparison is
  // strict.
  if (dbtools::IsZeroTime(Expiry)) return true;
  return Expiry - std::chrono::seconds(10) > now;
}

std::string Token::AuthorizationHeader() const { return Type() + " " + AccessToken; }

namespace {
// One writer for both JSON flavours: keys sorted, or in this order.
template <class J>
void FillToken(J& j, const Token& t) {
  j = J::object();
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  j["expiry"] = dbtools::FormatRFC3339(t.Expiry);
  j["email"] = t.Email;
  j["domain"] = t.Domain;
}
}  // namespace

void to_json(nlohmann::json& j, const Token& t) { FillToken(j, t); }

namespace {
// A missing key and an explicit null both read as empty. Any other non-string value makes get
// throw, and from_json lets that json exception propagate.
std::string OptString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}
}  // namespace

void from_json(const nlohmann::json& j, Token& t) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "token record is not a JSON object", &j);
  }
  // Starting from a default Token means fields absent from the JSON stay empty, and a missing or
  // empty expiry stays zero, i.e. never expires.
  t = Token{};
  t.AccessToken = OptString(j, "access_token");
  t.TokenType = OptString(j, "token_type");
  t.RefreshToken = OptString(j, "refresh_token");
  t.Email = OptString(j, "email");
  t.Domain = OptString(j, "domain");
  std::string expiry = OptString(j, "expiry");
  if (!expiry.empty()) {
    auto r = dbtools::ParseRFC3339(expiry);
    // A malformed expiry fails the whole decode as a type_error, so TokenFromJSON reports it like
    // any other shape error.
    if (!r) throw nlohmann::json::type_error::create(302, r.error().Text(), &j);
    t.Expiry = *r;
  }
}

std::string TokenToJSON(const Token& t) {
  nlohmann::ordered_json j;
  FillToken(j, t);
  return j.dump();
}

errx::Result<Token> TokenFromJSON(std::string_view text) {
  // The text holds the account's secrets: errors say where and what, never quote it.
  auto j = jsonx::Parse(text);
  if (!j) return errx::Error::Wrap(j.error(), "decoding token");
  try {
    return j->get<Token>();
  } catch (const nlohmann::json::exception& e) {
    return errx::Error::New(std::string("decoding token: ") + e.what());
  }
}

bool IsGUID(std::string_view s) {
  // Exactly 36 characters: hyphens at positions 8, 13, 18 and 23, and hex digits of either case
  // everywhere else.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

}  // namespace

errx::Result<std::string> SubjectFromJWT(std::string_view jwt) {
  auto seg = encx::JWTSegments(jwt);
  if (!seg) return errx::Error::Wrap(seg.error(), "token is malformed");
  // The second segment is decoded and parsed as the claims; each failing step is reported as a
  // malformed token.
  auto payload = encx::Base64URLDecode((*seg)[1]);
  if (!payload) return errx::Error::Wrap(payload.error(), "token is malformed");
  auto claims = jsonx::Parse(*payload);
  if (!claims) return errx::Error::Wrap(claims.error(), "token is malformed");
  if (!claims->is_object()) return errx::Error::New("token is malformed: claims are not an object");
  auto it = claims->find("sub");
  // A missing or null sub gives an empty subject rather than an error. SaveToken then refuses it,
  // because an empty string is not a GUID.
  if (it == claims->end() || it->is_null()) return std::string();
  if (!it->is_string()) return errx::Error::New("token is malformed: \"sub\" is not a string");
  return it->get<std::string>();
}

namespace {

class usersDB final : public UsersDB {
 public:
  usersDB(std::shared_ptr<windowsx::CredentialStore> vault, logx::Logger log)
      : vault_(std::move(vault)), log_(std::move(log)) {}

  errx::Result<std::vector<User>> GetUsers() override {
    auto creds = vault_->Enumerate();
    if (!creds) return creds.error();
    std::vector<User> users;
    for (auto& c : *creds) {
      // Credentials outside the prefix, such as the proxy's, are skipped.
      if (c.TargetName.rfind(kCredentialPrefix, 0) != 0) continue;
      std::string sub = c.TargetName.substr(kCredentialPrefix.size());
      // Decoding happens before the GUID check, so an undecodable blob fails the whole call even
      // when its subject would have been skipped.
      auto tok = TokenFromJSON(c.Blob);
      if (!tok) return tok.error();
      // Such a subject would name a folder and a store file.
      if (!IsGUID(sub)) {
        log_.Warn("Ignoring a stored account whose subject is not a GUID");
        continue;
      }
      users.push_back(User{std::move(sub), std::move(*tok)});
    }
    return users;
  }

  errx::Result<User> GetUser(const std::string& sub) override {
    if (!IsGUID(sub)) return errx::Error::New("account subject is not a GUID");
    auto blob = vault_->Read(Target(sub));
    if (!blob) return blob.error();
    auto tok = TokenFromJSON(*blob);
    if (!tok) return tok.error();
    return User{sub, std::move(*tok)};
  }

  errx::Result<User> SaveToken(const Token& token) override {
    std::string blob = TokenToJSON(token);
    // The subject comes from the access token itself, so two tokens with one subject share a
    // credential.
    auto sub = SubjectFromJWT(token.AccessToken);
    if (!sub) return sub.error();
    // The subject names a folder, a store file and a credential: only the
    // GUID form is let through.
    if (!IsGUID(*sub)) {
      return errx::Error::New("token subject is not a GUID: refusing to store the account");
    }
    if (auto err = vault_->Write(Target(*sub), blob)) return err;
    return User{*sub, token};
  }

  errx::Error DeleteUser(const std::string& sub) override {
    // The Read comes first, so a missing account yields the vault's read error before any delete
    // is tried.
    auto blob = vault_->Read(Target(sub));
    if (!blob) return blob.error();
    return vault_->Delete(Target(sub));
  }

 private:
  static std::string Target(const std::string& sub) { return std::string(kCredentialPrefix) + sub; }
  std::shared_ptr<windowsx::CredentialStore> vault_;
  logx::Logger log_;
};

}  // namespace

std::shared_ptr<UsersDB> NewUsersDB(std::shared_ptr<windowsx::CredentialStore> vault) {
  return std::make_shared<usersDB>(std::move(vault), logx::Logger());
}

std::shared_ptr<UsersDB> NewUsersDB(std::shared_ptr<windowsx::CredentialStore> vault,
                                    const logx::Logger& log) {
  return std::make_shared<usersDB>(std::move(vault), log);
}

errx::Result<std::shared_ptr<UsersDB>> NewUsersDB(const logx::Logger& log) {
  auto data = GetSystemDataPath();
  if (!data) return data.error();
  return NewUsersDB(windowsx::OpenCredentialStore(*data, log), log);
}

}  // namespace config
