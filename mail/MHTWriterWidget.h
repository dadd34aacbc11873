// The reply composer, page 1 of the mail tab. It is built once, when the tab
// is built, as a reply to the mail the tab shows: the subject with a single
// reply prefix, the sender and the recipients of the mail as read-only To
// and Cc lines, and the body of the mail under a quoted block of its header
// lines. The user edits the subject and the body; the composer keeps its
// files in its writer folder, "MailReplyTmp/<container id>" in the private
// temporary folder, which it removes when it is reset or destroyed. The
// folder holds plain-text copies of what the reply carries (attachments, the
// message, the reply container), so everything in it is removed with the
// secure wipe, never with a plain delete.
//
// Every text of the mail that goes into the HTML quote block (names,
// addresses, date, subject) is HTML-escaped, so the sender cannot add markup
// or links to the reply's own lines. Everything runs on the GUI thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>

#include "mail/MailModel.h"
#include "runtime/types.h"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;
class QScrollArea;
class QToolButton;
class CVQTextEdit;
class CVynManager;
struct MailSendRequest;

// Catalogue texts of the composer.
enum : uint32_t {
    kMsgWriterSend = 0x110015,
    kMsgWriterAttachTip = 0x110017, // also the attach chooser's title
    kMsgWriterSenderLabel = 0x110019,
    kMsgWriterToLabel = 0x11001A,
    kMsgWriterCcLabel = 0x11001B,
    kMsgWriterFooter = 0x11001C,
    kMsgWriterReplyPrefix = 0x11001D,
    kMsgWriterSubjectLabel = 0x11001E,
    kMsgWriterDateLabel = 0x11001F,
    kMsgWriterDiscardQuestion = 0x110020,
    kMsgWriterDiscardCaption = 0x110021,
    kMsgWriterMissingCopy = 0x110022,
    kMsgWriterMissingCopyCaption = 0x110023,
    kMsgWriterNoApplication = 0x110024,
    kMsgWriterOpenCaption = 0x110026,
    kMsgWriterOpenErrorCaption = 0x11008D,
    kMsgWriterOpenErrorText = 0x11008E,
    kMsgWriterChooserFilter = 0x1100FF,
};
// Resources of the composer: the send icon, the attach, close and lock icons
// and the application's style sheet.
enum : int {
    kResWriterSendIcon = 0x21,
    kResWriterAttachIcon = 0x41,
    kResWriterCloseIcon = 0x42,
    kResWriterLockPicture = 0x43,
    kResWriterStyleSheet = 0x6E,
};

// One inline image of the outgoing message.
struct MailImageRecord {
    QString name; // "image." followed by the image type
    QString data; // the image in Base64 text, without CR LF pairs
    QString contentId;
    QByteArray hash; // MD5 of the data's UTF-8 bytes
};

// The header area of the composer: paints the style sheet's background and
// takes drops of local files.
class _CDropWidget : public QWidget {
    Q_OBJECT

public:
    explicit _CDropWidget(QWidget* parent = nullptr);

signals:
    void dropEventSignal(const QMimeData* pqmimeData);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

class CMHTWriterWidget : public QWidget {
    Q_OBJECT

public:
    explicit CMHTWriterWidget(QWidget* parent = nullptr);
    // Removes the writer folder with everything in it.
    ~CMHTWriterWidget() override;

    // The outgoing reply (OutgoingMail.cpp). buildMhtMessage writes the
    // message of the reply to target (a file there is replaced); E_NOT_INITIALIZED
    // without any To recipient, nothing written then. sendMail makes the reply
    // container "Reply/msg.vyn" in the writer folder and hands out its path
    // (free it); what was written before a failure stays in "Reply".
    // ExportToFolder copies the reply container as "msg.vyn" into a folder the
    // user chooses: E_CANCEL when the chooser is cancelled or an existing file
    // is kept.
    HRESULT buildMhtMessage(const WCHAR* target);
    HRESULT sendMail(WCHAR** path);
    HRESULT ExportToFolder(const WCHAR* path);

    // Prepares the reply to the first display record of model and builds the
    // page. controller must be the tab's CVynMailController (else
    // E_INVALID_DATA); the model stays the tab's.
    HRESULT Setup(QWidget* owner, MailModel* model, QObject* controller);
    HRESULT BuildForm(const QString& subject, const QString& toText, const QString& ccText,
                      const QString& body);
    HRESULT AddHeaderRow(QBoxLayout* row, QLabel* label, QLineEdit* edit, const QString& text,
                         uint32_t textId, BOOL readOnly);
    HRESULT ReloadTexts();
    // Copies source into folder (always the writer folder) under its file
    // name (numbered by CreateUniqueFile when that name is taken) and shows its
    // tile. E_INVALIDARG for a null argument, E_NOTFOUND when source is not
    // an existing file.
    HRESULT AddAttachmentFile(const WCHAR* source, const WCHAR* folder);
    // Discards the composition: back to the viewer, the writer folder
    // removed, no attachments, the prepared subject and body again.
    void Reset();

    // What the page holds, for the tab and the outgoing message.
    QString Subject() const;
    QString Body() const;
    uint32_t IsHtml() const { return m_html; }
    const QString& ReferenceSubject() const { return m_referenceSubject; }
    const QString& ReferenceBody() const { return m_referenceBody; }
    const QString& WriterFolder() const { return m_folder; }
    const QList<MailImageRecord>& ImageRecords() const { return m_images; }
    int AttachmentCount() const;
    // The copies in the writer folder, one per attachment tile, in the order
    // of the tiles.
    QStringList AttachmentPaths() const;
    CVQTextEdit* BodyEditor() const { return m_editor; }
    QWidget* AttachmentsWidget() const { return m_attachments; }

signals:
    void switchToViewer();

public slots:
    void _onSendPressed();
    void _onExportPressed();
    void _onSwitchRequested();
    void _onConvertHTMLClicked();
    void _onAddAttachmentPressed();
    void _onDropAttachment(const QMimeData* pqmimeData);
    void _onDeleteAttachment(QString qstrPath);
    void _onOpenAttachment(QString qstrPath, BOOL bReadOnly);
    void _onAddImage(QString qstrId, QString qstrB64Data, QString qstrFileType);

private:
    HRESULT PrepareImages();
    HRESULT PrepareFolder();
    HRESULT InsertQuoteBlock(const MailRecord& record, QString* body) const;
    HRESULT FillReplyContainer(CVynManager* manager, const WCHAR* path, const WCHAR* replyFolder);
    HRESULT FillSendRequest(MailSendRequest* request);
    HRESULT OfferExport(const MailSendRequest* request);

    QWidget* m_owner = nullptr;
    QObject* m_controller = nullptr;
    QLineEdit* m_subjectEdit = nullptr;
    QLabel* m_footerLabel = nullptr;
    CVQTextEdit* m_editor = nullptr;
    uint32_t m_html = 0;
    QString m_referenceBody;
    QString m_referenceSubject;
    MailModel* m_model = nullptr;
    QString m_folder;
    QPushButton* m_attachButton = nullptr;
    QPushButton* m_closeButton = nullptr;
    QToolButton* m_sendButton = nullptr;
    QWidget* m_attachments = nullptr;
    QScrollArea* m_attachmentsArea = nullptr;
    QLabel* m_toLabel = nullptr;
    QLabel* m_ccLabel = nullptr;
    QLabel* m_subjectLabel = nullptr;
    QList<MailImageRecord> m_images;

    // The attachments' helpers.
    // The writer folder made again when a reset removed it.
    HRESULT EnsureWriterFolder() const;
    // Each path in turn into the writer folder; stops at the first failure.
    HRESULT AddAttachmentFiles(const QStringList& paths);
    // A tile out of the attachments at once, deleted later.
    void DropTile(QWidget* tile);
    // A warning box (OK) over the owner with the text formatted with name.
    HRESULT ShowNamedWarning(uint32_t textId, uint32_t captionId, const QString& name);
};

// The text of one person: "name <address>" ("name &lt;address&gt;" with the
// name and address HTML-escaped when html is 1), "<address>" without a name,
// the name alone without an address. E_INVALIDARG for a null person,
// E_INVALID_DATA (text unchanged) for neither name nor address.
HRESULT FormatMailPerson(const MailPersonEntry* person, QString* text, uint32_t html);
// Appends every person followed by "; " (after a "; " when text is not
// empty); the first failure leaves text unchanged.
HRESULT AppendMailPersons(const QList<MailPersonEntry>& persons, QString* text, uint32_t html);
// The font style and the quote block of a reply body; the steps apart for
// the tests. E_NOTFOUND when the HTML has no "<body" tag closed by ">".
HRESULT InsertReplyFontStyle(QString* html);

// Removes a plain-text copy of the composer: a file is overwritten and then
// deleted, a folder has every file below it overwritten and deleted before
// it is removed; a symbolic link is removed without being followed. S_OK
// when nothing is left (also for a missing path); S_FALSE when a file could
// only be deleted plainly or an entry stayed; E_INVALIDARG for an empty path.
HRESULT WipeWriterPath(const QString& path);
