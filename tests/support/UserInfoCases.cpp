#include "support/UserInfoCases.h"

#include "support/TestHttpsServer.h"

#include <QtTest>

void addUserInfoRows()
{
    // An address that does not parse takes the user name for its host: a name under .invalid
    // never resolves, so those requests fail at once wherever the tests run.
    QTest::addColumn<QByteArray>("userInfo");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<bool>("reachesHost");
    QTest::newRow("plain") << QByteArray("zor.invalid:Qx-Secret") << true << true;
    QTest::newRow("blank") << QByteArray("zor.invalid:Qx Secret") << true << true;
    QTest::newRow("blank encoded") << QByteArray("zor.invalid:Qx%20Secret") << true << true;
    QTest::newRow("hash") << QByteArray("zor.invalid:Qx#Secret") << false << false;
    QTest::newRow("slash") << QByteArray("zor.invalid:Qx/Secret") << false << false;
    QTest::newRow("question mark") << QByteArray("zor.invalid:Qx?Secret") << false << false;
    QTest::newRow("at sign") << QByteArray("zor.invalid:Qx@Secret") << false << false;
    QTest::newRow("at sign encoded") << QByteArray("zor.invalid:Qx%40Secret") << true << true;
    QTest::newRow("hash, slash, question mark encoded") << QByteArray("zor.invalid:Qx%23%2F%3FSecret") << true << true;
    QTest::newRow("non-ASCII") << QByteArray("zor.invalid:Qx\xe5\xaf\x86\xc3\xa4Secret") << true << true;
    QTest::newRow("non-ASCII and at sign encoded") << QByteArray("zor.invalid:Qx\xe5\xaf\x86%40Secret") << true << true;
    QTest::newRow("non-ASCII encoded") << QByteArray("zor.invalid:Qx%E5%AF%86%C3%A4Secret") << true << true;
    // A password that begins with "/", "?" or "#", or with digits and then one of them, parses:
    // the user name becomes the host, the digits its port, and the rest goes into the path,
    // query or fragment. The request goes to the user name, never to the host after the "@".
    QTest::newRow("slash first") << QByteArray("zor.invalid:/Qx-Secret") << true << false;
    QTest::newRow("question mark first") << QByteArray("zor.invalid:?Qx-Secret") << true << false;
    QTest::newRow("hash first") << QByteArray("zor.invalid:#Qx-Secret") << true << false;
    QTest::newRow("digits, then slash") << QByteArray("zor.invalid:123/Qx-Secret") << true << false;
    QTest::newRow("digits, then question mark") << QByteArray("zor.invalid:123?Qx-Secret") << true << false;
    QTest::newRow("digits, then hash") << QByteArray("zor.invalid:123#Qx-Secret") << true << false;
}

QByteArray withUserInfo(const QString &base, const QByteArray &userInfo)
{
    QByteArray out = base.toUtf8();
    const int host = out.indexOf("://") + 3;
    return out.insert(host, userInfo + '@');
}

QStringList passwordTraces(const QString &text)
{
    // "Qx", the head of every password above, stands on its own wherever a password or a part of
    // it is shown: the characters around it are separators, blanks, escapes or non-ASCII. Random
    // names (temporary folders, an echoed multipart boundary) hold "Qx" by chance, now and then,
    // inside a run of letters and digits: that is no trace. The boundary is left out whole, as
    // it may also hold "/" and "+".
    static const QRegularExpression boundary(QStringLiteral("boundary=\"?[^\";\\s]*\"?"));
    static const QRegularExpression head(QStringLiteral("(?<![A-Za-z0-9])Qx(?![A-Za-z0-9])"));
    QString scanned = text;
    scanned.remove(boundary);
    QStringList found;
    if (scanned.contains(head))
        found << QStringLiteral("Qx");
    for (const QString &mark : {QStringLiteral("Secret"), QStringLiteral("\u5bc6")})
        if (scanned.contains(mark))
            found << mark;
    return found;
}

void addEchoRows()
{
    QTest::addColumn<QByteArray>("userInfo");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("basic");
    QTest::newRow("Basic after a challenge")
        << QByteArray("zor.invalid:Qx-Secret") << QByteArray("tok-123") << QByteArray("zor.invalid:Qx-Secret").toBase64();
    // Basic credentials go in UTF-8.
    QTest::newRow("Basic after a challenge, non-ASCII password")
        << QByteArray("zor:Qx%C3%A4Secret") << QByteArray("tok-123") << QByteArray("zor:Qx\xc3\xa4Secret").toBase64();
    QTest::newRow("Basic, password outside Latin-1")
        << QByteArray("zor:Qx%E5%AF%86%C3%A4Secret") << QByteArray("tok-123")
        << QByteArray("zor:Qx\xe5\xaf\x86\xc3\xa4Secret").toBase64();
    QTest::newRow("Basic, user name only") << QByteArray("Qx-Secret-User") << QByteArray("tok-123")
                                           << QByteArray("Qx-Secret-User:").toBase64();
    QTest::newRow("bearer token") << QByteArray() << QByteArray("Qx-Bearer-Secret") << QByteArray();
    QTest::newRow("bearer token with blanks") << QByteArray() << QByteArray(" Qx Bearer Secret ") << QByteArray();
    // "127.0.0.1:<port>/Qx-Secret" parses as host and port, with the rest in the path.
    QTest::newRow("password in the path") << QByteArray("127.0.0.1:%1/Qx-Secret") << QByteArray("tok-123")
                                          << QByteArray();
}

QByteArray echoBaseAddress(const QString &base, quint16 port, QByteArray userInfo)
{
    if (userInfo.isEmpty())
        return base.toUtf8();
    return withUserInfo(base, userInfo.replace("%1", QByteArray::number(port)));
}

QByteArray echoRealm(const QByteArray &basic)
{
    return basic.isEmpty() ? QByteArray() : QByteArray("zor");
}

QByteArray echoedAuthorization(const QByteArray &basic, const QByteArray &token)
{
    // The server reads header values without the blanks around them.
    return basic.isEmpty() ? (QByteArray("Bearer ") + token).trimmed() : QByteArray("Basic ") + basic;
}

QStringList echoedSecretTraces(const QString &text, const QByteArray &basic, const QByteArray &token)
{
    QStringList found = passwordTraces(text);
    if (!basic.isEmpty() && text.contains(QString::fromLatin1(basic)))
        found << QStringLiteral("Basic credentials");
    if (text.contains(QString::fromLatin1(token.trimmed())))
        found << QStringLiteral("token");
    return found;
}

namespace {

// The text with every character but letters and digits as an HTML decimal reference ("&#64;").
QByteArray htmlDecimal(const QByteArray &text)
{
    QByteArray out;
    for (const uint c : QString::fromUtf8(text).toUcs4()) {
        if (c < 0x80 && QChar(c).isLetterOrNumber())
            out += char(c);
        else
            out += "&#" + QByteArray::number(c) + ";";
    }
    return out;
}

// The text as references without their ";" ("&#64Se", "&#x40Se"), as careless servers write
// them: one piece per character, a reference for every character but letters and digits.
QList<QByteArray> bareReferencePieces(const QByteArray &text, bool hex)
{
    QList<QByteArray> pieces;
    for (const uint c : QString::fromUtf8(text).toUcs4()) {
        if (c < 0x80 && QChar(c).isLetterOrNumber())
            pieces << QByteArray(1, char(c));
        else
            pieces << (hex ? "&#x" + QByteArray::number(c, 16).toUpper() : "&#" + QByteArray::number(c));
    }
    return pieces;
}

bool isBareReferenceEncoding(const QByteArray &encoding)
{
    return encoding == "cut html bare" || encoding == "cut html hex bare";
}

// Where a bare-reference encoding cuts: one letter or digit after the last reference that stands
// at least four characters into the secret (between characters start and end of the text), so
// that the cut text ends in "…&#64S": the reference is whole, the letter after it is text.
int bareReferenceCutPoint(const QByteArray &text, const QByteArray &encoding, int start, int end)
{
    const QList<QByteArray> pieces = bareReferencePieces(text, encoding == "cut html hex bare");
    const int first = QString::fromUtf8(text.left(start)).toUcs4().size();
    const int last = QString::fromUtf8(text.left(end)).toUcs4().size();
    int cutAfter = -1;
    for (int i = first + 4; i < last && i < pieces.size(); ++i) {
        if (pieces.at(i).size() == 1 && pieces.at(i - 1).startsWith("&#"))
            cutAfter = i;
    }
    if (cutAfter < 0)
        cutAfter = qMin(pieces.size() - 1, first + qMax(4, (last - first) / 2));
    int size = 0;
    for (int i = 0; i <= cutAfter; ++i)
        size += pieces.at(i).size();
    return size;
}

// The encoding a cut encoding cuts ("cut percent" cuts "percent"), written out whole.
QByteArray uncutEcho(const QByteArray &text, const QByteArray &encoding)
{
    if (encoding == "cut character")
        return text;
    if (encoding == "cut surrogate")
        return encodedEcho(text, "json escapes");
    if (encoding == "cut html")
        return htmlDecimal(text);
    if (isBareReferenceEncoding(encoding))
        return bareReferencePieces(text, encoding == "cut html hex bare").join();
    if (encoding == "cut percent lower") {
        const QByteArray upper = text.toPercentEncoding();
        QByteArray out = upper;
        for (int i = 0; i + 2 < upper.size(); ++i) {
            if (upper.at(i) == '%') {
                out[i + 1] = char(tolower(upper.at(i + 1)));
                out[i + 2] = char(tolower(upper.at(i + 2)));
            }
        }
        return out;
    }
    return text.toPercentEncoding();
}

// Where a cut encoding cuts the whole text: inside the last piece of the secret's encoding that
// stands at least four characters into it (a character's bytes, a surrogate pair's escapes, a
// reference, a percent escape), or in its middle when it has none. The secret is the decoded
// Basic credentials after "credentials ", or else the value after the scheme word.
int echoCutPoint(const QByteArray &text, const QByteArray &encoding)
{
    const QByteArray whole = uncutEcho(text, encoding);
    int start = text.indexOf("credentials ");
    int end = text.size();
    if (start >= 0) {
        start += 12;
    } else {
        start = text.indexOf(' ', text.indexOf("Authorization: ") + 15) + 1;
        end = start > 0 ? text.indexOf(' ', start) : -1;
        if (start <= 0 || end <= start)
            return whole.size();
    }
    if (isBareReferenceEncoding(encoding))
        return bareReferenceCutPoint(text, encoding, start, end);
    const int from = uncutEcho(text.left(start), encoding).size();
    const int to = uncutEcho(text.left(end), encoding).size();
    QByteArray mark = encoding == "cut character" ? QByteArray() : encoding == "cut html" ? QByteArray("&#")
                      : encoding == "cut surrogate"                 ? QByteArray("\\u")
                                                                    : QByteArray("%");
    for (int at = to - 1; at >= from + 4; --at) {
        if (mark.isEmpty() && quint8(whole.at(at)) >= 0xC0)
            return at + 1; // after the lead byte
        if (mark.isEmpty() || !whole.mid(at).startsWith(mark))
            continue;
        if (encoding == "cut surrogate") {
            // The high half of a pair: cut inside the low half's escape ("\\udd1").
            const QByteArray unit = whole.mid(at + 2, 4).toLower();
            if (unit.startsWith("d8") || unit.startsWith("d9") || unit.startsWith("da") || unit.startsWith("db"))
                return at + 6 + 5;
            if (unit.startsWith("dc") || unit.startsWith("dd") || unit.startsWith("de") || unit.startsWith("df"))
                continue;
            return at + 4; // "\\u00"
        }
        return at + (encoding == "cut html" ? 3 : 2); // "&#5", "%E"
    }
    return from + qMax(4, (to - from) / 2);
}

} // namespace

bool echoedInReason(const QByteArray &encoding)
{
    return encoding.startsWith("reason");
}

bool echoCutInside(const QByteArray &encoding)
{
    return encoding.startsWith("cut ");
}

bool echoOnlyDecodedCredentials(const QByteArray &encoding)
{
    return echoCutInside(encoding) || encoding == "reason utf-8" || encoding == "latin-1 read";
}

QByteArray echoShownUpTo(const QByteArray &text, const QByteArray &encoding, int shownChars)
{
    const QByteArray whole = uncutEcho(text, encoding);
    const QString shown = QString::fromUtf8(whole.left(echoCutPoint(text, encoding)));
    return QString::fromUtf8(whole).mid(qMax(0, shown.size() - shownChars)).toUtf8();
}

QByteArray encodedEcho(const QByteArray &text, const QByteArray &encoding)
{
    if (echoCutInside(encoding))
        return uncutEcho(text, encoding).left(echoCutPoint(text, encoding));
    if (encoding == "latin-1 read")
        return QString::fromLatin1(text).toUtf8();
    const auto json = [](const QByteArray &bytes, bool everyMark) {
        QByteArray out;
        for (const QChar c : QString::fromUtf8(bytes)) {
            const ushort u = c.unicode();
            if (u > 0x7E || (everyMark && !c.isLetterOrNumber()))
                out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
            else if (u == '/')
                out += everyMark ? "\\u002f" : "\\/";
            else if (u == '"' || u == '\\')
                out += "\\" + QByteArray(1, char(u));
            else
                out += char(u);
        }
        return out;
    };
    if (encoding == "percent")
        return text.toPercentEncoding();
    if (encoding == "form")
        return text.toPercentEncoding(" ").replace(' ', '+');
    if (encoding == "json slash")
        return json(text, false);
    if (encoding == "json escapes")
        return json(text, true);
    if (encoding == "json of percent")
        return json(text.toPercentEncoding(), false);
    if (encoding == "html") {
        QByteArray out;
        for (const char c : text) {
            if (c == '=')
                out += "&#x3D;";
            else if (c == '/')
                out += "&sol;";
            else if (c == '+')
                out += "&#43;";
            else if (c == ':' || c == '@' || c == '%' || c == '-')
                out += "&#" + QByteArray::number(int(uchar(c))) + ";";
            else
                out += c;
        }
        return out;
    }
    if (encoding == "cut") {
        // In the middle of the value after the scheme word ("Basic em9y|...", "Bearer Qx/Se|...").
        const int value = text.indexOf(' ', text.indexOf("Authorization: ") + 15) + 1;
        return value > 0 ? text.left(value + 10) : text;
    }
    return text;
}

void addEncodedEchoRows()
{
    QTest::addColumn<QByteArray>("transport");
    QTest::addColumn<QByteArray>("userInfo");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("encoding");
    const QList<QPair<const char *, QPair<QByteArray, QByteArray>>> secrets = {
        {"password", {"zor:Qx-Secret", "tok-123"}},
        {"non-ASCII password", {"zor:Qx%E5%AF%86%C3%A4Secret", "tok-123"}},
        {"password outside the BMP", {"zor:Qx%F0%9F%98%80Secret%F0%9F%94%91", "tok-123"}},
        {"user name only", {"Qx-Secret-User", "tok-123"}},
        {"encoded at sign", {"zor:Qx%40Secret%2F", "tok-123"}},
        {"token", {QByteArray(), "Qx/Secret+Tok3n=="}},
    };
    for (const char *transport : {"https", "http", "ipv6"}) {
        for (const char *encoding : {"raw", "percent", "form", "json slash", "json escapes", "html", "json of percent",
                                     "cut", "reason", "reason utf-8", "latin-1 read", "cut character", "cut surrogate",
                                     "cut html", "cut html bare", "cut html hex bare", "cut percent",
                                     "cut percent lower"}) {
            for (const auto &secret : secrets) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3")
                                             .arg(QLatin1String(transport), QLatin1String(secret.first), QLatin1String(encoding))))
                    << QByteArray(transport) << secret.second.first << secret.second.second << QByteArray(encoding);
            }
        }
    }
}

QStringList encodedEchoTraces(const QString &text, const QByteArray &userInfo)
{
    QStringList found;
    if (text.contains(QStringLiteral("Secret")) || text.contains(QStringLiteral("Qx/Se"))
        || text.contains(QStringLiteral("Qx-Se")))
        found << QStringLiteral("Secret");
    if (!userInfo.isEmpty()) {
        QByteArray decoded = QByteArray::fromPercentEncoding(userInfo);
        if (!decoded.contains(':'))
            decoded += ':';
        const QString head = QString::fromLatin1(decoded.toBase64().left(8));
        if (text.contains(head))
            found << QStringLiteral("Basic credentials");
    }
    return found;
}

std::unique_ptr<TestHttpsServer> echoServer(const QByteArray &transport, const TestCertificates &certs)
{
    std::unique_ptr<TestHttpsServer> server(transport == "http" ? TestHttpsServer::plainHttp()
                                                                : new TestHttpsServer(certs.serverCert, certs.serverKey));
    const bool listening = transport == "ipv6" ? server->listenLocalIpv6() : server->listenLocal();
    return listening ? std::move(server) : nullptr;
}

void addBasicCredentialRows(const QList<QByteArray> &transports)
{
    QTest::addColumn<QByteArray>("transport");
    QTest::addColumn<QByteArray>("userInfo");
    QTest::addColumn<QByteArray>("credentials");
    for (const QByteArray &transport : transports) {
        const QString name = QString::fromLatin1(transport);
        QTest::newRow(qPrintable(name + QStringLiteral(", password")))
            << transport << QByteArray("zor:Qx-Secret") << QByteArray("zor:Qx-Secret");
        QTest::newRow(qPrintable(name + QStringLiteral(", non-ASCII password")))
            << transport << QByteArray("zor:Qx%E5%AF%86%C3%A4Secret") << QByteArray("zor:Qx\xe5\xaf\x86\xc3\xa4Secret");
        QTest::newRow(qPrintable(name + QStringLiteral(", user name only")))
            << transport << QByteArray("Qx-Secret-User") << QByteArray("Qx-Secret-User:");
    }
}
