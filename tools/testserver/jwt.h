// Compact JSON Web Tokens signed with HMAC-SHA256 (the service checks its own
// access tokens; clients only read the claims).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace testserver {

std::string Base64Url(std::string_view bytes);  // no padding
std::optional<std::string> Base64UrlDecode(std::string_view text);
std::string Hex(const unsigned char* bytes, size_t n);  // lower case
std::string HexMd5(std::string_view bytes);

std::string SignJwt(const nlohmann::json& claims, const std::string& key);
// The claims when the signature is good; no check of any claim.
std::optional<nlohmann::json> VerifyJwt(std::string_view token, const std::string& key);

}  // namespace testserver
