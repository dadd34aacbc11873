// Registry-style store over XML hive files. The process-wide mutex guards the
// hive records and every key object's caches; between processes a hive is
// guarded by flock on "<hive>.lock" (a lock on the hive file itself would not
// survive the rename that replaces the file on every save).
//
// The store keeps its records in std:: strings and vectors: every function of
// its interface catches std::bad_alloc at its boundary and answers
// E_OUTOFMEMORY (locks are scoped, so they are released on the way out).
#include "config/registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/xml.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "runtime/threads.h"

namespace {

// Identity of the file a document was read from: a replaced file (new inode),
// a same-second rewrite (nanoseconds) and a changed length are all seen.
struct FileStamp {
    // Set only by StatStamp. A default stamp stands for "no file read", and operator== needs both
    // sides valid, so such a stamp never matches and LoadHive reparses as soon as a file shows up.
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t sec = 0;
    long nsec = 0;
    // Two stamps are equal only when both are valid and every field matches. LoadHive compares the
    // stored stamp with a fresh stat to decide whether its document is stale.
    bool operator==(const FileStamp& o) const {
        return valid && o.valid && dev == o.dev && ino == o.ino && size == o.size && sec == o.sec &&
               nsec == o.nsec;
    }
};

// One value as read from a value element. Which member holds the data depends on type: text for
// strings, bytes for binary, number for both integer kinds.
struct ValueRecord {
    std::wstring name;
    DWORD type = 0;
    // Byte count that a query reports and copies: the characters plus the terminator for a string,
    // 4 for a dword, 8 for a qword, the blob length for binary.
    DWORD size = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    uint64_t number = 0;
    // Points at the member holding this type's data, so the query and enumeration calls can memcpy
    // size bytes from it without switching on the type again.
    const void* Data() const {
        if (type == kRegTypeString)
            return text.c_str();
        if (type == kRegTypeBinary)
            return bytes.data();
        return &number;
    }
};

// Snapshot that an enumeration takes at index 0 and serves later indexes from. The valid flags
// tell whether a snapshot was completed.
struct Cache {
    bool keysValid = false;
    std::vector<std::wstring> keys;
    bool valuesValid = false;
    std::vector<ValueRecord> values;
};

// One record per hive handle. Its fields are read and written under g_mutex.
struct Hive {
    const WCHAR* path = nullptr; // pathText's, or null while the hive has none
    std::wstring pathText;
    iVQXmlDoc* document = nullptr;
    FileStamp stamp;
    // The document holds what the file does not: no file, or a failed save.
    bool unsaved = false;
    // Used by enumerations made on the hive handle itself; key objects carry their own cache.
    Cache cache;
    uint64_t generation = 0; // see RegistryHiveGeneration
};

// Heap object behind every key handle above 1024: the handle value is this object's address.
// keyPath is the slash-separated path from the hive root, xpath is its element path in the
// document, and access holds the rights asked for at open.
struct KeyObject {
    Hive* hive = nullptr;
    std::wstring keyPath;
    std::wstring xpath;
    DWORD access = 0;
    Cache cache;
};

// Indexed by hive handle minus one, so the handles kRegHiveMachine through kRegHiveUsers select
// the three entries.
Hive g_hives[3];
CLockerMutex g_mutex;
// Source of the hives' generations: each change takes the next number, so a
// generation is never seen twice, not even across RegistryResetHives.
uint64_t g_generation = 0;
// Path within a hive that the product-relative roots point to; RegistrySetProductKey replaces it.
std::wstring g_productKey = L"Software/Tolva/<Others>";
// Cleared by RegistrySetHiveLocking. While it is false, no lock file is opened and both lock
// helpers report success.
bool g_locking = true;

// Tag names of the four value kinds. Delete and enumeration join them into one XPath union so that
// every kind is matched at once.
const wchar_t* const kValueElements[] = {L"regsz", L"regdword", L"regqword", L"regbinary"};

// Releases the held interface when it goes out of scope; setting p to null hands the reference on
// instead.
struct Releaser {
    IUnknown* p;
    ~Releaser() {
        if (p)
            p->Release();
    }
};

// Releases each node of an array filled by SelectNodes, then frees the array. A null array with a
// count of 0 only reaches free(nullptr).
void ReleaseNodes(iVQXmlNode** nodes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        nodes[i]->Release();
    free(nodes);
}

// Owns the output of one SelectNodes call for the length of a scope.
struct NodeList {
    iVQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    ~NodeList() { ReleaseNodes(nodes, count); }
};

// Handles up to 1024 are hive numbers, product roots or 0; any larger value is taken as a
// KeyObject address.
bool IsKeyObject(uint64_t key) {
    return key > 1024;
}
KeyObject* AsKey(uint64_t key) {
    return reinterpret_cast<KeyObject*>(static_cast<uintptr_t>(key));
}

// Maps a hive handle to its record and a key object to the hive it was opened in. 0, product roots
// and other small numbers give null, which callers answer with E_INVALIDARG.
Hive* ResolveHive(uint64_t key) {
    if (key >= kRegHiveMachine && key <= kRegHiveUsers)
        return &g_hives[key - 1];
    if (IsKeyObject(key))
        return AsKey(key)->hive;
    return nullptr;
}

// Locale form of a wide path for the POSIX calls. A failed conversion gives an empty string, which
// HiveLock and RegistryHiveLock refuse.
std::string Narrow(const WCHAR* wide) {
    char* text = nullptr;
    if (FAILED(WideToLocale(wide, &text, nullptr)))
        return std::string();
    std::string out(text);
    free(text);
    return out;
}

// On failure errno is left as stat set it. LoadHive reads it to tell a missing file (ENOENT) from
// other errors.
bool StatStamp(const std::string& path, FileStamp* stamp) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    stamp->valid = true;
    stamp->dev = info.st_dev;
    stamp->ino = info.st_ino;
    stamp->size = info.st_size;
    stamp->sec = info.st_mtim.tv_sec;
    stamp->nsec = info.st_mtim.tv_nsec;
    return true;
}

// Makes sure a failure code comes back even when the errno has no mapping, so a caller testing
// FAILED never takes a zero for success.
HRESULT MapErrno(int err) {
    HRESULT hr = HResultFromErrno(err);
    return hr == 0 ? E_FAIL : hr;
}

// A mask holding kRegWrite also gains the kRegRead bits; a mask without kRegWrite is returned as
// it is.
DWORD EffectiveRights(DWORD mask) {
    return (mask & kRegWrite) ? (mask | kRegRead) : mask;
}

// ---- Hive file lock ----

struct HiveFileLock {
    // locked tells whether flock succeeded; fd is the open lock file, or -1 when there is none.
    // Release unlocks and closes only what is held and then resets both fields, so calling it a
    // second time does nothing.
    int locked = 0;
    int fd = -1;
    ~HiveFileLock() { Release(); }
    void Release() {
        if (locked)
            flock(fd, LOCK_UN);
        locked = 0;
        if (fd != -1)
            close(fd);
        fd = -1;
    }
};

// flock can be interrupted by a signal while it waits, so the call is repeated until it succeeds
// or fails for another reason.
int FlockRetry(int fd, int operation) {
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// 0 when locked (or locking is off), 1 when the lock file cannot exist (no
// directory, or a reader that may not create it): the caller goes on unlocked.
HRESULT HiveLock(HiveFileLock* lock, Hive* hive, bool exclusive) {
    if (!g_locking)
        return 0;
    if (!hive || !hive->path)
        return E_INVALIDARG;
    std::string path = Narrow(hive->path);
    if (path.empty())
        return E_INVALIDARG;
    // The lock lives in a separate file next to the hive, e.g. "a.registry" is guarded by
    // "a.registry.lock".
    std::string lockPath = path + ".lock";
    if (exclusive) {
        // The file is replaced by rename, which only needs the directory; keep
        // a read-only hive read-only.
        if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0)
            return MapErrno(errno);
        // O_CREAT lets the first writer create the lock file, so ENOENT here means the directory
        // itself is missing.
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT)
                return 1;
            return MapErrno(err);
        }
        lock->fd = fd;
        // Blocks until every other holder, shared or exclusive, lets go. On failure the descriptor
        // stays in lock and its destructor closes it.
        if (FlockRetry(fd, LOCK_EX) != 0)
            return MapErrno(errno);
        lock->locked = 1;
        return 0;
    }
    // A reader first opens an existing lock file read-only, which works without write permission
    // on it.
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    // A reader creates the lock file only when the hive file exists. With neither file there,
    // there is nothing to read and nothing to guard.
    if (fd < 0 && errno == ENOENT && access(path.c_str(), F_OK) == 0)
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1; // saves are atomic renames: an unlocked reader still sees a whole file
    lock->fd = fd;
    if (FlockRetry(fd, LOCK_SH) != 0)
        return MapErrno(errno);
    lock->locked = 1;
    return 0;
}

// ---- Hive documents ----

HRESULT NewEmptyHive(iVQXmlDoc** out) {
    // Builds a document holding only an empty "registry" root element. On success the caller owns
    // the one reference in *out.
    iVQXmlDoc* doc = nullptr;
    HRESULT hr = CreateXmlDoc(&doc);
    if (FAILED(hr))
        return hr;
    Releaser docGuard{doc};
    hr = doc->NewDocument();
    if (FAILED(hr))
        return hr;
    iVQXmlNode* root = nullptr;
    hr = CreateXmlElement(L"registry", &root);
    if (FAILED(hr))
        return hr;
    Releaser rootGuard{root};
    hr = doc->SetRootElement(root);
    if (FAILED(hr))
        return hr;
    // Ownership of the document passes to *out, while rootGuard still drops this function's own
    // reference to the root element.
    docGuard.p = nullptr;
    *out = doc;
    return 0;
}

// A document parsed from the file is what the file holds; callers that start
// a hive without one mark it unsaved.
void ReplaceDocument(Hive* hive, iVQXmlDoc* doc) {
    // Takes over the caller's reference to doc. A null doc leaves the hive without a document. The
    // new generation lets callers of RegistryHiveGeneration see the change.
    if (hive->document)
        hive->document->Release();
    hive->document = doc;
    hive->unsaved = false;
    hive->generation = ++g_generation;
}

// A file that is there but does not parse is kept as "<hive>.corrupt" for the
// user to recover from, and the hive starts empty. Done under the exclusive
// lock and only when the file is still the one that failed to parse.
void MoveCorruptAside(Hive* hive, const FileStamp& failed, bool haveExclusive) {
    std::string path = Narrow(hive->path);
    HiveFileLock lock;
    // Without the exclusive lock the file stays where it is, and LoadHive still goes on with an
    // empty document.
    if (!haveExclusive && FAILED(HiveLock(&lock, hive, true)))
        return;
    FileStamp now;
    if (!StatStamp(path, &now) || !(now == failed))
        return;
    // The rename's result is not checked; LoadHive carries on with an empty document either way.
    rename(path.c_str(), (path + ".corrupt").c_str());
}

// Brings the hive's document up to date with its file. takeShared: parse under
// the shared lock (callers holding the exclusive lock pass false).
HRESULT LoadHive(Hive* hive, bool takeShared) {
    // A hive without a path has nothing to load.
    if (!hive || !hive->path)
        return E_FILE_NOT_FOUND;
    std::string path = Narrow(hive->path);
    FileStamp before;
    // The first look is made without any lock: an unchanged file is the common case and needs
    // none.
    if (!StatStamp(path, &before)) {
        if (errno != ENOENT)
            return MapErrno(errno);
        // With no file, an existing document is kept, since it may hold changes not yet saved.
        // Only a hive that has no document gets an empty one.
        if (!hive->document) {
            iVQXmlDoc* doc = nullptr;
            HRESULT hr = NewEmptyHive(&doc);
            if (FAILED(hr))
                return hr;
            ReplaceDocument(hive, doc);
            hive->stamp = FileStamp();
        }
        // Marked unsaved so the next SaveHive writes the file. RegistryCreateKey then saves even
        // for a key that already exists.
        hive->unsaved = true;
        return 0;
    }
    // The file is unchanged since the last parse or save, so the document is current.
    if (hive->document && hive->stamp == before)
        return 0;

    // The shared lock keeps writers out while the file is parsed. HiveLock's 1 (no lock file
    // possible) is not a failure, so the parse then goes on unlocked.
    HiveFileLock lock;
    if (takeShared) {
        HRESULT hr = HiveLock(&lock, hive, false);
        if (FAILED(hr))
            return hr;
    }
    FileStamp parsed;
    // The stamp is taken again under the lock, so the stored stamp describes the very file that
    // gets parsed, not the one seen before the lock was taken.
    if (!StatStamp(path, &parsed)) {
        // Vanished between the two looks: treat as no file.
        if (hive->document) {
            hive->unsaved = true;
            return 0;
        }
        iVQXmlDoc* doc = nullptr;
        HRESULT hr = NewEmptyHive(&doc);
        if (SUCCEEDED(hr)) {
            ReplaceDocument(hive, doc);
            hive->stamp = FileStamp();
            hive->unsaved = true;
        }
        return hr;
    }
    iVQXmlDoc* doc = nullptr;
    HRESULT hr = CreateXmlDoc(&doc);
    if (FAILED(hr))
        return hr;
    hr = doc->LoadFile(hive->path);
    if (SUCCEEDED(hr)) {
        ReplaceDocument(hive, doc);
        hive->stamp = parsed;
        return 0;
    }
    doc->Release();
    // A file that cannot even be opened is not called corrupt: E_FAIL comes back and the current
    // document is kept.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return E_FAIL;
    close(fd);
    // The shared lock is dropped first. flock locks belong to the open file, so asking for the
    // exclusive lock on a second descriptor while this one holds the shared lock would wait on
    // itself.
    lock.Release();
    // A caller that holds the exclusive lock (takeShared false, locking on) already guards the
    // rename; otherwise MoveCorruptAside takes the lock itself.
    MoveCorruptAside(hive, parsed, !takeShared && g_locking);
    hr = NewEmptyHive(&doc);
    if (FAILED(hr))
        return hr;
    ReplaceDocument(hive, doc);
    // The new empty document has no file behind it. The invalid stamp makes the next load reparse,
    // and unsaved makes the next save write it.
    hive->stamp = FileStamp();
    hive->unsaved = true;
    return 0;
}

// Writes the hive's document to its path. Every caller holds g_mutex, has asked HiveLock for the
// exclusive lock and has loaded the hive after that.
HRESULT SaveHive(Hive* hive) {
    // The document has changed, whether or not the save succeeds.
    hive->generation = ++g_generation;
    hive->unsaved = true;
    // Without a path the change stays only in memory, and unsaved stays set.
    if (!hive->path)
        return E_FILE_NOT_FOUND;
    HRESULT hr = hive->document->SaveFile(hive->path);
    if (FAILED(hr))
        return hr;
    hive->unsaved = false;
    // Our own write is not a change to re-read.
    FileStamp stamp;
    // If this stat fails, the older stamp stays, and the next LoadHive simply reparses the file.
    if (StatStamp(Narrow(hive->path), &stamp))
        hive->stamp = stamp;
    return 0;
}

// ---- Key objects ----

HRESULT BuildXPath(const std::wstring& keyPath, std::wstring* xpath) {
    // Each component becomes one step. For example, "Software/Tolva" gives
    // "/registry/regkey[@name=A]/regkey[@name=B]", where A and B are the XPathStringLiteral forms
    // of the two names. An empty path gives "/registry", the root element.
    std::wstring out = L"/registry";
    size_t pos = 0;
    // One leading slash is allowed, because MakeKey builds key paths that begin with one.
    if (!keyPath.empty() && keyPath[0] == L'/')
        pos = 1;
    if (pos < keyPath.size()) {
        while (true) {
            size_t slash = keyPath.find(L'/', pos);
            std::wstring component =
                keyPath.substr(pos, slash == std::wstring::npos ? std::wstring::npos : slash - pos);
            // Two slashes in a row or a trailing slash leave an empty component; e.g. "a/" ends
            // with "" and fails here.
            if (component.empty())
                return E_BAD_PATHNAME;
            WCHAR* literal = nullptr;
            HRESULT hr = XPathStringLiteral(component.c_str(), &literal);
            if (FAILED(hr))
                return hr;
            out += L"/regkey[@name=";
            out += literal;
            out += L"]";
            free(literal);
            if (slash == std::wstring::npos)
                break;
            pos = slash + 1;
        }
    }
    *xpath = out;
    return 0;
}

// Builds a key object for subPath below parent without checking that the key exists;
// RegistryOpenKey and RegistryCreateKey test that afterwards. lock is handed to LoadHive, and
// callers that already hold the exclusive hive lock pass false.
HRESULT MakeKey(uint64_t parent, const WCHAR* subPath, DWORD access, bool lock, KeyObject** out) {
    Hive* hive = ResolveHive(parent);
    if (!hive)
        return E_INVALIDARG;
    HRESULT hr = LoadHive(hive, lock);
    if (FAILED(hr))
        return hr;
    auto* key = new (std::nothrow) KeyObject;
    if (!key)
        return E_OUTOFMEMORY;
    key->hive = hive;
    // The parent's keyPath is copied, so the new object does not depend on the parent handle
    // staying open.
    std::wstring base = IsKeyObject(parent) ? AsKey(parent)->keyPath : std::wstring();
    // A subPath with or without a leading slash gives the same path: "x" and "/x" below "/a" both
    // give "/a/x". A null subPath names the parent itself.
    if (subPath) {
        std::wstring sub(subPath);
        if (!sub.empty() && sub[0] == L'/')
            key->keyPath = base + sub;
        else
            key->keyPath = base + L"/" + sub;
    } else {
        key->keyPath = base;
    }
    key->access = access;
    hr = BuildXPath(key->keyPath, &key->xpath);
    if (FAILED(hr)) {
        delete key;
        return hr;
    }
    *out = key;
    return 0;
}

// Calling SelectNodes with no outputs only tests whether the element is there. No match becomes
// E_FILE_NOT_FOUND, the code the open calls return for a missing key.
HRESULT KeyExists(Hive* hive, const std::wstring& xpath) {
    HRESULT hr = hive->document->SelectNodes(xpath.c_str(), nullptr, nullptr);
    return hr == E_NOTFOUND ? E_FILE_NOT_FOUND : hr;
}

// A hive handle stands for the root element of its document.
std::wstring KeyXPath(uint64_t key) {
    return IsKeyObject(key) ? AsKey(key)->xpath : std::wstring(L"/registry");
}

// Enumerations on a hive handle share the hive's cache. Each key object has its own cache, so
// separate key handles enumerate independently.
Cache* KeyCache(uint64_t key) {
    return IsKeyObject(key) ? &AsKey(key)->cache : &ResolveHive(key)->cache;
}

HRESULT LiteralOf(const WCHAR* text, std::wstring* out) {
    WCHAR* literal = nullptr;
    HRESULT hr = XPathStringLiteral(text, &literal);
    if (FAILED(hr))
        return hr;
    *out = literal;
    free(literal);
    return 0;
}

// Fills record from one child element: the "name" attribute gives the value name and the element's
// tag decides the type. A tag that is no value kind, such as "regkey", gives E_INVALID_DATA.
HRESULT ReadValueElement(iVQXmlNode* node, ValueRecord* record) {
    WCHAR* name = nullptr;
    HRESULT hr = node->GetAttribute(L"name", &name);
    if (FAILED(hr))
        return hr;
    record->name = name;
    free(name);
    WCHAR* element = nullptr;
    hr = node->GetName(&element);
    if (FAILED(hr))
        return hr;
    std::wstring kind(element);
    free(element);
    if (kind == L"regsz") {
        WCHAR* text = nullptr;
        hr = node->GetText(&text);
        // An element without text is an empty string, reported with the size of one WCHAR for the
        // terminator.
        if (hr == E_NOTFOUND) {
            record->text.clear();
        } else if (FAILED(hr)) {
            return hr;
        } else {
            record->text = text;
            free(text);
        }
        record->type = kRegTypeString;
        // E.g. "ab" with a 2-byte WCHAR gives (2 + 1) * 2 = 6 bytes.
        record->size = static_cast<DWORD>((record->text.size() + 1) * sizeof(WCHAR));
    } else if (kind == L"regdword") {
        int32_t value = 0;
        hr = node->GetTextInt(&value);
        if (FAILED(hr))
            return hr;
        // The text is read as a signed number and kept as its 32-bit pattern; e.g. "-1" gives
        // 0xFFFFFFFF.
        record->number = static_cast<uint32_t>(value);
        record->type = kRegTypeDword;
        record->size = 4;
    } else if (kind == L"regqword") {
        hr = node->GetTextUInt(&record->number);
        if (FAILED(hr))
            return hr;
        record->type = kRegTypeQword;
        record->size = 8;
    } else if (kind == L"regbinary") {
        CountedString bytes = nullptr;
        hr = node->GetTextBlob(&bytes);
        // An element without text is an empty binary value of size 0.
        if (hr == E_NOTFOUND) {
            record->bytes.clear();
        } else if (FAILED(hr)) {
            return hr;
        } else {
            uint32_t count = CountedStringByteLen(bytes);
            const auto* p = reinterpret_cast<const uint8_t*>(bytes);
            record->bytes.assign(p, p + count);
            CountedStringFree(bytes);
        }
        record->type = kRegTypeBinary;
        record->size = static_cast<DWORD>(record->bytes.size());
    } else {
        return E_INVALID_DATA;
    }
    return 0;
}

// The checks that open a value or enumeration call on a hive handle or key
// object.
HRESULT CheckRead(uint64_t key, DWORD right) {
    // Needs no document. It rejects a handle that names no hive, a hive without a path, and a key
    // object whose effective rights lack the right. Hive handles carry no rights and pass.
    Hive* hive = ResolveHive(key);
    if (!hive)
        return E_INVALIDARG;
    if (!hive->path)
        return E_FILE_NOT_FOUND;
    if (IsKeyObject(key) && !(EffectiveRights(AsKey(key)->access) & right))
        return E_DENIED;
    return S_OK;
}

// CheckRead, then the refresh of the hive to work on.
HRESULT PrepareRead(uint64_t key, DWORD right) {
    const HRESULT hr = CheckRead(key, right);
    if (FAILED(hr))
        return hr;
    // Callers hold g_mutex. LoadHive takes the shared file lock only when it has to reparse.
    return LoadHive(ResolveHive(key), true);
}

// The checks that open a value change, made under the exclusive hive lock, and
// the value name as an XPath literal. Re-reading under that lock means a change
// is never applied to a document older than the file, or another process's
// update would be lost.
HRESULT PrepareValueWrite(uint64_t key, Hive* hive, const WCHAR* name, std::wstring* literal) {
    // The key's access mask is tested as it was given, unlike the read checks, which go through
    // EffectiveRights.
    if (IsKeyObject(key) && !(AsKey(key)->access & kRegSetValue))
        return E_DENIED;
    // Passes false because the caller already holds the exclusive lock; a shared lock on a second
    // descriptor would wait behind it.
    const HRESULT hr = LoadHive(hive, false);
    if (FAILED(hr))
        return hr;
    return LiteralOf(name, literal);
}

} // namespace

// ---- Set-up ----

HRESULT RegistryDefaultHivePaths(WCHAR** machine, WCHAR** currentUser, WCHAR** users) try {
    // The outputs are cleared first, so after any failure all three are NULL and there is nothing
    // for the caller to free.
    VQ_RUNTIME_CHECK(machine && currentUser && users);
    if (!machine || !currentUser || !users)
        return E_INVALIDARG;
    *machine = *currentUser = *users = nullptr;
    HRESULT hr = LocaleToWide(SystemConfigPath("tolva.registry").c_str(), machine, nullptr);
    if (SUCCEEDED(hr))
        hr = LocaleToWide(SystemConfigPath("users.registry").c_str(), users, nullptr);
    // Without HOME, or with an empty one, currentUser stays NULL and the call still succeeds.
    const char* home = getenv("HOME");
    if (SUCCEEDED(hr) && home && *home)
        hr = LocaleToWide((std::string(home) + "/.tolva/tolva.registry").c_str(), currentUser,
                          nullptr);
    if (FAILED(hr)) {
        free(*machine);
        free(*currentUser);
        free(*users);
        *machine = *currentUser = *users = nullptr;
    }
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistrySetHives(const WCHAR* machine, const WCHAR* currentUser, const WCHAR* users) try {
    // machine and users are required. A NULL currentUser leaves that hive without a path, so its
    // operations answer E_FILE_NOT_FOUND.
    VQ_RUNTIME_CHECK(machine && users);
    CLockerScope scope(g_mutex);
    if (FAILED(scope.Status()))
        return scope.Status();
    const WCHAR* paths[] = {machine, currentUser, users};
    for (int i = 0; i < 3; ++i) {
        // path must point into pathText, and it is reset right after the assignment because
        // assigning pathText may move its buffer.
        g_hives[i].pathText = paths[i] != nullptr ? paths[i] : L"";
        g_hives[i].path = paths[i] != nullptr ? g_hives[i].pathText.c_str() : nullptr;
    }
    // Every hive takes a new generation, so readings cached against the old paths show up as
    // stale.
    for (Hive& hive : g_hives)
        hive.generation = ++g_generation;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistrySetProductKey(const WCHAR* keyPath) try {
    VQ_RUNTIME_CHECK(keyPath);
    if (!keyPath)
        return E_INVALIDARG;
    CLockerScope scope(g_mutex);
    if (FAILED(scope.Status()))
        return scope.Status();
    // Takes effect for keys opened afterwards; key objects already open keep the paths they were
    // built with.
    g_productKey = keyPath;
    // Every product-relative value may now be another.
    for (Hive& hive : g_hives)
        hive.generation = ++g_generation;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void RegistrySetHiveLocking(BOOL on) {
    // Read by both HiveLock and RegistryHiveLock; while it is off, neither touches lock files.
    g_locking = on != 0;
}

void RegistryResetHives() {
    // Drops each hive's document, stamp and snapshot, so the next access reparses the file. Paths,
    // the product key and open key objects are kept, and ReplaceDocument gives each hive a new
    // generation.
    CLockerScope scope(g_mutex);
    for (Hive& hive : g_hives) {
        ReplaceDocument(&hive, nullptr);
        hive.stamp = FileStamp();
        hive.cache = Cache();
    }
}

// ---- Hive file lock and explicit loads ----

HRESULT RegistryHiveLock(RegistryHiveFileLock* lock, uint64_t hiveOrKey, BOOL exclusive) try {
    // A lock for callers outside this file, released with RegistryHiveUnlock. Unlike HiveLock it
    // returns 1 when the hive file itself is missing, and a lock file that can be neither opened
    // nor created is an error, not a reason to go on unlocked.
    VQ_RUNTIME_CHECK(lock);
    if (!lock)
        return E_INVALIDARG;
    if (!g_locking)
        return 0;
    Hive* hive = ResolveHive(hiveOrKey);
    if (!hive || !hive->path)
        return E_INVALIDARG;
    std::string path = Narrow(hive->path);
    if (path.empty())
        return E_INVALIDARG;
    // The errno of the failed access decides: ENOENT gives 1, as there is nothing to lock.
    if (access(path.c_str(), F_OK) != 0)
        return errno == ENOENT ? 1 : MapErrno(errno);
    // An exclusive lock is taken to change the hive: refuse it on a hive the
    // caller may not write, as opening the hive itself read-write would.
    if (exclusive && access(path.c_str(), W_OK) != 0)
        return MapErrno(errno);
    std::string lockPath = path + ".lock";
    // An existing lock file is opened read-write only for the exclusive lock. A missing one is
    // created in either mode, since the hive file exists.
    int fd = open(lockPath.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return MapErrno(errno);
    lock->fd = fd;
    if (FlockRetry(fd, exclusive ? LOCK_EX : LOCK_SH) != 0)
        return MapErrno(errno);
    lock->locked = 1;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void RegistryHiveUnlock(RegistryHiveFileLock* lock) {
    // A NULL lock is ignored. Only what the lock holds is unlocked and closed, and it is then
    // reset, so a second call does nothing.
    if (!lock)
        return;
    if (lock->locked)
        flock(lock->fd, LOCK_UN);
    lock->locked = 0;
    if (lock->fd != -1)
        close(lock->fd);
    lock->fd = -1;
}

HRESULT RegistryLoadMachineHive() try {
    CLockerScope scope(g_mutex);
    if (FAILED(scope.Status()))
        return scope.Status();
    // Both loads take the shared lock and reparse only when the file's stamp has changed.
    return LoadHive(&g_hives[kRegHiveMachine - 1], true);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryLoadUserHive() try {
    CLockerScope scope(g_mutex);
    if (FAILED(scope.Status()))
        return scope.Status();
    return LoadHive(&g_hives[kRegHiveCurrentUser - 1], true);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryHiveGeneration(uint64_t hive, uint64_t* generation) try {
    VQ_RUNTIME_CHECK(generation);
    // Loads first, so a file changed by another process shows up as a new generation. The number
    // is written even when the load fails, and the load's result is returned.
    if (!generation || hive < kRegHiveMachine || hive > kRegHiveUsers)
        return E_INVALIDARG;
    CLockerScope scope(g_mutex);
    if (FAILED(scope.Status()))
        return scope.Status();
    Hive* h = &g_hives[hive - 1];
    // A caller keeps the number and asks again later: a different number means some value of this
    // hive may have changed.
    HRESULT hr = LoadHive(h, true);
    *generation = h->generation;
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Reparses the machine hive even when its stamp is unchanged. A missing file gives 0 and keeps the
// current document. A file that fails to parse returns the parser's error and, unlike LoadHive,
// neither moves the file aside nor drops the current document.
HRESULT RegistryReloadMachineHive() try {
    CLockerScope scope(g_mutex);
    if (FAILED(scope.Status()))
        return scope.Status();
    Hive* hive = &g_hives[kRegHiveMachine - 1];
    if (!hive->path)
        return E_FILE_NOT_FOUND;
    std::string path = Narrow(hive->path);
    if (access(path.c_str(), F_OK) != 0)
        return errno == ENOENT ? 0 : MapErrno(errno);
    HiveFileLock lock;
    HRESULT hr = HiveLock(&lock, hive, false);
    if (FAILED(hr))
        return hr;
    FileStamp parsed;
    if (!StatStamp(path, &parsed))
        return errno == ENOENT ? 0 : MapErrno(errno);
    iVQXmlDoc* doc = nullptr;
    hr = CreateXmlDoc(&doc);
    if (FAILED(hr))
        return hr;
    hr = doc->LoadFile(hive->path);
    if (FAILED(hr)) {
        doc->Release();
        return hr;
    }
    ReplaceDocument(hive, doc);
    hive->stamp = parsed;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Core operations ----

#define REGISTRY_LOCK()                                                                            \
    CLockerScope scope(g_mutex);                                                                   \
    if (FAILED(scope.Status()))                                                                    \
    return scope.Status()

HRESULT RegistryOpenKey(uint64_t parent, const WCHAR* subPath, DWORD access, uint64_t* key) try {
    VQ_RUNTIME_CHECK(parent && key);
    if (!parent || !key)
        return E_INVALIDARG;
    REGISTRY_LOCK();
    // The requested access may not go beyond the parent key's effective rights; hive handles allow
    // any access.
    if (IsKeyObject(parent) && (access & ~EffectiveRights(AsKey(parent)->access)))
        return E_DENIED;
    KeyObject* object = nullptr;
    // true: LoadHive takes the shared lock itself if it has to reparse.
    HRESULT hr = MakeKey(parent, subPath, access, true, &object);
    if (FAILED(hr))
        return hr;
    hr = KeyExists(object->hive, object->xpath);
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    *key = reinterpret_cast<uintptr_t>(object);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Creates one level only, so the parent of the new key must exist. The exclusive lock is taken
// before the hive is loaded, so the change is made to the newest file and written back before any
// other process can write.
HRESULT RegistryCreateKey(uint64_t parent, const WCHAR* subPath, DWORD access, uint64_t* key) try {
    VQ_RUNTIME_CHECK(parent && key);
    if (!parent || !key)
        return E_INVALIDARG;
    REGISTRY_LOCK();
    Hive* hive = ResolveHive(parent);
    HiveFileLock lock;
    HRESULT hr = HiveLock(&lock, hive, true);
    if (FAILED(hr))
        return hr;
    if (IsKeyObject(parent) && (access & ~EffectiveRights(AsKey(parent)->access)))
        return E_DENIED;
    KeyObject* object = nullptr;
    hr = MakeKey(parent, subPath, access, false, &object);
    if (FAILED(hr))
        return hr;
    const bool existed = SUCCEEDED(KeyExists(hive, object->xpath));
    if (!existed) {
        // The parent's path is the xpath without its last "regkey" step, and the new name is the
        // last component of keyPath: for "/a/b" the parent is the element of "a" and the name is
        // "b".
        size_t cut = object->xpath.rfind(L"/regkey[@name=");
        std::wstring parentXPath = object->xpath.substr(0, cut);
        size_t slash = object->keyPath.rfind(L'/');
        std::wstring name = object->keyPath.substr(slash == std::wstring::npos ? 0 : slash + 1);
        NodeList parents;
        hr = hive->document->SelectNodes(parentXPath.c_str(), &parents.nodes, &parents.count);
        // A document without a root element gets a new "registry" root, and the key is added under
        // it.
        if (hr == E_NOTFOUND && parentXPath == L"/registry") {
            iVQXmlNode* root = nullptr;
            hr = CreateXmlElement(L"registry", &root);
            if (SUCCEEDED(hr)) {
                hr = hive->document->SetRootElement(root);
                if (SUCCEEDED(hr))
                    hr = AppendXmlElement(root, L"regkey", L"name", name.c_str(), nullptr, nullptr);
                root->Release();
            }
        } else if (hr == E_NOTFOUND) {
            hr = E_FILE_NOT_FOUND;
        } else if (SUCCEEDED(hr)) {
            // If several elements match, the key is added under the first.
            hr = AppendXmlElement(parents.nodes[0], L"regkey", L"name", name.c_str(), nullptr,
                                  nullptr);
        }
        if (FAILED(hr)) {
            delete object;
            return hr;
        }
    }
    // A key that was there changes nothing: the file is rewritten only when it
    // lacks what the document holds.
    if (!existed || hive->unsaved) {
        hr = SaveHive(hive);
        if (FAILED(hr)) {
            delete object;
            return hr;
        }
    }
    *key = reinterpret_cast<uintptr_t>(object);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryDeleteKey(uint64_t key, const WCHAR* subPath) try {
    // Removing the key's element removes its values and subkeys with it. The hive is saved after
    // each successful removal.
    VQ_RUNTIME_CHECK(key);
    Hive* hive = ResolveHive(key);
    if (!hive)
        return E_INVALIDARG;
    REGISTRY_LOCK();
    HiveFileLock lock;
    HRESULT hr = HiveLock(&lock, hive, true);
    if (FAILED(hr))
        return hr;
    KeyObject* object = nullptr;
    // kRegDelete is only recorded in this temporary object, which is deleted right after the
    // removal.
    hr = MakeKey(key, subPath, kRegDelete, false, &object);
    if (FAILED(hr))
        return hr;
    hr = hive->document->RemoveNodes(object->xpath.c_str());
    delete object;
    if (FAILED(hr))
        return hr;
    return SaveHive(hive);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryDeleteValue(uint64_t key, const WCHAR* name) try {
    // Every element of any value kind that carries this name under the key is removed.
    VQ_RUNTIME_CHECK(key && name);
    Hive* hive = ResolveHive(key);
    if (!hive || !name)
        return E_INVALIDARG;
    REGISTRY_LOCK();
    HiveFileLock lock;
    HRESULT hr = HiveLock(&lock, hive, true);
    if (FAILED(hr))
        return hr;
    std::wstring literal;
    hr = PrepareValueWrite(key, hive, name, &literal);
    if (FAILED(hr))
        return hr;
    std::wstring k = KeyXPath(key), xpath;
    for (const wchar_t* element : kValueElements) {
        if (!xpath.empty())
            xpath += L"|";
        xpath += k + L"/" + element + L"[@name=" + literal + L"]";
    }
    hr = hive->document->RemoveNodes(xpath.c_str());
    // No match is not an error: deleting an absent value succeeds, and the hive is still saved.
    if (FAILED(hr) && hr != E_NOTFOUND)
        return hr;
    return SaveHive(hive);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryQueryValue(uint64_t key, const WCHAR* name, void* /*reserved*/, DWORD* type,
                           void* data, DWORD* size) try {
    // With size NULL only the type is reported. When *size is smaller than the value, *size
    // becomes the needed size and the call fails with E_MORE_DATA if data was given, or succeeds
    // as a size probe if data is NULL. E.g. "ab" (6 bytes with a 2-byte WCHAR) probed with *size 0
    // sets *size to 6.
    VQ_RUNTIME_CHECK(key && name && (!data || size));
    if (!key || !name || (data && !size))
        return E_INVALIDARG;
    REGISTRY_LOCK();
    HRESULT hr = PrepareRead(key, kRegQueryValue);
    if (FAILED(hr))
        return hr;
    Hive* hive = ResolveHive(key);
    std::wstring literal;
    hr = LiteralOf(name, &literal);
    if (FAILED(hr))
        return hr;
    // "*" matches any child with that name, subkeys included; the loop below passes over elements
    // that are no value.
    std::wstring xpath = KeyXPath(key) + L"/*[@name=" + literal + L"]";
    NodeList found;
    hr = hive->document->SelectNodes(xpath.c_str(), &found.nodes, &found.count);
    if (hr == E_NOTFOUND)
        return E_FILE_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    ValueRecord record;
    bool read = false;
    // The first element that reads as a value wins. An element of another tag gives E_INVALID_DATA
    // and is skipped; any other error ends the call.
    for (uint32_t i = 0; i < found.count && !read; ++i) {
        hr = ReadValueElement(found.nodes[i], &record);
        if (hr == E_INVALID_DATA)
            continue;
        if (FAILED(hr))
            return hr;
        read = true;
    }
    if (!read)
        return E_FILE_NOT_FOUND;
    if (type)
        *type = record.type;
    if (!size)
        return 0;
    // When *size is large enough but data is NULL, only the size is reported.
    if (*size < record.size) {
        *size = record.size;
        return data ? E_MORE_DATA : 0;
    }
    *size = record.size;
    if (data && record.size)
        memcpy(data, record.Data(), record.size);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryEnumSubKey(uint64_t key, DWORD index, WCHAR* name, DWORD* nameSize) try {
    // Index 0 takes a fresh snapshot of the subkey names. Later indexes read that snapshot without
    // reloading, so changes made after index 0 are not seen until the next index 0. *nameSize
    // counts WCHARs including the terminator and is set to the needed count even on E_MORE_DATA.
    VQ_RUNTIME_CHECK(key && nameSize);
    if (!key || !nameSize)
        return E_INVALIDARG;
    REGISTRY_LOCK();
    Cache* cache = nullptr;
    if (index == 0) {
        HRESULT hr = PrepareRead(key, kRegEnumerateSubKeys);
        if (FAILED(hr))
            return hr;
        cache = KeyCache(key);
        // The snapshot is cleared and marked invalid before reading, so a failure part way through
        // leaves later indexes answering E_INVALIDARG.
        cache->keys.clear();
        cache->keysValid = false;
        NodeList found;
        std::wstring xpath = KeyXPath(key) + L"/regkey";
        hr = ResolveHive(key)->document->SelectNodes(xpath.c_str(), &found.nodes, &found.count);
        // A missing key and a key without subkeys both find nothing here and answer
        // E_FILE_NOT_FOUND; the loops in this file stop on any failure.
        if (hr == E_NOTFOUND)
            return E_FILE_NOT_FOUND;
        if (FAILED(hr))
            return hr;
        for (uint32_t i = 0; i < found.count; ++i) {
            WCHAR* keyName = nullptr;
            // An element without a name attribute is left out, which moves every later name one
            // index down.
            if (SUCCEEDED(found.nodes[i]->GetAttribute(L"name", &keyName))) {
                cache->keys.push_back(keyName);
                free(keyName);
            }
        }
        cache->keysValid = true;
    } else {
        const HRESULT hr = CheckRead(key, kRegEnumerateSubKeys);
        if (FAILED(hr))
            return hr;
        cache = KeyCache(key);
        // An index above 0 needs a snapshot from an earlier index-0 call on the same cache.
        if (!cache->keysValid)
            return E_INVALIDARG;
    }
    if (index >= cache->keys.size())
        return E_NO_MORE_ITEMS;
    const std::wstring& found = cache->keys[index];
    DWORD given = *nameSize;
    *nameSize = static_cast<DWORD>(found.size() + 1);
    if (given < found.size() + 1)
        return E_MORE_DATA;
    if (name)
        memcpy(name, found.c_str(), (found.size() + 1) * sizeof(WCHAR));
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryEnumValue(uint64_t key, DWORD index, WCHAR* name, DWORD* nameSize,
                          void* /*reserved*/, DWORD* type, void* data, DWORD* dataSize) try {
    // Index 0 snapshots whole value records, data included, so later indexes return the data as it
    // was at index 0. A value element that fails to read fails the snapshot and leaves it invalid.
    VQ_RUNTIME_CHECK(key && nameSize && (!data || dataSize));
    if (!key || !nameSize || (data && !dataSize))
        return E_INVALIDARG;
    REGISTRY_LOCK();
    Cache* cache = nullptr;
    if (index == 0) {
        HRESULT hr = PrepareRead(key, kRegQueryValue);
        if (FAILED(hr))
            return hr;
        cache = KeyCache(key);
        cache->values.clear();
        cache->valuesValid = false;
        std::wstring k = KeyXPath(key), xpath;
        for (const wchar_t* element : kValueElements) {
            if (!xpath.empty())
                xpath += L"|";
            xpath += k + L"/" + element;
        }
        NodeList found;
        hr = ResolveHive(key)->document->SelectNodes(xpath.c_str(), &found.nodes, &found.count);
        // No value element at all, on a missing key as on an empty one, answers E_NO_MORE_ITEMS.
        if (hr == E_NOTFOUND)
            return E_NO_MORE_ITEMS;
        if (FAILED(hr))
            return hr;
        for (uint32_t i = 0; i < found.count; ++i) {
            ValueRecord record;
            hr = ReadValueElement(found.nodes[i], &record);
            if (FAILED(hr)) {
                cache->values.clear();
                return hr;
            }
            cache->values.push_back(std::move(record));
        }
        cache->valuesValid = true;
    } else {
        const HRESULT hr = CheckRead(key, kRegQueryValue);
        if (FAILED(hr))
            return hr;
        cache = KeyCache(key);
        if (!cache->valuesValid)
            return E_INVALIDARG;
    }
    if (index >= cache->values.size())
        return E_NO_MORE_ITEMS;
    const ValueRecord& record = cache->values[index];
    if (type)
        *type = record.type;
    DWORD given = *nameSize;
    *nameSize = static_cast<DWORD>(record.name.size() + 1);
    // When the name does not fit, the data outputs are left untouched.
    if (given < record.name.size() + 1)
        return E_MORE_DATA;
    if (name)
        memcpy(name, record.name.c_str(), (record.name.size() + 1) * sizeof(WCHAR));
    // A NULL dataSize skips the data; the type has already been reported above.
    if (dataSize) {
        if (*dataSize < record.size) {
            *dataSize = record.size;
            return E_MORE_DATA;
        }
        *dataSize = record.size;
        if (data && record.size)
            memcpy(data, record.Data(), record.size);
    }
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistrySetValue(uint64_t key, const WCHAR* name, void* /*reserved*/, DWORD type,
                         const void* data, DWORD size) try {
    // A dword needs at least 4 bytes and a qword 8, and only the first 4 or 8 are stored. A string
    // is taken from data up to its terminator, whatever size says; binary stores exactly size
    // bytes. Any other type is refused before any lock is taken.
    VQ_RUNTIME_CHECK(key && name && data);
    Hive* hive = ResolveHive(key);
    if (!hive || !name || !data)
        return E_INVALIDARG;
    const wchar_t* element = nullptr;
    switch (type) {
    case kRegTypeString:
        element = L"regsz";
        break;
    case kRegTypeBinary:
        element = L"regbinary";
        break;
    case kRegTypeDword:
        element = size >= 4 ? L"regdword" : nullptr;
        break;
    case kRegTypeQword:
        element = size >= 8 ? L"regqword" : nullptr;
        break;
    default:
        break;
    }
    if (!element)
        return E_INVALIDARG;
    // Lock order: g_mutex first, then the exclusive hive lock, then the reload inside
    // PrepareValueWrite.
    REGISTRY_LOCK();
    HiveFileLock lock;
    HRESULT hr = HiveLock(&lock, hive, true);
    if (FAILED(hr))
        return hr;
    std::wstring literal;
    hr = PrepareValueWrite(key, hive, name, &literal);
    if (FAILED(hr))
        return hr;
    std::wstring k = KeyXPath(key);
    // Only an element of the same kind and name is reused; otherwise a new element is created and
    // appended below.
    std::wstring xpath = k + L"/" + element + L"[@name=" + literal + L"]";
    NodeList existing;
    iVQXmlNode* node = nullptr;
    bool isNew = false;
    hr = hive->document->SelectNodes(xpath.c_str(), &existing.nodes, &existing.count);
    if (SUCCEEDED(hr)) {
        node = existing.nodes[0];
        // The NodeList releases its nodes on the way out, so this node takes a reference of its
        // own, which nodeGuard later drops.
        node->AddRef();
    } else if (hr == E_NOTFOUND) {
        hr = CreateXmlElement(element, &node);
        if (FAILED(hr))
            return hr;
        isNew = true;
    } else {
        return hr;
    }
    Releaser nodeGuard{node};
    hr = node->SetAttribute(L"name", name);
    if (SUCCEEDED(hr)) {
        if (type == kRegTypeDword) {
            int32_t value;
            // memcpy reads the bytes without needing data to be aligned for the integer type.
            memcpy(&value, data, 4);
            hr = node->SetTextInt(value);
        } else if (type == kRegTypeQword) {
            uint64_t value;
            memcpy(&value, data, 8);
            hr = node->SetTextUInt(value);
        } else if (type == kRegTypeString) {
            hr = node->SetText(static_cast<const WCHAR*>(data));
        } else {
            CountedString bytes = CountedStringAllocBytes(data, size);
            if (!bytes) {
                hr = E_OUTOFMEMORY;
            } else {
                hr = node->SetTextBlob(bytes);
                CountedStringFree(bytes);
            }
        }
    }
    if (FAILED(hr))
        return hr;
    // A new element is attached only after its name and content were set, so a failure before this
    // point leaves the document without it.
    if (isNew) {
        NodeList keyNodes;
        hr = hive->document->SelectNodes(k.c_str(), &keyNodes.nodes, &keyNodes.count);
        if (hr == E_NOTFOUND)
            return E_FILE_NOT_FOUND;
        if (FAILED(hr))
            return hr;
        // The key's element must exist, or the call answers E_FILE_NOT_FOUND; the first match
        // receives the new element.
        hr = keyNodes.nodes[0]->AppendChild(node);
        if (FAILED(hr))
            return hr;
    }
    return SaveHive(hive);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryOpenUserHiveRoot(DWORD access, uint64_t* key) try {
    // Builds a key object for the root element of the current-user hive, loaded under the shared
    // lock when needed. Neither the root's existence nor the access is checked.
    VQ_RUNTIME_CHECK(key);
    if (!key)
        return E_INVALIDARG;
    REGISTRY_LOCK();
    KeyObject* object = nullptr;
    HRESULT hr = MakeKey(kRegHiveCurrentUser, nullptr, access, true, &object);
    if (FAILED(hr))
        return hr;
    *key = reinterpret_cast<uintptr_t>(object);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryFreeKey(uint64_t key) try {
    // Values up to 1024 (0, hive numbers, product roots) are no objects and are ignored. The
    // delete happens under g_mutex.
    if (!IsKeyObject(key))
        return 0;
    REGISTRY_LOCK();
    delete AsKey(key);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Handles ----

namespace {

// A product root stands for the product key in one hive. Any other value gives 0, and callers then
// use it as an ordinary parent.
uint64_t ProductRootHive(uint64_t root) {
    switch (root) {
    case kRegRootUserProduct:
        return kRegHiveCurrentUser;
    case kRegRootMachineProduct:
        return kRegHiveMachine;
    case kRegRootUsersProduct:
        return kRegHiveUsers;
    default:
        return 0;
    }
}

std::wstring ProductKey() {
    // Copied under g_mutex, so a concurrent RegistrySetProductKey cannot change the string while
    // it is read.
    CLockerScope scope(g_mutex);
    return g_productKey;
}

void StoreKey(RegKeyHandle* handle, uint64_t key) {
    // Frees the key object the handle held before (values that are no object are ignored), then
    // stores the new key.
    RegistryFreeKey(*handle);
    *handle = key;
}

// A temporary handle closed on every way out.
struct TempHandle {
    // Starts empty; on the way out RegKeyClose frees a key object it holds.
    RegKeyHandle h = 0;
    ~TempHandle() { RegKeyClose(&h); }
};

} // namespace

void RegKeyInit(RegKeyHandle* handle) {
    VQ_RUNTIME_CHECK(handle);
    if (handle)
        *handle = 0;
}

HRESULT RegKeyClose(RegKeyHandle* handle) try {
    VQ_RUNTIME_CHECK(handle);
    if (!handle)
        return E_INVALIDARG;
    uint64_t value = *handle;
    // Values from 0 up to kRegHiveCurrentUser stay in the handle and are returned as the result, a
    // success code. Other values are cleared and, when they are key objects, freed.
    if (value <= kRegHiveCurrentUser)
        return static_cast<HRESULT>(value);
    *handle = 0;
    return RegistryFreeKey(value);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyRelease(RegKeyHandle* handle) try {
    VQ_RUNTIME_CHECK(handle);
    if (!handle)
        return E_INVALIDARG;
    uint64_t value = *handle;
    if (value == 0)
        return 0;
    *handle = 0;
    // Any nonzero handle is cleared. The machine and current-user hive handles answer 1 instead of
    // going to RegistryFreeKey.
    if (value == kRegHiveMachine || value == kRegHiveCurrentUser)
        return 1;
    return RegistryFreeKey(value);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void RegKeyMove(RegKeyHandle* destination, RegKeyHandle* source) {
    VQ_RUNTIME_CHECK(destination && source && *source);
    // Passing the same handle twice would free the key it then stores; such a call does nothing.
    if (!destination || !source || destination == source)
        return;
    // A key the destination still held would otherwise leak.
    RegistryFreeKey(*destination);
    *destination = *source;
    *source = 0;
}

uint64_t RegKeyDetach(RegKeyHandle* handle) {
    VQ_RUNTIME_CHECK(handle && *handle);
    if (!handle)
        return 0;
    // The handle no longer owns the returned key; the caller takes it over.
    uint64_t value = *handle;
    *handle = 0;
    return value;
}

void RegKeyAttach(RegKeyHandle* handle, uint64_t key) {
    VQ_RUNTIME_CHECK(handle);
    if (!handle)
        return;
    // Attaching the key the handle already holds frees nothing.
    if (*handle != key)
        RegistryFreeKey(*handle);
    *handle = key;
}

uint64_t RegKeyGet(const RegKeyHandle* handle) {
    return handle ? *handle : 0;
}

void FreeAndClear(void* pointerToHeapPointer) {
    if (!pointerToHeapPointer)
        return;
    // Takes the address of a heap pointer: the block is freed and the pointer cleared, so a second
    // call frees nothing.
    void** pointer = static_cast<void**>(pointerToHeapPointer);
    free(*pointer);
    *pointer = nullptr;
}

// ---- Opening and creating ----

HRESULT RegKeyOpen(RegKeyHandle* handle, uint64_t parent, const WCHAR* subPath, DWORD access) try {
    VQ_RUNTIME_CHECK(handle && parent);
    if (!handle || !parent)
        return E_INVALIDARG;
    TempHandle product;
    uint64_t base = parent;
    // A product root opens subPath below the product key of its hive. The temporary product key is
    // closed on return, and the new key does not depend on it, since MakeKey copies its path.
    if (uint64_t hive = ProductRootHive(parent)) {
        std::wstring productKey = ProductKey();
        HRESULT hr;
        // The product key is created only when every kRegWrite bit is asked for, so a first write
        // makes it. When creating is denied, it is opened for reading instead.
        if ((access & kRegWrite) == kRegWrite) {
            hr = RegKeyCreate(&product.h, hive, productKey.c_str(), access);
            if (hr == E_DENIED)
                hr = RegKeyOpen(&product.h, hive, productKey.c_str(), kRegRead);
        } else {
            hr = RegKeyOpen(&product.h, hive, productKey.c_str(), access);
        }
        if (FAILED(hr))
            return hr;
        base = product.h;
    }
    uint64_t key = 0;
    HRESULT hr = RegistryOpenKey(base, subPath, access, &key);
    if (FAILED(hr))
        return hr;
    // The handle's old key is freed only after the new one is open, so RegKeyOpenSub can use the
    // handle's own key as the parent.
    StoreKey(handle, key);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenIn(RegKeyHandle* handle, const RegKeyHandle* parent, const WCHAR* subPath,
                     DWORD access) try {
    VQ_RUNTIME_CHECK(parent);
    return RegKeyOpen(handle, parent ? *parent : 0, subPath, access);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenSub(RegKeyHandle* handle, const WCHAR* subPath, DWORD access) try {
    VQ_RUNTIME_CHECK(handle && *handle);
    if (!handle || !*handle)
        return E_INVALIDARG;
    return RegKeyOpen(handle, *handle, subPath, access);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Creates every missing level of subPath with one RegistryCreateKey per component; without a
// subPath the parent itself is opened. A product root first creates the product key in its hive.
HRESULT RegKeyCreate(RegKeyHandle* handle, uint64_t parent, const WCHAR* subPath,
                     DWORD access) try {
    VQ_RUNTIME_CHECK(handle && parent);
    if (!handle || !parent)
        return E_INVALIDARG;
    if (!subPath)
        return RegKeyOpen(handle, parent, nullptr, access);
    TempHandle product;
    uint64_t current = parent;
    if (uint64_t hive = ProductRootHive(parent)) {
        std::wstring productKey = ProductKey();
        HRESULT hr = RegKeyCreate(&product.h, hive, productKey.c_str(), access);
        if (FAILED(hr))
            return hr;
        current = product.h;
    }
    // Walk the path one level at a time; each level owns the previous one.
    TempHandle level;
    std::wstring path(subPath);
    size_t pos = 0;
    // Slashes are skipped wherever they stand, so "a//b" and "/a/b" make the same two levels.
    while (pos < path.size()) {
        if (path[pos] == L'/') {
            ++pos;
            continue;
        }
        size_t slash = path.find(L'/', pos);
        std::wstring component;
        // The last component runs to the end of the path.
        if (slash == std::wstring::npos || slash + 1 == path.size()) {
            component = path.substr(pos);
            pos = path.size();
        } else {
            component = path.substr(pos, slash - pos);
            pos = slash + 1;
        }
        uint64_t next = 0;
        HRESULT hr = RegistryCreateKey(current, component.c_str(), access, &next);
        if (FAILED(hr))
            return hr;
        // Each level's object holds the full path, so the previous level can be freed once the
        // next one exists.
        RegistryFreeKey(level.h);
        level.h = next;
        current = next;
    }
    // The handle takes the last level, and clearing level.h keeps TempHandle from freeing it.
    StoreKey(handle, level.h);
    level.h = 0;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyCreateIn(RegKeyHandle* handle, const RegKeyHandle* parent, const WCHAR* subPath,
                       DWORD access) try {
    VQ_RUNTIME_CHECK(parent);
    return RegKeyCreate(handle, parent ? *parent : 0, subPath, access);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyCreateSub(RegKeyHandle* handle, const WCHAR* subPath, DWORD access) try {
    VQ_RUNTIME_CHECK(handle && *handle);
    if (!handle || !*handle)
        return E_INVALIDARG;
    return RegKeyCreate(handle, *handle, subPath, access);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenUserRoot(RegKeyHandle* handle, DWORD access, BOOL hiveRootOnly) try {
    VQ_RUNTIME_CHECK(handle);
    // Gives the product key under the current-user hive root, created when full write access is
    // asked for; hiveRootOnly gives the hive root itself.
    if (!handle)
        return E_INVALIDARG;
    // root is freed on return. The product key opened or created below copies its path and does
    // not depend on it.
    TempHandle root;
    HRESULT hr = RegistryOpenUserHiveRoot(access, &root.h);
    if (FAILED(hr))
        return hr;
    if (hiveRootOnly) {
        StoreKey(handle, root.h);
        root.h = 0;
        return 0;
    }
    std::wstring productKey = ProductKey();
    if ((access & kRegWrite) == kRegWrite)
        return RegKeyCreate(handle, root.h, productKey.c_str(), access);
    return RegKeyOpen(handle, root.h, productKey.c_str(), access);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenPredefined(RegKeyHandle* handle, uint64_t root, BOOL useUserProductKey,
                             DWORD access) try {
    VQ_RUNTIME_CHECK(handle);
    if (!handle)
        return E_INVALIDARG;
    RegKeyClose(handle);
    *handle = 0;
    // A product root opens the product key itself. 0 means the user's product key when
    // useUserProductKey is set. Any other value is stored as given.
    if (ProductRootHive(root))
        return RegKeyOpen(handle, root, nullptr, access);
    if (root == 0)
        return useUserProductKey ? RegKeyOpenUserRoot(handle, access, FALSE) : E_INVALIDARG;
    *handle = root;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Deleting ----

HRESULT RegKeyDeleteSubKey(RegKeyHandle* handle, const WCHAR* subPath) try {
    VQ_RUNTIME_CHECK(handle && *handle);
    if (!handle || !*handle)
        return E_INVALIDARG;
    // The handle's key and subPath name the key to remove; a NULL subPath removes the handle's own
    // key.
    return RegistryDeleteKey(*handle, subPath);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyDeleteValue(RegKeyHandle* handle, const WCHAR* name) try {
    VQ_RUNTIME_CHECK(handle && *handle);
    if (!handle || !*handle)
        return E_INVALIDARG;
    return RegistryDeleteValue(*handle, name);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyDeleteTree(RegKeyHandle* handle, const WCHAR* subPath) try {
    VQ_RUNTIME_CHECK(handle && *handle);
    // Depth first: the tree below each subkey is removed before the key itself.
    if (!handle || !*handle)
        return E_INVALIDARG;
    {
        // The block closes the subkey handle before its key is removed below.
        TempHandle sub;
        HRESULT hr = RegKeyOpen(&sub.h, *handle, subPath, kRegReadWrite);
        if (FAILED(hr))
            return hr;
        DWORD index = 0;
        while (true) {
            WCHAR* name = nullptr;
            if (FAILED(RegKeyEnumSubKey(&sub.h, index, &name)))
                break;
            hr = RegKeyDeleteTree(&sub.h, name);
            free(name);
            // After a removal the names shift, so enumeration restarts at 0 with a fresh snapshot.
            // After a failure the next index of the current snapshot is tried, so the loop ends
            // once every remaining subkey has failed.
            index = SUCCEEDED(hr) ? 0 : index + 1;
        }
    }
    // Removing the key's element also takes any subkeys that could not be removed one by one.
    return RegistryDeleteKey(*handle, subPath);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegDeleteValueAt(uint64_t root, const WCHAR* keyPath, const WCHAR* name) try {
    TempHandle key;
    // The key is opened for reading and writing before the value is deleted.
    HRESULT hr = RegKeyOpen(&key.h, root, keyPath, kRegReadWrite);
    if (FAILED(hr))
        return hr;
    return RegKeyDeleteValue(&key.h, name);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Reading values ----

HRESULT RegValueGetBinary(RegKeyHandle* handle, const WCHAR* name, DWORD* type, void** data,
                          DWORD* size) try {
    VQ_RUNTIME_CHECK(handle && *handle && name);
    // Reads a value of any type as raw bytes in two passes: a size probe, then a read into a
    // buffer of exactly that size. A value that grew between the passes fails with E_MORE_DATA.
    if (!handle || !*handle || !name)
        return E_INVALIDARG;
    DWORD needed = 0;
    DWORD valueType = 0;
    HRESULT hr = RegistryQueryValue(*handle, name, nullptr, &valueType, nullptr, &needed);
    if (FAILED(hr))
        return hr;
    // A zero-length value still gets a one-byte block, so *data is never NULL after a successful
    // call that asked for it.
    void* buffer = malloc(needed ? needed : 1);
    if (!buffer)
        return E_OUTOFMEMORY;
    DWORD got = needed;
    hr = RegistryQueryValue(*handle, name, nullptr, &valueType, buffer, &got);
    if (FAILED(hr)) {
        free(buffer);
        return hr;
    }
    if (type)
        *type = valueType;
    if (size)
        *size = got;
    // Without data the buffer is freed again, and only type and size are reported.
    if (data)
        *data = buffer;
    else
        free(buffer);
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueGetDword(RegKeyHandle* handle, const WCHAR* name, DWORD* value) try {
    VQ_RUNTIME_CHECK(handle && *handle && name && value);
    if (!handle || !*handle || !name || !value)
        return E_INVALIDARG;
    // With room for only 4 bytes, a larger value such as a qword or a longer string fails with
    // E_MORE_DATA before its type is looked at.
    DWORD type = 0, result = 0, size = 4;
    HRESULT hr = RegistryQueryValue(*handle, name, nullptr, &type, &result, &size);
    if (FAILED(hr))
        return hr;
    if (type != kRegTypeDword)
        return E_INVALID_DATA;
    *value = result;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueGetQword(RegKeyHandle* handle, const WCHAR* name, uint64_t* value) try {
    VQ_RUNTIME_CHECK(handle && *handle && name && value);
    if (!handle || !*handle || !name || !value)
        return E_INVALIDARG;
    // Likewise, a value longer than 8 bytes fails with E_MORE_DATA before the type check.
    DWORD type = 0, size = 8;
    uint64_t result = 0;
    HRESULT hr = RegistryQueryValue(*handle, name, nullptr, &type, &result, &size);
    if (FAILED(hr))
        return hr;
    if (type != kRegTypeQword)
        return E_INVALID_DATA;
    *value = result;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueGetString(RegKeyHandle* handle, const WCHAR* name, WCHAR** text, DWORD* type) try {
    VQ_RUNTIME_CHECK(handle && *handle && name && text);
    if (!handle || !*handle || !name || !text)
        return E_INVALIDARG;
    DWORD valueType = 0, size = 0;
    HRESULT hr = RegistryQueryValue(*handle, name, nullptr, &valueType, nullptr, &size);
    if (FAILED(hr))
        return hr;
    if (valueType != kRegTypeString)
        return E_INVALID_DATA;
    // One WCHAR more than the value, zeroed by calloc, so the text ends in a terminator even if
    // the stored data has none.
    DWORD capacity = size + sizeof(WCHAR);
    auto* buffer = static_cast<WCHAR*>(calloc(1, capacity));
    if (!buffer)
        return E_OUTOFMEMORY;
    DWORD got = capacity;
    hr = RegistryQueryValue(*handle, name, nullptr, &valueType, buffer, &got);
    // The type is checked again, since another writer may have replaced the value between the two
    // queries.
    if (FAILED(hr) || valueType != kRegTypeString) {
        free(buffer);
        return FAILED(hr) ? hr : E_INVALID_DATA;
    }
    // got / sizeof(WCHAR) is the stored count with its terminator, e.g. 3 for "ab", and index 3 is
    // the spare WCHAR of the 4 allocated.
    buffer[got / sizeof(WCHAR)] = 0;
    *text = buffer;
    if (type)
        *type = kRegTypeString;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueRead(RegKeyHandle* handle, const WCHAR* name, void* data, DWORD* size) try {
    VQ_RUNTIME_CHECK(handle && *handle && name && size);
    // Follows RegistryQueryValue's size protocol. A non-binary value fails with E_INVALID_DATA
    // only after its bytes may already have been copied into data.
    if (!handle || !*handle || !name || !size)
        return E_INVALIDARG;
    DWORD type = 0;
    HRESULT hr = RegistryQueryValue(*handle, name, nullptr, &type, data, size);
    if (FAILED(hr))
        return hr;
    return type == kRegTypeBinary ? 0 : E_INVALID_DATA;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueGetGuid(RegKeyHandle* handle, const WCHAR* name, GUID* guid) try {
    VQ_RUNTIME_CHECK(guid);
    if (!guid)
        return E_INVALIDARG;
    WCHAR* text = nullptr;
    HRESULT hr = RegValueGetString(handle, name, &text, nullptr);
    if (FAILED(hr))
        return hr;
    // ParseGuid's result is returned unchanged.
    hr = ParseGuid(text, guid);
    free(text);
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Open and read ----

HRESULT RegKeyOpenGetBinary(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                            const WCHAR* name, DWORD* type, void** data, DWORD* size) try {
    // On success *handle keeps the opened key, which the caller closes; when the read that follows
    // fails, the handle still holds the key.
    HRESULT hr = RegKeyOpen(handle, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueGetBinary(handle, name, type, data, size);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenGetDword(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                           const WCHAR* name, DWORD* value) try {
    HRESULT hr = RegKeyOpen(handle, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueGetDword(handle, name, value);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenGetString(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                            const WCHAR* name, WCHAR** text, DWORD* type) try {
    HRESULT hr = RegKeyOpen(handle, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueGetString(handle, name, text, type);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenRead(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                       void* data, DWORD* size) try {
    HRESULT hr = RegKeyOpen(handle, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueRead(handle, name, data, size);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyOpenGetGuid(RegKeyHandle* handle, uint64_t root, const WCHAR* keyPath,
                          const WCHAR* name, GUID* guid) try {
    HRESULT hr = RegKeyOpen(handle, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueGetGuid(handle, name, guid);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Enumerating ----

HRESULT RegKeyEnumSubKey(RegKeyHandle* handle, DWORD index, WCHAR** name) try {
    VQ_RUNTIME_CHECK(handle && *handle && name);
    if (!handle || !*handle || !name)
        return E_INVALIDARG;
    // The name must fit in 260 WCHARs with its terminator, or the call fails with E_MORE_DATA. The
    // caller frees *name.
    auto* buffer = static_cast<WCHAR*>(malloc(260 * sizeof(WCHAR)));
    if (!buffer)
        return E_OUTOFMEMORY;
    DWORD size = 260;
    HRESULT hr = RegistryEnumSubKey(*handle, index, buffer, &size);
    if (FAILED(hr)) {
        free(buffer);
        return hr;
    }
    *name = buffer;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyEnumValue(RegKeyHandle* handle, DWORD index, WCHAR** name, DWORD* type) try {
    VQ_RUNTIME_CHECK(handle && *handle && name);
    if (!handle || !*handle || !name)
        return E_INVALIDARG;
    auto* buffer = static_cast<WCHAR*>(malloc(260 * sizeof(WCHAR)));
    if (!buffer)
        return E_OUTOFMEMORY;
    DWORD size = 260;
    // The value's data is not read; only its name and, when type is given, its type.
    HRESULT hr = RegistryEnumValue(*handle, index, buffer, &size, nullptr, type, nullptr, nullptr);
    if (FAILED(hr)) {
        free(buffer);
        return hr;
    }
    *name = buffer;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Writing values ----

HRESULT RegValueSet(RegKeyHandle* handle, const WCHAR* name, DWORD type, const void* data,
                    DWORD size) try {
    VQ_RUNTIME_CHECK(handle && *handle);
    if (!handle || !*handle)
        return E_INVALIDARG;
    return RegistrySetValue(*handle, name, nullptr, type, data, size);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueSetDword(RegKeyHandle* handle, const WCHAR* name, DWORD value) try {
    // The local copy's address is passed on, and RegistrySetValue takes the 4 bytes from it before
    // returning.
    return RegValueSet(handle, name, kRegTypeDword, &value, 4);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueSetQword(RegKeyHandle* handle, const WCHAR* name, uint64_t value) try {
    return RegValueSet(handle, name, kRegTypeQword, &value, 8);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueSetString(RegKeyHandle* handle, const WCHAR* name, const WCHAR* text) try {
    VQ_RUNTIME_CHECK(text);
    if (!text)
        return E_INVALIDARG;
    // The size counts the terminator, as ReadValueElement reports it.
    return RegValueSet(handle, name, kRegTypeString, text,
                       static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueSetBinary(RegKeyHandle* handle, const WCHAR* name, const void* data,
                          DWORD size) try {
    static const uint8_t kEmpty = 0;
    // A NULL data stands for a zero-length value; the static byte only satisfies
    // RegistrySetValue's non-NULL check.
    return RegValueSet(handle, name, kRegTypeBinary, data ? data : &kEmpty, size);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegValueSetGuid(RegKeyHandle* handle, const WCHAR* name, const GUID& guid) try {
    WCHAR text[40];
    // A result of 0 or less means the text could not be written into the 40-WCHAR buffer.
    if (FormatGuid(guid, text, 40) <= 0)
        return E_INVALID_DATA;
    return RegValueSetString(handle, name, text);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegKeyCopyTree(RegKeyHandle* destination, RegKeyHandle* source) try {
    VQ_RUNTIME_CHECK(destination && *destination && source && *source);
    // Copies every value and then every subkey of source into destination, recursing into each
    // subkey. A value or subkey that fails is skipped, and the result is always 0, even for
    // missing handles.
    if (!destination || !*destination || !source || !*source)
        return 0;
    for (DWORD index = 0;; ++index) {
        WCHAR* name = nullptr;
        if (FAILED(RegKeyEnumValue(source, index, &name, nullptr)))
            break;
        DWORD type = 0, size = 0;
        void* data = nullptr;
        if (SUCCEEDED(RegValueGetBinary(source, name, &type, &data, &size))) {
            // The value keeps its type, and the raw bytes from RegValueGetBinary are written back
            // unchanged.
            RegistrySetValue(*destination, name, nullptr, type, data, size);
            free(data);
        }
        free(name);
    }
    for (DWORD index = 0;; ++index) {
        WCHAR* name = nullptr;
        if (FAILED(RegKeyEnumSubKey(source, index, &name)))
            break;
        TempHandle from, to;
        // to starts as a second handle on destination, which RegKeyCreateSub then replaces with
        // the created subkey.
        if (SUCCEEDED(RegKeyOpen(&from.h, *source, name, kRegReadWrite)) &&
            SUCCEEDED(RegKeyOpen(&to.h, *destination, nullptr, kRegReadWrite)) &&
            SUCCEEDED(RegKeyCreateSub(&to.h, name, kRegReadWrite)))
            RegKeyCopyTree(&to.h, &from.h);
        free(name);
    }
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- One-shot reads and writes ----

namespace {

HRESULT OpenOrCreate(TempHandle* key, uint64_t root, const WCHAR* keyPath) {
    // Opening first avoids the exclusive hive lock that creating takes. Any failure to open, not
    // only a missing key, leads to a create.
    HRESULT hr = RegKeyOpen(&key->h, root, keyPath, kRegReadWrite);
    if (FAILED(hr))
        hr = RegKeyCreate(&key->h, root, keyPath, kRegReadWrite);
    return hr;
}

} // namespace

HRESULT RegReadDword(uint64_t root, const WCHAR* keyPath, const WCHAR* name, DWORD* value) try {
    TempHandle key;
    // The key is opened for reading only, and the value must be a dword.
    HRESULT hr = RegKeyOpen(&key.h, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueGetDword(&key.h, name, value);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegWriteDword(uint64_t root, const WCHAR* keyPath, const WCHAR* name, DWORD value) try {
    TempHandle key;
    HRESULT hr = OpenOrCreate(&key, root, keyPath);
    // Hands the 4 bytes of value straight to RegistrySetValue.
    return FAILED(hr) ? hr : RegistrySetValue(key.h, name, nullptr, kRegTypeDword, &value, 4);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegReadString(uint64_t root, const WCHAR* keyPath, const WCHAR* name, WCHAR** text) try {
    TempHandle key;
    HRESULT hr = RegKeyOpen(&key.h, root, keyPath, kRegRead);
    return FAILED(hr) ? hr : RegValueGetString(&key.h, name, text, nullptr);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegWriteString(uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                       const WCHAR* text) try {
    TempHandle key;
    HRESULT hr = OpenOrCreate(&key, root, keyPath);
    return FAILED(hr) ? hr : RegValueSetString(&key.h, name, text);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegReadStringCounted(uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                             CountedString* value) try {
    // Reads a binary value into a new counted string. The first RegValueRead probes the size, and
    // the second fills a counted string of exactly that many bytes.
    VQ_RUNTIME_CHECK(value);
    if (!value)
        return E_INVALIDARG;
    TempHandle key;
    HRESULT hr = RegKeyOpen(&key.h, root, keyPath, kRegRead);
    if (FAILED(hr))
        return hr;
    DWORD size = 0;
    // With data NULL only the size is reported; a value of another type already fails here with
    // E_INVALID_DATA.
    hr = RegValueRead(&key.h, name, nullptr, &size);
    if (FAILED(hr))
        return hr;
    CountedString bytes = CountedStringAllocBytes(nullptr, size);
    if (!bytes)
        return E_OUTOFMEMORY;
    hr = RegValueRead(&key.h, name, bytes, &size);
    if (FAILED(hr)) {
        CountedStringFree(bytes);
        return hr;
    }
    *value = bytes;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegWriteBinary(uint64_t root, const WCHAR* keyPath, const WCHAR* name, const void* data,
                       DWORD size) try {
    TempHandle key;
    HRESULT hr = OpenOrCreate(&key, root, keyPath);
    return FAILED(hr) ? hr : RegValueSetBinary(&key.h, name, data, size);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegReadBinary64(uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                        uint64_t* value) try {
    VQ_RUNTIME_CHECK(value);
    if (!value)
        return E_INVALIDARG;
    TempHandle key;
    HRESULT hr = RegKeyOpen(&key.h, root, keyPath, kRegRead);
    if (FAILED(hr))
        return hr;
    uint64_t result = 0;
    DWORD size = 8;
    // A binary value longer than 8 bytes fails here with E_MORE_DATA, and a shorter one fails
    // below with E_INVALID_DATA.
    hr = RegValueRead(&key.h, name, &result, &size);
    if (FAILED(hr))
        return hr;
    if (size != 8)
        return E_INVALID_DATA;
    *value = result;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegWriteBinary64(uint64_t root, const WCHAR* keyPath, const WCHAR* name,
                         uint64_t value) try {
    // The 8 bytes of value in memory order are stored as a binary value, which RegReadBinary64
    // reads back.
    return RegWriteBinary(root, keyPath, name, &value, 8);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ---- Multi-strings ----

HRESULT MultiStringByteSize(const WCHAR* list, size_t* size) try {
    // A multi-string is a run of terminated strings closed by an empty one, and the size counts
    // that final terminator. E.g. for "a\0bc\0\0" the walk stops at index 5, giving (5 + 1)
    // WCHARs. A NULL list has size 0, and an empty list "\0" has one WCHAR.
    size_t bytes = 0;
    if (list) {
        const WCHAR* p = list;
        while (*p)
            p += wcslen(p) + 1;
        bytes = (static_cast<size_t>(p - list) + 1) * sizeof(WCHAR);
    }
    if (size)
        *size = bytes;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT MultiStringAppend(const WCHAR* text, const WCHAR* list, WCHAR** newList) try {
    VQ_RUNTIME_CHECK(text && newList);
    if (!text || !newList)
        return E_INVALIDARG;
    // An empty string would end the list early, so it is refused.
    if (!*text)
        return E_INVALIDARG;
    size_t oldBytes = 0;
    MultiStringByteSize(list, &oldBytes);
    // E.g. "a\0\0" has 3 WCHARs, so 2 are copied and the new text follows the first string's
    // terminator.
    size_t oldChars = oldBytes ? oldBytes / sizeof(WCHAR) - 1 : 0; // without the final empty string
    size_t textChars = wcslen(text) + 1;
    // Room for the old strings, the new one with its terminator, and one WCHAR for the closing
    // empty string: "a\0" + "bc\0" + "\0".
    WCHAR* out = static_cast<WCHAR*>(malloc((oldChars + textChars + 1) * sizeof(WCHAR)));
    if (!out)
        return E_OUTOFMEMORY;
    if (oldChars)
        memcpy(out, list, oldChars * sizeof(WCHAR));
    memcpy(out + oldChars, text, textChars * sizeof(WCHAR));
    out[oldChars + textChars] = 0;
    *newList = out;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT MultiStringGetAt(DWORD index, const WCHAR* list, const WCHAR** item) try {
    // *item points into list, not into a copy. A NULL list gives S_OK with *item NULL, and an
    // index at or past the end gives E_FILE_NOT_FOUND.
    VQ_RUNTIME_CHECK(item);
    if (!item)
        return E_INVALIDARG;
    *item = nullptr;
    if (!list)
        return 0;
    const WCHAR* p = list;
    for (DWORD i = 0; i < index; ++i) {
        if (!*p)
            return E_FILE_NOT_FOUND;
        p += wcslen(p) + 1;
    }
    if (!*p)
        return E_FILE_NOT_FOUND;
    *item = p;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}
