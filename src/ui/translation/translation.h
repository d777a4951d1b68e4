// The texts of the interface in English, French and German, chosen once at
// start from the user's preferred display language, and the country that
// picks the main window's logo. The texts live in Qt translation files
// (i18n/vantry_<language>.ts), one message per key, so translators work with
// the standard tools.
#pragma once

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QString>
#include <QTranslator>

#include "x/errx/errx.h"

namespace translation {

// One language's texts, one operation per key. Placeholders are printf-like
// (%s, %d): fill them with Sprintf.
class Translation {
 public:
  // Loads the compiled translation of the language; check Loaded().
  explicit Translation(const std::string& language);
  const std::string& Language() const { return language_; }
  bool Loaded() const { return loaded_; }

  QString Add() const;
  QString AddAUser() const;
  QString AnErrorOccured() const;
  QString AnErrorOccuredWhileDeletingTheUser() const;
  QString AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection() const;
  QString Authenticate() const;
  QString BuildingCache() const;
  QString Cancel() const;
  QString CheckingChanges() const;
  QString DeleteTheUser() const;
  QString DeleteTheUserQuestion() const;
  QString DownloadMyFoldersAutomatically() const;
  QString StartAtLogin() const;
  QString IAmABusinessWithADedicatedInstance() const;
  QString IAmAPrivateIndividualOrASmallBusiness() const;
  QString Information() const;
  QString Ok() const;
  QString Open() const;
  QString OpenTheMainWindow() const;
  QString Pause() const;
  QString PauseOrRestartTheSynchronisation() const;
  QString PleaseInputTheDomainOfYourInstance() const;
  QString Quit() const;
  QString QuitTheApp() const;
  QString Retry() const;
  QString Start() const;
  QString Status() const;
  QString Synchronised() const;
  QString Syncing() const;
  QString SyncingOne() const;
  QString Unknown() const;
  QString UpdatingTheDatabase() const;
  QString User() const;
  QString UserAddedSuccessfully() const;
  QString UserMustReauthenticate() const;
  QString UserReauthenticatedSuccessfully() const;
  QString WouldYouLikeToDeleteTheUser() const;
  QString KeepSyncingInTheBackground() const;
  QString QuitOrKeepSyncing() const;
 private:
  QString text(const char* id) const;

  std::string language_;
  bool loaded_ = false;
  std::unique_ptr<QTranslator> tr_;
};

// The translations by language code: "de", "en" and "fr"; null for others.
const Translation* Lookup(const std::string& language);

class Handler {
 public:
  Handler(std::string country, std::string language, const translation::Translation* t)
      : country_(std::move(country)), language_(std::move(language)), translation_(t) {}
  const std::string& Country() const { return country_; }
  const std::string& Language() const { return language_; }
  const translation::Translation& Translation() const { return *translation_; }

 private:
  std::string country_;
  std::string language_;
  const translation::Translation* translation_;
};

// Chooses from the platform's preferred display languages; its messages go to
// standard output.
Handler InitTranslation();
// The same choice from a given answer of the language query, messages to out.
Handler InitTranslationFrom(const errx::Result<std::vector<std::string>>& preferred,
                            std::ostream& out);

// Fills %s and %d in order with args ("%%" is a percent sign); a placeholder
// without an argument stays as it is. Translated texts are data, never a
// printf format.
QString Sprintf(const QString& format, std::initializer_list<QString> args);

}  // namespace translation
