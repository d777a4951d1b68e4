#include "ui/translation/translation.h"

#include <iostream>
#include <map>

#include "ui/model/texts.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace translation {

Translation::Translation(const std::string& language)
    : language_(language), tr_(std::make_unique<QTranslator>()) {
  loaded_ = tr_->load(QStringLiteral(":/i18n/vantry_%1.qm").arg(QString::fromStdString(language)));
}

QString Translation::text(const char* id) const {
  QString s = tr_->translate(nullptr, id);
  return s.isEmpty() ? QString::fromLatin1(id) : s;
}

const Translation* Lookup(const std::string& language) {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::unique_ptr<Translation>>;
    for (const char* l : {"de", "en", "fr"}) m->emplace(l, std::make_unique<Translation>(l));
    return m;
  }();
  auto it = table->find(language);
  return it == table->end() ? nullptr : it->second.get();
}

Handler InitTranslationFrom(const errx::Result<std::vector<std::string>>& preferred,
                            std::ostream& out) {
  uimodel::Language l = uimodel::ChooseLanguage(preferred, out);
  return Handler(l.country, l.requested, Lookup(l.language));
}

Handler InitTranslation() {
  return InitTranslationFrom(windowsx::GetUserPreferredUILanguage(), std::cout);
}

QString Sprintf(const QString& format, std::initializer_list<QString> args) {
  QString out;
  out.reserve(format.size());
  auto next = args.begin();
  for (qsizetype i = 0; i < format.size(); ++i) {
    QChar c = format[i];
    if (c != u'%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    QChar conv = format[i + 1];
    if (conv == u'%') {
      out += u'%';
      ++i;
    } else if ((conv == u's' || conv == u'd') && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

QString Translation::Add() const {
  //% "Add"
  return text(QT_TRID_NOOP("Add"));
}

QString Translation::AddAUser() const {
  //% "Add a user"
  return text(QT_TRID_NOOP("AddAUser"));
}

QString Translation::AnErrorOccured() const {
  //% "An error occurred"
  return text(QT_TRID_NOOP("AnErrorOccured"));
}

QString Translation::AnErrorOccuredWhileDeletingTheUser() const {
  //% "An error occurred while deleting the user"
  return text(QT_TRID_NOOP("AnErrorOccuredWhileDeletingTheUser"));
}

QString Translation::AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection() const {
  //% "An error occurred. Check the domain or the internet connection."
  return text(QT_TRID_NOOP("AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection"));
}

QString Translation::Authenticate() const {
  //% "Authenticate"
  return text(QT_TRID_NOOP("Authenticate"));
}

QString Translation::BuildingCache() const {
  //% "Building local cache %d / %d"
  return text(QT_TRID_NOOP("BuildingCache"));
}

QString Translation::Cancel() const {
  //% "Cancel"
  return text(QT_TRID_NOOP("Cancel"));
}

QString Translation::CheckingChanges() const {
  //% "Checking changes %d / %d"
  return text(QT_TRID_NOOP("CheckingChanges"));
}

QString Translation::DeleteTheUserQuestion() const {
  //% "Delete the user?"
  return text(QT_TRID_NOOP("DeleteTheUserQuestion"));
}

QString Translation::DeleteTheUser() const {
  //% "Delete the user"
  return text(QT_TRID_NOOP("DeleteTheUser"));
}

QString Translation::DownloadMyFoldersAutomatically() const {
  //% "Download \"My Folders\" automatically"
  return text(QT_TRID_NOOP("DownloadMyFoldersAutomatically"));
}

QString Translation::StartAtLogin() const {
  //% "Start at login"
  return text(QT_TRID_NOOP("StartAtLogin"));
}

QString Translation::IAmABusinessWithADedicatedInstance() const {
  //% "I am a business with a dedicated instance"
  return text(QT_TRID_NOOP("IAmABusinessWithADedicatedInstance"));
}

QString Translation::IAmAPrivateIndividualOrASmallBusiness() const {
  //% "I am a private individual / small business"
  return text(QT_TRID_NOOP("IAmAPrivateIndividualOrASmallBusiness"));
}

QString Translation::Information() const {
  //% "Information"
  return text(QT_TRID_NOOP("Information"));
}

QString Translation::Ok() const {
  //% "OK"
  return text(QT_TRID_NOOP("Ok"));
}

QString Translation::Open() const {
  //% "Open"
  return text(QT_TRID_NOOP("Open"));
}

QString Translation::OpenTheMainWindow() const {
  //% "Open the main window"
  return text(QT_TRID_NOOP("OpenTheMainWindow"));
}

QString Translation::Pause() const {
  //% "Pause"
  return text(QT_TRID_NOOP("Pause"));
}

QString Translation::PauseOrRestartTheSynchronisation() const {
  //% "Pause or restart the synchronisation"
  return text(QT_TRID_NOOP("PauseOrRestartTheSynchronisation"));
}

QString Translation::PleaseInputTheDomainOfYourInstance() const {
  //% "Enter the domain of your instance."
  return text(QT_TRID_NOOP("PleaseInputTheDomainOfYourInstance"));
}

QString Translation::Quit() const {
  //% "Quit"
  return text(QT_TRID_NOOP("Quit"));
}

QString Translation::QuitTheApp() const {
  //% "Quit the app"
  return text(QT_TRID_NOOP("QuitTheApp"));
}

QString Translation::Retry() const {
  //% "Retry"
  return text(QT_TRID_NOOP("Retry"));
}

QString Translation::Start() const {
  //% "Start"
  return text(QT_TRID_NOOP("Start"));
}

QString Translation::Status() const {
  //% "Status: %s"
  return text(QT_TRID_NOOP("Status"));
}

QString Translation::Synchronised() const {
  //% "Synchronized"
  return text(QT_TRID_NOOP("Synchronised"));
}

QString Translation::Syncing() const {
  //% "Syncing %d items"
  return text(QT_TRID_NOOP("Syncing"));
}

QString Translation::SyncingOne() const {
  //% "Syncing %d item"
  return text(QT_TRID_NOOP("SyncingOne"));
}

QString Translation::Unknown() const {
  //% "Unknown"
  return text(QT_TRID_NOOP("Unknown"));
}

QString Translation::UpdatingTheDatabase() const {
  //% "Updating the database ..."
  return text(QT_TRID_NOOP("UpdatingTheDatabase"));
}

QString Translation::User() const {
  //% "User"
  return text(QT_TRID_NOOP("User"));
}

QString Translation::UserAddedSuccessfully() const {
  //% "User added successfully"
  return text(QT_TRID_NOOP("UserAddedSuccessfully"));
}

QString Translation::UserMustReauthenticate() const {
  //% "The user %s on domain %s must re-authenticate"
  return text(QT_TRID_NOOP("UserMustReauthenticate"));
}

QString Translation::UserReauthenticatedSuccessfully() const {
  //% "User re-authenticated successfully"
  return text(QT_TRID_NOOP("UserReauthenticatedSuccessfully"));
}

QString Translation::WouldYouLikeToDeleteTheUser() const {
  //% "Would you like to delete the user %s on %s?"
  return text(QT_TRID_NOOP("WouldYouLikeToDeleteTheUser"));
}

QString Translation::KeepSyncingInTheBackground() const {
  //% "Keep syncing in the background"
  return text(QT_TRID_NOOP("KeepSyncingInTheBackground"));
}

QString Translation::QuitOrKeepSyncing() const {
  //% "Quit Vantry-Desktop, or keep syncing your files in the background? Start Vantry-Desktop again to open this window."
  return text(QT_TRID_NOOP("QuitOrKeepSyncing"));
}
}  // namespace translation
