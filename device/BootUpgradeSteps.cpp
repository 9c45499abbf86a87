// The loader entry, session recovery and return-to-user steps of BootUpgradeWorker.

#include "device/BootUpgradeWorker.h"

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"

namespace {

const QString kJumpLoaderFailed = QStringLiteral("跳转loader失败");

struct WaitProfile
{
    double reopenDelaySec;
    int checkTimeoutMs;
    int checkAttempts;
};

struct RecoverProfile
{
    double reopenDelaySec;
    int handshakeTimeoutMs;
    int handshakeAttempts;
    double handshakeRetryDelaySec;
};

// Tried in order, one round each. Wait rounds lengthen the reopen delay (0.35, 0.7, 1.0 s) and the
// loader check. Recover rounds start with the longest delay, 1.5 s, and many short handshakes,
// then trade attempts for longer timeouts.
const WaitProfile kWaitProfiles[] = {{0.35, 900, 1}, {0.7, 1200, 2}, {1.0, 1600, 2}};
const RecoverProfile kRecoverProfiles[] = {{1.5, 600, 5, 0.12}, {0.9, 800, 4, 0.15}, {1.2, 1200, 3, 0.2}};

void logLine(LogLevel level, const QString &text)
{
    Logger::instance().log(level, text);
}

} // namespace

// Asks for the boot mode first and, when that does not say loader, pings the bootloader, whose
// answer alone decides. On failure both reasons are kept: a ping message "no answer" and a
// different mode note give "no answer（note）". Either one alone is used as it is, and with neither
// the generic jump failure text is used.
BoolResult BootUpgradeWorker::checkInLoader(int timeoutMs, int attempts)
{
    const BootModeResult mode = client->queryBootMode(120, 2);
    if (mode.ok && mode.mode == QLatin1String("loader"))
        return BoolResult::success();
    QString note = mode.reason;
    // A device that answers as the user program is named as such instead of with the query's own
    // reason.
    if (mode.ok && mode.mode == QLatin1String("user"))
        note = QStringLiteral("设备仍在 user 模式");

    const BoolResult ping = client->pingBootloader(timeoutMs, attempts, 0.05);
    if (ping.ok)
        return BoolResult::success();
    if (!ping.message.isEmpty() && !note.isEmpty() && ping.message != note)
        return BoolResult::failure(QStringLiteral("%1（%2）").arg(ping.message, note));
    if (!ping.message.isEmpty())
        return BoolResult::failure(ping.message);
    if (!note.isEmpty())
        return BoolResult::failure(note);
    return BoolResult::failure(kJumpLoaderFailed);
}

LoaderResult BootUpgradeWorker::bootloaderHandshake(int timeoutMs, int attempts, double retryDelaySec)
{
    emit statusChanged(QStringLiteral("正在与 bootloader 握手..."));
    LoaderResult probe = client->probeBootloader(timeoutMs, attempts, retryDelaySec);
    // Callers report the message, so a failure without one gets a fixed text.
    if (!probe.ok && probe.message.isEmpty())
        probe.message = QStringLiteral("bootloader无应答");
    return probe;
}

BoolResult BootUpgradeWorker::jumpToLoaderIfNeeded()
{
    emit statusChanged(QStringLiteral("正在检测是否已进入 loader..."));
    // A device already in the loader is left alone; no jump is sent.
    const BoolResult already = checkInLoader(1000, 2);
    if (already.ok)
        return already;

    QString lastError;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        emit statusChanged(QStringLiteral("正在跳转到 loader...（%1/2）").arg(attempt));
        const BoolResult jump = client->sendJumpToLoader();
        // A failed send is only noted and the wait still runs. When the wait fails too, its
        // message replaces the send's, so the last wait's message is what gets reported.
        if (!jump.ok)
            lastError = jump.message;
        const BoolResult waited = waitForLoader();
        if (waited.ok)
            return waited;
        lastError = waited.message;
    }
    return BoolResult::failure(lastError.isEmpty() ? kJumpLoaderFailed : lastError);
}

BoolResult BootUpgradeWorker::waitForLoader()
{
    QString lastError;
    const int count = int(sizeof(kWaitProfiles) / sizeof(kWaitProfiles[0]));
    for (int i = 0; i < count; ++i) {
        const WaitProfile &p = kWaitProfiles[i];
        emit statusChanged(QStringLiteral("正在等待设备进入 loader... (%1/%2)").arg(i + 1).arg(count));
        // A port that cannot be reopened skips this round's check and moves on to the next, longer
        // round.
        const BoolResult reopened = client->reopenAfterReset(p.reopenDelaySec, 6, 0.15);
        if (!reopened.ok) {
            lastError = reopened.message;
            continue;
        }
        // Its result is not looked at; the check below decides.
        client->forceLoaderGrab(350, 3);
        const BoolResult check = checkInLoader(p.checkTimeoutMs, p.checkAttempts);
        if (check.ok)
            return check;
        lastError = check.message;
    }
    return BoolResult::failure(lastError.isEmpty() ? kJumpLoaderFailed : lastError);
}

LoaderResult BootUpgradeWorker::prepareLoaderSessionForFirmware()
{
    emit statusChanged(QStringLiteral("正在确认 bootloader 会话..."));
    // Drains input before a short handshake. If the loader already answers, that result, with its
    // next frame number, is used as is and no jump is sent.
    client->drain(40, 300);
    const LoaderResult first = bootloaderHandshake(400, 2, 0.08);
    if (first.ok)
        return first;

    QString lastError;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        emit statusChanged(QStringLiteral("正在跳转到 loader...（%1/2）").arg(attempt));
        const BoolResult jump = client->sendJumpToLoader();
        if (!jump.ok)
            lastError = jump.message;
        // The port is closed after each jump and reopened by recoverLoaderSession, which waits for
        // the device to restart.
        client->closePort();
        const LoaderResult recovered = recoverLoaderSession();
        if (recovered.ok)
            return recovered;
        lastError = recovered.message;
    }
    // nextNo is 0 on failure; run stops on !ok and does not use it.
    return LoaderResult{false, 0, lastError.isEmpty() ? kJumpLoaderFailed : lastError};
}

LoaderResult BootUpgradeWorker::recoverLoaderSession()
{
    QString lastError;
    const int count = int(sizeof(kRecoverProfiles) / sizeof(kRecoverProfiles[0]));
    for (int i = 0; i < count; ++i) {
        const RecoverProfile &p = kRecoverProfiles[i];
        emit statusChanged(QStringLiteral("正在恢复 bootloader 会话... (%1/%2)").arg(i + 1).arg(count));
        // Reopen tries and their spacing are the same in every round; only the delay and the
        // handshake vary.
        const LoaderResult r = waitRestartToLoader(p.reopenDelaySec, 6, 0.25, p.handshakeTimeoutMs,
                                                   p.handshakeAttempts, p.handshakeRetryDelaySec);
        if (r.ok)
            return r;
        lastError = r.message;
    }
    return LoaderResult{false, 0, lastError.isEmpty() ? kJumpLoaderFailed : lastError};
}

LoaderResult BootUpgradeWorker::waitRestartToLoader(double delaySec, int reopenAttempts, double reopenRetryDelaySec,
                                                    int handshakeTimeoutMs, int handshakeAttempts,
                                                    double handshakeRetryDelaySec)
{
    emit statusChanged(QStringLiteral("正在等待设备重启到 loader..."));
    const BoolResult reopened = client->reopenAfterReset(delaySec, reopenAttempts, reopenRetryDelaySec);
    // An empty reopen message is replaced, so the caller's lastError is never blank for this
    // round.
    if (!reopened.ok)
        return LoaderResult{false, 0,
                            reopened.message.isEmpty() ? QStringLiteral("重新打开串口失败") : reopened.message};
    client->forceLoaderGrab(350, 3);
    return bootloaderHandshake(handshakeTimeoutMs, handshakeAttempts, handshakeRetryDelaySec);
}

// Up to three rounds of: send the jump with the current frame number, reopen the port after the
// reset, ask for the boot mode. A user answer succeeds. A bootloader answer to a ping means the
// jump did not take, and another round follows. When neither answers as the loader, success is
// returned with the mode reason or ping message as its note.
BoolResult BootUpgradeWorker::jumpToUserWithRetry(int frameNo)
{
    logLine(LogLevel::Info, QStringLiteral("[upgrade] jumpToUserWithRetry begin frameNo=%1").arg(frameNo));
    QString lastError;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        emit statusChanged(QStringLiteral("正在跳转回 user...（%1/3）").arg(attempt));
        logLine(LogLevel::Info, QStringLiteral("[upgrade] jumpToUser attempt=%1/3 frameNo=%2").arg(attempt).arg(frameNo));

        const LoaderResult jump = client->sendLoaderJumpToUser(frameNo);
        if (!jump.ok) {
            lastError = jump.message;
            logLine(LogLevel::Warning, QStringLiteral("[upgrade] sendLoaderJumpToUser failed attempt=%1 reason=%2")
                                           .arg(attempt)
                                           .arg(jump.message));
            continue;
        }
        // The next round, if any, sends with the frame number the loader answered with, not the
        // one passed in.
        frameNo = jump.nextNo;
        logLine(LogLevel::Info, QStringLiteral("[upgrade] sendLoaderJumpToUser ok, nextNo=%1").arg(frameNo));

        const BoolResult reopened = client->reopenAfterReset(1.5, 8, 0.2);
        if (!reopened.ok) {
            lastError = reopened.message;
            logLine(LogLevel::Warning, QStringLiteral("[upgrade] reopenAfterReset failed attempt=%1 reason=%2")
                                           .arg(attempt)
                                           .arg(reopened.message));
            continue;
        }
        client->forceLoaderGrab(350, 3);

        const BootModeResult mode = client->queryBootMode(350, 6);
        logLine(LogLevel::Info, QStringLiteral("[upgrade] queryBootMode ok=%1 mode=%2 reason=%3")
                                    .arg(mode.ok ? 1 : 0)
                                    .arg(mode.mode, mode.reason));
        if (mode.ok && mode.mode == QLatin1String("user")) {
            logLine(LogLevel::Info, QStringLiteral("[upgrade] jumpToUser succeeded attempt=%1").arg(attempt));
            return BoolResult::success();
        }
        // One ping only, so a device in its user program costs at most one try before success.
        const BoolResult ping = client->pingBootloader(1000, 1, 0.05);
        if (ping.ok) {
            lastError = QStringLiteral("设备仍停留在 loader");
            logLine(LogLevel::Warning, QStringLiteral("[upgrade] device still in loader after attempt=%1").arg(attempt));
            continue;
        }
        // Neither program answers as the bootloader: the user program is taken to run.
        return BoolResult{true, mode.reason.isEmpty() ? ping.message : mode.reason};
    }
    return BoolResult::failure(lastError.isEmpty() ? QStringLiteral("跳转user失败") : lastError);
}
