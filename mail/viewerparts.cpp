#include "mail/internal/viewerparts.h"

#include <QBuffer>
#include <QCursor>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>

#include "runtime/catalogue.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Past this many pixels the doubled copy of an image is not made: the image
// is drawn at the same doubled size through its device pixel ratio, which
// keeps a mail of large photos at one decoded copy each.
constexpr qint64 kMaxDoubledPixels = 16 << 20;

// The scheme of the names that prepared images get in the document.
constexpr char kPreparedScheme[] = "vyn-mail-image";

QUrl PreparedName(int image) {
    return QUrl(QStringLiteral("%1:%2").arg(QLatin1String(kPreparedScheme)).arg(image));
}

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

bool TooLarge(const QSize& size) {
    return size.width() > mailviewer::kMaxImageSide || size.height() > mailviewer::kMaxImageSide;
}

// The image of base64 text; false when it does not decode or is too large.
// When pixels is valid and smaller than the image, the image is decoded at
// that size (a JPEG then decodes only what it needs).
bool DecodeImage(const QStringRef& base64, QImage* image, QSize pixels = QSize()) {
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && TooLarge(size))
        return false;
    if (size.isValid() && pixels.isValid() && pixels.width() < size.width() &&
        pixels.height() < size.height())
        reader.setScaledSize(pixels);
    if (!reader.read(image) || image->isNull())
        return false;
    return !TooLarge(image->size());
}

// The base64 text of a data URI of an image ("data:image/<type>;base64,..."),
// as a reference into uri; null when it is no such URI.
QStringRef ImageDataBase64(const QString& uri) {
    if (!uri.startsWith(QLatin1String("data:image/"), Qt::CaseInsensitive))
        return QStringRef();
    const int marker = uri.indexOf(QLatin1String(";base64,"), 11);
    if (marker < 0 || marker > 128)
        return QStringRef();
    return uri.midRef(marker + 8);
}

// The size an image's header claims, read from the start of its base64 text
// (the whole text when its start does not tell); invalid when it does not
// tell or the image is too large.
QSize HeaderSize(const QStringRef& base64) {
    for (const int chars : {1 << 16, base64.size()}) {
        QByteArray bytes = QByteArray::fromBase64(base64.left(chars).toLatin1());
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::ReadOnly))
            return QSize();
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (size.isValid() && !size.isEmpty())
            return TooLarge(size) ? QSize() : size;
        if (chars >= base64.size())
            break;
    }
    return QSize();
}

} // namespace

// ---- _CTextBrowser ----

_CTextBrowser::_CTextBrowser(QWidget* parent) : QTextBrowser(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QVariant _CTextBrowser::loadResource(int type, const QUrl& name) {
    // A prepared image is decoded when it is painted (DecodeShown); laying
    // the body out gets a blank stand-in, which its format's size covers.
    if (name.scheme() == QLatin1String(kPreparedScheme))
        return type == QTextDocument::ImageResource ? QVariant(RefusedImage())
                                                    : QVariant(QString(QLatin1String("")));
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
    const qreal ratio = devicePixelRatioF();
    const QString data = match.captured(1);
    QImage image;
    if (!DecodeImage(QStringRef(&data), &image))
        return RefusedImage();
    if (qint64(image.width()) * image.height() * 4 <= kMaxDoubledPixels) {
        image = image.scaledToWidth(image.width() * 2, Qt::SmoothTransformation);
        image.setDevicePixelRatio(ratio);
    } else {
        image.setDevicePixelRatio(ratio / 2);
    }
    return image;
}

// An image without a size of its own is shown at twice its width and height
// (in device pixels: logical pixels times the ratio), as loadResource draws
// it; a size the mail gives is kept, and a missing side follows the image's
// proportions.
void _CTextBrowser::PrepareImages(const std::function<QString(const QString&)>& withData) {
    struct Use {
        int position, length;
        QTextImageFormat format;
    };
    QList<Use> uses;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat())
                uses.append(Use{fragment.position(), fragment.length(),
                                fragment.charFormat().toImageFormat()});
        }
    if (uses.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    QHash<QString, int> known; // prepared image by name; -1 when not an image
    QVector<QSize> natural;    // of each prepared image
    document()->setUndoRedoEnabled(false);
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    for (Use& use : uses) {
        const QString name = use.format.name();
        auto found = known.constFind(name);
        QSize size;
        if (found == known.constEnd()) {
            const QString uri = withData ? withData(name) : name;
            const QStringRef base64 = ImageDataBase64(uri);
            size = base64.isNull() ? QSize() : HeaderSize(base64);
            int image = -1;
            if (size.isValid() && !size.isEmpty()) {
                image = m_prepared.size();
                m_prepared.append(PreparedImage{uri, QSize()});
                natural.append(size);
            }
            found = known.insert(name, image);
        }
        const int image = found.value();
        if (image < 0)
            continue;
        size = natural[image];
        const bool hasWidth = use.format.hasProperty(QTextFormat::ImageWidth);
        const bool hasHeight = use.format.hasProperty(QTextFormat::ImageHeight);
        qreal width = hasWidth ? use.format.width() : 2.0 * size.width() / ratio;
        qreal height = hasHeight ? use.format.height() : 2.0 * size.height() / ratio;
        if (hasWidth && !hasHeight)
            height = width * size.height() / size.width();
        else if (hasHeight && !hasWidth)
            width = height * size.width() / size.height();
        if (width <= 0 || height <= 0)
            continue;
        use.format.setWidth(width);
        use.format.setHeight(height);
        use.format.setName(PreparedName(image).toString());
        const QSize pixels(qMax(1, qRound(width * ratio)), qMax(1, qRound(height * ratio)));
        m_prepared[image].pixels = m_prepared[image].pixels.expandedTo(pixels);
        m_pendingImages.append(PendingImage{use.position, image});
        cursor.setPosition(use.position);
        cursor.setPosition(use.position + use.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(use.format);
    }
    cursor.endEditBlock();
}

QImage _CTextBrowser::DecodeShown(const PreparedImage& prepared) const {
    const QSize pixels = prepared.pixels;
    QImage image;
    if (!pixels.isValid() || !DecodeImage(ImageDataBase64(prepared.uri), &image, pixels))
        return RefusedImage();
    if (image.width() < pixels.width() &&
        qint64(pixels.width()) * pixels.height() <= kMaxDoubledPixels)
        image = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(devicePixelRatioF() * image.width() / qMax(1, pixels.width()));
    return image;
}

void _CTextBrowser::paintEvent(QPaintEvent* event) {
    if (!m_pendingImages.isEmpty()) {
        // The document positions the painted rectangle spans (in document
        // order, which also covers the cells of a table row between them).
        const QRect rect = event->rect();
        const int first = cursorForPosition(rect.topLeft()).position();
        const int last = cursorForPosition(rect.bottomRight()).position();
        for (auto it = m_pendingImages.begin(); it != m_pendingImages.end();) {
            if (it->position + 1 < first || it->position > last + 1) {
                ++it;
                continue;
            }
            const int image = it->image;
            document()->addResource(QTextDocument::ImageResource, PreparedName(image),
                                    DecodeShown(m_prepared[image]));
            m_prepared[image].uri.clear();
            it = m_pendingImages.erase(it);
            // Its other uses share the decoded image.
            for (auto other = m_pendingImages.begin(); other != m_pendingImages.end();)
                other = other->image == image ? m_pendingImages.erase(other) : other + 1;
        }
    }
    QTextBrowser::paintEvent(event);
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

// ---- Links ----

mailviewer::LinkAction mailviewer::ClassifyLink(const QUrl& url) {
    if (!url.isValid())
        return LinkAction::Ignore;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return url.host().isEmpty() ? LinkAction::Ignore : LinkAction::Ask;
    if (scheme == QLatin1String("mailto"))
        return url.path().isEmpty() ? LinkAction::Ignore : LinkAction::Ask;
    if (scheme.isEmpty() && url.authority().isEmpty() && url.path().isEmpty() && url.hasFragment())
        return LinkAction::ScrollToName;
    return LinkAction::Ignore;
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
