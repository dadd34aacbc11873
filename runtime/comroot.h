// Object model: every component of the system is a reference-counted object
// reached only through interfaces, each interface named by a GUID. This module
// holds the interface root IUnknown, the object-root templates that give a
// component class its one atomic reference count and its lookup of interfaces
// by identifier, the macros with which a class declares its interface map, and
// the GUID enumerator. The identifiers themselves are in runtime/interfaces.h.
//
// Writing a component class T:
//
//   class CThing : public virtual CVQInternalComRootTpl<CThing>, public virtual iThing {
//   public:
//       VQ_COM_ROOT_IUNKNOWN(CThing)
//       VQ_INTERFACE_MAP_BEGIN(iThing)
//           VQ_INTERFACE_ENTRY(iThing)
//       VQ_INTERFACE_MAP_END()
//       ... iThing's operations ...
//   };
//
// CVQInternalComRootTpl<CThing>::CreateInstance(IID_iThing, &out) then makes
// one and hands out the only reference. A class whose constructor or destructor
// is not public befriends CVQInternalComRootTpl<T>. A class that must outlive
// its last reference for a while (a Qt object handed to deleteLater) writes its
// own Release over the root's m_refCount instead of forwarding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "runtime/types.h"

static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes without padding");

// Identifiers are equal only when all 16 bytes are; compared as two 64-bit words
// because this runs on every interface hand-over.
inline bool IsEqualIID(const IID& a, const IID& b) {
    uint64_t wa[2], wb[2];
    memcpy(wa, &a, sizeof wa);
    memcpy(wb, &b, sizeof wb);
    return ((wa[0] ^ wb[0]) | (wa[1] ^ wb[1])) == 0;
}

// The all-zero identifier names no interface: a lookup with it answers the
// implementing object itself.
inline bool IsNullIID(const IID& iid) {
    uint64_t w[2];
    memcpy(w, &iid, sizeof w);
    return (w[0] | w[1]) == 0;
}

// The root of every interface. An interface that several of an object's
// interfaces share derives from it as a virtual base, so that the object has
// one IUnknown part.
struct IUnknown {
    // On success *out holds a pointer that carries one reference. It points at
    // the asked interface: convert it back to exactly that type, never straight
    // to IUnknown* (interfaces share IUnknown as a virtual base, so the two
    // addresses differ).
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    // The count after the change; Release gives 0 when it destroyed the object.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual ~IUnknown() {}
};

// Holds one reference of an interface pointer and releases it when dropped.
// `p` stays public so that calls taking a T** or handing the pointer on read
// plainly; out()/put() release what was held before giving the slot.
template <class T> struct ComRef {
    T* p = nullptr;
    ComRef() = default;
    explicit ComRef(T* pointer) : p(pointer) {}
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : p(other.p) { other.p = nullptr; }
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            reset();
            p = other.p;
            other.p = nullptr;
        }
        return *this;
    }
    ~ComRef() { reset(); }
    // Releases what was held and takes over pointer's reference.
    void reset(T* pointer = nullptr) {
        if (p != nullptr)
            p->Release();
        p = pointer;
    }
    T** out() {
        reset();
        return &p;
    }
    T** put() { return out(); }
    T* get() const { return p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    T* detach() {
        T* held = p;
        p = nullptr;
        return held;
    }
};

// The reference count of an object of class T. A virtual base, so that an object
// has exactly one count however many interfaces it has.
template <class T> class CVQCountRefRootTpl {
public:
    virtual ~CVQCountRefRootTpl() {}
    CVQCountRefRootTpl(const CVQCountRefRootTpl&) = delete;
    CVQCountRefRootTpl& operator=(const CVQCountRefRootTpl&) = delete;

protected:
    CVQCountRefRootTpl() = default;

    // Never tested for underflow: a caller releases only references it holds.
    std::atomic<uint32_t> m_refCount{0};
};

// The object root of class T: reference counting and the interface lookup
// frame. T supplies InternalQueryInterface (its interface map) and forwards
// IUnknown's three operations here (VQ_COM_ROOT_IUNKNOWN).
template <class T> class CVQInternalComRootTpl : protected virtual CVQCountRefRootTpl<T> {
public:
    virtual ~CVQInternalComRootTpl() {}

    // The lookup: on success *out holds a pointer without a reference. The
    // all-zero identifier gives the T object itself, not an interface.
    virtual HRESULT InternalQueryInterface(const IID& iid, void** out) = 0;

    uint32_t AddRef() { return this->m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    uint32_t Release() {
        // acq_rel: every use of the object by other threads happens before the
        // destruction on the thread that drops the last reference.
        uint32_t count = this->m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count != 0)
            return count;
        delete this; // virtual: runs the most-derived destructor
        return 0;
    }

    HRESULT QueryInterface(const IID& iid, void** out) {
        if (out == nullptr)
            return E_INVALIDARG;
        HRESULT hr = InternalQueryInterface(iid, out);
        if (SUCCEEDED(hr))
            AddRef();
        return hr;
    }

    // Makes a new T and hands out its iid interface with the only reference.
    // E_INVALIDARG for a null out (nothing allocated), E_OUTOFMEMORY, or the
    // lookup's failure (the new object is destroyed again and *out is null).
    static HRESULT CreateInstance(const IID& iid, void** out) {
        if (out == nullptr)
            return E_INVALIDARG;
        *out = nullptr;
        T* object = new (std::nothrow) T();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = object->InternalQueryInterface(iid, out);
        if (FAILED(hr)) {
            *out = nullptr;
            delete object;
            return hr;
        }
        object->CVQInternalComRootTpl<T>::AddRef();
        return S_OK;
    }

protected:
    CVQInternalComRootTpl() = default;
};

// IUnknown's operations in component class T, forwarded to the root whose
// template argument is T (for a class derived from a component class, the root's).
#define VQ_COM_ROOT_IUNKNOWN(T)                                                                    \
    uint32_t AddRef() override {                                                                   \
        return CVQInternalComRootTpl<T>::AddRef();                                                 \
    }                                                                                              \
    uint32_t Release() override {                                                                  \
        return CVQInternalComRootTpl<T>::Release();                                                \
    }                                                                                              \
    HRESULT QueryInterface(const IID& iid, void** out) override {                                  \
        return CVQInternalComRootTpl<T>::QueryInterface(iid, out);                                 \
    }

// The interface map: defines InternalQueryInterface. The null out, the all-zero
// identifier and IUnknown are answered first; IUnknown through the interface
// `UnknownVia`, which fixes the one IUnknown part an object answers when it has
// several (interfaces that derive from IUnknown directly).
#define VQ_INTERFACE_MAP_BEGIN(UnknownVia)                                                         \
    HRESULT InternalQueryInterface(const IID& iid, void** out) override {                          \
        if (out == nullptr)                                                                        \
            return E_INVALIDARG;                                                                   \
        if (IsNullIID(iid)) {                                                                      \
            *out = this;                                                                           \
            return S_OK;                                                                           \
        }                                                                                          \
        if (IsEqualIID(iid, IID_IUnknown)) {                                                       \
            *out = static_cast<IUnknown*>(static_cast<UnknownVia*>(this));                         \
            return S_OK;                                                                           \
        }

// One answered interface, named by IID_<Interface> of runtime/interfaces.h.
#define VQ_INTERFACE_ENTRY(Interface) VQ_INTERFACE_ENTRY_IID(IID_##Interface, Interface)

// One answered interface under an identifier constant of another name.
#define VQ_INTERFACE_ENTRY_IID(iidConstant, Interface)                                             \
    if (IsEqualIID(iid, iidConstant)) {                                                            \
        *out = static_cast<Interface*>(this);                                                      \
        return S_OK;                                                                               \
    }

#define VQ_INTERFACE_MAP_END()                                                                     \
    *out = nullptr;                                                                                \
    return E_NOINTERFACE;                                                                          \
    }

// An enumerator of GUIDs after the published enumerator pattern.
struct IEnumGUID : public virtual IUnknown {
    // Fills array[0..wanted) with the next GUIDs, all-zero where none is left.
    // S_OK when all wanted were handed out, S_FALSE when fewer, E_INVALIDARG
    // for a null array. fetched may be null.
    virtual HRESULT Next(uint32_t wanted, GUID* array, uint32_t* fetched) = 0;
    // S_OK when count GUIDs were skipped, S_FALSE when the end came first.
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    // A new enumerator over its own copy of the same GUIDs, at the first one.
    virtual HRESULT Clone(IEnumGUID** out) = 0;
};

// An enumerator over a private copy of guids[0..count), handed out with the
// only reference. S_OK, E_OUTOFMEMORY, or E_INVALIDARG for a null out or a null
// guids with a count; on failure no object survives and *out (if any) is null.
HRESULT CreateGuidEnumerator(const GUID* guids, uint32_t count, IEnumGUID** out);
