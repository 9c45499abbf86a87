/*
 * Builds the application style sheet and the small check-mark image it refers to. checkIconPath
 * draws a white tick on a transparent 16 x 16 PNG in the user's cache folder, or in a per-user
 * temporary folder. It keeps the path in a static and draws again only when the file is gone.
 * appStyleSheetFor puts that path into the sheet's placeholder. setRole sets the role property
 * that the sheet's button rules select on.
 */
#include "common/AppStyle.h"

#include "common/AppStyleSheet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStyle>
#include <QVariant>
#include <QWidget>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

QString &cachedIconPath()
{
    static QString path;
    return path;
}

// Used when the platform names no cache folder: a folder of this user inside the shared
// temporary folder, so that users of one machine never write each other's file.
QString privateTempDir()
{
#ifdef Q_OS_UNIX
    // On Unix the numeric user id names the folder; elsewhere the USERNAME variable does, with a
    // fixed name when it is empty.
    const QString user = QString::number(::getuid());
#else
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = QStringLiteral("user");
#endif
    const QString dir = QDir::tempPath() + QStringLiteral("/zor_controller-") + user;
    QDir().mkpath(dir);
    // Owner-only permissions keep other users from reading or replacing the icon in the shared
    // temporary folder.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

void saveCheckIcon(const QString &path)
{
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(3, 8.5);
        tick.lineTo(7, 12);
        tick.lineTo(13, 4.5);
        painter.drawPath(tick);
    }
    // Written aside and renamed, so that no half-written icon is ever left under the name.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG"))
        file.commit();
}

} // namespace

QString checkIconPath()
{
    QString &cached = cachedIconPath();
    // The cached path is checked against the disk, so a file deleted since the last call is drawn
    // again.
    if (!cached.isEmpty() && QFileInfo::exists(cached))
        return cached;
    QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (dir.isEmpty())
        dir = privateTempDir();
    QDir().mkpath(dir);
    cached = QDir(dir).filePath(QStringLiteral("zor_check.png"));
    saveCheckIcon(cached);
    return cached;
}

QString appStyleSheetFor(const QString &iconPath)
{
    QString path = iconPath;
    // For example, "C:\cache\check.png" becomes "C:/cache/check.png" before it goes into the
    // sheet's url().
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString sheet = applicationStyleSheetText();
    // Every occurrence of the placeholder is replaced, not only the first.
    sheet.replace(QLatin1String("__ZOR_CHECK_PATH__"), path);
    return sheet;
}

QString appStyleSheet()
{
    return appStyleSheetFor(checkIconPath());
}

void setRole(QWidget *widget, const QString &role)
{
    if (!widget)
        return;
    widget->setProperty("role", role);
    // Qt does not re-evaluate property selectors when a dynamic property changes, so the widget is
    // unpolished and polished again to take up the new role's rule.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}
