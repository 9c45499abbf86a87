#pragma once

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

// The Latin words in a line meant for the user: what is left once figures are taken out (hex
// values, digests, raw frames, numbers, file names) and the names that stay as they are (protocol and format
// names, the sensor's two programs, the test files' extensions). A line in Chinese has none.
inline QStringList latinWords(const QString &line)
{
    static const QSet<QString> names{QStringLiteral("SHA256"), QStringLiteral("HTTP"),  QStringLiteral("JSON"),
                                     QStringLiteral("LUT"),    QStringLiteral("CRC"),   QStringLiteral("CRC32"),
                                     QStringLiteral("HEX"),    QStringLiteral("ACK"),   QStringLiteral("bootloader"),
                                     QStringLiteral("loader"), QStringLiteral("user"),  QStringLiteral("hex"),
                                     QStringLiteral("bin"),    QStringLiteral("fw")};
    static const QRegularExpression fileName(QStringLiteral("[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*\\.[A-Za-z][A-Za-z0-9]*"));
    static const QRegularExpression prefixedHex(QStringLiteral("0[xX][0-9A-Fa-f]+"));
    static const QRegularExpression figure(QStringLiteral("\\b[0-9A-Fa-f]*[0-9][0-9A-Fa-f]*\\b"));
    static const QRegularExpression word(QStringLiteral("[A-Za-z][A-Za-z0-9]*"));
    QString rest = line;
    rest.remove(fileName);
    rest.remove(prefixedHex);
    rest.remove(figure);
    QStringList out;
    for (auto it = word.globalMatch(rest); it.hasNext();) {
        const QString w = it.next().captured(0);
        if (!names.contains(w))
            out << w;
    }
    return out;
}
