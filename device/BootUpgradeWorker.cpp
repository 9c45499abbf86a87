/*
 * Runs one upgrade on the worker thread. run refuses a closed port, a missing file or an image
 * that fails its check before touching the device. It then brings the sensor into its loader,
 * transfers the image and jumps back to the user program, reporting the outcome through
 * resultReady. The firmware path takes its frame number from the loader handshake, and the return
 * jump continues from the number the transfer ends with. busyModeChanged is true during the jump
 * phases and false while the transfer reports progress.
 */
#include "device/BootUpgradeWorker.h"

#include "device/DeviceProtocolClient.h"
#include "device/IntelHexReader.h"
#include "device/LutTransferPlan.h"

#include <QFileInfo>
#include <QtGlobal>

#include <exception>

BootUpgradeWorker::BootUpgradeWorker(DeviceProtocolClient *client, const QString &filePath, const QString &kind,
                                     QObject *parent)
    : QThread(parent), client(client), filePath(filePath), kind(kind)
{
}

BootUpgradeWorker::~BootUpgradeWorker()
{
    // A worker destroyed mid-upgrade must not leave its thread running on freed members.
    if (isRunning())
        wait();
}

std::function<void(int)> BootUpgradeWorker::progressCallback()
{
    // Clamps reported progress, so 140 is shown as 100 and -5 as 0. The lambda captures this and
    // is valid only while the worker lives.
    return [this](int p) { emit progressChanged(qBound(0, p, 100)); };
}

std::function<void(const QString &)> BootUpgradeWorker::statusCallback()
{
    return [this](const QString &s) { emit statusChanged(s); };
}

BoolResult BootUpgradeWorker::checkFirmwareFile(const QString &path)
{
    // loadFirmwareFile reports a bad file by throwing; the exception text becomes part of the
    // message, together with the file name.
    try {
        if (loadFirmwareFile(path).isEmpty())
            return BoolResult::failure(QStringLiteral("固件文件为空"));
    } catch (const std::exception &e) {
        return BoolResult::failure(imageReadFailure(QStringLiteral("读取固件数据失败"), QFileInfo(path).fileName(),
                                                    QString::fromUtf8(e.what())));
    }
    return BoolResult::success();
}

BoolResult BootUpgradeWorker::checkLutFile(const QString &path)
{
    LutTransferPlan plan;
    QString error;
    if (!loadLutTransferPlan(path, &plan, &error))
        return BoolResult::failure(error);
    return BoolResult::success();
}

void BootUpgradeWorker::run()
{
    if (!client || !client->isOpen()) {
        emit resultReady(QStringLiteral("transfer_fail"), QStringLiteral("串口未打开"));
        return;
    }
    if (!QFileInfo(filePath).isFile()) {
        emit resultReady(QStringLiteral("transfer_fail"), QStringLiteral("升级文件不存在"));
        return;
    }
    const bool firmware = (kind == QLatin1String("firmware"));
    // Checked before busy mode and before any command, so a bad file leaves the sensor in its user
    // program.
    const BoolResult image = firmware ? checkFirmwareFile(filePath) : checkLutFile(filePath);
    if (!image.ok) {
        emit resultReady(QStringLiteral("transfer_fail"), image.message);
        return;
    }
    emit busyModeChanged(true);
    emit progressChanged(0);

    int frameNo = 0;
    if (firmware) {
        const LoaderResult session = prepareLoaderSessionForFirmware();
        if (!session.ok) {
            emit resultReady(QStringLiteral("jump_loader_fail"), session.message);
            return;
        }
        // Only the firmware transfer is given a starting frame number; the LUT transfer takes
        // none.
        frameNo = session.nextNo;
    } else {
        const BoolResult entered = jumpToLoaderIfNeeded();
        if (!entered.ok) {
            emit resultReady(QStringLiteral("jump_loader_fail"), entered.message);
            return;
        }
    }
    emit busyModeChanged(false);

    LoaderResult transfer;
    if (firmware) {
        emit statusChanged(QStringLiteral("正在升级固件..."));
        transfer = client->transferFirmwareDataInLoader(filePath, progressCallback(), statusCallback(), true, frameNo);
    } else {
        emit statusChanged(QStringLiteral("正在升级 LUT..."));
        transfer = client->transferLutInLoader(filePath, progressCallback(), statusCallback());
    }
    if (!transfer.ok) {
        emit resultReady(QStringLiteral("transfer_fail"), transfer.message);
        return;
    }

    emit busyModeChanged(true);
    const BoolResult back = jumpToUserWithRetry(transfer.nextNo);
    if (!back.ok) {
        emit resultReady(QStringLiteral("jump_user_fail"), back.message);
        return;
    }
    emit busyModeChanged(false);
    emit progressChanged(100);
    emit resultReady(QStringLiteral("success"), QStringLiteral("升级成功"));
}
