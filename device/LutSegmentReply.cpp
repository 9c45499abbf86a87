#include "device/LutSegmentReply.h"

#include "common/Crc16.h"
#include "device/DeviceProtocolClient.h"

#include <QString>

#include <stdexcept>

namespace {

[[noreturn]] void raise(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

} // namespace

QByteArray lutSegmentData(const QByteArray &reply, quint16 segment, int maxLen)
{
    if (reply.size() < 2) {
        raise(QStringLiteral("LUT段%1无数据返回。已尝试 CRC H,L 与 L,H；若参数读取正常，通常表示设备 LUT "
                             "表头无效或当前固件不支持 0x52 读取。")
                  .arg(segment));
    }
    // A refusal is a Modbus exception reply (01, 0x52 | 0x80, code, CRC). Its last two bytes are
    // the CRC of the three before them, just as a segment's are, so it is recognised by its shape
    // first; no table segment is that short.
    if (reply.size() == 5 && quint8(reply.at(0)) == 0x01 && quint8(reply.at(1)) == (0x52 | 0x80)
        && checkCrc16(reply)) {
        raise(QStringLiteral("LUT段%1读取失败，设备返回异常：%2")
                  .arg(segment)
                  .arg(DeviceProtocolClient::modbusExceptionText(reply)));
    }
    if (reply.size() > maxLen + 2) {
        raise(QStringLiteral("LUT段%1返回过长：%2 字节，最大允许 %3 字节")
                  .arg(segment)
                  .arg(reply.size())
                  .arg(maxLen + 2));
    }
    const QByteArray data = reply.left(reply.size() - 2);
    const quint16 received = quint16(quint8(reply.at(reply.size() - 2)) | (quint8(reply.at(reply.size() - 1)) << 8));
    const quint16 computed = crc16Modbus(data);
    if (received != computed) {
        raise(QStringLiteral("LUT段%1 CRC错误：recv=0x%2, calc=0x%3")
                  .arg(segment)
                  .arg(received, 4, 16, QLatin1Char('0'))
                  .arg(computed, 4, 16, QLatin1Char('0'))
                  .toUpper());
    }
    return data;
}
