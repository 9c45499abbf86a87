#pragma once

#include <QLayout>
#include <QList>

// Places its items left to right at their preferred sizes and wraps to a new line when the
// next item would pass the right edge; reports the height needed for a given width.
class TgFlowLayout : public QLayout
{
public:
    TgFlowLayout(QWidget *parent, int horizontalSpacing, int verticalSpacing);
    TgFlowLayout(int horizontalSpacing, int verticalSpacing);
    ~TgFlowLayout() override;

    void addItem(QLayoutItem *item) override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect &rect) override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    // Places the items in rect unless testOnly; returns the height used.
    int doLayout(const QRect &rect, bool testOnly) const;

    QList<QLayoutItem *> items;
    int horizontalSpacing = 0;
    int verticalSpacing = 0;
};
