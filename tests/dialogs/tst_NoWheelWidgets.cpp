/*
 * Checks the no-wheel combo box and spin boxes. A wheel event over any of them, even focused, is
 * left unaccepted and leaves the value unchanged. A spin box selects just its number, without
 * suffix, whether clicked or tabbed into. The combo box runs its beforePopup hook on each popup to
 * refill its items and works without one. The combo's drawn arrow has a different colour when
 * disabled.
 */
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QLineEdit>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>

namespace {
QLineEdit *lineEditOf(QAbstractSpinBox *box)
{
    // A spin box edits through an internal QLineEdit child; that editor is what gets clicked and
    // whose selection is read.
    return box->findChild<QLineEdit *>();
}

// Returns whether the widget kept the wheel event for itself.
bool wheelAccepted(QWidget *target)
{
    // The event goes to the widget's centre with a vertical delta of -120, one standard notch
    // downwards.
    const QPoint pos = target->rect().center();
    QWheelEvent event(QPointF(pos), QPointF(target->mapToGlobal(pos)), QPoint(0, -120), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Marking the event accepted before sending means a false result can only come from the widget
    // ignoring it, which hands it on to the parent.
    event.accept();
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}
} // namespace

class TestNoWheelWidgets : public QObject
{
    Q_OBJECT
private slots:
    void wheelScrollsPanelAndKeepsValue_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("combo") << "combo";
        QTest::newRow("spin") << "spin";
        QTest::newRow("double") << "double";
    }

    void wheelScrollsPanelAndKeepsValue()
    {
        QFETCH(QString, kind);
        QWidget *w = nullptr;
        // value renders each widget's state as text, so one before-and-after comparison serves all
        // three kinds.
        std::function<QString()> value;
        if (kind == "combo") {
            auto *c = new NoWheelComboBox;
            c->addItems({"a", "b", "c"});
            c->setCurrentIndex(1);
            value = [c] { return c->currentText(); };
            w = c;
        } else if (kind == "spin") {
            auto *s = new NoWheelSpinBox;
            s->setRange(0, 100);
            s->setValue(50);
            value = [s] { return QString::number(s->value()); };
            w = s;
        } else {
            auto *d = new NoWheelDoubleSpinBox;
            d->setRange(0, 100);
            d->setValue(50.5);
            value = [d] { return QString::number(d->value()); };
            w = d;
        }
        // An ignored wheel event travels on to the parent, where a scroll area scrolls.
        QScopedPointer<QWidget> owner(w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Focus is given first because a focused combo or spin box would normally react to the
        // wheel.
        w->setFocus();
        const QString before = value();
        // The ignored event must also leave the value untouched, not merely be passed on.
        QVERIFY(!wheelAccepted(w));
        QCOMPARE(value(), before);
    }

    void spinSelectsNumberOnClickAndFocus_data()
    {
        QTest::addColumn<bool>("byClick");
        QTest::addColumn<bool>("isDouble");
        QTest::newRow("click int") << true << false;
        QTest::newRow("click double with suffix") << true << true;
        QTest::newRow("tab int") << false << false;
        QTest::newRow("tab double with suffix") << false << true;
    }

    void spinSelectsNumberOnClickAndFocus()
    {
        QFETCH(bool, byClick);
        QFETCH(bool, isDouble);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *first = new QLineEdit;
        layout->addWidget(first);
        QAbstractSpinBox *box = nullptr;
        QString number;
        if (isDouble) {
            auto *d = new NoWheelDoubleSpinBox;
            // Three decimals and a suffix make the displayed text differ from cleanText, so the
            // selection must cover the number alone and not ' mm'.
            d->setDecimals(3);
            d->setRange(0, 100);
            d->setValue(12.5);
            d->setSuffix(" mm");
            box = d;
            // cleanText is read after all setup, so it is the exact text the editor should end up
            // selecting.
            number = d->cleanText();
        } else {
            auto *s = new NoWheelSpinBox;
            s->setRange(0, 99999);
            s->setValue(4321);
            box = s;
            number = s->cleanText();
        }
        layout->addWidget(box);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QLineEdit *edit = lineEditOf(box);
        QVERIFY(edit);

        if (byClick) {
            // The click lands in the middle of the editor, a spot that would normally just place
            // the cursor.
            QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, QPoint(edit->width() / 2, edit->height() / 2));
        } else {
            first->setFocus();
            // The line edit comes first in the layout, so Tab moves focus from it into the spin
            // box.
            QTest::keyClick(first, Qt::Key_Tab);
        }
        // QTRY_COMPARE polls, allowing the selection to appear once the click or focus events have
        // been processed.
        QTRY_COMPARE(edit->selectedText(), number);

        // Typed digits replace the selection.
        QTest::keyClicks(edit, "7");
        // text() includes any suffix, so only the start is checked: the typed 7 must have taken
        // the old number's place.
        QVERIFY(box->text().startsWith("7"));
    }

    void beforePopupRefillsItems()
    {
        NoWheelComboBox combo;
        combo.addItems({"old"});
        int calls = 0;
        // The hook replaces all items; after one showPopup it has run exactly once and the two new
        // items are in the list.
        combo.beforePopup = [&] {
            ++calls;
            combo.clear();
            combo.addItems({"new1", "new2"});
        };
        combo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&combo));
        combo.showPopup();
        QCOMPARE(calls, 1);
        QCOMPARE(combo.count(), 2);
        QCOMPARE(combo.itemText(0), QString("new1"));
        combo.hidePopup();

        // A combo with no hook must still open and keep its single item untouched.
        NoWheelComboBox plain;
        plain.addItems({"x"});
        plain.show();
        plain.showPopup();
        QCOMPARE(plain.count(), 1);
        plain.hidePopup();
    }

    void arrowColourFollowsEnabledState_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("colour");
        // Expected colours of the arrow's centre pixel for each state.
        QTest::newRow("enabled") << true << "#677380";
        QTest::newRow("disabled") << false << "#a3acb6";
    }

    void arrowColourFollowsEnabledState()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, colour);
        NoWheelComboBox combo;
        combo.addItems({"one"});
        combo.resize(160, 28);
        combo.setEnabled(enabled);
        combo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&combo));

        // The option is built as for painting a non-editable combo, so subControlRect returns the
        // area the style draws the arrow in.
        QStyleOptionComboBox opt;
        opt.initFrom(&combo);
        opt.editable = false;
        opt.subControls = QStyle::SC_All;
        const QRect arrow = combo.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, &combo);
        QVERIFY(arrow.isValid());
        const QImage image = combo.grab().toImage();
        // The sample is one pixel below the arrow rect's centre, scaled by the grab's device pixel
        // ratio, e.g. centre (150, 14) at ratio 2 reads pixel (300, 30).
        const int cx = (arrow.left() + arrow.right()) / 2;
        const int cy = (arrow.top() + arrow.bottom()) / 2;
        const qreal dpr = image.devicePixelRatio();
        QCOMPARE(image.pixelColor(int(cx * dpr), int((cy + 1) * dpr)).name(), colour);

        // Grabs are saved only when this variable names a folder; otherwise the test only compares
        // colours.
        const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            image.save(dir + QString("/nowheel_combo_%1.png").arg(enabled ? "enabled" : "disabled"));
        }
    }
};

QTEST_MAIN(TestNoWheelWidgets)
#include "tst_NoWheelWidgets.moc"
