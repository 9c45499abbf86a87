#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QVector>

#include <cstring>

// A serial line fed from memory: its bytes come in the given pieces, the next piece arriving
// whenever the reader waits for more.
class PieceLine : public QIODevice
{
public:
    explicit PieceLine(const QVector<QByteArray> &pieces) : pieces(pieces) { open(QIODevice::ReadOnly); }
    // `bytes` cut into pieces of `pieceSize`.
    static QVector<QByteArray> cut(const QByteArray &bytes, int pieceSize)
    {
        QVector<QByteArray> out;
        for (int at = 0; at < bytes.size(); at += pieceSize)
            out << bytes.mid(at, pieceSize);
        return out;
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return arrived.size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int msecs) override
    {
        if (next >= pieces.size()) {
            longestWaitAtEnd = qMax(longestWaitAtEnd, msecs);
            return false;
        }
        arrived += pieces.at(next++);
        return true;
    }
    bool drained() const { return next >= pieces.size() && arrived.isEmpty(); }
    // The longest wait for more bytes asked of the line once its last piece had arrived: how long
    // a reader would have sat on a real line that has fallen quiet for good.
    int longestWaitAfterLastPiece() const { return longestWaitAtEnd; }
    // Everything not yet read by the reader, arrived or not.
    QByteArray pending() const
    {
        QByteArray all = arrived;
        for (int i = next; i < pieces.size(); ++i)
            all.append(pieces.at(i));
        return all;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, arrived.size());
        std::memcpy(data, arrived.constData(), size_t(n));
        arrived.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QVector<QByteArray> pieces;
    QByteArray arrived;
    int next = 0;
    int longestWaitAtEnd = 0;
};
