#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ui/model/texts.h"

namespace {

using uimodel::Text;

TEST(Texts, EveryMessageInEveryLanguage) {
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& r : uimodel::TextTable()) {
    EXPECT_TRUE(ids[r.language].insert(r.id).second) << r.language << " " << r.id << " twice";
    EXPECT_STRNE(r.text, "") << r.language << " " << r.id;
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids["en"].empty());
  EXPECT_EQ(ids["fr"], ids["en"]);
  EXPECT_EQ(ids["de"], ids["en"]);
}

TEST(Texts, Lookup) {
  struct Case {
    const char* language;
    const char* id;
    std::string want;
  } cases[] = {
      {"en", "AddAUser", "Add a user"},
      {"fr", "AddAUser", "Ajouter un utilisateur"},
      {"de", "AddAUser", "Benutzer hinzufügen"},
      {"fr", "Status", "État\u00a0: %s"},                                // &#xa0;
      {"en", "DownloadMyFoldersAutomatically", "Download \"My Folders\" automatically"},  // &quot;
      {"it", "AddAUser", "Add a user"},                                  // unknown language
      {"fr", "NoSuchMessage", "NoSuchMessage"},                          // unknown id
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.language, c.id), c.want) << c.language << " " << c.id;
}

TEST(Texts, ChoosingTheLanguage) {
  struct Case {
    const char* name;
    std::vector<std::string> preferred;
    bool queryFails;
    std::string language, country, requested, printed;
  } cases[] = {
      {"en-GB", {"en-GB"}, false, "en", "gb", "en", ""},
      {"fr-BE", {"fr-BE", "en-US"}, false, "fr", "be", "fr", ""},
      {"de-CH", {"de-CH"}, false, "de", "ch", "de", ""},
      {"upper case", {"FR-FR"}, false, "fr", "fr", "fr", ""},
      {"first one counts", {"it-IT", "fr-FR"}, false, "en", "it", "it",
       "Can't find language it, defaulting to en\n"},
      {"no region", {"de"}, false, "de", "de", "de", ""},
      {"empty list", {}, false, "en", "en", "en", ""},
      {"query fails", {}, true, "en", "en", "en", "Error : no languages\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.queryFails ? errx::Result<std::vector<std::string>>(errx::Error::New("no languages"))
                               : errx::Result<std::vector<std::string>>(c.preferred);
    std::ostringstream out;
    auto l = uimodel::ChooseLanguage(answer, out);
    EXPECT_EQ(l.language, c.language);
    EXPECT_EQ(l.country, c.country);
    EXPECT_EQ(l.requested, c.requested);
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(Texts, Logo) {
  struct Case {
    const char* country;
    const char* logo;
  } cases[] = {{"fr", "logo-dark-fr.png"}, {"be", "logo-dark-be.png"}, {"lu", "logo-dark-lu.png"},
               {"de", "logo-dark-de.png"}, {"at", "logo-dark-eu.png"}, {"", "logo-dark-eu.png"}};
  for (const auto& c : cases) EXPECT_EQ(uimodel::LogoFor(c.country), c.logo) << c.country;
}

TEST(Texts, Sprintf) {
  struct Case {
    const char* name;
    const char* format;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"two texts", "The user %s on domain %s", {"ann@example.com", "example.com"},
       "The user ann@example.com on domain example.com"},
      {"number first", "%d Elemente", {"7"}, "7 Elemente"},
      {"percent", "100%% %s", {"done"}, "100% done"},
      {"missing argument", "%s and %s", {"one"}, "one and %s"},
      {"extra argument", "%s", {"one", "two"}, "one"},
      {"other conversions stay", "%x %n %", {"one"}, "%x %n %"},
      {"argument with placeholders", "%s %s", {"%s", "b"}, "%s b"},
  };
  for (const auto& c : cases) {
    std::string got = c.args.size() == 1 ? uimodel::Sprintf(c.format, {c.args[0]})
                                         : uimodel::Sprintf(c.format, {c.args[0], c.args[1]});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Texts, StatusText) {
  using namespace notify;
  struct Case {
    SyncStatusFlag flag;
    int64_t current, total;
    const char* want;
  } cases[] = {
      {SyncStatusUnknown, 0, 0, "Unknown"},
      {SyncStatusUnknown, 5, 5, "Synchronized"},
      {SyncStatusBuildingCache, 3, 10, "Building local cache 3 / 10"},
      {SyncStatusBuildingCache, 5, 5, "Synchronized"},
      {SyncStatusBuildingCache, 0, 0, "Building local cache 0 / 0"},
      {SyncStatusMigratingDB, 0, 0, "Updating the database ..."},
      {SyncStatusCheckingChanges, 2, 7, "Checking changes 2 / 7"},
      {SyncStatusCheckingChanges, 7, 7, "Synchronized"},
      {SyncStatusRemainingItems, 0, 0, "Synchronized"},
      {SyncStatusRemainingItems, 1, 1, "Syncing 1 item"},
      {SyncStatusRemainingItems, 3, 3, "Syncing 3 items"},
      {SyncStatusRemainingItems, 1234567, 1234567, "Syncing 1234567 items"},
      {SyncStatusFlag(9), 1, 2, "Unknown"},
  };
  uimodel::Texts en("en");
  for (const auto& c : cases) {
    EXPECT_EQ(uimodel::StatusText(en, SyncStatus{c.flag, c.current, c.total}), c.want)
        << c.flag << " " << c.current << "/" << c.total;
  }
  SyncStatus four{SyncStatusRemainingItems, 4, 4};
  EXPECT_EQ(uimodel::StatusText(uimodel::Texts("fr"), four), "Synchronisation de 4 éléments");
  // Each language's own plural: French says 1 like 0, German like English.
  SyncStatus one{SyncStatusRemainingItems, 1, 1};
  EXPECT_EQ(uimodel::StatusText(uimodel::Texts("fr"), one), "Synchronisation de 1 élément");
  EXPECT_EQ(uimodel::StatusText(uimodel::Texts("de"), one), "1 Element wird synchronisiert");
  EXPECT_EQ(uimodel::StatusText(uimodel::Texts("de"), four), "4 Elemente werden synchronisiert");
  EXPECT_EQ(uimodel::StatusText(uimodel::Texts("de"), four), "4 Elemente werden synchronisiert");
}

}  // namespace
