#include "ui/model/texts.h"

#include <cctype>
#include <iostream>
#include <map>

#include "x/windowsx/sysfile/sysfile.h"

namespace uimodel {

namespace {

using Index = std::map<std::pair<std::string, std::string>, const char*, std::less<>>;

const Index& index() {
  static const Index* i = [] {
    auto* m = new Index;
    for (const TextRow& r : TextTable()) m->emplace(std::make_pair(r.language, r.id), r.text);
    return m;
  }();
  return *i;
}

const char* find(std::string_view language, std::string_view id) {
  auto it = index().find(std::make_pair(std::string(language), std::string(id)));
  return it == index().end() ? nullptr : it->second;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string Text(std::string_view language, std::string_view id) {
  if (const char* t = find(language, id)) return t;
  if (const char* t = find("en", id)) return t;
  return std::string(id);
}

bool HasLanguage(std::string_view language) {
  for (const TextRow& r : TextTable()) {
    if (language == r.language) return true;
  }
  return false;
}

Language ChooseLanguage(const errx::Result<std::vector<std::string>>& preferred, std::ostream& out) {
  if (!preferred.ok()) {
    out << "Error : " << preferred.error().Text() << "\n";
    return {"en", "en", "en"};
  }
  if (preferred.value().empty()) return {"en", "en", "en"};
  const std::string& tag = preferred.value().front();
  std::string language = lower(tag.substr(0, 2));
  // "fr-FR": the region's two letters; a tag without a region ("fr") stands
  // for its own country, which falls back to the generic logo when unknown.
  std::string country = tag.size() >= 5 ? lower(tag.substr(3, 2)) : language;
  if (!HasLanguage(language)) {
    out << "Can't find language " << language << ", defaulting to en\n";
    return {"en", country, language};
  }
  return {language, country, language};
}

Language ChooseLanguage() { return ChooseLanguage(windowsx::GetUserPreferredUILanguage(), std::cout); }

std::string Sprintf(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char conv = format[i + 1];
    if (conv == '%') {
      out += '%';
      ++i;
    } else if ((conv == 's' || conv == 'd') && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool Synchronised(const notify::SyncStatus& s) {
  if (s.Flag == notify::SyncStatusRemainingItems) return s.Current == 0;
  return s.Current == s.Total && s.Current != 0;
}

// Whether a count takes the language's singular: French counts 0 and 1 as
// one, English and German only 1.
bool OneOf(const std::string& language, int64_t n) { return language == "fr" ? n <= 1 : n == 1; }

std::string StatusText(const Texts& t, const notify::SyncStatus& s) {
  if (Synchronised(s)) return t("Synchronised");
  std::string cur = std::to_string(s.Current), total = std::to_string(s.Total);
  switch (s.Flag) {
    case notify::SyncStatusBuildingCache:
      return Sprintf(t("BuildingCache"), {cur, total});
    case notify::SyncStatusMigratingDB:
      return t("UpdatingTheDatabase");
    case notify::SyncStatusCheckingChanges:
      return Sprintf(t("CheckingChanges"), {cur, total});
    case notify::SyncStatusRemainingItems:
      return Sprintf(t(OneOf(t.Language(), s.Current) ? "SyncingOne" : "Syncing"), {cur});
    default:
      return t("Unknown");
  }
}

std::string LogoFor(const std::string& country) {
  for (const char* c : {"fr", "be", "lu", "de"}) {
    if (country == c) return std::string("logo-dark-") + c + ".png";
  }
  return "logo-dark-eu.png";
}

}  // namespace uimodel
