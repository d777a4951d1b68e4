/*
 * Builds and reads the instance channel's messages. Each New… function packs its fields into a
 * JSON payload through Wrap. Encode frames an Item as {"type","payload"} and escapes it.
 * ParseMessage splits incoming text back into an Item, whose To… methods check the type, read the
 * payload through PayloadObject and check each member's JSON type. Every parse goes through Decode
 * with its nesting cap. Payloads are carried as raw JSON text, so they are parsed again at each of
 * these steps.
 */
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
      // The escaping runs on finished JSON text, where these characters can only occur inside
      // strings; there the six-character escape decodes back to the same character.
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
    // dump throws on a text that is not valid UTF-8; that comes back as an error result instead of
    // escaping.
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
  // A null payload, which Encode writes for an empty one, counts as an object with no members, so
  // kinds without arguments still convert.
  if (j->is_null()) return json::object();
  if (!j->is_object()) return errx::Error::New("payload is not an object");
  return j;
}

}  // namespace

bool IsControl(std::string_view type) {
  // TypeReply, TypeOAuthRegisterUser and TypeShowMainWindow are left out on purpose, so ToControl
  // rejects them.
  static const std::string_view kinds[] = {TypeStatus, TypeAddAccount,        TypePause,
                                           TypeResume, TypeRemoveAccount,     TypeDownloadMyFolders,
                                           TypeOpenAccount, TypeQuit};
  for (auto k : kinds) {
    if (type == k) return true;
  }
  return false;
}

errx::Result<Item> NewControl(const std::string& type, const Control& c) {
  if (!IsControl(type)) return errx::Error::New("not a control request: " + type);
  json p = json::object();
  // Empty texts and unset optionals are left out, and ToControl reads a missing member back as
  // empty or unset, so a round trip keeps the same Control.
  if (!c.Account.empty()) p["account"] = c.Account;
  if (!c.Domain.empty()) p["domain"] = c.Domain;
  if (c.On) p["on"] = *c.On;
  if (c.Until) p["until"] = *c.Until;
  return Wrap(type.c_str(), p);
}

errx::Result<Item> NewReply(const Reply& r) {
  json p = json::object();
  if (!r.Error.empty()) {
    p["error"] = r.Error;
  } else {
    // With Error set, Data is not looked at at all; otherwise the default "{}" passes, and text
    // such as "[1]" fails as not an object.
    auto d = Decode(r.Data);
    if (!d) return d.error();
    if (!d->is_object()) return errx::Error::New("reply data is not an object");
    p["data"] = std::move(*d);
  }
  return Wrap(TypeReply, p);
}

errx::Result<Item> NewOauthRegisterUser(const std::string& url) {
  return Wrap(TypeOAuthRegisterUser, json{{"url", url}});
}

errx::Result<Item> NewShowMainWindow() { return Wrap(TypeShowMainWindow, json::object()); }

errx::Result<std::string> Encode(const Item& it) {
  // The payload is parsed and dumped again, so malformed payload text fails here, and what is
  // embedded is compact JSON.
  auto payload = Decode(it.Payload.empty() ? std::string_view("null") : it.Payload);
  if (!payload) return errx::Error::Wrap(payload.error(), "payload");
  try {
    // Dumping the type as a json value quotes and escapes it; a type that is not UTF-8 throws into
    // the catch below.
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
  // A missing or null type leaves Type empty, which no To… method accepts.
  if (auto t = j->find("type"); t != j->end() && !t->is_null()) {
    if (!t->is_string()) return errx::Error::New("message type is not a text");
    it.Type = t->get<std::string>();
  }
  // The payload is dumped back to compact text; a missing one leaves Payload empty, which
  // PayloadObject then fails to decode.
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

namespace {

// A member that must be a text when present (null reads as absent).
errx::Error TextMember(const json& p, const char* key, std::string& out) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return {};
  if (!it->is_string()) return errx::Error::New(std::string("payload ") + key + " is not a text");
  out = it->get<std::string>();
  return {};
}

}  // namespace

errx::Result<Control> Item::ToControl() const {
  // Accepts any control kind, not one exact type, so the caller dispatches on Type afterwards.
  if (!IsControl(Type)) return errx::Error::New(kNonMatchingType);
  auto p = PayloadObject(*this);
  if (!p) return p.error();
  Control c;
  if (auto err = TextMember(*p, "account", c.Account)) return err;
  if (auto err = TextMember(*p, "domain", c.Domain)) return err;
  if (auto on = p->find("on"); on != p->end() && !on->is_null()) {
    if (!on->is_boolean()) return errx::Error::New("payload on is not a boolean");
    c.On = on->get<bool>();
  }
  if (auto u = p->find("until"); u != p->end() && !u->is_null()) {
    if (!u->is_number_integer()) return errx::Error::New("payload until is not an integer");
    c.Until = u->get<int64_t>();
  }
  return c;
}

errx::Result<Reply> Item::ToReply() const {
  if (auto err = CheckType(*this, TypeReply)) return err;
  auto p = PayloadObject(*this);
  if (!p) return p.error();
  Reply r;
  if (auto err = TextMember(*p, "error", r.Error)) return err;
  // A present but empty error text would read as success. For example, {"error":""} leaves r.Error
  // empty after TextMember, so it gets this fallback text instead.
  if (auto e = p->find("error"); e != p->end() && !e->is_null() && r.Error.empty()) {
    r.Error = "the instance failed without saying why";
  }
  // Data is read only on success; a missing or null member keeps the default "{}".
  if (r.Error.empty()) {
    auto d = p->find("data");
    if (d != p->end() && !d->is_null()) {
      if (!d->is_object()) return errx::Error::New("reply data is not an object");
      r.Data = d->dump();
    }
  }
  return r;
}

}  // namespace msg
