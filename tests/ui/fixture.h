// Doubles and helpers shared by the interface tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "srv/srv.h"
#include "ui/interface.h"

namespace uitest {

// Generous: tasks run on a loaded machine.
inline constexpr int kWait = 20000;

// A service handle that records what the interface asks of it.
class RecordingHandle : public srv::Handle {
 public:
  errx::Error DeleteUser(const std::string& sub) override {
    record("DeleteUser " + sub);
    std::lock_guard<std::mutex> l(mu_);
    return deleteError_;
  }
  void SubmitStartPauseRequest(bool running) override {
    record(std::string("SubmitStartPauseRequest ") + (running ? "true" : "false"));
  }
  errx::Error ForceHomeFileLocalStorage(bool value) override {
    record(std::string("ForceHomeFileLocalStorage ") + (value ? "true" : "false"));
    std::lock_guard<std::mutex> l(mu_);
    if (forceError_) return forceError_;
    force_ = value;
    return {};
  }
  bool GetForceHomeFileLocalStorage() override {
    std::lock_guard<std::mutex> l(mu_);
    return force_;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // The calls as one text, for QCOMPARE/QTRY_COMPARE.
  QString Text() const {
    QStringList out;
    for (const auto& c : Calls()) out << QString::fromStdString(c);
    return out.join(u'|');
  }
  void SetDeleteError(errx::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    deleteError_ = std::move(e);
  }
  void SetForceError(errx::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    forceError_ = std::move(e);
  }
  void SetForce(bool v) {
    std::lock_guard<std::mutex> l(mu_);
    force_ = v;
  }

 private:
  void record(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  errx::Error deleteError_, forceError_;
  bool force_ = true;
};

// Sign-in starts: records the domains, answers with the error set.
class FakeAuth {
 public:
  errx::Error operator()(const std::string& domain) {
    std::lock_guard<std::mutex> l(mu_);
    domains_.push_back(domain);
    return fail_ ? errx::Error::New("Not found") : errx::Error{};
  }
  void SetFail(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = f;
  }
  QString Text() const {
    std::lock_guard<std::mutex> l(mu_);
    QStringList out;
    for (const auto& d : domains_) out << QString::fromStdString(d);
    return out.join(u'|');
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> domains_;
  bool fail_ = false;
};

// Visible top-level windows with this object name.
inline QList<QWidget*> windowsNamed(const QString& name) {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name && w->isVisible()) out << w;
  }
  return out;
}

inline QWidget* windowNamed(const QString& name) {
  auto all = windowsNamed(name);
  return all.isEmpty() ? nullptr : all.first();
}

template <class T = QWidget>
T* child(QWidget* w, const QString& name) {
  return w ? w->findChild<T*>(name) : nullptr;
}

inline void click(QWidget* w) {
  QVERIFY(w);
  QVERIFY(w->isVisible());
  // Laid out and on screen before the pointer goes there.
  QVERIFY(QTest::qWaitForWindowExposed(w->window()));
  QApplication::sendPostedEvents();
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

inline notify::Item added(const std::string& sub, const std::string& email,
                          const std::string& domain, bool isNew = false) {
  return {sub, notify::UserStatus{true, isNew, email, domain, std::nullopt}};
}
inline notify::Item removed(const std::string& sub, std::optional<std::string> error = {}) {
  return {sub, notify::UserStatus{false, false, "", "", std::move(error)}};
}
inline notify::Item status(const std::string& sub, notify::SyncStatusFlag f, int64_t cur,
                           int64_t total) {
  return {sub, notify::SyncStatus{f, cur, total}};
}

}  // namespace uitest
