// The outgoing reply: the body that goes out, and the hand-off of a finished
// reply to the desktop's mail service.
//
// The composer's own steps live with it (CMHTWriterWidget::buildMhtMessage,
// sendMail, ExportToFolder and the send and export actions, defined in
// OutgoingMail.cpp): the reply container is a copy of the open mail container
// (so it keeps its accesses) with a new container id, emptied and filled with
// a new "message.mht" and the copies of the attachments. The export action
// puts it, as "msg.vyn", into a folder that the user chooses; the file there
// appears whole or not at all (it is written beside its place and renamed).
//
// This platform has no desktop mail service: the hand-off always reports
// E_CALL_NOT_IMPLEMENTED and the send action offers the export instead.
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

#include "mail/MHTMLObjects.h"
#include "mail/MHTWriterWidget.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// Catalogue texts of the export and send actions.
enum : uint32_t {
    kMsgExportFolderTitle = 0x110007,
    kMsgSendOfferExport = 0x110027,
    kMsgSendOfferExportCaption = 0x110028,
    kMsgExportDone = 0x110029,
    kMsgExportDoneCaption = 0x11002A,
    kMsgSendNoticeTitle = 0x11002B,
    kMsgSendNotice = 0x11002C,
    kMsgSendBody = 0x11002D,
    kMsgSendFailedCaption = 0x1100A7,
    kMsgSendFailed = 0x1100A8,
    kMsgExportFailedCaption = 0x1100A9,
    kMsgExportFailed = 0x1100AA,
};

// The per-user value "MailExportOption" under "KEP": 1 after the export
// action, 0 after the send action. Written, never read.
extern const WCHAR kMailExportOptionKey[];
extern const WCHAR kMailExportOptionValue[];

// The parameter block of the hand-off. Every person object holds one
// reference; texts and the list of paths are heap copies.
struct MailSendRequest {
    iVQMHTPerson* sender = nullptr;
    QList<iVQMHTPerson*> to;
    QList<iVQMHTPerson*> cc;
    QList<iVQMHTPerson*> bcc;
    CountedString body = nullptr; // a wide text
    WCHAR* subject = nullptr;
    QList<WCHAR*> filePaths;
};

// Always E_CALL_NOT_IMPLEMENTED; E_INVALIDARG for a null request.
HRESULT SendMailWithSystemClient(uint32_t flags, MailSendRequest* request, uint32_t reserved);
// Releases the persons, frees every text and the block itself; null is allowed.
void FreeMailSendRequest(MailSendRequest* request);

// Turns the body block ("<body" .. "</body>") of the editor's HTML back into
// what goes out: an image inserted in the editor points at its content id, an
// image of the answered mail at its content id again when its data still
// matches one of images (by MD5), local file references come back from the
// attributes that the display preparation moved them to. A text without a
// body block, or whose block is not well-formed XML, stays as it is; whatever
// follows "</body>" is dropped. Always S_OK (E_INVALIDARG for a null html).
HRESULT RestoreOutgoingHtml(QString* html, const QList<MailImageRecord>& images);
