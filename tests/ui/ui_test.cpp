#include <iostream>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "fixture.h"
#include "ui/images/images.h"
#include "ui/interface.h"

using namespace uitest;
using ui::Interface;

class UiTest : public QObject {
  Q_OBJECT

  std::shared_ptr<RecordingHandle> srv_;
  std::shared_ptr<FakeAuth> auth_;
  ui::CleanExit cleanExit_;
  std::unique_ptr<Interface> ui_;

  std::unique_ptr<Interface> make(bool tray, const std::string& language = "en-US") {
    ui::Deps d;
    d.srv = srv_;
    auto auth = auth_;
    d.authenticate = [auth](const std::string& domain) { return (*auth)(domain); };
    d.lang = std::make_shared<translation::Handler>(translation::InitTranslationFrom(
        std::vector<std::string>{language}, std::cout));
    d.defaultDomain = "shared.example";
    d.cleanExit = cleanExit_;
    d.trayAvailable = [tray] { return tray; };
    return std::make_unique<Interface>(std::move(d));
  }

  QWidget* main() { return ui_->mainWindow(); }
  toolbox::Button* button(QWidget* w, const char* name) { return child<toolbox::Button>(w, name); }
  QString userState(const std::string& sub) {
    auto* b = ui_->userButton(sub);
    return b ? b->State() : QString();
  }
  std::vector<std::string> selectedButtons() {
    std::vector<std::string> out;
    for (const auto& [sub, st] : ui_->users()) {
      if (auto* b = ui_->userButton(sub); b && b->selected()) out.push_back(sub);
    }
    return out;
  }

 private slots:
  void init() {
    srv_ = std::make_shared<RecordingHandle>();
    auth_ = std::make_shared<FakeAuth>();
    cleanExit_ = std::make_shared<syncx::Chan<bool>>(1);
    ui_ = make(/*tray=*/false);
  }
  void cleanup() { ui_.reset(); }

  // --- status lines (their texts: the model's tests) ---

  void statusLineFollowsTheEvents() {
    ui_->Dispatch(added("a", "ann@example.com", "example.com"));
    QCOMPARE(userState("a"), QString("Status: Unknown"));
    ui_->Dispatch(status("a", notify::SyncStatusBuildingCache, 3, 10));
    QCOMPARE(userState("a"), QString("Status: Building local cache 3 / 10"));
    ui_->Dispatch(status("a", notify::SyncStatusRemainingItems, 0, 0));
    QCOMPARE(userState("a"), QString("Status: Synchronized"));
  }

  void statusLineTranslated() {
    ui_ = make(false, "fr-FR");
    ui_->Dispatch(added("a", "ann@example.com", "example.com"));
    QCOMPARE(userState("a"), QString("Etat : Inconnu"));
  }

  // --- the main window and the account list ---

  void startWithoutAccountNorTray() {
    QVERIFY(main()->isVisible());
    QCOMPARE(main()->windowTitle(), QString("Vantry-Desktop"));
    QVERIFY(main()->width() >= 400 && main()->height() >= 500);
    QVERIFY(!button(main(), "deleteUserBtn")->isVisible());
    QVERIFY(button(main(), "quitBtn")->isVisible());
    QVERIFY(button(main(), "pauseBtn")->isVisible());
    QVERIFY(ui_->users().empty());
    QVERIFY(ui_->tray() == nullptr);
  }

  void noUserShowsTheWindowCentred() {
    ui_ = make(/*tray=*/true);
    QVERIFY(!main()->isVisible());
    QVERIFY(!button(main(), "quitBtn")->isVisible());
    ui_->Dispatch({"", notify::NoUser{}});
    QVERIFY(main()->isVisible());
    QRect screen = main()->screen()->availableGeometry();
    QVERIFY(qAbs(main()->geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(main()->geometry().center().y() - screen.center().y()) <= 1);
    main()->hide();
    ui_->Dispatch({"", notify::ShowMainWindow{}});
    QVERIFY(main()->isVisible());
  }

  void twoAccountsAtStart() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
    QVERIFY(ui_->userButton("sub-a") && ui_->userButton("sub-b"));
    QCOMPARE(ui_->userButton("sub-b")->Email(), QString("bob@corp.example"));
    QCOMPARE(ui_->userButton("sub-b")->Domain(), QString("corp.example"));
    QCOMPARE(userState("sub-a"), QString("Status: Unknown"));
    // The first account listed while nothing was selected is selected.
    QCOMPARE(selectedButtons(), std::vector<std::string>{"sub-a"});
    QCOMPARE(ui_->currentUser(), std::string("sub-a"));
    QVERIFY(button(main(), "deleteUserBtn")->isVisible());
    // Buttons come in list order, inside the list container.
    auto* list = child(main(), "users");
    QVERIFY(ui_->userButton("sub-a")->parentWidget() == list);
    QTRY_VERIFY_WITH_TIMEOUT(ui_->userButton("sub-a")->y() < ui_->userButton("sub-b")->y(), kWait);
    QVERIFY(windowsNamed("infoPopup").isEmpty());
  }

  void newAccountIsAnnounced() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com", /*isNew=*/true));
    QWidget* info = windowNamed("infoPopup");
    QVERIFY(info);
    QCOMPARE(child<QLabel>(info, "text")->text(), QString("User added successfully"));
    click(button(info, "okBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("infoPopup").isEmpty(), kWait);
  }

  void tapSelects() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(added("sub-b", "bob@example.com", "example.com"));
    ui_->Dispatch(added("sub-c", "cy@example.com", "example.com"));
    QCOMPARE(ui_->currentUser(), std::string("sub-a"));
    click(ui_->userButton("sub-c"));
    QTRY_COMPARE_WITH_TIMEOUT(ui_->currentUser(), std::string("sub-c"), kWait);
    QCOMPARE(selectedButtons(), std::vector<std::string>{"sub-c"});
    QTest::keyClick(ui_->userButton("sub-b"), Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(ui_->currentUser(), std::string("sub-b"), kWait);
    QCOMPARE(selectedButtons(), std::vector<std::string>{"sub-b"});
  }

  void removingAccounts() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(added("sub-b", "bob@example.com", "example.com"));
    QCOMPARE(ui_->currentUser(), std::string("sub-a"));
    // The selected account goes: nothing is selected, and nothing to delete.
    ui_->Dispatch(removed("sub-a"));
    QVERIFY(!ui_->userButton("sub-a"));
    QVERIFY(ui_->currentUser().empty());
    QVERIFY(selectedButtons().empty());
    QVERIFY(!button(main(), "deleteUserBtn")->isVisible());
    // A new account that comes last in the pass is selected...
    ui_->Dispatch(added("sub-c", "cy@example.com", "example.com"));
    QCOMPARE(ui_->currentUser(), std::string("sub-c"));
    QVERIFY(button(main(), "deleteUserBtn")->isVisible());
    // ...one that does not come last is not.
    ui_->Dispatch(removed("sub-c"));
    ui_->Dispatch(added("sub-0", "zed@example.com", "example.com"));
    QVERIFY(ui_->currentUser().empty());
    QVERIFY(!button(main(), "deleteUserBtn")->isVisible());
    // Removing everything leaves an empty list.
    ui_->Dispatch(removed("sub-0"));
    ui_->Dispatch(removed("sub-b"));
    QVERIFY(ui_->users().empty());
    QTRY_VERIFY_WITH_TIMEOUT(child(main(), "users")->findChildren<toolbox::UserButton*>().isEmpty(),
                             kWait);
  }

  // Any removal clears the selection: no button may stay marked selected
  // while the delete button, which acts on the selection, is gone.
  void removingAnotherAccountClearsTheMark() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(added("sub-b", "bob@example.com", "example.com"));
    click(ui_->userButton("sub-b"));
    QTRY_COMPARE_WITH_TIMEOUT(ui_->currentUser(), std::string("sub-b"), kWait);
    ui_->Dispatch(removed("sub-a"));
    QVERIFY(ui_->currentUser().empty());
    QVERIFY(!button(main(), "deleteUserBtn")->isVisible());
    QCOMPARE(selectedButtons(), std::vector<std::string>{});
  }

  void failedRemovalKeepsTheAccount() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(removed("sub-a", std::string("Error CredDeleteW: access denied")));
    QVERIFY(ui_->userButton("sub-a"));
    QWidget* err = windowNamed("errorPopup");
    QVERIFY(err);
    QCOMPARE(child<QLabel>(err, "text")->text(), QString("An error occured while deleting the user"));
    auto lines = err->findChildren<QLabel*>("errorLine");
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]->text(), QString("Error CredDeleteW: access denied"));
  }

  void statusOfAnUnknownAccountIsIgnored() {
    ui_->Dispatch(status("nobody", notify::SyncStatusRemainingItems, 3, 3));
    QVERIFY(ui_->users().empty());
    QVERIFY(!ui_->userButton("nobody"));
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(status("sub-a", notify::SyncStatusCheckingChanges, 1, 4));
    ui_->Dispatch(status("nobody", notify::SyncStatusRemainingItems, 3, 3));
    QCOMPARE(userState("sub-a"), QString("Status: Checking changes 1 / 4"));
    QCOMPARE(ui_->users().size(), size_t(1));
    // A new Add starts the account's status afresh.
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    QCOMPARE(userState("sub-a"), QString("Status: Unknown"));
  }

  // --- deleting ---

  void deleteAsksFirst() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
    click(ui_->userButton("sub-b"));
    QTRY_COMPARE_WITH_TIMEOUT(ui_->currentUser(), std::string("sub-b"), kWait);
    click(button(main(), "deleteUserBtn"));
    QWidget* ask = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((ask = windowNamed("confirmPopup")), kWait);
    QCOMPARE(child<QLabel>(ask, "text")->text(),
             QString("Would you like to delete the user bob@corp.example on corp.example"));
    click(button(ask, "cancelBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("confirmPopup").isEmpty(), kWait);
    QTest::qWait(50);
    QCOMPARE(srv_->Text(), QString());

    click(button(main(), "deleteUserBtn"));
    QTRY_VERIFY_WITH_TIMEOUT((ask = windowNamed("confirmPopup")), kWait);
    // The answer applies to the account the question named.
    click(ui_->userButton("sub-a"));
    QTRY_COMPARE_WITH_TIMEOUT(ui_->currentUser(), std::string("sub-a"), kWait);
    click(button(ask, "okBtn"));
    QTRY_COMPARE_WITH_TIMEOUT(srv_->Text(), QString("DeleteUser sub-b"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("confirmPopup").isEmpty(), kWait);
    // The account stays until the service says it is gone.
    QVERIFY(ui_->userButton("sub-b"));
    ui_->Dispatch(removed("sub-b"));
    QVERIFY(!ui_->userButton("sub-b"));
  }

  void deleteFailureIsShown() {
    srv_->SetDeleteError(errx::Error::New("FileSystemItem not found\nsecond line\nthird line"));
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    click(button(main(), "deleteUserBtn"));
    QWidget* ask = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((ask = windowNamed("confirmPopup")), kWait);
    click(button(ask, "okBtn"));
    QWidget* err = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((err = windowNamed("errorPopup")), kWait);
    QCOMPARE(child<QLabel>(err, "text")->text(), QString("An error occured while deleting the user"));
    QStringList lines;
    for (auto* l : err->findChildren<QLabel*>("errorLine")) lines << l->text();
    QCOMPARE(lines, (QStringList{"FileSystemItem not found", "second line", "third line"}));
    QCOMPARE(child<QLabel>(err, "errorLine")->palette().color(QPalette::WindowText),
             toolbox::secondaryColor);
  }

  // --- the service switches ---

  void downloadSwitch() {
    auto* box = child<QCheckBox>(main(), "downloadMyFoldersAutomatically");
    QCOMPARE(box->text(), QString("Download \"My Folders\" automatically"));
    QVERIFY(box->isChecked());
    box->click();
    QTRY_COMPARE_WITH_TIMEOUT(srv_->Text(), QString("ForceHomeFileLocalStorage false"), kWait);
    box->click();
    QTRY_COMPARE_WITH_TIMEOUT(
        srv_->Text(), QString("ForceHomeFileLocalStorage false|ForceHomeFileLocalStorage true"),
        kWait);

    // A value the service could not store is not shown as set.
    srv_->SetForceError(errx::Error::New("config.json: Permission denied"));
    box->click();
    QTRY_COMPARE_WITH_TIMEOUT(srv_->Calls().size(), size_t(3), kWait);
    QWidget* err = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((err = windowNamed("errorPopup")), kWait);
    QCOMPARE(child<QLabel>(err, "errorLine")->text(), QString("config.json: Permission denied"));
    QVERIFY(box->isChecked());
    srv_->SetForceError({});

    srv_->SetForce(false);
    ui_ = make(false);
    QVERIFY(!child<QCheckBox>(main(), "downloadMyFoldersAutomatically")->isChecked());
  }

  void pauseAndResumeFromTheWindow() {
    auto* pause = button(main(), "pauseBtn");
    QCOMPARE(pause->Text(), QString("Pause"));
    click(pause);
    QTRY_COMPARE_WITH_TIMEOUT(srv_->Text(), QString("SubmitStartPauseRequest false"), kWait);
    QVERIFY(!ui_->running());
    QCOMPARE(pause->Text(), QString("Start"));
    click(pause);
    QTRY_COMPARE_WITH_TIMEOUT(
        srv_->Text(), QString("SubmitStartPauseRequest false|SubmitStartPauseRequest true"), kWait);
    QVERIFY(ui_->running());
    QCOMPARE(pause->Text(), QString("Pause"));
  }

  void trayMenu() {
    ui_ = make(/*tray=*/true, "de-DE");
    QVERIFY(ui_->tray());
    QCOMPARE(ui_->tray()->toolTip(), QString("Vantry-Desktop"));
    QStringList items;
    for (QAction* a : ui_->trayMenu()->actions()) {
      items << (a->isSeparator() ? QString("--") : a->text() + " (" + a->toolTip() + ")");
    }
    QCOMPARE(items, (QStringList{QString::fromUtf8("Öffnen (Öffnen Sie das Hauptfenster)"),
                                 "Halten (Halten Sie die Synchronisierung an oder starten Sie sie neu)",
                                 "--", "Beenden (Beenden Sie die Anwendung)"}));
    auto* pause = ui_->trayMenu()->findChild<QAction*>("trayPause");
    pause->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(srv_->Text(), QString("SubmitStartPauseRequest false"), kWait);
    QCOMPARE(pause->text(), QString("Starten"));
    pause->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(
        srv_->Text(), QString("SubmitStartPauseRequest false|SubmitStartPauseRequest true"), kWait);
    QCOMPARE(pause->text(), QString("Halten"));
  }

  void closingHidesAndOpenShows() {
    ui_ = make(/*tray=*/true);
    ui_->Dispatch({"", notify::NoUser{}});
    QVERIFY(main()->isVisible());
    main()->close();
    QVERIFY(!main()->isVisible());
    QVERIFY(windowsNamed("quitOrKeepSyncingWindow").isEmpty());
    ui_->trayMenu()->findChild<QAction*>("trayOpen")->trigger();
    QVERIFY(main()->isVisible());
    emit ui_->tray()->activated(QSystemTrayIcon::Trigger);
    QVERIFY(main()->isVisible());
    std::optional<bool> v;
    QVERIFY(!cleanExit_->TryRecv(v));
  }

  void quitFromTheTray() {
    ui_ = make(/*tray=*/true);
    ui_->Dispatch({"", notify::NoUser{}});
    ui_->trayMenu()->findChild<QAction*>("trayQuit")->trigger();
    std::optional<bool> v;
    QVERIFY(cleanExit_->TryRecv(v));
    QCOMPARE(v, std::optional<bool>(true));
    QVERIFY(!main()->isVisible());
    QVERIFY(!ui_->tray()->isVisible());
    // A second quit asks nothing more.
    ui_->trayMenu()->findChild<QAction*>("trayQuit")->trigger();
    QVERIFY(!cleanExit_->TryRecv(v));
  }

  void closingWithoutTrayAsks() {
    QVERIFY(main()->isVisible());
    main()->close();
    QWidget* ask = windowNamed("quitOrKeepSyncingWindow");
    QVERIFY(ask);
    QVERIFY(main()->isVisible());
    // Asking again raises the same question, not a second one.
    main()->close();
    QCOMPARE(windowsNamed("quitOrKeepSyncingWindow").size(), 1);
    click(button(ask, "keepSyncingBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(!main()->isVisible(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("quitOrKeepSyncingWindow").isEmpty(), kWait);
    std::optional<bool> v;
    QVERIFY(!cleanExit_->TryRecv(v));

    ui_->showMainWindow();
    main()->close();
    QTRY_VERIFY_WITH_TIMEOUT((ask = windowNamed("quitOrKeepSyncingWindow")), kWait);
    click(button(ask, "quitBtn"));
    QTRY_COMPARE_WITH_TIMEOUT(cleanExit_->Len(), size_t(1), kWait);
    QVERIFY(cleanExit_->TryRecv(v));
    QCOMPARE(v, std::optional<bool>(true));
  }

  void quitAskedByTheDesktop() {
    QEvent quit(QEvent::Quit);
    QVERIFY(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
    std::optional<bool> v;
    QVERIFY(cleanExit_->TryRecv(v));
    QCOMPARE(v, std::optional<bool>(true));
  }

  void quitFromTheWindowWithoutTray() {
    click(button(main(), "quitBtn"));
    std::optional<bool> v;
    QTRY_COMPARE_WITH_TIMEOUT(cleanExit_->Len(), size_t(1), kWait);
    QVERIFY(cleanExit_->TryRecv(v));
    QVERIFY(!main()->isVisible());
  }

  // --- adding an account ---

  void individualSignIn() {
    click(child<toolbox::Button>(main(), "addUserBtn"));
    QWidget* add = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((add = windowNamed("addUserWindow")), kWait);
    QCOMPARE(button(add, "individualBtn")->Text(),
             QString("I am a private individual / small business"));
    click(button(add, "individualBtn"));
    QTRY_COMPARE_WITH_TIMEOUT(auth_->Text(), QString("shared.example"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addUserWindow").isEmpty(), kWait);
    QTest::qWait(50);
    QVERIFY(windowsNamed("addUserErrorWindow").isEmpty());
  }

  void individualSignInWithoutNetwork() {
    auth_->SetFail(true);
    ui_->addNewUser();
    click(button(windowNamed("addUserWindow"), "individualBtn"));
    QWidget* err = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((err = windowNamed("addUserErrorWindow")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addUserWindow").isEmpty(), kWait);
    QCOMPARE(child<QLabel>(err, "errorText")->text(),
             QString("An error occured, please check the domain or the internet connection"));
    // Retry fails again: a new error window replaces this one.
    click(button(err, "retryBtn"));
    QTRY_COMPARE_WITH_TIMEOUT(auth_->Text(), QString("shared.example|shared.example"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addUserErrorWindow").size() == 1 &&
                                 windowNamed("addUserErrorWindow") != err,
                             kWait);
    // Retry succeeds: no error window is left.
    auth_->SetFail(false);
    click(button(windowNamed("addUserErrorWindow"), "retryBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addUserErrorWindow").isEmpty(), kWait);
    QCOMPARE(auth_->Text(), QString("shared.example|shared.example|shared.example"));
  }

  void businessSignIn_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enterKey");
    QTest::addColumn<QString>("domain");
    QTest::newRow("empty entry") << "" << false << "shared.example";
    QTest::newRow("typed") << "files.corp.example" << false << "files.corp.example";
    QTest::newRow("not trimmed") << " corp.example " << false << " corp.example ";
    QTest::newRow("enter key") << "corp.example:8443" << true << "corp.example:8443";
  }
  void businessSignIn() {
    QFETCH(QString, typed);
    QFETCH(bool, enterKey);
    QFETCH(QString, domain);
    ui_->addNewUser();
    click(button(windowNamed("addUserWindow"), "businessBtn"));
    QWidget* w = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((w = windowNamed("addEnterpriseUserWindow")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addUserWindow").isEmpty(), kWait);
    auto* entry = child<QLineEdit>(w, "domainEntry");
    QCOMPARE(entry->placeholderText(), QString("shared.example"));
    QVERIFY(!child<QLabel>(w, "errorText")->isVisible());
    entry->setText(typed);
    if (enterKey) {
      QTest::keyClick(entry, Qt::Key_Return);
    } else {
      click(button(w, "addBtn"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(auth_->Text(), domain, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addEnterpriseUserWindow").isEmpty(), kWait);
  }

  void businessSignInFailureStaysOpen() {
    auth_->SetFail(true);
    ui_->addEnterpriseUser();
    QWidget* w = windowNamed("addEnterpriseUserWindow");
    child<QLineEdit>(w, "domainEntry")->setText("nowhere.invalid");
    click(button(w, "addBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(w, "errorText")->isVisible(), kWait);
    QVERIFY(w->isVisible());
    QVERIFY(button(w, "addBtn")->isEnabled());
    auth_->SetFail(false);
    child<QLineEdit>(w, "domainEntry")->setText("corp.example");
    click(button(w, "addBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addEnterpriseUserWindow").isEmpty(), kWait);
    QCOMPARE(auth_->Text(), QString("nowhere.invalid|corp.example"));
  }

  // A slow probe never blocks the window, and one window starts one sign-in.
  void signInRunsBesideTheWindow() {
    std::mutex gate;
    gate.lock();
    ui::Deps d;
    d.srv = srv_;
    d.authenticate = [&gate](const std::string&) {
      std::lock_guard<std::mutex> l(gate);
      return errx::Error{};
    };
    d.lang = std::make_shared<translation::Handler>(
        translation::InitTranslationFrom(std::vector<std::string>{"en"}, std::cout));
    d.trayAvailable = [] { return false; };
    ui_ = std::make_unique<Interface>(std::move(d));
    ui_->addNewUser();
    QWidget* add = windowNamed("addUserWindow");
    click(button(add, "individualBtn"));
    QTRY_VERIFY_WITH_TIMEOUT(!button(add, "individualBtn")->isEnabled(), kWait);
    QVERIFY(!button(add, "businessBtn")->isEnabled());
    QTest::qWait(100);  // the event loop keeps running meanwhile
    QVERIFY(add->isVisible());
    gate.unlock();
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("addUserWindow").isEmpty(), kWait);
  }

  // --- signing in again ---

  void signInAgain() {
    ui_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
    ui_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
    QWidget* w = ui_->pleaseReauthenticateWindow();
    QVERIFY(!w->isVisible());
    // Unknown accounts are ignored.
    ui_->Dispatch({"nobody", notify::PleaseReAuthenticate{"x.example"}});
    QVERIFY(!w->isVisible());
    // The first request wins; the domain listed is the one used.
    ui_->Dispatch({"sub-a", notify::PleaseReAuthenticate{"other.example"}});
    ui_->Dispatch({"sub-b", notify::PleaseReAuthenticate{"corp.example"}});
    QVERIFY(w->isVisible());
    QCOMPARE(ui_->pleaseReauthenticateUser(), std::string("sub-a"));
    QCOMPARE(child<QLabel>(w, "reauthText")->text(),
             QString("The user ann@example.com on domain example.com must re-authenticate"));
    QVERIFY(!child<QLabel>(w, "reauthError")->isVisible());

    auth_->SetFail(true);
    click(button(w, "reauthButton"));
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(w, "reauthError")->isVisible(), kWait);
    QCOMPARE(auth_->Text(), QString("example.com"));
    QVERIFY(w->isVisible());

    // Another account signing in changes nothing here.
    ui_->Dispatch({"sub-b", notify::UserReauthenticated{}});
    QVERIFY(w->isVisible());
    QVERIFY(windowsNamed("infoPopup").isEmpty());

    ui_->Dispatch({"sub-a", notify::UserReauthenticated{}});
    QVERIFY(!w->isVisible());
    QVERIFY(ui_->pleaseReauthenticateUser().empty());
    QWidget* info = windowNamed("infoPopup");
    QVERIFY(info);
    QCOMPARE(child<QLabel>(info, "text")->text(), QString("User re-authenticated successfully"));

    // The window serves the next account; the error shown earlier stays.
    ui_->Dispatch({"sub-b", notify::PleaseReAuthenticate{"corp.example"}});
    QVERIFY(w->isVisible());
    QCOMPARE(child<QLabel>(w, "reauthText")->text(),
             QString("The user bob@corp.example on domain corp.example must re-authenticate"));
    QVERIFY(child<QLabel>(w, "reauthError")->isVisible());
    auth_->SetFail(false);
    click(button(w, "reauthButton"));
    QTRY_COMPARE_WITH_TIMEOUT(auth_->Text(), QString("example.com|corp.example"), kWait);
    QVERIFY(w->isVisible());
  }

  // --- pop-ups ---

  void errorPopupLines_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("one line") << "boom" << QStringList{"boom"};
    QTest::newRow("three lines") << "a\nb\nc" << QStringList{"a", "b", "c"};
    QTest::newRow("lines each ending in a line feed") << "a\nb\n" << QStringList{"a", "b"};
    QTest::newRow("markup stays text") << "<b>x</b>" << QStringList{"<b>x</b>"};
  }
  void errorPopupLines() {
    QFETCH(QString, error);
    QFETCH(QStringList, lines);
    ui_->newPopupWindowError("text", error);
    QWidget* w = windowNamed("errorPopup");
    QStringList got;
    for (auto* l : w->findChildren<QLabel*>("errorLine")) {
      got << l->text();
      QCOMPARE(l->textFormat(), Qt::PlainText);
    }
    QCOMPARE(got, lines);
  }

  void confirmationCancelNeverRuns() {
    int ran = 0;
    ui_->newDangerousOkPopup("sure?", [&] { ran++; });
    QWidget* w = windowNamed("confirmPopup");
    QCOMPARE(button(w, "okBtn")->color(), toolbox::secondaryLightColor);
    QCOMPARE(button(w, "cancelBtn")->color(), toolbox::primaryLightColor);
    // The safe choice holds the focus: a stray space bar cancels.
    QTRY_VERIFY_WITH_TIMEOUT(button(w, "cancelBtn")->hasFocus(), kWait);
    QTest::keyClick(button(w, "cancelBtn"), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(windowsNamed("confirmPopup").isEmpty(), kWait);
    QTest::qWait(50);
    QCOMPARE(ran, 0);
  }

  // --- languages ---

  void languages_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("add");
    QTest::addColumn<QString>("logo");
    QTest::newRow("en-GB") << "en-GB" << "Add a user" << "logo-dark-eu.png";
    QTest::newRow("fr-FR") << "fr-FR" << "Ajouter un utilisateur" << "logo-dark-fr.png";
    QTest::newRow("fr-BE") << "fr-BE" << "Ajouter un utilisateur" << "logo-dark-be.png";
    QTest::newRow("fr-LU") << "fr-LU" << "Ajouter un utilisateur" << "logo-dark-lu.png";
    QTest::newRow("de-DE") << "de-DE" << QString::fromUtf8("Benutzer hinzufügen") << "logo-dark-de.png";
    QTest::newRow("de-AT") << "de-AT" << QString::fromUtf8("Benutzer hinzufügen") << "logo-dark-eu.png";
    QTest::newRow("it-IT") << "it-IT" << "Add a user" << "logo-dark-eu.png";
  }
  void languages() {
    QFETCH(QString, tag);
    QFETCH(QString, add);
    QFETCH(QString, logo);
    ui_ = make(false, tag.toStdString());
    QCOMPARE(button(main(), "addUserBtn")->Text(), add);
    auto* img = child<toolbox::Image>(main(), "logo");
    QVERIFY(!img->pixmap().isNull());
    QCOMPARE(img->pixmap().toImage(), images::Pixmap(logo).toImage());
  }

  // --- the event task ---

  void eventsArriveThroughTheQueue() {
    auto q = std::make_shared<notify::Queue>();
    auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
    bool ended = false;
    ui_->StartEventTask(ctx, q, [&] { ended = true; });
    q->Send(added("sub-a", "ann@example.com", "example.com"));
    for (int i = 1; i <= 200; i++) q->Send(status("sub-a", notify::SyncStatusBuildingCache, i, 200));
    q->Send(status("sub-a", notify::SyncStatusRemainingItems, 5, 5));
    QTRY_COMPARE_WITH_TIMEOUT(userState("sub-a"), QString("Status: Syncing 5 items(s)"), kWait);
    QVERIFY(!ended);
    cancel();
    QTRY_VERIFY_WITH_TIMEOUT(ended, kWait);
    // Later events stay in the queue.
    q->Send(removed("sub-a"));
    QTest::qWait(50);
    QVERIFY(ui_->userButton("sub-a"));
    QCOMPARE(q->Len(), size_t(1));
  }
};

QTEST_MAIN(UiTest)
#include "ui_test.moc"
