/*
 * Keeps private disk copies of container items opened for outside editing, and turns each save of
 * a copy into a write-back into its container. Init picks a copies folder from the store or
 * container id and builds the temp-file tracker. OpenItem copies the item out and registers it
 * with that tracker. The tracker reports saves through OnFileModified from any thread; these queue
 * in m_pending under m_pendingLock and reach MakeChange on this object's thread, which emits
 * on_vynChanged with the objects that WriteBack needs. Suspend and Resume hold deliveries back,
 * and Close keeps only the copies whose changes were never written back.
 */
#include "browser/FileTracker.h"

#include <QFile>
#include <QMetaType>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "browser/FileManager.h"
#include "config/appsettings.h"
#include "container/manager/VynManager.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/securewipe.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"

namespace {

constexpr HRESULT kAlreadyTracked = static_cast<HRESULT>(0x800700B7);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);

// When set, Init uses this root in place of the settings' location.
std::wstring g_rootForTesting;
bool g_rootForTestingSet = false;
// The store ids of the trackers not closed yet (GUI thread).
std::set<std::wstring> g_storeIdsInUse;

using ObjectPtr = std::unique_ptr<CAbstractFile>;

// Converts to the local file-name encoding that the POSIX calls below expect.
std::string Narrow(const WCHAR* text) {
    return QFile::encodeName(QString::fromWCharArray(text)).toStdString();
}

// Whether path names a regular file of its own that can be read: not a
// symbolic link, not a folder or device, and opened for reading.
HRESULT CheckUsableCopy(const WCHAR* path) {
    // lstat does not follow a link, so a link shows up here as a link rather than as its target.
    const std::string narrow = Narrow(path);
    struct stat st;
    if (lstat(narrow.c_str(), &st) != 0)
        return HResultFromErrno(errno);
    if (S_ISLNK(st.st_mode))
        return HResultFromErrno(ELOOP);
    if (S_ISDIR(st.st_mode))
        return HResultFromErrno(EISDIR);
    if (!S_ISREG(st.st_mode))
        return E_DENIED;
    // O_NOFOLLOW makes the open itself fail on a link placed after the lstat. O_NONBLOCK keeps the
    // open from waiting if the path now names a FIFO.
    const int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return HResultFromErrno(errno);
    close(fd);
    return S_OK;
}

// The copy is the user's alone, whatever the folder's defaults gave it.
HRESULT MakeCopyPrivate(const WCHAR* path) {
    // The mode is changed through a descriptor opened with O_NOFOLLOW, so it reaches the file
    // itself and never a link's target.
    const int fd = open(Narrow(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return HResultFromErrno(errno);
    const int result = fchmod(fd, 0600);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    close(fd);
    return result == 0 ? S_OK : HResultFromErrno(err);
}

// Wipes the copy with the private folder that holds it alone.
void WipeCopy(const std::wstring& tempPath) {
    // For "/t/FileTracker/id/x/a.txt" this wipes "/t/FileTracker/id/x". A copy lying directly
    // under "/" (slash at 0) wipes nothing.
    const size_t slash = tempPath.find_last_of(L'/');
    if (slash != std::wstring::npos && slash > 0)
        WipeFolderTree(tempPath.substr(0, slash).c_str(), TRUE);
}

} // namespace

CFileTracker::CFileTracker(QObject* parent) : QObject(parent) {
    // These registrations let the on_vynChanged arguments pass through queued connections across
    // threads.
    qRegisterMetaType<CAbstractFile*>("CAbstractFile*");
    qRegisterMetaType<const GUID*>("const GUID*");
    qRegisterMetaType<HRESULT>("HRESULT");
}

CFileTracker::~CFileTracker() {
    Close();
}

void CFileTracker::SetRootForTesting(const WCHAR* root) {
    g_rootForTestingSet = root != nullptr;
    g_rootForTesting = root ? root : L"";
}

HRESULT CFileTracker::Init(const GUID* containerId, const GUID* storeId) {
    // A second Init keeps the first one's state unchanged.
    if (m_initialised)
        return S_OK;
    if (!containerId)
        return E_INVALIDARG;
    // The container's own id names the copies' folder and records, so that a
    // later opening finds the copies kept; a second tracker over the same id
    // (a copy of the container file open beside it) uses its opening's id.
    WCHAR guidText[64];
    // The store id is preferred. When another open tracker already uses it, the container id names
    // the folder instead. With no store id, the container id is used unchecked.
    FormatGuid(storeId ? *storeId : *containerId, guidText, 64);
    if (storeId && g_storeIdsInUse.count(guidText))
        FormatGuid(*containerId, guidText, 64);
    const std::wstring relative = std::wstring(L"FileTracker/") + guidText;
    iTmpFileTracker* tracker = nullptr;
    HRESULT hr = CreateTmpFileTracker(&tracker);
    if (FAILED(hr))
        return hr;
    std::wstring root;
    // Root order: the testing root, else the settings' location unless it is empty or "Auto". An
    // empty root passes null to the tracker, and the private temp dir becomes the root only after
    // that.
    if (g_rootForTestingSet) {
        root = g_rootForTesting;
    } else {
        AppSettings settings;
        AppSettingsInit(&settings);
        AppSettingsLoad(&settings);
        if (settings.loaded) {
            const WCHAR* location = AppSettingsGetLocation(&settings);
            if (location && *location && wcscmp(location, L"Auto") != 0)
                root = location;
        }
        AppSettingsFree(&settings);
    }
    if (!root.empty()) {
        hr = EnsureDirTree(root.c_str());
        if (FAILED(hr)) {
            delete tracker;
            return hr;
        }
    }
    hr = tracker->Init(relative.c_str(), root.empty() ? nullptr : root.c_str(), nullptr, nullptr, 0,
                       nullptr);
    if (FAILED(hr)) {
        delete tracker;
        return hr;
    }
    if (root.empty()) {
        WCHAR* dir = nullptr;
        hr = GetPrivateTempDir(&dir);
        if (FAILED(hr)) {
            delete tracker;
            return hr;
        }
        root = dir;
        free(dir);
    }
    // Root "/t" or "/t/" both give "/t/FileTracker/<id>".
    m_folder = root + (root.back() == L'/' ? L"" : L"/") + relative;
    hr = EnsurePrivateDirTree(m_folder.c_str());
    if (FAILED(hr)) {
        delete tracker;
        return hr;
    }
    // State is committed only after every step has succeeded; each earlier failure deletes the
    // tracker and leaves the object uninitialised.
    m_id = *containerId;
    m_tracker = tracker;
    m_storeId = guidText;
    // The id stays reserved until Close.
    g_storeIdsInUse.insert(m_storeId);
    m_initialised = 1;
    return S_OK;
}

HRESULT CFileTracker::GetContainerId(GUID* id) const {
    if (!id)
        return E_INVALIDARG;
    *id = m_id;
    return S_OK;
}

HRESULT CFileTracker::TrackFile(const WCHAR* itemPath, const WCHAR* fileName, WCHAR** tempPath) {
    if (!m_tracker)
        return E_NOT_INITIALIZED;
    return m_tracker->Track(itemPath, fileName, tempPath);
}

HRESULT CFileTracker::OpenItem(CAbstractFile* item) {
    if (!item)
        return E_INVALIDARG;
    if (!m_tracker)
        return E_NOT_INITIALIZED;
    // Refresh first, so the folder check and the tracked name use the item's current information.
    HRESULT hr = item->Refresh();
    if (FAILED(hr))
        return hr;
    FileItemInfo info = {};
    hr = item->GetInfo(&info, FALSE);
    if (FAILED(hr))
        return hr;
    if (info.isFolder)
        return E_UNEXPECTED;
    WCHAR* tempPath = nullptr;
    uint64_t lastWrite = 0;
    hr = m_tracker->Track(info.path, info.name, &tempPath);
    // An item already tracked but not in m_opened has a copy from an earlier run; it is recorded
    // from the restored list. Nothing new is copied, and lastWrite stays 0.
    if (hr == kAlreadyTracked && !m_opened.count(info.path)) {
        // A copy kept by an earlier run, opened again.
        QStringList items, copies;
        if (SUCCEEDED(RestoredCopies(&items, &copies)))
            for (int i = 0; i < items.size(); ++i)
                if (items[i] == QString::fromWCharArray(info.path))
                    m_opened[info.path] = copies[i].toStdWString();
    }
    if (hr != kAlreadyTracked) {
        if (FAILED(hr))
            return hr;
        CFileManager* files = CFileManager::Instance();
        CAbstractFile* made = nullptr;
        hr = files->CreateFileObject(tempPath, eFileObjectDisk, &made);
        // The copy object's parent is the folder the tracker chose for tempPath. That folder is
        // created private and receives the item through CopyItems.
        ObjectPtr copy(made);
        CAbstractFile* folder = nullptr;
        if (SUCCEEDED(hr))
            hr = copy->GetParent(&folder, TRUE);
        ObjectPtr folderObject(folder);
        WCHAR* folderPath = nullptr;
        if (SUCCEEDED(hr))
            hr = folderObject->GetPath(&folderPath, FALSE);
        if (SUCCEEDED(hr))
            hr = EnsurePrivateDirTree(folderPath);
        if (SUCCEEDED(hr)) {
            QList<CAbstractFile*> sources{item};
            // The tab's own container, which need not be the current one.
            hr = files->CopyItems(&sources, folderObject.get(), &m_id, FALSE);
        }
        if (SUCCEEDED(hr))
            hr = MakeCopyPrivate(tempPath);
        const std::wstring copyPath = tempPath;
        free(tempPath);
        // Any failure undoes the tracking and wipes the copy's folder, so no half-made copy
        // remains recorded.
        if (FAILED(hr)) {
            m_tracker->Untrack(info.path, FALSE);
            WipeCopy(copyPath);
            return hr;
        }
        m_opened[info.path] = copyPath;
        // A fresh copy is opened with the current time as its last write.
        FileTimeNow(&lastWrite);
    }
    return m_tracker->Open(info.path, this, lastWrite);
}

HRESULT CFileTracker::OnFileModified(const WCHAR* itemPath, const WCHAR* tempPath,
                                     uint64_t /*lastWrite*/) {
    if (!itemPath || !tempPath)
        return E_INVALIDARG;
    {
        // The set merges repeated reports of the same item and copy that arrive before delivery.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pending.insert({itemPath, tempPath});
    }
    // Reports from other threads are queued to this object's thread, where the rest of the state
    // lives.
    if (QThread::currentThread() == thread())
        Deliver();
    else
        QMetaObject::invokeMethod(
            this, [this] { Deliver(); }, Qt::QueuedConnection);
    return S_OK;
}

void CFileTracker::Deliver() {
    std::set<std::pair<std::wstring, std::wstring>> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_suspended)
            return;
        // The queue is swapped out under the lock so that MakeChange runs without holding it.
        // While suspended, entries stay queued for Resume.
        pending.swap(m_pending);
    }
    // MakeChange's result is dropped here; a change that fails stays marked unsaved.
    for (const auto& item : pending)
        MakeChange(item.first.c_str(), item.second.c_str());
}

void CFileTracker::MarkUnsaved(const std::wstring& itemPath, bool unsaved) {
    if (unsaved)
        m_unsaved.insert(itemPath);
    else
        m_unsaved.erase(itemPath);
}

bool CFileTracker::HasUnsavedCopy(const WCHAR* itemPath) const {
    return itemPath && m_unsaved.count(itemPath) != 0;
}

void CFileTracker::LetGo(const WCHAR* itemPath) {
    // Clearing the mark lets Close wipe this copy.
    if (itemPath)
        MarkUnsaved(itemPath, false);
}

HRESULT CFileTracker::MakeChange(const WCHAR* itemPath, const WCHAR* tempPath) {
    // Until a write-back succeeds, the copy holds the only record of the save.
    MarkUnsaved(itemPath, true);
    // A container not open now yields kNotFound; the copy stays marked unsaved.
    CVynManager* manager = nullptr;
    HRESULT hr = CFileManager::FindContainerManager(&m_id, &manager);
    if (FAILED(hr))
        return hr;
    if (!manager)
        return kNotFound;
    CFileManager* files = CFileManager::Instance();
    CAbstractFile* made = nullptr;
    hr = files->CreateFileObject(itemPath, eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    ObjectPtr original(made);
    original->SetManager(manager);
    hr = original->Refresh();
    // When the item is gone from its container, the tracker's callback is released. The signal
    // then carries only the copy and an item object, with null original, backup, parent and id.
    // Either of the two may be null if its object could not be made.
    if (hr == kNotFound) {
        if (m_tracker)
            m_tracker->ReleaseCallback(itemPath);
        ObjectPtr copy, item;
        if (SUCCEEDED(files->CreateFileObject(tempPath, eFileObjectDisk, &made)))
            copy.reset(made);
        if (SUCCEEDED(files->CreateFileObject(itemPath, eFileObjectContainer, &made)))
            item.reset(made);
        emit on_vynChanged(nullptr, copy.release(), nullptr, nullptr, item.release(), nullptr);
        return kNotFound;
    }
    if (FAILED(hr))
        return hr;
    FileItemInfo info = {};
    hr = original->GetInfo(&info, FALSE);
    if (FAILED(hr))
        return hr;
    if (!info.parentPath)
        return E_UNEXPECTED;
    ObjectPtr temp, parent, backup, newItem;
    hr = files->CreateFileObject(tempPath, eFileObjectDisk, &made);
    if (FAILED(hr))
        return hr;
    temp.reset(made);
    hr = files->CreateFileObject(info.parentPath, eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    parent.reset(made);
    parent->SetManager(manager);
    // The first free name wins: for "/d/a.txt" the loop tries "/d/a.txt~", then "/d/a.txt~~", and
    // so on, stopping at the first GetItemInfo failure of any kind.
    std::wstring backupPath = std::wstring(itemPath) + L"~";
    for (;;) {
        FileItemInfo probe = {};
        if (FAILED(manager->GetItemInfo(backupPath.c_str(), &probe)))
            break;
        FreeFileItemInfo(&probe);
        backupPath += L"~";
    }
    hr = files->CreateFileObject(backupPath.c_str(), eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    backup.reset(made);
    backup->SetManager(manager);
    hr = files->CreateFileObject(itemPath, eFileObjectContainer, &made);
    if (FAILED(hr))
        return hr;
    newItem.reset(made);
    newItem->SetManager(manager);
    // The released objects pass to the signal's receivers, which hand them back through WriteBack.
    emit on_vynChanged(original.release(), temp.release(), backup.release(), parent.release(),
                       newItem.release(), &m_id);
    return S_OK;
}

void CFileTracker::Suspend() {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    // The counter nests: each Suspend needs a matching Resume before delivery restarts.
    ++m_suspended;
}

void CFileTracker::Resume() {
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_suspended > 0)
            --m_suspended;
        if (m_suspended)
            return;
    }
    // Delivers whatever queued while suspended, once the count reaches 0.
    Deliver();
}

HRESULT CFileTracker::WriteBack(CAbstractFile* original, CAbstractFile* tempFile,
                                CAbstractFile* backup, CAbstractFile* parentFolder,
                                CAbstractFile* newItem) {
    if (!original || !tempFile || !backup || !parentFolder || !newItem)
        return E_INVALIDARG;
    WCHAR* tempPath = nullptr;
    HRESULT hr = tempFile->GetPath(&tempPath, FALSE);
    if (FAILED(hr))
        return hr;
    const QString key = QString::fromWCharArray(tempPath);
    hr = CheckUsableCopy(tempPath);
    // The unusable-copy signal fires once per copy path, until a later check finds the copy usable
    // again and removes the path from m_reported.
    if (FAILED(hr)) {
        // No copy holds the changes: there is nothing to keep.
        WCHAR* itemPath = nullptr;
        if (SUCCEEDED(original->GetPath(&itemPath, FALSE)) && itemPath)
            MarkUnsaved(itemPath, false);
        if (!m_reported.contains(key)) {
            m_reported.insert(key);
            emit copyUnusable(key, hr);
        }
        return hr;
    }
    m_reported.remove(key);
    hr = tempFile->Refresh();
    if (FAILED(hr))
        return hr;
    WCHAR* itemPath = nullptr;
    hr = original->GetPath(&itemPath, FALSE);
    if (FAILED(hr))
        return hr;
    // The path is copied before the rename, so the unsaved mark is cleared for the path the save
    // was made for.
    const std::wstring item = itemPath;
    // Deliveries are held during the rename and copy and are sent at Resume.
    Suspend();
    CFileManager* files = CFileManager::Instance();
    // The original is first renamed to the backup and then the copy is added. On success the
    // backup is deleted. If the add fails, the partly added item is deleted and the backup is
    // renamed back. A failed rename changes nothing.
    hr = files->RenameItem(original, backup, &m_id);
    if (SUCCEEDED(hr)) {
        QList<CAbstractFile*> sources{tempFile};
        hr = files->CopyItems(&sources, parentFolder, &m_id, FALSE);
        if (SUCCEEDED(hr)) {
            QList<CAbstractFile*> backups{backup};
            files->DeleteItems(&backups, TRUE, TRUE, &m_id);
        } else {
            // The add failed: the container keeps its last good content.
            files->DeleteItem(newItem, nullptr);
            files->RenameItem(backup, original, &m_id);
        }
    }
    // Only a successful write-back clears the unsaved mark.
    if (SUCCEEDED(hr))
        MarkUnsaved(item, false);
    Resume();
    return hr;
}

HRESULT CFileTracker::RestoredCopies(QStringList* items, QStringList* copies) {
    if (!items || !copies)
        return E_INVALIDARG;
    // The outputs are cleared first, so every failure leaves them empty. items[i] and copies[i]
    // describe the same entry.
    items->clear();
    copies->clear();
    if (!m_tracker)
        return E_NOT_INITIALIZED;
    WCHAR** keys = nullptr;
    WCHAR** paths = nullptr;
    DWORD count = 0;
    const HRESULT hr = m_tracker->ListRestored(&keys, &paths, &count);
    if (FAILED(hr))
        return hr;
    for (DWORD i = 0; i < count; ++i) {
        items->append(QString::fromWCharArray(keys[i]));
        copies->append(QString::fromWCharArray(paths[i]));
        // The tracker's arrays and their strings are freed here, once they have been copied.
        free(keys[i]);
        free(paths[i]);
    }
    free(keys);
    free(paths);
    return S_OK;
}

HRESULT CFileTracker::DeliverRestored(const WCHAR* itemPath, const WCHAR* tempPath) {
    if (!itemPath || !tempPath)
        return E_INVALIDARG;
    if (!m_tracker)
        return E_NOT_INITIALIZED;
    // Recording the copy in m_opened lets Close treat it like a copy opened in this run.
    m_opened[itemPath] = tempPath;
    return OnFileModified(itemPath, tempPath, 0);
}

HRESULT CFileTracker::DiscardRestored(const WCHAR* itemPath) {
    if (!itemPath)
        return E_INVALIDARG;
    QStringList items, copies;
    HRESULT hr = RestoredCopies(&items, &copies);
    if (FAILED(hr))
        return hr;
    const int at = items.indexOf(QString::fromWCharArray(itemPath));
    if (at < 0)
        return kNotFound;
    // Wipes the copy's folder and forgets the item, so neither this run nor a later one offers it
    // again.
    WipeCopy(copies[at].toStdWString());
    m_opened.erase(itemPath);
    MarkUnsaved(itemPath, false);
    return m_tracker->Untrack(itemPath, FALSE);
}

HRESULT CFileTracker::Close() {
    // Without a tracker there is nothing to close, so the destructor after a failed Init or a
    // second Close does nothing.
    if (!m_tracker)
        return S_OK;
    // Saves held back by a suspension, and saves the periodic check has not
    // seen yet, are delivered (and written back by the receiver, while the
    // container is open) before anything is wiped.
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        // Set to 1 rather than incremented, so that the single Resume below ends any nesting and
        // delivers.
        m_suspended = 1;
    }
    m_tracker->CheckNow();
    Resume();
    int kept = 0;
    for (const auto& opened : m_opened) {
        // Only a regular file of its own can hold the changes to keep.
        if (m_unsaved.count(opened.first) && SUCCEEDED(CheckUsableCopy(opened.second.c_str()))) {
            ++kept;
            continue;
        }
        WipeCopy(opened.second);
        m_tracker->Untrack(opened.first.c_str(), FALSE);
    }
    // Copies kept by an earlier run and not opened now stay as they are.
    QStringList items, copies;
    if (SUCCEEDED(RestoredCopies(&items, &copies)))
        for (const QString& item : items)
            if (!m_opened.count(item.toStdWString()))
                ++kept;
    // The whole copies folder is wiped only when no copy, current or restored, is kept.
    if (kept == 0 && !m_folder.empty())
        WipeFolderTree(m_folder.c_str(), TRUE);
    // The records of kept copies are saved as the tracker goes.
    delete m_tracker;
    m_tracker = nullptr;
    // Frees the id for a later tracker over the same store.
    g_storeIdsInUse.erase(m_storeId);
    m_folder.clear();
    m_opened.clear();
    m_unsaved.clear();
    return S_OK;
}
