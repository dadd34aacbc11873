// The non-visual part of a mail tab: it owns the open container of one mail,
// reads its message, lists its attachments and carries out the viewer's two
// requests about them: open one with the desktop's application (through a
// local copy in the container's own temporary folder) or extract several to
// a folder the user chooses. Everything runs on the GUI thread.
//
// A container is a mail when exactly one of its items, anywhere below the
// root, is named "message.mht" (without regard to case); every other file
// directly in the root is an attachment.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "mail/MHTWidgetAttachment.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class CContainerInstance;
class CVynManager;

// Whether the open container of manager is a mail (see above); a failure of
// the search is returned.
HRESULT IsMailContainer(CVynManager* manager, BOOL* isMail);

class CVynMailController : public QObject {
    Q_OBJECT

public:
    explicit CVynMailController(QObject* parent = nullptr);
    // Deletes the container instance, which closes its container.
    ~CVynMailController() override;

    // owner parents every dialog of the controller; from here the controller
    // owns instance.
    HRESULT Init(QWidget* owner, CContainerInstance* instance);
    // The owned instance (no reference taken).
    HRESULT GetContainerInstance(CContainerInstance** instance);
    // The whole of "message.mht" (free with CountedStringFree). 0x8007000D
    // when the container holds no such item, more than one, or a folder of
    // that name.
    HRESULT ReadMessage(CountedString* message);
    // On success the list is replaced by the attachments, in the order of the
    // container; the first failure leaves it unchanged.
    HRESULT ListAttachments(QList<MailAttachmentEntry>* attachments);

public slots:
    void on_mhtFileModified(QByteArray cqbaMhtContent);
    void on_attachmentListModified(QList<WCHAR*> qlistAttachments);
    // A root attachment's container path; a folder, or a path that is not
    // "/" + one file-name part, is refused with 0x80070057.
    void on_attachmentOpenRequested(QString qstrName, BOOL bReadOnly);
    // Attachment names or container paths, copied into a folder the user
    // chooses.
    void on_attachmentsExtractRequested(QList<QString> qlistNames);

private:
    // The container manager registered under the instance's id.
    HRESULT FindManager(CVynManager** manager);
    HRESULT OpenAttachment(const QString& containerPath, BOOL readOnly);

    QPointer<QWidget> m_owner;
    CContainerInstance* m_instance = nullptr;
};
