#include "ui/toolbox/toolbox.h"

#include <algorithm>

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "ui/images/images.h"

namespace toolbox {
namespace {

constexpr int kPicture = 42;  // side of the account picture
constexpr int kGap = 8;

// Runs the action once the current event has been handled, and only while
// the widget still exists: a tap handler never waits for its action.
void runLater(QObject* owner, const Action& action) {
  if (action) QTimer::singleShot(0, owner, action);
}

bool isTapRelease(QMouseEvent* e, const QWidget* w, bool pressed) {
  return pressed && e->button() == Qt::LeftButton && w->rect().contains(e->position().toPoint());
}

}  // namespace

// --- Button ---

Button::Button(QString text, Action onTapped, QColor color, QColor colorHover, QWidget* parent)
    : QWidget(parent),
      OnTapped(std::move(onTapped)),
      text_(std::move(text)),
      color_(color),
      colorHover_(colorHover) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text_);
}

void Button::SetText(const QString& text) {
  text_ = text;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

QFont Button::labelFont() const {
  QFont f = font();
  f.setBold(true);
  return f;
}

QSize Button::minimumSizeHint() const {
  return QFontMetrics(labelFont()).size(Qt::TextSingleLine, text_) + QSize(40, 8);
}

void Button::Tapped() {
  update();
  emit tapped();
  runLater(this, OnTapped);
}

void Button::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!isEnabled()) p.setOpacity(0.5);
  p.fillRect(rect(), buttonColor());
  p.setPen(textColor_);
  p.setFont(labelFont());
  // Centred on the label's measured size, as the minimum size is measured.
  QSize t = QFontMetrics(labelFont()).size(Qt::TextSingleLine, text_);
  QRect r((width() - t.width()) / 2, (height() - t.height()) / 2, t.width(), t.height());
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text_);
}

void Button::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void Button::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void Button::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

void Button::mouseReleaseEvent(QMouseEvent* e) {
  bool tap = isTapRelease(e, this, pressed_);
  pressed_ = false;
  if (tap) Tapped();
}

void Button::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    Tapped();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Button::focusInEvent(QFocusEvent*) {
  focused_ = true;
  update();
}

void Button::focusOutEvent(QFocusEvent*) {
  focused_ = false;
  update();
}

void Button::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange || e->type() == QEvent::FontChange) {
    updateGeometry();
    update();
  }
  QWidget::changeEvent(e);
}

Button* NewPrimaryButton(const QString& label, Action action, QWidget* parent) {
  return new Button(label, std::move(action), primaryLightColor, primaryColor, parent);
}

Button* NewSecondaryButton(const QString& label, Action action, QWidget* parent) {
  return new Button(label, std::move(action), secondaryLightColor, secondaryColor, parent);
}

// --- UserButton ---

UserButton::UserButton(QString email, QString domain, QString state, Action onTapped,
                       QWidget* parent)
    : QWidget(parent),
      OnTapped(std::move(onTapped)),
      email_(std::move(email)),
      domain_(std::move(domain)),
      state_(std::move(state)),
      picture_(UserPicture()) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  updateAccessibleName();
}

void UserButton::updateAccessibleName() {
  setAccessibleName(email_ + QStringLiteral(", ") + domain_ + QStringLiteral(", ") + state_);
}

void UserButton::SetState(const QString& state) {
  if (state == state_) return;
  state_ = state;
  updateAccessibleName();
  updateGeometry();
  update();
}

QColor UserButton::buttonColor() const {
  return selected_ || hovered_ ? gray200Color : QColor(Qt::transparent);
}

void UserButton::Select() {
  selected_ = true;
  update();
}

void UserButton::Unselect() {
  selected_ = false;
  update();
}

void UserButton::Tapped() {
  selected_ = true;
  update();
  emit tapped();
  runLater(this, OnTapped);
}

QFont UserButton::emailFont() const {
  QFont f = font();
  f.setBold(true);
  f.setPixelSize(16);
  return f;
}

QFont UserButton::domainFont() const {
  QFont f = font();
  f.setItalic(true);
  return f;
}

QFont UserButton::stateFont() const {
  QFont f = font();
  f.setBold(true);
  return f;
}

QSize UserButton::minimumSizeHint() const {
  QSize e = QFontMetrics(emailFont()).size(Qt::TextSingleLine, email_);
  QSize d = QFontMetrics(domainFont()).size(Qt::TextSingleLine, domain_);
  QSize s = QFontMetrics(stateFont()).size(Qt::TextSingleLine, state_);
  int w = kGap + kPicture + std::max({e.width(), d.width(), s.width()});
  int h = std::max(kPicture, e.height() + d.height() + s.height());
  return {w, h + 16};
}

UserButton::Layout UserButton::layoutFor(QSize size) const {
  QSize e = QFontMetrics(emailFont()).size(Qt::TextSingleLine, email_);
  QSize d = QFontMetrics(domainFont()).size(Qt::TextSingleLine, domain_);
  QSize s = QFontMetrics(stateFont()).size(Qt::TextSingleLine, state_);
  int x = kPicture + kGap;
  Layout l;
  l.picture = QRect(0, size.height() / 2 - kPicture / 2, kPicture, kPicture);
  l.email = QRect(QPoint(x, kGap), e);
  l.domain = QRect(QPoint(x, e.height() + kGap), d);
  l.state = QRect(QPoint(x, e.height() + d.height() + kGap), s);
  return l;
}

void UserButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(rect(), buttonColor());
  Layout l = layoutFor(size());
  p.setPen(primaryColor);
  p.setFont(emailFont());
  p.drawText(l.email, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, email_);
  p.setPen(gray900Color);
  p.setFont(domainFont());
  p.drawText(l.domain, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, domain_);
  p.setFont(stateFont());
  p.drawText(l.state, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, state_);
  p.drawPixmap(l.picture, picture_);
}

void UserButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void UserButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void UserButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

void UserButton::mouseReleaseEvent(QMouseEvent* e) {
  bool tap = isTapRelease(e, this, pressed_);
  pressed_ = false;
  if (tap) Tapped();
}

void UserButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    Tapped();
    return;
  }
  QWidget::keyPressEvent(e);
}

void UserButton::focusInEvent(QFocusEvent*) {
  focused_ = true;
  update();
}

void UserButton::focusOutEvent(QFocusEvent*) {
  focused_ = false;
  update();
}

UserButton* NewUserButton(const QString& email, const QString& domain, const QString& state,
                          Action action, QWidget* parent) {
  return new UserButton(email, domain, state, std::move(action), parent);
}

QPixmap UserPicture() {
  static const QPixmap pic = images::Pixmap(images::kUser);
  return pic;
}

// --- PaddingLayout ---

PaddingLayout::PaddingLayout(float top, float bottom, float left, float right, QWidget* parent)
    : QLayout(parent), Pt(top), Pb(bottom), Pl(left), Pr(right) {
  setContentsMargins(0, 0, 0, 0);
}

PaddingLayout::~PaddingLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void PaddingLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* PaddingLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* PaddingLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize PaddingLayout::padded(QSize s) const {
  return {s.width() + qRound(Pl + Pr), s.height() + qRound(Pt + Pb)};
}

QSize PaddingLayout::minimumSize() const {
  if (items_.isEmpty()) return {0, 0};
  return padded(items_.first()->minimumSize());
}

QSize PaddingLayout::sizeHint() const {
  if (items_.isEmpty()) return padded({0, 0});
  return padded(items_.first()->sizeHint());
}

void PaddingLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  QRect inner(rect.x() + qRound(Pl), rect.y() + qRound(Pt), rect.width() - qRound(Pl + Pr),
              rect.height() - qRound(Pt + Pb));
  for (QLayoutItem* item : items_) item->setGeometry(inner);
}

Qt::Orientations PaddingLayout::expandingDirections() const {
  Qt::Orientations o;
  for (QLayoutItem* item : items_) o |= item->expandingDirections();
  return o;
}

// --- Image ---

Image::Image(QPixmap pixmap, QSize minimum, QWidget* parent)
    : QWidget(parent), pixmap_(std::move(pixmap)), minimum_(minimum) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void Image::SetPixmap(QPixmap pixmap) {
  pixmap_ = std::move(pixmap);
  update();
}

QRect Image::targetRect(QSize size) const {
  if (pixmap_.isNull()) return {};
  QSize s = pixmap_.deviceIndependentSize().toSize().scaled(size, Qt::KeepAspectRatio);
  return QRect(QPoint((size.width() - s.width()) / 2, (size.height() - s.height()) / 2), s);
}

void Image::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(targetRect(size()), pixmap_);
}

}  // namespace toolbox
