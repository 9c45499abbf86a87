// The monitor window's measurement and judgement cards: texts, lamp colours and minimal updates.
#include "capture/JudgeDisplayCard.h"
#include "capture/MeasurementDisplayCard.h"
#include "capture/MonitorLampRow.h"

#include <QLabel>
#include <QtTest>

#include <limits>
#include <optional>

// Registering both optionals as metatypes lets them serve as QTest data columns in
// measurementTexts_data and be read back with QFETCH.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// Joins the texts of digit boxes 0 to 5 in that order, so a test compares the whole six-digit
// display as one string, e.g. "012345" for 12.345 mm.
QString digitsOf(const MeasurementDisplayCard &card)
{
    QString out;
    for (int i = 0; i < 6; ++i)
        out += card.digitBox(i)->text();
    return out;
}

// The colour a lamp row shows: the dot's background, and the title and state in the same colour.
QString lampColor(const MonitorLampRow *row)
{
    // The colour is read from the dot's style sheet as the 7 characters after "background:" (11
    // characters long), a "#rrggbb" value; the dot must write the colour right after the colon for
    // this to match.
    const QString dot = row->dot()->styleSheet();
    const int at = dot.indexOf(QLatin1String("background:"));
    const QString color = dot.mid(at + 11, 7);
    // A row counts as one colour only when its name and state text both carry "color:" with the
    // dot's value; any difference returns "mixed", which matches no expected colour, so the
    // comparison fails.
    if (!row->name()->styleSheet().contains(QLatin1String("color:") + color)
        || !row->stateText()->styleSheet().contains(QLatin1String("color:") + color))
        return QStringLiteral("mixed");
    return color;
}

} // namespace

class TestMonitorDisplayCards : public QObject
{
    Q_OBJECT

private slots:
    // A card is checked straight after construction, with no setter called, so these are its
    // built-in defaults.
    void newCardsAreBlank()
    {
        MeasurementDisplayCard measurement(nullptr);
        QCOMPARE(measurement.objectName(), QString("measurementCard"));
        QCOMPARE(measurement.signBox()->text(), QString("+"));
        QCOMPARE(digitsOf(measurement), QString("000000"));
        QCOMPARE(measurement.rawLine()->text(), QString("原始值：--"));

        JudgeDisplayCard judge(nullptr);
        QCOMPARE(judge.objectName(), QString("judgeCard"));
        // Both lamp rows share the same unsynced look: "未同步" in the dark grey #3c4048.
        for (MonitorLampRow *row : {judge.outputRow(), judge.validRow()}) {
            QCOMPARE(row->stateText()->text(), QString("未同步"));
            QCOMPARE(lampColor(row), QString("#3c4048"));
        }
        QCOMPARE(judge.outputRow()->name()->text(), QString("输出状态"));
        QCOMPARE(judge.validRow()->name()->text(), QString("测试有效"));
        QCOMPARE(judge.rawLine()->text(), QString("Raw：--"));
    }

    void measurementTexts_data()
    {
        QTest::addColumn<std::optional<double>>("mm");
        QTest::addColumn<std::optional<int>>("raw");
        QTest::addColumn<QString>("sign");
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QString>("rawLine");
        const std::optional<int> noRaw;
        // The digits are the distance in thousandths of a millimetre, rounded and zero-padded to
        // six places: 12.3456 mm is 12345.6, which rounds to "012346".
        QTest::newRow("typical") << std::optional<double>(12.3456) << std::optional<int>(12346) << "+" << "012346"
                                 << "原始值：12346";
        // -0.0004 mm rounds to zero thousandths, yet the sign box still shows "-" because it is
        // taken from the value before rounding.
        QTest::newRow("sign follows the value, not the digits")
            << std::optional<double>(-0.0004) << std::optional<int>(0) << "-" << "000000" << "原始值：0";
        // -0.0 compares equal to zero, so it is not treated as negative and shows "+".
        QTest::newRow("negative zero shows plus") << std::optional<double>(-0.0) << std::optional<int>(0) << "+"
                                                  << "000000" << "原始值：0";
        // 0.0025 mm is 2.5 thousandths, which rounds up to 3; with no raw value given, the raw
        // line shows that rounded number instead of dashes.
        QTest::newRow("half rounds away from zero, raw from mm")
            << std::optional<double>(0.0025) << noRaw << "+" << "000003" << "原始值：3";
        QTest::newRow("negative half") << std::optional<double>(-0.0025) << noRaw << "-" << "000003"
                                       << "原始值：-3";
        // 1500.0 mm is 1500000 thousandths, more than six digits hold, so the digits stay at
        // 999999 while the raw line prints the full value.
        QTest::newRow("beyond the display holds at 999.999")
            << std::optional<double>(1500.0) << std::optional<int>(1500000) << "+" << "999999"
            << "原始值：1500000";
        // The smallest int is printed in full on the raw line, while the digits are held at 999999
        // as for any too-large magnitude.
        QTest::newRow("most negative raw value")
            << std::optional<double>(-2147483.648) << std::optional<int>(std::numeric_limits<int>::min()) << "-"
            << "999999" << "原始值：-2147483648";
        // 1.0e300 thousandths fits no integer, so unlike the 0.0025 row no raw value is derived
        // from it and the raw line keeps its dashes.
        QTest::newRow("distance beyond any integer, no raw")
            << std::optional<double>(1.0e300) << noRaw << "+" << "999999" << "原始值：--";
        // NaN leaves the sign box holding a single space and fills every digit with a dash, so it
        // cannot be read as a real zero.
        QTest::newRow("not a number shows dashes, not a zero")
            << std::optional<double>(std::numeric_limits<double>::quiet_NaN()) << noRaw << " " << "------"
            << "原始值：--";
        // A NaN with its sign bit set is still NaN and is shown the same way; a raw value passed
        // alongside it is still printed.
        QTest::newRow("not a number keeps the raw value")
            << std::optional<double>(-std::numeric_limits<double>::quiet_NaN()) << std::optional<int>(42) << " "
            << "------" << "原始值：42";
        // With no distance at all the card returns to its blank look, and the raw value passed
        // with it is not shown.
        QTest::newRow("no value ignores raw") << std::optional<double>() << std::optional<int>(777) << "+"
                                              << "000000" << "原始值：--";
    }

    void measurementTexts()
    {
        QFETCH(std::optional<double>, mm);
        QFETCH(std::optional<int>, raw);
        MeasurementDisplayCard card(nullptr);
        card.setMeasurement(-987.654, -987654); // every box differs from what the row expects
        card.setMeasurement(mm, raw);
        QTEST(card.signBox()->text(), "sign");
        QTEST(digitsOf(card), "digits");
        QTEST(card.rawLine()->text(), "rawLine");
    }

    // A steady reading sets no text; a small change only touches the digits that moved.
    void onlyChangedLabelsAreSet()
    {
        // Every label is overwritten by hand with "x" after a real value has been set, so any
        // label that setMeasurement rewrites becomes visible.
        MeasurementDisplayCard card(nullptr);
        card.setMeasurement(1.234, 1234);
        const QString marker = QStringLiteral("x");
        card.signBox()->setText(marker);
        card.rawLine()->setText(marker);
        for (int i = 0; i < 6; ++i)
            card.digitBox(i)->setText(marker);

        // The same value again leaves every "x" in place: the card compares against the value it
        // last showed, not against the label texts.
        card.setMeasurement(1.234, 1234);
        QCOMPARE(card.signBox()->text(), marker);
        QCOMPARE(card.rawLine()->text(), marker);
        QCOMPARE(digitsOf(card), QString("xxxxxx"));

        // 1.234 to 1.239 turns "001234" into "001239"; only the last digit and the raw line
        // change, while the sign and the other five digits keep their marker.
        card.setMeasurement(1.239, 1239);
        QCOMPARE(digitsOf(card), QString("xxxxx9"));
        QCOMPARE(card.signBox()->text(), marker);
        QCOMPARE(card.rawLine()->text(), QString("原始值：1239"));
    }

    void judgeTexts_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<bool>("outputOn");
        QTest::addColumn<bool>("testValid");
        QTest::addColumn<QString>("outputText");
        QTest::addColumn<QString>("outputColor");
        QTest::addColumn<QString>("validText");
        QTest::addColumn<QString>("validColor");
        QTest::addColumn<QString>("rawLine");
        // Output ON is red #ff5d5d and OFF grey #7a8088; validity ON is green #2dd36f and OFF red.
        // The raw line shows four capital hex digits after "RAW：0X", unlike the blank "Raw：--".
        QTest::newRow("output on, out of range") << 0x00AB << true << false << "ON" << "#ff5d5d" << "OFF"
                                                 << "#ff5d5d" << "RAW：0X00AB";
        QTest::newRow("output off, valid") << 0x0010 << false << true << "OFF" << "#7a8088" << "ON" << "#2dd36f"
                                           << "RAW：0X0010";
        QTest::newRow("full word") << 0xFFFF << true << true << "ON" << "#ff5d5d" << "ON" << "#2dd36f"
                                   << "RAW：0XFFFF";
    }

    void judgeTexts()
    {
        QFETCH(int, raw);
        QFETCH(bool, outputOn);
        QFETCH(bool, testValid);
        JudgeDisplayCard card(nullptr);
        // The reading is built with a two-byte zero array as its last field; only the word and the
        // two flags are checked here.
        card.setJudge(JudgeReading{quint16(raw), outputOn, testValid, QByteArray(2, '\0')});
        QTEST(card.outputRow()->stateText()->text(), "outputText");
        QTEST(lampColor(card.outputRow()), "outputColor");
        QTEST(card.validRow()->stateText()->text(), "validText");
        QTEST(lampColor(card.validRow()), "validColor");
        QTEST(card.rawLine()->text(), "rawLine");

        // std::nullopt takes a card that has shown a reading back to exactly the look of a new
        // card.
        card.setJudge(std::nullopt);
        for (MonitorLampRow *row : {card.outputRow(), card.validRow()}) {
            QCOMPARE(row->stateText()->text(), QString("未同步"));
            QCOMPARE(lampColor(row), QString("#3c4048"));
        }
        QCOMPARE(card.rawLine()->text(), QString("Raw：--"));
    }
};

QTEST_MAIN(TestMonitorDisplayCards)
#include "tst_MonitorDisplayCards.moc"
