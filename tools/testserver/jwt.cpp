#include "jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "x/encx/encx.h"

namespace testserver {
namespace {
std::string Hmac(std::string_view data, const std::string& key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
}  // namespace

std::string Base64Url(std::string_view in) { return encx::Base64URLEncode(in, false); }

std::optional<std::string> Base64UrlDecode(std::string_view in) {
  auto d = encx::Base64URLDecode(in);
  if (!d) return std::nullopt;
  return std::move(d).value();
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string HexMd5(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  return Hex(md, n);
}

std::string SignJwt(const nlohmann::json& claims, const std::string& key) {
  std::string head = Base64Url(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = Base64Url(claims.dump());
  std::string signing = head + "." + body;
  return signing + "." + Base64Url(Hmac(signing, key));
}

std::optional<nlohmann::json> VerifyJwt(std::string_view token, const std::string& key) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return std::nullopt;
  auto sig = Base64UrlDecode(token.substr(b + 1));
  if (!sig) return std::nullopt;
  std::string want = Hmac(token.substr(0, b), key);
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return std::nullopt;
  auto body = Base64UrlDecode(token.substr(a + 1, b - a - 1));
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace testserver
