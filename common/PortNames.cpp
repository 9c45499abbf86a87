#include "common/PortNames.h"

#include <QRegularExpression>
#include <QSerialPortInfo>

namespace {

struct NumberedName
{
    bool hasNumber = false;
    QString prefix;
    int number = 0;
};

NumberedName splitName(const QString &name)
{
    static const QRegularExpression digits(QStringLiteral("([0-9]+)"));
    NumberedName out;
    const QRegularExpressionMatch m = digits.match(name);
    if (!m.hasMatch())
        return out;
    out.hasNumber = true;
    out.prefix = name.left(m.capturedStart(1));
    bool ok = false;
    const int value = m.captured(1).toInt(&ok, 10);
    out.number = ok ? value : 0;
    return out;
}

} // namespace

bool portNameLess(const QString &a, const QString &b)
{
    const NumberedName na = splitName(a);
    const NumberedName nb = splitName(b);
    if (na.hasNumber && nb.hasNumber && na.prefix.compare(nb.prefix, Qt::CaseInsensitive) == 0)
        return na.number < nb.number;
    return QString::localeAwareCompare(a, b) < 0;
}

QStringList sortedPortNames(const QStringList &names)
{
    QStringList out;
    for (const QString &name : names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    // Mixing numeric and collation comparisons does not give a strict weak order for every set
    // of names (a collation that skips punctuation can make three names form a cycle), and
    // std::sort may then run past the ends of the range. This insertion sort stays within
    // bounds for any comparison; port lists are short.
    for (int i = 1; i < out.size(); ++i) {
        for (int j = i; j > 0 && portNameLess(out.at(j), out.at(j - 1)); --j)
            out.swapItemsAt(j, j - 1);
    }
    return out;
}

QStringList availablePortNames()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        names.append(info.portName());
    return sortedPortNames(names);
}
