#pragma once

#include <QComboBox>

#include <functional>

// A combo box that leaves the mouse wheel to the panel around it, paints its own
// drop-down arrow and can refill its items just before the list opens.
class NoWheelComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit NoWheelComboBox(QWidget *parent = nullptr);

    // Called each time the list is about to open; may change the items.
    std::function<void()> beforePopup;

    void showPopup() override;

protected:
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
