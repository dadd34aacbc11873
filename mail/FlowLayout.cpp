/*
 * Arranges items in rows that wrap, left to right and then top to bottom. setGeometry places them
 * and heightForWidth only measures, both through the same placeItems pass, so the height reported
 * for a width is the height that placing at that width uses. Gaps come from the constructor, else
 * from the parent, else from each item's own style. The layout owns its items and deletes those it
 * still holds when it is destroyed.
 */
#include "mail/FlowLayout.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing)
    : m_hSpace(horizontalSpacing), m_vSpace(verticalSpacing) {}

FlowLayout::~FlowLayout() {
    // takeAt(0) gives null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

Qt::Orientations FlowLayout::expandingDirections() const {
    // Claims no direction to grow in, so the layout is not asked to take more room than its hints.
    return {};
}

QSize FlowLayout::minimumSize() const {
    // Starts below any real size so that the first item's minimum sets it; the result is the
    // largest minimum of any single item, not of a row.
    QSize size(-1, -1);
    for (const QLayoutItem* item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    placeItems(rect, false);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::count() const {
    return m_items.size();
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

int FlowLayout::heightForWidth(int width) const {
    return placeItems(QRect(0, 0, width, 0), true);
}

QSize FlowLayout::sizeHint() const {
    return minimumSize();
}

int FlowLayout::horizontalSpacing() const {
    return m_hSpace >= 0 ? m_hSpace : parentSpacing(QStyle::PM_LayoutHorizontalSpacing);
}

int FlowLayout::verticalSpacing() const {
    return m_vSpace >= 0 ? m_vSpace : parentSpacing(QStyle::PM_LayoutVerticalSpacing);
}

int FlowLayout::parentSpacing(QStyle::PixelMetric metric) const {
    QObject* owner = parent();
    if (owner == nullptr)
        return -1;
    if (owner->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(owner);
        return widget->style()->pixelMetric(metric, nullptr, widget);
    }
    return static_cast<QLayout*>(owner)->spacing();
}

int FlowLayout::placeItems(const QRect& rect, bool measureOnly) const {
    const QMargins margins = contentsMargins();
    const int x0 = rect.x() + margins.left();
    // rect.right() is the last pixel column, so for a width of 100 at x 0 with no margins the
    // limit is 99.
    const int limit = rect.right() - margins.right();
    int x = x0;
    int y = rect.y() + margins.top();
    int lineHeight = 0;
    for (QLayoutItem* item : m_items) {
        const QWidget* widget = item->widget();
        const QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        int gx = horizontalSpacing();
        // A -1 from both the constructor and the parent leaves the gap to this item's style, so
        // gaps may differ between items.
        if (gx == -1)
            gx = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                      Qt::Horizontal);
        int gy = verticalSpacing();
        if (gy == -1)
            gy = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                      Qt::Vertical);
        const QSize hint = item->sizeHint();
        int next = x + hint.width() + gx;
        // Wraps only when the item would pass the limit and the row already holds something taller
        // than zero. For example, with width 100, hints 40 wide and a gap of 10, the first items
        // start at 0 and 50 (50 + 40 = 90 fits); the third, at 100, would reach 140 and moves to
        // the next row.
        if (x + hint.width() > limit && lineHeight > 0) {
            x = x0;
            y = y + lineHeight + gy;
            next = x + hint.width() + gx;
            lineHeight = 0;
        }
        if (!measureOnly)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x = next;
        lineHeight = std::max(lineHeight, hint.height());
    }
    // y is the last row's top, so adding its height gives that row's bottom; the result is counted
    // from rect's top and includes the bottom margin.
    return y + lineHeight - rect.y() + margins.bottom();
}
