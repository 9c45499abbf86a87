#include "device/LutReadWorker.h"

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "device/LutTableCheck.h"

#include <QFile>
#include <QtGlobal>

LutReadWorker::LutReadWorker(DeviceProtocolClient *client, const QString &outputPath, QObject *parent)
    : QThread(parent), client(client), outputPath(outputPath)
{
}

LutReadWorker::~LutReadWorker()
{
    if (isRunning())
        wait();
}

QString LutReadWorker::uncheckedPath(const QString &outputPath)
{
    return outputPath + QStringLiteral(".unchecked");
}

bool LutReadWorker::keepUncheckedRead(const QString &outputPath, QString *error)
{
    const QString pending = uncheckedPath(outputPath);
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!QFile::exists(pending))
        return fail(QStringLiteral("文件不存在：%1").arg(pending));
    // An earlier file of that name stays until the new one is in its place.
    const QString earlier = outputPath + QStringLiteral(".old");
    const bool hadEarlier = QFile::exists(outputPath);
    if (hadEarlier) {
        QFile::remove(earlier);
        if (!QFile::rename(outputPath, earlier))
            return fail(QStringLiteral("无法替换已有文件：%1").arg(outputPath));
    }
    if (!QFile::rename(pending, outputPath)) {
        if (hadEarlier)
            QFile::rename(earlier, outputPath);
        return fail(QStringLiteral("无法保存文件：%1").arg(outputPath));
    }
    if (hadEarlier)
        QFile::remove(earlier);
    return true;
}

void LutReadWorker::discardUncheckedRead(const QString &outputPath)
{
    QFile::remove(uncheckedPath(outputPath));
}

void LutReadWorker::run()
{
    if (!client || !client->isOpen()) {
        emit resultReady(QStringLiteral("read_fail"), QStringLiteral("串口未打开"), outputPath);
        return;
    }
    emit busyModeChanged(false);
    emit progressChanged(0);
    emit statusChanged(QStringLiteral("正在读取 LUT..."));

    const QString pending = uncheckedPath(outputPath);
    discardUncheckedRead(outputPath); // a leftover of an earlier read-back is no part of this one
    const BoolResult r = client->readLutToHex(
        pending, [this](int p) { emit progressChanged(qBound(0, p, 100)); },
        [this](const QString &s) { emit statusChanged(s); });

    if (!r.ok) {
        discardUncheckedRead(outputPath);
        emit resultReady(QStringLiteral("read_fail"),
                         r.message.isEmpty() ? QStringLiteral("LUT 读取失败") : r.message, outputPath);
        return;
    }

    // What was read may be another request's reply taken for a segment: the table must agree
    // with its own header before it is saved as the sensor's LUT.
    LutTableCheck check = LutTableCheck::checkHexFile(pending);
    if (check.needsHealth()) {
        // A table that stores no CRCs is checked by what it holds, against the sensor's record.
        const LutHealth health = client->readLutHealth(0.3);
        check = LutTableCheck::checkHexFile(pending, &health);
    }
    if (!check.ok()) {
        const QString message = QStringLiteral("读取的 LUT 未通过表头校验：%1").arg(check.problemText());
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("lut read: table does not check, file=%1: %2").arg(pending, message));
        emit resultReady(QStringLiteral("check_fail"), message, outputPath);
        return;
    }
    QString error;
    if (!keepUncheckedRead(outputPath, &error)) {
        discardUncheckedRead(outputPath);
        emit resultReady(QStringLiteral("read_fail"), QStringLiteral("LUT 文件保存失败：%1").arg(error), outputPath);
        return;
    }
    emit resultReady(QStringLiteral("success"), QStringLiteral("LUT HEX 已保存到：%1").arg(outputPath), outputPath);
}
