// Several PKCS #11 libraries as one PKCS #11 view: the id maps, the library
// list, and the translation of every operation to the owning library.
#include "cryptoservice/internal/p11coll.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// One counter for every collection and every kind of id. Unsigned 64-bit: a
// signed 32-bit one would, after 2^31 ids, hand out sign-extended values and
// after 2^32 come back to 0 (CK_INVALID_HANDLE) and to ids still in use.
std::atomic<uint64_t> g_idCounter{0};

// Reserves count consecutive ids and returns the first. fetch_add returns the old value, so with
// the counter at 7, NewIds(2) moves it to 9 and answers 8 (ids 8 and 9). The first id ever handed
// out is 1.
CK_ULONG NewIds(uint64_t count) {
    return static_cast<CK_ULONG>(g_idCounter.fetch_add(count, std::memory_order_relaxed) + 1);
}

// Success codes above zero, such as S_FALSE, become S_OK; failures pass through unchanged. Callers
// can therefore test forwarded answers against S_OK.
HRESULT Positive(HRESULT hr) {
    return hr > 0 ? S_OK : hr;
}

// Guards g_global, the process-wide collection that CreateGlobalP11Collection installs.
std::mutex g_globalLock;
iP11Collection* g_global = nullptr;

} // namespace

void SetP11IdCounterForTesting(uint64_t value) {
    // The next id handed out is value + 1.
    g_idCounter.store(value, std::memory_order_relaxed);
}

HRESULT CreateP11Collection(iP11Collection** collection) {
    if (collection == nullptr)
        return E_INVALIDARG;
    *collection = nullptr;
    // Allocation failure is reported as E_OUTOFMEMORY rather than thrown.
    CP11Coll* object = new (std::nothrow) CP11Coll();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    // The caller receives the one reference taken here and must release it.
    object->AddRef();
    *collection = object;
    return S_OK;
}

HRESULT CreateGlobalP11Collection() {
    std::lock_guard<std::mutex> lock(g_globalLock);
    // Meant to be called once. Should a collection already be installed, it is released and
    // replaced.
    VQ_RUNTIME_CHECK(g_global == nullptr);
    iP11Collection* collection = nullptr;
    HRESULT hr = CreateP11Collection(&collection);
    if (FAILED(hr))
        return hr;
    if (g_global != nullptr)
        g_global->Release();
    g_global = collection;
    return S_OK;
}

HRESULT GetGlobalP11Collection(iP11Collection** collection) {
    if (collection == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(g_globalLock);
    if (g_global == nullptr)
        return E_NOT_INITIALIZED;
    // The reference is taken under the lock, so the caller keeps the object even if
    // ReleaseGlobalP11Collection runs right after.
    g_global->AddRef();
    *collection = g_global;
    return S_OK;
}

void ReleaseGlobalP11Collection() {
    iP11Collection* collection = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_globalLock);
        collection = g_global;
        g_global = nullptr;
    }
    // Released outside the lock, so the collection's destructor runs without g_globalLock held.
    if (collection != nullptr)
        collection->Release();
}

// Holds the collection's own critical section for the rest of the calling method. If the lock
// could not be taken, the method returns the lock's failure status.
#define VYN_COLL_LOCK()                                                                            \
    CLockerScope lock(static_cast<CLockerCriticalSection&>(*this));                                \
    if (FAILED(lock.Status()))                                                                     \
    return lock.Status()

CP11Coll::~CP11Coll() {
    // Each library's records go first; DropLibrary also finalizes the library while initialised_
    // is set. Then the path copy and the reference taken in AddLibrary are released.
    for (Library* library : libraries_) {
        DropLibrary(library);
        free(library->path);
        library->wrapper->Release();
        delete library;
    }
    libraries_.clear();
}

// ---- Records ----

CP11Coll::Slot* CP11Coll::FindSlot(CK_SLOT_ID id) const {
    // The Find helpers return null for an unknown id. The records stay owned by the maps.
    auto it = slots_.find(id);
    return it != slots_.end() ? it->second : nullptr;
}

CP11Coll::Session* CP11Coll::FindSession(CK_SESSION_HANDLE id) const {
    auto it = sessions_.find(id);
    return it != sessions_.end() ? it->second : nullptr;
}

CP11Coll::Object* CP11Coll::FindObject(CK_OBJECT_HANDLE id) const {
    auto it = objects_.find(id);
    return it != objects_.end() ? it->second : nullptr;
}

HRESULT CP11Coll::SlotOf(Library* library, CK_SLOT_ID librarySlot, Slot** slot) {
    // Looks up the record for a library's own slot id by linear search. The first time a slot is
    // seen, a record with a fresh id is created, so a slot listed only after initialization still
    // gets one stable collection id.
    for (const auto& entry : slots_) {
        if (entry.second->library == library && entry.second->librarySlot == librarySlot) {
            *slot = entry.second;
            return S_OK;
        }
    }
    Slot* record = new (std::nothrow) Slot{library, librarySlot, 0};
    if (record == nullptr)
        return E_OUTOFMEMORY;
    record->id = NewIds(1);
    slots_[record->id] = record;
    *slot = record;
    return S_OK;
}

HRESULT CP11Coll::AddObject(const Session* session, CK_OBJECT_HANDLE libraryObject,
                            CK_OBJECT_HANDLE* id) {
    // The object belongs to the session's library and slot. The library's handle is kept for
    // translation, and the new collection id is returned.
    Object* record = new (std::nothrow) Object{session->library, session->slot, libraryObject, 0};
    if (record == nullptr)
        return E_OUTOFMEMORY;
    record->id = NewIds(1);
    objects_[record->id] = record;
    *id = record->id;
    return S_OK;
}

HRESULT CP11Coll::RegisterSlots(Library* library) {
    // The library is initialized before its slots are listed. A failure here fails the whole
    // registration.
    HRESULT hr = library->wrapper->C_Initialize(nullptr);
    if (FAILED(hr))
        return hr;
    CK_ULONG count = 0;
    // Listing uses the usual two calls, count first, and includes every slot with or without a
    // token. A library that cannot count, or has no slots, contributes nothing and still succeeds.
    hr = library->wrapper->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (FAILED(hr) || count == 0)
        return S_OK;
    std::vector<CK_SLOT_ID> ids;
    try {
        ids.resize(count);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    hr = library->wrapper->C_GetSlotList(CK_FALSE, ids.data(), &count);
    if (FAILED(hr))
        return hr;
    // The second call may report fewer slots than the first, so both bounds keep the loop inside
    // the vector.
    for (CK_ULONG i = 0; i < count && i < ids.size(); ++i) {
        Slot* record = new (std::nothrow) Slot{library, ids[i], 0};
        if (record == nullptr)
            return E_OUTOFMEMORY;
        record->id = NewIds(1);
        slots_[record->id] = record;
    }
    return S_OK;
}

HRESULT CP11Coll::DropLibrary(Library* library) {
    // Objects and sessions are removed before slots, because both hold pointers to slot records.
    for (auto it = objects_.begin(); it != objects_.end();) {
        if (it->second->library == library) {
            delete it->second;
            it = objects_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->library == library) {
            delete it->second;
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->second->library == library) {
            delete it->second;
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
    // The library's C_Finalize ends its sessions; none is closed one by one.
    if (initialised_)
        return Positive(library->wrapper->C_Finalize(nullptr));
    // Without the collection's C_Initialize, the library was never initialized here, so there is
    // nothing to finalize.
    return S_OK;
}

// ---- The library list ----

HRESULT CP11Coll::AddLibrary(iP11Wrapper* wrapper, const WCHAR* path) {
    VQ_RUNTIME_CHECK(wrapper != nullptr && path != nullptr);
    // Checked again after the runtime check, so a null argument is still answered with
    // E_INVALIDARG.
    if (wrapper == nullptr || path == nullptr)
        return E_INVALIDARG;
    VYN_COLL_LOCK();
    Library* library = new (std::nothrow) Library{wrapper, nullptr};
    if (library == nullptr)
        return E_OUTOFMEMORY;
    // The path is copied, so the caller keeps its own string. The copy is what RemoveLibrary
    // compares against.
    if (FAILED(WideStrDup(path, &library->path)) || library->path == nullptr) {
        delete library;
        return E_OUTOFMEMORY;
    }
    // The collection holds its own reference to the wrapper until the library is removed or the
    // collection is destroyed.
    wrapper->AddRef();
    // A library added after C_Initialize is initialized and has its slots registered at once.
    // Before that point, C_Initialize does both.
    if (initialised_) {
        HRESULT hr = RegisterSlots(library);
        if (FAILED(hr)) {
            // Slots registered before the failure go with the library.
            for (auto it = slots_.begin(); it != slots_.end();) {
                if (it->second->library == library) {
                    delete it->second;
                    it = slots_.erase(it);
                } else {
                    ++it;
                }
            }
            free(library->path);
            wrapper->Release();
            delete library;
            return hr;
        }
    }
    try {
        libraries_.push_back(library);
    } catch (const std::bad_alloc&) {
        // DropLibrary removes the slots just registered and finalizes the library if the
        // collection is initialized.
        DropLibrary(library);
        free(library->path);
        wrapper->Release();
        delete library;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CP11Coll::RemoveLibrary(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    VYN_COLL_LOCK();
    for (auto it = libraries_.begin(); it != libraries_.end(); ++it) {
        Library* library = *it;
        // Exact, case-sensitive comparison. Only the first library with that path is removed.
        if (wcscmp(library->path, path) != 0)
            continue;
        // Its object, session and slot records and its initialization go first, before the path
        // copy and the wrapper reference are released.
        DropLibrary(library);
        free(library->path);
        library->wrapper->Release();
        delete library;
        libraries_.erase(it);
        return S_OK;
    }
    return E_NOTFOUND;
}

// Hands back parallel arrays in list order: each path is a new copy to free, and each wrapper
// carries an added reference to release. Either output may be null, in which case that array is
// released here.
HRESULT CP11Coll::GetLibraries(WCHAR*** paths, iP11Wrapper*** wrappers, uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    VYN_COLL_LOCK();
    const size_t n = libraries_.size();
    WCHAR** pathArray = nullptr;
    iP11Wrapper** wrapperArray = nullptr;
    size_t made = 0;
    // Releases only the first made entries, so a failure midway frees exactly what was copied and
    // referenced.
    auto unwind = [&]() {
        for (size_t i = 0; i < made; ++i) {
            free(pathArray[i]);
            wrapperArray[i]->Release();
        }
        free(pathArray);
        free(wrapperArray);
    };
    // With no libraries, both arrays stay null and the count is 0.
    if (n != 0) {
        pathArray = static_cast<WCHAR**>(calloc(n, sizeof(WCHAR*)));
        wrapperArray = static_cast<iP11Wrapper**>(calloc(n, sizeof(iP11Wrapper*)));
        if (pathArray == nullptr || wrapperArray == nullptr) {
            unwind();
            return E_OUTOFMEMORY;
        }
        for (Library* library : libraries_) {
            if (FAILED(WideStrDup(library->path, &pathArray[made])) || pathArray[made] == nullptr) {
                unwind();
                return E_OUTOFMEMORY;
            }
            wrapperArray[made] = library->wrapper;
            library->wrapper->AddRef();
            ++made;
        }
    }
    if (paths != nullptr) {
        *paths = pathArray;
    } else {
        for (size_t i = 0; i < made; ++i)
            free(pathArray[i]);
        free(pathArray);
    }
    if (wrappers != nullptr) {
        *wrappers = wrapperArray;
    } else {
        for (size_t i = 0; i < made; ++i)
            wrapperArray[i]->Release();
        free(wrapperArray);
    }
    *count = static_cast<uint32_t>(n);
    return S_OK;
}

HRESULT CP11Coll::GetSlotWrapper(CK_SLOT_ID slotId, iP11Wrapper** wrapper) {
    if (wrapper == nullptr)
        return E_INVALIDARG;
    VYN_COLL_LOCK();
    Slot* slot = FindSlot(slotId);
    if (slot == nullptr)
        return E_CKR_SLOT_ID_INVALID;
    // The caller receives its own reference to the wrapper and must release it.
    slot->library->wrapper->AddRef();
    *wrapper = slot->library->wrapper;
    return S_OK;
}

HRESULT CP11Coll::GetSlotSessionInfo(CK_SLOT_ID slotId, CK_SESSION_INFO_PTR pInfo) {
    VYN_COLL_LOCK();
    CK_SESSION_HANDLE session = 0;
    // A temporary serial session is opened through the collection itself. The slot id is therefore
    // the collection's, and the session record is made and removed like any other.
    HRESULT hr = C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (FAILED(hr))
        return hr;
    hr = C_GetSessionInfo(session, pInfo);
    const HRESULT closed = C_CloseSession(session);
    // A failure from the info call wins over the close's answer. Once the info is obtained, the
    // close's answer is returned.
    return FAILED(hr) ? hr : closed;
}

// ---- The whole collection ----

HRESULT CP11Coll::C_Initialize(CK_VOID_PTR) {
    VYN_COLL_LOCK();
    // A library that fails contributes no slot and does not stop the others.
    for (Library* library : libraries_)
        RegisterSlots(library);
    // Set even if every library failed. It makes AddLibrary register new libraries at once and
    // makes DropLibrary finalize.
    initialised_ = 1;
    return S_OK;
}

HRESULT CP11Coll::C_Finalize(CK_VOID_PTR) {
    VYN_COLL_LOCK();
    // Each library is finalized and loses its records. The libraries themselves stay in the list
    // for the next C_Initialize.
    for (Library* library : libraries_)
        DropLibrary(library);
    // Cleared only after the drops, since DropLibrary finalizes a library only while initialised_
    // is set.
    initialised_ = 0;
    return S_OK;
}

HRESULT CP11Coll::C_GetInfo(CK_INFO_PTR pInfo) {
    if (pInfo == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    // These fixed answers describe the collection, not any one library. Nothing shared is read, so
    // no lock is taken.
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 1;
    pInfo->flags = 0;
    // Blank-padded, as PKCS #11 fixed-length text fields are.
    memset(pInfo->libraryDescription, ' ', sizeof pInfo->libraryDescription);
    pInfo->libraryVersion.major = 1;
    pInfo->libraryVersion.minor = 0;
    return S_OK;
}

HRESULT CP11Coll::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    VYN_COLL_LOCK();
    // capacity is read before *pulCount is overwritten.
    const CK_ULONG capacity = *pulCount;
    // The count always ends as the number of slots listed (or needed, when the
    // caller's list was too short), as the libraries themselves answer.
    if (!tokenPresent) {
        // Without the token filter, the known slot records answer directly and no library is
        // asked. These are the slots registered at initialization plus any created later by
        // SlotOf.
        if (pSlotList == nullptr) {
            *pulCount = slots_.size();
            return S_OK;
        }
        CK_ULONG written = 0;
        for (const auto& entry : slots_) {
            // Example: capacity 2 with three slots writes two ids, sets the count to 3 and answers
            // buffer too small.
            if (written == capacity) {
                *pulCount = slots_.size();
                return E_CKR_BUFFER_TOO_SMALL;
            }
            pSlotList[written++] = entry.first;
        }
        *pulCount = written;
        return S_OK;
    }
    CK_ULONG total = 0;
    bool tooSmall = false;
    // With the token filter, each library is asked which of its slots hold a token now. A library
    // that fails either call is skipped.
    for (Library* library : libraries_) {
        CK_ULONG n = 0;
        if (FAILED(library->wrapper->C_GetSlotList(CK_TRUE, nullptr, &n)) || n == 0)
            continue;
        std::vector<CK_SLOT_ID> ids;
        try {
            ids.resize(n);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (FAILED(library->wrapper->C_GetSlotList(CK_TRUE, ids.data(), &n)))
            continue;
        for (CK_ULONG i = 0; i < n && i < ids.size(); ++i) {
            Slot* slot = nullptr;
            // A library slot seen for the first time gets a collection id here, even when the
            // caller is only counting.
            HRESULT hr = SlotOf(library, ids[i], &slot);
            if (FAILED(hr))
                return hr;
            if (pSlotList != nullptr) {
                // Counting continues past capacity, so the final count tells the caller how much
                // room is needed.
                if (total < capacity)
                    pSlotList[total] = slot->id;
                else
                    tooSmall = true;
            }
            ++total;
        }
    }
    *pulCount = total;
    return tooSmall ? E_CKR_BUFFER_TOO_SMALL : S_OK;
}

HRESULT CP11Coll::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    // Only the non-blocking poll is supported. Any other flag value is refused before the lock is
    // taken.
    if (flags != CKF_DONT_BLOCK)
        return E_CKR_FUNCTION_NOT_SUPPORTED;
    if (pSlot == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    VYN_COLL_LOCK();
    // Libraries are polled in list order, and the first one with an event answers. The rest are
    // not polled on this call.
    for (Library* library : libraries_) {
        CK_SLOT_ID librarySlot = 0;
        HRESULT hr = library->wrapper->C_WaitForSlotEvent(CKF_DONT_BLOCK, &librarySlot, nullptr);
        if (hr == E_CKR_NO_EVENT)
            continue;
        // Any failure other than no event ends the poll with that failure.
        if (FAILED(hr))
            return hr;
        // Reported as the collection's slot id, like every other slot.
        Slot* slot = nullptr;
        hr = SlotOf(library, librarySlot, &slot);
        if (FAILED(hr))
            return hr;
        *pSlot = slot->id;
        return S_OK;
    }
    return E_CKR_NO_EVENT;
}

// ---- By slot ----

#define VYN_COLL_SLOT(id)                                                                          \
    VYN_COLL_LOCK();                                                                               \
    Slot* slot = FindSlot(id);                                                                     \
    if (slot == nullptr)                                                                           \
        return E_CKR_SLOT_ID_INVALID;                                                              \
    iP11Wrapper* w = slot->library->wrapper

HRESULT CP11Coll::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    // Each slot-level call translates the collection slot id into the owning library's slot id and
    // forwards it. Success codes are normalized by Positive.
    VYN_COLL_SLOT(slotID);
    return Positive(w->C_GetSlotInfo(slot->librarySlot, pInfo));
}

HRESULT CP11Coll::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    VYN_COLL_SLOT(slotID);
    return Positive(w->C_GetTokenInfo(slot->librarySlot, pInfo));
}

HRESULT CP11Coll::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                     CK_ULONG_PTR pulCount) {
    VYN_COLL_SLOT(slotID);
    return Positive(w->C_GetMechanismList(slot->librarySlot, pMechanismList, pulCount));
}

HRESULT CP11Coll::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                     CK_MECHANISM_INFO_PTR pInfo) {
    VYN_COLL_SLOT(slotID);
    return Positive(w->C_GetMechanismInfo(slot->librarySlot, type, pInfo));
}

HRESULT CP11Coll::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                              CK_UTF8CHAR_PTR pLabel) {
    VYN_COLL_SLOT(slotID);
    return Positive(w->C_InitToken(slot->librarySlot, pPin, ulPinLen, pLabel));
}

HRESULT CP11Coll::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    VYN_COLL_SLOT(slotID);
    if (phSession == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    // The record exists before the library call, so the library writes its session handle straight
    // into it. An id is taken only after success, so a failed open consumes none.
    Session* record = new (std::nothrow) Session{slot->library, slot, 0, 0};
    if (record == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr =
        w->C_OpenSession(slot->librarySlot, flags, pApplication, Notify, &record->librarySession);
    if (FAILED(hr)) {
        delete record;
        return hr;
    }
    record->id = NewIds(1);
    // Session records keep their slot so that C_CloseAllSessions can find them.
    sessions_[record->id] = record;
    *phSession = record->id;
    return S_OK;
}

HRESULT CP11Coll::C_CloseAllSessions(CK_SLOT_ID slotID) {
    VYN_COLL_SLOT(slotID);
    // The library closes every session on its slot first; only on success are the matching records
    // dropped. Object records are kept.
    HRESULT hr = w->C_CloseAllSessions(slot->librarySlot);
    if (FAILED(hr))
        return hr;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->slot == slot) {
            delete it->second;
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return S_OK;
}

// ---- By session ----

// Translates hSession; `s` is its record and `w` its library's wrapper.
#define VYN_COLL_SESSION()                                                                         \
    VYN_COLL_LOCK();                                                                               \
    Session* s = FindSession(hSession);                                                            \
    if (s == nullptr)                                                                              \
        return E_CKR_SESSION_HANDLE_INVALID;                                                       \
    iP11Wrapper* w = s->library->wrapper;                                                          \
    const CK_SESSION_HANDLE ls = s->librarySession

// Translates an object handle into `name` (its library handle), or answers
// `status`.
#define VYN_COLL_OBJECT(name, handle, status)                                                      \
    Object* name##Record = FindObject(handle);                                                     \
    if (name##Record == nullptr)                                                                   \
        return status;                                                                             \
    const CK_OBJECT_HANDLE name = name##Record->libraryObject

// Translates hSession and returns the library's answer through Positive.
#define VYN_COLL_FORWARD(call)                                                                     \
    VYN_COLL_SESSION();                                                                            \
    return Positive(w->call)

HRESULT CP11Coll::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    VYN_COLL_FORWARD(C_InitPIN(ls, pPin, ulPinLen));
}

HRESULT CP11Coll::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                           CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    VYN_COLL_FORWARD(C_SetPIN(ls, pOldPin, ulOldLen, pNewPin, ulNewLen));
}

HRESULT CP11Coll::C_CloseSession(CK_SESSION_HANDLE hSession) {
    VYN_COLL_SESSION();
    // The record is removed only once the library has closed the session, so a failed close leaves
    // the handle usable.
    HRESULT hr = w->C_CloseSession(ls);
    if (FAILED(hr))
        return hr;
    // Object handles obtained through the session stay valid.
    sessions_.erase(hSession);
    delete s;
    return S_OK;
}

HRESULT CP11Coll::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    VYN_COLL_FORWARD(C_GetSessionInfo(ls, pInfo));
}

HRESULT CP11Coll::C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG_PTR pulOperationStateLen) {
    VYN_COLL_FORWARD(C_GetOperationState(ls, pOperationState, pulOperationStateLen));
}

HRESULT CP11Coll::C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                      CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                      CK_OBJECT_HANDLE hAuthenticationKey) {
    VYN_COLL_SESSION();
    // Both key handles must be collection object ids. If either is unknown, the call is refused
    // before the library is asked.
    VYN_COLL_OBJECT(encryptionKey, hEncryptionKey, E_CKR_OBJECT_HANDLE_INVALID);
    VYN_COLL_OBJECT(authenticationKey, hAuthenticationKey, E_CKR_OBJECT_HANDLE_INVALID);
    return Positive(w->C_SetOperationState(ls, pOperationState, ulOperationStateLen, encryptionKey,
                                           authenticationKey));
}

HRESULT CP11Coll::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                          CK_ULONG ulPinLen) {
    VYN_COLL_FORWARD(C_Login(ls, userType, pPin, ulPinLen));
}

HRESULT CP11Coll::C_Logout(CK_SESSION_HANDLE hSession) {
    VYN_COLL_FORWARD(C_Logout(ls));
}

// The short names forward to the C_ versions, which take the lock themselves.
HRESULT CP11Coll::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
    return C_Login(hSession, userType, pPin, ulPinLen);
}

HRESULT CP11Coll::Logout(CK_SESSION_HANDLE hSession) {
    return C_Logout(hSession);
}

// ---- Objects ----

HRESULT CP11Coll::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    VYN_COLL_SESSION();
    // Checked before the library call, so no object is created that could not be handed back.
    if (phObject == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE created = 0;
    // The library's new handle is registered under a fresh collection id, and that id is what the
    // caller receives.
    HRESULT hr = w->C_CreateObject(ls, pTemplate, ulCount, &created);
    if (FAILED(hr))
        return hr;
    return AddObject(s, created, phObject);
}

HRESULT CP11Coll::C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phNewObject) {
    VYN_COLL_SESSION();
    VYN_COLL_OBJECT(source, hObject, E_CKR_OBJECT_HANDLE_INVALID);
    if (phNewObject == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE created = 0;
    // The source handle is translated, and the copy gets its own collection id.
    HRESULT hr = w->C_CopyObject(ls, source, pTemplate, ulCount, &created);
    if (FAILED(hr))
        return hr;
    return AddObject(s, created, phNewObject);
}

HRESULT CP11Coll::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VYN_COLL_SESSION();
    VYN_COLL_OBJECT(object, hObject, E_CKR_OBJECT_HANDLE_INVALID);
    HRESULT hr = w->C_DestroyObject(ls, object);
    if (FAILED(hr))
        return hr;
    // The record goes only after the library has destroyed the object, so a failure keeps the
    // handle valid.
    objects_.erase(hObject);
    delete objectRecord;
    return S_OK;
}

HRESULT CP11Coll::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ULONG_PTR pulSize) {
    VYN_COLL_SESSION();
    VYN_COLL_OBJECT(object, hObject, E_CKR_OBJECT_HANDLE_INVALID);
    // Object queries translate the handle and forward the call. Buffer and length handling are
    // left to the library.
    return Positive(w->C_GetObjectSize(ls, object, pulSize));
}

HRESULT CP11Coll::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    VYN_COLL_SESSION();
    VYN_COLL_OBJECT(object, hObject, E_CKR_OBJECT_HANDLE_INVALID);
    return Positive(w->C_GetAttributeValue(ls, object, pTemplate, ulCount));
}

HRESULT CP11Coll::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    VYN_COLL_SESSION();
    VYN_COLL_OBJECT(object, hObject, E_CKR_OBJECT_HANDLE_INVALID);
    return Positive(w->C_SetAttributeValue(ls, object, pTemplate, ulCount));
}

HRESULT CP11Coll::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) {
    // The search template holds attributes, not handles, so it goes to the library unchanged. The
    // results are translated in C_FindObjects.
    VYN_COLL_FORWARD(C_FindObjectsInit(ls, pTemplate, ulCount));
}

HRESULT CP11Coll::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    VYN_COLL_SESSION();
    CK_ULONG found = 0;
    // The library writes its own handles into the caller's buffer. The loop below rewrites them in
    // place.
    HRESULT hr = w->C_FindObjects(ls, phObject, ulMaxObjectCount, &found);
    if (FAILED(hr))
        return hr;
    if (pulObjectCount != nullptr)
        *pulObjectCount = found;
    if (phObject == nullptr)
        return S_OK;
    // The same library object keeps the handle it was first given.
    for (CK_ULONG i = 0; i < found && i < ulMaxObjectCount; ++i) {
        CK_OBJECT_HANDLE id = 0;
        // Linear search over every object record for one with the same library and library handle.
        // Example: a handle found by two separate searches answers the same collection id both
        // times.
        for (const auto& entry : objects_) {
            if (entry.second->library == s->library && entry.second->libraryObject == phObject[i]) {
                id = entry.first;
                break;
            }
        }
        // NewIds starts at 1, so 0 here means the library handle has no record yet.
        if (id == 0) {
            hr = AddObject(s, phObject[i], &id);
            if (FAILED(hr))
                return hr;
        }
        phObject[i] = id;
    }
    return S_OK;
}

HRESULT CP11Coll::C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    VYN_COLL_FORWARD(C_FindObjectsFinal(ls));
}

// ---- Cryptographic operations ----

#define VYN_COLL_KEYED(call, handle)                                                               \
    VYN_COLL_SESSION();                                                                            \
    VYN_COLL_OBJECT(key, handle, E_CKR_OBJECT_HANDLE_INVALID);                                     \
    return Positive(w->call)

HRESULT CP11Coll::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey) {
    // Init calls carry a key and translate it. The later Encrypt, Update and Final calls carry
    // none, because the library session already holds the key.
    VYN_COLL_KEYED(C_EncryptInit(ls, pMechanism, key), hKey);
}

HRESULT CP11Coll::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    // Data and length pointers pass through unchanged, so the library's size-query convention
    // reaches the caller as is.
    VYN_COLL_FORWARD(C_Encrypt(ls, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen));
}

HRESULT CP11Coll::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                  CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    VYN_COLL_FORWARD(C_EncryptUpdate(ls, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}

HRESULT CP11Coll::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                 CK_ULONG_PTR pulLastEncryptedPartLen) {
    VYN_COLL_FORWARD(C_EncryptFinal(ls, pLastEncryptedPart, pulLastEncryptedPartLen));
}

HRESULT CP11Coll::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey) {
    // The decryption key is translated just as the encryption key is in C_EncryptInit.
    VYN_COLL_KEYED(C_DecryptInit(ls, pMechanism, key), hKey);
}

HRESULT CP11Coll::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                            CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                            CK_ULONG_PTR pulDataLen) {
    VYN_COLL_FORWARD(C_Decrypt(ls, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
}

HRESULT CP11Coll::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                  CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                  CK_ULONG_PTR pulPartLen) {
    VYN_COLL_FORWARD(C_DecryptUpdate(ls, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}

HRESULT CP11Coll::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                 CK_ULONG_PTR pulLastPartLen) {
    VYN_COLL_FORWARD(C_DecryptFinal(ls, pLastPart, pulLastPartLen));
}

HRESULT CP11Coll::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    VYN_COLL_FORWARD(C_DigestInit(ls, pMechanism));
}

HRESULT CP11Coll::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    VYN_COLL_FORWARD(C_Digest(ls, pData, ulDataLen, pDigest, pulDigestLen));
}

HRESULT CP11Coll::C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                 CK_ULONG ulPartLen) {
    VYN_COLL_FORWARD(C_DigestUpdate(ls, pPart, ulPartLen));
}

HRESULT CP11Coll::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    // The key to digest is a collection object id and is translated like the init calls' keys.
    VYN_COLL_KEYED(C_DigestKey(ls, key), hKey);
}

HRESULT CP11Coll::C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                CK_ULONG_PTR pulDigestLen) {
    VYN_COLL_FORWARD(C_DigestFinal(ls, pDigest, pulDigestLen));
}

HRESULT CP11Coll::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    VYN_COLL_KEYED(C_SignInit(ls, pMechanism, key), hKey);
}

HRESULT CP11Coll::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    VYN_COLL_FORWARD(C_Sign(ls, pData, ulDataLen, pSignature, pulSignatureLen));
}

HRESULT CP11Coll::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    VYN_COLL_FORWARD(C_SignUpdate(ls, pPart, ulPartLen));
}

HRESULT CP11Coll::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen) {
    VYN_COLL_FORWARD(C_SignFinal(ls, pSignature, pulSignatureLen));
}

HRESULT CP11Coll::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
    VYN_COLL_KEYED(C_VerifyInit(ls, pMechanism, key), hKey);
}

HRESULT CP11Coll::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    VYN_COLL_FORWARD(C_Verify(ls, pData, ulDataLen, pSignature, ulSignatureLen));
}

HRESULT CP11Coll::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                 CK_ULONG ulPartLen) {
    VYN_COLL_FORWARD(C_VerifyUpdate(ls, pPart, ulPartLen));
}

HRESULT CP11Coll::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG ulSignatureLen) {
    VYN_COLL_FORWARD(C_VerifyFinal(ls, pSignature, ulSignatureLen));
}

HRESULT CP11Coll::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    VYN_COLL_SESSION();
    // An unknown wrapping key is reported with the wrapping-key code; an unknown key to wrap gets
    // the object code.
    VYN_COLL_OBJECT(wrappingKey, hWrappingKey, E_CKR_WRAPPING_KEY_HANDLE_INVALID);
    VYN_COLL_OBJECT(key, hKey, E_CKR_OBJECT_HANDLE_INVALID);
    return Positive(w->C_WrapKey(ls, pMechanism, wrappingKey, key, pWrappedKey, pulWrappedKeyLen));
}

HRESULT CP11Coll::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                              CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    VYN_COLL_SESSION();
    // Only the unwrapping key is translated. The unwrapped key gets a fresh collection id.
    VYN_COLL_OBJECT(unwrappingKey, hUnwrappingKey, E_CKR_WRAPPING_KEY_HANDLE_INVALID);
    if (phKey == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE created = 0;
    HRESULT hr = w->C_UnwrapKey(ls, pMechanism, unwrappingKey, pWrappedKey, ulWrappedKeyLen,
                                pTemplate, ulAttributeCount, &created);
    if (FAILED(hr))
        return hr;
    return AddObject(s, created, phKey);
}

HRESULT CP11Coll::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phKey) {
    VYN_COLL_SESSION();
    // Checked before the library call, so no key is generated that could not be handed back.
    if (phKey == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE created = 0;
    HRESULT hr = w->C_GenerateKey(ls, pMechanism, pTemplate, ulCount, &created);
    if (FAILED(hr))
        return hr;
    return AddObject(s, created, phKey);
}

HRESULT CP11Coll::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                    CK_ULONG ulPublicKeyAttributeCount,
                                    CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                    CK_ULONG ulPrivateKeyAttributeCount,
                                    CK_OBJECT_HANDLE_PTR phPublicKey,
                                    CK_OBJECT_HANDLE_PTR phPrivateKey) {
    VYN_COLL_SESSION();
    if (phPublicKey == nullptr || phPrivateKey == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    // Both records are allocated before the library call, so running out of memory cannot leave
    // generated keys without collection ids.
    Object* publicKey = new (std::nothrow) Object{s->library, s->slot, 0, 0};
    Object* privateKey = new (std::nothrow) Object{s->library, s->slot, 0, 0};
    if (publicKey == nullptr || privateKey == nullptr) {
        delete publicKey;
        delete privateKey;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = w->C_GenerateKeyPair(ls, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                      pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                      &publicKey->libraryObject, &privateKey->libraryObject);
    if (FAILED(hr)) {
        delete publicKey;
        delete privateKey;
        return hr;
    }
    // Both ids in one step: the private key's is always the public key's + 1.
    publicKey->id = NewIds(2);
    privateKey->id = publicKey->id + 1;
    objects_[publicKey->id] = publicKey;
    objects_[privateKey->id] = privateKey;
    *phPublicKey = publicKey->id;
    *phPrivateKey = privateKey->id;
    return S_OK;
}

// Random-number calls need no key. They go to the session's library only.
HRESULT CP11Coll::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    VYN_COLL_FORWARD(C_SeedRandom(ls, pSeed, ulSeedLen));
}

HRESULT CP11Coll::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                   CK_ULONG ulRandomLen) {
    VYN_COLL_FORWARD(C_GenerateRandom(ls, RandomData, ulRandomLen));
}

// Cancel and function-status calls reach only the library that owns the session.
HRESULT CP11Coll::C_CancelFunction(CK_SESSION_HANDLE hSession) {
    VYN_COLL_FORWARD(C_CancelFunction(ls));
}

HRESULT CP11Coll::C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                        CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG_PTR pulEncryptedPartLen) {
    // Dual-function updates are forwarded whole. Both operations were set up by their init calls
    // on the same library session.
    VYN_COLL_FORWARD(
        C_DigestEncryptUpdate(ls, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}

HRESULT CP11Coll::C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen) {
    VYN_COLL_FORWARD(
        C_DecryptDigestUpdate(ls, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}

HRESULT CP11Coll::C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen) {
    VYN_COLL_FORWARD(
        C_DecryptVerifyUpdate(ls, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}

HRESULT CP11Coll::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    VYN_COLL_SESSION();
    VYN_COLL_OBJECT(baseKey, hBaseKey, E_CKR_WRAPPING_KEY_HANDLE_INVALID);
    if (phKey == nullptr)
        return E_CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE created = 0;
    HRESULT hr = w->C_DeriveKey(ls, pMechanism, baseKey, pTemplate, ulAttributeCount, &created);
    if (FAILED(hr))
        return hr;
    // The derived key is registered like any other new object. The base key keeps its own id.
    return AddObject(s, created, phKey);
}

HRESULT CP11Coll::C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    VYN_COLL_FORWARD(C_GetFunctionStatus(ls));
}

HRESULT CP11Coll::C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG_PTR pulEncryptedPartLen) {
    VYN_COLL_FORWARD(
        C_SignEncryptUpdate(ls, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}

HRESULT CP11Coll::C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
    // Recover init calls translate their key like the other init calls.
    VYN_COLL_KEYED(C_SignRecoverInit(ls, pMechanism, key), hKey);
}

HRESULT CP11Coll::C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    VYN_COLL_FORWARD(C_SignRecover(ls, pData, ulDataLen, pSignature, pulSignatureLen));
}

HRESULT CP11Coll::C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hKey) {
    VYN_COLL_KEYED(C_VerifyRecoverInit(ls, pMechanism, key), hKey);
}

HRESULT CP11Coll::C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                  CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                  CK_ULONG_PTR pulDataLen) {
    // Forwarded with the library session handle. The recovered data goes straight into the
    // caller's buffer.
    VYN_COLL_FORWARD(C_VerifyRecover(ls, pSignature, ulSignatureLen, pData, pulDataLen));
}
