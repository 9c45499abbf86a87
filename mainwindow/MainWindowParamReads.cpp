// Parameter reads that keep the window alive. On a line that loses replies the 20 reads take tens
// of seconds: each read runs off this thread while the window paints which one it is at, and the
// status bar's button stops them. A result is applied only when the user has not stopped the reads
// and the port is still the one they were sent on.
#include "mainwindow/MainWindow.h"

#include "capture/MonitorWindow.h"
#include "mainwindow/ResponsiveWait.h"

#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>

#include <memory>

namespace {
const char kReadBadge[] = "读取中";
const char kReadMessage[] = "正在读取设备参数，监控轮询已暂停。";
} // namespace

MainWindow::ParamReadOutcome MainWindow::readParamsKeepingWindowAlive(const QVector<ParamDef> &defs,
                                                                      bool fromFlash, int timeoutMs,
                                                                      int retries)
{
    ParamReadOutcome out;
    const int generation = portGeneration;
    // The connect's reads are one more step of its probe: its wait, its button and its stop.
    ResponsiveWait *wait = probeWait;
    std::unique_ptr<ResponsiveWait> own;
    bool ownBusy = false;
    const QString lineBefore = statusLabel->text();
    const QString lookBefore = statusLabel->styleSheet();
    QString lastOwnLine;
    if (!wait) {
        own = std::make_unique<ResponsiveWait>();
        wait = own.get();
        paramReadWait = wait;
        paramReadsStopped = false;
        wait->letInputThrough(cancelConnectButton);
        wait->letCloseThrough(this);
        cancelConnectButton->setText(QStringLiteral("停止读取"));
        cancelConnectButton->setEnabled(true);
        cancelConnectButton->show();
        // An upgrade's reload runs inside its own busy state.
        ownBusy = centralWidget()->isEnabled();
        if (ownBusy)
            setBusy(true, QString::fromUtf8(kReadBadge), QString::fromUtf8(kReadMessage));
    }
    const auto stopped = [this] { return probeWait ? connectCancelled : paramReadsStopped; };
    const auto portGone = [this, generation] { return generation != portGeneration || !client.isOpen(); };
    const auto done = qScopeGuard([&] {
        if (!own)
            return;
        paramReadWait = nullptr;
        cancelConnectButton->hide();
        if (ownBusy)
            setBusy(false, QString::fromUtf8(kReadBadge), QString::fromUtf8(kReadMessage));
        // The progress line goes; the caller's own line follows, or the one from before stays.
        if (statusLabel->text() == lastOwnLine || statusLabel->text() == QStringLiteral("正在停止读取参数...")) {
            statusLabel->setText(lineBefore);
            statusLabel->setStyleSheet(lookBefore);
        }
        if (closeAfterParamReads) {
            closeAfterParamReads = false;
            QTimer::singleShot(0, this, &QWidget::close);
        }
    });

    int index = 0;
    QSet<QString> readKeys;
    for (const ParamDef &def : defs) {
        if (stopped() || portGone())
            break;
        lastOwnLine = QStringLiteral("正在读取设备参数 %1/%2：%3...").arg(index + 1).arg(defs.size()).arg(def.label);
        paintStatusText(lastOwnLine, std::nullopt);
        const ParamReadResult r =
            wait->run([this, def, timeoutMs, retries] { return client.readParameter(def, timeoutMs, retries); });
        // The window turned meanwhile: a result the user stopped, or of a port closed or reopened
        // since, is dropped.
        if (stopped() || portGone())
            break;
        ++index;
        if (r.ok) {
            setSensorSilent(false);
            readKeys.insert(def.key);
            if (params.contains(def.key)) {
                if (fromFlash)
                    flashStates.readFromFlash(def.key, r.raw);
                else
                    flashStates.readFromRam(def.key, r.raw);
                setEditorValue(params[def.key], r.raw);
            }
        } else {
            out.failed << def.label;
            if (out.firstError.isEmpty())
                out.firstError = r.message;
        }
    }
    for (int i = index; i < defs.size(); ++i)
        out.unread << defs.at(i).label;
    out.stopped = stopped();
    out.portChanged = portGone();
    if (!out.portChanged)
        settleRowsAfterReads(defs, readKeys, fromFlash);
    return out;
}

void MainWindow::settleRowsAfterReads(const QVector<ParamDef> &defs, const QSet<QString> &readKeys,
                                      bool fromFlash)
{
    // A row whose read failed or was stopped before it shows no value of this sensor's: it says so,
    // and what its Flash holds is learnt from no read.
    bool allRead = true;
    for (const ParamDef &def : defs) {
        if (!params.contains(def.key) || readKeys.contains(def.key))
            continue;
        flashStates.notRead(def.key);
        allRead = false;
    }
    // Read anew from a cache that equals Flash: nothing the monitor window did is unsaved any more.
    if (fromFlash && allRead && monitorWindow)
        monitorWindow->onParamCacheSettled();
    refreshParamMarkers();
}

void MainWindow::stopDeviceWait()
{
    if (probeWait)
        cancelConnect();
    else
        stopParamReads();
}

void MainWindow::stopParamReads()
{
    if (!paramReadWait || paramReadsStopped)
        return;
    paramReadsStopped = true;
    // The read on the line ends within its own reply wait; no other starts.
    cancelConnectButton->setText(QStringLiteral("正在停止…"));
    cancelConnectButton->setEnabled(false);
    paintStatusText(QStringLiteral("正在停止读取参数..."), std::nullopt);
}

BoolResult MainWindow::readParamByKey(const QString &key, bool refreshDownloadButton, int timeoutMs, int retries)
{
    if (!params.contains(key))
        return BoolResult::failure(QStringLiteral("unknown parameter: %1").arg(key));
    // Reads already running (a timer of another window fired meanwhile): this one waits for none.
    if (deviceWaitActive())
        return BoolResult::failure(QStringLiteral("正在读取设备参数，请稍后再试"));
    const ParamReadOutcome out =
        readParamsKeepingWindowAlive({params.value(key).def}, false, timeoutMs, retries);
    if (refreshDownloadButton && !out.portChanged)
        updateDownloadButton();
    if (out.failed.isEmpty() && out.unread.isEmpty())
        return BoolResult::success();
    return BoolResult::failure(out.firstError.isEmpty() ? QStringLiteral("已停止读取") : out.firstError);
}

QStringList MainWindow::readAllParams(bool fromFlash, int timeoutMs, int retries)
{
    QStringList labels;
    if (deviceWaitActive()) {
        for (const ParamDef &def : paramDefinitions())
            labels << def.label;
        return labels;
    }
    const ParamReadOutcome out = readParamsKeepingWindowAlive(paramDefinitions(), fromFlash, timeoutMs, retries);
    return out.failed + out.unread;
}
