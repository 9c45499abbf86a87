#pragma once

// Shared by the capture tests: the simulated sensor on a pseudo-terminal, a real client and debug
// poll thread, a data capture dialog with small segments and short waits, its save folder in a
// temporary directory, and readers for the CSV files it writes. Each test program points the
// working folders at a temporary folder of its own (setWorkDirBaseForTesting) in initTestCase.

#include "capture/DataCaptureDialog.h"
#include "common/AppPaths.h"
#include "device/DebugPollThread.h"
#include "device/DeviceProtocolClient.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimulatedSensor.h"
#include "support/DialogTestUtil.h"

#include <algorithm>
#include <QComboBox>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// One CSV file as read back from disk.
struct CsvFileContent
{
    bool ok = false;
    bool bom = false;
    QStringList metadata; // the "# " lines
    QStringList columns;
    QList<QStringList> rows;
    bool crlf = false;

    int column(const QString &name) const { return columns.indexOf(name); }
};

inline CsvFileContent readCaptureCsv(const QString &path)
{
    CsvFileContent c;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return c;
    QByteArray bytes = f.readAll();
    c.bom = bytes.startsWith("\xEF\xBB\xBF");
    if (c.bom)
        bytes.remove(0, 3);
    c.crlf = bytes.contains("\r\n");
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("# ")))
            c.metadata << line;
        else if (c.columns.isEmpty())
            c.columns = line.split(QLatin1Char(','));
        else
            c.rows << line.split(QLatin1Char(','));
    }
    c.ok = true;
    return c;
}

// The frame index the simulator put into samples 0 and 1 of a row.
inline quint32 rowSimIndex(const CsvFileContent &c, const QStringList &row)
{
    const int p0 = c.column(QStringLiteral("p0"));
    return quint32(row.at(p0).toUInt()) | (quint32(row.at(p0 + 1).toUInt()) << 16);
}

// The line of a capture's summary and end box that names what it lost and what it asked for.
inline QString lossLine(qint64 lost, qint64 asked)
{
    return QStringLiteral("\n(期间丢失 %1 帧, 共请求 %2 帧: 数据损坏或未收全, 未写入文件)").arg(lost).arg(asked);
}

inline QJsonObject testIdentity()
{
    return QJsonObject{{"device_sn", "0123456789ABCDEF00112233"}, {"firmware_version", "1.2"},
                       {"controller_build", "v1.1.0"}, {"model_code_raw", 769}};
}

// Small and quick, but with the same shape as the real numbers.
inline CaptureTuning quickTuning()
{
    CaptureTuning t;
    t.framesPerSegment = 10;
    t.guardGapMs = 150;
    t.sessionGuardMs = 400;
    // The client's limits leave room for a loaded machine, which may keep the simulated sensor's
    // thread off the processor for a good part of a second, and a test that is not about a limit
    // must not fail on that (a false stall restarts a segment, a missed acknowledgement ends
    // the capture). Tests about a limit set it themselves.
    t.streamReadTimeoutMs = 1000;
    t.streamAckTimeoutMs = 2000;
    t.stopAckTimeoutMs = 1000;
    // A drain ends after a quiet spell: on a loaded machine the simulated sensor may be quiet
    // for a while in the middle of a stream, so the spells are long enough for that.
    t.highDrainIdleMs = 1000;
    t.highDrainTotalMs = 4000;
    t.normalDrainIdleMs = 300;
    t.normalDrainTotalMs = 1000;
    t.realignDrainIdleMs = 1000;
    t.realignDrainTotalMs = 3000;
    t.stallMinWaitMs = 200;
    t.stallLeadFrames = 10;
    t.stallMsPerFrame = 20;
    t.recoveryConfirmFrames = 4;
    // A stream that ended short is told from a pause of the loaded machine by three read
    // time-outs, not one.
    t.streamEndTimeouts = 3;
    return t;
}

class CaptureRig
{
public:
    QTemporaryDir workDir;
    QString saveDir;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;
    std::unique_ptr<DebugPollThread> poll;
    std::unique_ptr<DataCaptureDialog> dialog;
    std::unique_ptr<QSignalSpy> started;
    std::unique_ptr<QSignalSpy> finished;

    // Opens the port at 115200 and builds the dialog; false with a reason in `why` on failure.
    bool setUp(QString *why, bool withIdentity = true)
    {
        if (!workDir.isValid()) {
            *why = QStringLiteral("no temporary folder");
            return false;
        }
        saveDir = workDir.filePath(QStringLiteral("captures"));
        sim.reset(new SimulatedSensor);
        if (!sim->isValid()) {
            *why = sim->errorString();
            return false;
        }
        // Stream frames start well after the acknowledgement, so a slow host has switched its
        // rate before the first byte (what arrives before the switch is dropped).
        sim->update([](SimState &s) { s.streamLeadMs = 250; });
        client.reset(new DeviceProtocolClient);
        const BoolResult open = client->openPort(sim->portPath(), 115200);
        if (!open.ok) {
            *why = open.message;
            return false;
        }
        poll.reset(new DebugPollThread(client.get()));
        poll->start();
        std::function<QJsonObject()> identity;
        if (withIdentity)
            identity = [] { return testIdentity(); };
        dialog.reset(new DataCaptureDialog(client.get(), poll.get(), identity));
        dialog->setTuning(quickTuning());
        lineEdit("saveDirEdit")->setText(saveDir);
        combo("highBaudCombo")->setCurrentIndex(12); // 1250000: about 120 frames a second
        started.reset(new QSignalSpy(dialog.get(), &DataCaptureDialog::captureStarted));
        finished.reset(new QSignalSpy(dialog.get(), &DataCaptureDialog::captureFinished));
        return true;
    }

    ~CaptureRig()
    {
        dialog.reset();
        poll.reset();
        client.reset();
        sim.reset();
    }

    template <typename T = QWidget>
    T *child(const char *name) const
    {
        return dialog->findChild<T *>(QLatin1String(name));
    }
    QLineEdit *lineEdit(const char *name) const { return child<QLineEdit>(name); }
    QComboBox *combo(const char *name) const { return child<QComboBox>(name); }
    QSpinBox *spin(const char *name) const { return child<QSpinBox>(name); }
    QLabel *label(const char *name) const { return child<QLabel>(name); }
    QPushButton *button(const char *name) const { return child<QPushButton>(name); }
    QString status() const { return label("statusLabel")->text(); }

    void setFrameCount(int frames)
    {
        combo("modeCombo")->setCurrentIndex(0);
        spin("frameCountSpin")->setValue(frames);
    }

    // Frames `from`..`to` - 1 of the next stream are never sent.
    void dropStreamFrames(int from, int to)
    {
        sim->update([=](SimState &s) {
            for (int i = from; i < to; ++i) {
                SimState::StreamFault f;
                f.kind = SimState::StreamFault::Drop;
                f.frame = i;
                s.streamFaults << f;
            }
        });
    }

    // The frame counts of every stream start (0xB020) the sensor saw, in order.
    QList<int> streamRequests() const
    {
        QList<int> counts;
        for (const SimRequest &r : sim->requests(SimMatch::user(0x42, 0xB020)))
            counts << ((quint8(r.bytes.at(4)) << 8) | quint8(r.bytes.at(5)));
        return counts;
    }

    // Requests of the stream start (0xB020) and stop (0xB021) the sensor saw.
    int streamStarts() const { return sim->requests(SimMatch::user(0x42, 0xB020)).size(); }
    int streamStops() const { return sim->requests(SimMatch::user(0x42, 0xB021)).size(); }

    // Waits (bounded) until the capture has ended and captureFinished was emitted.
    bool waitFinished(int timeoutMs)
    {
        return QTest::qWaitFor(
            [this] { return dialog->captureState() == DataCaptureDialog::Idle && !finished->isEmpty(); }, timeoutMs);
    }
};

// The start of each test function: a fresh rig in `rig`; false with the reason in `why`.
inline bool freshCaptureRig(std::unique_ptr<CaptureRig> &rig, QString *why)
{
    rig.reset(new CaptureRig);
    return rig->setUp(why);
}

// Answers the next message box with `button` and records what it showed; the record is shared,
// so an answer that comes late (or never) cannot write into a finished test's stack.
inline std::shared_ptr<SeenModal> answerBox(QWidget *owner, QMessageBox::StandardButton button = QMessageBox::Ok,
                                            int timeoutMs = 60000)
{
    // The answer waits as long as its dialog lives (a loaded machine may take minutes over a
    // capture); it ends with the dialog, so it never takes a later test's box.
    timeoutMs = std::max(timeoutMs, 600000);
    auto seen = std::make_shared<SeenModal>();
    onNextModal(
        owner,
        [seen, button](QWidget *modal) {
            seen->seen = true;
            seen->title = modal->windowTitle();
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box) {
                modal->close();
                return;
            }
            seen->className = QStringLiteral("QMessageBox");
            seen->text = box->text();
            if (QAbstractButton *b = box->button(button))
                b->click();
            else
                box->reject();
        },
        timeoutMs);
    return seen;
}
