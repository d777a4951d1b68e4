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

QWidget* Interface::newPopup(int id, const char* objectName, QSize size) {
  QWidget* w = newWindow(objectName, size);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->installEventFilter(this);
  popups_[id] = w;
  return w;
}

namespace {

QLabel* named(QLabel* l, const char* name) {
  l->setObjectName(QString::fromLatin1(name));
  return l;
}

}  // namespace

QWidget* Interface::buildPopup(const uimodel::Popup& p) {
  const auto& t = tr();
  const int id = p.id;
  const QString text = QString::fromStdString(p.text);
  switch (p.kind) {
    case uimodel::PopupKind::Info:
    case uimodel::PopupKind::Error: {
      bool error = p.kind == uimodel::PopupKind::Error;
      QWidget* w = newPopup(id, error ? "errorPopup" : "infoPopup", QSize(800, 100));
      auto* box = new QVBoxLayout(w);
      box->addWidget(heading(error ? t.AnErrorOccured() : t.Information()));
      box->addWidget(named(body(text), "text"));
      for (const std::string& line : p.errorLines) {
        box->addWidget(named(errorText(QString::fromStdString(line), false), "errorLine"));
      }
      auto* ok = toolbox::NewPrimaryButton(t.Ok(), [this, id] { model_->ClosePopup(id); });
      ok->setObjectName("okBtn");
      box->addWidget(ok);
      showCentred(w);
      return w;
    }
    case uimodel::PopupKind::Confirm: {
      QWidget* w = newPopup(id, "confirmPopup", QSize(800, 100));
      auto* box = new QVBoxLayout(w);
      // The dangerous choice is the red one; the safe one holds the focus.
      auto* ok = toolbox::NewSecondaryButton(t.Ok(), [this, id] { model_->Confirm(id); });
      ok->setObjectName("okBtn");
      auto* cancel = toolbox::NewPrimaryButton(t.Cancel(), [this, id] { model_->ClosePopup(id); });
      cancel->setObjectName("cancelBtn");
      auto* row = new QHBoxLayout;
      row->addWidget(ok);
      row->addWidget(cancel);
      box->addWidget(heading(t.Information()));
      box->addWidget(named(body(text), "text"));
      box->addLayout(row);
      showCentred(w);
      cancel->setFocus();
      return w;
    }
    case uimodel::PopupKind::AddAccount: {
      QWidget* w = newPopup(id, "addUserWindow", QSize(400, 100));
      QVBoxLayout* box = framed(w);
      auto* individual = toolbox::NewPrimaryButton(t.IAmAPrivateIndividualOrASmallBusiness(),
                                                   [this, id] { model_->ChooseIndividual(id); });
      individual->setObjectName("individualBtn");
      auto* business = toolbox::NewPrimaryButton(t.IAmABusinessWithADedicatedInstance(),
                                                 [this, id] { model_->ChooseBusiness(id); });
      business->setObjectName("businessBtn");
      box->addWidget(individual);
      box->addWidget(business);
      showCentred(w);
      return w;
    }
    case uimodel::PopupKind::AddAccountError: {
      QWidget* w = newPopup(id, "addUserErrorWindow", QSize(400, 100));
      QVBoxLayout* box = framed(w);
      auto* retry = toolbox::NewPrimaryButton(t.Retry(), [this, id] { model_->Retry(id); });
      retry->setObjectName("retryBtn");
      box->addWidget(named(errorText(text), "errorText"));
      box->addWidget(retry);
      showCentred(w);
      return w;
    }
    case uimodel::PopupKind::AddBusiness: {
      QWidget* w = newPopup(id, "addEnterpriseUserWindow", QSize(800, 100));
      QVBoxLayout* box = framed(w);
      auto* entry = new QLineEdit;
      entry->setObjectName("domainEntry");
      entry->setPlaceholderText(QString::fromStdString(model_->defaultDomain()));
      auto* err = named(errorText(t.AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection()), "errorText");
      err->hide();
      auto* add = toolbox::NewPrimaryButton(t.Add(), [this, id, entry] {
        model_->SubmitDomain(id, entry->text().toStdString());
      });
      add->setObjectName("addBtn");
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
      return w;
    }
    case uimodel::PopupKind::QuitOrKeepSyncing: {
      QWidget* w = newPopup(id, "quitOrKeepSyncingWindow", QSize(400, 100));
      QVBoxLayout* box = framed(w);
      auto* quit = toolbox::NewSecondaryButton(t.Quit(), [this, id] { model_->QuitChosen(id); });
      quit->setObjectName("quitBtn");
      auto* keep = toolbox::NewPrimaryButton(t.KeepSyncingInTheBackground(),
                                             [this, id] { model_->KeepSyncingChosen(id); });
      keep->setObjectName("keepSyncingBtn");
      auto* row = new QHBoxLayout;
      row->addWidget(quit);
      row->addWidget(keep);
      box->addWidget(named(body(text), "text"));
      box->addLayout(row);
      showCentred(w);
      keep->setFocus();
      return w;
    }
  }
  return nullptr;
}

void Interface::PopupOpened(const uimodel::Popup& p) { buildPopup(p); }

void Interface::PopupChanged(const uimodel::Popup& p) {
  auto it = popups_.find(p.id);
  if (it == popups_.end() || !it->second) return;
  QWidget* w = it->second;
  // A window whose sign-in runs stays, inert.
  for (const char* name : {"individualBtn", "businessBtn", "retryBtn", "addBtn"}) {
    if (auto* b = w->findChild<toolbox::Button*>(name)) b->setEnabled(!p.busy);
  }
  if (p.failed) {
    if (auto* err = w->findChild<QLabel*>("errorText")) err->show();
  }
}

void Interface::PopupRaised(const uimodel::Popup& p) {
  auto it = popups_.find(p.id);
  if (it != popups_.end() && it->second) showCentred(it->second);
}

void Interface::PopupClosed(int id) {
  auto it = popups_.find(id);
  if (it == popups_.end()) return;
  QPointer<QWidget> w = it->second;
  popups_.erase(it);
  if (w) w->close();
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
  reauth_.button = toolbox::NewPrimaryButton(t.Authenticate(), [this] { model_->Reauthenticate(); });
  reauth_.button->setObjectName("reauthButton");
  box->addWidget(reauth_.text);
  box->addWidget(reauth_.errMessage);
  box->addWidget(reauth_.button);
}

void Interface::ReauthChanged(bool show) {
  const uimodel::Reauth& r = model_->reauth();
  reauth_.text->setText(QString::fromStdString(r.text));
  reauth_.button->setEnabled(!r.busy);
  if (r.failed) reauth_.errMessage->show();
  if (show) {
    showCentred(reauth_.popup);
  } else if (!r.visible) {
    reauth_.popup->hide();
  }
}

}  // namespace ui
