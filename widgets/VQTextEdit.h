// The rich-text editors. VQTextImgEdit is a text edit that takes pictures by
// paste, by drag and drop and from its owner's picture button and inlines each
// one into the document as a Base64 data URI inside an HTML image element,
// reporting every image it adds (imageAdded); a dropped file that is not a
// picture is reported (fileDropped) instead of being inserted. CVQTextEdit
// puts one under a formatting tool bar (font family and size, bold, italic,
// underline, four alignments, insert picture) with a button that asks the
// owner to turn a plain-text message into a rich-text one.
//
// The type of a file is read from its content (the shared MIME database),
// never from its name. A picture of the allowed types ("PNG JPG JPEG GIF ICO
// BMP") is inlined byte for byte; another readable picture is converted to
// PNG. Pictures are inlined whole, so the document carries about four thirds
// of their size: one larger than kMaxInlineImageBytes is refused with a
// message box, whichever way it came. GUI thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QWidget>

#include <cstdint>

#include "runtime/types.h"

class QAction;
class QComboBox;
class QFontComboBox;
class QMimeData;
class QPushButton;
class QToolButton;

// The largest picture (in bytes, before Base64) the editors inline.
constexpr int64_t kMaxInlineImageBytes = 24 * 1024 * 1024;

// Catalogue texts of the editors (set 12).
enum : uint32_t {
    kMsgEditConvert = 0xC0013,
    kMsgEditInsertPicture = 0xC0014,
    kMsgEditPictureTitle = 0xC0015,
    kMsgEditPictureFilter = 0xC0016,
    kMsgEditBold = 0xC0017,
    kMsgEditItalic = 0xC0018,
    kMsgEditUnderline = 0xC0019,
    kMsgEditAlignLeft = 0xC001A,
    kMsgEditCentre = 0xC001B,
    kMsgEditAlignRight = 0xC001C,
    kMsgEditJustify = 0xC001D,
    kMsgEditPictureTooLargeTitle = 0xC0020,
    kMsgEditPictureTooLarge = 0xC0021,
};

// The allowed types, and whether a MIME subtype is one of them (a substring
// of the list, ignoring case).
extern const char kAllowedImageTypes[];
bool IsAllowedImageSubtype(const QString& subtype);
// The image element of one picture.
QString MakeImageElement(const QString& id, const QString& subtype, const QString& base64);
// A new image id: a random UUID without braces (36 characters).
QString NewImageId();

class VQTextImgEdit : public QTextEdit {
    Q_OBJECT

public:
    explicit VQTextImgEdit(QWidget* parent = nullptr);

    // Inlines the bytes as a picture of the subtype at the cursor and reports
    // it; false (nothing inserted) for empty or too large bytes.
    bool InsertImageBytes(const QByteArray& bytes, const QString& subtype);

signals:
    void fileDropped(const QMimeData* pqmimeData);
    void imageAdded(QString qstrId, QString qstrB64Data, QString qstrFileType);

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void InsertFromImageData(const QMimeData* source);
    void InsertFromUrls(const QMimeData* source);
};

class CVQTextEdit : public QWidget {
    Q_OBJECT

public:
    explicit CVQTextEdit(QWidget* parent = nullptr);

    // Builds the tool bar and the editor; the first icon that cannot be
    // loaded is returned at once (the widget is then not usable).
    HRESULT Init();
    QString ToHtml() const;
    void SetHtml(const QString& text);
    QString ToPlainText() const;
    void SetPlainText(const QString& text);
    void SetToolsEnabled(int tools, int convert);
    // The convert button's text again (after a language change);
    // E_INVALID_DATA for an empty text.
    HRESULT SetTexts();

    VQTextImgEdit* Editor() const { return editor_; }

signals:
    void fileDropped(const QMimeData* pqmimeData);
    void convertHTMLClicked();
    void imageAdded(QString qstrId, QString qstrB64Data, QString qstrFileType);

private slots:
    void _onBoldPressed();
    void _onItalicPressed();
    void _onUnderlinePressed();
    void _onAlignLeftPressed();
    void _onCenterPressed();
    void _onAlignRightPressed();
    void _onJustifyPressed();
    void _onAddImagePressed();
    void _onConvertHTMLPressed();
    void _currentCharFormatChanged(QTextCharFormat qtCharFormat);
    void _cursorPositionChanged();
    void _currentFontChanged(int iIndex);
    void _currentFontSizeChanged(int iIndex);

private:
    void MergeFormat(const QTextCharFormat& format);
    void SetAlignment(Qt::Alignment alignment, QToolButton* pressed);

    VQTextImgEdit* editor_ = nullptr;
    QFontComboBox* fontFamily_ = nullptr;
    QComboBox* fontSize_ = nullptr;
    QToolButton* bold_ = nullptr;
    QToolButton* italic_ = nullptr;
    QToolButton* underline_ = nullptr;
    QToolButton* alignLeft_ = nullptr;
    QToolButton* centre_ = nullptr;
    QToolButton* alignRight_ = nullptr;
    QToolButton* justify_ = nullptr;
    QToolButton* insertPicture_ = nullptr;
    QPushButton* convert_ = nullptr;
    QAction* convertAction_ = nullptr;
};
