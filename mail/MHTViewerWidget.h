// The read-only view of a secure mail, page 0 of the mail tab: a title bar
// with the subject and (when replies are allowed) a Reply button, an
// attachments bar over the attachment tiles when the mail has attachments,
// and a scroll area with the sender and date, the To line, the Cc line when
// there is one, and the body.
//
// The viewer never touches the container: opening and extracting attachments
// leave it as the signals AttachmentOpenRequested and
// AttachmentsExtractRequested, which the mail tab connects to the mail
// controller. Everything runs on the GUI thread.
//
// Every text that comes from the mail (names, addresses, subject, date) is
// shown as plain text or HTML-escaped, so that a sender cannot add links or
// markup to the viewer's own lines; the body browser loads no local files.
// A link of the body opens only after the user agreed to its real target.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "mail/MHTWidgetAttachment.h"
#include "mail/MailModel.h"
#include "runtime/types.h"

class QBoxLayout;
class QResizeEvent;
class QScrollArea;
class QTimer;
class QUrl;
class _CTextBrowser;
class _CTextEdit;
class _CTextIconButton;

// Flags of CMHTViewerWidget::Build.
enum : uint32_t {
    kViewerShowReply = 0x1, // a Reply button in the title bar
};

// Catalogue texts and resources of the viewer.
enum : uint32_t {
    kTextViewerReply = 0x110011,
    kTextViewerAttachments = 0x110016,
    kTextViewerExtractAll = 0x110018,
    kTextViewerTo = 0x11001A,
    kTextViewerCc = 0x11001B,
    kTextViewerOpenLink = 0x1102B2,        // the question before a link opens
    kTextViewerOpenLinkCaption = 0x1102B3, // its caption
};
enum : int {
    kResViewerReplyIcon = 0x3D,
    kResViewerStyleSheet = 0x6E,
};

class CMHTViewerWidget : public QWidget {
    Q_OBJECT

public:
    // An empty viewer; parent is the mail tab.
    explicit CMHTViewerWidget(QWidget* parent = nullptr);
    ~CMHTViewerWidget() override;

    // Builds every child widget once, from the first display record of model
    // and the attachment list. When the parent is the mail tab (it has the
    // slot on_modeSwitch()), the Reply button switches it to the writer. The
    // status
    // of loading the style sheet or of a tile's set-up; E_INVALIDARG for a
    // null model, E_UNEXPECTED when already built.
    HRESULT Build(MailModel* model, const QList<MailAttachmentEntry>& attachments, uint32_t flags);
    // Reads the Reply button's text again (after a language change).
    HRESULT ReloadTexts();

signals:
    void AttachmentOpenRequested(QString qstrName, BOOL bReadOnly);
    void AttachmentsExtractRequested(QList<QString> qlistNames);

public slots:
    void _ResizeTimeout();
    void _AttachmentExtractAll();
    void _AttachmentExtract(QString filename);
    // A click on a link of the body: http, https and mailto open after a
    // question that shows the real target; a link to a place in the body
    // scrolls there; anything else opens nothing.
    void _LinkClicked(const QUrl& url);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    HRESULT BuildAttachmentsArea(QBoxLayout* rootLayout);
    HRESULT BuildContentScrollArea(const MailRecord& record, QScrollArea** area);
    HRESULT BuildMailContent(const MailRecord& record, QWidget** content);
    _CTextEdit* BuildPersonsView(const QList<MailPersonEntry>& persons, uint32_t labelId);

    QList<MailAttachmentEntry> m_attachments;
    _CTextIconButton* m_replyButton = nullptr;
    QList<_CTextBrowser*> m_bodyViews;
    QList<_CTextEdit*> m_toViews;
    QList<_CTextEdit*> m_ccViews;
    QTimer* m_resizeTimer = nullptr;
    // Puts the model's image data into an image's name; set during Build only.
    std::function<QString(const QString&)> m_imageData;
};
