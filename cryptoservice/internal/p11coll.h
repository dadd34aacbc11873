// Any number of loaded PKCS #11 libraries merged into one PKCS #11 view
// (CP11Coll, interface iP11Collection). The operations are the PKCS #11
// functions under their standard names, but every slot id, session handle and
// object handle crossing the interface is the collection's own: three ordered
// maps lead from those ids to records naming the library and the library's own
// id, translated on the way in and registered on the way out.
//
// Ids come from one process-wide unsigned 64-bit counter shared by all three
// kinds and all collections, so an id is never handed out twice in a process
// and 0 (CK_INVALID_HANDLE) is never one. C_Finalize forgets every id but
// keeps the libraries; the next C_Initialize registers their slots again under
// new ids, and the old ones are answered as invalid.
//
// Every operation holds the collection's recursive lock, so the maps stay
// whole when several threads share a collection; each library's calls are
// serialised again by its wrapper. Lock order: the collection, then a wrapper.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>
#include <list>
#include <map>

#include "cryptoservice/internal/p11wrap.h"

struct iP11Collection : public virtual iP11Functions {
    // Adds a library (one reference to wrapper is taken). When the collection
    // is initialised, the library's slots are registered at once; a failure
    // then leaves the library out. The same path or wrapper may be added twice.
    virtual HRESULT AddLibrary(iP11Wrapper* wrapper, const WCHAR* path) = 0;
    // Drops the first library of that exact path (case-sensitive) with its
    // slots, sessions and objects, finalising it when the collection is
    // initialised. E_NOTFOUND when no library has the path.
    virtual HRESULT RemoveLibrary(const WCHAR* path) = 0;
    // The libraries in order: heap copies of the paths (free each and the
    // array) and the wrappers with one reference each; either array may be
    // refused with a null out. E_INVALIDARG for a null count.
    virtual HRESULT GetLibraries(WCHAR*** paths, iP11Wrapper*** wrappers, uint32_t* count) = 0;
    // The wrapper serving a slot, with a reference.
    virtual HRESULT GetSlotWrapper(CK_SLOT_ID slotId, iP11Wrapper** wrapper) = 0;
    // The state of a fresh session on the slot (whether the token is logged in).
    virtual HRESULT GetSlotSessionInfo(CK_SLOT_ID slotId, CK_SESSION_INFO_PTR pInfo) = 0;
    // C_Login and C_Logout under the names the token code uses.
    virtual HRESULT Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                          CK_ULONG ulPinLen) = 0;
    virtual HRESULT Logout(CK_SESSION_HANDLE hSession) = 0;
};

// A new, empty collection with one reference. E_INVALIDARG for a null out.
HRESULT CreateP11Collection(iP11Collection** collection);

// The process-wide collection: nothing in the system creates it; it is offered
// for tools that want one collection shared by every caller.
HRESULT CreateGlobalP11Collection();
// With a reference added. E_INVALIDARG for a null out, E_NOT_INITIALIZED
// when there is none.
HRESULT GetGlobalP11Collection(iP11Collection** collection);
void ReleaseGlobalP11Collection();

// Sets the process-wide id counter (the next id is value + 1). For tests.
void SetP11IdCounterForTesting(uint64_t value);

class CP11Coll : public CLockerCriticalSection,
                 public virtual CVQInternalComRootTpl<CP11Coll>,
                 public virtual iP11Collection {
public:
    CP11Coll() = default;
    ~CP11Coll() override;

    VQ_COM_ROOT_IUNKNOWN(CP11Coll)
    VQ_INTERFACE_MAP_BEGIN(iP11Collection)
    VQ_INTERFACE_ENTRY(iP11Collection)
    VQ_INTERFACE_MAP_END()

    HRESULT AddLibrary(iP11Wrapper* wrapper, const WCHAR* path) override;
    HRESULT RemoveLibrary(const WCHAR* path) override;
    HRESULT GetLibraries(WCHAR*** paths, iP11Wrapper*** wrappers, uint32_t* count) override;
    HRESULT GetSlotWrapper(CK_SLOT_ID slotId, iP11Wrapper** wrapper) override;
    HRESULT GetSlotSessionInfo(CK_SLOT_ID slotId, CK_SESSION_INFO_PTR pInfo) override;
    HRESULT Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                  CK_ULONG ulPinLen) override;
    HRESULT Logout(CK_SESSION_HANDLE hSession) override;
    VYN_P11_OPERATIONS(override)

    // ---- For tests ----
    size_t slotCount() const { return slots_.size(); }
    size_t sessionCount() const { return sessions_.size(); }
    size_t objectCount() const { return objects_.size(); }

private:
    struct Library {
        iP11Wrapper* wrapper;
        WCHAR* path;
    };
    struct Slot {
        Library* library;
        CK_SLOT_ID librarySlot;
        CK_SLOT_ID id;
    };
    struct Session {
        Library* library;
        Slot* slot;
        CK_SESSION_HANDLE librarySession;
        CK_SESSION_HANDLE id;
    };
    struct Object {
        Library* library;
        Slot* slot;
        CK_OBJECT_HANDLE libraryObject;
        CK_OBJECT_HANDLE id;
    };

    HRESULT RegisterSlots(Library* library);
    HRESULT DropLibrary(Library* library);
    // The record of a slot that the library reports, made when none exists.
    HRESULT SlotOf(Library* library, CK_SLOT_ID librarySlot, Slot** slot);
    Slot* FindSlot(CK_SLOT_ID id) const;
    Session* FindSession(CK_SESSION_HANDLE id) const;
    Object* FindObject(CK_OBJECT_HANDLE id) const;
    // Registers a new object record for a library handle obtained through a
    // session, and answers its id.
    HRESULT AddObject(const Session* session, CK_OBJECT_HANDLE libraryObject, CK_OBJECT_HANDLE* id);

    uint32_t initialised_ = 0;
    std::list<Library*> libraries_;
    std::map<CK_SLOT_ID, Slot*> slots_;
    std::map<CK_SESSION_HANDLE, Session*> sessions_;
    std::map<CK_OBJECT_HANDLE, Object*> objects_;
};
