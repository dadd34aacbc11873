// The layout of a mail's attachment tiles: items fill a row from left to
// right and wrap to a new row when the next one does not fit; an item wider
// than the space stands alone at the start of its row and overflows to the
// right (the first item of a row never wraps). Its height follows its width.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QStyle>

class FlowLayout : public QLayout {
public:
    // A negative gap takes the parent's layout spacing (its style's metric
    // for a parent widget, its spacing for a parent layout); with no parent
    // either, each item's widget style's push-button spacing.
    explicit FlowLayout(int horizontalSpacing = -1, int verticalSpacing = -1);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    Qt::Orientations expandingDirections() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // The gap between items of a row and between rows, as placing uses them
    // before an item's own style is asked (-1 then).
    int horizontalSpacing() const;
    int verticalSpacing() const;

private:
    // Places the items in rect (or only measures); the height used.
    int placeItems(const QRect& rect, bool measureOnly) const;
    int parentSpacing(QStyle::PixelMetric metric) const;

    QList<QLayoutItem*> m_items;
    int m_hSpace;
    int m_vSpace;
};
