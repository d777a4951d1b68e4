#include "msg/msg.h"

#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"

namespace msg {
namespace {

using json = nlohmann::json;

// Our messages nest two levels; anything far deeper is not one of ours.
constexpr size_t kMaxDepth = 32;

errx::Result<json> Decode(std::string_view data) {
  auto j = jsonx::Parse(data, kMaxDepth);
  if (!j) return errx::Error::Wrap(j.error(), "invalid JSON message");
  return j;
}

// Escapes that keep the text safe to embed anywhere; JSON readers decode them.
std::string EscapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "\\u0026"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

errx::Result<Item> Wrap(const char* type, const json& payload) {
  Item it;
  it.Type = type;
  try {
    it.Payload = payload.dump();
  } catch (const json::exception& e) {
    return errx::Error::New(e.what());
  }
  return it;
}

errx::Error CheckType(const Item& it, std::string_view want) {
  if (it.Type != want) return errx::Error::New(kNonMatchingType);
  return {};
}

// The payload as an object; an absent member reads as missing, null as {}.
errx::Result<json> PayloadObject(const Item& it) {
  auto j = Decode(it.Payload);
  if (!j) return j.error();
  if (j->is_null()) return json::object();
  if (!j->is_object()) return errx::Error::New("payload is not an object");
  return j;
}

}  // namespace

errx::Result<Item> NewOauthRegisterUser(const std::string& url) {
  return Wrap(TypeOAuthRegisterUser, json{{"url", url}});
}

errx::Result<Item> NewShowMainWindow() { return Wrap(TypeShowMainWindow, json::object()); }

errx::Result<std::string> Encode(const Item& it) {
  auto payload = Decode(it.Payload.empty() ? std::string_view("null") : it.Payload);
  if (!payload) return errx::Error::Wrap(payload.error(), "payload");
  try {
    std::string out = "{\"type\":" + json(it.Type).dump() + ",\"payload\":" + payload->dump() + "}";
    return EscapeHTML(out);
  } catch (const json::exception& e) {
    return errx::Error::New(e.what());  // a text that is not UTF-8
  }
}

errx::Result<Item> ParseMessage(std::string_view data) {
  auto j = Decode(data);
  if (!j) return j.error();
  if (!j->is_object()) return errx::Error::New("message is not a JSON object");
  Item it;
  if (auto t = j->find("type"); t != j->end() && !t->is_null()) {
    if (!t->is_string()) return errx::Error::New("message type is not a text");
    it.Type = t->get<std::string>();
  }
  if (auto p = j->find("payload"); p != j->end()) it.Payload = p->dump();
  return it;
}

errx::Result<OAuthRegisterUser> Item::ToOAuthRegisterUser() const {
  if (auto err = CheckType(*this, TypeOAuthRegisterUser)) return err;
  auto p = PayloadObject(*this);
  if (!p) return p.error();
  OAuthRegisterUser out;
  if (auto u = p->find("url"); u != p->end() && !u->is_null()) {
    if (!u->is_string()) return errx::Error::New("payload url is not a text");
    out.URL = u->get<std::string>();
  }
  return out;
}

errx::Result<ShowMainWindow> Item::ToShowMainWindow() const {
  if (auto err = CheckType(*this, TypeShowMainWindow)) return err;
  auto p = PayloadObject(*this);
  if (!p) return p.error();
  return ShowMainWindow{};
}

}  // namespace msg
