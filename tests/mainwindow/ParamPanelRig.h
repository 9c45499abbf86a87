#pragma once

// The parameter panel read as a user reads it (values shown, markers, names of rows not read, the
// Download button) and compared with the simulated sensor's RAM and Flash.

#include "mainwindow/DeviceWindowRig.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <functional>

namespace testkit {

// A value of the parameter that differs from its factory default, inside the editor's range.
inline qint64 otherValue(const SimParam &p)
{
    return p.defaultValue == p.max ? p.max - 1 : p.defaultValue + 1;
}

class ParamPanelRig : protected DeviceWindowRig
{
protected:
    static constexpr const char *kUnread = "未读取";
    static constexpr const char *kModified = "此项已改动";

    bool shows(const ParamDef &def, qint64 raw)
    {
        const QVariant value = def.toDisplayValue(raw);
        if (auto *combo = editor<QComboBox>(def.key))
            return combo->currentIndex() == value.toInt();
        if (auto *milli = editor<QDoubleSpinBox>(def.key))
            return qFuzzyCompare(milli->value() + 1.0, value.toDouble() + 1.0);
        if (auto *spin = editor<QSpinBox>(def.key))
            return spin->value() == value.toLongLong();
        return false;
    }

    QString tipOf(const QString &key) { return editor<QWidget>(key)->toolTip(); }
    bool isMarked(const QString &key) { return tipOf(key).contains(QString::fromUtf8(kModified)); }
    bool isNamedUnread(const QString &key) { return tipOf(key).contains(QString::fromUtf8(kUnread)); }

    QStringList unreadLabels()
    {
        QStringList out;
        for (const ParamDef &def : paramDefinitions()) {
            if (isNamedUnread(def.key))
                out << def.label;
        }
        return out;
    }

    QPushButton *downloadButton()
    {
        QPushButton *b = buttonWithText(win.data(), "下载");
        return b ? b : buttonWithText(win.data(), "下载 ●");
    }

    QString runChip()
    {
        for (QLabel *l : win->findChildren<QLabel *>()) {
            if (l->text() == QStringLiteral("● RUN") || l->text() == QStringLiteral("● STOP"))
                return l->text();
        }
        return QString();
    }

    // What the panel says against what the sensor holds: a row not named as not read shows the
    // sensor's RAM value, and is left unmarked only when Flash holds that value. A marked row lights
    // Download, and so does a value in RAM that Flash lacks (an edit that a power-off would lose).
    QStringList panelAgainstSensor()
    {
        QStringList out;
        const SimState st = sim->state();
        const bool download = downloadButton()->isEnabled();
        bool ramDiffers = false;
        for (const ParamDef &def : paramDefinitions()) {
            const qint64 ram = st.paramRaw(def.key);
            const qint64 flash = st.flashParamRaw(def.key);
            ramDiffers = ramDiffers || ram != flash;
            if (isNamedUnread(def.key))
                continue;
            const bool marked = isMarked(def.key);
            if (!shows(def, ram))
                out << QStringLiteral("%1 shows no RAM value (RAM %2)").arg(def.key).arg(ram);
            if (!marked && ram != flash)
                out << QStringLiteral("%1 shown as saved: RAM %2, Flash %3").arg(def.key).arg(ram).arg(flash);
            if (marked && !download)
                out << QStringLiteral("%1 marked, 下载 disabled").arg(def.key);
        }
        if (ramDiffers && !download)
            out << QStringLiteral("RAM differs from Flash, 下载 disabled");
        return out;
    }

    QStringList boxTexts()
    {
        QStringList out;
        for (const BoxResponder::Seen &s : boxes->seen)
            out << s.title + QStringLiteral(" | ") + s.text;
        return out;
    }

    // Presses the status bar's stop button when read `n` of the window's run is on the line: by
    // the window's own state, not by time. That read's reply is lost until the button is pressed,
    // so the window stays at it until then however fast the line is.
    void stopReadsAt(int n, QTimer &ticker, int &pressed)
    {
        heldRead = paramDefinitions().at(n - 1).addr;
        applyLosses();
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this, n, &pressed] {
            auto *stop = win->findChild<QPushButton *>(QStringLiteral("cancelConnectButton"));
            if (!stop || !stop->isVisible() || !stop->isEnabled())
                return;
            if (!status().startsWith(QStringLiteral("正在读取设备参数 %1/").arg(n)))
                return;
            ++pressed;
            QTest::mouseClick(stop, Qt::LeftButton);
            heldRead = -1;
            applyLosses();
        });
        ticker.start();
    }

    // Replies to the reads of these first registers are lost (the sensor still sees the request).
    void loseReads(const QSet<int> &registers)
    {
        lostReads = registers;
        applyLosses();
    }

    // Opens the window on a line that loses the replies to these reads; the connect's warning box
    // is answered. The line is whole again afterwards.
    void openLosing(const QSet<int> &registers)
    {
        loseReads(registers);
        if (registers.isEmpty()) {
            openWindow();
            QTRY_COMPARE_WITH_TIMEOUT(chip(3)->text(), QString("LUT: OK"), 15000);
        } else {
            openWindow(QStringLiteral("串口已打开，但部分参数读取失败"));
            QTRY_VERIFY(boxes->titles().contains(QStringLiteral("初始通信失败")));
        }
        loseReads({});
    }

    // Other replies lost besides (an action's, say); null: none.
    void loseAlso(std::function<bool(const SimRequest &)> lose)
    {
        otherLoss = std::move(lose);
        applyLosses();
    }

    void loseNothing()
    {
        lostReads.clear();
        heldRead = -1;
        otherLoss = nullptr;
        applyLosses();
    }

    static bool isAction(const SimRequest &r, quint16 sub)
    {
        return r.code == 0x42 && r.bytes.size() >= 4 && quint8(r.bytes.at(2)) == (sub >> 8) &&
               quint8(r.bytes.at(3)) == (sub & 0xFF);
    }

    static QString editorText(const ParamDef &def, qint64 raw)
    {
        return def.isMilliScaled() ? QString::number(raw / 1000.0, 'f', 3) : QString::number(raw);
    }

    bool typeAndWait(const QString &key, qint64 raw)
    {
        typeInto(editor<QAbstractSpinBox>(key), editorText(*findParamDef(key), raw));
        return QTest::qWaitFor([&] { return sim->state().paramRaw(key) == raw; }, 10000);
    }

    // Presses a panel button the way a user does: only when it is enabled.
    bool press(const QString &text)
    {
        QPushButton *b = text == QStringLiteral("下载") ? downloadButton() : buttonWithText(win.data(), text);
        if (!b || !b->isEnabled() || !b->isVisible())
            return false;
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
    }

private:
    QSet<int> lostReads;
    int heldRead = -1;
    std::function<bool(const SimRequest &)> otherLoss;

    void applyLosses()
    {
        QSet<int> lost = lostReads;
        if (heldRead >= 0)
            lost << heldRead;
        const auto other = otherLoss;
        sim->update([lost, other](SimState &s) {
            if (lost.isEmpty() && !other) {
                s.replyLost = nullptr;
                return;
            }
            s.replyLost = [lost, other](const SimRequest &r) {
                if (other && other(r))
                    return true;
                if (r.code != 0x03 || r.bytes.size() < 4)
                    return false;
                return lost.contains((quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3)));
            };
        });
    }
};

} // namespace testkit
