#pragma once

#include <QString>
#include <QThread>

class DeviceProtocolClient;

// Reads the sensor's LUT back into an Intel-HEX file on a thread of its own. One worker per
// read-back: construct, connect, start(). resultReady is emitted exactly once, with the code
// "success", "read_fail" or "check_fail".
//
// The read-back is written beside the output first (uncheckedPath) and checked against the
// table's own header (LutTableCheck). Only a table that checks becomes the output file
// ("success"). One that does not is left at uncheckedPath and reported as "check_fail" with a
// message naming what does not check; the owner then keeps it (keepUncheckedRead, after asking
// the user) or drops it (discardUncheckedRead). Nothing is ever at outputPath that did not check
// unless the owner kept it.
class LutReadWorker : public QThread
{
    Q_OBJECT

public:
    LutReadWorker(DeviceProtocolClient *client, const QString &outputPath, QObject *parent = nullptr);
    ~LutReadWorker() override;

    // Where a read-back waits for its check: the output path with ".unchecked" behind it.
    static QString uncheckedPath(const QString &outputPath);
    // Moves an unchecked read-back to outputPath (replacing a file there only once the move is
    // sure). False with the reason in *error when it cannot.
    static bool keepUncheckedRead(const QString &outputPath, QString *error);
    static void discardUncheckedRead(const QString &outputPath);

signals:
    void statusChanged(QString status);
    void progressChanged(int progress);
    void busyModeChanged(bool busy);
    void resultReady(QString resultCode, QString message, QString outputPath);

protected:
    void run() override;

private:
    DeviceProtocolClient *client;
    QString outputPath;
};
