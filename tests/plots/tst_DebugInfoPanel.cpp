/*
 * Tests for DebugInfoPanel, the six-row panel of key and value labels. Each test reads a row by
 * finding its "debugInfoKey" label and the "debugInfoVal" label under the same parent. The tests
 * check how setValues turns a map into row text: real values get three decimals, integers stay
 * whole, non-numeric text is shown as given, and null or missing values show a dash. They also
 * check that the panel widens for a long value and shrinks back.
 */
#include "plots/DebugInfoPanel.h"

#include "common/AppStyle.h"

#include <QLabel>
#include <QtTest>

namespace {

// The keys expected to have a row. rowsStartEmpty also requires exactly this many value labels, so
// adding a row to the panel means adding its key here.
const QStringList kKeys = {"y_max", "y_fit_xc", "xc", "pos_lut", "sens", "aese"};

// The value shown in the row whose key label reads `key`.
QString valueText(const DebugInfoPanel &panel, const QString &key)
{
    // The value is found through the key label's parent, so each key and its value must share
    // their own parent widget. A key with no row yields "<no row>", which fails any comparison.
    const auto keyLabels = panel.findChildren<QLabel *>(QStringLiteral("debugInfoKey"));
    for (QLabel *label : keyLabels) {
        if (label->text() == key)
            return label->parentWidget()->findChild<QLabel *>(QStringLiteral("debugInfoVal"))->text();
    }
    return QStringLiteral("<no row>");
}

QVariantMap fullFrame()
{
    // Every row key has a non-null value, plus a "status" entry that kKeys does not list. A test
    // changes or removes one key, so only that row should differ.
    return {{"y_max", 3021.0}, {"y_fit_xc", 250.5}, {"xc", 12.34567},
            {"pos_lut", 9999999}, {"sens", 12}, {"aese", -3}, {"status", QString()}};
}

} // namespace

class TestDebugInfoPanel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true); // the style's icon goes to a test cache
        qApp->setStyleSheet(appStyleSheet());
    }

    void rowsStartEmpty()
    {
        DebugInfoPanel panel;
        for (const QString &key : kKeys)
            QCOMPARE(valueText(panel, key), QStringLiteral("—"));
        QCOMPARE(panel.findChildren<QLabel *>(QStringLiteral("debugInfoVal")).size(), kKeys.size());
        QVERIFY(panel.width() >= 176);
    }

    void formatsValue_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("real y_max") << "y_max" << QVariant(3021.0) << "3021.000";
        QTest::newRow("xc rounds to 3 decimals") << "xc" << QVariant(12.34567) << "12.346";
        QTest::newRow("negative y_fit_xc") << "y_fit_xc" << QVariant(-0.5) << "-0.500";
        // Numeric text is formatted like a real ("12.5" becomes "12.500"), while the non-numeric
        // "abc" below is shown unchanged.
        QTest::newRow("numeric text y_max") << "y_max" << QVariant(QStringLiteral("12.5")) << "12.500";
        // Integer values keep no decimals: 9999999 is shown whole, not as "9999999.000".
        QTest::newRow("pos_lut without LUT") << "pos_lut" << QVariant(9999999) << "9999999";
        QTest::newRow("negative sens") << "sens" << QVariant(-12) << "-12";
        QTest::newRow("text aese as is") << "aese" << QVariant(QStringLiteral("abc")) << "abc";
        QTest::newRow("null xc") << "xc" << QVariant() << "—";
        QTest::newRow("null text sens") << "sens" << QVariant(QString()) << "—";
    }

    void formatsValue()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, shown);
        DebugInfoPanel panel;
        QVariantMap map = fullFrame();
        map.insert(key, value);
        panel.setValues(map);
        QCOMPARE(valueText(panel, key), shown);
    }

    void missingKeysShowDash()
    {
        DebugInfoPanel panel;
        QVariantMap map = fullFrame();
        map.remove(QStringLiteral("y_max")); // an empty waveform has no maximum
        panel.setValues(map);
        QCOMPARE(valueText(panel, "y_max"), QStringLiteral("—"));
        QCOMPARE(valueText(panel, "xc"), QStringLiteral("12.346"));
        QCOMPARE(valueText(panel, "aese"), QStringLiteral("-3"));

        // An empty map puts the dash back in every row, so setValues replaces earlier values
        // rather than merging into them.
        panel.setValues(QVariantMap()); // a reset
        for (const QString &key : kKeys)
            QCOMPARE(valueText(panel, key), QStringLiteral("—"));
    }

    void widthFollowsLongestValue()
    {
        // As over the raw plot: a child of a shown widget.
        QWidget host;
        host.resize(600, 400);
        DebugInfoPanel panel(&host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        panel.setValues(fullFrame());
        // The width is read once the host is shown, so it reflects laid-out text. After the long
        // value is replaced, the width must return exactly to this value, not stay widened.
        const int normal = panel.width();
        QVariantMap map = fullFrame();
        map.insert(QStringLiteral("aese"), QStringLiteral("a very long value text of the sensor"));
        panel.setValues(map);
        QVERIFY(panel.width() > normal);
        panel.setValues(fullFrame());
        QCOMPARE(panel.width(), normal);
    }
};

QTEST_MAIN(TestDebugInfoPanel)
#include "tst_DebugInfoPanel.moc"
