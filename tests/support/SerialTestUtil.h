#pragma once

#include <QByteArray>
#include <QSerialPort>
#include <QString>

// Helpers for tests that talk to the simulated sensor through a real QSerialPort.

// Opens `path` with the sensor's line settings (8N1, no flow control) at `baud`.
bool openTestPort(QSerialPort &port, const QString &path, int baud = 115200);
// Reads until `count` bytes have arrived or `timeoutMs` has passed; returns what arrived.
QByteArray readBytes(QSerialPort &port, int count, int timeoutMs);
// Reads until the line has been quiet for `idleMs` (bounded by `totalMs`).
QByteArray readUntilQuiet(QSerialPort &port, int idleMs, int totalMs);
// Writes `request` and reads up to `count` bytes of the answer.
QByteArray transact(QSerialPort &port, const QByteArray &request, int count, int timeoutMs = 1000);
