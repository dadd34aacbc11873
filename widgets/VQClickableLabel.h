// A label that looks and acts like a link: underlined, coloured by state
// (normal, hovered, pressed), with a pointing-hand cursor, and a clicked()
// signal when the mouse button is released (wherever that happens).
#pragma once

#include <QLabel>
#include <QString>

class CVQClickableLabel : public QLabel {
    Q_OBJECT

public:
    explicit CVQClickableLabel(QWidget* parent = nullptr);

    // Off: a plain label (no link style, no hand cursor, no signal).
    void SetClickable(int on);
    int IsClickable() const { return clickable_; }
    // The three style sheets of the link; the normal one applies at once.
    void SetLinkStyles(const QString& normal, const QString& hover, const QString& pressed);

signals:
    void clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int clickable_ = 1;
    QString normalStyle_;
    QString hoverStyle_;
    QString pressedStyle_;
};
