#include "mail/internal/viewerparts.h"

#include <QBuffer>
#include <QCursor>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTextDocument>
#include <QWheelEvent>

#include "runtime/catalogue.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Past this many pixels the doubled copy of an image is not made: the image
// is drawn at the same doubled size through its device pixel ratio, which
// keeps a mail of large photos at one decoded copy each.
constexpr qint64 kMaxDoubledPixels = 16 << 20;

// What a refused image load answers: an image that is not null, so that Qt
// neither loads the address from the disk itself nor shows anything.
QImage RefusedImage() {
    QImage blank(1, 1, QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    return blank;
}

bool IsDataUrl(const QUrl& url) {
    return url.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0;
}

// The image of base64 text; false when it does not decode or is too large.
bool DecodeImage(const QString& base64, QImage* image) {
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() &&
        (size.width() > mailviewer::kMaxImageSide || size.height() > mailviewer::kMaxImageSide))
        return false;
    if (!reader.read(image) || image->isNull())
        return false;
    return image->width() <= mailviewer::kMaxImageSide &&
           image->height() <= mailviewer::kMaxImageSide;
}

} // namespace

// ---- _CTextBrowser ----

_CTextBrowser::_CTextBrowser(QWidget* parent) : QTextBrowser(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QVariant _CTextBrowser::loadResource(int type, const QUrl& name) {
    if (!IsDataUrl(name)) {
        // Local files, relative paths and Qt's resources are not the mail's.
        if (type == QTextDocument::ImageResource)
            return RefusedImage();
        return QString(QLatin1String(""));
    }
    if (type != QTextDocument::ImageResource)
        return QTextBrowser::loadResource(type, name);
    static const QRegularExpression pattern(QStringLiteral("^image/[^;]+;base64,(.+)={0,2}$"));
    const QRegularExpressionMatch match = pattern.match(name.path(QUrl::FullyDecoded));
    if (!match.hasMatch())
        return QTextBrowser::loadResource(type, name);
    QImage image;
    if (!DecodeImage(match.captured(1), &image))
        return RefusedImage();
    const qreal ratio = devicePixelRatioF();
    if (qint64(image.width()) * image.height() * 4 <= kMaxDoubledPixels) {
        image = image.scaledToWidth(image.width() * 2, Qt::SmoothTransformation);
        image.setDevicePixelRatio(ratio);
    } else {
        image.setDevicePixelRatio(ratio / 2);
    }
    return image;
}

void _CTextBrowser::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

// ---- _CTextEdit ----

_CTextEdit::_CTextEdit(QWidget* parent) : QTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setFrameShadow(QFrame::Plain);
    setLineWidth(0);
    setReadOnly(true);
    setTextInteractionFlags(textInteractionFlags() | Qt::LinksAccessibleByMouse);
    setProperty("class", QStringLiteral("textMailPersons"));
    setContentsMargins(0, 0, 0, 0);
    setMouseTracking(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(0);
}

int _CTextEdit::LabelWidth() const {
    return fontMetrics().horizontalAdvance(m_labelText);
}

void _CTextEdit::mousePressEvent(QMouseEvent* event) {
    m_pressedAnchor.clear();
    if (event->button() == Qt::LeftButton)
        m_pressedAnchor = anchorAt(event->pos());
    QTextEdit::mousePressEvent(event);
}

void _CTextEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !m_pressedAnchor.isEmpty() &&
        anchorAt(event->pos()) == m_pressedAnchor)
        emit linkActivated(m_pressedAnchor);
    QTextEdit::mouseReleaseEvent(event);
}

void _CTextEdit::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

// ---- _CLabelTextLink ----

_CLabelTextLink::_CLabelTextLink(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setStyleSheet(QStringLiteral("font-size: 12pt; color: #1c67bd;"));
    setMouseTracking(true);
}

void _CLabelTextLink::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        event->accept();
    QLabel::mousePressEvent(event);
}

void _CLabelTextLink::mouseReleaseEvent(QMouseEvent* event) {
    emit clicked();
    event->accept();
    QLabel::mouseReleaseEvent(event);
}

void _CLabelTextLink::enterEvent(QEvent* event) {
    setStyleSheet(styleSheet().replace(QLatin1String("#1c67bd"), QLatin1String("#559ef2")));
    setCursor(Qt::PointingHandCursor);
    QLabel::enterEvent(event);
}

void _CLabelTextLink::leaveEvent(QEvent* event) {
    setStyleSheet(styleSheet().replace(QLatin1String("#559ef2"), QLatin1String("#1c67bd")));
    setCursor(Qt::ArrowCursor);
    QLabel::leaveEvent(event);
}

// ---- _CTextIconButton ----

_CTextIconButton::_CTextIconButton(uint32_t textId, int iconResourceId, QWidget* parent)
    : QPushButton(parent) {
    setStyleSheet(QStringLiteral("background: #FFFFFF"));
    setMouseTracking(true);
    const int side = static_cast<int>(ScaleForScreen(32));
    if (SUCCEEDED(SetButtonIconById(iconResourceId, this, QSize(side, side)))) {
        QString text;
        LoadResQString(textId, &text);
        setText(text);
    }
}

void _CTextIconButton::enterEvent(QEvent* event) {
    setStyleSheet(styleSheet().replace(QLatin1String("#FFFFFF"), QLatin1String("#F4F4F4")));
    setCursor(Qt::PointingHandCursor);
    QPushButton::enterEvent(event);
}

void _CTextIconButton::leaveEvent(QEvent* event) {
    setStyleSheet(styleSheet().replace(QLatin1String("#F4F4F4"), QLatin1String("#FFFFFF")));
    setCursor(Qt::ArrowCursor);
    QPushButton::leaveEvent(event);
}

// ---- The person lines ----

QString mailviewer::PersonsHtml(const QString& label, const QList<MailPersonEntry>& persons) {
    QString html = QStringLiteral("<div style=\"font-size: _fontsize_medium_; color: #555;\">"
                                  "        <span style=\"color: #3064a0;\">%1:&nbsp;</span>")
                       .arg(label.toHtmlEscaped());
    for (int i = 0; i < persons.size(); ++i) {
        if (i > 0)
            html += QLatin1String(", ");
        const MailPersonEntry& person = persons[i];
        if (!person.name.isEmpty())
            html += person.name.toHtmlEscaped().replace(QLatin1Char(' '), QLatin1String("&nbsp;"));
        if (person.address.isEmpty())
            continue;
        const QString address = person.address.toHtmlEscaped();
        if (!person.name.isEmpty())
            html += QStringLiteral("&nbsp;&lt;<a style=\"color: #3064a0;             "
                                   "text-decoration: none;\" href=\"%1\">%1</a>&gt;")
                        .arg(address);
        else
            html += QStringLiteral("<a style=\"color: #3064a0; text-decoration:             "
                                   "none;\" href=\"%1\">%1</a>")
                        .arg(address);
    }
    html += QLatin1String("</div>");
    html.replace(QLatin1String("_fontsize_medium_"), QLatin1String("11pt"));
    return html;
}
