#pragma once

// Record files for the viewer tests: capture files in the layout the data capture writes, and
// small files of any content.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtMath>

// A capture file of `rows` frames: byte-order mark, the seven "# " lines, the 519-name column
// line and one row per frame. Values follow smooth curves so a screenshot looks like a capture.
inline QByteArray captureCsv(int rows, int firstFrame = 0)
{
    QByteArray out = "\xEF\xBB\xBF";
    out += "# schema_version=2\n# captured_at_utc=2024-05-06T07:08:09.123Z\n# device_sn=ZOR-TEST-0001\n"
           "# firmware_version=1.2.3\n# controller_build=v1.1.0\n# capture_mode=frame_count\n# filter_mode=none\n";
    out += "frame_idx,host_rx_ms,xc,y_fit_xc,pos_lut,sens,aese";
    for (int i = 0; i < 512; ++i)
        out += ",p" + QByteArray::number(i);
    out += '\n';
    for (int r = 0; r < rows; ++r) {
        const int frame = firstFrame + r;
        const double xc = 250.0 + 12.0 * qSin(frame / 40.0);
        QByteArray line = QByteArray::number(frame) + "," + QByteArray::number(frame * 2) + ","
                          + QByteArray::number(xc, 'f', 6) + "," + QByteArray::number(xc + 0.35, 'f', 6) + ","
                          + QByteArray::number(int(152000 + 900 * qSin(frame / 40.0))) + ","
                          + QByteArray::number(120 + frame % 7) + "," + QByteArray::number(-40 + frame % 5);
        for (int i = 0; i < 512; ++i) {
            const double d = (i - xc) / 9.0;
            line += "," + QByteArray::number(int(80 + 3600 * qExp(-d * d)));
        }
        out += line + '\n';
    }
    return out;
}

inline bool writeBytes(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}
