#include "common/ConfFile.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString unquoted(const QString &text)
{
    if (text.size() < 2 || !text.startsWith(QLatin1Char('"')) || !text.endsWith(QLatin1Char('"')))
        return text;
    QString out;
    out.reserve(text.size() - 2);
    for (int i = 1; i < text.size() - 1; ++i) {
        QChar c = text.at(i);
        if (c == QLatin1Char('\\') && i + 1 < text.size() - 1)
            c = text.at(++i);
        out.append(c);
    }
    return out;
}

bool isTopLevelSection(const QString &name)
{
    return name.isEmpty() || name.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0;
}

} // namespace

ConfFile ConfFile::read(const QString &path)
{
    ConfFile conf;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir())
        return conf;
    conf.fileExists = true;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return conf;
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);

    bool topLevel = true;
    // The whole file is decoded, zero bytes included: a line holding one is no key=value pair
    // and is skipped, and the lines after it are still read.
    const QStringList lines = QString::fromUtf8(bytes.constData(), bytes.size()).split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        if (raw.contains(QChar(0)))
            continue;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const int close = line.indexOf(QLatin1Char(']'));
            topLevel = close > 0 && isTopLevelSection(line.mid(1, close - 1).trimmed());
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || !topLevel)
            continue;
        const QString key = line.left(eq).trimmed().toLower();
        if (!key.isEmpty())
            conf.values.insert(key, unquoted(line.mid(eq + 1).trimmed()));
    }
    return conf;
}

bool ConfFile::contains(const QString &key) const
{
    return values.contains(key.toLower());
}

QString ConfFile::value(const QString &key, const QString &fallback) const
{
    const auto it = values.constFind(key.toLower());
    return it == values.constEnd() ? fallback : it.value();
}
