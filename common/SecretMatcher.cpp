/*
 * Searches a text for a list of secrets, matching each character either as written or as an HTML
 * numeric character reference. It reports either a whole occurrence anywhere or a secret's head at
 * the very end of the text. The constructor stores each secret's code points with their decimal
 * and hex spellings and records the first characters for a quick filter. matchesFrom tries each
 * start position, mayStartAt skips positions that cannot begin any secret, and matchesAt advances
 * a set of possible end positions one code point at a time through stepsOf. Short secrets must not
 * touch letters, digits or "_".
 */
#include "common/SecretMatcher.h"

#include <algorithm>

namespace {

// The character (code point) at a position, and how many UTF-16 units it takes.
uint codePointAt(const QString &text, int at, int *width)
{
    // An unpaired surrogate half counts as one character with its own value and width 1.
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(c, text.at(at + 1));
    }
    *width = 1;
    return c.unicode();
}

uint codePointBefore(const QString &text, int at)
{
    const QChar c = text.at(at - 1);
    if (c.isLowSurrogate() && at >= 2 && text.at(at - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(at - 2), c);
    return c.unicode();
}

// Letters, digits and "_" make a run that a short secret must not stand inside of.
bool isWordCharacter(uint c)
{
    return c == '_' || QChar::isLetter(c) || QChar::isNumber(c);
}

// The inside of a surrogate pair is no place where a character begins.
bool insidePair(const QString &text, int at)
{
    return at > 0 && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate();
}

// Keeps the end set free of duplicates, so that two spellings ending at the same place do not
// multiply the work.
template <typename Ends>
void addEnd(Ends &ends, int end)
{
    if (!std::count(ends.cbegin(), ends.cend(), end))
        ends.append(end);
}

// Only ASCII letters are folded. The stored hex digits are lowercase, so "&#X4A" matches hex "4a".
ushort asciiLower(ushort u)
{
    return u >= 'A' && u <= 'Z' ? ushort(u + ('a' - 'A')) : u;
}

} // namespace

SecretMatcher::SecretMatcher(const QStringList &secrets, int minHead, int wholeWordBelow)
    : minHeadUnits(minHead)
{
    for (const QString &secret : secrets) {
        Entry entry;
        entry.units = secret.toUcs4();
        if (entry.units.isEmpty())
            continue;
        // The threshold compares UTF-16 units, while units counts code points.
        entry.wholeWord = secret.size() < wholeWordBelow;
        for (const uint code : qAsConst(entry.units)) {
            entry.decimal << QString::number(code);
            entry.hex << QString::number(code, 16);
        }
        const uint first = entry.units.first();
        if (first < 128)
            asciiFirst[first] = true;
        else if (!otherFirst.contains(first))
            otherFirst << first;
        entries << entry;
    }
}

bool SecretMatcher::mayStartAt(const QString &text, int at) const
{
    const ushort u = text.at(at).unicode();
    // "&" may open a reference to any secret's first character, so it is always tried.
    if (u == '&')
        return true;
    if (u < 128)
        return asciiFirst[u];
    int width = 1;
    return otherFirst.contains(codePointAt(text, at, &width));
}

void SecretMatcher::stepsOf(const QString &text, int at, const Entry &entry, int unit, Ends &out)
{
    const int size = text.size();
    if (at >= size)
        return;
    // As it is.
    int width = 1;
    // One position can yield two ends: the plain character and the end of a reference.
    if (codePointAt(text, at, &width) == entry.units.at(unit))
        addEnd(out, at + width);
    // As a reference: "&#", or "&#x" / "&#X", any number of zeros, the character's digits (in
    // hexadecimal in either case), then ";" or not.
    if (text.at(at) != QLatin1Char('&') || at + 2 >= size || text.at(at + 1) != QLatin1Char('#'))
        return;
    // Worked example for 'A' (code 65, hex "41") in "&#x0041;": from is 3, one zero is skipped so
    // digitsAt is 4, "41" matches, and both end 6 and end 7 (after ";") are added.
    int from = at + 2;
    const bool hex = text.at(from) == QLatin1Char('x') || text.at(from) == QLatin1Char('X');
    if (hex)
        ++from;
    int digitsAt = from;
    while (digitsAt < size && text.at(digitsAt) == QLatin1Char('0'))
        ++digitsAt;
    const QString &digits = hex ? entry.hex.at(unit) : entry.decimal.at(unit);
    Ends ends;
    // For code 0 the zero-skipping loop has already consumed the number, so every length of the
    // zero run is an end.
    if (digits == QLatin1String("0")) {
        // The zeros are the number itself: any run of one or more of them.
        for (int end = from + 1; end <= digitsAt; ++end)
            ends.append(end);
    } else if (digitsAt + digits.size() <= size) {
        bool same = true;
        for (int k = 0; same && k < digits.size(); ++k)
            same = asciiLower(text.at(digitsAt + k).unicode()) == digits.at(k).unicode();
        if (same)
            ends.append(digitsAt + digits.size());
    }
    for (const int end : qAsConst(ends)) {
        addEnd(out, end);
        if (end < size && text.at(end) == QLatin1Char(';'))
            addEnd(out, end + 1);
    }
}

bool SecretMatcher::matchesAt(const QString &text, int at, const Entry &entry, bool wantWhole) const
{
    const int n = entry.units.size();
    // A head needs more than minHeadUnits characters, so that at least minHead and fewer than all
    // of them can be read.
    if (!wantWhole && n <= minHeadUnits)
        return false;
    if (entry.wholeWord && at > 0 && isWordCharacter(codePointBefore(text, at)))
        return false;
    Ends current;
    current.append(at);
    Ends next;
    for (int unit = 0; unit < n; ++unit) {
        next.clear();
        for (const int position : qAsConst(current))
            stepsOf(text, position, entry, unit, next);
        if (next.isEmpty())
            return false;
        if (!wantWhole) {
            // A head: from minHead characters on, up to one short of the whole, at the very end.
            const int read = unit + 1;
            // With minHead 4 and a 10-character secret, heads of 4 to 9 characters count, but only
            // if one of their spellings ends exactly at text.size().
            if (read >= minHeadUnits && std::count(next.cbegin(), next.cend(), text.size()))
                return true;
            if (read == n - 1)
                return false;
        }
        std::swap(current, next);
    }
    // A whole match succeeds if at least one spelling's end is not followed by a word character,
    // or if the secret is not a whole-word one.
    for (const int end : qAsConst(current)) {
        int width = 1;
        if (!entry.wholeWord || end >= text.size() || !isWordCharacter(codePointAt(text, end, &width)))
            return true;
    }
    return false;
}

bool SecretMatcher::containsWhole(const QString &text) const
{
    return matchesFrom(text, 0, true);
}

bool SecretMatcher::endsWithHead(const QString &text, int from) const
{
    // A negative from, as callers compute it for short texts, is clamped to the start.
    return matchesFrom(text, std::max(0, from), false);
}

bool SecretMatcher::matchesFrom(const QString &text, int from, bool wantWhole) const
{
    for (int at = from; at < text.size(); ++at) {
        if (insidePair(text, at) || !mayStartAt(text, at))
            continue;
        // At "&" the first-character comparison is skipped, because the reference is decoded
        // inside stepsOf.
        const bool reference = text.at(at) == QLatin1Char('&');
        int width = 1;
        const uint first = codePointAt(text, at, &width);
        for (const Entry &entry : entries) {
            if ((reference || entry.units.first() == first) && matchesAt(text, at, entry, wantWhole))
                return true;
        }
    }
    return false;
}
