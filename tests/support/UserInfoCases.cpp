#include "support/UserInfoCases.h"

#include <QtTest>

void addUserInfoRows()
{
    // An address that does not parse takes the user name for its host: a name under .invalid
    // never resolves, so those requests fail at once wherever the tests run.
    QTest::addColumn<QByteArray>("userInfo");
    QTest::addColumn<bool>("parses");
    QTest::newRow("plain") << QByteArray("zor.invalid:Qx-Secret") << true;
    QTest::newRow("blank") << QByteArray("zor.invalid:Qx Secret") << true;
    QTest::newRow("blank encoded") << QByteArray("zor.invalid:Qx%20Secret") << true;
    QTest::newRow("hash") << QByteArray("zor.invalid:Qx#Secret") << false;
    QTest::newRow("slash") << QByteArray("zor.invalid:Qx/Secret") << false;
    QTest::newRow("question mark") << QByteArray("zor.invalid:Qx?Secret") << false;
    QTest::newRow("at sign") << QByteArray("zor.invalid:Qx@Secret") << false;
    QTest::newRow("at sign encoded") << QByteArray("zor.invalid:Qx%40Secret") << true;
    QTest::newRow("hash, slash, question mark encoded") << QByteArray("zor.invalid:Qx%23%2F%3FSecret") << true;
    QTest::newRow("non-ASCII") << QByteArray("zor.invalid:Qx\xe5\xaf\x86\xc3\xa4Secret") << true;
    QTest::newRow("non-ASCII and at sign encoded") << QByteArray("zor.invalid:Qx\xe5\xaf\x86%40Secret") << true;
    QTest::newRow("non-ASCII encoded") << QByteArray("zor.invalid:Qx%E5%AF%86%C3%A4Secret") << true;
}

QByteArray withUserInfo(const QString &base, const QByteArray &userInfo)
{
    QByteArray out = base.toUtf8();
    const int host = out.indexOf("://") + 3;
    return out.insert(host, userInfo + '@');
}

QStringList passwordTraces(const QString &text)
{
    QStringList found;
    for (const QString &mark : {QStringLiteral("Qx"), QStringLiteral("Secret"), QStringLiteral("\u5bc6")})
        if (text.contains(mark))
            found << mark;
    return found;
}
