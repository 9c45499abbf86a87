/*
 * Runs the upgrade on the worker's thread. In fetch-only mode run only resolves and checks the
 * image and stores the outcome. Otherwise it checks the port, resolves and checks the image or
 * takes a preset one, enters the loader, transfers the firmware or LUT through the protocol client
 * and jumps back to the user program. Each path of a full run emits exactly one resultReady, with
 * transfer_fail, jump_loader_fail, jump_user_fail or success as the key. The frame number each
 * loader step reaches is handed to the step after it.
 */
#include "device/OnlineCapableBootUpgradeWorker.h"

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "device/IntelHexReader.h"

#include <QFileInfo>

#include <exception>

namespace {

void logLine(LogLevel level, const QString &text)
{
    Logger::instance().log(level, text);
}

} // namespace

// The base class gets the source as text: a path, or the version when the source is online.
OnlineCapableBootUpgradeWorker::OnlineCapableBootUpgradeWorker(DeviceProtocolClient *client, const QVariant &source,
                                                               const QString &kind, const QString &sourceType,
                                                               const QString &sourceName, QObject *parent)
    : BootUpgradeWorker(client, source.toString(), kind, parent),
      source(source),
      sourceType(sourceType),
      sourceName(sourceName.trimmed())
{
}

void OnlineCapableBootUpgradeWorker::requestStop()
{
    stopping.store(true);
    // Ends the local event loop that waits for a request on this thread, and makes the next one
    // return at once.
    quit();
}

FirmwareSource OnlineCapableBootUpgradeWorker::resolveFirmwareSource()
{
    // Only firmware can come from the service; a LUT always comes from a local file.
    if (kind == QLatin1String("firmware") && sourceType == QLatin1String("online"))
        return downloadOnlineFirmware();

    const QString path = source.toString();
    // The display name falls back to the file's own name when none was given. A path that is not a
    // regular file fails with the user's text.
    if (QFileInfo(path).isFile())
        return FirmwareSource{true, QVariant(path), sourceName.isEmpty() ? QFileInfo(path).fileName() : sourceName,
                              QString()};
    return FirmwareSource{false, QVariant(), sourceName, QStringLiteral("升级文件不存在")};
}

BoolResult OnlineCapableBootUpgradeWorker::validateFirmwareData(const QVariant &src, const QString &displayName)
{
    try {
        // The variant's type picks the parser: downloaded bytes are parsed in memory together with
        // their display name, and a path is read from disk.
        const QByteArray image = src.type() == QVariant::ByteArray
                                     ? firmwareBytesFromData(src.toByteArray(), displayName)
                                     : loadFirmwareFile(src.toString());
        // An empty image would be refused by the transfer, with the sensor already in its loader.
        if (image.isEmpty())
            return BoolResult::failure(QStringLiteral("固件文件为空"));
    } catch (const std::exception &e) {
        // Parser failures arrive as exceptions, and their text becomes the failure message.
        return BoolResult::failure(QString::fromUtf8(e.what()));
    }
    return BoolResult::success();
}

FirmwareSource OnlineCapableBootUpgradeWorker::fetchAndCheck()
{
    // A preset that succeeded skips resolution, so an image fetched earlier in fetch-only mode is
    // not downloaded again.
    FirmwareSource resolved = preset.ok ? preset : resolveFirmwareSource();
    if (!resolved.ok)
        return resolved;
    // A stop that arrived while the source was being resolved ends the fetch here, before any
    // check.
    if (stopping.load())
        return FirmwareSource{false, QVariant(), resolved.displayName, QStringLiteral("下载已停止")};

    if (kind == QLatin1String("firmware")) {
        emit statusChanged(QStringLiteral("正在校验固件数据..."));
        const BoolResult valid = validateFirmwareData(resolved.source, resolved.displayName);
        if (!valid.ok) {
            // The refusal names the file: the chosen one, or the download's name.
            const QString what = sourceType == QLatin1String("online") ? QStringLiteral("在线固件无效")
                                                                        : QStringLiteral("读取固件数据失败");
            return FirmwareSource{false, QVariant(), resolved.displayName,
                                  imageReadFailure(what, resolved.displayName, valid.message)};
        }
    } else {
        const BoolResult lut = checkLutFile(resolved.source.toString());
        if (!lut.ok) {
            logLine(LogLevel::Error, QStringLiteral("[upgrade] LUT file refused reason=%1").arg(lut.message));
            return FirmwareSource{false, QVariant(), resolved.displayName, lut.message};
        }
    }
    return resolved;
}

void OnlineCapableBootUpgradeWorker::run()
{
    if (fetchOnly) {
        fetched = fetchAndCheck();
        return;
    }
    // This is checked before anything else is emitted, so a closed port is reported without a busy
    // phase.
    if (!client || !client->isOpen()) {
        emit resultReady(QStringLiteral("transfer_fail"), QStringLiteral("串口未打开"));
        return;
    }
    // Busy mode brackets the phases that have no byte progress: entering the loader here, and
    // later the jump back.
    emit busyModeChanged(true);
    emit progressChanged(0);

    const FirmwareSource resolved = fetchAndCheck();
    if (!resolved.ok) {
        emit resultReady(QStringLiteral("transfer_fail"), resolved.message);
        return;
    }
    const bool firmware = (kind == QLatin1String("firmware"));

    // The value stays -1 only for a LUT, whose transfer takes no starting frame number.
    int initialFrameNo = -1;
    if (firmware) {
        logLine(LogLevel::Info, QStringLiteral("[upgrade] prepareLoaderSessionForFirmware begin"));
        const LoaderResult session = prepareLoaderSessionForFirmware();
        if (!session.ok) {
            logLine(LogLevel::Error,
                    QStringLiteral("[upgrade] prepareLoaderSessionForFirmware FAILED reason=%1").arg(session.message));
            emit resultReady(QStringLiteral("jump_loader_fail"), session.message);
            return;
        }
        // The loader session's next frame number is where the firmware transfer's numbering
        // begins.
        initialFrameNo = session.nextNo;
        logLine(LogLevel::Info,
                QStringLiteral("[upgrade] prepareLoaderSessionForFirmware ok initialFrameNo=%1").arg(initialFrameNo));
    } else {
        logLine(LogLevel::Info, QStringLiteral("[upgrade] jumpToLoaderIfNeeded begin"));
        const BoolResult entered = jumpToLoaderIfNeeded();
        if (!entered.ok) {
            logLine(LogLevel::Error, QStringLiteral("[upgrade] jumpToLoaderIfNeeded FAILED reason=%1").arg(entered.message));
            emit resultReady(QStringLiteral("jump_loader_fail"), entered.message);
            return;
        }
        logLine(LogLevel::Info, QStringLiteral("[upgrade] jumpToLoaderIfNeeded ok"));
    }
    // Busy mode ends before the transfer, whose progress callback reports from here on.
    emit busyModeChanged(false);

    LoaderResult transfer;
    if (firmware) {
        emit statusChanged(QStringLiteral("正在升级固件..."));
        logLine(LogLevel::Info,
                QStringLiteral("[upgrade] transferFirmwareDataInLoader begin initialFrameNo=%1").arg(initialFrameNo));
        transfer = client->transferFirmwareDataInLoader(resolved.source, resolved.displayName, progressCallback(),
                                                        statusCallback(), true, initialFrameNo);
    } else {
        emit statusChanged(QStringLiteral("正在升级 LUT..."));
        logLine(LogLevel::Info, QStringLiteral("[upgrade] transferLutInLoader begin"));
        transfer = client->transferLutInLoader(resolved.source.toString(), progressCallback(), statusCallback());
    }
    if (!transfer.ok) {
        logLine(LogLevel::Error, QStringLiteral("[upgrade] transfer FAILED reason=%1").arg(transfer.message));
        emit resultReady(QStringLiteral("transfer_fail"), transfer.message);
        return;
    }
    logLine(LogLevel::Info, QStringLiteral("[upgrade] transfer ok nextNo=%1").arg(transfer.nextNo));

    emit busyModeChanged(true);
    // The jump back continues from the frame number the transfer reached, for firmware and LUT
    // alike.
    const BoolResult back = jumpToUserWithRetry(transfer.nextNo);
    if (!back.ok) {
        emit resultReady(QStringLiteral("jump_user_fail"), back.message);
        return;
    }
    emit busyModeChanged(false);
    // Progress reaches 100 only after the jump back has succeeded, not when the transfer ends.
    emit progressChanged(100);
    emit resultReady(QStringLiteral("success"), QStringLiteral("升级成功"));
}
