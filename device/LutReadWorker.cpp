#include "device/LutReadWorker.h"

#include "device/DeviceProtocolClient.h"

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

void LutReadWorker::run()
{
    if (!client || !client->isOpen()) {
        emit resultReady(QStringLiteral("read_fail"), QStringLiteral("串口未打开"), outputPath);
        return;
    }
    emit busyModeChanged(false);
    emit progressChanged(0);
    emit statusChanged(QStringLiteral("正在读取 LUT..."));

    const BoolResult r = client->readLutToHex(
        outputPath, [this](int p) { emit progressChanged(qBound(0, p, 100)); },
        [this](const QString &s) { emit statusChanged(s); });

    if (r.ok) {
        emit resultReady(QStringLiteral("success"), QStringLiteral("LUT HEX 已保存到：%1").arg(outputPath),
                         outputPath);
    } else {
        emit resultReady(QStringLiteral("read_fail"),
                         r.message.isEmpty() ? QStringLiteral("LUT 读取失败") : r.message, outputPath);
    }
}
