// The widgets the interface draws itself: flat coloured buttons, the account
// button of the main window's list, a layout that insets its content by fixed
// margins, and an image that keeps its proportions.
#pragma once

#include <functional>

#include <QColor>
#include <QLayout>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace toolbox {

inline const QColor primaryColor{0, 85, 164, 255};
inline const QColor primaryLightColor{27, 100, 170, 255};
inline const QColor secondaryColor{181, 0, 12, 255};
inline const QColor secondaryLightColor{239, 65, 53, 255};
inline const QColor gray200Color{229, 231, 235, 255};
inline const QColor gray900Color{17, 24, 39, 255};

using Action = std::function<void()>;

// What both buttons share: hover, focus, and a tap by a click or the space
// bar (Enter and other keys are left to the window). The action runs after
// the event handler returned, on the interface's thread, and only while the
// widget exists.
class Tappable : public QWidget {
  Q_OBJECT

 public:
  explicit Tappable(Action onTapped, QWidget* parent = nullptr);

  Action OnTapped;
  bool hovered() const { return hovered_; }
  bool focused() const { return focused_; }

  // What a click does; also reached by the space bar.
  virtual void Tapped();

  QSize sizeHint() const override { return minimumSizeHint(); }

 signals:
  void tapped();

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  bool hovered_ = false;
  bool focused_ = false;
  bool pressed_ = false;
};

// A flat button: a filled rectangle with a bold centred label.
class Button : public Tappable {
  Q_OBJECT

 public:
  Button(QString text, Action onTapped, QColor color, QColor colorHover, QWidget* parent = nullptr);

  QString Text() const { return text_; }
  void SetText(const QString& text);

  QColor textColor() const { return textColor_; }
  QColor color() const { return color_; }
  QColor colorHover() const { return colorHover_; }
  // The background now: colorHover while hovered, else color.
  QColor buttonColor() const { return hovered() ? colorHover_ : color_; }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont labelFont() const;

  QString text_;
  QColor textColor_{Qt::white};
  QColor color_, colorHover_;
};

Button* NewPrimaryButton(const QString& label, Action action, QWidget* parent = nullptr);
Button* NewSecondaryButton(const QString& label, Action action, QWidget* parent = nullptr);

// One account in the list: picture, e-mail, domain and a status line. A tap
// selects it, then runs its action; it stays grey while selected.
class UserButton : public Tappable {
  Q_OBJECT

 public:
  UserButton(QString email, QString domain, QString state, Action onTapped,
             QWidget* parent = nullptr);

  QString Email() const { return email_; }
  QString Domain() const { return domain_; }
  QString State() const { return state_; }
  void SetState(const QString& state);

  bool selected() const { return selected_; }
  // The background now: gray200Color while selected or hovered, else none.
  QColor buttonColor() const;

  void Select();
  void Unselect();
  void Tapped() override;

  QSize minimumSizeHint() const override;

  // Where each part is drawn for the widget's current size.
  struct Layout {
    QRect picture, email, domain, state;
  };
  Layout layoutFor(QSize size) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont emailFont() const;
  QFont domainFont() const;
  QFont stateFont() const;
  void updateAccessibleName();

  QString email_, domain_, state_;
  QPixmap picture_;
  bool selected_ = false;
};

UserButton* NewUserButton(const QString& email, const QString& domain, const QString& state,
                          Action action, QWidget* parent = nullptr);

// Insets every item by fixed margins; the items lie on top of each other.
// Its minimum size is the first item's plus the margins.
class PaddingLayout : public QLayout {
 public:
  PaddingLayout(float top, float bottom, float left, float right, QWidget* parent = nullptr);
  ~PaddingLayout() override;

  float Pt, Pb, Pl, Pr;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override;

 private:
  QSize padded(QSize s) const;
  QList<QLayoutItem*> items_;
};

// An image scaled to fit its widget, proportions kept, centred.
class Image : public QWidget {
  Q_OBJECT

 public:
  Image(QPixmap pixmap, QSize minimum, QWidget* parent = nullptr);
  void SetPixmap(QPixmap pixmap);
  const QPixmap& pixmap() const { return pixmap_; }
  // The rectangle the image fills inside a widget of the given size.
  QRect targetRect(QSize size) const;

  QSize minimumSizeHint() const override { return minimum_; }
  QSize sizeHint() const override { return minimum_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPixmap pixmap_;
  QSize minimum_;
};

// The account picture of a UserButton.
QPixmap UserPicture();

}  // namespace toolbox
