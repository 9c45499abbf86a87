#include "common/AppConfig.h"

AppConfig &AppConfig::instance()
{
    static AppConfig config;
    return config;
}

void AppConfig::load(const QString &confPath)
{
    Q_UNUSED(confPath);
}

QString AppConfig::model() const { QMutexLocker l(&mutex); return modelValue; }
QString AppConfig::loaderVer() const { QMutexLocker l(&mutex); return loaderVerValue; }
QString AppConfig::userVer() const { QMutexLocker l(&mutex); return userVerValue; }
int AppConfig::measureRange() const { QMutexLocker l(&mutex); return measureRangeValue; }
QString AppConfig::direction() const { QMutexLocker l(&mutex); return directionValue; }
QString AppConfig::brand() const { QMutexLocker l(&mutex); return brandValue; }
