#include "container/manager/ContainerInstance.h"

#include <QStandardPaths>
#include <QString>

#include <new>
#include <string>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "config/appsettings.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "container/kfsuser.h"
#include "container/manager/VynManager.h"
#include "container/manager/workcopy.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"
#include "runtime/trace.h"
#include "storage/compoundfile.h"

namespace {

constexpr DWORD kReadOnlyAttribute = 0x1;
constexpr uint32_t kCaptionOpenFailed = 0x11008F;
constexpr uint32_t kTextOpenFailed = 0x110090;
constexpr uint32_t kCaptionCreateFailed = 0x11008B;
constexpr uint32_t kTextCreateFailed = 0x11008C;
constexpr uint32_t kCaptionAlreadyOpen = 0x1100AB;
constexpr uint32_t kTextAlreadyOpen = 0x1100AC;
constexpr uint32_t kCaptionKeptAside = 0x1100AD;
constexpr uint32_t kCaptionOpenDialog = 0x11000A;
constexpr uint32_t kCaptionNewDialog = 0x110007;
constexpr uint32_t kFilterContainers = 0x110009;
constexpr uint32_t kFilterAll = 0x1100FF;
constexpr uint32_t kProposedName = 0x11000C;
constexpr uint32_t kTextKeptAside = 0x1100AE;
constexpr uint32_t kCaptionDamagedCopy = 0x110280;
constexpr uint32_t kTextDamagedCopy = 0x110281;
constexpr uint32_t kTextTamperedCopy = 0x1102D0;
constexpr uint32_t kCaptionOtherContainersCopy = 0x1102D1;
constexpr uint32_t kTextOtherContainersCopy = 0x1102D2;

struct Owned {
    WCHAR* p = nullptr;
    ~Owned() { free(p); }
};

HRESULT WriteTime(const WCHAR* path, uint64_t* time) {
    return FsGetInfo(path, nullptr, nullptr, nullptr, time, nullptr);
}

bool FileExists(const WCHAR* path) {
    DWORD attributes = 0;
    return SUCCEEDED(FsGetInfo(path, &attributes, nullptr, nullptr, nullptr, nullptr));
}

void Trace(const WCHAR* text) {
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3, L"%ls", text);
}

// A box with a caption and a formatted text from the catalogue, through the
// registered way of asking the user (none registered: nothing is shown).
// The texts of a kept working copy go on with the number of damaged copies
// kept and the folder that holds them (texts without them ignore them).
void ShowFormattedBox(QObject* parent, uint32_t captionId, uint32_t textId, unsigned type,
                      const WCHAR* first, const WCHAR* second, const WCHAR* folder = nullptr) {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->MessageBoxForWindow == nullptr)
        return;
    Owned caption, text;
    caption.p = LoadCatalogString(captionId);
    text.p = FormatCatalogString(textId, first != nullptr ? first : L"",
                                 second != nullptr ? second : L"",
                                 static_cast<unsigned>(kDamagedWorkingCopiesKept),
                                 folder != nullptr ? folder : L"");
    user->MessageBoxForWindow(parent, text.p, caption.p, type);
}

// The folder of a path ("." for a bare name), for the texts.
std::wstring FolderOf(const WCHAR* path) {
    const std::wstring whole = path != nullptr ? path : L"";
    const size_t slash = whole.find_last_of(L'/');
    return slash == std::wstring::npos ? L"." : slash == 0 ? L"/" : whole.substr(0, slash);
}

// Whether something that is not a regular file (a link, even to a regular
// file, a folder, a pipe) has the path's name: lstat, never followed.
bool IsOtherThanRegularFile(const WCHAR* path) {
    char* narrow = nullptr;
    if (FAILED(WideToUtf8(path, &narrow, nullptr)))
        return false;
    struct stat st = {};
    const bool other = lstat(narrow, &st) == 0 && !S_ISREG(st.st_mode);
    free(narrow);
    return other;
}

// The error box of a failed opening or creation, the wait dialog hidden first.
void ShowFailure(HRESULT hr, QObject* parent, uint32_t captionId, uint32_t textId) {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->SetWaitDialogVisible != nullptr)
        user->SetWaitDialogVisible(FALSE);
    if (user->ShowStatusMessage != nullptr)
        user->ShowStatusMessage(hr, parent, captionId, textId);
}

// The file choice of a container: caption and the two filters from the catalogue.
HRESULT ChooseContainerFile(QObject* parent, uint32_t kind, uint32_t captionId,
                            const WCHAR* proposedName, const WCHAR* defaultFolder,
                            const WCHAR* memoryKey, WCHAR** path) {
    const KfsUserInteraction* user = GetKfsUserInteraction();
    if (user->ChooseFile == nullptr)
        return E_NOTIMPL;
    Owned caption, containers, all;
    caption.p = LoadCatalogString(captionId);
    containers.p = LoadCatalogString(kFilterContainers);
    all.p = LoadCatalogString(kFilterAll);
    if (caption.p == nullptr || containers.p == nullptr || all.p == nullptr)
        return E_OUTOFMEMORY;
    const WCHAR* const filters[] = {containers.p, all.p};
    return user->ChooseFile(parent, kind, caption.p, filters, 2, proposedName, defaultFolder,
                            memoryKey, path);
}

} // namespace

HRESULT ChooseContainerToOpen(QObject* parent, WCHAR** path) {
    if (parent == nullptr || path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    return ChooseContainerFile(parent, kKfsChooseOpen, kCaptionOpenDialog, nullptr, nullptr,
                               L"KEP\\OpenVynFiles", path);
}

HRESULT ChooseNewContainerPath(QObject* parent, WCHAR** path) try {
    if (parent == nullptr || path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    const std::wstring desktop =
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdWString();
    Owned proposed, chosen;
    proposed.p = LoadCatalogString(kProposedName);
    if (proposed.p == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = ChooseContainerFile(parent, kKfsChooseSave, kCaptionNewDialog, proposed.p,
                                     desktop.c_str(), nullptr, &chosen.p);
    if (FAILED(hr))
        return hr;
    if (chosen.p == nullptr)
        return E_UNEXPECTED;
    const WCHAR* extension = PathExtensionPtr(chosen.p);
    const bool hasVyn = extension != nullptr && QString::fromWCharArray(extension).compare(
                                                    QLatin1String("vyn"), Qt::CaseInsensitive) == 0;
    if (hasVyn) {
        *path = chosen.p;
        chosen.p = nullptr;
        return S_OK;
    }
    return FormatAlloc(path, L"%ls.vyn", chosen.p);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT ReadContainerIdFromFile(const WCHAR* path, GUID* id) {
    if (path == nullptr || id == nullptr)
        return E_INVALIDARG;
    // The path names a file as it stands: a "$" in a folder's or the file's
    // name is no reference to the environment (expanding it would read the id
    // of another file, or of none).
    iKFS* container = nullptr;
    // Read-only: the file may be one this instance holds the writer lock of.
    HRESULT hr = OpenContainer(path, TRUE, nullptr, nullptr, &container);
    if (FAILED(hr))
        return hr;
    iKFSCtl* ctl = nullptr;
    iEncryptedFile* file = nullptr;
    hr = container->GetCtl(&ctl);
    if (SUCCEEDED(hr))
        hr = ctl->GetEncFile(&file);
    if (SUCCEEDED(hr))
        hr = file != nullptr ? file->GetId(id) : E_UNEXPECTED;
    if (file != nullptr)
        file->Release();
    if (ctl != nullptr)
        ctl->Release();
    container->Release();
    return FAILED(hr) ? hr : S_OK;
}

CContainerInstance::CContainerInstance(QObject* parent) : QObject(parent) {}

CContainerInstance::~CContainerInstance() {
    CVynManagerHandler::Instance()->UnregisterManager(&instanceId_);
    free(path_);
    free(workingPath_);
    ReleaseLock();
    UnlockContainerFile(&fileLock_);
}

void CContainerInstance::ReleaseLock() {
    if (lock_ != nullptr)
        lock_->Release();
    lock_ = nullptr;
}

QObject* CContainerInstance::ParentObject() const {
    return parent_;
}

HWND CContainerInstance::ParentWindow() {
    parentRecord_.parent = parent_;
    parentRecord_.owner = parent_;
    parentRecord_.kind = kParentRecordKind;
    parentRecord_.reserved = 0;
    return reinterpret_cast<HWND>(&parentRecord_);
}

HRESULT CContainerInstance::Init(QObject* parent, const WCHAR* path) {
    if (parent == nullptr || path == nullptr)
        return E_INVALIDARG;
    parent_ = parent;
    WCHAR* copy = nullptr;
    if (FAILED(WideStrDup(path, &copy)) || copy == nullptr)
        return E_OUTOFMEMORY;
    const WCHAR* name = PathFileNamePart(copy);
    if (name == nullptr || *name == 0) {
        free(copy);
        return static_cast<HRESULT>(0x8007054F);
    }
    free(path_);
    free(workingPath_);
    path_ = copy;
    fileName_ = name;
    workingPath_ = nullptr;
    useWorkingCopy_ = 1;

    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsLoad(&settings);
    if (settings.loaded != 0 && AppSettingsGetDisableWorkfile(&settings, nullptr) != 0)
        useWorkingCopy_ = 0;
    AppSettingsFree(&settings);
    if (useWorkingCopy_ != 0) {
        HRESULT hr = BuildWorkingCopyPath(path_, &workingPath_);
        if (FAILED(hr))
            return hr;
    }
    initialised_ = 1;
    return S_OK;
}

HRESULT CContainerInstance::OpenFreshCopy(CVynManager* manager) {
    RemoveFileIfExists(workingPath_);
    HRESULT hr = MakeWorkingCopy(path_, workingPath_);
    if (SUCCEEDED(hr))
        hr = manager->Open(workingPath_, ParentWindow(), fileName_, kOpenShowDisplayName);
    if (FAILED(hr)) {
        manager->Close(0);
        RemoveFileIfExists(workingPath_);
    }
    return hr;
}

HRESULT CContainerInstance::KeepLeftoverAside(HRESULT (*keep)(const WCHAR*, const WCHAR*, WCHAR**),
                                              uint32_t caption, uint32_t text, const WCHAR* why) {
    Owned kept;
    const HRESULT hr = keep(path_, workingPath_, &kept.p);
    if (FAILED(hr)) {
        // Not deleted either: the copy stays, and the container does not open
        // over it.
        if (TraceIsOpen())
            TraceWrite(TraceGetGlobal(), 3,
                       L"The working copy of %ls %ls and cannot be kept aside (0x%08X)", path_, why,
                       static_cast<unsigned>(hr));
        return hr;
    }
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3, L"The working copy of %ls %ls; kept as %ls", path_, why,
                   kept.p);
    ShowFormattedBox(ParentObject(), caption, text, kKfsBoxOkWarning, path_, kept.p,
                     FolderOf(path_).c_str());
    return S_OK;
}

HRESULT CContainerInstance::OpenWorkingCopy(CVynManager* manager) {
    HRESULT hr = S_OK;
    if (IsOtherThanRegularFile(workingPath_)) {
        // A link, a folder or a pipe where the copy goes (put there by hand or
        // by another program) would block every opening: moved aside as it
        // is, never followed, the user told once, and a fresh copy made.
        hr = KeepLeftoverAside(KeepDamagedWorkingCopy, kCaptionDamagedCopy, kTextDamagedCopy,
                               L"is not a regular file");
        if (SUCCEEDED(hr))
            hr = OpenFreshCopy(manager);
    } else if (!FileExists(workingPath_)) {
        hr = OpenFreshCopy(manager);
    } else {
        // A copy left by an earlier run: reused when it belongs to this
        // container and is not older than it.
        GUID workingId = {}, containerId = {};
        hr = ReadContainerIdFromFile(path_, &containerId);
        if (FAILED(hr))
            return hr; // the container itself does not open: the copy stays
        hr = ReadContainerIdFromFile(workingPath_, &workingId);
        if (FAILED(hr) && hr != E_OUTOFMEMORY) {
            // A copy that does not open at all (a crash while it was made, a
            // file put there by hand) would block every opening of a sound
            // container: it is kept where the user finds it, the user is told
            // once, and the container opens as last saved.
            Owned kept;
            if (FAILED(KeepDamagedWorkingCopy(path_, workingPath_, &kept.p)))
                return hr; // the copy stays where it is
            if (TraceIsOpen())
                TraceWrite(TraceGetGlobal(), 3,
                           L"The working copy of %ls does not open (0x%08X); kept as %ls", path_,
                           static_cast<unsigned>(hr), kept.p);
            ShowFormattedBox(ParentObject(), kCaptionDamagedCopy, kTextDamagedCopy,
                             kKfsBoxOkWarning, path_, kept.p, FolderOf(path_).c_str());
            hr = OpenFreshCopy(manager);
        } else if (FAILED(hr)) {
            return hr;
        } else if (memcmp(&workingId, &containerId, sizeof workingId) != 0) {
            // Another container's copy (one of the same name, opened in an
            // earlier session, then replaced by this one) may hold that
            // container's only unsaved work: kept, never deleted.
            hr = KeepLeftoverAside(KeepOtherContainersWorkingCopy, kCaptionOtherContainersCopy,
                                   kTextOtherContainersCopy, L"belongs to another container");
            if (SUCCEEDED(hr))
                hr = OpenFreshCopy(manager);
        } else {
            uint64_t workingTime = 0, containerTime = 0;
            hr = WriteTime(workingPath_, &workingTime);
            if (SUCCEEDED(hr))
                hr = WriteTime(path_, &containerTime);
            if (FAILED(hr))
                return hr;
            const int order = FileTimeCompare(&workingTime, &containerTime);
            if (order == 0) {
                hr = manager->Open(workingPath_, ParentWindow(), fileName_, kOpenShowDisplayName);
                if (FAILED(hr)) {
                    manager->Close(0);
                    RemoveFileIfExists(workingPath_);
                }
            } else if (order > 0) {
                hr = manager->Open(workingPath_, ParentWindow(), fileName_,
                                   kOpenShowDisplayName | kOpenFailOnIntegrity);
                if (hr == E_VQ_KFS_INTEGRITY) {
                    // Changed or damaged after it was sealed, but perhaps the
                    // only copy of the user's work: kept where the user finds
                    // it, never deleted.
                    manager->Close(0);
                    hr = KeepLeftoverAside(KeepDamagedWorkingCopy, kCaptionDamagedCopy,
                                           kTextTamperedCopy, L"fails its integrity check");
                    if (SUCCEEDED(hr))
                        hr = OpenFreshCopy(manager);
                } else if (FAILED(hr) && hr != E_CANCEL) {
                    // Unsaved work that cannot be opened now is never thrown
                    // away: it is kept beside the container, the user is told
                    // once, and the container opens as last saved.
                    manager->Close(0);
                    Owned kept;
                    if (SUCCEEDED(SetWorkingCopyAside(path_, workingPath_, &kept.p))) {
                        ShowFormattedBox(ParentObject(), kCaptionKeptAside, kTextKeptAside,
                                         kKfsBoxOkWarning, path_, kept.p);
                        hr = OpenFreshCopy(manager);
                    }
                } else if (FAILED(hr)) {
                    manager->Close(0); // cancelled: the copy stays for the next attempt
                }
            } else {
                hr = OpenFreshCopy(manager);
            }
        }
    }
    if (FAILED(hr))
        return hr;
    // The container file stays open while its copy is worked on. Read-only:
    // the storage takes no file lock here, and a read-write open could write
    // to the container file when it is released.
    hr = OpenCompoundFile(path_, 0x01, IID_IStorage, &lock_);
    if (FAILED(hr))
        manager->Close(0);
    return hr;
}

HRESULT CContainerInstance::Open() {
    if (initialised_ == 0)
        return E_NOT_INITIALIZED;
    DWORD attributes = 0xFFFFFFFFu;
    HRESULT hr = FsGetInfo(path_, &attributes, nullptr, nullptr, nullptr, nullptr);
    CVynManager* manager = nullptr;
    // One opening at a time: taken before the working copy is touched, held
    // until the write back is done.
    if (SUCCEEDED(hr) && fileLock_ < 0)
        hr = LockContainerFile(path_, &fileLock_);
    // No other writer is at work: what killed ones left beside the file (a
    // create that replaced it, a compaction) goes.
    if (SUCCEEDED(hr) && fileLock_ >= 0)
        RemoveLeftContainerFiles(path_);
    if (SUCCEEDED(hr)) {
        if (attributes != 0xFFFFFFFFu && (attributes & kReadOnlyAttribute) != 0)
            useWorkingCopy_ = 0;
        if (useWorkingCopy_ != 0)
            RemoveStalePartialCopies(path_); // left by a copy that was killed
        manager = new CVynManager();
        // The manager works on the working copy; the user sees the container.
        hr = manager->SetDisplayPath(path_);
    }
    if (SUCCEEDED(hr)) {
        if (useWorkingCopy_ != 0 && workingPath_ != nullptr) {
            hr = OpenWorkingCopy(manager);
        } else {
            // Opened in place for writing, the container object takes the
            // writer lock itself and holds it until the manager closes it; a
            // read-only file stays under the instance's lock.
            if (attributes == 0xFFFFFFFFu || (attributes & kReadOnlyAttribute) == 0)
                UnlockContainerFile(&fileLock_);
            hr = manager->Open(path_, ParentWindow(), nullptr, 0);
        }
    }
    GUID containerId = {};
    if (SUCCEEDED(hr))
        hr = manager->GetContainerId(&containerId);
    if (SUCCEEDED(hr)) {
        WCHAR* other = nullptr;
        CVynManagerHandler* handler = CVynManagerHandler::Instance();
        // A copy: the other container may be closed while the box is shown.
        if (SUCCEEDED(handler->FindPathById(&containerId, &other, TRUE)) && other != nullptr)
            ShowFormattedBox(ParentObject(), kCaptionAlreadyOpen, kTextAlreadyOpen,
                             kKfsBoxOkWarning, path_, other);
        free(other);
        GUID id = {};
        hr = GenerateGuid(&id);
        if (SUCCEEDED(hr))
            hr = handler->RegisterManager(manager, &id);
        if (SUCCEEDED(hr)) {
            handler->SetCurrentId(id);
            instanceId_ = id;
            return S_OK;
        }
    }
    if (hr != E_VQ_KFS_INTEGRITY && hr != E_NOT_INITIALIZED && hr != E_CANCEL) {
        ShowFailure(hr, ParentObject(), kCaptionOpenFailed, kTextOpenFailed);
    }
    if (manager != nullptr) {
        manager->Close(0);
        delete manager;
    }
    ReleaseLock();
    UnlockContainerFile(&fileLock_);
    return hr;
}

HRESULT CContainerInstance::Close() {
    if (initialised_ == 0)
        return E_NOT_INITIALIZED;
    CVynManager* manager = nullptr;
    CVynManagerHandler::Instance()->FindManager(&instanceId_, &manager);
    // A working copy that already holds changes will be written back: its
    // bytes go to the disk while the engine finishes with it (commit, seal),
    // so that the flush before the write back finds little left to do.
    WorkingCopyFlush flush;
    uint64_t containerTime = 0, workingTime = 0;
    if (manager != nullptr && useWorkingCopy_ != 0 && workingPath_ != nullptr &&
        SUCCEEDED(WriteTime(path_, &containerTime)) &&
        SUCCEEDED(WriteTime(workingPath_, &workingTime)) &&
        FileTimeCompare(&workingTime, &containerTime) > 0)
        flush.Start(workingPath_);
    if (manager != nullptr) {
        HRESULT hr = manager->Close(0);
        if (FAILED(hr))
            return hr;
    }
    flush.Wait();
    bool replaced = false;
    const HRESULT hr =
        useWorkingCopy_ != 0 && workingPath_ != nullptr ? WriteBack(&replaced) : S_OK;
    if (replaced)
        UnlockReplacedContainerFile(&fileLock_);
    else
        UnlockContainerFile(&fileLock_);
    return hr;
}

HRESULT CContainerInstance::WriteBack(bool* replaced) {
    ReleaseLock();
    if (!FileExists(workingPath_))
        return S_OK;
    uint64_t containerTime = 0, workingTime = 0;
    HRESULT hr = WriteTime(path_, &containerTime);
    if (SUCCEEDED(hr))
        hr = WriteTime(workingPath_, &workingTime);
    if (FAILED(hr))
        return hr;
    if (FileTimeCompare(&workingTime, &containerTime) <= 0)
        return RemoveWorkingCopy(workingPath_); // unchanged: nothing is written back
    hr = ReplaceContainerWithWorkingCopy(path_, workingPath_, FALSE);
    *replaced = SUCCEEDED(hr);
    if (FAILED(hr)) {
        // The container file is untouched; the newer copy stays beside it, so
        // the next opening picks the changes up instead of losing them.
        Trace(L"Error, failed to replace the container with its working copy; the working "
              L"copy is kept");
        return hr;
    }
    return S_OK;
}

HRESULT CContainerInstance::CreateNew() {
    if (initialised_ == 0)
        return E_NOT_INITIALIZED;
    CVynManager manager;
    HRESULT hr = manager.Create(path_, ParentWindow());
    if (SUCCEEDED(hr))
        hr = manager.Close(0);
    else
        manager.Close(0);
    if (FAILED(hr) && hr != E_NOT_INITIALIZED) {
        ShowFailure(hr, ParentObject(), kCaptionCreateFailed, kTextCreateFailed);
    }
    return hr;
}

HRESULT CContainerInstance::SaveCopyAs(const WCHAR* newPath) {
    if (newPath == nullptr)
        return E_INVALIDARG;
    if (initialised_ == 0)
        return E_NOT_INITIALIZED;
    CVynManager* manager = nullptr;
    CVynManagerHandler::Instance()->FindManager(&instanceId_, &manager);
    if (manager == nullptr)
        return E_HANDLE;
    HRESULT hr = manager->Close(0);
    if (FAILED(hr))
        return hr;
    const bool working = useWorkingCopy_ != 0 && workingPath_ != nullptr;
    const WCHAR* source = working ? workingPath_ : path_;
    hr = CopyRegularFile(source, newPath, FALSE);
    HRESULT reopen = working
                         ? manager->Open(source, ParentWindow(), fileName_, kOpenShowDisplayName)
                         : manager->Open(source, ParentWindow(), nullptr, 0);
    return FAILED(hr) ? hr : reopen;
}

HRESULT CContainerInstance::GetPath(const WCHAR** path) {
    if (initialised_ == 0)
        return E_NOT_INITIALIZED;
    if (path == nullptr)
        return E_INVALIDARG;
    *path = path_;
    return S_OK;
}

HRESULT CContainerInstance::GetFileName(const WCHAR** name) {
    if (initialised_ == 0)
        return E_NOT_INITIALIZED;
    if (name == nullptr)
        return E_INVALIDARG;
    *name = fileName_;
    return S_OK;
}

HRESULT CContainerInstance::GetContainerId(GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    *id = instanceId_;
    return S_OK;
}
