/*
 * Turns a firmware-metadata body into a FirmwareMeta. parseFirmwareMeta runs Qt's JSON parser and,
 * when the result is not an object, stores the refusal text that parseErrorText builds from the
 * parser's error code and byte offset. Otherwise it reads the three keys into the record.
 */
#include "device/FirmwareMeta.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

namespace {

// The parser's refusal as the user reads it: in Chinese, with where it stopped.
QString parseErrorText(const QJsonParseError &error)
{
    QString what;
    switch (error.error) {
    // Reached for valid JSON that is not an object, such as "[1,2]" or "42": no parse error
    // exists, so a fixed text is returned without an offset.
    case QJsonParseError::NoError: return QStringLiteral("内容不是 JSON 对象");
    case QJsonParseError::UnterminatedObject: what = QStringLiteral("对象未结束"); break;
    case QJsonParseError::MissingNameSeparator: what = QStringLiteral("缺少名称后的冒号"); break;
    case QJsonParseError::UnterminatedArray: what = QStringLiteral("数组未结束"); break;
    case QJsonParseError::MissingValueSeparator: what = QStringLiteral("缺少值之间的逗号"); break;
    case QJsonParseError::IllegalValue: what = QStringLiteral("非法的值"); break;
    case QJsonParseError::TerminationByNumber: what = QStringLiteral("数字之后内容意外结束"); break;
    case QJsonParseError::IllegalNumber: what = QStringLiteral("非法的数字"); break;
    case QJsonParseError::IllegalEscapeSequence: what = QStringLiteral("非法的转义序列"); break;
    case QJsonParseError::IllegalUTF8String: what = QStringLiteral("字符编码非法"); break;
    case QJsonParseError::UnterminatedString: what = QStringLiteral("字符串未结束"); break;
    case QJsonParseError::MissingObject: what = QStringLiteral("缺少对象"); break;
    case QJsonParseError::DeepNesting: what = QStringLiteral("嵌套过深"); break;
    case QJsonParseError::DocumentTooLarge: what = QStringLiteral("文档过大"); break;
    case QJsonParseError::GarbageAtEnd: what = QStringLiteral("末尾有多余内容"); break;
    // Any error code the cases above do not name is shown by its number.
    default: what = QStringLiteral("格式错误（代码 %1）").arg(int(error.error)); break;
    }
    // The offset is the byte position in the body where parsing stopped, giving for example "JSON
    // 对象未结束（第 12 字节）".
    return QStringLiteral("JSON %1（第 %2 字节）").arg(what).arg(error.offset);
}

} // namespace

FirmwareMeta parseFirmwareMeta(const QByteArray &body)
{
    FirmwareMeta meta;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (!doc.isObject()) {
        meta.parseError = parseErrorText(parseError);
        return meta;
    }
    const QJsonObject obj = doc.object();
    // Any object is accepted: missing or non-string keys leave sha256 and filename empty rather
    // than refusing the body.
    meta.ok = true;
    meta.sha256 = obj.value(QStringLiteral("sha256")).toString().toLower();
    meta.filename = obj.value(QStringLiteral("filename")).toString();
    // Going through QVariant turns the JSON number, held as a double, into qint64; an absent key
    // gives 0.
    meta.size = obj.value(QStringLiteral("size")).toVariant().toLongLong();
    return meta;
}
