/*
 * Turns the mail being written in the writer widget into an outgoing message and packages it for
 * export or sending. The editor's HTML goes through RestoreOutgoingHtml, which undoes the viewer's
 * changes to images and links. buildMhtMessage then encodes the subject, the people of the model's
 * first display record, the image records and both bodies into "message.mht". sendMail copies the
 * open mail container to "Reply/msg.vyn" under m_folder, and FillReplyContainer empties it and
 * refills it with that message and the attachment tiles' files. The export button copies the
 * result to a chosen folder; the send button builds a MailSendRequest and offers export when
 * sending fails.
 */
#include "mail/OutgoingMail.h"

#include <QCryptographicHash>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QLayout>
#include <QMessageBox>
#include <QStringList>
#include <QToolButton>

#include <cstdlib>

#include "browser/FileManager.h"
#include "config/registry.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "mail/MHTMLEncoder.h"
#include "mail/MHTWidgetAttachment.h"
#include "mail/VynMailController.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/VQTextEdit.h"

// Registry value written before each route: 1 when the user exports, 0 when the user sends.
const WCHAR kMailExportOptionKey[] = L"KEP";
const WCHAR kMailExportOptionValue[] = L"MailExportOption";

namespace {

// Frees a malloc'ed wide text at the end of a scope.
struct Wide {
    WCHAR* p = nullptr;
    Wide() = default;
    // Copying is disabled so that two owners never free the same pointer.
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;
    ~Wide() { free(p); }
};

// Frees a counted string at the end of a scope, on both the success and the failure paths.
struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
};

struct CatalogText {
    WCHAR* p = nullptr;
    ~CatalogText() { FreeCatalogString(p); }
};

constexpr unsigned kInformationType = 0x40; // information, OK
constexpr unsigned kQuestionType = 0x34;    // warning, Yes and No
constexpr int kMessageBoxYes = 6;
// The attributes the copy of the mail container gets: not read-only.
constexpr DWORD kWritableAttributes = 0xC0000000u;
// The kind of the parent record with which the reply container is opened.
constexpr uint32_t kReplyOpenKind = 1;

// Mail texts with Windows line ends: every CR LF is first made LF, so none
// is doubled.
QString WithCrLf(QString text) {
    // LF first, then CR LF: "a\r\nb\nc" becomes "a\nb\nc" and then "a\r\nb\r\nc".
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n"))
        .replace(QLatin1Char('\n'), QLatin1String("\r\n"));
}

// The bytes are UTF-8 with no terminator; callers treat a null result as out of memory.
CountedString Utf8Counted(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return CountedStringAllocBytes(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// One "img" element of the outgoing body (see RestoreOutgoingHtml).
void RestoreImage(QDomElement image, const QList<MailImageRecord>& images) {
    // QDomElement is implicitly shared, so the changes made through this by-value copy land in the
    // caller's document.
    const QString alt = image.attribute(QStringLiteral("alt"));
    const QString src = image.attribute(QStringLiteral("src"));
    // A local image shown without data: the file link kept in alt becomes the source again.
    if (alt.trimmed().startsWith(QLatin1String("file://")) && src.isEmpty()) {
        image.setAttribute(QStringLiteral("src"), alt);
    } else if (src.trimmed().startsWith(QLatin1String("data:"))) {
        // The displayed image carries inline data, so the real source has to come from alt or from
        // the image records.
        if (alt.contains(QLatin1String(";;;"))) {
            // Only separators leave an empty text.
            const QStringList parts = alt.split(QStringLiteral(";;;"), Qt::SkipEmptyParts);
            // The first non-empty part is kept, e.g. "photo.png;;;x" leaves alt "photo.png".
            image.setAttribute(QStringLiteral("alt"), parts.isEmpty() ? QString() : parts.first());
        } else if (!alt.isEmpty()) {
            // A plain alt holds the original source, so it replaces the data URI and is then
            // dropped.
            image.setAttribute(QStringLiteral("src"), alt);
            image.removeAttribute(QStringLiteral("alt"));
        } else {
            // A data URI without Base64 data matches no record.
            const QStringList parts = src.split(QStringLiteral(";base64,"));
            if (parts.size() >= 2) {
                // The digest is taken over the Base64 text after ";base64,", not over the decoded
                // bytes, so record.hash has to be computed the same way; only the first such part
                // counts.
                const QByteArray hash =
                    QCryptographicHash::hash(parts[1].toUtf8(), QCryptographicHash::Md5);
                // The first record with an equal digest wins, and src becomes a "cid:" link to its
                // content id.
                for (const MailImageRecord& record : images)
                    if (record.hash == hash) {
                        image.setAttribute(QStringLiteral("src"),
                                           QStringLiteral("cid:%1").arg(record.contentId));
                        break;
                    }
            }
        }
    }
    // A file link stored in the title moves to href, and the title is restored from title_back,
    // which is then removed.
    const QString title = image.attribute(QStringLiteral("title"));
    if (title.trimmed().startsWith(QLatin1String("file://"))) {
        image.setAttribute(QStringLiteral("title"), image.attribute(QStringLiteral("title_back")));
        image.setAttribute(QStringLiteral("href"), title);
        image.removeAttribute(QStringLiteral("title_back"));
    }
}

// The first record the model shows: the mail being written. E_UNEXPECTED
// when it shows none.
HRESULT FirstDisplayRecord(MailModel* model, MailRecord* record) {
    // The model hands out copies, so the whole list is copied and only its first entry is kept.
    QList<MailRecord> records;
    const HRESULT hr = GetDisplayRecords(model, &records);
    if (FAILED(hr))
        return hr;
    if (records.isEmpty())
        return E_UNEXPECTED;
    *record = records.first();
    return S_OK;
}

} // namespace

// ===================================================================
// The body that goes out
// ===================================================================

HRESULT RestoreOutgoingHtml(QString* html, const QList<MailImageRecord>& images) {
    if (html == nullptr)
        return E_INVALIDARG;
    // Only the part from "<body" to the first "</body>" is parsed, ignoring case; the text before
    // it is kept unchanged.
    const int start = html->indexOf(QLatin1String("<body"), 0, Qt::CaseInsensitive);
    const int end = html->indexOf(QLatin1String("</body>"), 0, Qt::CaseInsensitive);
    // With no body block, or a closing tag before the opening one, the HTML is left as it is and
    // the call still succeeds.
    if (start < 0 || end < start)
        return S_OK;
    QDomDocument document;
    // 7 is the length of "</body>", so the closing tag is included; text that is not well-formed
    // XML is left untouched.
    if (!document.setContent(html->mid(start, end + 7 - start), false))
        return S_OK;
    const QDomElement root = document.documentElement();
    const QDomNodeList imageNodes = root.elementsByTagName(QStringLiteral("img"));
    // All image elements at any depth are rewritten in place.
    for (int i = 0; i < imageNodes.size(); ++i)
        RestoreImage(imageNodes.at(i).toElement(), images);
    const QDomNodeList links = root.elementsByTagName(QStringLiteral("a"));
    for (int i = 0; i < links.size(); ++i) {
        QDomElement link = links.at(i).toElement();
        const QString name = link.attribute(QStringLiteral("name"));
        // An anchor whose name holds a file link gets that link back as its href.
        if (name.contains(QLatin1String("file://")))
            link.setAttribute(QStringLiteral("href"), name);
    }
    *html = html->left(start) + document.toString(0);
    return S_OK;
}

// ===================================================================
// The hand-off
// ===================================================================

HRESULT SendMailWithSystemClient(uint32_t, MailSendRequest* request, uint32_t) {
    if (request == nullptr)
        return E_INVALIDARG;
    return E_CALL_NOT_IMPLEMENTED;
}

// Releases every person reference and frees every text and path; a request left partly filled by
// FillSendRequest is handled, because null entries are skipped.
void FreeMailSendRequest(MailSendRequest* request) {
    if (request == nullptr)
        return;
    if (request->sender != nullptr)
        request->sender->Release();
    for (QList<iVQMHTPerson*>* list : {&request->to, &request->cc, &request->bcc})
        for (iVQMHTPerson* person : *list)
            if (person != nullptr)
                person->Release();
    CountedStringFree(request->body);
    free(request->subject);
    for (WCHAR* path : request->filePaths)
        free(path);
    delete request;
}

// ===================================================================
// The message and the reply container
// ===================================================================

HRESULT CMHTWriterWidget::buildMhtMessage(const WCHAR* target) {
    if (target == nullptr)
        return E_INVALIDARG;
    // Both the editor and the model are required: the body comes from one and the recipients from
    // the other.
    if (m_editor == nullptr || m_model == nullptr)
        return E_UNEXPECTED;
    ComRef<iVQMHTEncoder> encoder;
    HRESULT hr = CreateMHTMLEncoder(encoder.out());
    if (FAILED(hr))
        return hr;
    hr = encoder.p->SetSubject(Subject().toUtf8().constData());
    if (FAILED(hr))
        return hr;

    MailRecord record;
    hr = FirstDisplayRecord(m_model, &record);
    if (FAILED(hr))
        return hr;
    struct Recipient {
        const MailPersonEntry* person;
        uint32_t kind;
    };
    QList<Recipient> recipients;
    // The sender of the mail being answered goes first, as a To recipient, but only when it has an
    // address.
    const MailPersonEntry sender{record.senderName, record.senderAddress};
    if (!sender.address.isEmpty())
        recipients.append({&sender, MHT_RECIPIENT_TO});
    for (const MailPersonEntry& person : record.to)
        recipients.append({&person, MHT_RECIPIENT_TO});
    for (const MailPersonEntry& person : record.cc)
        recipients.append({&person, MHT_RECIPIENT_CC});
    for (const Recipient& recipient : recipients) {
        // S_FALSE (an address already listed) is no failure.
        hr =
            encoder.p->AddRecipient(recipient.person->name.toUtf8().constData(),
                                    recipient.person->address.toUtf8().constData(), recipient.kind);
        if (FAILED(hr))
            return hr;
    }

    // The HTML is first given CR LF line ends and then has its display changes undone; its status
    // is ignored, because the pointer is never null here.
    QString html = WithCrLf(m_editor->ToHtml());
    RestoreOutgoingHtml(&html, m_images);
    // Every image record goes out, whether or not the body still shows it.
    for (const MailImageRecord& image : m_images) {
        // Records without a content id, data or name are skipped silently instead of failing the
        // build.
        if (image.contentId.isEmpty() || image.data.isEmpty() || image.name.isEmpty())
            continue;
        // The stored data text is attached as its UTF-8 bytes.
        const QByteArray data = image.data.toUtf8();
        hr = encoder.p->AddAttachment(
            image.name.toUtf8().constData(), reinterpret_cast<const BYTE*>(data.constData()),
            static_cast<uint32_t>(data.size()), 1, image.contentId.toUtf8().constData(), 1);
        if (FAILED(hr))
            return hr;
    }
    // Index 0 holds the HTML and index 1 the plain text, so the HTML body is set first and the
    // plain body second.
    const QString texts[] = {html, WithCrLf(m_editor->ToPlainText())};
    for (uint32_t isHtml : {1u, 0u}) {
        Counted body;
        body.p = Utf8Counted(texts[isHtml ? 0 : 1]);
        if (body.p == nullptr)
            return E_OUTOFMEMORY;
        hr = encoder.p->SetBody(body.p, "utf-8", isHtml);
        if (FAILED(hr))
            return hr;
    }
    Counted message;
    // A failed build or write returns before the target is touched.
    hr = encoder.p->BuildParts(0, &message.p);
    if (FAILED(hr))
        return hr;
    // The message replaced here is a plain-text copy of the last one.
    if (IsExistingFile(target))
        WipeWriterPath(QString::fromWCharArray(target));
    hr = WriteWholeFileCountedString(target, message.p);
    // Any success code, such as S_FALSE, is reported as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// Fills the reply container at path (a copy of the mail container, writable)
// through manager: a new id, the old items gone, the message and the
// attachments in.
HRESULT CMHTWriterWidget::FillReplyContainer(CVynManager* manager, const WCHAR* path,
                                             const WCHAR* replyFolder) {
    ContainerParentRecord parent = {nullptr, nullptr, kReplyOpenKind, 0};
    // The parent record travels through the window-handle argument and tells Open which kind of
    // container to open.
    HRESULT hr = manager->Open(path, reinterpret_cast<HWND>(&parent), nullptr, 0);
    if (FAILED(hr))
        return hr;
    QList<WCHAR*> items;
    // Every top-level item is deleted, stopping at the first failure; the listed names are freed
    // on both paths.
    hr = manager->ListFolder(L"/", &items);
    for (int i = 0; SUCCEEDED(hr) && i < items.size(); ++i)
        hr = manager->DeleteItem(items[i]);
    FreeWideStrQList(&items);
    // Emptying the container reopens it (compacted) under a new handle: the
    // handle is taken only now, and the new id given to what stays open.
    ContainerHandle handle = nullptr;
    if (SUCCEEDED(hr))
        hr = manager->GetHandle(&handle);
    if (SUCCEEDED(hr))
        hr = SetContainerId(handle, nullptr);
    if (FAILED(hr))
        return hr;

    Wide message;
    hr = PathJoin(replyFolder, L"message.mht", &message.p);
    if (SUCCEEDED(hr))
        hr = buildMhtMessage(message.p);
    if (SUCCEEDED(hr))
        hr = AddDiskFileToContainer(handle, message.p, L"message.mht", 0, nullptr, nullptr);
    if (FAILED(hr))
        return hr;

    QLayout* flow = m_attachments != nullptr ? m_attachments->layout() : nullptr;
    // Walks the layout until itemAt returns null; items without a widget, such as spacers, are
    // skipped.
    for (int i = 0; flow != nullptr && flow->itemAt(i) != nullptr; ++i) {
        QWidget* widget = flow->itemAt(i)->widget();
        if (widget == nullptr)
            continue;
        auto* tile = qobject_cast<CWidgetAttachment*>(widget);
        QString copy;
        // A widget that is not an attachment tile stops the fill with E_INVALID_DATA.
        hr = tile != nullptr ? tile->GetPath(&copy) : E_INVALID_DATA;
        Wide copyPath;
        if (SUCCEEDED(hr))
            hr = QStringToWide(copy, &copyPath.p);
        // Each file is stored under its own file name, at the top of the container.
        if (SUCCEEDED(hr))
            hr = AddDiskFileToContainer(handle, copyPath.p, PathFileNamePart(copyPath.p), 0,
                                        nullptr, nullptr);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CMHTWriterWidget::sendMail(WCHAR** path) {
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    // A controller of another type, or no folder set, means there is no container to copy.
    auto* controller = qobject_cast<CVynMailController*>(m_controller);
    if (controller == nullptr)
        return E_INVALID_DATA;
    if (m_folder.isEmpty())
        return E_UNEXPECTED;
    CContainerInstance* instance = nullptr;
    HRESULT hr = controller->GetContainerInstance(&instance);
    if (SUCCEEDED(hr) && instance == nullptr)
        hr = E_UNEXPECTED;
    Wide folder, replyFolder, reply;
    if (SUCCEEDED(hr))
        hr = QStringToWide(m_folder, &folder.p);
    if (SUCCEEDED(hr))
        hr = PathJoin(folder.p, L"Reply", &replyFolder.p);
    if (SUCCEEDED(hr))
        hr = EnsureDirTree(replyFolder.p);
    // The copy lives in the Reply folder created just above, beside the "message.mht" that
    // FillReplyContainer writes.
    if (SUCCEEDED(hr))
        hr = PathJoin(folder.p, L"Reply/msg.vyn", &reply.p);
    if (SUCCEEDED(hr))
        hr = instance->SaveCopyAs(reply.p);
    // The saved copy has to be made writable before it can be opened and emptied.
    if (SUCCEEDED(hr))
        hr = FsSetAttributes(reply.p, kWritableAttributes);
    if (FAILED(hr))
        return hr;

    auto* manager = new (std::nothrow) CVynManager;
    if (manager == nullptr)
        return E_OUTOFMEMORY;
    // The manager is closed and deleted whatever the fill returned, so it never outlives this
    // call.
    hr = FillReplyContainer(manager, reply.p, replyFolder.p);
    // Closing commits the emptied and refilled catalogue: a reply container
    // whose close failed is not complete, so that failure is the result.
    const HRESULT closed = manager->Close(0);
    delete manager;
    // A close failure counts only when the fill succeeded; otherwise the fill's own error is
    // returned.
    if (SUCCEEDED(hr) && FAILED(closed))
        hr = closed;
    if (FAILED(hr))
        return hr;
    *path = reply.p;
    reply.p = nullptr;
    return S_OK;
}

// ===================================================================
// Export and send
// ===================================================================

HRESULT CMHTWriterWidget::ExportToFolder(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    QString title;
    LoadResQString(kMsgExportFolderTitle, &title);
    QString chosen;
    // A failed or cancelled folder choice ends the export before anything is copied.
    HRESULT hr = GetExistingDirectoryGuiThreadSafe(m_owner, &title, nullptr, nullptr, &chosen);
    if (FAILED(hr))
        return hr;
    Wide folder, target;
    hr = QStringToWide(chosen, &folder.p);
    if (SUCCEEDED(hr))
        hr = PathJoin(folder.p, L"msg.vyn", &target.p);
    if (FAILED(hr))
        return hr;
    if (IsExistingFile(target.p)) {
        // Cancel and skip both become E_CANCEL; only replace goes on, and any other answer is
        // unexpected.
        switch (CFileManager::AskFileCollision(m_owner, target.p, folder.p, 1)) {
        case kCollisionCancel:
        case kCollisionSkip:
            return E_CANCEL;
        case kCollisionReplace:
            break;
        default:
            return E_UNEXPECTED;
        }
    }
    // The copy is written beside the target and renamed over it when whole,
    // so a failure leaves no partial "msg.vyn" and an old one intact.
    hr = CopyRegularFile(path, target.p, FALSE);
    if (FAILED(hr))
        return hr;
    CatalogText text, caption;
    // The confirmation names the chosen folder; a missing text fails the call even though the copy
    // already succeeded.
    text.p = FormatCatalogString(kMsgExportDone, folder.p);
    caption.p = LoadCatalogString(kMsgExportDoneCaption);
    if (text.p == nullptr || caption.p == nullptr)
        return E_OUTOFMEMORY;
    MessageBoxThreadSafe(m_owner, text.p, caption.p, kInformationType);
    return S_OK;
}

void CMHTWriterWidget::_onExportPressed() {
    // The option is recorded before the reply container is built; a registry failure stops the
    // export.
    HRESULT hr =
        RegWriteDword(kRegRootUserProduct, kMailExportOptionKey, kMailExportOptionValue, 1);
    Wide reply;
    if (SUCCEEDED(hr))
        hr = sendMail(&reply.p);
    if (SUCCEEDED(hr))
        hr = ExportToFolder(reply.p);
    // Only a complete export resets the writer; any other result is reported under the export
    // captions.
    if (SUCCEEDED(hr)) {
        Reset();
        return;
    }
    // ShowHResultMessage stays silent for a cancellation.
    ShowHResultMessage(hr, m_owner, kMsgExportFailedCaption, L"", kMsgExportFailed);
}

HRESULT CMHTWriterWidget::FillSendRequest(MailSendRequest* request) {
    // Cleared first, so that FreeMailSendRequest never frees an uninitialised subject.
    request->subject = nullptr;
    HRESULT hr = QStringToWide(Subject(), &request->subject);
    if (FAILED(hr))
        return hr;
    MailRecord record;
    hr = FirstDisplayRecord(m_model, &record);
    if (FAILED(hr))
        return hr;
    const MailPersonEntry sender{record.senderName, record.senderAddress};
    struct Place {
        const MailPersonEntry* person;
        QList<iVQMHTPerson*>* list;
    };
    QList<Place> places;
    if (!sender.address.isEmpty())
        places.append({&sender, &request->to});
    for (const MailPersonEntry& person : record.to)
        places.append({&person, &request->to});
    for (const MailPersonEntry& person : record.cc)
        places.append({&person, &request->cc});
    for (const Place& place : places) {
        iVQMHTPerson* person = nullptr;
        hr = CreateMHTMLPerson(&person);
        if (FAILED(hr))
            return hr;
        // Each person is added to the list before Init, so that a failed Init still has it
        // released when the request is freed.
        place.list->append(person);
        Wide name, address;
        hr = QStringToWide(place.person->name, &name.p);
        if (SUCCEEDED(hr))
            hr = QStringToWide(place.person->address, &address.p);
        if (SUCCEEDED(hr))
            hr = person->Init(name.p, address.p);
        if (FAILED(hr))
            return hr;
    }
    WCHAR* reply = nullptr;
    hr = sendMail(&reply);
    if (FAILED(hr))
        return hr;
    // The reply container path goes into the request at once, so that the request owns it and
    // frees it.
    request->filePaths.append(reply);
    CatalogText body;
    body.p = LoadCatalogString(kMsgSendBody);
    if (body.p == nullptr)
        return E_OUTOFMEMORY;
    request->body = CountedStringDup(body.p);
    return request->body != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMHTWriterWidget::OfferExport(const MailSendRequest* request) {
    // Any answer but Yes ends the call with S_OK, so no error message follows.
    if (MessageBoxById(this, kMsgSendOfferExport, kMsgSendOfferExportCaption, kQuestionType) !=
        kMessageBoxYes)
        return S_OK;
    // The reply container path that FillSendRequest stored is the one exported.
    if (request->filePaths.isEmpty())
        return E_UNEXPECTED;
    const HRESULT hr = ExportToFolder(request->filePaths.first());
    if (SUCCEEDED(hr))
        Reset();
    return hr;
}

void CMHTWriterWidget::_onSendPressed() {
    // The button stays disabled until the send, or the export offered after it, has finished.
    if (m_sendButton != nullptr)
        m_sendButton->setEnabled(false);
    QString title, text;
    LoadResQString(kMsgSendNoticeTitle, &title);
    LoadResQString(kMsgSendNotice, &text);
    // A modal notice with no buttons stays up while the request is built and handed off.
    auto* notice = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, this);
    notice->setWindowModality(Qt::ApplicationModal);
    notice->setWindowFlags(notice->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    notice->show();

    // The registry write still runs when the allocation fails; the missing request is checked only
    // after it.
    auto* request = new (std::nothrow) MailSendRequest;
    HRESULT hr =
        RegWriteDword(kRegRootUserProduct, kMailExportOptionKey, kMailExportOptionValue, 0);
    if (SUCCEEDED(hr) && request == nullptr)
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = FillSendRequest(request);
    if (SUCCEEDED(hr)) {
        // The notice is closed before any result is shown; a failure other than a cancellation
        // leads to the export offer, whose result replaces the send's.
        hr = SendMailWithSystemClient(1, request, 0);
        notice->close();
        if (SUCCEEDED(hr))
            Reset();
        else if (hr != E_CANCEL)
            hr = OfferExport(request);
    }
    // Covers the paths on which the send was never attempted, where the notice is still open.
    if (notice->isVisible())
        notice->close();
    delete notice;
    if (m_sendButton != nullptr)
        m_sendButton->setEnabled(true);
    // The request is freed on every path, including a null one, before the result is shown to the
    // user.
    FreeMailSendRequest(request);
    ShowHResultMessage(hr, m_owner, kMsgSendFailedCaption, L"", kMsgSendFailed);
}
