#include <sstream>

#include <QFile>
#include <QTest>
#include <QXmlStreamReader>

#include "ui/model/texts.h"
#include "ui/translation/translation.h"

using translation::Translation;

using Key = QString (Translation::*)() const;
Q_DECLARE_METATYPE(Key)

class TranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void choosingTheLanguage_data() {
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<bool>("queryFails");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("texts");
    QTest::addColumn<QString>("printed");
    QTest::newRow("en-GB") << QStringList{"en-GB"} << false << "en" << "gb" << "en" << "";
    QTest::newRow("fr-BE") << QStringList{"fr-BE", "en-US"} << false << "fr" << "be" << "fr" << "";
    QTest::newRow("de-CH") << QStringList{"de-CH"} << false << "de" << "ch" << "de" << "";
    QTest::newRow("upper case") << QStringList{"FR-FR"} << false << "fr" << "fr" << "fr" << "";
    QTest::newRow("first one counts") << QStringList{"it-IT", "fr-FR"} << false << "it" << "it"
                                      << "en" << "Can't find language it, defaulting to en\n";
    QTest::newRow("no region") << QStringList{"de"} << false << "de" << "de" << "de" << "";
    QTest::newRow("empty list") << QStringList{} << false << "en" << "en" << "en" << "";
    QTest::newRow("query fails") << QStringList{} << true << "en" << "en" << "en"
                                 << "Error : no languages\n";
  }
  void choosingTheLanguage() {
    QFETCH(QStringList, preferred);
    QFETCH(bool, queryFails);
    QFETCH(QString, language);
    QFETCH(QString, country);
    QFETCH(QString, texts);
    QFETCH(QString, printed);
    std::vector<std::string> tags;
    for (const auto& t : preferred) tags.push_back(t.toStdString());
    errx::Result<std::vector<std::string>> answer =
        queryFails ? errx::Result<std::vector<std::string>>(errx::Error::New("no languages"))
                   : errx::Result<std::vector<std::string>>(tags);
    std::ostringstream out;
    auto h = translation::InitTranslationFrom(answer, out);
    QCOMPARE(QString::fromStdString(h.Language()), language);
    QCOMPARE(QString::fromStdString(h.Country()), country);
    QCOMPARE(QString::fromStdString(h.Translation().Language()), texts);
    QCOMPARE(QString::fromStdString(out.str()), printed);
  }

  void lookup() {
    for (const char* l : {"de", "en", "fr"}) {
      QVERIFY(translation::Lookup(l) != nullptr);
      QVERIFY2(translation::Lookup(l)->Loaded(), l);
    }
    QVERIFY(translation::Lookup("it") == nullptr);
    QVERIFY(translation::Lookup("") == nullptr);
  }

  // Every key in the three languages, as the product ships them.
  void texts_data() {
    QTest::addColumn<Key>("key");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("fr");
    QTest::addColumn<QString>("de");
    auto row = [](const char* name, Key key, const char* en,
                  const char* fr, const char* de) {
      QTest::newRow(name) << key << QString::fromUtf8(en) << QString::fromUtf8(fr)
                          << QString::fromUtf8(de);
    };
    row("Add", &Translation::Add, "Add", "Ajouter", "Hinzufügen");
    row("AddAUser", &Translation::AddAUser, "Add a user", "Ajouter un utilisateur",
        "Benutzer hinzufügen");
    row("AnErrorOccured", &Translation::AnErrorOccured, "An error occured",
        "Une erreur est survenue", "Ein Fehler ist aufgetreten");
    row("AnErrorOccuredWhileDeletingTheUser", &Translation::AnErrorOccuredWhileDeletingTheUser,
        "An error occured while deleting the user",
        "Une erreur est survenue à la suppression de l'utilisateur",
        "Beim Löschen des Benutzers ist ein Fehler aufgetreten");
    row("AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection",
        &Translation::AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection,
        "An error occured, please check the domain or the internet connection",
        "Une erreur est survenue, vérifiez le nom de domaine ou la connexion à internet",
        "Ein Fehler ist aufgetreten, überprüfen Sie den Domainnamen oder die Internetverbindung");
    row("Authenticate", &Translation::Authenticate, "Authenticate", "S'authentifier",
        "Authentifizieren");
    row("BuildingCache", &Translation::BuildingCache, "Building local cache %d / %d",
        "Construction du cache local %d / %d", "Erstellen eines lokalen Caches %d / %d");
    row("Cancel", &Translation::Cancel, "Cancel", "Annuler", "Stornieren");
    row("CheckingChanges", &Translation::CheckingChanges, "Checking changes %d / %d",
        "Vérification des changements %d / %d", "Änderungen prüfen %d / %d");
    row("DeleteTheUser", &Translation::DeleteTheUser, "Delete the user", "Supprimer l'utilisateur",
        "Benutzer löschen");
    row("DownloadMyFoldersAutomatically", &Translation::DownloadMyFoldersAutomatically,
        "Download \"My Folders\" automatically", "Télécharger \"Mes Dossiers\" automatiquement",
        "\"Meine Dateien\" automatisch herunterladen");
    row("IAmABusinessWithADedicatedInstance", &Translation::IAmABusinessWithADedicatedInstance,
        "I am a business with a dedicated instance",
        "Je suis une entreprise avec une instance dédiée",
        "Ich bin ein Unternehmen mit einer dedizierten Instanze");
    row("IAmAPrivateIndividualOrASmallBusiness",
        &Translation::IAmAPrivateIndividualOrASmallBusiness,
        "I am a private individual / small business", "Je suis un particulier / indépendant",
        "Ich bin eine Privatperson / ein kleines Unternehmen");
    row("Information", &Translation::Information, "Information", "Information", "Information");
    row("Ok", &Translation::Ok, "Ok", "Ok", "OK");
    row("Open", &Translation::Open, "Open", "Ouvrir", "Öffnen");
    row("OpenTheMainWindow", &Translation::OpenTheMainWindow, "Open the main window",
        "Ouvrir la fenêtre principale", "Öffnen Sie das Hauptfenster");
    row("Pause", &Translation::Pause, "Pause", "Pause", "Halten");
    row("PauseOrRestartTheSynchronisation", &Translation::PauseOrRestartTheSynchronisation,
        "Pause or restart the synchronisation", "Mettre en pause ou redémarrer la synchronisation",
        "Halten Sie die Synchronisierung an oder starten Sie sie neu");
    row("PleaseInputTheDomainOfYourInstance", &Translation::PleaseInputTheDomainOfYourInstance,
        "Please input the domain of your instance!",
        "Veuillez renseigner le nom de domaine de votre instance !",
        "Bitte geben Sie die Domäne Ihrer Instanz eine!");
    row("Quit", &Translation::Quit, "Quit", "Quitter", "Beenden");
    row("QuitTheApp", &Translation::QuitTheApp, "Quit the app", "Quitter l'application",
        "Beenden Sie die Anwendung");
    row("Retry", &Translation::Retry, "Retry", "Réessayer", "Wiederholen");
    row("Start", &Translation::Start, "Start", "Démarrer", "Starten");
    row("Status", &Translation::Status, "Status: %s", "Etat : %s", "Status: %s");
    row("Synchronised", &Translation::Synchronised, "Synchronized", "Synchronisé",
        "Synchronisiert");
    row("Syncing", &Translation::Syncing, "Syncing %d items(s)", "Synchronisation de %d élément(s)",
        "%d Elemente werden synchronisiert");
    row("Unknown", &Translation::Unknown, "Unknown", "Inconnu", "Unbekannt");
    row("UpdatingTheDatabase", &Translation::UpdatingTheDatabase, "Updating the database ...",
        "Mise à jour de la base ...", "Aktualisieren der Datenbank ...");
    row("User", &Translation::User, "User", "Utilisateur", "Benutzer");
    row("UserAddedSuccessfully", &Translation::UserAddedSuccessfully, "User added successfully",
        "Utilisateur ajouté avec succès", "Benutzer erfolgreich hinzugefügt");
    row("UserMustReauthenticate", &Translation::UserMustReauthenticate,
        "The user %s on domain %s must re-authenticate",
        "L'utilisateur %s sur le domaine %s doit se reconnecter",
        "Der Benutzer %s in der Domäne %s muss sich erneut authentifizieren");
    row("UserReauthenticatedSuccessfully", &Translation::UserReauthenticatedSuccessfully,
        "User re-authenticated successfully", "Utilisateur réauthentifié avec succès",
        "Benutzer erneut erfolgreich authentifiziert");
    row("WouldYouLikeToDeleteTheUser", &Translation::WouldYouLikeToDeleteTheUser,
        "Would you like to delete the user %s on %s",
        "Voulez-vous supprimer l'utilisateur %s sur %s",
        "Möchten Sie den Benutzer %s auf %s löschen?");
  }
  void texts() {
    QFETCH(Key, key);
    QFETCH(QString, en);
    QFETCH(QString, fr);
    QFETCH(QString, de);
    QCOMPARE((translation::Lookup("en")->*key)(), en);
    QCOMPARE((translation::Lookup("fr")->*key)(), fr);
    QCOMPARE((translation::Lookup("de")->*key)(), de);
  }

  // The texts of the window without a tray exist in every language.
  void textsBeyondTheTable() {
    for (const char* l : {"de", "en", "fr"}) {
      const Translation* t = translation::Lookup(l);
      QVERIFY(!t->QuitOrKeepSyncing().isEmpty());
      QVERIFY(t->QuitOrKeepSyncing() != "QuitOrKeepSyncing");
      QVERIFY(t->KeepSyncingInTheBackground() != "KeepSyncingInTheBackground");
    }
    QVERIFY(translation::Lookup("fr")->QuitOrKeepSyncing() !=
            translation::Lookup("en")->QuitOrKeepSyncing());
  }

  // The table the views without Qt read holds every message of each .ts
  // file, and nothing else, as Qt's own reader of the files sees it.
  void tableMatchesTheTranslationFiles() {
    for (const char* l : {"de", "en", "fr"}) {
      QFile f(QStringLiteral(VANTRY_TS_DIR "/vantry_%1.ts").arg(QLatin1String(l)));
      QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
      std::map<std::string, std::string> ts;
      QXmlStreamReader xml(&f);
      QString id;
      while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"message") id = xml.attributes().value("id").toString();
        if (xml.name() == u"translation") ts[id.toStdString()] = xml.readElementText().toStdString();
      }
      QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
      QVERIFY(!ts.empty());
      std::map<std::string, std::string> table;
      for (const auto& r : uimodel::TextTable()) {
        if (std::string(r.language) == l) table[r.id] = r.text;
      }
      for (const auto& [key, text] : ts) {
        QVERIFY2(table.count(key), (std::string(l) + ": " + key + " missing").c_str());
        QCOMPARE(QString::fromStdString(table[key]), QString::fromStdString(text));
        QCOMPARE(QString::fromStdString(uimodel::Text(l, key)), QString::fromStdString(text));
      }
      QCOMPARE(table.size(), ts.size());
    }
  }

  void sprintf_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("want");
    QTest::newRow("two texts") << "The user %s on domain %s must re-authenticate"
                               << QStringList{"ann@example.com", "example.com"}
                               << "The user ann@example.com on domain example.com must re-authenticate";
    QTest::newRow("numbers") << "Building local cache %d / %d" << QStringList{"3", "10"}
                             << "Building local cache 3 / 10";
    QTest::newRow("number first") << "%d Elemente werden synchronisiert" << QStringList{"7"}
                                   << "7 Elemente werden synchronisiert";
    QTest::newRow("percent") << "100%% %s" << QStringList{"done"} << "100% done";
    QTest::newRow("missing argument") << "%s and %s" << QStringList{"one"} << "one and %s";
    QTest::newRow("extra argument") << "%s" << QStringList{"one", "two"} << "one";
    QTest::newRow("other conversions stay") << "%x %n %" << QStringList{"one"} << "%x %n %";
    QTest::newRow("argument with placeholders") << "%s %s" << QStringList{"%s", "b"} << "%s b";
  }
  void sprintf() {
    QFETCH(QString, format);
    QFETCH(QStringList, args);
    QFETCH(QString, want);
    QString got;
    switch (args.size()) {
      case 1: got = translation::Sprintf(format, {args[0]}); break;
      case 2: got = translation::Sprintf(format, {args[0], args[1]}); break;
      default: QFAIL("table rows take one or two arguments");
    }
    QCOMPARE(got, want);
  }
};

QTEST_GUILESS_MAIN(TranslationTest)
#include "translation_test.moc"
