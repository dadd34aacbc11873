#include "widgets/VQClickableLabel.h"

#include <QMouseEvent>

CVQClickableLabel::CVQClickableLabel(QWidget* parent)
    : QLabel(parent),
      normalStyle_(QStringLiteral("color:rgb(0,0,255); text-decoration : underline")),
      hoverStyle_(QStringLiteral("color:rgb(70,130,180); text-decoration : underline")),
      pressedStyle_(QStringLiteral("color:rgb(255,0,0); text-decoration : underline")) {
    setStyleSheet(normalStyle_);
    setCursor(Qt::PointingHandCursor);
}

void CVQClickableLabel::SetClickable(int on) {
    clickable_ = on;
    if (on) {
        setStyleSheet(normalStyle_);
        setCursor(Qt::PointingHandCursor);
    } else {
        setStyleSheet(QStringLiteral("/* */"));
        unsetCursor();
        repaint();
    }
}

void CVQClickableLabel::SetLinkStyles(const QString& normal, const QString& hover,
                                      const QString& pressed) {
    normalStyle_ = normal;
    hoverStyle_ = hover;
    pressedStyle_ = pressed;
    setStyleSheet(normalStyle_);
}

void CVQClickableLabel::enterEvent(QEvent* event) {
    if (clickable_)
        setStyleSheet(hoverStyle_);
    QLabel::enterEvent(event);
}

void CVQClickableLabel::leaveEvent(QEvent* event) {
    if (clickable_)
        setStyleSheet(normalStyle_);
    QLabel::leaveEvent(event);
}

void CVQClickableLabel::mousePressEvent(QMouseEvent* event) {
    if (clickable_)
        setStyleSheet(pressedStyle_);
    QLabel::mousePressEvent(event);
}

void CVQClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (clickable_) {
        setStyleSheet(normalStyle_);
        emit clicked();
    }
    QLabel::mouseReleaseEvent(event);
}
