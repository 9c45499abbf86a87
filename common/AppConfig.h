#pragma once

#include <QMutex>
#include <QString>

// How many of the lines a load ignores are each logged; the rest are logged as one count.
constexpr int kListedConfigWarnings = 20;

// Read-only settings taken once from conf.ini beside the program; the defaults hold until load().
class AppConfig
{
public:
    static AppConfig &instance();

    void load(const QString &confPath);

    QString model() const;
    QString loaderVer() const;
    QString userVer() const;
    int measureRange() const;
    QString direction() const;
    QString brand() const;

private:
    AppConfig() = default;

    mutable QMutex mutex;
    QString modelValue;
    QString loaderVerValue;
    QString userVerValue;
    int measureRangeValue = 0;
    QString directionValue = QStringLiteral("pos");
    QString brandValue = QStringLiteral("ZOR");
};
