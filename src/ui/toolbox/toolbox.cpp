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

}  // namespace

// --- Tappable ---

Tappable::Tappable(Action onTapped, QWidget* parent) : QWidget(parent), OnTapped(std::move(onTapped)) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Tappable::Tapped() {
  update();
  emit tapped();
  if (OnTapped) QTimer::singleShot(0, this, OnTapped);
}

void Tappable::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void Tappable::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void Tappable::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

void Tappable::mouseReleaseEvent(QMouseEvent* e) {
  bool tap = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  if (tap) Tapped();
}

void Tappable::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    Tapped();
    return;
  }
  QWidget::keyPressEvent(e);
}

void Tappable::focusInEvent(QFocusEvent*) {
  focused_ = true;
  update();
}

void Tappable::focusOutEvent(QFocusEvent*) {
  focused_ = false;
  update();
}

void Tappable::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange || e->type() == QEvent::FontChange) {
    updateGeometry();
    update();
  }
  QWidget::changeEvent(e);
}

// --- Button ---

Button::Button(QString text, Action onTapped, QColor color, QColor colorHover, QWidget* parent)
    : Tappable(std::move(onTapped), parent),
      text_(std::move(text)),
      color_(color),
      colorHover_(colorHover) {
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

Button* NewPrimaryButton(const QString& label, Action action, QWidget* parent) {
  return new Button(label, std::move(action), primaryLightColor, primaryColor, parent);
}

Button* NewSecondaryButton(const QString& label, Action action, QWidget* parent) {
  return new Button(label, std::move(action), secondaryLightColor, secondaryColor, parent);
}

// --- UserButton ---

UserButton::UserButton(QString email, QString domain, QString state, Action onTapped,
                       QWidget* parent)
    : Tappable(std::move(onTapped), parent),
      email_(std::move(email)),
      domain_(std::move(domain)),
      state_(std::move(state)),
      picture_(UserPicture()) {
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
  return selected_ || hovered() ? gray200Color : QColor(Qt::transparent);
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
  Tappable::Tapped();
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
  Layout l = layoutFor(QSize(0, 0));
  int w = kGap + kPicture + std::max({l.email.width(), l.domain.width(), l.state.width()});
  int h = std::max(kPicture, l.email.height() + l.domain.height() + l.state.height());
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
