#pragma once

#include <QFrame>
#include <QMap>
#include <QVariantMap>

class QLabel;

// Small value table laid over the raw plot: the measured values of the latest
// debug frame, one row per key with a colour swatch, "—" where a value is missing.
class DebugInfoPanel : public QFrame
{
    Q_OBJECT
public:
    explicit DebugInfoPanel(QWidget *parent = nullptr);

    // Shows the values of one frame; keys without a row are ignored.
    void setValues(const QVariantMap &values);

private:
    QMap<QString, QLabel *> valueLabels;
};
