#include "common/ConfFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

// A name written with look-alike letters ("Ｇeneral" with a full-width G) that reads as the
// top-level section once they are folded: the writer meant it, the INI reader does not see it.
bool looksLikeTopLevelSection(const QString &name)
{
    const QString folded = name.normalized(QString::NormalizationForm_KC).trimmed();
    return folded != name && isTopLevelSection(folded);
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

    // Where the lines read stand: at the top level, in another section, or under a damaged header
    // (a zero byte in it, or no closing "]": its section is unknown), with that header's line
    // number and what is wrong with it.
    enum class Section { TopLevel, Other, Damaged };
    Section section = Section::TopLevel;
    int damagedHeader = 0;
    QString damage;
    // The whole file is decoded, zero bytes included, so that a damaged line spoils nothing but
    // what it may have held.
    static const QRegularExpression lineEnds(QStringLiteral("\\r\\n|\\r|\\n"));
    const QStringList lines = QString::fromUtf8(bytes.constData(), bytes.size()).split(lineEnds);
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const bool damaged = lines.at(i).contains(QChar(0));
        const QString line = QString(lines.at(i)).remove(QChar(0)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const int close = line.indexOf(QLatin1Char(']'));
            const QString name = close > 0 ? line.mid(1, close - 1).trimmed() : QString();
            if (damaged || close < 0 || looksLikeTopLevelSection(name)) {
                section = Section::Damaged;
                damagedHeader = lineNo;
                damage = damaged    ? QStringLiteral("holds a zero byte")
                         : close < 0 ? QStringLiteral("has no closing ']'")
                                     : QStringLiteral("is written with look-alike (full-width) letters");
            } else {
                section = isTopLevelSection(name) ? Section::TopLevel : Section::Other;
            }
            continue;
        }
        // A line that is no key line hides whatever key it was meant to set: it is named, not
        // read (its text is not quoted: it may hold a value such as a token).
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) {
            conf.dropped << QStringLiteral("config line %1 ignored: it has no '=' (a key line is written key=value)")
                                .arg(lineNo);
            continue;
        }
        const QString key = line.left(eq).trimmed().toLower();
        if (key.isEmpty()) {
            conf.dropped << QStringLiteral("config line %1 ignored: it has no key before its '='").arg(lineNo);
            continue;
        }
        if (section == Section::Other)
            continue;
        if (damaged) {
            conf.dropped << QStringLiteral("config key %1 at line %2 ignored: the line holds a zero byte")
                                .arg(key, QString::number(lineNo));
        } else if (section == Section::Damaged) {
            conf.dropped << QStringLiteral("config key %1 at line %2 ignored: its section header at line %3 %4")
                                .arg(key, QString::number(lineNo), QString::number(damagedHeader), damage);
        } else {
            conf.values.insert(key, unquoted(line.mid(eq + 1).trimmed()));
        }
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
