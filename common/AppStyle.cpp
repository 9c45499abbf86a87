#include "common/AppStyle.h"

#include <QStyle>
#include <QVariant>
#include <QWidget>

QString appStyleSheet()
{
    return QString();
}

QString checkIconPath()
{
    return QString();
}

void setRole(QWidget *widget, const QString &role)
{
    if (!widget)
        return;
    widget->setProperty("role", role);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}
