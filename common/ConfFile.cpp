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

// A character that shows nothing (a zero-width space, a joiner, a byte-order mark inside the text).
bool isInvisible(QChar c)
{
    return c.category() == QChar::Other_Format;
}

// The text as a person reads it: invisible characters dropped, full-width letters folded.
QString folded(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!isInvisible(c))
            out.append(c);
    }
    return out.normalized(QString::NormalizationForm_KC).trimmed();
}

// Greek, Cyrillic or accented Latin letters beside ASCII letters ("Gеneral" with a Cyrillic е): a
// name that reads as another to a person.
bool mixesScripts(const QString &name)
{
    bool ascii = false;
    bool other = false;
    for (const QChar c : name) {
        if (!c.isLetter())
            continue;
        if (c.unicode() < 0x80)
            ascii = true;
        else if (c.unicode() < 0x0530) // Latin with marks, Greek, Cyrillic
            other = true;
    }
    return ascii && other;
}

// What is wrong with a section header's name, empty when nothing is. A name written with
// look-alike letters ("Ｇeneral" with a full-width G, "Gеneral" with a Cyrillic е) or holding an
// invisible character may be meant as the top-level section; the INI reader does not see it so.
QString headerNameFlaw(const QString &name)
{
    for (const QChar c : name) {
        if (isInvisible(c))
            return QStringLiteral("holds an invisible character");
    }
    const QString plain = folded(name);
    if (plain != name && isTopLevelSection(plain))
        return QStringLiteral("is written with look-alike (full-width) letters");
    if (mixesScripts(plain))
        return QStringLiteral("mixes letters of other scripts with Latin ones");
    return QString();
}

// A key is written with ASCII letters, digits, "_", "-" and "." only. Anything else before the
// "=" ("prov_token Qx/Se…=" with the "=" forgotten and base64 padding supplying one,
// "prov_token: Qx…==") means the line is no key line, and its text may hold a value.
bool isKeyName(const QString &key)
{
    for (const QChar c : key) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
                        || u == '-' || u == '.';
        if (!ok)
            return false;
    }
    return !key.isEmpty();
}

// Why a line whose text before its "=" is no key name is ignored.
const QString kNoKeyName = QStringLiteral(
    "its text before the '=' is no key (a key is written with letters, digits and '_' only: key=value)");

} // namespace

const QStringList &ConfFile::knownKeys()
{
    static const QStringList keys = {
        QStringLiteral("model"),         QStringLiteral("loader_ver"),         QStringLiteral("user_ver"),
        QStringLiteral("measure_range"), QStringLiteral("direction"),          QStringLiteral("brand"),
        QStringLiteral("log_level"),     QStringLiteral("debug_log_on_safety_ctrl"),
        QStringLiteral("prov_base_url"), QStringLiteral("prov_token"),         QStringLiteral("collector_base_url"),
        QStringLiteral("collector_token"), QStringLiteral("boot_jump_guard"), QStringLiteral("boot_force_tag"),
    };
    return keys;
}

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
            const QString flaw = damaged ? QStringLiteral("holds a zero byte")
                                 : close < 0 ? QStringLiteral("has no closing ']'")
                                             : headerNameFlaw(name);
            if (!flaw.isEmpty()) {
                section = Section::Damaged;
                damagedHeader = lineNo;
                damage = flaw;
            } else {
                section = isTopLevelSection(name) ? Section::TopLevel : Section::Other;
            }
            continue;
        }
        // A warning names the line, and the key only when it is one this program reads: any other
        // text of the line may be a value (a token whose "=" was forgotten), so none is quoted.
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
        if (section == Section::Other) {
            if (!isKeyName(key))
                conf.dropped << QStringLiteral("config line %1 ignored: %2").arg(QString::number(lineNo), kNoKeyName);
            continue;
        }
        // A key written with look-alike or invisible characters ("ｍodel") is named as the key it
        // reads as; any other flawed key is named by its line alone.
        const QString lookAlike = isKeyName(key) ? QString() : folded(key);
        const QString named = isKeyName(key) && knownKeys().contains(key) ? key
                              : knownKeys().contains(lookAlike)            ? lookAlike
                                                                           : QString();
        const auto drop = [&](const QString &reason) {
            conf.dropped << (named.isEmpty() ? QStringLiteral("config line %1 ignored: %2").arg(QString::number(lineNo), reason)
                                             : QStringLiteral("config key %1 at line %2 ignored: %3")
                                                   .arg(named, QString::number(lineNo), reason));
        };
        if (damaged) {
            drop(QStringLiteral("the line holds a zero byte"));
        } else if (section == Section::Damaged) {
            drop(QStringLiteral("its section header at line %1 %2").arg(QString::number(damagedHeader), damage));
        } else if (!named.isEmpty() && named != key) {
            drop(QStringLiteral("the key is written with look-alike (full-width) or invisible characters"));
        } else if (!isKeyName(key)) {
            drop(kNoKeyName);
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
