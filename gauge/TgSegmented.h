#pragma once

#include <QFrame>
#include <QVector>

class QPushButton;

// A row of flat buttons over a fixed list of integer values; exactly one value is current.
// The gauge uses it for the trend window in milliseconds.
class TgSegmented : public QFrame
{
    Q_OBJECT
public:
    explicit TgSegmented(const QVector<int> &values, QWidget *parent = nullptr);

    // Makes the first entry equal to `value` current; unknown values change nothing.
    void setValue(int value);
    int value() const;
    // Button text for a number of milliseconds: "200ms", "5s", "1.5s".
    static QString segmentLabel(int ms);

    QVector<int> values;
    QVector<QPushButton *> buttons;
    int currentIndex = 0;

signals:
    void valueChanged(int value);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void refreshButtons();
    void keepButtonHeight(QObject *object);
};
