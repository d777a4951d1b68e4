#include <QApplication>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "ui/toolbox/toolbox.h"

using namespace toolbox;

namespace {

void hover(QWidget* w, bool in) {
  if (in) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
    QApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  }
}

// The colour the widget paints at (x, y).
QColor painted(QWidget* w, int x = 2, int y = 2) {
  QImage img = w->grab().toImage();
  return img.pixelColor(x * img.width() / w->width(), y * img.height() / w->height());
}

class Fixed : public QWidget {
 public:
  explicit Fixed(QSize min) : min_(min) {}
  QSize minimumSizeHint() const override { return min_; }
  QSize sizeHint() const override { return min_; }

 private:
  QSize min_;
};

}  // namespace

class ToolboxTest : public QObject {
  Q_OBJECT

 private slots:
  void buttonMinimumSizeIsLabelPlusPadding() {
    std::unique_ptr<Button> b(NewPrimaryButton("Ok", nullptr));
    QFont bold = b->font();
    bold.setBold(true);
    QSize text = QFontMetrics(bold).size(Qt::TextSingleLine, "Ok");
    QCOMPARE(b->minimumSizeHint(), text + QSize(40, 8));
    b->SetText("A much longer label");
    QCOMPARE(b->minimumSizeHint(),
             QFontMetrics(bold).size(Qt::TextSingleLine, "A much longer label") + QSize(40, 8));
  }

  void buttonHoverColours_data() {
    QTest::addColumn<bool>("primary");
    QTest::addColumn<QColor>("rest");
    QTest::addColumn<QColor>("hovered");
    QTest::newRow("primary") << true << QColor(27, 100, 170) << QColor(0, 85, 164);
    QTest::newRow("secondary") << false << QColor(239, 65, 53) << QColor(181, 0, 12);
  }
  void buttonHoverColours() {
    QFETCH(bool, primary);
    QFETCH(QColor, rest);
    QFETCH(QColor, hovered);
    std::unique_ptr<Button> b(primary ? NewPrimaryButton("Ok", nullptr)
                                      : NewSecondaryButton("Ok", nullptr));
    b->resize(120, 40);
    QCOMPARE(b->textColor(), QColor(Qt::white));
    QCOMPARE(painted(b.get()), rest);
    hover(b.get(), true);
    QVERIFY(b->hovered());
    QCOMPARE(painted(b.get()), hovered);
    hover(b.get(), false);
    QVERIFY(!b->hovered());
    QCOMPARE(painted(b.get()), rest);
  }

  // Click and space tap; Enter, other keys and a release outside do not. The
  // action never runs inside the event handler itself.
  void buttonTaps_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("runs");
    QTest::newRow("click") << "click" << 1;
    QTest::newRow("space") << "space" << 1;
    QTest::newRow("enter") << "enter" << 0;
    QTest::newRow("return") << "return" << 0;
    QTest::newRow("letter") << "letter" << 0;
    QTest::newRow("right click") << "right" << 0;
    QTest::newRow("release outside") << "outside" << 0;
  }
  void buttonTaps() {
    QFETCH(QString, how);
    QFETCH(int, runs);
    int ran = 0;
    QWidget top;
    auto* b = NewSecondaryButton("Delete", [&] { ran++; }, &top);
    b->resize(120, 40);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QSignalSpy tapped(b, &Button::tapped);
    if (how == "click") QTest::mouseClick(b, Qt::LeftButton);
    if (how == "right") QTest::mouseClick(b, Qt::RightButton);
    if (how == "space") QTest::keyClick(b, Qt::Key_Space);
    if (how == "enter") QTest::keyClick(b, Qt::Key_Enter);
    if (how == "return") QTest::keyClick(b, Qt::Key_Return);
    if (how == "letter") QTest::keyClick(b, Qt::Key_A);
    if (how == "outside") {
      QTest::mousePress(b, Qt::LeftButton, {}, QPoint(5, 5));
      QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(500, 5));
    }
    QCOMPARE(ran, 0);
    QCOMPARE(tapped.count(), runs);
    QTest::qWait(20);
    QCOMPARE(ran, runs);
  }

  void buttonWithoutActionAndFocus() {
    QWidget top;
    auto* b = NewPrimaryButton("Ok", nullptr, &top);
    auto* other = NewPrimaryButton("Other", nullptr, &top);
    other->move(0, 50);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QSignalSpy tapped(b, &Button::tapped);
    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(tapped.count(), 1);
    top.activateWindow();
    b->setFocus();
    QTRY_VERIFY(b->focused());
    other->setFocus();
    QTRY_VERIFY(!b->focused());
    QVERIFY(other->focused());
  }

  // A button closed by its own tap (a window's Ok) does not run a stale action.
  void actionOfADeletedButtonIsDropped() {
    int ran = 0;
    auto* b = NewPrimaryButton("Ok", [&] { ran++; });
    b->Tapped();
    delete b;
    QTest::qWait(20);
    QCOMPARE(ran, 0);
  }

  void userButtonTapSelectsThenRuns() {
    int ran = 0;
    bool selectedWhenRun = false;
    UserButton* u = nullptr;
    QWidget top;
    u = NewUserButton("ann@example.com", "example.com", "Status: Unknown",
                      [&] {
                        ran++;
                        selectedWhenRun = u->selected();
                      },
                      &top);
    u->resize(u->minimumSizeHint());
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QVERIFY(!u->selected());
    QTest::mouseClick(u, Qt::LeftButton);
    QVERIFY(u->selected());
    QTRY_COMPARE(ran, 1);
    QVERIFY(selectedWhenRun);
    QTest::keyClick(u, Qt::Key_Return);
    QTest::qWait(20);
    QCOMPARE(ran, 1);
    QTest::keyClick(u, Qt::Key_Space);
    QTRY_COMPARE(ran, 2);
  }

  void userButtonBackground_data() {
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<bool>("grey");
    QTest::newRow("rest") << false << false << false;
    QTest::newRow("hovered") << false << true << true;
    QTest::newRow("selected, mouse left") << true << false << true;
    QTest::newRow("selected and hovered") << true << true << true;
  }
  void userButtonBackground() {
    QFETCH(bool, selected);
    QFETCH(bool, hovered);
    QFETCH(bool, grey);
    QWidget top;
    top.setAutoFillBackground(true);
    QPalette pal = top.palette();
    pal.setColor(QPalette::Window, Qt::white);
    top.setPalette(pal);
    auto* u = NewUserButton("ann@example.com", "example.com", "Status: Unknown", nullptr, &top);
    u->resize(u->minimumSizeHint());
    if (selected) u->Select();
    hover(u, true);
    if (!hovered) hover(u, false);
    QCOMPARE(u->buttonColor(), grey ? gray200Color : QColor(Qt::transparent));
    // Bottom-right corner: neither text nor picture.
    QColor c = painted(&top, u->width() - 2, u->height() - 2);
    QCOMPARE(c, grey ? gray200Color : QColor(Qt::white));
    u->Unselect();
    hover(u, false);
    QCOMPARE(u->buttonColor(), QColor(Qt::transparent));
  }

  void userButtonSizeAndLayout() {
    std::unique_ptr<UserButton> u(
        NewUserButton("someone.with.a.long.name@example.com", "example.com", "Status: Synchronized",
                      nullptr));
    QFont email = u->font();
    email.setBold(true);
    email.setPixelSize(16);
    QFont domain = u->font();
    domain.setItalic(true);
    QFont state = u->font();
    state.setBold(true);
    QSize e = QFontMetrics(email).size(Qt::TextSingleLine, u->Email());
    QSize d = QFontMetrics(domain).size(Qt::TextSingleLine, u->Domain());
    QSize s = QFontMetrics(state).size(Qt::TextSingleLine, u->State());
    QSize min = u->minimumSizeHint();
    QCOMPARE(min.width(), 8 + 42 + std::max({e.width(), d.width(), s.width()}));
    QCOMPARE(min.height(), std::max(42, e.height() + d.height() + s.height()) + 16);

    auto l = u->layoutFor(QSize(300, 100));
    QCOMPARE(l.picture, QRect(0, 50 - 21, 42, 42));
    QCOMPARE(l.email, QRect(QPoint(50, 8), e));
    QCOMPARE(l.domain, QRect(QPoint(50, e.height() + 8), d));
    QCOMPARE(l.state, QRect(QPoint(50, e.height() + d.height() + 8), s));

    u->SetState("Status: Syncing 1234567 items(s)");
    QCOMPARE(u->State(), QString("Status: Syncing 1234567 items(s)"));
    QVERIFY(!UserPicture().isNull());
  }

  void paddingLayout() {
    QWidget box;
    auto* pad = new PaddingLayout(16, 16, 8, 8, &box);
    QCOMPARE(pad->minimumSize(), QSize(0, 0));
    auto* inner = new Fixed(QSize(100, 20));
    auto* second = new Fixed(QSize(300, 300));
    pad->addWidget(inner);
    pad->addWidget(second);
    QCOMPARE(pad->count(), 2);
    // Only the first object counts for the minimum size.
    QCOMPARE(pad->minimumSize(), QSize(116, 52));
    pad->setGeometry(QRect(0, 0, 200, 150));
    for (QWidget* w : {static_cast<QWidget*>(inner), static_cast<QWidget*>(second)}) {
      QCOMPARE(w->geometry(), QRect(8, 16, 184, 118));
    }
    delete pad->takeAt(1);
    QCOMPARE(pad->count(), 1);
    QVERIFY(pad->takeAt(5) == nullptr);
  }

  void paddingInsideAWindow() {
    QWidget box;
    auto* pad = new PaddingLayout(16, 16, 8, 8, &box);
    auto* col = new QWidget;
    auto* v = new QVBoxLayout(col);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(NewPrimaryButton("Ok", nullptr));
    pad->addWidget(col);
    box.resize(300, 200);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(col->geometry(), QRect(8, 16, 284, 168));
    QCOMPARE(box.minimumSizeHint(), col->minimumSizeHint() + QSize(16, 32));
  }

  void imageKeepsProportions() {
    QPixmap pix(400, 200);
    pix.fill(Qt::red);
    Image img(pix, QSize(100, 50));
    QCOMPARE(img.minimumSizeHint(), QSize(100, 50));
    QCOMPARE(img.targetRect(QSize(400, 50)), QRect(150, 0, 100, 50));
    QCOMPARE(img.targetRect(QSize(100, 300)), QRect(0, 125, 100, 50));
    img.resize(400, 50);
    QCOMPARE(painted(&img, 200, 25), QColor(Qt::red));
  }
};

QTEST_MAIN(ToolboxTest)
#include "toolbox_test.moc"
