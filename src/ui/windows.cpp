// The add-account flow, the sign-in-again window and the pop-ups.
#include <algorithm>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScreen>

#include "ui/interface.h"
#include "ui/window.h"

namespace ui {

namespace {

// Dark text on white whatever the desktop's theme, as the design is drawn.
void lightPalette(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::white);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::WindowText, Qt::black);
  p.setColor(QPalette::Text, Qt::black);
  p.setColor(QPalette::ButtonText, Qt::black);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

QLabel* label(const QString& text, QColor colour, bool bold, int pixelSize, bool wrap) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setBold(bold);
  if (pixelSize > 0) f.setPixelSize(pixelSize);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  l->setWordWrap(wrap);
  l->setTextFormat(Qt::PlainText);  // account names and errors are data, not markup
  return l;
}

}  // namespace

QWidget* newWindow(const char* objectName, QSize size) {
  auto* w = new QWidget;
  w->setObjectName(QString::fromLatin1(objectName));
  w->setWindowTitle(QStringLiteral("Vantry-Desktop"));
  lightPalette(w);
  w->resize(size);
  return w;
}

std::pair<QWidget*, QVBoxLayout*> standardFrame() {
  auto* frame = new QWidget;
  lightPalette(frame);
  auto* pad = new toolbox::PaddingLayout(16, 16, 8, 8, frame);
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  pad->addWidget(content);
  return {frame, box};
}

void showCentred(QWidget* w) {
  w->ensurePolished();
  if (w->layout()) w->layout()->activate();
  QSize size = w->size().expandedTo(w->minimumSizeHint());
  if (w->layout() && w->layout()->hasHeightForWidth()) {
    size.setHeight(std::max(size.height(), w->layout()->totalHeightForWidth(size.width())));
  }
  w->resize(size);
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    QRect g = screen->availableGeometry();
    w->move(g.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  w->show();
  w->raise();
  w->activateWindow();
}

QLabel* heading(const QString& text) { return label(text, Qt::black, true, 18, false); }
QLabel* body(const QString& text) { return label(text, Qt::black, false, 0, true); }
QLabel* errorText(const QString& text, bool bold) {
  return label(text, toolbox::secondaryColor, bold, 0, true);
}

// --- the interface's windows ---

namespace {

// A window whose elements sit in the standard frame.
QVBoxLayout* framed(QWidget* w) {
  auto* outer = new QHBoxLayout(w);
  outer->setContentsMargins(0, 0, 0, 0);
  auto [frame, box] = standardFrame();
  outer->addWidget(frame);
  return box;
}

}  // namespace

QWidget* Interface::newPopup(const char* objectName, QSize size) {
  QWidget* w = newWindow(objectName, size);
  w->setAttribute(Qt::WA_DeleteOnClose);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [](const QPointer<QWidget>& p) { return p.isNull(); }),
                 windows_.end());
  windows_.emplace_back(w);
  return w;
}

void Interface::signIn(const std::string& domain, std::function<void(errx::Error)> done) {
  deps_.logger.Info("Starting sign-in", {logx::Str("domain", domain)});
  auto authenticate = deps_.authenticate;
  go<errx::Error>([authenticate, domain] { return authenticate(domain); },
                  [this, domain, done](errx::Error err) {
                    if (err) {
                      deps_.logger.Warn("Error starting sign-in",
                                        {logx::Str("domain", domain), logx::Err(err)});
                    }
                    done(err);
                  });
}

void Interface::signInShared(QPointer<QWidget> win, QWidget* button) {
  // The window stays, inert, while the domain is probed: one sign-in per window.
  button->setEnabled(false);
  signIn(deps_.defaultDomain, [this, win](errx::Error err) {
    if (err) addUserError();
    if (win) win->close();
  });
}

void Interface::addNewUser() {
  const auto& t = tr();
  QWidget* w = newPopup("addUserWindow", QSize(400, 100));
  QVBoxLayout* box = framed(w);
  QPointer<QWidget> win(w);
  auto* individual = toolbox::NewPrimaryButton(t.IAmAPrivateIndividualOrASmallBusiness(), nullptr);
  individual->setObjectName("individualBtn");
  auto* business = toolbox::NewPrimaryButton(t.IAmABusinessWithADedicatedInstance(), [this, win] {
    addEnterpriseUser();
    if (win) win->close();
  });
  business->setObjectName("businessBtn");
  individual->OnTapped = [this, win, individual, business] {
    business->setEnabled(false);
    signInShared(win, individual);
  };
  box->addWidget(individual);
  box->addWidget(business);
  showCentred(w);
}

void Interface::addUserError() {
  const auto& t = tr();
  QWidget* w = newPopup("addUserErrorWindow", QSize(400, 100));
  QVBoxLayout* box = framed(w);
  QPointer<QWidget> win(w);
  auto* text = errorText(t.AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection());
  text->setObjectName("errorText");
  auto* retry = toolbox::NewPrimaryButton(t.Retry(), nullptr);
  retry->setObjectName("retryBtn");
  retry->OnTapped = [this, win, retry] { signInShared(win, retry); };
  box->addWidget(text);
  box->addWidget(retry);
  showCentred(w);
}

void Interface::addEnterpriseUser() {
  const auto& t = tr();
  QWidget* w = newPopup("addEnterpriseUserWindow", QSize(800, 100));
  QVBoxLayout* box = framed(w);
  QPointer<QWidget> win(w);
  auto* entry = new QLineEdit;
  entry->setObjectName("domainEntry");
  entry->setPlaceholderText(QString::fromStdString(deps_.defaultDomain));
  auto* err = errorText(t.AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection());
  err->setObjectName("errorText");
  err->hide();
  auto* add = toolbox::NewPrimaryButton(t.Add(), nullptr);
  add->setObjectName("addBtn");
  add->OnTapped = [this, win, entry, err, add] {
    // Used as typed: a domain with stray spaces is refused by the sign-in.
    std::string domain = entry->text().toStdString();
    if (domain.empty()) domain = deps_.defaultDomain;
    add->setEnabled(false);
    signIn(domain, [win, err, add](errx::Error e) {
      if (!win) return;
      add->setEnabled(true);
      if (e) {
        err->show();
      } else {
        win->close();
      }
    });
  };
  connect(entry, &QLineEdit::returnPressed, add, [add] {
    if (add->isEnabled()) add->Tapped();
  });
  box->addWidget(heading(t.AddAUser()));
  box->addWidget(body(t.PleaseInputTheDomainOfYourInstance()));
  box->addWidget(entry);
  box->addWidget(err);
  box->addWidget(add);
  showCentred(w);
  entry->setFocus();
}

void Interface::newPleaseReauthenticateWindow() {
  const auto& t = tr();
  reauth_.popup = newWindow("pleaseReauthenticateWindow", QSize(400, 100));
  reauth_.popup->installEventFilter(this);
  QVBoxLayout* box = framed(reauth_.popup);
  reauth_.text = body(QString());
  reauth_.text->setObjectName("reauthText");
  reauth_.errMessage = errorText(t.AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection());
  reauth_.errMessage->setObjectName("reauthError");
  reauth_.errMessage->hide();
  reauth_.button = toolbox::NewPrimaryButton(t.Authenticate(), nullptr);
  reauth_.button->setObjectName("reauthButton");
  box->addWidget(reauth_.text);
  box->addWidget(reauth_.errMessage);
  box->addWidget(reauth_.button);
}

void Interface::showPleaseReauthenticate(const std::string& sub) {
  // One account at a time; later requests are dropped, not queued.
  if (reauth_.visible || !pleaseReauthenticateUser_.empty()) return;
  auto it = users_.find(sub);
  if (it == users_.end()) return;
  pleaseReauthenticateUser_ = sub;
  reauth_.text->setText(translation::Sprintf(
      tr().UserMustReauthenticate(),
      {QString::fromStdString(it->second.email), QString::fromStdString(it->second.domain)}));
  std::string domain = it->second.domain;
  reauth_.button->OnTapped = [this, domain] {
    reauth_.button->setEnabled(false);
    signIn(domain, [this](errx::Error err) {
      reauth_.button->setEnabled(true);
      if (err) reauth_.errMessage->show();
    });
  };
  reauth_.visible = true;
  showCentred(reauth_.popup);
}

void Interface::closePleaseReauthenticate(const std::string& sub) {
  if (sub.empty() || sub != pleaseReauthenticateUser_) return;
  pleaseReauthenticateUser_.clear();
  reauth_.visible = false;
  reauth_.button->OnTapped = nullptr;
  reauth_.popup->hide();
  newInfoPopup(tr().UserReauthenticatedSuccessfully());
}

void Interface::newInfoPopup(const QString& text) {
  QWidget* w = newPopup("infoPopup", QSize(800, 100));
  auto* box = new QVBoxLayout(w);
  QPointer<QWidget> win(w);
  auto* msg = body(text);
  msg->setObjectName("text");
  auto* ok = toolbox::NewPrimaryButton(tr().Ok(), [win] {
    if (win) win->close();
  });
  ok->setObjectName("okBtn");
  box->addWidget(heading(tr().Information()));
  box->addWidget(msg);
  box->addWidget(ok);
  showCentred(w);
}

void Interface::newPopupWindowError(const QString& text, const QString& errorLines) {
  QWidget* w = newPopup("errorPopup", QSize(800, 100));
  auto* box = new QVBoxLayout(w);
  QPointer<QWidget> win(w);
  auto* msg = body(text);
  msg->setObjectName("text");
  box->addWidget(heading(tr().AnErrorOccured()));
  box->addWidget(msg);
  QStringList lines = errorLines.split(u'\n');
  // Texts made of lines each ending in a line feed have no line after the last.
  if (lines.size() > 1 && lines.back().isEmpty()) lines.removeLast();
  for (const QString& line : lines) {
    auto* l = errorText(line, false);
    l->setObjectName("errorLine");
    box->addWidget(l);
  }
  auto* ok = toolbox::NewPrimaryButton(tr().Ok(), [win] {
    if (win) win->close();
  });
  ok->setObjectName("okBtn");
  box->addWidget(ok);
  showCentred(w);
}

void Interface::newDangerousOkPopup(const QString& text, std::function<void()> action) {
  QWidget* w = newPopup("confirmPopup", QSize(800, 100));
  auto* box = new QVBoxLayout(w);
  QPointer<QWidget> win(w);
  auto* msg = body(text);
  msg->setObjectName("text");
  // The dangerous choice is the red one; the safe one holds the focus.
  auto* ok = toolbox::NewSecondaryButton(tr().Ok(), [win, action] {
    if (action) action();
    if (win) win->close();
  });
  ok->setObjectName("okBtn");
  auto* cancel = toolbox::NewPrimaryButton(tr().Cancel(), [win] {
    if (win) win->close();
  });
  cancel->setObjectName("cancelBtn");
  auto* row = new QHBoxLayout;
  row->addWidget(ok);
  row->addWidget(cancel);
  box->addWidget(heading(tr().Information()));
  box->addWidget(msg);
  box->addLayout(row);
  showCentred(w);
  cancel->setFocus();
}

void Interface::askQuitOrKeepSyncing() {
  if (quitAsk_) {
    showCentred(quitAsk_);
    return;
  }
  const auto& t = tr();
  QWidget* w = newPopup("quitOrKeepSyncingWindow", QSize(400, 100));
  quitAsk_ = w;
  QVBoxLayout* box = framed(w);
  QPointer<QWidget> win(w);
  auto* text = body(t.QuitOrKeepSyncing());
  text->setObjectName("text");
  auto* quit = toolbox::NewSecondaryButton(t.Quit(), [this, win] {
    requestCleanExit();
    if (win) win->close();
  });
  quit->setObjectName("quitBtn");
  auto* keep = toolbox::NewPrimaryButton(t.KeepSyncingInTheBackground(), [this, win] {
    mainWindow_->hide();
    if (win) win->close();
  });
  keep->setObjectName("keepSyncingBtn");
  auto* row = new QHBoxLayout;
  row->addWidget(quit);
  row->addWidget(keep);
  box->addWidget(text);
  box->addLayout(row);
  showCentred(w);
  keep->setFocus();
}

}  // namespace ui
