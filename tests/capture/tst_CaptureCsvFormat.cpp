// The text of capture CSV files: names, metadata lines, column line and data rows.
#include "capture/CaptureCsvFormat.h"

#include <QJsonObject>
#include <QtTest>

#include <limits>

class tst_CaptureCsvFormat : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a part index with the file name built from the fixed base
    // "capture_20240506_070809". Index 1 gets no suffix. Later indexes get "_part" plus at least
    // two digits, so 2 becomes "02", and 100 is written whole rather than cut to two digits.
    void fileNames_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::newRow("first file has no suffix") << 1 << "capture_20240506_070809.csv";
        QTest::newRow("2") << 2 << "capture_20240506_070809_part02.csv";
        QTest::newRow("3") << 3 << "capture_20240506_070809_part03.csv";
        QTest::newRow("99") << 99 << "capture_20240506_070809_part99.csv";
        QTest::newRow("100 keeps all digits") << 100 << "capture_20240506_070809_part100.csv";
    }
    void fileNames()
    {
        QFETCH(int, index);
        QFETCH(QString, name);
        QCOMPARE(captureFileName(QStringLiteral("capture_20240506_070809"), index), name);
    }

    // Each row gives an identity object, the two mode numbers and the seven lines expected, always
    // in this order: schema version, capture time, the three identity fields, capture mode, then
    // filter mode. The nested "params" object of an identity never becomes a line.
    void metadataLines_data()
    {
        QTest::addColumn<QJsonObject>("identity");
        QTest::addColumn<int>("captureMode");
        QTest::addColumn<int>("filterMode");
        QTest::addColumn<QStringList>("expected");

        const QString at = QStringLiteral("# captured_at_utc=2024-05-06T07:08:09.123Z");
        QJsonObject full{{"device_sn", "0123456789ABCDEF00112233"}, {"firmware_version", "1.2"},
                         {"controller_build", "v1.1.0"}, {"params", QJsonObject{{"near_thr", 5}}}};
        // Mode numbers 0 and 0 are written as frame_count and none.
        QTest::newRow("identity, frame count, no filter")
            << full << 0 << 0
            << QStringList{"# schema_version=2", at, "# device_sn=0123456789ABCDEF00112233",
                           "# firmware_version=1.2", "# controller_build=v1.1.0", "# capture_mode=frame_count",
                           "# filter_mode=none"};
        // With an empty identity each identity key still gets its line, with nothing after the
        // "=". Modes 1 and 1 are written as duration and pos_lut_invalid.
        QTest::newRow("empty identity, duration, pos_lut")
            << QJsonObject() << 1 << 1
            << QStringList{"# schema_version=2", at, "# device_sn=", "# firmware_version=", "# controller_build=",
                           "# capture_mode=duration", "# filter_mode=pos_lut_invalid"};
        // A value that is not a string (a number, an object) is left out rather than guessed at.
        QJsonObject odd{{"device_sn", 1234}, {"firmware_version", QJsonObject()}, {"controller_build", "b"}};
        // Capture mode 2 is written as "manual", and filter mode 2 as "waveform".
        QTest::newRow("non-string values, continuous, waveform")
            << odd << 2 << 2
            << QStringList{"# schema_version=2", at, "# device_sn=", "# firmware_version=", "# controller_build=b",
                           "# capture_mode=manual", "# filter_mode=waveform"};
        // Filter mode 3 is written as "any".
        QTest::newRow("any filter, unknown filter value")
            << QJsonObject() << 0 << 3
            << QStringList{"# schema_version=2", at, "# device_sn=", "# firmware_version=", "# controller_build=",
                           "# capture_mode=frame_count", "# filter_mode=any"};
    }
    void metadataLines()
    {
        QFETCH(QJsonObject, identity);
        QFETCH(int, captureMode);
        QFETCH(int, filterMode);
        QFETCH(QStringList, expected);
        // A local time with an offset must still be written as UTC.
        const QDateTime opened(QDate(2024, 5, 6), QTime(9, 8, 9, 123), Qt::OffsetFromUTC, 2 * 3600);
        QCOMPARE(captureMetadataLines(identity, captureMode, filterMode, opened), expected);
    }

    // A mode number outside the known ones still yields a name rather than failing: filter 7 falls
    // back to "none", and capture -1 falls back to "manual".
    void unknownModesFallBack()
    {
        QCOMPARE(filterModeName(7), QStringLiteral("none"));
        QCOMPARE(captureModeName(-1), QStringLiteral("manual"));
    }

    void columnLine()
    {
        const QStringList names = captureColumnLine().split(QLatin1Char(','));
        // 519 columns = 7 fixed columns (frame_idx to aese) plus 512 sample columns p0 to p511.
        QCOMPARE(names.size(), 519);
        QCOMPARE(names.mid(0, 8), (QStringList{"frame_idx", "host_rx_ms", "xc", "y_fit_xc", "pos_lut", "sens",
                                               "aese", "p0"}));
        QCOMPARE(names.last(), QStringLiteral("p511"));
    }

    void rowFields_data()
    {
        QTest::addColumn<double>("xc");
        QTest::addColumn<double>("yFit");
        QTest::addColumn<QString>("xcText");
        QTest::addColumn<QString>("yFitText");
        // Doubles are written in fixed notation with six decimals. 1234.5678915 rounds to
        // 1234.567892, and 0.0000004 rounds to 0.000000. NaN and the infinities are written as
        // "nan", "inf" and "-inf".
        QTest::newRow("six decimals") << 1.5 << -0.25 << "1.500000" << "-0.250000";
        QTest::newRow("rounding") << 1234.5678915 << 0.0000004 << "1234.567892" << "0.000000";
        QTest::newRow("nan and inf") << std::numeric_limits<double>::quiet_NaN()
                                     << std::numeric_limits<double>::infinity() << "nan" << "inf";
        QTest::newRow("negative inf") << -std::numeric_limits<double>::infinity() << 0.0 << "-inf" << "0.000000";
    }
    void rowFields()
    {
        QFETCH(double, xc);
        QFETCH(double, yFit);
        DebugFrameInfo f;
        f.xc = xc;
        f.y_fit_xc = yFit;
        // The integer columns are written as plain decimals, including the 9999999 value and the
        // negative values.
        f.pos_lut = 9999999;
        f.sens = -12;
        f.aese = -32768;
        // A full 512-sample waveform keeps the row at its normal width, so this test only has to
        // check the first seven fields.
        f.waveform = QVector<double>(512, 7.0);
        const QStringList fields = captureRowText(f, 41, 123456).split(QLatin1Char(','));
        QCOMPARE(fields.size(), 519);
        QCOMPARE(fields.at(0), QStringLiteral("41"));
        QCOMPARE(fields.at(1), QStringLiteral("123456"));
        // Fields 4 to 6 are pos_lut, sens and aese, in column order.
        QCOMPARE(fields.mid(4, 3), (QStringList{"9999999", "-12", "-32768"}));
        QTEST(fields.at(2), "xcText");
        QTEST(fields.at(3), "yFitText");
    }

    void rowSamples_data()
    {
        QTest::addColumn<QVector<double>>("waveform");
        QTest::addColumn<QStringList>("samples"); // p0..p511 as written

        // A short waveform still yields 512 sample fields: the 12 missing ones are empty. A whole
        // value such as 12.0 is written as "12", without decimals.
        QVector<double> short500(500, 12.0);
        QStringList s500;
        for (int i = 0; i < 512; ++i)
            s500 << (i < 500 ? QStringLiteral("12") : QString());
        QTest::newRow("500 samples leave 12 empty fields") << short500 << s500;

        // Samples are numbered 0 to 599, so only those past index 511 are dropped and the rest
        // appear as "0" to "511".
        QVector<double> long600(600);
        QStringList s600;
        for (int i = 0; i < 600; ++i)
            long600[i] = i;
        for (int i = 0; i < 512; ++i)
            s600 << QString::number(i);
        QTest::newRow("600 samples write p0..p511 only") << long600 << s600;

        // Samples become 32-bit integers by truncation toward zero: 4095.9 → 4095, -3.7 → -3,
        // 0.999 → 0, and NaN → 0. 1e12, which lies above the qint32 range, becomes the largest
        // qint32.
        QVector<double> trunc(512, 0.0);
        trunc[0] = 4095.9;
        trunc[1] = -3.7;
        trunc[2] = 0.999;
        trunc[3] = std::numeric_limits<double>::quiet_NaN();
        trunc[4] = 1e12;
        QStringList sTrunc{"4095", "-3", "0", "0", QString::number(std::numeric_limits<qint32>::max())};
        for (int i = 5; i < 512; ++i)
            sTrunc << QStringLiteral("0");
        QTest::newRow("truncation toward zero, out-of-range kept in 32 bits") << trunc << sTrunc;

        // An empty waveform still gives 512 empty fields, so the row keeps 519 fields.
        QStringList empty;
        for (int i = 0; i < 512; ++i)
            empty << QString();
        QTest::newRow("no samples") << QVector<double>() << empty;
    }
    void rowSamples()
    {
        QFETCH(QVector<double>, waveform);
        QFETCH(QStringList, samples);
        DebugFrameInfo f;
        f.waveform = waveform;
        const QStringList fields = captureRowText(f, 0, 0).split(QLatin1Char(','));
        QCOMPARE(fields.size(), 519);
        // mid(7) skips the seven fixed fields and leaves p0 onward.
        QCOMPARE(fields.mid(7), samples);
    }
};

QTEST_GUILESS_MAIN(tst_CaptureCsvFormat)
#include "tst_CaptureCsvFormat.moc"
