#pragma once

#include <QString>
#include <QStringList>
#include <QVarLengthArray>
#include <QVector>

// Finds secrets in a text where any character of a secret may stand as it is or as an HTML
// decimal or hexadecimal reference, leading zeros and the closing ";" optional. A reference
// without ";" is read by the character the secret holds there, so "&#45123" reads as "-123"
// where the secret holds "-123". A secret shorter than wholeWordBelow (UTF-16 units) counts only
// as a whole word: not inside a run of letters, digits and "_" ("admin" is not found in
// "administrator").
//
// The text is read once from left to right: a match is tried only where the text holds a
// secret's first character or a "&", and each try reads at most a few characters per character
// of the secret. So the cost grows with the text's length, never with a pattern's size.
class SecretMatcher
{
public:
    SecretMatcher() = default;
    // minHead: the fewest characters of a secret that count as its head at a text's end.
    SecretMatcher(const QStringList &secrets, int minHead, int wholeWordBelow);

    bool isEmpty() const { return entries.isEmpty(); }

    // Whether a secret stands whole anywhere in the text.
    bool containsWhole(const QString &text) const;

    // Whether the text ends with the head of a secret, beginning at or after from: its first
    // minHead characters or more, one short of the whole at most.
    bool endsWithHead(const QString &text, int from) const;

private:
    struct Entry
    {
        QVector<uint> units;  // the secret's characters (code points)
        QStringList decimal;  // each in decimal digits
        QStringList hex;      // each in lower-case hexadecimal digits
        bool wholeWord = false;
    };
    using Ends = QVarLengthArray<int, 8>;

    bool mayStartAt(const QString &text, int at) const;
    // Where the text goes on after unit `unit` of the entry read from `at`, in each way it may
    // be written there.
    static void stepsOf(const QString &text, int at, const Entry &entry, int unit, Ends &out);
    // Whether the entry stands whole from `at` on (wantWhole), or its head runs from `at` to the
    // text's end (else).
    bool matchesAt(const QString &text, int at, const Entry &entry, bool wantWhole) const;
    // Whether a secret (whole, or a head that runs to the text's end) starts at or after `from`.
    bool matchesFrom(const QString &text, int from, bool wantWhole) const;

    QVector<Entry> entries;
    int minHeadUnits = 0;
    bool asciiFirst[128] = {};
    QVector<uint> otherFirst; // first characters above ASCII
};
