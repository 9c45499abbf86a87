// Identity and live-value reads, device actions and parameter reads and writes.
#include "device/DeviceProtocolClient.h"

#include "common/Logger.h"
#include "device/HexText.h"

#include <QThread>

namespace {

// Sends one line to the logger's protocol-detail channel; every read, action and write below uses
// it to trace its request, its outcome and the raw bytes it received.
void detail(const QString &line)
{
    Logger::instance().protocolDetail(line);
}

// The field width is a minimum, so values are zero-padded to four lowercase hex digits: 0xA003
// gives "a003" and 0x12 gives "0012".
QString hex4(quint32 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// Each byte is cast to quint8 before shifting so that a byte such as 0x80 is not sign-extended.
// For example, bytes 0x12 0x34 give 0x1234. Callers check the data length first, so offset + 1 is
// inside the array.
quint16 be16(const QByteArray &d, int offset)
{
    return static_cast<quint16>((static_cast<quint8>(d.at(offset)) << 8) | static_cast<quint8>(d.at(offset + 1)));
}

// Joins two big-endian halves: bytes 00 00 30 39 give 0x00003039, which is 12345.
quint32 be32(const QByteArray &d, int offset)
{
    return (quint32(be16(d, offset)) << 16) | be16(d, offset + 2);
}

// Builds the failure message used when a reply's data block is not the size that its sub-command
// expects. The actual byte count is included so the log shows how far off it was.
QString lengthError(int size)
{
    return QStringLiteral("返回长度异常：%1").arg(size);
}

// Sub-command reads whose data block has a fixed size.
struct CommandRead
{
    // Sub-command code passed to exchangeCommandRead.
    quint16 sub;
    // Register count requested from the device; it is not always bytes / 2 (kVersionLong asks for
    // 5 words but expects 14 bytes), so both values are kept.
    int words;
    // Exact data length the reply must have; each reader rejects any other size before decoding
    // fixed offsets.
    int bytes;
};

// The long and short version reads use the same sub-command and differ only in the word and byte
// counts, so the reply layout depends on which one is sent.
constexpr CommandRead kVersionLong{0xB003, 5, 14};
constexpr CommandRead kVersionShort{0xB003, 2, 4};
constexpr CommandRead kModelName{0xB00A, 12, 24};
constexpr CommandRead kCpuId{0xB006, 6, 12};
constexpr CommandRead kMeasure{0xB001, 2, 4};
constexpr CommandRead kJudge{0xB002, 1, 2};
constexpr CommandRead kExposureStatus{0xB007, 3, 6};

// Renders a flag as "1" or "0" for the detail log lines.
QString enabledText(bool enabled)
{
    return enabled ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

// Decodes the 14-byte block at fixed big-endian offsets: model code from bytes 2–3, user version
// from 4–5 and loader version from 12–13. The whole block is kept in raw, including the bytes that
// are not decoded. ok is set only on the success branch.
DeviceVersionInfo DeviceProtocolClient::readVersionBlock(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        DeviceVersionInfo info;
        const ExchangeResult ex =
            exchangeCommandRead(kVersionLong.sub, kVersionLong.words, timeoutMs, retries, kVersionLong.bytes);
        if (!ex.ok) {
            info.message = ex.message;
        } else if (ex.data.size() != kVersionLong.bytes) {
            info.message = lengthError(ex.data.size());
        } else {
            info.ok = true;
            info.modelCode = be16(ex.data, 2);
            info.userVersion = be16(ex.data, 4);
            info.loaderVersion = be16(ex.data, 12);
            info.raw = ex.data;
        }
        return info;
    });
}

// The 4-byte form carries only the model code (bytes 0–1) and the user version (bytes 2–3), so
// loaderVersion is not assigned here.
DeviceVersionInfo DeviceProtocolClient::readVersionBlockShort(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        DeviceVersionInfo info;
        const ExchangeResult ex =
            exchangeCommandRead(kVersionShort.sub, kVersionShort.words, timeoutMs, retries, kVersionShort.bytes);
        if (!ex.ok) {
            info.message = ex.message;
        } else if (ex.data.size() != kVersionShort.bytes) {
            info.message = lengthError(ex.data.size());
        } else {
            info.ok = true;
            info.modelCode = be16(ex.data, 0);
            info.userVersion = be16(ex.data, 2);
            info.raw = ex.data;
        }
        return info;
    });
}

// Takes the 24-byte block as Latin-1 text, cut at the first NUL and trimmed. For example, "AB12
// \0\0..." becomes "AB12". A name that is empty after trimming counts as a failure, not as a
// successful empty value.
StringResult DeviceProtocolClient::readModelName(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        StringResult result;
        const ExchangeResult ex =
            exchangeCommandRead(kModelName.sub, kModelName.words, timeoutMs, retries, kModelName.bytes);
        if (!ex.ok) {
            result.message = ex.message;
            return result;
        }
        if (ex.data.size() != kModelName.bytes) {
            result.message = QStringLiteral("型号名返回长度异常：%1").arg(ex.data.size());
            return result;
        }
        // indexOf returns -1 when there is no NUL, and then the whole block is used.
        const int zero = ex.data.indexOf('\0');
        const QString name = QString::fromLatin1(zero < 0 ? ex.data : ex.data.left(zero)).trimmed();
        if (name.isEmpty()) {
            result.message = QStringLiteral("设备回了空型号名");
            return result;
        }
        result.ok = true;
        result.value = name;
        return result;
    });
}

// The 12 raw bytes become 24 uppercase hex characters. For example, bytes 0x0a 0xff give "0AFF".
CpuIdResult DeviceProtocolClient::readCpuId(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        CpuIdResult result;
        const ExchangeResult ex =
            exchangeCommandRead(kCpuId.sub, kCpuId.words, timeoutMs, retries, kCpuId.bytes);
        if (!ex.ok) {
            result.message = ex.message;
        } else if (ex.data.size() != kCpuId.bytes) {
            result.message = QStringLiteral("cpu_id 返回长度异常：%1").arg(ex.data.size());
        } else {
            result.ok = true;
            result.raw = ex.data;
            result.hex = QString::fromLatin1(ex.data.toHex().toUpper());
        }
        return result;
    });
}

// The 4-byte big-endian word is reinterpreted as signed two's complement and then divided by 1000
// to fill mm. For example, FF FF FF 9C gives raw -100 and mm -0.100. The reply bytes are kept in
// data for display.
MeasureValue DeviceProtocolClient::readMeasureValue(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        MeasureValue result;
        detail(QStringLiteral("readMeasureValue begin timeoutMs=%1 retries=%2").arg(timeoutMs).arg(retries));
        const ExchangeResult ex =
            exchangeCommandRead(kMeasure.sub, kMeasure.words, timeoutMs, retries, kMeasure.bytes);
        if (!ex.ok) {
            detail(QStringLiteral("readMeasureValue failed reason=%1").arg(ex.message));
            result.message = ex.message;
            return result;
        }
        if (ex.data.size() != kMeasure.bytes) {
            detail(QStringLiteral("readMeasureValue length unexpected size=%1 data=%2")
                       .arg(ex.data.size())
                       .arg(hexDumpText(ex.data)));
            result.message = lengthError(ex.data.size());
            return result;
        }
        result.ok = true;
        result.raw = static_cast<qint32>(be32(ex.data, 0));
        result.mm = result.raw / 1000.0;
        result.data = ex.data;
        detail(QStringLiteral("readMeasureValue ok raw=%1 mm=%2 data=%3")
                   .arg(result.raw)
                   .arg(result.mm, 0, 'f', 3)
                   .arg(hexDumpText(ex.data)));
        return result;
    });
}

// Decodes two flags from the 16-bit word: bit 0 sets outputOn and bit 4 sets testValid. For
// example, 0x0011 sets both, 0x0010 sets only testValid, and other bits are ignored but kept in
// raw.
JudgeValue DeviceProtocolClient::readJudgeValue(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        JudgeValue result;
        detail(QStringLiteral("readJudgeValue begin timeoutMs=%1 retries=%2").arg(timeoutMs).arg(retries));
        const ExchangeResult ex =
            exchangeCommandRead(kJudge.sub, kJudge.words, timeoutMs, retries, kJudge.bytes);
        if (!ex.ok) {
            detail(QStringLiteral("readJudgeValue failed reason=%1").arg(ex.message));
            result.message = ex.message;
            return result;
        }
        if (ex.data.size() != kJudge.bytes) {
            detail(QStringLiteral("readJudgeValue length unexpected size=%1 data=%2")
                       .arg(ex.data.size())
                       .arg(hexDumpText(ex.data)));
            result.message = lengthError(ex.data.size());
            return result;
        }
        result.ok = true;
        result.raw = be16(ex.data, 0);
        result.outputOn = (result.raw & 0x0001) != 0;
        result.testValid = (result.raw & 0x0010) != 0;
        result.data = ex.data;
        detail(QStringLiteral("readJudgeValue ok raw=0x%1 outputOn=%2 testValid=%3 data=%4")
                   .arg(hex4(result.raw))
                   .arg(enabledText(result.outputOn))
                   .arg(enabledText(result.testValid))
                   .arg(hexDumpText(ex.data)));
        return result;
    });
}

// Byte 0 is the state and byte 1 the reason, each a single unsigned byte. Bytes 2–3 and 4–5 are
// big-endian frame and peak counts.
ExposureCalibStatus DeviceProtocolClient::readExposureCalibStatus(int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        ExposureCalibStatus result;
        const ExchangeResult ex =
            exchangeCommandRead(kExposureStatus.sub, kExposureStatus.words, timeoutMs, retries, kExposureStatus.bytes);
        if (!ex.ok) {
            result.message = ex.message;
            return result;
        }
        if (ex.data.size() != kExposureStatus.bytes) {
            result.message = lengthError(ex.data.size());
            return result;
        }
        result.ok = true;
        result.state = static_cast<quint8>(ex.data.at(0));
        result.reason = static_cast<quint8>(ex.data.at(1));
        result.frames = be16(ex.data, 2);
        result.peak = be16(ex.data, 4);
        detail(QStringLiteral("readExposureCalibStatus ok state=%1 reason=%2 frames=%3 peak=%4")
                   .arg(result.state)
                   .arg(result.reason)
                   .arg(result.frames)
                   .arg(result.peak));
        return result;
    });
}

// Unwrapped body that expects to run already on the serial thread. The retry count is fixed at 3
// regardless of the caller, and the sub-command and outcome are logged around the exchange.
BoolResult DeviceProtocolClient::actionBody(quint16 sub, int timeoutMs)
{
    detail(QStringLiteral("sendActionCommand sub=0x%1 timeoutMs=%2").arg(hex4(sub)).arg(timeoutMs));
    const BoolResult r = exchangeCommandAction(sub, timeoutMs, 3);
    detail(QStringLiteral("sendActionCommand done sub=0x%1 ok=%2 reason=%3")
               .arg(hex4(sub))
               .arg(enabledText(r.ok))
               .arg(r.message));
    return r;
}

// Moves actionBody onto the serial thread. The helpers below differ only in the sub-command code
// they pass here.
BoolResult DeviceProtocolClient::sendActionCommand(quint16 sub, int timeoutMs)
{
    return runOnSerialThread([&] { return actionBody(sub, timeoutMs); });
}

BoolResult DeviceProtocolClient::saveParamsToFlash(int timeoutMs)
{
    return sendActionCommand(0xA000, timeoutMs);
}

BoolResult DeviceProtocolClient::discardParamCache(int timeoutMs)
{
    return sendActionCommand(0xA001, timeoutMs);
}

BoolResult DeviceProtocolClient::restoreFactoryDefaults(int timeoutMs)
{
    return sendActionCommand(0x4000, timeoutMs);
}

// The flag picks one of a pair of sub-commands. The detail line is logged on the calling thread
// before the hop to the serial thread.
BoolResult DeviceProtocolClient::setLaserEnabled(bool enabled, int timeoutMs)
{
    detail(QStringLiteral("setLaserEnabled enabled=%1 timeoutMs=%2").arg(enabledText(enabled)).arg(timeoutMs));
    return sendActionCommand(enabled ? 0xA003 : 0xA002, timeoutMs);
}

BoolResult DeviceProtocolClient::setZeroEnabled(bool enabled, int timeoutMs)
{
    detail(QStringLiteral("setZeroEnabled enabled=%1 timeoutMs=%2").arg(enabledText(enabled)).arg(timeoutMs));
    return sendActionCommand(enabled ? 0xA100 : 0xA101, timeoutMs);
}

BoolResult DeviceProtocolClient::setKeyLockEnabled(bool enabled, int timeoutMs)
{
    detail(QStringLiteral("setKeyLockEnabled enabled=%1 timeoutMs=%2").arg(enabledText(enabled)).arg(timeoutMs));
    return sendActionCommand(enabled ? 0xA104 : 0xA105, timeoutMs);
}

BoolResult DeviceProtocolClient::startExposureCalib(int timeoutMs)
{
    detail(QStringLiteral("startExposureCalib timeoutMs=%1").arg(timeoutMs));
    return sendActionCommand(0xA200, timeoutMs);
}

// Builds the request from the definition and asks for def.byteWidth() bytes. decodeRaw turns the
// reply into the raw integer, and the scaling into a display value is left to the definition's
// users.
ParamReadResult DeviceProtocolClient::readParameter(const ParamDef &def, int timeoutMs, int retries)
{
    return runOnSerialThread([&] {
        ParamReadResult result;
        detail(QStringLiteral("readParameter begin key=%1 label=%2 addr=0x%3 byteLen=%4 timeoutMs=%5 retries=%6")
                   .arg(def.key, def.label, hex4(static_cast<quint16>(def.addr)))
                   .arg(def.byteWidth())
                   .arg(timeoutMs)
                   .arg(retries));
        const ExchangeResult ex = exchangeRead(buildReadRequest(def), def.byteWidth(), timeoutMs, retries);
        if (!ex.ok) {
            detail(QStringLiteral("readParameter failed key=%1 reason=%2").arg(def.key, ex.message));
            result.message = ex.message;
            return result;
        }
        result.ok = true;
        result.raw = def.decodeRaw(ex.data);
        detail(QStringLiteral("readParameter ok key=%1 raw=%2 data=%3").arg(def.key).arg(result.raw).arg(hexDumpText(ex.data)));
        return result;
    });
}

// Drains pending input first so that leftover bytes from earlier traffic are not read as this
// write's echo. A one-register definition uses the single-write exchange, and anything wider uses
// the multi-write exchange, which also receives the start address and count. Both use a fixed 250
// ms timeout and 4 retries.
BoolResult DeviceProtocolClient::writeParameter(const ParamDef &def, qint64 raw)
{
    return runOnSerialThread([&] {
        Logger &log = Logger::instance();
        drainInput(120, 1200);
        const QString addrText = hex4(static_cast<quint16>(def.addr));
        detail(QStringLiteral("writeParameter begin key=%1 label=%2 addr=0x%3 regCount=%4 raw=%5")
                   .arg(def.key, def.label, addrText)
                   .arg(def.registerCount())
                   .arg(raw));
        const QByteArray request = buildWriteRequest(def, raw);
        const BoolResult written =
            def.registerCount() == 1
                ? exchangeWriteSingle(request, 250, 4)
                : exchangeWriteMulti(request, static_cast<quint16>(def.addr), def.registerCount(), 250, 4);
        if (written.ok) {
            log.log(LogLevel::Info, QStringLiteral("参数写入成功：%1").arg(def.label));
            detail(QStringLiteral("writeParameter ok key=%1 addr=0x%2 raw=%3").arg(def.key, addrText).arg(raw));
            return BoolResult::success();
        }

        // The echo may be lost while the write took effect: read the register back.
        QThread::msleep(60);
        drainInput(10, 60);
        const QByteArray readRequest = buildReadRequest(def);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ExchangeResult back = exchangeRead(readRequest, def.byteWidth(), 250, 2);
            if (back.ok && def.decodeRaw(back.data) == raw) {
                log.log(LogLevel::Info, QStringLiteral("参数写入成功（应答丢失，已通过回读校验）：%1").arg(def.label));
                detail(QStringLiteral("writeParameter recovered via verify-read key=%1 attempt=%2").arg(def.key).arg(attempt));
                return BoolResult::success();
            }
            QThread::msleep(40);
        }
        log.log(LogLevel::Warning, QStringLiteral("参数写入失败：%1").arg(def.label));
        detail(QStringLiteral("writeParameter failed key=%1 reason=%2").arg(def.key, written.message));
        return BoolResult::failure(written.message);
    });
}
