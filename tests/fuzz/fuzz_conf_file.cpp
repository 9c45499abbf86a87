// conf.ini: whatever the file holds, the settings stay within their promises; a file written by a
// person (any key case, blanks, comments, sections, CRLF) gives back exactly the values written.
#include "FuzzSupport.h"
#include "FuzzTempFile.h"

#include "common/AppConfig.h"
#include "common/ConfFile.h"
#include "common/Logger.h"
#include "device/BootloaderSettings.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

void quietLog()
{
    // Malformed values are logged as warnings; a million of them need not reach the disk.
    static const bool done = [] {
        Logger::instance().init(writeFuzzScratchFile(QStringLiteral("quiet.ini"), "log_level=error\n"));
        return true;
    }();
    Q_UNUSED(done);
}

void checkSettings(const QString &path)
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
    const QByteArray tag = bootForceTag();
    FUZZ_REQUIRE(tag.size() == 4, QStringLiteral("force tag of %1 bytes").arg(tag.size()));
    for (char c : tag)
        FUZZ_REQUIRE(quint8(c) >= 0x20 && quint8(c) < 0x7F, QStringLiteral("force tag not printable ASCII"));
}

QString keyName(FuzzInput &in)
{
    static const QStringList known = {"model", "loader_ver", "user_ver", "measure_range", "direction",
                                      "brand", "log_level", "boot_jump_guard", "boot_force_tag"};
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

} // namespace

void checkConfFile(const QByteArray &input)
{
    quietLog();
    FuzzInput in(input);
    if (in.byte() % 2 == 0) {
        checkSettings(writeFuzzScratchFile(QStringLiteral("conf.ini"), in.rest()));
        return;
    }

    QHash<QString, QString> expected; // top-level keys, lower case, the last one written wins
    QByteArray text;
    if (in.flag())
        text.append("\xEF\xBB\xBF");
    bool topLevel = true;
    while (!in.atEnd()) {
        const QString eol = in.flag() ? QStringLiteral("\r\n") : QStringLiteral("\n");
        QString line;
        switch (in.byte() % 6) {
        case 0:
            line = (in.flag() ? QStringLiteral("; ") : QStringLiteral("# ")) + valueText(in);
            break;
        case 1:
            topLevel = in.flag();
            line = topLevel ? (in.flag() ? QStringLiteral("[general]") : QStringLiteral("[General]"))
                            : QStringLiteral("[serial]");
            break;
        default: {
            const QString key = keyName(in);
            const QString value = valueText(in);
            line = QStringLiteral("%1%2%3=%4%5").arg(in.flag() ? QStringLiteral("  ") : QString(), key,
                                                     in.flag() ? QStringLiteral(" ") : QString(), in.flag() ? QStringLiteral(" ") : QString(),
                                                     value);
            if (topLevel)
                expected.insert(key.toLower(), value);
            break;
        }
        }
        text.append((line + eol).toUtf8());
    }
    const QString path = writeFuzzScratchFile(QStringLiteral("conf.ini"), text);
    const ConfFile conf = ConfFile::read(path);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        FUZZ_REQUIRE(conf.contains(it.key().toUpper()), QStringLiteral("key %1 lost").arg(it.key()));
        FUZZ_REQUIRE(conf.value(it.key()) == it.value(),
                     QStringLiteral("key %1 gave '%2', written '%3'").arg(it.key(), conf.value(it.key()), it.value()));
    }
    for (const QString &key : {"model", "brand", "measure_range", "direction"}) {
        if (!expected.contains(key))
            FUZZ_REQUIRE(!conf.contains(key), QStringLiteral("key %1 found outside the top level").arg(key));
    }
    checkSettings(path);
}

ZOR_FUZZ_TARGET(checkConfFile)
