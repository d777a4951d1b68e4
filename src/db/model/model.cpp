#include "db/model/model.h"

#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"
#include "x/randx/randx.h"

namespace model {

std::string UUID::String() const { return randx::FormatUUID(b); }

errx::Result<UUID> UUID::Parse(std::string_view text) {
  auto bad = [&] { return errx::Error::New("invalid UUID \"" + std::string(text) + "\""); };
  if (text.size() != 36) return bad();
  UUID u;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      continue;
    }
    char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return bad();
    u.b[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? v << 4 : u.b[n / 2] | v);
    ++n;
  }
  return u;
}

errx::Result<UUID> UUID::FromBytes(std::string_view raw) {
  if (raw.size() != 16) return errx::Error::New("invalid UUID key of " + std::to_string(raw.size()) + " bytes");
  UUID u;
  std::copy(raw.begin(), raw.end(), u.b.begin());
  return u;
}

errx::Result<UUID> UUID::NewRandom() {
  UUID u;
  if (auto err = randx::Bytes(u.b.data(), u.b.size())) return err;
  u.b[6] = (u.b[6] & 0x0f) | 0x40;
  u.b[8] = (u.b[8] & 0x3f) | 0x80;
  return u;
}

size_t UUIDHash::operator()(const UUID& u) const noexcept {
  uint64_t a, c;
  std::memcpy(&a, u.b.data(), 8);
  std::memcpy(&c, u.b.data() + 8, 8);
  return static_cast<size_t>(a ^ (c * 0x9e3779b97f4a7c15ULL));
}

void FileSystemItem::SetModifiedAt(WallTime t) { ModifiedAt = dbtools::TruncateToMillis(t); }

bool FileSystemItem::IsSameModifiedAt(WallTime t) const {
  return dbtools::TruncateToMillis(ModifiedAt) == dbtools::TruncateToMillis(t);
}

bool IsValidUTF8(std::string_view s) { return jsonx::IsValidUTF8(s); }

bool FileSystemItem::IsValidUTF8Text() const {
  if (!IsValidUTF8(Name) || !IsValidUTF8(Etag)) return false;
  for (auto& [name, _] : Children) {
    if (!IsValidUTF8(name)) return false;
  }
  return true;
}

namespace {

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

// Written by hand: this runs for every stored record and a generic JSON
// tree costs several times more. Keys and their order are fixed.
std::string FileSystemItem::ToJSON() const {
  std::string out;
  out.reserve(160 + Name.size() + Etag.size() + Children.size() * 56);
  out.append("{\"id\":\"").append(ID.String()).append("\",\"dir\":");
  out.append(Dir ? "true" : "false");
  out.append(",\"name\":");
  AppendString(out, Name);
  out.append(",\"modifiedAt\":\"").append(dbtools::FormatRFC3339(ModifiedAt, true));
  out.append("\",\"size\":").append(std::to_string(Size));
  out.append(",\"etag\":");
  AppendString(out, Etag);
  out.append(",\"commited\":").append(std::to_string(static_cast<int>(Commited)));
  out.append(",\"children\":{");
  bool first = true;
  for (auto& [name, c] : Children) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, name);
    out.append(":{\"id\":\"").append(c.ID.String()).append("\"}");
  }
  out.append("}}");
  return out;
}

namespace {

// Reads exactly what ToJSON writes and nothing else; any other shape (older
// writers, whitespace, other escapes) is left to the general decoder.
class FastReader {
 public:
  explicit FastReader(std::string_view s) : s_(s) {}

  bool Read(FileSystemItem& it) {
    std::string text;
    if (!Lit("{\"id\":") || !Str(text)) return false;
    auto id = UUID::Parse(text);
    if (!id) return false;
    it.ID = *id;
    if (!Lit(",\"dir\":")) return false;
    if (Lit("true")) {
      it.Dir = true;
    } else if (!Lit("false")) {
      return false;
    }
    if (!Lit(",\"name\":") || !Str(it.Name) || !Lit(",\"modifiedAt\":") || !Str(text)) return false;
    auto t = dbtools::ParseRFC3339(text);
    if (!t) return false;
    it.ModifiedAt = *t;
    if (!Lit(",\"size\":") || !Uint(it.Size) || !Lit(",\"etag\":") || !Str(it.Etag)) return false;
    uint64_t c;
    if (!Lit(",\"commited\":") || !Uint(c) || c > 1000) return false;
    it.Commited = static_cast<CommitedFlag>(c);
    if (!Lit(",\"children\":{")) return false;
    if (!Lit("}")) {
      for (;;) {
        std::string name;
        if (!Str(name) || !Lit(":{\"id\":") || !Str(text) || !Lit("}")) return false;
        auto cid = UUID::Parse(text);
        if (!cid) return false;
        it.Children.emplace_hint(it.Children.end(), std::move(name), FileSystemItemChild{*cid});
        if (Lit("}")) break;
        if (!Lit(",")) return false;
      }
    }
    return Lit("}") && pos_ == s_.size();
  }

 private:
  bool Lit(std::string_view l) {
    if (s_.substr(pos_, l.size()) != l) return false;
    pos_ += l.size();
    return true;
  }
  bool Uint(uint64_t& v) {
    size_t start = pos_;
    v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (pos_ - start >= 19) return false;  // leave the largest values to the general decoder
      v = v * 10 + static_cast<uint64_t>(s_[pos_++] - '0');
    }
    return pos_ > start && !(s_[start] == '0' && pos_ - start > 1);
  }
  bool Str(std::string& out) {
    out.clear();
    if (!Lit("\"")) return false;
    size_t run = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + run, pos_ - run);
        ++pos_;
        return IsValidUTF8(out);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ + 1 >= s_.size()) return false;
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Only the control characters ToJSON writes this way.
          if (pos_ + 4 > s_.size() || s_.substr(pos_, 2) != "00") return false;
          int v = 0;
          for (size_t k = pos_ + 2; k < pos_ + 4; ++k) {
            char h = s_[k];
            v = v * 16 + (h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : 99);
          }
          if (v >= 0x20) return false;
          out.push_back(static_cast<char>(v));
          pos_ += 4;
          break;
        }
        default: return false;
      }
      run = pos_;
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

errx::Result<CommitedFlag> CommitedFromJSON(const nlohmann::json& v) {
  // get<int>() of a float or of an unsigned past INT_MAX is a plain cast.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto i = v.get<int64_t>();
    if (i >= INT_MIN && i <= INT_MAX) return static_cast<CommitedFlag>(i);
  } else if (v.is_number_unsigned() && v.get<uint64_t>() <= INT_MAX) {
    return static_cast<CommitedFlag>(v.get<uint64_t>());
  }
  return errx::Error::New("FileSystemItem commited is not an integer commit state");
}

errx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text) {
  {
    FileSystemItem fast;
    if (FastReader(text).Read(fast)) return fast;
  }
  auto doc = jsonx::Parse(text);
  if (!doc) return errx::Error::Wrap(doc.error(), "decoding FileSystemItem");
  try {
    const auto& j = *doc;
    if (!j.is_object()) return errx::Error::New("FileSystemItem is not a JSON object");
    FileSystemItem it;
    if (auto v = j.find("id"); v != j.end() && !v->is_null()) {
      auto id = UUID::Parse(v->get<std::string>());
      if (!id) return id.error();
      it.ID = *id;
    }
    if (auto v = j.find("dir"); v != j.end() && !v->is_null()) it.Dir = v->get<bool>();
    if (auto v = j.find("name"); v != j.end() && !v->is_null()) it.Name = v->get<std::string>();
    if (auto v = j.find("modifiedAt"); v != j.end() && !v->is_null()) {
      auto t = dbtools::ParseRFC3339(v->get<std::string>());
      if (!t) return t.error();
      it.ModifiedAt = *t;
    }
    if (auto v = j.find("size"); v != j.end() && !v->is_null()) {
      if (!v->is_number_unsigned()) return errx::Error::New("FileSystemItem size is not an unsigned integer");
      it.Size = v->get<uint64_t>();
    }
    if (auto v = j.find("etag"); v != j.end() && !v->is_null()) it.Etag = v->get<std::string>();
    if (auto v = j.find("commited"); v != j.end() && !v->is_null()) {
      auto c = CommitedFromJSON(*v);
      if (!c) return c.error();
      it.Commited = *c;
    }
    if (auto v = j.find("children"); v != j.end() && !v->is_null()) {
      if (!v->is_object()) return errx::Error::New("FileSystemItem children is not an object");
      for (auto& [name, c] : v->items()) {
        auto id = UUID::Parse(c.at("id").get<std::string>());
        if (!id) return id.error();
        it.Children[name] = FileSystemItemChild{*id};
      }
    }
    return it;
  } catch (const nlohmann::json::exception& e) {
    return errx::Error::New(std::string("decoding FileSystemItem: ") + e.what());
  }
}

}  // namespace model
