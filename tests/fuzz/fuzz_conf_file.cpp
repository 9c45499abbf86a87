// conf.ini: whatever the file holds, the settings stay within their promises and the bootloader
// constants and the log level are the ones its text names (or the defaults); a file written by a
// person (any key case, blanks, comments, sections, LF, CR LF or CR alone) gives back exactly the
// values written, and each line it ignores (a key line without "=", a token line whose "=" was
// forgotten, a key written with full-width letters or a zero-width space, a key under a header
// written with look-alike letters or an invisible character) is named in a warning by its line,
// and by its key only when the program reads that key.
#include "FuzzSupport.h"
#include "FuzzTempFile.h"

#include "common/AppConfig.h"
#include "common/ConfFile.h"
#include "common/Logger.h"
#include "device/BootloaderSettings.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

QString logFolder()
{
    return fuzzScratchPath(QStringLiteral("log"));
}

void quietLog()
{
    // Malformed values are logged as warnings; a million of them need not reach the disk.
    static const QString quiet = [] {
        Logger::instance().setLogDirForTesting(logFolder());
        return writeFuzzScratchFile(QStringLiteral("quiet.ini"), "log_level=error\n");
    }();
    Logger::instance().init(quiet);
}

// The top-level values of the keys checked below, as the file gives them (absent keys absent).
using Values = QHash<QString, QString>;

bool isDigitOf(QChar c, int base, int *value)
{
    const ushort u = c.unicode();
    int v = 99;
    if (u >= '0' && u <= '9')
        v = u - '0';
    else if (u >= 'a' && u <= 'f')
        v = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        v = u - 'A' + 10;
    *value = v;
    return v < base;
}

// The guard the text names: "0x" or "0X" and hexadecimal digits, or decimal digits, with blanks
// around it at most, up to 0xFFFF; anything else keeps the default.
quint16 guardNamed(const Values &values)
{
    if (!values.contains(QStringLiteral("boot_jump_guard")))
        return kDefaultBootJumpGuard;
    QString text = values.value(QStringLiteral("boot_jump_guard")).trimmed();
    int base = 10;
    if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X"))) {
        base = 16;
        text = text.mid(2);
    }
    if (text.isEmpty())
        return kDefaultBootJumpGuard;
    quint32 value = 0;
    for (QChar c : text) {
        int digit = 0;
        if (!isDigitOf(c, base, &digit))
            return kDefaultBootJumpGuard;
        value = value * quint32(base) + quint32(digit);
        if (value > 0xFFFF)
            return kDefaultBootJumpGuard;
    }
    return quint16(value);
}

// The tag the text names: exactly four printable ASCII characters, taken as written.
QByteArray tagNamed(const Values &values)
{
    const QString text = values.value(QStringLiteral("boot_force_tag"));
    if (!values.contains(QStringLiteral("boot_force_tag")) || text.size() != 4)
        return QByteArray(kDefaultBootForceTag);
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return QByteArray(kDefaultBootForceTag);
    }
    return text.toLatin1();
}

// The level word and the detail switch the logger's start line must report.
QString levelNamed(const Values &values)
{
    const QString word = values.value(QStringLiteral("log_level"), QStringLiteral("debug")).trimmed().toLower();
    if (word == QLatin1String("info"))
        return QStringLiteral("INFO");
    if (word == QLatin1String("warning") || word == QLatin1String("warn"))
        return QStringLiteral("WARNING");
    if (word == QLatin1String("error"))
        return QStringLiteral("ERROR");
    return QStringLiteral("DEBUG");
}

QString detailNamed(const Values &values)
{
    if (!values.contains(QStringLiteral("debug_log_on_safety_ctrl")))
        return QStringLiteral("on");
    const QString word = values.value(QStringLiteral("debug_log_on_safety_ctrl")).trimmed().toLower();
    const bool on = word == QLatin1String("1") || word == QLatin1String("true") || word == QLatin1String("yes")
                    || word == QLatin1String("on");
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// The logger started on the file says which level and detail switch it took from it.
void checkLogStart(const QString &path, const Values &values)
{
    const QString wanted = QStringLiteral("logger started, level=%1, protocol_detail=%2").arg(levelNamed(values), detailNamed(values));
    QDir(logFolder()).removeRecursively();
    Logger::instance().setLogDirForTesting(logFolder());
    Logger::instance().init(path);
    QFile log(Logger::instance().currentFilePath());
    const QString written = log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).trimmed() : QString();
    quietLog();
    FUZZ_REQUIRE(written.endsWith(wanted), QStringLiteral("log start '%1', wanted '%2'").arg(written, wanted));
}

void checkSettings(const QString &path, const Values &values)
{
    AppConfig &config = AppConfig::instance();
    config.load(path);
    FUZZ_REQUIRE(config.direction() == QLatin1String("pos") || config.direction() == QLatin1String("neg"),
                 QStringLiteral("direction %1").arg(config.direction()));
    FUZZ_REQUIRE(!config.brand().isEmpty() && config.brand() == config.brand().trimmed(), QStringLiteral("brand"));
    for (const QString &value : {config.model(), config.loaderVer(), config.userVer()})
        FUZZ_REQUIRE(value == value.trimmed(), QStringLiteral("untrimmed value %1").arg(value));

    const ConfFile conf = ConfFile::read(path);
    FUZZ_REQUIRE(conf.exists(), QStringLiteral("written file not found"));
    bool ok = false;
    const int range = conf.value(QStringLiteral("MEASURE_RANGE"), QStringLiteral("0")).trimmed().toInt(&ok);
    FUZZ_REQUIRE(config.measureRange() == (ok ? range : 0), QStringLiteral("measure_range"));

    loadBootloaderSettings(path);
    const quint16 guard = guardNamed(values);
    FUZZ_REQUIRE(bootJumpGuard() == guard, QStringLiteral("guard 0x%1 from '%2', the text names 0x%3")
                                               .arg(bootJumpGuard(), 0, 16)
                                               .arg(values.value(QStringLiteral("boot_jump_guard")))
                                               .arg(guard, 0, 16));
    const QByteArray tag = tagNamed(values);
    FUZZ_REQUIRE(bootForceTag() == tag, QStringLiteral("force tag '%1' from '%2'")
                                            .arg(QString::fromLatin1(bootForceTag()), values.value(QStringLiteral("boot_force_tag"))));
    checkLogStart(path, values);
}

// The values of the checked keys as the reader of the file found them.
Values valuesRead(const QString &path)
{
    const ConfFile conf = ConfFile::read(path);
    Values values;
    for (const QString &key : {"boot_jump_guard", "boot_force_tag", "log_level", "debug_log_on_safety_ctrl"}) {
        if (conf.contains(key))
            values.insert(key, conf.value(key));
    }
    return values;
}

QString keyName(FuzzInput &in)
{
    static const QStringList known = {"model",     "loader_ver",      "user_ver",       "measure_range",
                                      "direction", "brand",           "log_level",      "boot_jump_guard",
                                      "boot_force_tag", "debug_log_on_safety_ctrl", "prov_token", "collector_token",
                                      "prov_base_url", "collector_base_url"};
    QString key = known.at(in.below(known.size()));
    for (int i = 0; i < key.size(); ++i) {
        if (in.flag())
            key[i] = key.at(i).toUpper();
    }
    return key;
}

QString valueText(FuzzInput &in)
{
    QString value = QString::fromUtf8(in.bytes(in.below(12)));
    // One line, no blanks at the ends, no quotes around it (those are the reader's business).
    value.replace(QRegularExpression(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}\\x{85}\\x{0}]")), QStringLiteral("_"));
    value = value.trimmed();
    if (value.startsWith(QLatin1Char('"')))
        value.prepend(QLatin1Char('x'));
    return value;
}

// A value of a shape the keys above take: free text, a decimal or hexadecimal number (also out of
// range, with leading zeros), a word, or four characters.
QString valueFor(FuzzInput &in)
{
    static const QStringList words = {"debug", "info", "warning", "warn", "error", "verbose",
                                      "on", "off", "yes", "true", "0", "1"};
    const quint8 shape = in.byte();
    QString value;
    switch (shape % 5) {
    case 0:
        return valueText(in);
    case 1:
        value = QString::number(in.u32() % 0x20000);
        if (shape & 0x10)
            value.prepend(QLatin1Char('0'));
        return value;
    case 2:
        value = QString::number(in.u32() % 0x20000, 16);
        return ((shape & 0x10) ? QStringLiteral("0X") : QStringLiteral("0x")) + ((shape & 0x20) ? value.toUpper() : value);
    case 3:
        value = words.at(in.below(words.size()));
        for (int i = 0; i < value.size(); ++i) {
            if (in.flag())
                value[i] = value.at(i).toUpper();
        }
        return value;
    default:
        for (int i = 0; i < 4; ++i)
            value.append(QChar(0x20 + in.below(0x5F)));
        value = value.trimmed();
        if (value.startsWith(QLatin1Char('"')))
            value.prepend(QLatin1Char('x'));
        return value;
    }
}

} // namespace

void checkConfFile(const QByteArray &input)
{
    quietLog();
    FuzzInput in(input);
    if (in.byte() % 2 == 0) {
        const QString path = writeFuzzScratchFile(QStringLiteral("conf.ini"), in.rest());
        checkSettings(path, valuesRead(path));
        return;
    }

    QHash<QString, QString> expected; // top-level keys, lower case, the last one written wins
    QStringList warnings;             // what the reader must say of ignored lines, in file order
    QByteArray text;
    if (in.flag())
        text.append("\xEF\xBB\xBF");
    bool topLevel = true;
    int lookAlikeHeader = 0; // the line of a header that reads "General" only to a person
    QString lookAlikeFlaw;   // what the warnings say of it
    for (int lineNo = 1; !in.atEnd(); ++lineNo) {
        static const QString eols[] = {QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral("\r")};
        const QString &eol = eols[in.below(3)];
        QString line;
        switch (in.byte() % 10) {
        case 0:
            line = (in.flag() ? QStringLiteral("; ") : QStringLiteral("# ")) + valueText(in);
            break;
        case 1:
            topLevel = in.flag();
            lookAlikeHeader = 0;
            line = topLevel ? (in.flag() ? QStringLiteral("[general]") : QStringLiteral("[General]"))
                            : QStringLiteral("[serial]");
            break;
        case 6: {
            // A header written with look-alike letters or an invisible character: its keys are
            // ignored, each named by its line (and its key when the program reads it).
            struct LookAlike
            {
                QString header;
                QString flaw;
            };
            static const QString fullWidth = QStringLiteral("is written with look-alike (full-width) letters");
            static const QList<LookAlike> lookAlike = {
                {QStringLiteral("[\uFF27eneral]"), fullWidth},
                {QStringLiteral("[\uFF27\uFF25\uFF2E\uFF25\uFF32\uFF21\uFF2C]"), fullWidth},
                {QStringLiteral("[ gen\uFF45ral ]"), fullWidth},
                {QStringLiteral("[Gen\u200Beral]"), QStringLiteral("holds an invisible character")},
                {QStringLiteral("[G\u0435neral]"), QStringLiteral("mixes letters of other scripts with Latin ones")},
            };
            const LookAlike &chosen = lookAlike.at(in.below(lookAlike.size()));
            line = chosen.header;
            topLevel = false;
            lookAlikeHeader = lineNo;
            lookAlikeFlaw = chosen.flaw;
            break;
        }
        case 7: {
            // A key line without "=" ("brand Acme"): ignored, named by its line.
            line = keyName(in) + QStringLiteral(" ") + valueFor(in).replace(QLatin1Char('='), QLatin1Char('_'));
            warnings << QStringLiteral("config line %1 ignored: it has no '=' (a key line is written key=value)").arg(lineNo);
            break;
        }
        case 8: {
            // A token line whose "=" was forgotten or written as ":", the value's own "=" (base64
            // padding) taken for it, or a key glued to its value: never quoted in a warning.
            const QString key = keyName(in);
            const quint8 shape = in.byte();
            const QString value = QStringLiteral("Qx/Se%1+Tok3n==").arg(in.u32() % 1000);
            static const QString separators[] = {QStringLiteral(" "), QStringLiteral(": "), QStringLiteral(":"),
                                                 QStringLiteral("\t")};
            const bool glued = shape % 5 == 4;
            line = glued ? key + QStringLiteral("Qx") + QString::number(in.u32() % 1000) + QStringLiteral("==")
                         : key + separators[shape % 4] + value;
            const QString at = QString::number(lineNo);
            if (lookAlikeHeader > 0)
                warnings << QStringLiteral("config line %1 ignored: its section header at line %2 %3")
                                .arg(at, QString::number(lookAlikeHeader), lookAlikeFlaw);
            else if (!glued) // a glued key is a key the program does not read: kept, never named
                warnings << QStringLiteral("config line %1 ignored: its text before the '=' is no key (a key is "
                                           "written with letters, digits and '_' only: key=value)")
                                .arg(at);
            break;
        }
        case 9: {
            // A known key written with a full-width letter or a zero-width space: named as the key
            // it reads as, not read.
            const QString key = keyName(in);
            const int at = in.below(key.size());
            QString written = key;
            if (in.flag())
                written[at] = QChar(written.at(at).unicode() - 0x21 + 0xFF01); // full width
            else
                written.insert(at, QChar(0x200B));
            line = written + QStringLiteral("=") + valueFor(in);
            if (lookAlikeHeader > 0 || topLevel)
                warnings << (lookAlikeHeader > 0
                                 ? QStringLiteral("config key %1 at line %2 ignored: its section header at line %3 %4")
                                       .arg(key.toLower(), QString::number(lineNo), QString::number(lookAlikeHeader),
                                            lookAlikeFlaw)
                                 : QStringLiteral("config key %1 at line %2 ignored: the key is written with look-alike "
                                                  "(full-width) or invisible characters")
                                       .arg(key.toLower(), QString::number(lineNo)));
            else
                warnings << QStringLiteral("config line %1 ignored: its text before the '=' is no key (a key is "
                                           "written with letters, digits and '_' only: key=value)")
                                .arg(lineNo);
            break;
        }
        default: {
            const QString key = keyName(in);
            const QString value = valueFor(in);
            line = QStringLiteral("%1%2%3=%4%5").arg(in.flag() ? QStringLiteral("  ") : QString(), key,
                                                     in.flag() ? QStringLiteral(" ") : QString(), in.flag() ? QStringLiteral(" ") : QString(),
                                                     value);
            if (topLevel)
                expected.insert(key.toLower(), value);
            if (lookAlikeHeader > 0)
                warnings << QStringLiteral("config key %1 at line %2 ignored: its section header at line %3 %4")
                                .arg(key.toLower(), QString::number(lineNo), QString::number(lookAlikeHeader),
                                     lookAlikeFlaw);
            break;
        }
        }
        text.append((line + eol).toUtf8());
    }
    const QString path = writeFuzzScratchFile(QStringLiteral("conf.ini"), text);
    const ConfFile conf = ConfFile::read(path);
    FUZZ_REQUIRE(conf.warnings() == warnings, QStringLiteral("warnings '%1', expected '%2'")
                                                  .arg(conf.warnings().join(QLatin1String(" | ")), warnings.join(QLatin1String(" | "))));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        FUZZ_REQUIRE(conf.contains(it.key().toUpper()), QStringLiteral("key %1 lost").arg(it.key()));
        FUZZ_REQUIRE(conf.value(it.key()) == it.value(),
                     QStringLiteral("key %1 gave '%2', written '%3'").arg(it.key(), conf.value(it.key()), it.value()));
    }
    for (const QString &key : {"model", "brand", "measure_range", "direction"}) {
        if (!expected.contains(key))
            FUZZ_REQUIRE(!conf.contains(key), QStringLiteral("key %1 found outside the top level").arg(key));
    }
    Values values;
    for (const QString &key : {"boot_jump_guard", "boot_force_tag", "log_level", "debug_log_on_safety_ctrl"}) {
        if (expected.contains(key))
            values.insert(key, expected.value(key));
    }
    checkSettings(path, values);
}

ZOR_FUZZ_TARGET(checkConfFile)
