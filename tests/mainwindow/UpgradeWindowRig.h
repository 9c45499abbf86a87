#pragma once

// Shared by the upgrade tests of the main window: image files for the simulated sensor's
// bootloader, the menu entries and dialogs that start an upgrade, and the progress windows.

#include "mainwindow/DeviceWindowRig.h"

#include "common/Logger.h"
#include "device/BootloaderSettings.h"
#include "device/IntelHexWriter.h"
#include "dialogs/LutDialog.h"
#include "dialogs/LutReadProgressDialog.h"
#include "dialogs/OnlineFirmwareUpgradeDialog.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "support/DialogTestUtil.h"
#include "support/TestHttpsServer.h"

#include <QAction>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDoubleSpinBox>
#include <QMenuBar>
#include <QSpinBox>
#include <QSslConfiguration>

#include <memory>

namespace testkit {

inline QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0x7F);
    }
    return out;
}

inline const QByteArray kFirmware = pattern(5000, 11);
inline const QByteArray kLutSeg1 = pattern(3000, 12);
inline const QByteArray kLutSeg2 = pattern(500, 13);

inline QString readLog()
{
    QFile f(Logger::instance().currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The device rig with image files, a private log and the ways to start an upgrade.
class UpgradeWindowRig : public DeviceWindowRig
{
protected:
    QTemporaryDir files;
    QTemporaryDir logDir;
    QString firmwarePath;
    QString lutPath;
    // The provisioning service, once a test starts it (serveFirmwareOnline).
    std::unique_ptr<TestCertificates> certs;
    std::unique_ptr<TestHttpsServer> server;
    const QByteArray firmwareRoute = "/v1/dev/firmware/zor_user";

    // Call from initTestCase.
    void setUpSuite()
    {
        QVERIFY(home.isValid());
        QVERIFY(files.isValid());
        QVERIFY(logDir.isValid());
        isolateUserState(home);
        applyAppLook();
        qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
        Logger::instance().setLogDirForTesting(logDir.path());
        setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
        firmwarePath = files.filePath(QStringLiteral("fw.hex"));
        writeIntelHex(firmwarePath, {{0x08000000u, kFirmware}}, 16);
        lutPath = files.filePath(QStringLiteral("lut.hex"));
        writeIntelHex(lutPath, {{0x0800E800u, kLutSeg1}, {0x0801E800u, kLutSeg2}}, 16);
        // No provisioning service unless a test starts one: the version list fails at once.
        qputenv("ZOR_PROV_BASE_URL", "https://127.0.0.1:1");
        qputenv("ZOR_PROV_TOKEN", "test-token");
    }

    // Call from cleanup.
    void tearDownUpgradeCase()
    {
        closeProgressWindow<UpgradeProgressDialog>();
        closeProgressWindow<LutReadProgressDialog>();
        tearDownCase();
        server.reset();
        // The worker reads the address at each request: it changes back only once the worker is gone.
        qputenv("ZOR_PROV_BASE_URL", "https://127.0.0.1:1");
    }

    // The provisioning service on loopback, trusted through the test CA, with version 1.2.3 of
    // kFirmware.
    bool serveFirmwareOnline()
    {
        certs.reset(new TestCertificates);
        if (!certs->isValid())
            return false;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(config.caCertificates() << certs->ca);
        QSslConfiguration::setDefaultConfiguration(config);
        server.reset(new TestHttpsServer(certs->serverCert, certs->serverKey));
        if (!server->listenLocal())
            return false;
        qputenv("ZOR_PROV_BASE_URL", server->baseUrl().toUtf8());
        server->setRoute(firmwareRoute, TestHttpsServer::ok(R"({"versions":[{"version":"1.2.3","size":5000}]})",
                                                            "application/json"));
        server->setRoute(firmwareRoute + "/1.2.3/meta", firmwareMeta(kFirmware, "zor_user_1.2.3.bin"));
        server->setRoute(firmwareRoute + "/1.2.3", TestHttpsServer::ok(kFirmware));
        return true;
    }

    static TestHttpsServer::Route firmwareMeta(const QByteArray &image, const QByteArray &name)
    {
        const QByteArray sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
        return TestHttpsServer::ok(R"({"size":5000,"sha256":")" + sha + R"(","filename":")" + name + R"("})",
                                   "application/json");
    }

    // Chooses version 1.2.3 in the firmware dialog; false when the list never offered it.
    // beforeChoice runs once the list is there, just before the choice.
    bool chooseOnlineVersion(const std::function<void()> &beforeChoice = {})
    {
        bool chosen = false;
        onNextModal(win.data(), [&chosen, beforeChoice](QWidget *modal) {
            QPushButton *online = findButton(modal, QStringLiteral("在线升级"));
            if (online && QTest::qWaitFor([online] { return online->isEnabled(); }, 30000)) {
                chosen = true;
                if (beforeChoice)
                    beforeChoice();
                online->click();
            } else {
                modal->close();
            }
        });
        action(QStringLiteral("固件升级..."))->trigger();
        return chosen;
    }

    // After an upgrade: the keys whose editor does not show the value in the sensor's RAM cache, or is marked.
    // Keys whose editor does not show the sensor's value (or is marked). unreadListed: a box's text
    // that names parameters as not read back; those are left out, and so is the unsaved state.
    QString panelDiffersFromSensor(const QString &unreadListed = QString())
    {
        const SimState s = sim->state();
        QStringList differ;
        for (const ParamDef &def : paramDefinitions()) {
            if (!unreadListed.isEmpty() && unreadListed.contains(def.label))
                continue;
            const QVariant shown = def.toDisplayValue(s.paramRaw(def.key));
            bool same = false;
            if (auto *combo = editor<QComboBox>(def.key))
                same = combo->currentIndex() == shown.toInt();
            else if (auto *milli = editor<QDoubleSpinBox>(def.key))
                same = qFuzzyCompare(milli->value() + 1.0, shown.toDouble() + 1.0);
            else if (auto *spin = editor<QSpinBox>(def.key))
                same = spin->value() == shown.toLongLong();
            const QString look = editor<QWidget>(def.key)->styleSheet();
            if (!same || look.contains("#e07b00") || look.contains("#c42b1c"))
                differ << def.key;
        }
        if (unreadListed.isEmpty() && win->needsSaveBeforeClose())
            differ << QStringLiteral("(unsaved)");
        return differ.join(QLatin1Char(' '));
    }

    QAction *action(const QString &text)
    {
        for (QAction *a : win->findChildren<QAction *>()) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    }

    // The upgrade or read-back progress window on screen, if any.
    template <typename T>
    static T *progressWindow()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<T *>(w); d && d->isVisible())
                return d;
        }
        return nullptr;
    }

    template <typename T>
    static void closeProgressWindow()
    {
        if (T *d = progressWindow<T>()) {
            if (QPushButton *close = findButton(d, QStringLiteral("关闭")))
                close->click();
        }
    }

    // Opens the firmware dialog from the menu with the local path typed in and "开始升级" pressed.
    void upgradeFirmwareFrom(const QString &path)
    {
        onNextModal(win.data(), [path](QWidget *modal) {
            auto *dialog = qobject_cast<OnlineFirmwareUpgradeDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            dialog->findChild<QLineEdit *>()->setText(path);
            findButton(dialog, QStringLiteral("开始升级"))->click();
        });
        action(QStringLiteral("固件升级..."))->trigger();
    }

    // Opens the LUT dialog from the menu and presses "更新" with the path, or "读取".
    void useLutDialog(const QString &button, const QString &path = QString())
    {
        onNextModal(win.data(), [button, path](QWidget *modal) {
            auto *dialog = qobject_cast<LutDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            dialog->findChild<QLineEdit *>()->setText(path);
            findButton(dialog, button)->click();
        });
        action(QStringLiteral("LUT 参数..."))->trigger();
    }
};

} // namespace testkit
