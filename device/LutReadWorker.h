#pragma once

#include <QString>
#include <QThread>

class DeviceProtocolClient;

// Reads the sensor's LUT back into an Intel-HEX file on a thread of its own. One worker per
// read-back: construct, connect, start(). resultReady is emitted exactly once, with the code
// "success" or "read_fail".
class LutReadWorker : public QThread
{
    Q_OBJECT

public:
    LutReadWorker(DeviceProtocolClient *client, const QString &outputPath, QObject *parent = nullptr);
    ~LutReadWorker() override;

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
