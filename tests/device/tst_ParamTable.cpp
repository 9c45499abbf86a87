/*
 * Checks the register parameter table against fixed expectations, then the conversions between
 * big-endian register bytes, raw integers, editor input and displayed values. Each `_data` slot
 * feeds rows to the slot of the same name through QFETCH. findParamDef, an exact-key lookup into
 * paramDefinitions(), is how every conversion test reaches its definition, so it must return a
 * pointer into that same table. Width, signedness, enum offset and milli scaling all come from the
 * definition, not from the value being converted.
 */
#include "device/ParamTable.h"

#include <QtTest>

// Registering ParamType lets it be a QTest column type and travel in the QVariant-based test data.
Q_DECLARE_METATYPE(ParamType)

namespace {
// Builds an option list from a '|'-joined UTF-8 string; SkipEmptyParts means a doubled or trailing
// '|' adds no blank option, and an empty string gives no options.
QStringList opts(const char *joined)
{
    return QString::fromUtf8(joined).split(QLatin1Char('|'), Qt::SkipEmptyParts);
}
} // namespace

class TestParamTable : public QObject
{
    Q_OBJECT
private slots:
    void tableRows_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("addr");
        QTest::addColumn<ParamType>("type");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<qint64>("def");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("registers");
        QTest::addColumn<bool>("milli");

        // Signed 32-bit bounds used as the range of the two-register signed thresholds.
        const qint64 i32min = -2147483648LL, i32max = 2147483647LL;
        // The index is the row's position in paramDefinitions(), and the key doubles as the QTest
        // row name.
        auto row = [](int i, const char *key, const char *label, int addr, ParamType t, qint64 mn, qint64 mx,
                      qint64 def, const QStringList &o, int regs, bool milli) {
            QTest::newRow(key) << i << QString::fromLatin1(key) << QString::fromUtf8(label) << addr << t << mn << mx
                               << def << o << regs << milli;
        };
        row(0, "near_thr", "近端阈值", 0, ParamType::Int32, i32min, i32max, 5000, {}, 2, true);
        row(1, "far_thr", "远端阈值", 2, ParamType::Int32, i32min, i32max, 15000, {}, 2, true);
        row(2, "fgs2_base", "FGS2阈值", 4, ParamType::Int32, i32min, i32max, 10000, {}, 2, true);
        row(3, "fgs2_tol", "FGS2应差", 6, ParamType::UInt32, 0, 4294967295LL, 500, {}, 2, true);
        row(4, "sample_idx", "采样周期", 8, ParamType::Enum, 0, 4, 2, opts("333us|500us|1000us|2000us|3333us"), 1,
            false);
        row(5, "avg_idx", "平均次数", 9, ParamType::Enum, 0, 3, 2, opts("1次|8次|64次|512次"), 1, false);
        row(6, "polarity", "输出极性", 10, ParamType::Enum, 0, 1, 0, opts("常开|常闭"), 1, false);
        row(7, "alarm_mode", "异常模式", 11, ParamType::Enum, 0, 1, 0, opts("输出最大值|输出最后测量值"), 1, false);
        row(8, "hold_cycles", "异常保持", 12, ParamType::UInt16, 0, 9999, 0, {}, 1, false);
        row(9, "display_on", "显示屏", 13, ParamType::Enum, 0, 1, 1, opts("关闭|开启"), 1, false);
        row(10, "ext_input_idx", "外部输入", 14, ParamType::Enum, 0, 6, 0,
            opts("关闭|激光关闭|示教|采样保持|单脉冲输入|归零|连续输出"), 1, false);
        row(11, "teach_mode_idx", "示教模式", 15, ParamType::Enum, 0, 2, 2, opts("1点示教|FGS2示教|2点示教"), 1, false);
        // Enums need not start at zero: sensitivity_idx runs 1..6 with six options, which shifts
        // its editor and display values by one.
        row(12, "sensitivity_idx", "灵敏度", 16, ParamType::Enum, 1, 6, 1, opts("1级|2级|3级|4级|5级|6级"), 1, false);
        row(13, "laser_level_idx", "激光等级", 17, ParamType::Enum, 1, 9, 1,
            opts("1级|2级|3级|4级|5级|6级|7级|8级|9级"), 1, false);
        row(14, "input_filter_ms", "输入滤波", 18, ParamType::UInt16, 1, 256, 1, {}, 1, false);
        row(15, "hyst", "滞后", 19, ParamType::UInt16, 0, 65535, 100, {}, 1, true);
        row(16, "zero_display", "归零偏置", 20, ParamType::Int32, -14767, 14767, 0, {}, 2, true);
        row(17, "wave_pick_idx", "波峰选择", 22, ParamType::Enum, 0, 5, 0, opts("最大峰|第1峰|第2峰|第3峰|第4峰|第5峰"), 1,
            false);
        row(18, "wave_thr_idx", "波形阈值", 23, ParamType::Enum, 0, 2, 0, opts("较高|中间|较低"), 1, false);
        // Addresses need not be contiguous: noise_k_idx sits at 26 although wave_thr_idx ends at
        // 23.
        row(19, "noise_k_idx", "噪声门K", 26, ParamType::UInt16, 2, 12, 6, {}, 1, false);
    }
    void tableRows()
    {
        QFETCH(int, index);
        QFETCH(QString, key);
        QFETCH(QString, label);
        QFETCH(int, addr);
        QFETCH(ParamType, type);
        QFETCH(qint64, min);
        QFETCH(qint64, max);
        QFETCH(qint64, def);
        QFETCH(QStringList, options);
        QFETCH(int, registers);
        QFETCH(bool, milli);

        // The table size is asserted on every row, so an added or removed definition fails all
        // rows rather than only shifting indices silently.
        QCOMPARE(paramDefinitions().size(), 20);
        const ParamDef &d = paramDefinitions().at(index);
        QCOMPARE(d.key, key);
        QCOMPARE(d.label, label);
        QCOMPARE(int(d.addr), addr);
        QCOMPARE(d.type, type);
        QCOMPARE(d.min, min);
        QCOMPARE(d.max, max);
        QCOMPARE(d.defaultValue, def);
        QCOMPARE(d.options, options);
        QCOMPARE(d.registerCount(), registers);
        // Each register is two bytes, so a two-register Int32 row is four bytes wide.
        QCOMPARE(d.byteWidth(), 2 * registers);
        QCOMPARE(d.isEnumeration(), type == ParamType::Enum);
        QCOMPARE(d.isMilliScaled(), milli);
        // Milli-scaled rows edit with three decimals in 0.001 steps; all others use whole steps of
        // 1.
        QCOMPARE(d.decimals, milli ? 3 : 0);
        QCOMPARE(d.step, milli ? 0.001 : 1.0);
        // An enum's option list must cover min..max inclusive, e.g. laser_level_idx 1..9 needs
        // nine options.
        if (d.isEnumeration())
            QCOMPARE(qint64(d.options.size()), d.max - d.min + 1);
        // Comparing pointers proves the lookup hands back the table's own entry for that key.
        QCOMPARE(findParamDef(key), &d);
    }

    void lookup()
    {
        // Lookup is case-sensitive, and an empty key finds nothing.
        QVERIFY(findParamDef(QStringLiteral("Near_thr")) == nullptr);
        QVERIFY(findParamDef(QString()) == nullptr);
        QCOMPARE(int(findParamDef(QStringLiteral("noise_k_idx"))->addr), 26);
        // A default-constructed definition is a one-register UInt16 with step 1.
        const ParamDef blank;
        QCOMPARE(blank.type, ParamType::UInt16);
        QCOMPARE(blank.step, 1.0);
        QCOMPARE(blank.registerCount(), 1);
    }

    void decode_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("raw");
        // The same four bytes decode by the definition's type: ffffffff is -1 for Int32 near_thr
        // but 4294967295 for UInt32 fgs2_tol.
        QTest::newRow("signed -1") << "near_thr" << QByteArray::fromHex("ffffffff") << qint64(-1);
        QTest::newRow("unsigned all ones") << "fgs2_tol" << QByteArray::fromHex("ffffffff") << qint64(4294967295LL);
        QTest::newRow("signed minimum") << "near_thr" << QByteArray::fromHex("80000000") << qint64(-2147483648LL);
        QTest::newRow("zero offset") << "zero_display" << QByteArray::fromHex("ffffc651") << qint64(-14767);
        QTest::newRow("zero offset as unsigned") << "fgs2_tol" << QByteArray::fromHex("ffffc651") << qint64(4294952529LL);
        QTest::newRow("hyst") << "hyst" << QByteArray::fromHex("0064") << qint64(100);
        // A UInt16 with its top bit set stays positive: 65535, not -1.
        QTest::newRow("hyst top bit stays unsigned") << "hyst" << QByteArray::fromHex("ffff") << qint64(65535);
        QTest::newRow("positive threshold") << "near_thr" << QByteArray::fromHex("00001388") << qint64(5000);
        // Empty input decodes to 0 rather than failing.
        QTest::newRow("no bytes") << "near_thr" << QByteArray() << qint64(0);
    }
    void decode()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, raw);
        QCOMPARE(findParamDef(key)->decodeRaw(bytes), raw);
    }

    void encode_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("zero offset") << "zero_display" << qint64(-14767) << QByteArray::fromHex("ffffc651");
        QTest::newRow("threshold") << "near_thr" << qint64(5000) << QByteArray::fromHex("00001388");
        QTest::newRow("enum index") << "sample_idx" << qint64(2) << QByteArray::fromHex("0002");
        // A value wider than the field keeps only its low bytes: 0x12345 into the two-byte hyst
        // gives 23 45.
        QTest::newRow("too wide truncates") << "hyst" << qint64(0x12345) << QByteArray::fromHex("2345");
        QTest::newRow("unsigned top") << "fgs2_tol" << qint64(4294967295LL) << QByteArray::fromHex("ffffffff");
    }
    void encode()
    {
        QFETCH(QString, key);
        QFETCH(qint64, raw);
        QFETCH(QByteArray, bytes);
        const ParamDef *d = findParamDef(key);
        QCOMPARE(d->encodeRaw(raw), bytes);
        // The round trip is checked only for in-range values, because a truncated value cannot
        // decode back to itself.
        if (raw >= d->min && raw <= d->max)
            QCOMPARE(d->decodeRaw(d->encodeRaw(raw)), raw);
    }

    void display_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<QVariant>("shown");
        // Enums display as a zero-based option index, so sensitivity_idx raw 1 shows as 0; milli
        // rows show raw/1000 as a double, e.g. -14767 as -14.767; plain numbers stay qlonglong.
        QTest::newRow("enum from 1") << "sensitivity_idx" << qint64(1) << QVariant(0);
        QTest::newRow("enum index") << "sample_idx" << qint64(4) << QVariant(4);
        QTest::newRow("milli negative") << "zero_display" << qint64(-14767) << QVariant(-14.767);
        QTest::newRow("milli hyst") << "hyst" << qint64(65535) << QVariant(65.535);
        QTest::newRow("plain number stays integer") << "hold_cycles" << qint64(9999) << QVariant(qlonglong(9999));
    }
    void display()
    {
        QFETCH(QString, key);
        QFETCH(qint64, raw);
        QFETCH(QVariant, shown);
        const QVariant v = findParamDef(key)->toDisplayValue(raw);
        // Checking the type first makes a double 9999.0 fail where an integer display value is
        // expected, even if the values compare equal.
        QCOMPARE(v.userType(), shown.userType());
        QCOMPARE(v, shown);
    }

    void defaults()
    {
        // Defaults and bounds go through the same scaling: near_thr's default 5000 shows as 5.0,
        // and fgs2_tol's maximum 4294967295 as 4294967.295, while non-milli bounds such as 256
        // stay unscaled.
        QCOMPARE(findParamDef(QStringLiteral("teach_mode_idx"))->defaultDisplayValue(), QVariant(2));
        QCOMPARE(findParamDef(QStringLiteral("display_on"))->defaultDisplayValue(), QVariant(1));
        QCOMPARE(findParamDef(QStringLiteral("near_thr"))->defaultDisplayValue(), QVariant(5.0));
        QCOMPARE(findParamDef(QStringLiteral("fgs2_tol"))->displayMaximum(), 4294967.295);
        QCOMPARE(findParamDef(QStringLiteral("near_thr"))->displayMinimum(), -2147483.648);
        QCOMPARE(findParamDef(QStringLiteral("noise_k_idx"))->displayMinimum(), 2.0);
        QCOMPARE(findParamDef(QStringLiteral("input_filter_ms"))->displayMaximum(), 256.0);
    }

    void fromEditor_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<qint64>("raw");
        // Editor values reverse the display: sensitivity_idx 5 becomes raw 6, and milli values are
        // multiplied by 1000 and rounded half away from zero, so 0.0025 gives 3, -0.0025 gives -3
        // and -0.0024 (-2.4) gives -2.
        QTest::newRow("enum from 1") << "sensitivity_idx" << QVariant(5) << qint64(6);
        QTest::newRow("milli round trip") << "zero_display" << QVariant(-14.767) << qint64(-14767);
        QTest::newRow("milli 1.5") << "near_thr" << QVariant(1.5) << qint64(1500);
        QTest::newRow("half up, positive") << "near_thr" << QVariant(0.0025) << qint64(3);
        QTest::newRow("half away from zero, negative") << "near_thr" << QVariant(-0.0025) << qint64(-3);
        QTest::newRow("below half") << "near_thr" << QVariant(-0.0024) << qint64(-2);
        QTest::newRow("plain") << "hold_cycles" << QVariant(qlonglong(42)) << qint64(42);
        // Text is parsed as a number; unparsable text gives 0 for hold_cycles and hyst but 1, the
        // minimum, for the enum laser_level_idx.
        QTest::newRow("text number") << "hold_cycles" << QVariant(QStringLiteral("17")) << qint64(17);
        QTest::newRow("not a number") << "hold_cycles" << QVariant(QStringLiteral("abc")) << qint64(0);
        QTest::newRow("not a number, enum gives min") << "laser_level_idx" << QVariant(QStringLiteral("x")) << qint64(1);
        QTest::newRow("not a number, milli") << "hyst" << QVariant(QStringLiteral("x")) << qint64(0);
        // An infinite milli value yields 0, not near_thr's minimum.
        QTest::newRow("infinite milli") << "near_thr" << QVariant(qInf()) << qint64(0);
    }
    void fromEditor()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(qint64, raw);
        QCOMPARE(findParamDef(key)->fromEditorValue(value), raw);
    }

    void halfStepsAreExact()
    {
        // The rounding rows above rely on these products being exact halves.
        QCOMPARE(0.0025 * 1000.0, 2.5);
        QCOMPARE(-0.0025 * 1000.0, -2.5);
    }

    // Only the lowest n bytes are kept, most significant first: 0x0102030405 with width 3 gives 03
    // 04 05, and width 0 gives no bytes.
    void bigEndian()
    {
        QCOMPARE(encodeBigEndian(0x0102030405ULL, 3), QByteArray::fromHex("030405"));
        QCOMPARE(encodeBigEndian(1, 0), QByteArray());
    }
};

// Only table data is exercised, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestParamTable)
#include "tst_ParamTable.moc"
