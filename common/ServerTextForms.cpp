#include "common/ServerTextForms.h"

#include <QHash>
#include <QRegularExpression>
#include <QTextCodec>

namespace {

// Forms beyond this many are not made: a text that nests encodings this often is no echo.
constexpr int kMaxForms = 96;

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Bytes as text: UTF-8 where they are UTF-8, else Latin-1 (a client that sent Latin-1).
QStringList bytesAsText(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    const QString utf8 = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars == 0)
        return {utf8};
    return {utf8, QString::fromLatin1(bytes)};
}

QStringList percentDecoded(const QString &text)
{
    if (!text.contains(QLatin1Char('%')))
        return {};
    return bytesAsText(QByteArray::fromPercentEncoding(text.toUtf8()));
}

QStringList formDecoded(const QString &text)
{
    if (!text.contains(QLatin1Char('+')))
        return {};
    QString blanks = text;
    blanks.replace(QLatin1Char('+'), QLatin1Char(' '));
    return blanks.contains(QLatin1Char('%')) ? percentDecoded(blanks) : QStringList{blanks};
}

// JSON string escapes, and "\xHH" that some writers use as well.
QStringList jsonDecoded(const QString &text)
{
    if (!text.contains(QLatin1Char('\\')))
        return {};
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') || i + 1 >= text.size()) {
            out.append(c);
            continue;
        }
        const QChar e = text.at(i + 1);
        int digits = e == QLatin1Char('u') ? 4 : e == QLatin1Char('x') ? 2 : 0;
        if (digits > 0) {
            int value = 0;
            bool ok = i + 1 + digits < text.size();
            for (int k = 0; ok && k < digits; ++k) {
                const int d = hexDigit(text.at(i + 2 + k));
                ok = d >= 0;
                value = value * 16 + d;
            }
            if (ok) {
                out.append(QChar(ushort(value))); // surrogate halves pair up in the string
                i += 1 + digits;
            } else {
                out.append(c);
            }
            continue;
        }
        static const QHash<QChar, QChar> simple = {
            {QLatin1Char('"'), QLatin1Char('"')},  {QLatin1Char('\\'), QLatin1Char('\\')},
            {QLatin1Char('/'), QLatin1Char('/')},  {QLatin1Char('\''), QLatin1Char('\'')},
            {QLatin1Char('b'), QChar(8)},          {QLatin1Char('f'), QChar(12)},
            {QLatin1Char('n'), QLatin1Char('\n')}, {QLatin1Char('r'), QLatin1Char('\r')},
            {QLatin1Char('t'), QLatin1Char('\t')},
        };
        const auto it = simple.constFind(e);
        if (it == simple.constEnd()) {
            out.append(c);
            continue;
        }
        out.append(it.value());
        ++i;
    }
    return {out};
}

// A text read as Latin-1 that was written in UTF-8 ("QxÃ¤Secret" for "QxäSecret"): the network
// layer reads a reason phrase so, and a server that read a header so echoes it in its body. Each
// run of characters up to U+00FF is taken as bytes and read again as UTF-8; other characters
// stay.
QStringList latin1ReadAsUtf8(const QString &text)
{
    QString out;
    out.reserve(text.size());
    int i = 0;
    while (i < text.size()) {
        int end = i;
        bool high = false;
        while (end < text.size() && text.at(end).unicode() <= 0xFF) {
            high = high || text.at(end).unicode() >= 0x80;
            ++end;
        }
        if (end == i) {
            out.append(text.at(i++));
            continue;
        }
        if (high)
            out += QString::fromUtf8(text.mid(i, end - i).toLatin1());
        else
            out += text.midRef(i, end - i);
        i = end;
    }
    return out != text ? QStringList{out} : QStringList{};
}

QStringList htmlDecoded(const QString &text)
{
    if (!text.contains(QLatin1Char('&')))
        return {};
    static const QHash<QString, QString> named = {
        {"amp", "&"},    {"lt", "<"},     {"gt", ">"},      {"quot", "\""},  {"apos", "'"},    {"sol", "/"},
        {"plus", "+"},   {"equals", "="}, {"commat", "@"},  {"colon", ":"},  {"num", "#"},     {"quest", "?"},
        {"percnt", "%"}, {"excl", "!"},   {"dollar", "$"},  {"lpar", "("},   {"rpar", ")"},    {"ast", "*"},
        {"comma", ","},  {"period", "."}, {"semi", ";"},    {"lowbar", "_"}, {"hyphen", "-"},  {"dash", "-"},
        {"tilde", "~"},  {"Hat", "^"},    {"grave", "`"},   {"verbar", "|"}, {"bsol", "\\"},   {"lsqb", "["},
        {"rsqb", "]"},   {"lcub", "{"},   {"rcub", "}"},    {"nbsp", " "},   {"auml", "\u00e4"}, {"Auml", "\u00c4"},
        {"ouml", "\u00f6"}, {"Ouml", "\u00d6"}, {"uuml", "\u00fc"}, {"Uuml", "\u00dc"}, {"szlig", "\u00df"},
        {"NewLine", "\n"}, {"Tab", "\t"},
    };
    // "&" and a decimal (up to 7 digits) or hexadecimal (up to 6) number after "#", or a name of
    // 2 to 8 letters, then ";" when there is one. Read by hand: a text full of references costs
    // no more than its length.
    QString out;
    int last = 0;
    const int size = text.size();
    for (int at = text.indexOf(QLatin1Char('&')); at >= 0 && at < size; at = text.indexOf(QLatin1Char('&'), at + 1)) {
        int end = at + 1;
        QString replacement;
        if (end < size && text.at(end) == QLatin1Char('#')) {
            ++end;
            const bool hex = end < size && (text.at(end) == QLatin1Char('x') || text.at(end) == QLatin1Char('X'));
            if (hex)
                ++end;
            const int digitsFrom = end;
            const int maxDigits = hex ? 6 : 7;
            uint code = 0;
            while (end < size && end - digitsFrom < maxDigits) {
                const int d = hexDigit(text.at(end));
                if (d < 0 || (!hex && d > 9))
                    break;
                code = code * (hex ? 16 : 10) + uint(d);
                ++end;
            }
            if (end == digitsFrom)
                continue;
            if (code > 0 && code <= 0x10FFFF)
                replacement = QString::fromUcs4(&code, 1);
        } else {
            while (end < size && end - at - 1 < 8 && text.at(end).unicode() < 0x80 && text.at(end).isLetter())
                ++end;
            if (end - at - 1 < 2)
                continue;
            replacement = named.value(text.mid(at + 1, end - at - 1));
        }
        if (end < size && text.at(end) == QLatin1Char(';'))
            ++end;
        if (replacement.isEmpty())
            continue;
        out += text.midRef(last, at - last);
        out += replacement;
        last = end;
        at = end - 1;
    }
    if (last == 0)
        return {};
    out += text.midRef(last);
    return {out};
}

} // namespace

QStringList serverTextForms(const QString &text, int maxDepth, TextEnd end)
{
    const QString first = end == TextEnd::CutOff ? withoutCutEnd(text) : text;
    QStringList forms{first};
    QStringList generation{first};
    for (int depth = 0; depth < maxDepth && !generation.isEmpty(); ++depth) {
        QStringList next;
        for (const QString &form : generation) {
            for (const auto decode : {percentDecoded, formDecoded, jsonDecoded, htmlDecoded, latin1ReadAsUtf8}) {
                for (QString decoded : decode(form)) {
                    if (end == TextEnd::CutOff)
                        decoded = withoutCutEnd(decoded);
                    if (forms.size() >= kMaxForms)
                        return forms;
                    if (!forms.contains(decoded)) {
                        forms.append(decoded);
                        next.append(decoded);
                    }
                }
            }
        }
        generation = next;
    }
    return forms;
}

QString withoutCutEnd(const QString &text)
{
    // An escape or reference its end cut short: "%", "%4", "\", "\u00", "\x3", "&", "&#5", "&#x3", "&am".
    // A reference ends where its digits (or letters) end: the letters after "&#64" without its
    // ";" ("&#64Se") are text, and the reference before them is whole.
    static const QRegularExpression cutEscape(QStringLiteral(
        "(%[0-9A-Fa-f]?|\\\\(u[0-9A-Fa-f]{0,3}|x[0-9A-Fa-f]?)?|&(#([0-9]{0,7}|[xX][0-9A-Fa-f]{0,6}))?|&[A-Za-z]{1,8})\\z"));
    // Once: what stands before the cut piece is whole (stripping again would take a whole
    // reference in front of it, and with it a head of a secret).
    // The longest cut piece is nine characters long: only the end is looked at, so that a long
    // text costs no more than a short one.
    QString out = text;
    const QRegularExpressionMatch cut = cutEscape.match(out, qMax(0, out.size() - 12));
    if (cut.hasMatch())
        out.truncate(cut.capturedStart());
    // A character whose UTF-8 bytes the cut split decodes as U+FFFD. (A surrogate pair split
    // leaves its high half, which is the head of the value itself.)
    while (!out.isEmpty() && out.at(out.size() - 1) == QChar(0xFFFD))
        out.chop(1);
    return out;
}
