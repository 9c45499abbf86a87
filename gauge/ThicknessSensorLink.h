#pragma once

#include "common/BoolResult.h"
#include "device/PortLock.h"
#include "gauge/TgReading.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

class QSerialPort;

// The serial link to one thickness sensor. All traffic runs on the link's own thread (no event
// loop): every operation is queued there as a task; the blocking operations wait for their task,
// queryConfig and stopAcquisition return a handle at once so that two links can work in parallel.
// Parsed readings go to the reading callback on the link thread; progress and error texts go out
// through statusChanged (emitted on the link thread).
class ThicknessSensorLink : public QThread
{
    Q_OBJECT
public:
    enum Mode { Idle = 0, Polling = 1, SyncSnapshot = 2, ActiveUpload = 3 };

    // Completion record of one queued task, shared by the caller and the task.
    struct Op
    {
        QMutex mutex;
        QWaitCondition cond;
        bool done = false;
        bool ok = false;
        QString message;
    };
    using OpHandle = std::shared_ptr<Op>;

    struct PeriodResult
    {
        bool ok = false;
        quint16 code = 0; // sample period code 0..4 when ok
        QString message;
    };

    using ReadingCallback = std::function<void(ThicknessSensorLink *, const TgReading &)>;

    ThicknessSensorLink(const QString &name, QObject *parent = nullptr);
    ~ThicknessSensorLink() override;

    // Blocking operations (any thread but the link's own).
    BoolResult connectPort(const QString &portName, int baud, quint8 address);
    void disconnectPort();
    BoolResult setSyncRole(quint16 code);
    PeriodResult readSamplePeriod();
    BoolResult startPolling(int intervalMs);
    BoolResult startSyncSnapshot(quint8 divider);
    BoolResult startActiveUpload(quint8 format, quint8 skipOn, quint8 skipOff);
    // Handles, waited for with waitResult.
    OpHandle queryConfig();
    OpHandle stopAcquisition();
    // Fire and forget; dropped while more than 16 tasks wait.
    void requestSnapshotPoll();
    static BoolResult waitResult(const OpHandle &handle);

    void setReadingCallback(ReadingCallback callback);
    QString portName() const;
    bool isConnected() const { return connectedFlag.load(); }
    Mode mode() const { return Mode(currentMode.load()); }
    int baudRate() const { return baud.load(); }
    QString name() const { return linkName; }

    // Microseconds: wall-clock time at the first call, advanced by a monotonic timer.
    static qint64 nowUs();
    static QString syncRoleText(quint16 code);
    static QString samplePeriodText(quint8 code);
    static int pushFrameLength(quint8 format);

    // Frame parsers: false, leaving `out` untouched, unless length, address, function bytes and
    // CRC all match. Readings are stamped with nowUs.
    static bool parsePollReply(const QByteArray &frame, int length, quint8 address, TgReading *out);
    static bool parseSnapshot(const QByteArray &frame, int length, quint8 address, TgReading *out);
    static bool parsePushFrame(const QByteArray &frame, int length, quint8 address, quint8 format,
                               TgReading *out);

signals:
    void statusChanged(QString text);

protected:
    void run() override;

    // Queueing (any thread).
    OpHandle postTask(std::function<BoolResult()> body);
    void post(std::function<void()> task);
    static void completeOp(const OpHandle &op, const BoolResult &result);

    // Link thread only: port, protocol and exchanges.
    bool portOpen() const;
    void closePort();
    void processRx();
    void pumpRx(int ms);
    bool sendFrame(const QByteArray &frame);
    bool waitFlag(const std::atomic<bool> &flag, int timeoutMs);
    bool readRegister(quint16 reg, quint16 *out, int timeoutMs);
    bool readRegisterRetry(quint16 reg, int attempts, quint16 *out);
    bool writeLatchDivider(quint8 divider);
    bool sendStopBurst();
    bool stopActiveUpload();
    void pollStep();
    void deliverReading(const TgReading &reading);
    void report(const QString &text);
    QString notConnectedText() const;

    // Task bodies (link thread).
    BoolResult connectTask(const QString &portName, int baudRate, quint8 address);
    BoolResult disconnectTask();
    BoolResult setRoleTask(quint16 code);
    BoolResult readPeriodTask(quint16 *code);
    BoolResult startPollingTask(int intervalMs);
    BoolResult startUploadTask(quint8 format, quint8 skipOn, quint8 skipOff);
    BoolResult startSnapshotTask(quint8 divider);
    BoolResult prepareConfig();
    BoolResult stopAcquisitionNow();

    const QString linkName;
    QSerialPort *serialPort = nullptr;
    PortLock portLock;

    // Protocol state (link thread; flags atomic).
    QByteArray rxBuffer;
    // When bytes last came from the port, the latest moment the port was then seen empty, and the
    // quiet seen before the bytes not yet parsed into a frame (it goes to the next frame).
    qint64 lastRxUs = 0;
    qint64 quietUntilUs = 0;
    qint64 pendingQuietUs = 0;
    quint8 pushFormat = 3;
    std::atomic<qint64> expectedEcho {-1};
    std::atomic<bool> echoSeen {false};
    std::atomic<bool> registerWaiting {false};
    std::atomic<int> registerValue {-1};
    std::atomic<bool> registerSeen {false};
    std::atomic<bool> stopAckSeen {false};
    std::atomic<bool> pollPending {false};
    qint64 pollSentUs = 0;
    int readErrorCount = 0;
    int pollIntervalMs = 0;
    qint64 nextPollUs = 0;

    std::atomic<bool> connectedFlag {false};
    std::atomic<int> currentMode {Idle};
    std::atomic<quint8> stationAddress {1};
    std::atomic<int> baud {115200};

    mutable QMutex configMutex;
    QString connectedPortName;
    ReadingCallback readingCallback;

    QMutex taskMutex;
    QWaitCondition taskCondition;
    QList<std::function<void()>> tasks;
    bool stopRequested = false;
};
