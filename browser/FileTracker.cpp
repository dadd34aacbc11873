#include "browser/FileTracker.h"

#include <QFile>
#include <QMetaType>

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

std::wstring g_rootForTesting;
bool g_rootForTestingSet = false;

using ObjectPtr = std::unique_ptr<CAbstractFile>;

std::string Narrow(const WCHAR* text) {
    return QFile::encodeName(QString::fromWCharArray(text)).toStdString();
}

// Whether path names a regular file of its own that can be read: not a
// symbolic link, not a folder or device, and opened for reading.
HRESULT CheckUsableCopy(const WCHAR* path) {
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
    const int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return HResultFromErrno(errno);
    close(fd);
    return S_OK;
}

// The copy is the user's alone, whatever the folder's defaults gave it.
HRESULT MakeCopyPrivate(const WCHAR* path) {
    const int fd = open(Narrow(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return HResultFromErrno(errno);
    const int result = fchmod(fd, 0600);
    const int err = errno;
    close(fd);
    return result == 0 ? S_OK : HResultFromErrno(err);
}

} // namespace

CFileTracker::CFileTracker(QObject* parent) : QObject(parent) {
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

HRESULT CFileTracker::Init(const GUID* containerId) {
    if (m_initialised)
        return S_OK;
    if (!containerId)
        return E_INVALIDARG;
    WCHAR guidText[64];
    FormatGuid(*containerId, guidText, 64);
    const std::wstring relative = std::wstring(L"FileTracker/") + guidText;
    iTmpFileTracker* tracker = nullptr;
    HRESULT hr = CreateTmpFileTracker(&tracker);
    if (FAILED(hr))
        return hr;
    std::wstring root;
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
    m_folder = root + (root.back() == L'/' ? L"" : L"/") + relative;
    hr = EnsurePrivateDirTree(m_folder.c_str());
    if (FAILED(hr)) {
        delete tracker;
        return hr;
    }
    m_id = *containerId;
    m_tracker = tracker;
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
    if (hr != kAlreadyTracked) {
        if (FAILED(hr))
            return hr;
        CFileManager* files = CFileManager::Instance();
        CAbstractFile* made = nullptr;
        hr = files->CreateFileObject(tempPath, eFileObjectDisk, &made);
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
        free(tempPath);
        if (FAILED(hr)) {
            m_tracker->Untrack(info.path, TRUE);
            return hr;
        }
        FileTimeNow(&lastWrite);
    }
    return m_tracker->Open(info.path, this, lastWrite);
}

HRESULT CFileTracker::OnFileModified(const WCHAR* itemPath, const WCHAR* tempPath,
                                     uint64_t /*lastWrite*/) {
    if (!itemPath || !tempPath)
        return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_suspended) {
            m_pending.insert({itemPath, tempPath});
            return S_OK;
        }
    }
    return MakeChange(itemPath, tempPath);
}

HRESULT CFileTracker::MakeChange(const WCHAR* itemPath, const WCHAR* tempPath) {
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
    if (hr == kNotFound) {
        if (m_tracker)
            m_tracker->ReleaseCallback(itemPath);
        emit on_vynChanged(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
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
    emit on_vynChanged(original.release(), temp.release(), backup.release(), parent.release(),
                       newItem.release(), &m_id);
    return S_OK;
}

void CFileTracker::Suspend() {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    ++m_suspended;
}

void CFileTracker::Resume() {
    std::set<std::pair<std::wstring, std::wstring>> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_suspended > 0)
            --m_suspended;
        if (m_suspended)
            return;
        pending.swap(m_pending);
    }
    for (const auto& item : pending)
        MakeChange(item.first.c_str(), item.second.c_str());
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
    if (FAILED(hr)) {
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
    Suspend();
    CFileManager* files = CFileManager::Instance();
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
    Resume();
    return hr;
}

HRESULT CFileTracker::Close() {
    // Saves held back by a suspension, and saves the periodic check has not
    // seen yet, are delivered before the copies are wiped.
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_suspended = 1;
    }
    if (m_tracker)
        m_tracker->CheckNow();
    Resume();
    if (!m_folder.empty())
        WipeFolderTree(m_folder.c_str(), TRUE);
    delete m_tracker;
    m_tracker = nullptr;
    m_folder.clear();
    return S_OK;
}
