// The small widgets of the mail viewer: the body browser, the To and Cc
// lines, the extract-all link and the Reply button. Apart so that the tests
// can reach them; only the viewer creates them.
#pragma once

#ifndef VYN_INTERNAL_MAIL
#error "this header is internal to vyn_mail"
#endif

#include <QHash>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QTextBrowser>
#include <QTextEdit>
#include <QUrl>
#include <QVariant>
#include <QVector>

#include <cstdint>
#include <functional>

#include "mail/MailModel.h"

// The mail's body. Text views never scroll by themselves: they grow to their
// content and the viewer's scroll area scrolls.
//
// Resources come only from the mail itself: an image embedded as a base64
// data URI is decoded here, other data URIs go to Qt, and every other
// address (local files, relative paths, qrc) is refused with an empty image
// or text, because Qt would otherwise read it from the local disk.
//
// PrepareImages, called once the HTML is set, gives every embedded image its
// shown size from its header alone, so that laying the body out decodes
// nothing; each image is then decoded when it is first painted, at no more
// than the size it is shown at.
class _CTextBrowser : public QTextBrowser {
    Q_OBJECT

public:
    explicit _CTextBrowser(QWidget* parent = nullptr);

    QVariant loadResource(int type, const QUrl& name) override;
    // withData puts the data of an image token into an image's name (the
    // mail model's tokens); without it the names are taken as they stand.
    void PrepareImages(const std::function<QString(const QString&)>& withData = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    struct PreparedImage {
        QString uri;  // the data URI
        QSize pixels; // the device pixels it is shown at (the largest of its uses)
    };
    struct PendingImage {
        int position; // in the document
        int image;    // in m_prepared
    };
    // The image at no more than its shown pixels; a blank image when it does
    // not decode.
    QImage DecodeShown(const PreparedImage& image) const;

    // The prepared images, named in the document by their index (the long
    // data URIs no longer go through Qt's URL parsing on every layout), and
    // the uses not painted yet.
    QVector<PreparedImage> m_prepared;
    QList<PendingImage> m_pendingImages;
};

// The To or Cc line: its label and the persons as links.
class _CTextEdit : public QTextEdit {
    Q_OBJECT

public:
    explicit _CTextEdit(QWidget* parent = nullptr);

    void SetLabelText(const QString& label) { m_labelText = label; }
    const QString& LabelText() const { return m_labelText; }
    // The advance width of the label text in the edit's font, in pixels.
    int LabelWidth() const;

signals:
    void linkActivated(QString);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QString m_pressedAnchor;
    QString m_labelText;
};

// A label that acts as a link: blue, lighter under the mouse, clicked on the
// release of any button.
class _CLabelTextLink : public QLabel {
    Q_OBJECT

public:
    explicit _CLabelTextLink(const QString& text, QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

// A flat white button with an icon and a catalogue text, grey under the mouse.
class _CTextIconButton : public QPushButton {
    Q_OBJECT

public:
    _CTextIconButton(uint32_t textId, int iconResourceId, QWidget* parent = nullptr);

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

namespace mailviewer {

// Decoded images larger than this on either side are refused (a small
// compressed image can claim a huge canvas).
constexpr int kMaxImageSide = 16384;

// What the body does with a clicked link.
enum class LinkAction {
    Ask,          // http, https, mailto: opened after the user agreed
    ScrollToName, // a link to a place in the body itself ("#name")
    Ignore,       // every other scheme, and relative links: nothing opens
};
LinkAction ClassifyLink(const QUrl& url);

// The person line's HTML: the label, then each person's name (blanks made
// non-breaking) and address as a link. Names, addresses and the label are
// HTML-escaped, so a sender's text never becomes markup or a link of its own.
QString PersonsHtml(const QString& label, const QList<MailPersonEntry>& persons);

} // namespace mailviewer
