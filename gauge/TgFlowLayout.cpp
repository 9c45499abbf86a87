/*
 * Places items left to right and wraps them onto new lines when the width runs out. doLayout
 * serves both setGeometry, which places the items, and heightForWidth, which only measures. The
 * layout owns its items and deletes them when it is destroyed.
 */
#include "gauge/TgFlowLayout.h"

#include <QWidget>

TgFlowLayout::TgFlowLayout(QWidget *parent, int hSpacing, int vSpacing)
    : QLayout(parent), horizontalSpacing(hSpacing), verticalSpacing(vSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

TgFlowLayout::TgFlowLayout(int hSpacing, int vSpacing)
    : TgFlowLayout(nullptr, hSpacing, vSpacing)
{
}

TgFlowLayout::~TgFlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void TgFlowLayout::addItem(QLayoutItem *item)
{
    items.append(item);
}

QLayoutItem *TgFlowLayout::itemAt(int index) const
{
    return (index >= 0 && index < items.size()) ? items.at(index) : nullptr;
}

QLayoutItem *TgFlowLayout::takeAt(int index)
{
    return (index >= 0 && index < items.size()) ? items.takeAt(index) : nullptr;
}

int TgFlowLayout::count() const
{
    return items.size();
}

QSize TgFlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize TgFlowLayout::minimumSize() const
{
    // The width is that of the widest item alone, so the layout can narrow down to one item per
    // line; heightForWidth supplies the height.
    QSize size(-1, -1);
    for (const QLayoutItem *item : items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

Qt::Orientations TgFlowLayout::expandingDirections() const
{
    return {};
}

void TgFlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

bool TgFlowLayout::hasHeightForWidth() const
{
    return true;
}

int TgFlowLayout::heightForWidth(int width) const
{
    return doLayout(QRect(0, 0, width, 0), true);
}

int TgFlowLayout::doLayout(const QRect &rect, bool testOnly) const
{
    int left = 0, top = 0, right = 0, bottom = 0;
    getContentsMargins(&left, &top, &right, &bottom);
    const int lineStart = rect.x() + left;
    int y = rect.y() + top;
    // The last usable pixel column; it is included in the range.
    const int rightLimit = rect.x() + rect.width() - 1 - right;
    int x = lineStart;
    int lineHeight = 0;
    for (QLayoutItem *item : items) {
        const QSize hint = item->sizeHint();
        int nextX = x + hint.width() + horizontalSpacing;
        // Example: width 100, no margins, spacing 6, items 40 wide: they are placed at x 0 and 46,
        // and the third would end at 132, past 99, so it wraps. An item on an empty line never
        // wraps, so an item wider than the layout sits alone on its line.
        if (nextX - horizontalSpacing > rightLimit && lineHeight > 0) {
            x = lineStart;
            y += lineHeight + verticalSpacing;
            nextX = x + hint.width() + horizontalSpacing;
            lineHeight = 0;
        }
        if (!testOnly)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x = nextX;
        lineHeight = qMax(lineHeight, hint.height());
    }
    // The height from the top of rect, including the last line and the bottom margin.
    return y + lineHeight - rect.y() + bottom;
}
