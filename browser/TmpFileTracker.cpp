/*
 * Tracks temporary copies of files opened in outside applications, notices when they are saved,
 * and reports each save through a per-file callback. CreateTmpFileTracker returns a
 * CTmpFileTracker that forwards every call to a CTmpFileTrackerWorker, which runs on its own
 * thread and is driven by a timer. Track makes a private folder under root/keyPath and hands back
 * the copy's path. Open records the write time, saves the record to the registry and opens the
 * file on the desktop. Each tick compares write times and calls OnFileModified at most once per
 * new time. Init restores records from the registry, and Untrack or Remove drop them. One
 * recursive mutex guards the worker's state against both threads.
 */
#include "browser/TmpFileTracker.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileSystemWatcher>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/registry.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"
#include "runtime/textformats.h"

namespace {

// Returned for a key that is tracked twice, for an unknown key, and for a root that is missing or
// is not a directory.
constexpr HRESULT kAlreadyTracked = static_cast<HRESULT>(0x800700B7);
constexpr HRESULT kNoRecord = static_cast<HRESULT>(0x80070490);
constexpr HRESULT kPathMissing = static_cast<HRESULT>(0x80070002);
constexpr int kDefaultIntervalMs = 2000;

// Set by SetTmpFileTrackerIntervalForTesting. A positive value sets the timer interval and also
// cuts the retry delay in RetryDelayMs to 5 ms.
int g_intervalForTesting = 0;

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}
QByteArray Narrow(const std::wstring& text) {
    return QFile::encodeName(Q(text));
}

// The registry key of a key path: its folders joined by "\".
std::wstring RegistryKeyOf(const std::wstring& keyPath) {
    // Only '/' is replaced. Example: "App/Edit" becomes "App\Edit".
    std::wstring key = keyPath;
    for (WCHAR& c : key)
        if (c == L'/')
            c = L'\\';
    return key;
}

std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'/');
    // Examples: "/a/b" gives "/a"; "/a" gives "/" because its slash is at 0; "a" gives "/". For
    // "/" itself it returns "/", which is how EnsurePrivateDirTree's recursion stops at the root.
    return slash == std::wstring::npos || slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}

std::wstring Join(const std::wstring& a, const std::wstring& b) {
    if (a.empty())
        return b;
    // No slash is doubled: Join("/tmp/", "x") and Join("/tmp", "x") both give "/tmp/x".
    return a.back() == L'/' ? a + b : a + L"/" + b;
}

// "LastWrite": the 8 bytes in memory order as upper-case hexadecimal digits.
std::wstring FormatTime(uint64_t time) {
    std::wstring text;
    static const WCHAR kDigits[] = L"0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
        // The lowest byte comes first. Example: 0x0102 gives "0201" followed by twelve zeros.
        const unsigned byte = static_cast<unsigned>((time >> (8 * i)) & 0xFF);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

bool ParseTime(const WCHAR* text, uint64_t* time) {
    // Needs exactly 16 hex digits in either case and reads them in FormatTime's byte order, so
    // parsing what FormatTime wrote gives the same time back. Any other length or character fails
    // and leaves *time untouched.
    if (!text || wcslen(text) != 16)
        return false;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned byte = 0;
        for (int j = 0; j < 2; ++j) {
            const WCHAR c = text[2 * i + j];
            unsigned digit;
            if (c >= L'0' && c <= L'9')
                digit = c - L'0';
            else if (c >= L'A' && c <= L'F')
                digit = c - L'A' + 10;
            else if (c >= L'a' && c <= L'f')
                digit = c - L'a' + 10;
            else
                return false;
            byte = byte * 16 + digit;
        }
        value |= static_cast<uint64_t>(byte) << (8 * i);
    }
    *time = value;
    return true;
}

int RetryDelayMs() {
    return g_intervalForTesting > 0 ? 5 : 300;
}

// The file's last write time, up to 3 tries.
bool ReadWriteTime(const std::wstring& path, uint64_t* time, uint64_t* size = nullptr) {
    // It sleeps only before the second and third tries, so a read that fails costs up to 600 ms,
    // or 10 ms under the testing interval. Within _onTimeout this happens while the lock is held.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(RetryDelayMs()));
        DWORD attributes = 0;
        // A try counts only when the call succeeds and attribute bit 0x10 is clear; otherwise it
        // is tried again.
        if (SUCCEEDED(FsGetInfo(path.c_str(), &attributes, nullptr, nullptr, time, size)) &&
            !(attributes & 0x10))
            return true;
    }
    return false;
}

HRESULT MakePrivateDir(const std::string& path) {
    struct stat st;
    // EEXIST is accepted so that a directory already there is checked rather than refused.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return HResultFromErrno(errno);
    // lstat does not follow a symbolic link. The entry must be a real directory owned by the
    // effective user.
    if (lstat(path.c_str(), &st) != 0)
        return HResultFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return E_DENIED;
    // The mask takes in the setuid, setgid and sticky bits, so any mode other than exactly 0700 is
    // reset. Example: 0755 becomes 0700.
    if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0)
        return HResultFromErrno(errno);
    return S_OK;
}

} // namespace

void SetTmpFileTrackerIntervalForTesting(int ms) {
    g_intervalForTesting = ms;
}

HRESULT EnsurePrivateDirTree(const WCHAR* path) {
    // Relative paths are refused, so the recursion always ends at "/".
    if (!path || path[0] != L'/')
        return E_INVALIDARG;
    const std::string narrow = Narrow(path).toStdString();
    struct stat st;
    // An existing path is not created again. It only has to be an owned directory, and its mode is
    // tightened.
    if (lstat(narrow.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            return E_DENIED;
        return MakePrivateDir(narrow);
    }
    // A missing path has its missing parents made first, each set to 0700. Parents that already
    // exist only have to be directories. Example: with /t present, /t/a/b creates /t/a, then
    // /t/a/b.
    const std::wstring parent = ParentOf(path);
    if (parent != path) {
        struct stat pst;
        if (lstat(Narrow(parent).constData(), &pst) != 0) {
            const HRESULT hr = EnsurePrivateDirTree(parent.c_str());
            if (FAILED(hr))
                return hr;
        } else if (!S_ISDIR(pst.st_mode)) {
            return E_DENIED;
        }
    }
    return MakePrivateDir(narrow);
}

namespace {

// changed stays 1 from the tick that finds a new write time until Acknowledge or the first Open
// clears it. notified is the last time reported to the callback, which keeps one save from being
// reported twice. folder is the per-copy folder that Discard removes.
struct TrackedFile {
    std::wstring tempPath;
    std::wstring key;
    uint64_t lastWrite = 0;
    std::wstring folder;
    DWORD state = eTmpFileCreated;
    DWORD changed = 0;
    uint64_t notified = 0;
    iTmpFileTrackerCB* callback = nullptr;
};

} // namespace

class CTmpFileTrackerWorker : public QObject {
    Q_OBJECT

public:
    // Destruction saves every record again and deletes the registry values of paths no longer
    // tracked.
    ~CTmpFileTrackerWorker() override {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        SaveAll();
    }

    HRESULT Init(const WCHAR* keyPath, const WCHAR* root, TmpFileWipeFn wipe, void* wipeArgument,
                 DWORD flags) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The key path names the registry key, so it must not be empty. A null root falls back to
        // the private temp directory.
        if (!keyPath || !*keyPath)
            return E_INVALIDARG;
        m_keyPath = keyPath;
        m_wipe = wipe;
        m_wipeArgument = wipeArgument;
        m_flags = flags;
        if (root) {
            struct stat st;
            if (stat(Narrow(root).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
                return kPathMissing;
            m_root = root;
        } else {
            WCHAR* dir = nullptr;
            const HRESULT hr = GetPrivateTempDir(&dir);
            if (FAILED(hr))
                return hr;
            m_root = dir;
            free(dir);
        }
        // Restore runs before the watcher exists, so restored copies are not watched until they
        // are opened.
        Restore();
        // The watcher is a child of the worker, so it moves with the worker to its thread.
        m_watcher = new QFileSystemWatcher(this);
        connect(m_watcher, &QFileSystemWatcher::fileChanged, this,
                &CTmpFileTrackerWorker::_onFileChanged);
        return S_OK;
    }

    HRESULT Track(const WCHAR* key, const WCHAR* fileName, WCHAR** tempPath) {
        // The name must be one path component: no '/', and neither "." nor "..".
        if (!key || !fileName || !*fileName || !tempPath || wcschr(fileName, L'/') ||
            !wcscmp(fileName, L".") || !wcscmp(fileName, L".."))
            return E_INVALIDARG;
        *tempPath = nullptr;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (Find(key))
            return kAlreadyTracked;
        GUID guid;
        HRESULT hr = GenerateGuid(&guid);
        if (FAILED(hr))
            return hr;
        WCHAR guidText[64];
        FormatGuid(guid, guidText, 64);
        TrackedFile file;
        file.key = key;
        // Example: root "/tmp/p", key path "App/Edit" and name "a.txt" give "/tmp/p/App/Edit/<guid
        // text>/a.txt".
        file.folder = Join(Join(m_root, m_keyPath), guidText);
        file.tempPath = Join(file.folder, fileName);
        // Only the folders are made, not the file. The record reaches the registry at the first
        // Open or SaveAll, and the caller frees *tempPath.
        hr = EnsurePrivateDirTree(file.folder.c_str());
        if (FAILED(hr))
            return hr;
        hr = WideStrDup(file.tempPath.c_str(), tempPath);
        if (FAILED(hr))
            return hr;
        m_files.push_back(file);
        return S_OK;
    }

    HRESULT Open(const WCHAR* key, iTmpFileTrackerCB* callback, uint64_t lastWrite) {
        std::wstring path;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            TrackedFile* file = Find(key);
            if (!file)
                return kNoRecord;
            // Only the first Open of a new copy takes lastWrite, stamps the file with it and
            // clears changed, so ticks compare against the same time. A restored copy keeps its
            // stored time and its changed flag, so the pending save is reported once the callback
            // is set.
            if (file->state == eTmpFileCreated) {
                file->callback = callback;
                file->lastWrite = lastWrite;
                file->changed = 0;
                FsSetInfo(file->tempPath.c_str(), nullptr, nullptr, nullptr, &lastWrite);
            } else if (file->state == eTmpFileRestored) {
                file->callback = callback;
            }
            if (file->state == eTmpFileCreated || file->state == eTmpFileRestored)
                file->state = eTmpFileOpened;
            path = file->tempPath;
            Save(*file);
        }
        // Watching and opening happen outside the lock. The watch is queued to the worker thread.
        Watch(path);
        QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
        return S_OK;
    }

    HRESULT ReleaseCallback(const WCHAR* key) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        TrackedFile* file = Find(key);
        if (!file)
            return kNoRecord;
        // The record stays. Ticks still set changed, but no one is notified until Open sets a new
        // callback.
        file->callback = nullptr;
        return S_OK;
    }

    HRESULT Acknowledge(const WCHAR* key, uint64_t lastWrite) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        TrackedFile* file = Find(key);
        if (!file)
            return kNoRecord;
        // The caller has taken in the version with this write time. Later ticks compare against
        // it, and a newer save sets changed again.
        file->changed = 0;
        file->lastWrite = lastWrite;
        Save(*file);
        return S_OK;
    }

    HRESULT GetState(const WCHAR* key, TmpFileState* state) {
        if (!state)
            return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const TrackedFile& file : m_files) {
            // A null key matches no record.
            if (!key || file.key != key)
                continue;
            // With O_NOFOLLOW, a symbolic link at the copy's path does not open and the record is
            // skipped. The size comes from the opened descriptor.
            const int fd =
                open(Narrow(file.tempPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            struct stat st;
            const bool ok = fstat(fd, &st) == 0;
            close(fd);
            if (!ok)
                continue;
            *state = TmpFileState{file.changed, file.lastWrite, static_cast<uint64_t>(st.st_size)};
            return S_OK;
        }
        return kNoRecord;
    }

    HRESULT ListRestored(WCHAR*** keys, WCHAR*** paths, DWORD* count) {
        if (!keys || !paths || !count)
            return E_INVALIDARG;
        *keys = *paths = nullptr;
        *count = 0;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        std::vector<const TrackedFile*> restored;
        for (const TrackedFile& file : m_files)
            if (file.state == eTmpFileRestored)
                restored.push_back(&file);
        if (restored.empty())
            return S_OK;
        // These are two parallel arrays of heap copies. On success the caller frees each string
        // and both arrays.
        WCHAR** k = static_cast<WCHAR**>(calloc(restored.size(), sizeof(WCHAR*)));
        WCHAR** p = static_cast<WCHAR**>(calloc(restored.size(), sizeof(WCHAR*)));
        bool ok = k && p;
        for (size_t i = 0; ok && i < restored.size(); ++i) {
            ok = SUCCEEDED(WideStrDup(restored[i]->key.c_str(), &k[i])) &&
                 SUCCEEDED(WideStrDup(restored[i]->tempPath.c_str(), &p[i]));
        }
        // calloc zeroed the arrays, so entries never filled are null when freed.
        if (!ok) {
            for (size_t i = 0; i < restored.size(); ++i) {
                if (k)
                    free(k[i]);
                if (p)
                    free(p[i]);
            }
            free(k);
            free(p);
            return E_OUTOFMEMORY;
        }
        *keys = k;
        *paths = p;
        *count = static_cast<DWORD>(restored.size());
        return S_OK;
    }

    HRESULT Remove(const WCHAR* key) { return Untrack(key, TRUE); }

    // Only the key changes. The registry value is named by the path and holds the key, so it is
    // updated at the next Save.
    HRESULT Rename(const WCHAR* oldKey, const WCHAR* newKey) {
        if (!newKey)
            return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        TrackedFile* file = Find(oldKey);
        if (!file)
            return kNoRecord;
        file->key = newKey;
        return S_OK;
    }

    HRESULT Untrack(const WCHAR* key, BOOL discard) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Only the first record with that key is dropped.
        for (auto it = m_files.begin(); it != m_files.end(); ++it) {
            if (!key || it->key != key)
                continue;
            const QString path = Q(it->tempPath);
            // removePath is queued to the watcher's thread, because this call may run on another
            // thread.
            if (m_watcher)
                QMetaObject::invokeMethod(
                    m_watcher, [w = m_watcher, path] { w->removePath(path); },
                    Qt::QueuedConnection);
            if (discard)
                Discard(*it);
            // SaveAll rewrites the remaining records and deletes this path's registry value.
            m_files.erase(it);
            SaveAll();
            return S_OK;
        }
        return kNoRecord;
    }

public slots:
    // This runs on the worker thread from the timer, or on the caller's thread through CheckNow.
    // The mutex orders the two.
    void _onTimeout() {
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            for (TrackedFile& file : m_files) {
                // A copy still being made has no recorded write time yet: its
                // writes are the extraction's, not the user's.
                if (file.changed || file.state == eTmpFileCreated)
                    continue;
                uint64_t time = 0;
                // A time that cannot be read leaves the flag clear: the file is
                // examined again at the next tick.
                if (ReadWriteTime(file.tempPath, &time) && time != file.lastWrite)
                    file.changed = 1;
            }
        }
        // Holds the paths already reported in this tick, so each copy is reported at most once per
        // tick.
        std::vector<std::wstring> done;
        // The lock is released around each callback, which may then call back into the tracker.
        // Because m_files can change meanwhile, the list is scanned again after every call.
        for (;;) {
            iTmpFileTrackerCB* callback = nullptr;
            std::wstring key, path;
            uint64_t time = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(m_lock);
                for (TrackedFile& file : m_files) {
                    if (!file.changed || !file.callback)
                        continue;
                    bool skip = false;
                    for (const std::wstring& d : done)
                        skip = skip || d == file.tempPath;
                    if (skip)
                        continue;
                    // A copy whose time cannot be read (gone, say) is passed
                    // over: it must not hold back the notifications of the
                    // other files.
                    if (!ReadWriteTime(file.tempPath, &time))
                        continue;
                    // The same write time is never reported twice, even while changed stays set.
                    if (time == file.notified)
                        continue;
                    file.notified = time;
                    callback = file.callback;
                    key = file.key;
                    path = file.tempPath;
                    break;
                }
                if (!callback)
                    return;
            }
            done.push_back(path);
            callback->OnFileModified(key.c_str(), path.c_str(), time);
        }
    }

    // A watcher signal only moves an opened copy to eTmpFileChangedOnDisk. Save reports still come
    // from the timer's write-time checks.
    void _onFileChanged(const QString& changed) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        const std::wstring path = changed.toStdWString();
        for (TrackedFile& file : m_files) {
            if (file.tempPath != path)
                continue;
            if (file.state == eTmpFileOpened) {
                file.state = eTmpFileChangedOnDisk;
                Save(file);
            }
        }
        // An editor that saves by replacing the file ends the watch.
        if (m_watcher && !m_watcher->files().contains(changed) && QFile::exists(changed))
            m_watcher->addPath(changed);
    }

private:
    TrackedFile* Find(const WCHAR* key) {
        if (!key)
            return nullptr;
        for (TrackedFile& file : m_files)
            if (file.key == key)
                return &file;
        return nullptr;
    }

    // The add is queued to the watcher's thread, because Open may be called from another thread.
    void Watch(const std::wstring& path) {
        if (!m_watcher)
            return;
        const QString q = Q(path);
        QMetaObject::invokeMethod(
            m_watcher, [w = m_watcher, q] { w->addPath(q); }, Qt::QueuedConnection);
    }

    // Each copy is one string value, named by its temp path and holding FileId and LastWrite. If
    // any step fails, nothing is written.
    void Save(const TrackedFile& file) {
        PropList list;
        PropListInit(&list);
        WCHAR* text = nullptr;
        if (SUCCEEDED(PropListAdd(&list, L"FileId", file.key.c_str())) &&
            SUCCEEDED(PropListAdd(&list, L"LastWrite", FormatTime(file.lastWrite).c_str())) &&
            SUCCEEDED(PropListFormat(&list, &text)))
            RegWriteString(kRegRootUserProduct, RegistryKeyOf(m_keyPath).c_str(),
                           file.tempPath.c_str(), text);
        free(text);
        PropListClear(&list);
    }

    // Values that are not strings, or that name no tracked copy, are deleted. After a deletion the
    // scan restarts at index 0 because the indexes shift.
    void SaveAll() {
        if (m_keyPath.empty())
            return;
        for (const TrackedFile& file : m_files)
            Save(file);
        RegKeyHandle key;
        RegKeyInit(&key);
        if (FAILED(RegKeyOpen(&key, kRegRootUserProduct, RegistryKeyOf(m_keyPath).c_str(),
                              kRegReadWrite)))
            return;
        for (DWORD index = 0;;) {
            WCHAR* name = nullptr;
            DWORD type = 0;
            if (FAILED(RegKeyEnumValue(&key, index, &name, &type)))
                break;
            bool keep = type == kRegTypeString;
            if (keep) {
                keep = false;
                for (const TrackedFile& file : m_files)
                    keep = keep || file.tempPath == name;
            }
            if (!keep && SUCCEEDED(RegKeyDeleteValue(&key, name)))
                index = 0;
            else
                ++index;
            free(name);
        }
        RegKeyClose(&key);
    }

    // A wipe function, when given, replaces plain removal of the copy. The folder is removed
    // afterwards.
    void Discard(const TrackedFile& file) {
        if (m_wipe)
            m_wipe(file.tempPath.c_str(), m_wipeArgument);
        else
            FsRemoveFile(file.tempPath.c_str());
        FsRemoveDir(file.folder.c_str());
    }

    // Value names are the copies' paths. A value that is not a string, or whose path no longer
    // exists, is deleted.
    void Restore() {
        RegKeyHandle key;
        RegKeyInit(&key);
        if (FAILED(RegKeyOpen(&key, kRegRootUserProduct, RegistryKeyOf(m_keyPath).c_str(),
                              kRegReadWrite)))
            return;
        for (DWORD index = 0;;) {
            WCHAR* name = nullptr;
            DWORD type = 0;
            if (FAILED(RegKeyEnumValue(&key, index, &name, &type)))
                break;
            WCHAR* text = nullptr;
            DWORD textType = 0;
            struct stat st;
            const bool isString = type == kRegTypeString &&
                                  SUCCEEDED(RegValueGetString(&key, name, &text, &textType));
            if (!isString || lstat(Narrow(name).constData(), &st) != 0) {
                RegKeyDeleteValue(&key, name);
                free(text);
                free(name);
                continue; // the next value now has this index
            }
            TrackedFile file;
            file.tempPath = name;
            file.folder = ParentOf(name);
            PropListItem** items = nullptr;
            uint32_t count = 0;
            bool good = SUCCEEDED(PropListParse(text, &items, &count, 0, 0, 0));
            const WCHAR* id = good ? PropListFindValue(L"FileId", items, count) : nullptr;
            good = good && id &&
                   ParseTime(PropListFindValue(L"LastWrite", items, count), &file.lastWrite);
            if (id)
                file.key = id;
            PropListFreeItems(items, count);
            free(text);
            uint64_t current = 0;
            good = good && ReadWriteTime(file.tempPath, &current);
            // A copy comes back only when its file was written after the recorded time and
            // kTmpFileDiscardRestored is not set. It comes back as restored and changed, so it is
            // reported once Open gives it a callback. Any other copy is discarded with its folder
            // and its value.
            if (good && !(m_flags & kTmpFileDiscardRestored) &&
                FileTimeCompare(&file.lastWrite, &current) < 0) {
                file.state = eTmpFileRestored;
                file.changed = 1;
                m_files.push_back(file);
                free(name);
                ++index;
                continue;
            }
            Discard(file);
            RegKeyDeleteValue(&key, name);
            free(name);
            // Deleting a value shifts the indexes, so the scan restarts.
            index = 0;
        }
        RegKeyClose(&key);
    }

    // Guards m_files and the settings. Calls from the caller's thread and ticks on the worker
    // thread both take it.
    std::recursive_mutex m_lock;
    std::vector<TrackedFile> m_files;
    std::wstring m_keyPath, m_root;
    TmpFileWipeFn m_wipe = nullptr;
    void* m_wipeArgument = nullptr;
    DWORD m_flags = 0;
    QFileSystemWatcher* m_watcher = nullptr;
};

namespace {

class CTmpFileTracker : public QObject, public iTmpFileTracker {
public:
    // The worker has no parent, so Init can move it to the thread.
    CTmpFileTracker() : m_worker(new CTmpFileTrackerWorker) {}
    // The timer stops first, and the thread is quit and waited on before the worker is deleted, so
    // no tick runs during deletion.
    ~CTmpFileTracker() override {
        if (m_timer)
            m_timer->stop();
        if (m_thread) {
            m_thread->quit();
            m_thread->wait();
        }
        delete m_worker;
    }

    HRESULT Init(const WCHAR* keyPath, const WCHAR* root, TmpFileWipeFn wipe, void* wipeArgument,
                 DWORD flags, iTmpFileTrackerCB* /*defaultCallback*/) override {
        // A second Init is refused.
        if (m_thread)
            return E_UNEXPECTED;
        const HRESULT hr = m_worker->Init(keyPath, root, wipe, wipeArgument, flags);
        if (FAILED(hr))
            return hr;
        m_thread = new QThread(this);
        m_timer = new QTimer(this);
        // The timer stays in this object's thread. Once the worker has moved, each timeout is
        // queued to the worker thread.
        QObject::connect(m_timer, &QTimer::timeout, m_worker, &CTmpFileTrackerWorker::_onTimeout);
        m_timer->start(g_intervalForTesting > 0 ? g_intervalForTesting : kDefaultIntervalMs);
        // The move comes after the worker's Init, so the watcher created there moves with it as a
        // child.
        m_worker->moveToThread(m_thread);
        m_thread->start();
        return S_OK;
    }
    HRESULT Track(const WCHAR* key, const WCHAR* name, WCHAR** path) override {
        return m_worker->Track(key, name, path);
    }
    HRESULT Open(const WCHAR* key, iTmpFileTrackerCB* callback, uint64_t lastWrite) override {
        return m_worker->Open(key, callback, lastWrite);
    }
    HRESULT ReleaseCallback(const WCHAR* key) override { return m_worker->ReleaseCallback(key); }
    HRESULT Acknowledge(const WCHAR* key, uint64_t lastWrite) override {
        return m_worker->Acknowledge(key, lastWrite);
    }
    HRESULT GetState(const WCHAR* key, TmpFileState* state) override {
        return m_worker->GetState(key, state);
    }
    HRESULT ListRestored(WCHAR*** keys, WCHAR*** paths, DWORD* count) override {
        return m_worker->ListRestored(keys, paths, count);
    }
    HRESULT Remove(const WCHAR* key) override { return m_worker->Remove(key); }
    HRESULT Rename(const WCHAR* oldKey, const WCHAR* newKey) override {
        return m_worker->Rename(oldKey, newKey);
    }
    HRESULT Untrack(const WCHAR* key, BOOL discard) override {
        return m_worker->Untrack(key, discard);
    }
    void CheckNow() override {
        // A check the worker thread is running ends first: a save it has
        // already seen is then told by it, not lost between the two checks.
        if (m_thread && m_thread->isRunning() && QThread::currentThread() != m_thread)
            QMetaObject::invokeMethod(
                m_worker, [] {}, Qt::BlockingQueuedConnection);
        // Runs the check on the caller's thread, protected by the same mutex as the worker's
        // ticks.
        m_worker->_onTimeout();
    }

private:
    CTmpFileTrackerWorker* m_worker;
    QThread* m_thread = nullptr;
    QTimer* m_timer = nullptr;
};

} // namespace

HRESULT CreateTmpFileTracker(iTmpFileTracker** tracker) {
    if (!tracker)
        return E_INVALIDARG;
    *tracker = new (std::nothrow) CTmpFileTracker;
    return *tracker ? S_OK : E_OUTOFMEMORY;
}

#include "TmpFileTracker.moc"
