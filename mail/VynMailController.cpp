/*
 * Implements the mail controller: it finds the container manager registered under the owned
 * instance's container id and uses it to read the single message item, to list the root's files as
 * attachments, and to serve the viewer's open and extract requests. Every container operation goes
 * through FindManager first, so Init must have supplied an instance. Opening an attachment maps
 * its container path to a file in the manager's temporary folder, extracts it there when needed
 * and hands it to the desktop. When no application takes the file, the user may extract it
 * instead, through the same routine as the extract request. Failures of the two request slots are
 * shown in a message box parented by the owner.
 */
#include "mail/VynMailController.h"

#include <QDesktopServices>
#include <QUrl>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "browser/FileManager.h"
#include "browser/FileObjects.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "mail/internal/attachmentpath.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// The message item's name; the search uses it as given, while the attachment listing compares
// against it without regard to case.
const WCHAR kMessageName[] = L"message.mht";

enum : uint32_t {
    kMsgNoApplicationText = 0x110025,
    kMsgNoApplicationCaption = 0x110026,
    kMsgExtractFolderTitle = 0x110051,
    kMsgExtractCaption = 0x110083,
    kMsgExtractText = 0x110084,
    kMsgOpenCaption = 0x11008D,
    kMsgOpenText = 0x11008E,
};

// Warning icon with Yes and No buttons, used for the question asked when no application opens an
// attachment.
const unsigned kWarningYesNo = kMbIconWarning | kMbYesNo;
const GUID kCurrentContainer = {};

using FileHolder = std::unique_ptr<CAbstractFile>;

// Frees each string and then the list on scope exit, so the early returns after a manager call do
// not leak the returned names.
struct WideList {
    QList<WCHAR*> list;
    ~WideList() { FreeWideStrQList(&list); }
};

// Owns one heap wide string, released with free on scope exit.
struct HeapWide {
    WCHAR* text = nullptr;
    ~HeapWide() { free(text); }
};

// On success *file takes ownership of the new object; on any failure *file is left unchanged. The
// wide copy of the path is freed on every return.
HRESULT MakeObject(const QString& path, DWORD kind, FileHolder* file) {
    HeapWide wide;
    HRESULT hr = QStringToWide(path, &wide.text);
    if (FAILED(hr))
        return hr;
    CAbstractFile* made = nullptr;
    hr = CFileManager::Instance()->CreateFileObject(wide.text, kind, &made);
    if (FAILED(hr))
        return hr;
    file->reset(made);
    return S_OK;
}

// The viewer sends bare attachment names when it extracts them all; they
// name items of the root.
QString ContainerPathOf(const QString& text) {
    // For example, "a.pdf" becomes "/a.pdf", while "/a.pdf" stays as it is.
    return text.startsWith(QLatin1Char('/')) ? text : QLatin1Char('/') + text;
}

// The one item named "message.mht" as the only entry of *found; E_INVALID_DATA
// when there is none, more than one, or a folder of that name.
HRESULT FindMessageItem(CVynManager* manager, QList<WCHAR*>* found) {
    HRESULT hr = manager->SearchItems(kMessageName, L"/", found);
    if (FAILED(hr))
        return hr;
    // Zero hits and two or more hits both mean "no message"; only a single hit goes on to the
    // folder check.
    if (found->size() != 1)
        return E_INVALID_DATA;
    // A folder of that name holds no message (reading it would hand out
    // nothing as a success).
    DWORD folder = 0;
    hr = manager->IsFolder(found->front(), &folder);
    if (FAILED(hr))
        return hr;
    return folder ? E_INVALID_DATA : S_OK;
}

} // namespace

HRESULT IsMailContainer(CVynManager* manager, BOOL* isMail) {
    if (manager == nullptr || isMail == nullptr)
        return E_INVALIDARG;
    *isMail = FALSE;
    WideList found;
    const HRESULT hr = FindMessageItem(manager, &found.list);
    // E_INVALID_DATA from the search means "not a mail" rather than an error, so it becomes S_OK
    // with *isMail FALSE. Other failures pass through with *isMail still FALSE.
    if (hr == E_INVALID_DATA)
        return S_OK;
    if (FAILED(hr))
        return hr;
    *isMail = TRUE;
    return S_OK;
}

CVynMailController::CVynMailController(QObject* parent) : QObject(parent) {}

CVynMailController::~CVynMailController() {
    // The controller owns the instance given to Init; before Init the pointer is null and the
    // delete does nothing.
    delete m_instance;
}

HRESULT CVynMailController::Init(QWidget* owner, CContainerInstance* instance) {
    // Held as a QPointer, so it reads as null once the widget is destroyed.
    m_owner = owner;
    m_instance = instance;
    return S_OK;
}

HRESULT CVynMailController::GetContainerInstance(CContainerInstance** instance) {
    if (instance == nullptr)
        return E_INVALIDARG;
    *instance = m_instance;
    return S_OK;
}

// The manager is not owned and *manager is written only on success. E_NOTFOUND covers a lookup
// that succeeded but found nothing.
HRESULT CVynMailController::FindManager(CVynManager** manager) {
    if (m_instance == nullptr)
        return E_NOT_INITIALIZED;
    GUID id = {};
    HRESULT hr = m_instance->GetContainerId(&id);
    if (FAILED(hr))
        return hr;
    CVynManager* found = nullptr;
    hr = CVynManagerHandler::Instance()->FindManager(&id, &found);
    if (FAILED(hr))
        return hr;
    if (found == nullptr)
        return E_NOTFOUND;
    *manager = found;
    return S_OK;
}

HRESULT CVynMailController::ReadMessage(CountedString* message) {
    if (message == nullptr)
        return E_INVALIDARG;
    CVynManager* manager = nullptr;
    HRESULT hr = FindManager(&manager);
    if (FAILED(hr))
        return hr;
    WideList found;
    hr = FindMessageItem(manager, &found.list);
    if (FAILED(hr))
        return hr;
    CountedString content = nullptr;
    // front() is valid here because FindMessageItem succeeds only with exactly one entry.
    hr = manager->ReadFile(found.list.front(), &content);
    if (FAILED(hr))
        return hr;
    *message = content;
    return S_OK;
}

HRESULT CVynMailController::ListAttachments(QList<MailAttachmentEntry>* attachments) {
    if (attachments == nullptr)
        return E_INVALIDARG;
    CVynManager* manager = nullptr;
    HRESULT hr = FindManager(&manager);
    if (FAILED(hr))
        return hr;
    WideList children;
    hr = manager->ListFolder(L"/", &children.list);
    if (FAILED(hr))
        return hr;
    // Built locally and assigned only at the end, so any failure leaves the caller's list
    // untouched.
    QList<MailAttachmentEntry> made;
    for (const WCHAR* path : children.list) {
        DWORD folder = 0;
        hr = manager->IsFolder(path, &folder);
        if (FAILED(hr))
            return hr;
        if (folder)
            continue;
        MailAttachmentEntry entry;
        entry.path = QString::fromWCharArray(path);
        // Drops the first character, the leading '/' of a root path: "/report.pdf" gives
        // "report.pdf".
        entry.name = entry.path.mid(1);
        if (entry.name.compare(QString::fromWCharArray(kMessageName), Qt::CaseInsensitive) == 0)
            continue;
        uint64_t size = 0;
        hr = manager->GetItemSize(path, &size);
        if (FAILED(hr))
            return hr;
        hr = FormatSizeText(size, &entry.sizeText);
        if (FAILED(hr))
            return hr;
        hr = LoadFileTypeIcon(path, 1, 1, &entry.icon);
        if (FAILED(hr))
            return hr;
        made.append(entry);
    }
    *attachments = made;
    return S_OK;
}

void CVynMailController::on_mhtFileModified(QByteArray) {}

void CVynMailController::on_attachmentListModified(QList<WCHAR*>) {}

void CVynMailController::on_attachmentsExtractRequested(QList<QString> qlistNames) {
    // The owning holders keep alive the objects whose raw pointers sit in sources until CopyItems
    // returns. The first name that fails stops the loop, and then nothing is copied.
    std::vector<FileHolder> held;
    QList<CAbstractFile*> sources;
    HRESULT hr = S_OK;
    for (const QString& text : qlistNames) {
        FileHolder source;
        hr = MakeObject(ContainerPathOf(text), eFileObjectContainer, &source);
        if (SUCCEEDED(hr))
            hr = source->Refresh();
        if (FAILED(hr))
            break;
        sources.append(source.get());
        held.push_back(std::move(source));
    }
    if (SUCCEEDED(hr)) {
        QString title;
        LoadResQString(kMsgExtractFolderTitle, &title);
        QString folder;
        hr = GetExistingDirectoryGuiThreadSafe(m_owner, &title, nullptr, L"ExtractFiles", &folder);
        FileHolder destination;
        if (SUCCEEDED(hr))
            hr = MakeObject(folder, eFileObjectDisk, &destination);
        if (SUCCEEDED(hr))
            hr = CFileManager::Instance()->CopyItems(&sources, destination.get(),
                                                     &kCurrentContainer, 1);
    }
    // Any failure is reported here, including one from the folder dialog.
    if (FAILED(hr))
        ShowHResultMessage(hr, m_owner, kMsgExtractCaption, L"", kMsgExtractText);
}

void CVynMailController::on_attachmentOpenRequested(QString qstrName, BOOL bReadOnly) {
    const HRESULT hr = OpenAttachment(qstrName, bReadOnly);
    if (FAILED(hr))
        ShowHResultMessage(hr, m_owner, kMsgOpenCaption, L"", kMsgOpenText);
}

// Opens the local copy of a root attachment, extracting it first when there
// is none or the one there is older than the container's file. The copy is
// not tracked: changes made to it never go back into the mail.
HRESULT CVynMailController::OpenAttachment(const QString& containerPath, BOOL readOnly) {
    FileHolder source;
    // Only a file item is opened; a folder is refused with E_INVALIDARG.
    HRESULT hr = MakeObject(containerPath, eFileObjectContainer, &source);
    if (SUCCEEDED(hr))
        hr = source->Refresh();
    DWORD folder = 0;
    if (SUCCEEDED(hr))
        hr = source->IsFolder(&folder);
    if (FAILED(hr))
        return hr;
    if (folder)
        return E_INVALIDARG;

    CVynManager* manager = nullptr;
    hr = FindManager(&manager);
    if (FAILED(hr))
        return hr;
    WCHAR* tempFolder = nullptr; // the manager's own string
    hr = manager->GetTempFolder(&tempFolder, FALSE);
    if (FAILED(hr))
        return hr;
    HeapWide containerWide;
    hr = QStringToWide(containerPath, &containerWide.text);
    if (FAILED(hr))
        return hr;
    HeapWide localPath;
    // A container path that is not "/" followed by one name part is refused here, before anything
    // touches the disk.
    hr = AttachmentLocalPath(tempFolder, containerWide.text, &localPath.text);
    if (FAILED(hr))
        return hr;
    const QString local = QString::fromWCharArray(localPath.text);
    FileHolder copy;
    hr = MakeObject(local, eFileObjectDisk, &copy);
    DWORD exists = 0;
    if (SUCCEEDED(hr))
        hr = copy->Exists(&exists);
    if (FAILED(hr))
        return hr;

    // A missing copy is always extracted. An existing one is compared with its item by write time,
    // to the whole second.
    bool extract = !exists;
    if (exists) {
        uint64_t localTime = 0;
        uint64_t sourceTime = 0;
        const bool haveLocal =
            SUCCEEDED(copy->Refresh()) && SUCCEEDED(copy->GetLastWriteTime(&localTime));
        const bool haveSource = SUCCEEDED(source->GetLastWriteTime(&sourceTime));
        // An extracted copy carries its item's write time in whole seconds
        // only: compared to the finer time, every untouched copy would look
        // older than its item and be extracted again.
        constexpr uint64_t kSecond = 10000000; // file-time units
        // With file-time units of 100 ns, 25,000,001 becomes 20,000,000.
        localTime -= localTime % kSecond;
        sourceTime -= sourceTime % kSecond;
        const int order =
            FileTimeCompare(haveLocal ? &localTime : nullptr, haveSource ? &sourceTime : nullptr);
        // A copy older than its item is replaced without asking. A newer copy of a writable
        // request prompts the user: Cancel returns S_OK without opening anything, Replace
        // extracts, and any other answer keeps the copy. A read-only request keeps a newer copy
        // and opens it.
        if (order < 0) {
            extract = true;
        } else if (order > 0 && !readOnly) {
            const int answer =
                CFileManager::AskFileCollision(m_owner, containerWide.text, tempFolder, 1);
            if (answer == kCollisionCancel)
                return S_OK;
            extract = answer == kCollisionReplace;
        }
        if (extract) {
            // The old copy goes first, so the extraction writes into a free place.
            hr = RemovePathRecursive(localPath.text);
            if (FAILED(hr))
                return hr;
        }
    }

    if (extract) {
        // Missing parent folders are created before the copy is made into them.
        CAbstractFile* parent = nullptr; // held by the copy's object
        hr = copy->GetParent(&parent, FALSE);
        DWORD parentExists = 0;
        if (SUCCEEDED(hr))
            hr = parent->Exists(&parentExists);
        if (SUCCEEDED(hr) && !parentExists) {
            WCHAR* parentPath = nullptr;
            hr = parent->GetPath(&parentPath, FALSE);
            if (SUCCEEDED(hr))
                hr = EnsureDirTree(parentPath);
        }
        QList<CAbstractFile*> sources{source.get()};
        if (SUCCEEDED(hr))
            hr = CFileManager::Instance()->CopyItems(&sources, parent, &kCurrentContainer, 0);
        // The copy is the user's alone, whatever the extraction made of its
        // permissions.
        if (SUCCEEDED(hr))
            hr = ChmodPath(localPath.text, S_IRUSR | S_IWUSR);
        if (SUCCEEDED(hr) && readOnly)
            hr = MakeAttachmentReadOnly(localPath.text);
        if (FAILED(hr))
            return hr;
    }

    // openUrl returns false when the desktop cannot open the file; the user is then offered
    // extraction instead.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(local)))
        return S_OK;
    const QString fileName = containerPath.mid(1);
    HeapWide name;
    hr = QStringToWide(fileName, &name.text);
    if (FAILED(hr))
        return hr;
    HeapWide text;
    text.text = FormatCatalogString(kMsgNoApplicationText, name.text);
    HeapWide caption;
    caption.text = LoadCatalogString(kMsgNoApplicationCaption);
    // If either catalogue text cannot be made, the result is E_OUTOFMEMORY and no question is
    // asked.
    if (text.text == nullptr || caption.text == nullptr)
        return E_OUTOFMEMORY;
    if (MessageBoxThreadSafe(m_owner, text.text, caption.text, kWarningYesNo) == kIdYes)
        on_attachmentsExtractRequested({containerPath});
    return S_OK;
}
