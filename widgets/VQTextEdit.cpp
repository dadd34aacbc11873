#include "widgets/VQTextEdit.h"

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFontComboBox>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include <new>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

const char kAllowedImageTypes[] = "PNG JPG JPEG GIF ICO BMP";

namespace {

QString Catalogue(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// The type of a local file from its content.
QString ContentType(const QString& path) {
    static const QMimeDatabase database;
    return database.mimeTypeForFile(path, QMimeDatabase::MatchContent).name();
}

QString SubtypeOf(const QString& mimeType) {
    return mimeType.mid(mimeType.indexOf(QLatin1Char('/')) + 1);
}

bool IsImageType(const QString& mimeType) {
    return mimeType.startsWith(QLatin1String("image/"));
}

void RefuseTooLarge(QWidget* parent) {
    MessageBoxById(parent, kMsgEditPictureTooLarge, kMsgEditPictureTooLargeTitle,
                   kMbOk | kMbIconWarning);
}

// The whole file, or empty when it cannot be opened.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray EncodePng(const QImage& image) {
    QByteArray bytes;
    if (image.isNull())
        return bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        bytes.clear();
    return bytes;
}

} // namespace

bool IsAllowedImageSubtype(const QString& subtype) {
    return QString::fromLatin1(kAllowedImageTypes).contains(subtype, Qt::CaseInsensitive);
}

QString MakeImageElement(const QString& id, const QString& subtype, const QString& base64) {
    return QStringLiteral("<img alt=\"cid:%1\" src=\"data:image/%2;base64, %3\">")
        .arg(id, subtype, base64);
}

QString NewImageId() {
    QString id = QUuid::createUuid().toString().toLower();
    return id.mid(1, id.size() - 2);
}

// ---- VQTextImgEdit ----

VQTextImgEdit::VQTextImgEdit(QWidget* parent) : QTextEdit(parent) {}

bool VQTextImgEdit::InsertImageBytes(const QByteArray& bytes, const QString& subtype) {
    if (bytes.size() > kMaxInlineImageBytes) {
        RefuseTooLarge(this);
        return false;
    }
    const QString base64 = QString::fromLatin1(bytes.toBase64());
    if (base64.isEmpty())
        return false;
    const QString id = NewImageId();
    textCursor().insertHtml(MakeImageElement(id, subtype, base64));
    emit imageAdded(id, base64, subtype);
    return true;
}

bool VQTextImgEdit::canInsertFromMimeData(const QMimeData* source) const {
    if (source->hasImage())
        return true;
    if (source->hasUrls()) {
        for (const QUrl& url : source->urls()) {
            if (!url.isLocalFile())
                continue;
            const QString type = ContentType(url.toLocalFile());
            if (IsImageType(type) && IsAllowedImageSubtype(SubtypeOf(type)))
                return true;
        }
    }
    return QTextEdit::canInsertFromMimeData(source);
}

void VQTextImgEdit::insertFromMimeData(const QMimeData* source) {
    if (source->hasImage())
        InsertFromImageData(source);
    else if (source->hasUrls())
        InsertFromUrls(source);
    else
        QTextEdit::insertFromMimeData(source);
}

void VQTextImgEdit::InsertFromImageData(const QMimeData* source) {
    QString format;
    for (const QString& offered : source->formats()) {
        if (offered.startsWith(QLatin1String("image/")) ||
            offered.contains(QLatin1String("x-qt-image"))) {
            format = offered;
            break;
        }
    }
    if (format.isEmpty())
        return;
    QByteArray bytes;
    QString subtype;
    if (IsImageType(format) && IsAllowedImageSubtype(SubtypeOf(format))) {
        bytes = source->data(format);
        subtype = SubtypeOf(format);
    } else {
        bytes = EncodePng(qvariant_cast<QImage>(source->imageData()));
        subtype = QStringLiteral("png");
        if (bytes.isEmpty())
            return;
    }
    InsertImageBytes(bytes, subtype);
}

void VQTextImgEdit::InsertFromUrls(const QMimeData* source) {
    QString path;
    for (const QUrl& url : source->urls()) {
        if (url.isLocalFile()) {
            path = url.toLocalFile();
            break;
        }
    }
    if (path.isEmpty())
        return;
    const QString type = ContentType(path);
    if (!IsImageType(type)) {
        emit fileDropped(source);
        return;
    }
    // Measured before anything is read, so a huge file is never loaded.
    if (QFileInfo(path).size() > kMaxInlineImageBytes) {
        RefuseTooLarge(this);
        return;
    }
    const QString subtype = SubtypeOf(type);
    if (IsAllowedImageSubtype(subtype)) {
        InsertImageBytes(ReadAll(path), subtype);
        return;
    }
    QImageReader reader(path, subtype.toLatin1());
    const QByteArray png = EncodePng(reader.read());
    if (!png.isEmpty())
        InsertImageBytes(png, QStringLiteral("png"));
}

// ---- CVQTextEdit ----

CVQTextEdit::CVQTextEdit(QWidget* parent) : QWidget(parent, Qt::WindowFlags()) {}

HRESULT CVQTextEdit::Init() {
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QToolBar* toolBar = new QToolBar(this);
    toolBar->setObjectName(QStringLiteral("CVQTextEdit"));
    toolBar->setIconSize(QSize(16, 16));

    fontFamily_ = new QFontComboBox(this);
    fontSize_ = new QComboBox(this);
    for (int size : QFontDatabase::standardSizes())
        fontSize_->addItem(QString::number(size));

    struct ButtonSpec {
        QToolButton** button;
        int icon;
        uint32_t tip;
        bool checkable;
    };
    const ButtonSpec specs[] = {
        {&bold_, 0x9D, kMsgEditBold, true},
        {&italic_, 0x9E, kMsgEditItalic, true},
        {&underline_, 0x9F, kMsgEditUnderline, true},
        {&alignLeft_, 0xA0, kMsgEditAlignLeft, true},
        {&centre_, 0xA2, kMsgEditCentre, true},
        {&alignRight_, 0xA1, kMsgEditAlignRight, true},
        {&justify_, 0xA3, kMsgEditJustify, true},
        {&insertPicture_, 0x9C, kMsgEditInsertPicture, false},
    };
    for (const ButtonSpec& spec : specs) {
        QToolButton* button = new QToolButton(this);
        button->setCheckable(spec.checkable);
        *spec.button = button;
        const HRESULT hr = SetButtonIconById(spec.icon, button, QSize(16, 16));
        if (FAILED(hr))
            return hr;
        button->setToolTip(Catalogue(spec.tip));
    }
    convert_ = new QPushButton(Catalogue(kMsgEditConvert), this);

    toolBar->addWidget(fontFamily_);
    toolBar->addWidget(fontSize_);
    toolBar->addSeparator();
    toolBar->addWidget(bold_);
    toolBar->addWidget(italic_);
    toolBar->addWidget(underline_);
    toolBar->addSeparator();
    toolBar->addWidget(alignLeft_);
    toolBar->addWidget(centre_);
    toolBar->addWidget(alignRight_);
    toolBar->addWidget(justify_);
    toolBar->addSeparator();
    toolBar->addWidget(insertPicture_);
    convertAction_ = toolBar->addWidget(convert_);

    editor_ = new VQTextImgEdit(this);
    editor_->setObjectName(QStringLiteral("CVQTextEdit"));
    layout->addWidget(toolBar);
    layout->addWidget(editor_);

    connect(bold_, &QToolButton::clicked, this, &CVQTextEdit::_onBoldPressed);
    connect(italic_, &QToolButton::clicked, this, &CVQTextEdit::_onItalicPressed);
    connect(underline_, &QToolButton::clicked, this, &CVQTextEdit::_onUnderlinePressed);
    connect(alignLeft_, &QToolButton::clicked, this, &CVQTextEdit::_onAlignLeftPressed);
    connect(centre_, &QToolButton::clicked, this, &CVQTextEdit::_onCenterPressed);
    connect(alignRight_, &QToolButton::clicked, this, &CVQTextEdit::_onAlignRightPressed);
    connect(justify_, &QToolButton::clicked, this, &CVQTextEdit::_onJustifyPressed);
    connect(insertPicture_, &QToolButton::clicked, this, &CVQTextEdit::_onAddImagePressed);
    connect(convert_, &QPushButton::clicked, this, &CVQTextEdit::_onConvertHTMLPressed);
    connect(editor_, &VQTextImgEdit::fileDropped, this, &CVQTextEdit::fileDropped);
    connect(editor_, &VQTextImgEdit::imageAdded, this, &CVQTextEdit::imageAdded);
    connect(editor_, &QTextEdit::currentCharFormatChanged, this,
            &CVQTextEdit::_currentCharFormatChanged);
    connect(editor_, &QTextEdit::cursorPositionChanged, this, &CVQTextEdit::_cursorPositionChanged);
    connect(fontFamily_, QOverload<int>::of(&QComboBox::activated), this,
            &CVQTextEdit::_currentFontChanged);
    connect(fontSize_, QOverload<int>::of(&QComboBox::activated), this,
            &CVQTextEdit::_currentFontSizeChanged);

    setContentsMargins(0, 0, 0, 0);
    setFocusProxy(editor_);
    setObjectName(QStringLiteral("CVQTextEdit"));
    return S_OK;
}

QString CVQTextEdit::ToHtml() const {
    return editor_->toHtml();
}

void CVQTextEdit::SetHtml(const QString& text) {
    editor_->setHtml(text);
}

QString CVQTextEdit::ToPlainText() const {
    return editor_->toPlainText();
}

void CVQTextEdit::SetPlainText(const QString& text) {
    editor_->setPlainText(text);
}

void CVQTextEdit::SetToolsEnabled(int tools, int convert) {
    const bool on = tools != 0;
    for (QWidget* w : std::initializer_list<QWidget*>{fontFamily_, fontSize_, bold_, italic_,
                                                      underline_, alignLeft_, centre_, alignRight_,
                                                      justify_, insertPicture_})
        w->setEnabled(on);
    convertAction_->setVisible(convert != 0);
    convert_->setEnabled(convert != 0);
}

HRESULT CVQTextEdit::SetTexts() {
    const QString text = Catalogue(kMsgEditConvert);
    if (text.isEmpty())
        return E_INVALID_DATA;
    convert_->setText(text);
    return S_OK;
}

void CVQTextEdit::MergeFormat(const QTextCharFormat& format) {
    // The selection, or without one the text typed next.
    editor_->mergeCurrentCharFormat(format);
}

void CVQTextEdit::_onBoldPressed() {
    QTextCharFormat format;
    format.setFontWeight(bold_->isChecked() ? QFont::Bold : QFont::Normal);
    MergeFormat(format);
}

void CVQTextEdit::_onItalicPressed() {
    QTextCharFormat format;
    format.setFontItalic(italic_->isChecked());
    MergeFormat(format);
}

void CVQTextEdit::_onUnderlinePressed() {
    QTextCharFormat format;
    format.setFontUnderline(underline_->isChecked());
    MergeFormat(format);
}

void CVQTextEdit::SetAlignment(Qt::Alignment alignment, QToolButton* pressed) {
    editor_->setAlignment(alignment);
    for (QToolButton* button : {alignLeft_, centre_, alignRight_, justify_})
        button->setChecked(button == pressed);
}

void CVQTextEdit::_onAlignLeftPressed() {
    SetAlignment(Qt::AlignLeft, alignLeft_);
}

void CVQTextEdit::_onCenterPressed() {
    SetAlignment(Qt::AlignCenter, centre_);
}

void CVQTextEdit::_onAlignRightPressed() {
    SetAlignment(Qt::AlignRight, alignRight_);
}

void CVQTextEdit::_onJustifyPressed() {
    SetAlignment(Qt::AlignJustify, justify_);
}

void CVQTextEdit::_onAddImagePressed() {
    const QString title = Catalogue(kMsgEditPictureTitle);
    const QStringList filters{Catalogue(kMsgEditPictureFilter)};
    QString path;
    if (GetOpenFileNameGuiThreadSafe(this, &title, &filters, nullptr, nullptr, &path) != S_OK ||
        path.isEmpty())
        return;
    const QString type = ContentType(path);
    if (!IsImageType(type))
        return;
    if (QFileInfo(path).size() > kMaxInlineImageBytes) {
        RefuseTooLarge(this);
        return;
    }
    editor_->InsertImageBytes(ReadAll(path), SubtypeOf(type));
}

void CVQTextEdit::_onConvertHTMLPressed() {
    emit convertHTMLClicked();
}

void CVQTextEdit::_currentCharFormatChanged(QTextCharFormat qtCharFormat) {
    const QFont font = qtCharFormat.font();
    fontFamily_->setCurrentIndex(
        fontFamily_->findText(QFontInfo(font).family(), Qt::MatchExactly | Qt::MatchCaseSensitive));
    fontSize_->setCurrentIndex(fontSize_->findText(QString::number(font.pointSizeF(), 'g', 6),
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive));
    bold_->setChecked(font.weight() > 57);
    italic_->setChecked(font.style() != QFont::StyleNormal);
    underline_->setChecked(font.underline());
}

void CVQTextEdit::_cursorPositionChanged() {
    const Qt::Alignment alignment = editor_->alignment();
    for (QToolButton* button : {alignLeft_, centre_, alignRight_, justify_})
        button->setChecked(false);
    if (alignment & Qt::AlignLeft)
        alignLeft_->setChecked(true);
    else if (alignment & Qt::AlignHCenter)
        centre_->setChecked(true);
    else if (alignment & Qt::AlignRight)
        alignRight_->setChecked(true);
    else if (alignment & Qt::AlignJustify)
        justify_->setChecked(true);
}

void CVQTextEdit::_currentFontChanged(int iIndex) {
    QTextCharFormat format;
    format.setFont(QFont(fontFamily_->itemText(iIndex)));
    MergeFormat(format);
    editor_->setFocus();
}

void CVQTextEdit::_currentFontSizeChanged(int iIndex) {
    QTextCharFormat format;
    format.setFontPointSize(fontSize_->itemText(iIndex).toFloat());
    MergeFormat(format);
    editor_->setFocus();
}
