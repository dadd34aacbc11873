// Policy-file object over the XML document layer. Locks are flocks on the
// policy file itself (other processes that share the file lock it so); because
// a save replaces the file by rename, a lock is only kept once the locked
// descriptor is seen to be the file now at the path, and taken again otherwise.
//
// Every method of the interface catches std::bad_alloc of the strings it
// builds at its boundary and answers E_OUTOFMEMORY.
#include "config/policies.h"
#include "runtime/comroot.h"

#include <atomic>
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

#include "config/settings.h"
#include "config/xml.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// Process-wide switch read by Locks() on every lock attempt and set by SetPolicyFileLocking; when
// false no object takes a flock, whatever its mode.
std::atomic<bool> g_locking{true};

// The two arguments of XPath translate() in ListItemXPath: only the 26 ASCII capitals map to their
// lower-case forms, so "É" and other non-ASCII letters keep their case when names are compared.
const WCHAR kFoldFrom[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const WCHAR kFoldTo[] = L"abcdefghijklmnopqrstuvwxyz";

// Owns one malloc'd wide string and frees it when the scope ends; free of the initial null does
// nothing, so an unused holder is harmless.
struct HeapText {
    WCHAR* p = nullptr;
    HeapText() = default;
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    ~HeapText() { free(p); }
};

// Owns the array SelectNodes hands back: each non-null node is released, then the array itself is
// freed, on every return path of GetList.
struct NodeArray {
    iVQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    NodeArray() = default;
    NodeArray(const NodeArray&) = delete;
    NodeArray& operator=(const NodeArray&) = delete;
    ~NodeArray() {
        for (uint32_t i = 0; i < count; ++i)
            if (nodes[i])
                nodes[i]->Release();
        free(nodes);
    }
};

// Releases whatever the lock holds when the scope ends, so each early return after TakeLock still
// drops the flock and closes the descriptor.
struct ScopedLock {
    PolicyFileLock lock;
    ScopedLock() = default;
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    ~ScopedLock() { PolicyFileUnlock(&lock); }
};

// HResultFromErrno can give 0, which would read as success; such a case is turned into E_FAIL so a
// failed system call always reports failure.
HRESULT MapErrno(int err) {
    HRESULT hr = HResultFromErrno(err);
    return hr == 0 ? E_FAIL : hr;
}

// Not-found is the one failure several callers treat as a normal outcome (no policy, no text, no
// match), so it is told apart here.
bool IsNotFound(HRESULT hr) {
    return hr == E_NOTFOUND;
}

// "True" ignoring ASCII case.
bool IsTrueText(const WCHAR* text) {
    // Compares character by character and stops at the first mismatch, so a shorter text such as
    // "tru" fails at its terminator without reading past it. "TRUE" and "tRuE" pass; "True " and
    // "1" do not, since no trimming or numeric form is accepted.
    static const WCHAR kTrue[] = L"true";
    for (size_t i = 0; i < 4; ++i) {
        WCHAR c = text[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<WCHAR>(c - L'A' + L'a');
        if (c != kTrue[i])
            return false;
    }
    return text[4] == 0;
}

// The text of a node; an element without text content reads as "".
HRESULT NodeText(iVQXmlNode* node, WCHAR** text) {
    // The caller frees the text with free in both cases; an empty element gives a freshly
    // allocated "" rather than an error, so GetBool reads it as false and GetInt hands it to
    // ParseInt.
    HRESULT hr = node->GetText(text);
    if (IsNotFound(hr))
        return WideStrDup(L"", text);
    return hr;
}

// What an operation needs of a setting.
struct SettingRef {
    // Borrowed from the descriptor table, not copied; it must outlive the SettingRef, which every
    // caller here keeps only for one call.
    const WCHAR* xmlId = nullptr;
    uint32_t number = 0;
    uint32_t type = 0;
};

// A missing descriptor trips the runtime check, while a descriptor without an XML id returns
// E_INVALIDARG quietly; either way ref is left untouched.
HRESULT LookupSetting(uint32_t index, SettingRef* ref) {
    const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
    VQ_RUNTIME_CHECK(descriptor != nullptr);
    if (descriptor == nullptr || descriptor->xmlId == nullptr)
        return E_INVALIDARG;
    ref->xmlId = descriptor->xmlId;
    ref->number = descriptor->number;
    ref->type = descriptor->type;
    return 0;
}

// XPathStringLiteral allocates the quoted form; it is copied into out and its buffer freed, so the
// caller deals only with the std::wstring.
HRESULT Literal(const WCHAR* text, std::wstring* out) {
    WCHAR* literal = nullptr;
    HRESULT hr = XPathStringLiteral(text, &literal);
    if (FAILED(hr))
        return hr;
    out->assign(literal);
    free(literal);
    return 0;
}

// "//policy[@id=<literal>]" followed by suffix. Every outside text enters a
// query only as a string literal, so it can never change the query.
HRESULT PolicyXPath(const SettingRef& ref, const WCHAR* suffix, std::wstring* xpath) {
    // The id is quoted first so that the assembled query for, e.g., suffix "/bool" is
    // "//policy[@id=" + quoted id + "]/bool".
    std::wstring id;
    HRESULT hr = Literal(ref.xmlId, &id);
    if (FAILED(hr))
        return hr;
    *xpath = L"//policy[@id=" + id + L"]" + suffix;
    return 0;
}

// The list items of the setting whose name equals name ignoring the case of
// ASCII letters (only those fold), followed by suffix.
HRESULT ListItemXPath(const SettingRef& ref, const WCHAR* name, const WCHAR* suffix,
                      std::wstring* xpath) {
    // The name is quoted once and both sides of the comparison are folded, so asking for "Foo"
    // matches list items named "FOO", "foo" or "fOo".
    std::wstring literal;
    HRESULT hr = Literal(name, &literal);
    if (FAILED(hr))
        return hr;
    // Built with an empty suffix so the list predicate and the caller's suffix can be appended
    // after the policy step.
    hr = PolicyXPath(ref, L"", xpath);
    if (FAILED(hr))
        return hr;
    // Gives ",'ABC…Z','abc…z')", which closes each translate() call: the result reads
    // "/list[translate(name,…)=translate(<quoted name>,…)]" followed by the suffix.
    const std::wstring fold = std::wstring(L",'") + kFoldFrom + L"','" + kFoldTo + L"')";
    *xpath += L"/list[translate(name" + fold + L"=translate(" + literal + fold + L"]" + suffix;
    return 0;
}

// Removes every node the query matches, duplicates included; a query matching nothing counts as
// success, so removing an absent setting is not an error.
HRESULT RemoveAllMatches(iVQXmlDoc* doc, const std::wstring& xpath) {
    HRESULT hr = doc->RemoveNodes(xpath.c_str());
    return IsNotFound(hr) ? 0 : hr;
}

// The first "policies" element, made under the root element (and the root
// "root" made first) when the document has none.
HRESULT GetPoliciesNode(iVQXmlDoc* doc, iVQXmlNode** policies) {
    // Any failure other than not-found (including success) is returned as is; only a document
    // lacking the element goes on to create it.
    HRESULT hr = doc->SelectSingleNode(L"//policies", policies);
    if (!IsNotFound(hr))
        return hr;
    ComRef<iVQXmlNode> root;
    hr = doc->GetRootElement(&root.p);
    // A document without a root element gets one named "root" before the policies element can be
    // appended under it.
    if (IsNotFound(hr)) {
        hr = CreateXmlElement(L"root", &root.p);
        if (SUCCEEDED(hr))
            hr = doc->SetRootElement(root.p);
    }
    if (FAILED(hr))
        return hr;
    return AppendXmlElement(root.p, L"policies", nullptr, nullptr, nullptr, policies);
}

// A free-standing "policy" element with its id and its number.
HRESULT CreatePolicyElement(const SettingRef& ref, iVQXmlNode** element) {
    // The element is built detached from the document; it is handed out only when every step
    // succeeded, otherwise ComRef releases it.
    ComRef<iVQXmlNode> policy;
    HRESULT hr = CreateXmlElement(L"policy", &policy.p);
    if (SUCCEEDED(hr))
        hr = policy.p->SetAttribute(L"id", ref.xmlId);
    if (SUCCEEDED(hr)) {
        // The number is written in decimal, e.g. number 42 gives a child "number" with text "42".
        const std::wstring number = std::to_wstring(ref.number);
        hr = policy.p->AddChild(L"number", number.c_str(), nullptr);
    }
    if (FAILED(hr))
        return hr;
    *element = policy.detach();
    return 0;
}

// Whole-second modification time of a file as a file time; errno on failure.
bool FileWriteTime(const std::string& path, uint64_t* fileTime) {
    // Only whole seconds are kept: nanoseconds are dropped before the conversion, so two writes in
    // the same second give the same time.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    // A conversion failure sets errno to EOVERFLOW so callers, which read errno after a false
    // result, see a meaningful error.
    if (FAILED(UnixTimeToFileTime(static_cast<int64_t>(info.st_mtim.tv_sec), fileTime))) {
        errno = EOVERFLOW;
        return false;
    }
    return true;
}

// flock can be interrupted by a signal while it waits; the call is simply retried in that case,
// any other error is returned with errno set.
int FlockRetry(int fd, int operation) {
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The descriptor and the path name the same file only when device and inode agree; a save that
// renamed a new file over the path changes the inode.
bool SameFile(int fd, const std::string& path, bool* vanished) {
    struct stat held, now;
    *vanished = false;
    if (fstat(fd, &held) != 0)
        return false;
    // vanished is true only when the path is gone (ENOENT); any other stat failure leaves it false
    // so the caller retries instead of giving up.
    if (stat(path.c_str(), &now) != 0) {
        *vanished = errno == ENOENT;
        return false;
    }
    return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Locks the file at path: 0 with the lock taken, or 0 with nothing locked when
// no file is there. A lock on a file that a save has meanwhile replaced guards
// nothing, so it is dropped and taken again on the file now at the path.
HRESULT LockFile(const std::string& path, bool exclusive, PolicyFileLock* lock) {
    for (;;) {
        // Without O_CREAT no file is ever made here; an exclusive lock opens read-write, a shared
        // one read-only.
        int fd = open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno == ENOENT ? 0 : MapErrno(errno);
        // The descriptor is stored before locking so a failed flock still leaves it in the lock,
        // where the caller's PolicyFileUnlock closes it.
        lock->fd = fd;
        if (FlockRetry(fd, exclusive ? LOCK_EX : LOCK_SH) != 0)
            return MapErrno(errno);
        lock->locked = 1;
        bool vanished = false;
        if (SameFile(fd, path, &vanished))
            return 0;
        // Unlocks and closes the stale descriptor; if the path is gone nothing is left to lock,
        // otherwise the loop opens whatever file is at the path now.
        PolicyFileUnlock(lock);
        if (vanished)
            return 0;
    }
}

// Objects are made only through CreateXmlPolicies; ReloadPolicyDocument relies on dynamic_cast to
// this class to reach Reload.
class CVQmlPolicies : public virtual CVQInternalComRootTpl<CVQmlPolicies>,
                      public virtual iVQXmlPolicies {
public:
    CVQmlPolicies() = default;
    // The document and the path copy are the only owned resources; no lock outlives a call, since
    // every lock lives in a ScopedLock.
    ~CVQmlPolicies() override {
        if (m_document)
            m_document->Release();
        free(m_path);
    }

    VQ_COM_ROOT_IUNKNOWN(CVQmlPolicies)
    VQ_INTERFACE_MAP_BEGIN(iVQXmlPolicies)
    VQ_INTERFACE_ENTRY(iVQXmlPolicies)
    VQ_INTERFACE_MAP_END()

    HRESULT SetPath(const WCHAR* path, uint32_t mode) override;
    // Public calls never hold a lock already, so they pass false and take the shared or exclusive
    // lock themselves.
    HRESULT Refresh() override { return RefreshDocument(false); }
    HRESULT NewExport() override;
    HRESULT Save() override { return SaveDocument(false); }
    uint32_t HasPolicy(uint32_t index) override;
    HRESULT GetBool(uint32_t index, BOOL* value) override;
    HRESULT GetInt(uint32_t index, int32_t* value) override;
    HRESULT GetString(uint32_t index, WCHAR** text) override;
    HRESULT GetList(uint32_t index, PolicyListItem** items, uint32_t* count) override;
    HRESULT GetListValue(uint32_t index, const WCHAR* name, WCHAR** text) override;
    HRESULT SetBool(uint32_t index, BOOL value) override;
    HRESULT SetInt(uint32_t index, int32_t value) override;
    HRESULT SetString(uint32_t index, const WCHAR* text) override;
    HRESULT SetListItem(uint32_t index, const WCHAR* name, const WCHAR* value) override;
    HRESULT RemovePolicy(uint32_t index) override;
    HRESULT RemoveListItem(uint32_t index, const WCHAR* name) override;
    HRESULT RemoveAll() override;
    HRESULT ImportFrom(const WCHAR* path) override;
    HRESULT ExportTo(const WCHAR* path, BOOL all) override;
    // The mode is replaced whole; ImportFrom temporarily adds flags this way and restores the
    // saved mode afterwards.
    HRESULT SetMode(uint32_t mode) override {
        m_mode = mode;
        return 0;
    }
    uint32_t GetMode() override { return m_mode; }

    HRESULT Reload();

private:
    // Snapshot objects read a file once without coordinating, and NoLock is used while a caller
    // already holds the exclusive lock; in both cases, and when locking is switched off globally,
    // TakeLock does nothing.
    bool Locks() const {
        return (m_mode & (ePolicyModeSnapshot | ePolicyModeNoLock)) == 0 && g_locking.load();
    }
    HRESULT NarrowPath(std::string* path) const;
    HRESULT TakeLock(bool exclusive, PolicyFileLock* lock);
    HRESULT ParseInto(ComRef<iVQXmlDoc>* doc);
    // lockHeld: the caller holds this file's exclusive lock, so no shared lock
    // is taken (it would wait on the caller's own lock for ever).
    HRESULT RefreshDocument(bool lockHeld);
    HRESULT SaveDocument(bool lockHeld);
    HRESULT Select(uint32_t index, const WCHAR* child, iVQXmlNode** node);
    template <class Change> HRESULT WriteFrame(Change change);
    HRESULT SetValue(uint32_t index, const WCHAR* child, const WCHAR* text);
    HRESULT ImportSetting(iVQXmlPolicies* source, uint32_t index, uint32_t type);
    HRESULT ExportSetting(iVQXmlPolicies* target, uint32_t index, uint32_t type);

    // Owned reference; null until the first Refresh, NewExport or successful Reload, and each
    // accessor returns E_NOT_INITIALIZED while it is null.
    iVQXmlDoc* m_document = nullptr;
    WCHAR* m_path = nullptr;
    uint32_t m_mode = 0;
    // File time of the last load: the current time for a first load, else the parsed file's
    // whole-second write time; RefreshDocument only re-reads when the file is newer.
    uint64_t m_lastLoad = 0;
};

HRESULT CVQmlPolicies::SetPath(const WCHAR* path, uint32_t mode) try {
    // Meant to be called once per object; a second call trips the check but still replaces the
    // path and mode.
    VQ_RUNTIME_CHECK(path != nullptr && m_path == nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    WCHAR* copy = nullptr;
    if (FAILED(WideStrDup(path, &copy)))
        return E_OUTOFMEMORY;
    free(m_path);
    m_path = copy;
    m_mode = mode;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The stored path is wide; POSIX calls need it in the locale's narrow encoding, converted on each
// call.
HRESULT CVQmlPolicies::NarrowPath(std::string* path) const {
    VQ_RUNTIME_CHECK(m_path != nullptr);
    if (m_path == nullptr)
        return E_INVALIDARG;
    char* text = nullptr;
    HRESULT hr = WideToLocale(m_path, &text, nullptr);
    if (FAILED(hr))
        return hr;
    path->assign(text);
    free(text);
    return 0;
}

// Returns 0 with the lock untouched when this object does not lock, so callers treat "no lock
// needed" and "lock taken" alike.
HRESULT CVQmlPolicies::TakeLock(bool exclusive, PolicyFileLock* lock) {
    if (!Locks())
        return 0;
    std::string path;
    HRESULT hr = NarrowPath(&path);
    if (FAILED(hr))
        return hr;
    return LockFile(path, exclusive, lock);
}

// On a failed LoadFile the half-made document stays in doc and is released by the caller's ComRef,
// never installed.
HRESULT CVQmlPolicies::ParseInto(ComRef<iVQXmlDoc>* doc) {
    HRESULT hr = CreateXmlDoc(&doc->p);
    if (FAILED(hr))
        return hr;
    return doc->p->LoadFile(m_path);
}

HRESULT CVQmlPolicies::RefreshDocument(bool lockHeld) try {
    std::string path;
    HRESULT hr = NarrowPath(&path);
    if (FAILED(hr))
        return hr;
    ComRef<iVQXmlDoc> doc;
    // Snapshot mode parses again on every call, with no lock and no time check, and replaces the
    // document only when parsing succeeds.
    if (m_mode & ePolicyModeSnapshot) {
        hr = ParseInto(&doc);
        if (SUCCEEDED(hr)) {
            if (m_document)
                m_document->Release();
            m_document = doc.detach();
        }
        return hr;
    }

    ScopedLock lock;
    uint64_t loadTime = 0;
    // First load: an existing file is parsed under a shared lock; a missing file gives a new empty
    // document, so reads then report not-found instead of failing.
    if (m_document == nullptr) {
        if (IsExistingFileLocale(path.c_str())) {
            if (!lockHeld) {
                hr = TakeLock(false, &lock.lock);
                if (FAILED(hr))
                    return hr;
            }
            hr = ParseInto(&doc);
        } else {
            hr = CreateXmlDoc(&doc.p);
            if (SUCCEEDED(hr))
                hr = doc.p->NewDocument();
        }
        if (SUCCEEDED(hr))
            hr = FileTimeNow(&loadTime);
        if (FAILED(hr))
            return hr;
    } else {
        uint64_t writeTime = 0;
        // A file that has vanished keeps the current document and is not an error; any other stat
        // failure is reported.
        if (!FileWriteTime(path, &writeTime))
            return errno == ENOENT ? 0 : MapErrno(errno);
        // Nothing newer than the last load: the current document stays and no lock is taken.
        if (FileTimeCompare(&writeTime, &m_lastLoad) <= 0)
            return 0;
        if (!lockHeld) {
            hr = TakeLock(false, &lock.lock);
            if (FAILED(hr))
                return hr;
            // The time of the file that is parsed: under the lock no writer
            // that locks can change it any more.
            if (!FileWriteTime(path, &writeTime))
                return errno == ENOENT ? 0 : MapErrno(errno);
        }
        // With lockHeld the caller's exclusive lock already keeps writers out, so the time read
        // before is the time of the file being parsed.
        hr = ParseInto(&doc);
        if (FAILED(hr))
            return hr;
        loadTime = writeTime;
    }
    // Reached only on success, so on any failure above the old document and m_lastLoad stay as
    // they were.
    if (m_document)
        m_document->Release();
    m_document = doc.detach();
    m_lastLoad = loadTime;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::SaveDocument(bool lockHeld) try {
    // Both a path and a document are needed; otherwise E_NOT_INITIALIZED is returned before
    // anything is written.
    VQ_RUNTIME_CHECK(m_path != nullptr && m_document != nullptr);
    if (m_path == nullptr || m_document == nullptr)
        return E_NOT_INITIALIZED;
    HRESULT hr = m_document->SaveFile(m_path);
    // After a failed save the document may hold a change that never reached the file;
    // RefreshDocument re-reads the file if it is newer than the last load. Its result is ignored
    // and the save's error returned.
    if (FAILED(hr))
        RefreshDocument(lockHeld);
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::Reload() {
    // The old document is dropped first, so after a failed parse the object has no document and
    // later accessors return E_NOT_INITIALIZED.
    if (m_document)
        m_document->Release();
    m_document = nullptr;
    VQ_RUNTIME_CHECK(m_path != nullptr);
    if (m_path == nullptr)
        return E_INVALIDARG;
    ComRef<iVQXmlDoc> doc;
    // Parses without any lock, whatever the mode; m_lastLoad becomes now, so a refresh re-reads
    // only files written after this point.
    HRESULT hr = ParseInto(&doc);
    if (FAILED(hr))
        return hr;
    FileTimeNow(&m_lastLoad);
    m_document = doc.detach();
    return 0;
}

HRESULT CVQmlPolicies::NewExport() try {
    // Only snapshot objects may start an export document, as ExportTo's target does.
    VQ_RUNTIME_CHECK((m_mode & ePolicyModeSnapshot) != 0);
    ComRef<iVQXmlDoc> doc;
    ComRef<iVQXmlNode> root;
    HRESULT hr = CreateXmlDoc(&doc.p);
    if (SUCCEEDED(hr))
        hr = doc.p->NewDocument();
    if (SUCCEEDED(hr))
        hr = CreateXmlElement(L"export", &root.p);
    if (SUCCEEDED(hr))
        hr = doc.p->SetRootElement(root.p);
    // The root "export" gets host, date and an empty "policies" child; GetPoliciesNode later finds
    // that child via "//policies" and settings are appended under it.
    if (SUCCEEDED(hr))
        hr = root.p->AddChild(L"host", GetMachineNameStatic(), nullptr);
    if (SUCCEEDED(hr))
        hr = root.p->AddChild(L"date", FormatNowStatic(), nullptr);
    if (SUCCEEDED(hr))
        hr = root.p->AddChild(L"policies", nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    if (m_document)
        m_document->Release();
    m_document = doc.detach();
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The first node of the setting's policy (child null) or of its child.
HRESULT CVQmlPolicies::Select(uint32_t index, const WCHAR* child, iVQXmlNode** node) {
    VQ_RUNTIME_CHECK(m_document != nullptr);
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    if (FAILED(hr))
        return hr;
    std::wstring xpath;
    hr = PolicyXPath(ref, child ? child : L"", &xpath);
    if (FAILED(hr))
        return hr;
    return m_document->SelectSingleNode(xpath.c_str(), node);
}

uint32_t CVQmlPolicies::HasPolicy(uint32_t index) try {
    // Any failure, not-found and unknown index alike, reads as "no policy"; a bad_alloc while
    // building the query also gives 0.
    return SUCCEEDED(Select(index, nullptr, nullptr)) ? 1 : 0;
} catch (const std::bad_alloc&) {
    return 0;
}

HRESULT CVQmlPolicies::GetBool(uint32_t index, BOOL* value) try {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (value == nullptr)
        return E_INVALIDARG;
    ComRef<iVQXmlNode> node;
    HeapText text;
    // Reads the first "bool" child of the policy; a policy with an empty element reads as false,
    // one without the element returns not-found.
    HRESULT hr = Select(index, L"/bool", &node.p);
    if (SUCCEEDED(hr))
        hr = NodeText(node.p, &text.p);
    if (FAILED(hr))
        return hr;
    *value = IsTrueText(text.p) ? 1 : 0;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::GetInt(uint32_t index, int32_t* value) try {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (value == nullptr)
        return E_INVALIDARG;
    ComRef<iVQXmlNode> node;
    HeapText text;
    HRESULT hr = Select(index, L"/int", &node.p);
    if (SUCCEEDED(hr))
        hr = NodeText(node.p, &text.p);
    int32_t number = 0;
    // Text that ParseInt rejects is returned as its failure and value is left unchanged.
    if (SUCCEEDED(hr))
        hr = ParseInt(text.p, &number);
    if (FAILED(hr))
        return hr;
    *value = number;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::GetString(uint32_t index, WCHAR** text) try {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    ComRef<iVQXmlNode> node;
    HRESULT hr = Select(index, L"/sz", &node.p);
    if (FAILED(hr))
        return hr;
    // The caller frees the returned text with free; an empty "sz" element gives "".
    return NodeText(node.p, text);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::GetList(uint32_t index, PolicyListItem** items, uint32_t* count) try {
    VQ_RUNTIME_CHECK(items != nullptr && count != nullptr && m_document != nullptr);
    if (items == nullptr || count == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    if (FAILED(hr))
        return hr;
    std::wstring xpath;
    hr = PolicyXPath(ref, L"/list", &xpath);
    if (FAILED(hr))
        return hr;
    NodeArray lists; // last in the file first
    // Every list element under every policy with this id; zero matches gives an empty result
    // rather than an error.
    hr = m_document->SelectNodes(xpath.c_str(), &lists.nodes, &lists.count);
    if (FAILED(hr))
        return hr;
    // One slot per list element; fewer may be filled, since elements without both children are
    // skipped below.
    auto* out = static_cast<PolicyListItem*>(calloc(lists.count, sizeof(PolicyListItem)));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    uint32_t used = 0;
    for (uint32_t i = 0; i < lists.count && SUCCEEDED(hr); ++i) {
        ComRef<iVQXmlNode> name, val;
        hr = lists.nodes[i]->GetChild(L"name", &name.p);
        if (SUCCEEDED(hr))
            hr = lists.nodes[i]->GetChild(L"val", &val.p);
        // A list element missing "name" or "val" is skipped without error; other GetChild failures
        // end the loop.
        if (IsNotFound(hr)) {
            hr = 0;
            continue;
        }
        PolicyListItem* item = &out[used];
        if (SUCCEEDED(hr))
            hr = NodeText(name.p, &item->name);
        if (SUCCEEDED(hr))
            hr = NodeText(val.p, &item->value);
        ++used; // a half-filled item is freed with the rest
    }
    // On failure every item written so far, including a half-filled one, is freed and neither
    // output is touched.
    if (FAILED(hr)) {
        FreePolicyList(out, used);
        return hr;
    }
    // No usable items: the outputs become null and 0 rather than an empty allocation the caller
    // would have to free.
    if (used == 0) {
        free(out);
        out = nullptr;
    }
    *items = out;
    *count = used;
    return 0;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::GetListValue(uint32_t index, const WCHAR* name, WCHAR** text) try {
    VQ_RUNTIME_CHECK(name != nullptr && text != nullptr && m_document != nullptr);
    if (name == nullptr || text == nullptr)
        return E_INVALIDARG;
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    if (FAILED(hr))
        return hr;
    std::wstring xpath;
    // Matches the list item whose name equals name ignoring ASCII case; with duplicates, the first
    // match's value is returned.
    hr = ListItemXPath(ref, name, L"/val", &xpath);
    if (FAILED(hr))
        return hr;
    ComRef<iVQXmlNode> node;
    hr = m_document->SelectSingleNode(xpath.c_str(), &node.p);
    if (FAILED(hr))
        return hr;
    return NodeText(node.p, text);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Every write: the exclusive lock from before the change until after the save,
// and the document brought up to date under it, so that a change is never
// applied to a document older than the file (another process's update would
// be lost). With deferred saves the caller owns the document's unsaved state,
// which a re-read would drop.
template <class Change> HRESULT CVQmlPolicies::WriteFrame(Change change) {
    VQ_RUNTIME_CHECK(m_document != nullptr);
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    ScopedLock lock;
    // Exclusive lock for the whole change; in snapshot or NoLock mode this takes nothing and the
    // change proceeds unlocked.
    HRESULT hr = TakeLock(true, &lock.lock);
    if (FAILED(hr))
        return hr;
    // Passing true keeps RefreshDocument from asking for a shared lock on the file this call
    // already holds exclusively.
    if ((m_mode & (ePolicyModeSnapshot | ePolicyModeDeferredSave)) == 0) {
        hr = RefreshDocument(true);
        if (FAILED(hr))
            return hr;
    }
    hr = change();
    if (FAILED(hr))
        return hr;
    // With deferred saves the change stays in memory only; the lock is still released on return,
    // and the caller saves later.
    if (m_mode & ePolicyModeDeferredSave)
        return hr;
    return SaveDocument(true);
}

HRESULT CVQmlPolicies::SetValue(uint32_t index, const WCHAR* child, const WCHAR* text) {
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    if (FAILED(hr))
        return hr;
    std::wstring xpath;
    hr = PolicyXPath(ref, L"", &xpath);
    if (FAILED(hr))
        return hr;
    // The new policy element is built completely before the old ones are removed, so a failure
    // building it leaves the document unchanged.
    return WriteFrame([&]() -> HRESULT {
        ComRef<iVQXmlNode> policy, policies;
        HRESULT hr = CreatePolicyElement(ref, &policy.p);
        if (SUCCEEDED(hr))
            hr = policy.p->AddChild(child, text, nullptr);
        // Every existing policy with this id goes, duplicates and any list items included, so
        // exactly one element for the setting remains, appended at the end of "policies".
        if (SUCCEEDED(hr))
            hr = RemoveAllMatches(m_document, xpath);
        if (SUCCEEDED(hr))
            hr = GetPoliciesNode(m_document, &policies.p);
        if (SUCCEEDED(hr))
            hr = policies.p->AppendChild(policy.p);
        return hr;
    });
}

HRESULT CVQmlPolicies::SetBool(uint32_t index, BOOL value) try {
    // Written as "True" or "False"; GetBool accepts either case when reading back.
    return SetValue(index, L"bool", value ? L"True" : L"False");
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::SetInt(uint32_t index, int32_t value) try {
    HeapText text;
    // Decimal text, e.g. -5 gives "-5", which ParseInt reads back in GetInt.
    HRESULT hr = IntToWideStr(value, 10, &text.p);
    if (FAILED(hr))
        return hr;
    return SetValue(index, L"int", text.p);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::SetString(uint32_t index, const WCHAR* text) try {
    return SetValue(index, L"sz", text);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::SetListItem(uint32_t index, const WCHAR* name, const WCHAR* value) try {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    if (FAILED(hr))
        return hr;
    std::wstring policyPath, itemPath;
    hr = PolicyXPath(ref, L"", &policyPath);
    if (SUCCEEDED(hr))
        hr = ListItemXPath(ref, name, L"", &itemPath);
    if (FAILED(hr))
        return hr;
    // Unlike SetValue, the existing policy element is kept so other list items survive; a new one
    // is created and appended only when none exists.
    return WriteFrame([&]() -> HRESULT {
        ComRef<iVQXmlNode> list, policies, policy;
        HRESULT hr = CreateXmlElement(L"list", &list.p);
        if (SUCCEEDED(hr))
            hr = list.p->AddChild(L"name", name, nullptr);
        if (SUCCEEDED(hr))
            hr = list.p->AddChild(L"val", value, nullptr);
        if (SUCCEEDED(hr))
            hr = GetPoliciesNode(m_document, &policies.p);
        if (SUCCEEDED(hr)) {
            hr = m_document->SelectSingleNode(policyPath.c_str(), &policy.p);
            if (IsNotFound(hr)) {
                hr = CreatePolicyElement(ref, &policy.p);
                if (SUCCEEDED(hr))
                    hr = policies.p->AppendChild(policy.p);
            }
        }
        // Every item with the same name ignoring ASCII case is removed before the new one is
        // appended, so setting "Foo" replaces "FOO".
        if (SUCCEEDED(hr))
            hr = RemoveAllMatches(m_document, itemPath);
        if (SUCCEEDED(hr))
            hr = policy.p->AppendChild(list.p);
        return hr;
    });
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::RemovePolicy(uint32_t index) try {
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    std::wstring xpath;
    if (SUCCEEDED(hr))
        hr = PolicyXPath(ref, L"", &xpath);
    if (FAILED(hr))
        return hr;
    // Removes every policy element with this id; removing an absent setting still locks, refreshes
    // and saves.
    return WriteFrame([&]() { return RemoveAllMatches(m_document, xpath); });
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::RemoveListItem(uint32_t index, const WCHAR* name) try {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    SettingRef ref;
    HRESULT hr = LookupSetting(index, &ref);
    std::wstring xpath;
    if (SUCCEEDED(hr))
        hr = ListItemXPath(ref, name, L"", &xpath);
    if (FAILED(hr))
        return hr;
    return WriteFrame([&]() { return RemoveAllMatches(m_document, xpath); });
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::RemoveAll() try {
    // Drops every "policies" element; a later write recreates one under the root via
    // GetPoliciesNode.
    return WriteFrame([&]() { return RemoveAllMatches(m_document, L"//policies"); });
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CVQmlPolicies::ImportSetting(iVQXmlPolicies* source, uint32_t index, uint32_t type) {
    // Each setter here goes through WriteFrame; under ImportFrom's temporary mode those writes
    // neither lock, refresh nor save.
    switch (type) {
    case ePolicyBool: {
        BOOL value = 0;
        HRESULT hr = source->GetBool(index, &value);
        return FAILED(hr) ? hr : SetBool(index, value);
    }
    case ePolicyDword: {
        int32_t value = 0;
        HRESULT hr = source->GetInt(index, &value);
        return FAILED(hr) ? hr : SetInt(index, value);
    }
    case ePolicyString:
    case ePolicyPath: {
        HeapText text;
        HRESULT hr = source->GetString(index, &text.p);
        return FAILED(hr) ? hr : SetString(index, text.p);
    }
    case ePolicyList: {
        // The whole setting is removed first so the result holds exactly the source's items, not a
        // merge with the existing ones.
        HRESULT hr = RemovePolicy(index);
        PolicyListItem* items = nullptr;
        uint32_t count = 0;
        if (SUCCEEDED(hr))
            hr = source->GetList(index, &items, &count);
        for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i)
            hr = SetListItem(index, items[i].name, items[i].value);
        // items is null and count 0 when GetList failed or found nothing, so this also runs safely
        // after an early failure.
        FreePolicyList(items, count);
        return hr;
    }
    default:
        return E_INVALIDARG;
    }
}

HRESULT CVQmlPolicies::ImportFrom(const WCHAR* path) try {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    ComRef<iVQXmlPolicies> source;
    // The source is a snapshot: it is parsed once without taking any lock on the source file.
    HRESULT hr = CreateXmlPolicies(&source.p);
    if (SUCCEEDED(hr))
        hr = source.p->SetPath(path, ePolicyModeSnapshot);
    if (SUCCEEDED(hr))
        hr = source.p->Refresh();
    if (FAILED(hr))
        return hr;

    VQ_RUNTIME_CHECK(m_document != nullptr);
    if (m_document == nullptr)
        return E_NOT_INITIALIZED;
    ScopedLock lock;
    // The target's exclusive lock is held across the whole import and the final save.
    hr = TakeLock(true, &lock.lock);
    if (FAILED(hr))
        return hr;
    // One lock and one save for the whole import: the single writes neither
    // lock nor save.
    const uint32_t savedMode = m_mode;
    if ((savedMode & (ePolicyModeSnapshot | ePolicyModeDeferredSave)) == 0)
        hr = RefreshDocument(true);
    // Each ImportSetting write now skips locking and saving; the flags are set even after a failed
    // refresh, and the mode is restored below on every path out of the loop.
    m_mode |= ePolicyModeDeferredSave | ePolicyModeNoLock;
    if (SUCCEEDED(hr)) {
        ComRef<iVQXmlNode> policies;
        // Makes sure a "policies" element exists before the writes; the node itself is not needed
        // here.
        hr = GetPoliciesNode(m_document, &policies.p);
    }
    const uint32_t count = GetSettingCount();
    for (uint32_t index = 0; index < count && SUCCEEDED(hr); ++index) {
        const SettingRecord* record = GetSettingRecord(index);
        const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
        // Disabled, fixed and alias settings are never imported, nor settings the source lacks;
        // the first failing import ends the loop.
        if (record == nullptr || descriptor == nullptr ||
            (record->flags & (eSettingDisabled | eSettingFixed | eSettingAlias)) != 0 ||
            !source.p->HasPolicy(index))
            continue;
        hr = ImportSetting(source.p, index, descriptor->type);
    }
    m_mode = savedMode;
    // Saved with lockHeld so that a failed save's refresh does not wait on this call's own
    // exclusive lock.
    if (SUCCEEDED(hr))
        hr = SaveDocument(true);
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Values come from GetPolicyBool, GetPolicyDword, GetPolicyString and GetPolicyList, not from this
// object's document.
HRESULT CVQmlPolicies::ExportSetting(iVQXmlPolicies* target, uint32_t index, uint32_t type) {
    switch (type) {
    case ePolicyBool:
        return target->SetBool(index, GetPolicyBool(index));
    case ePolicyDword:
        return target->SetInt(index, static_cast<int32_t>(GetPolicyDword(index)));
    case ePolicyString:
    case ePolicyPath: {
        HeapText text;
        // The returned string is owned by text and freed on return.
        text.p = GetPolicyString(index, 0, 0);
        return target->SetString(index, text.p);
    }
    case ePolicyList: {
        PolicyListItem* items = nullptr;
        uint32_t count = 0;
        HRESULT hr = GetPolicyList(index, &items, &count);
        for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i)
            hr = target->SetListItem(index, items[i].name, items[i].value);
        FreePolicyList(items, count);
        return hr;
    }
    default:
        return E_INVALIDARG;
    }
}

// Orders setting indexes by their descriptor number; an index without a descriptor sorts as number
// 0.
int ComparePolicyNumbers(const void* a, const void* b) {
    const PolicyDescriptor* da = GetPolicyDescriptor(*static_cast<const uint32_t*>(a));
    const PolicyDescriptor* db = GetPolicyDescriptor(*static_cast<const uint32_t*>(b));
    const uint32_t na = da ? da->number : 0;
    const uint32_t nb = db ? db->number : 0;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

HRESULT CVQmlPolicies::ExportTo(const WCHAR* path, BOOL all) try {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    ComRef<iVQXmlPolicies> target;
    HRESULT hr = CreateXmlPolicies(&target.p);
    if (SUCCEEDED(hr))
        hr = target.p->SetPath(path, ePolicyModeSnapshot | ePolicyModeDeferredSave);
    if (SUCCEEDED(hr))
        hr = target.p->NewExport();
    if (FAILED(hr))
        return hr;
    const uint32_t count = GetSettingCount();
    // At least one slot is allocated so a count of 0 still yields a non-null buffer.
    auto* order = static_cast<uint32_t*>(malloc((count ? count : 1) * sizeof(uint32_t)));
    if (order == nullptr)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i)
        order[i] = i;
    // qsort is not stable, so settings sharing a number may come out in any order.
    qsort(order, count, sizeof(uint32_t), ComparePolicyNumbers);
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        const uint32_t index = order[i];
        const SettingRecord* record = GetSettingRecord(index);
        const PolicyDescriptor* descriptor = GetPolicyDescriptor(index);
        if (record == nullptr || descriptor == nullptr ||
            (record->flags & (eSettingDisabled | eSettingFixed | eSettingAlias)) != 0)
            continue;
        // Unless all is set, only settings present in this object's document are exported, though
        // their values still come from the getters above.
        if (!all && !HasPolicy(index))
            continue;
        hr = ExportSetting(target.p, index, descriptor->type);
    }
    free(order);
    if (SUCCEEDED(hr))
        hr = target.p->Save();
    return hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

} // namespace

HRESULT CreateXmlPolicies(iVQXmlPolicies** policies) try {
    VQ_RUNTIME_CHECK(policies != nullptr);
    if (policies == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQmlPolicies>::CreateInstance(IID_iVQXmlPolicies,
                                                                reinterpret_cast<void**>(policies));
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Applies to every object in the process at its next lock attempt.
void SetPolicyFileLocking(BOOL on) {
    g_locking.store(on != 0);
}

// May be called repeatedly or on a lock never taken: it unlocks only when locked, closes only a
// real descriptor, and leaves the lock as fd -1, locked 0.
void PolicyFileUnlock(PolicyFileLock* lock) {
    if (lock == nullptr)
        return;
    if (lock->locked)
        flock(lock->fd, LOCK_UN);
    lock->locked = 0;
    if (lock->fd != -1)
        close(lock->fd);
    lock->fd = -1;
}

HRESULT ReloadPolicyDocument(iVQXmlPolicies* policies) try {
    VQ_RUNTIME_CHECK(policies != nullptr);
    if (policies == nullptr)
        return E_INVALIDARG;
    // Only objects of this class have Reload; any other implementation of the interface gets
    // E_INVALIDARG.
    auto* self = dynamic_cast<CVQmlPolicies*>(policies);
    if (self == nullptr)
        return E_INVALIDARG;
    return self->Reload();
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}
