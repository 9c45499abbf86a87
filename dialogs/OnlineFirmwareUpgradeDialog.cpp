#include "dialogs/OnlineFirmwareUpgradeDialog.h"


#include "common/AppStyle.h"
#include "common/HttpsRequest.h"
#include "common/Logger.h"
#include "common/NetworkErrorText.h"
#include "common/ReplySizeLimit.h"
#include "common/RequestSecrets.h"
#include "common/ServiceSettings.h"
#include "dialogs/FirmwareVersionList.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

namespace {
const char kFirmwareProduct[] = "zor_user";
// A version list is a few kilobytes; a larger reply is refused before it fills the memory.
const qint64 kMaxListBytes = 1024 * 1024;
// A service that accepts the connection and never answers must not leave the list loading for
// ever; the worker's image download uses the same bound.
std::atomic<int> gListTimeoutMs{20000};
} // namespace

void OnlineFirmwareUpgradeDialog::setListTimeoutMs(int ms)
{
    gListTimeoutMs = qMax(0, ms);
}

int OnlineFirmwareUpgradeDialog::listTimeoutMs()
{
    return gListTimeoutMs;
}

OnlineFirmwareUpgradeDialog::OnlineFirmwareUpgradeDialog(QWidget *parent)
    : FirmwareUpgradeDialog(parent),
      mode(QStringLiteral("local"))
{
    setMinimumSize(620, 290);
    resize(680, 310);

    auto *onlineGroup = new QGroupBox(QStringLiteral("在线升级 (zor_user)"), this);
    auto *groupLayout = new QVBoxLayout(onlineGroup);
    groupLayout->setSpacing(6);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("版本:"), onlineGroup));
    versionCombo = new QComboBox(onlineGroup);
    versionCombo->setMinimumWidth(360);
    versionCombo->addItem(QStringLiteral("加载中..."));
    versionCombo->setEnabled(false);
    row->addWidget(versionCombo, 1);
    onlineButton = new QPushButton(QStringLiteral("在线升级"), onlineGroup);
    setRole(onlineButton, QStringLiteral("connect"));
    onlineButton->setEnabled(false);
    connect(onlineButton, &QPushButton::clicked, this, &OnlineFirmwareUpgradeDialog::startOnlineUpgrade);
    row->addWidget(onlineButton);
    groupLayout->addLayout(row);
    mainLayout->insertWidget(1, onlineGroup);

    // The dialog shows first; the request goes out once the event loop is back.
    QTimer::singleShot(0, this, &OnlineFirmwareUpgradeDialog::loadVersions);
}

QString OnlineFirmwareUpgradeDialog::selectedVersion() const
{
    return onlineVersion;
}

void OnlineFirmwareUpgradeDialog::loadVersions()
{
    const QUrl url(QStringLiteral("%1/v1/dev/firmware/%2").arg(provisioningBaseUrl(), QLatin1String(kFirmwareProduct)));
    QNetworkRequest request(url);
    applyProvisioningAuth(request);
    request.setTransferTimeout(listTimeoutMs());

    auto *manager = new QNetworkAccessManager(this);
    QNetworkReply *reply = manager->get(request);
    new ReplySizeLimit(reply, kMaxListBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onVersionsReply(reply); });
}

void OnlineFirmwareUpgradeDialog::onVersionsReply(QNetworkReply *reply)
{
    reply->deleteLater();
    versionCombo->clear();

    // The list is received only with a status of 200..299 and no network error. A redirect
    // (3xx) carries no network error and is not followed: its body is no list, and an empty
    // list would hide that nothing arrived.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        // The transfer time limit aborts the request, which Qt reports as a cancel. The user reads
        // the failure in Chinese; the network layer's own text, which quotes the address and the
        // server, goes to the log only, cleaned of secrets.
        const ReplySizeLimit *sizeLimit = reply->findChild<ReplySizeLimit *>();
        const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError
                              || reply->error() == QNetworkReply::TimeoutError;
        const QString network = networkErrorText(reply->error(), status);
        const QString error = sizeLimit && sizeLimit->exceeded()
                                  ? sizeLimit->message()
                                  : timedOut ? QStringLiteral("请求超时（%1 秒内无应答）").arg(listTimeoutMs() / 1000.0)
                                  : status > 0 ? QStringLiteral("HTTP %1: %2").arg(QString::number(status), network)
                                               : network;
        Logger::instance().log(LogLevel::Error, QStringLiteral("[online_upgrade] list versions failed: %1 (%2)")
                                                    .arg(error, RequestSecrets(reply->request()).clean(reply->errorString())));
        const QString text = QStringLiteral("加载失败: %1").arg(error);
        versionCombo->addItem(text);
        // The disabled box cuts a long error: the tooltip shows it whole.
        versionCombo->setToolTip(text);
        return;
    }

    // The list is the server's text: an entry that holds a secret of the request is shown as a
    // note (its version still chosen when the version itself holds none).
    for (const ShownVersion &entry : shownVersionEntries(reply->readAll(), RequestSecrets(reply->request()))) {
        versionCombo->addItem(entry.text, entry.version);
        if (!entry.warning.isEmpty())
            Logger::instance().log(LogLevel::Warning, entry.warning);
    }

    if (versionCombo->count() > 0) {
        versionCombo->setEnabled(true);
        onlineButton->setEnabled(true);
    } else {
        versionCombo->addItem(QStringLiteral("(暂无可用版本)"));
    }
}

void OnlineFirmwareUpgradeDialog::startOnlineUpgrade()
{
    const QString version = versionCombo->currentData().toString();
    if (version.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("无法升级"), QStringLiteral("请选择固件版本。"), QMessageBox::Ok);
        return;
    }
    onlineVersion = version;
    mode = QStringLiteral("online");
    accept();
}
