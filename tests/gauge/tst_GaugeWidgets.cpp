// The gauge's small widgets on their own: mode card, segmented switch and flow layout.

#include "gauge/TgFlowLayout.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgSegmented.h"

#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWidgetItem>
#include <QtTest>

namespace {

// A layout item of a fixed preferred size, so the flow can be checked in exact pixels.
class FixedItem : public QLayoutItem
{
public:
    // FixedItem reports the same size as its hint, minimum and maximum and expands in no
    // direction, so the layout can neither stretch nor shrink it. setGeometry only records the
    // rectangle it is given, which the tests then compare with exact pixel values.
    explicit FixedItem(QSize size) : hint(size) {}
    QSize sizeHint() const override { return hint; }
    QSize minimumSize() const override { return hint; }
    QSize maximumSize() const override { return hint; }
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect &r) override { placed = r; }
    QRect geometry() const override { return placed; }
    bool isEmpty() const override { return false; }

    // Returned unchanged by all three size queries.
    QSize hint;
    // The last rectangle the layout assigned; it stays a null QRect until the layout places the
    // item.
    QRect placed;
};

} // namespace

class TestGaugeWidgets : public QObject
{
    Q_OBJECT

private slots:
    // Redirects QStandardPaths to test-only locations, so any path the widgets look up does not
    // point at the user's real folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Values below 1000 ms are shown in milliseconds and values from 1000 ms up in seconds, with a
    // fraction only when one is needed: 1500 gives "1.5s" and 2000 gives "2s". Each row is named
    // after its expected text.
    void segmentLabel_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<QString>("text");
        const QList<QPair<int, QString>> rows = {{200, "200ms"}, {500, "500ms"},   {999, "999ms"},   {1000, "1s"},
                                                 {1500, "1.5s"}, {2000, "2s"},     {5000, "5s"},     {10000, "10s"},
                                                 {30000, "30s"}, {60000, "60s"},   {300000, "300s"}};
        for (const auto &row : rows)
            QTest::newRow(qPrintable(row.second)) << row.first << row.second;
    }

    void segmentLabel()
    {
        QFETCH(int, ms);
        QFETCH(QString, text);
        QCOMPARE(TgSegmented::segmentLabel(ms), text);
    }

    void segmentedSelectsFirstMatchAndSignalsOnlyOnChange()
    {
        // The list holds a duplicate 500 on purpose; there is still one button per entry, so four
        // buttons.
        TgSegmented seg({200, 500, 500, 1000});
        QSignalSpy spy(&seg, &TgSegmented::valueChanged);
        QCOMPARE(seg.value(), 200); // first value without a signal
        QCOMPARE(seg.buttons.size(), 4);
        QCOMPARE(seg.buttons[0]->property("picked").toBool(), true);

        // None of the next three actions may emit: a value that is not offered, the current value,
        // and a click on the button that is already picked.
        seg.setValue(777); // not offered
        seg.setValue(200); // already current
        seg.buttons[0]->click();
        QCOMPARE(spy.count(), 0);
        QCOMPARE(seg.currentIndex, 0);

        // Button 2 holds 500, but the selection resolves to the first entry with that value, which
        // is index 1. That makes the "picked" property move from button 0 to button 1.
        seg.buttons[2]->click(); // the second 500 selects the first 500
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 500);
        QCOMPARE(seg.currentIndex, 1);
        QCOMPARE(seg.buttons[1]->property("picked").toBool(), true);
        QCOMPARE(seg.buttons[0]->property("picked").toBool(), false);
        QCOMPARE(seg.buttons[2]->text(), QStringLiteral("500ms"));
        QCOMPARE(seg.buttons[0]->objectName(), QStringLiteral("tgSegmentButton"));

        // With no values at all, value() falls back to 0.
        TgSegmented empty({});
        QCOMPARE(empty.value(), 0);
    }

    void modeCardPicksOnClickAndOwnerCheck()
    {
        QWidget host;
        auto *a = new TgModeCard(QStringLiteral("普通轮询"), QStringLiteral("无帧号"), &host);
        auto *b = new TgModeCard(QStringLiteral("主动上发"), QStringLiteral("高速 / 带帧号"), &host);
        // The group is exclusive, so checking b's radio unchecks a's.
        QButtonGroup group;
        group.addButton(a->radio);
        group.addButton(b->radio);
        QSignalSpy pickedA(a, &TgModeCard::picked);
        QSignalSpy pickedB(b, &TgModeCard::picked);

        QCOMPARE(a->objectName(), QStringLiteral("tgModeCard"));
        QCOMPARE(a->tagLabel->objectName(), QStringLiteral("tgModeTag"));
        QCOMPARE(a->radio->text(), QStringLiteral("普通轮询"));
        QCOMPARE(a->property("picked").toBool(), false);

        // picked fires whenever the radio becomes checked, including when code checks it rather
        // than a mouse click.
        a->radio->setChecked(true); // the owner checks it
        QCOMPARE(pickedA.count(), 1);
        QCOMPARE(a->property("picked").toBool(), true);
        QCOMPARE(a->tagLabel->property("picked").toBool(), true);

        // The click lands near the card's top-right corner, away from the radio. The card still
        // passes it on to the radio.
        QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(a->width() - 2, 2)); // already checked: no signal
        QCOMPARE(pickedA.count(), 1);

        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() - 2, 2)); // click on the padding
        QCOMPARE(pickedB.count(), 1);
        QVERIFY(b->isChecked());
        QVERIFY(!a->isChecked());
        QCOMPARE(pickedA.count(), 1); // unchecking emits nothing
        // The "picked" property is mirrored on the radio as well, and is cleared there when the
        // card is unchecked.
        QCOMPARE(a->radio->property("picked").toBool(), false);

        // Once the radio is disabled, clicks on the card change nothing and emit nothing.
        a->radio->setEnabled(false);
        QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(2, 2));
        QVERIFY(!a->isChecked());
        QCOMPARE(pickedA.count(), 1);
    }

    void flowLayoutHeights()
    {
        // The first argument is the horizontal spacing and the second the vertical one, as the
        // placement test confirms.
        TgFlowLayout empty(5, 7);
        empty.setContentsMargins(3, 4, 5, 6);
        // With no items the height is just the top and bottom margins, 4 + 6 = 10, whatever the
        // width.
        QCOMPARE(empty.heightForWidth(100), 10);
        QVERIFY(empty.hasHeightForWidth());
        QCOMPARE(empty.expandingDirections(), Qt::Orientations());

        TgFlowLayout wide(5, 7);
        wide.setContentsMargins(3, 4, 5, 6);
        wide.addItem(new FixedItem(QSize(500, 22)));
        // The item is wider than the 100 - 3 - 5 = 92 pixels available, yet it stays on the first
        // line, because a wrap only happens after another item on the same line.
        QCOMPARE(wide.heightForWidth(100), 4 + 22 + 6); // no wrap before the first item
    }

    void flowLayoutWrapsAndPlaces()
    {
        // Horizontal spacing 10, vertical spacing 8. The second item starts at 2 + 40 + 10 = 52.
        TgFlowLayout flow(10, 8);
        flow.setContentsMargins(2, 3, 2, 3);
        auto *first = new FixedItem(QSize(40, 20));
        auto *second = new FixedItem(QSize(40, 30));
        auto *third = new FixedItem(QSize(40, 10));
        flow.addItem(first);
        flow.addItem(second);
        flow.addItem(third);

        // Width 100: right limit 97; items at x 2 and 52, the third would end at 142 and wraps.
        flow.setGeometry(QRect(0, 0, 100, 200));
        QCOMPARE(first->placed, QRect(2, 3, 40, 20));
        QCOMPARE(second->placed, QRect(52, 3, 40, 30));
        // The wrapped row starts at the top margin plus the tallest item of the first row plus the
        // vertical spacing: 3 + 30 + 8 = 41.
        QCOMPARE(third->placed, QRect(2, 3 + 30 + 8, 40, 10));
        QCOMPARE(flow.heightForWidth(100), 3 + 30 + 8 + 10 + 3);
        // At width 1000 all three items fit on one row, so the height is that row's tallest item
        // plus the margins: 36.
        QCOMPARE(flow.heightForWidth(1000), 3 + 30 + 3);
        // The minimum size is the widest item plus the horizontal margins and the tallest item
        // plus the vertical margins, 44 × 36.
        QCOMPARE(flow.minimumSize(), QSize(40 + 4, 30 + 6));
        QCOMPARE(flow.sizeHint(), flow.minimumSize());
    }

    void flowLayoutItemAccess()
    {
        TgFlowLayout flow(4, 4);
        auto *item = new FixedItem(QSize(10, 10));
        flow.addItem(item);
        QCOMPARE(flow.count(), 1);
        // Out-of-range indices give nullptr, and an out-of-range takeAt leaves the item count
        // untouched.
        QVERIFY(flow.itemAt(-1) == nullptr);
        QVERIFY(flow.itemAt(1) == nullptr);
        QVERIFY(flow.takeAt(1) == nullptr);
        QCOMPARE(flow.count(), 1);
        QCOMPARE(flow.itemAt(0), static_cast<QLayoutItem *>(item));
        // takeAt hands the item back to the caller, so the test deletes it itself.
        QLayoutItem *taken = flow.takeAt(0);
        QCOMPARE(taken, static_cast<QLayoutItem *>(item));
        QCOMPARE(flow.count(), 0);
        delete taken;
    }
};

// QTEST_MAIN creates a QApplication, which the widget tests need.
QTEST_MAIN(TestGaugeWidgets)
#include "tst_GaugeWidgets.moc"
