// Scope holders the personal-access modules share: counted strings (wiped
// before they are freed when they may hold secrets), heap texts, registry
// keys and crypto-service key handles, each released on every path.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdlib>

#include "config/registry.h"
#include "crypto/memory.h"
#include "crypto/servicerecords.h"
#include "runtime/strings.h"

namespace personal {

// Owns one CountedString, and with wipe set its bytes are overwritten before the free. Copying is
// deleted so that exactly one holder frees a given string.
struct Counted {
    CountedString p = nullptr;
    bool wipe = false;
    Counted() = default;
    explicit Counted(bool wipeIt) : wipe(wipeIt) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { reset(); }
    // Wipes the held string when asked to and frees it, then takes ownership of value. reset()
    // with no argument just empties the holder.
    void reset(CountedString value = nullptr) {
        if (p != nullptr && wipe)
            WipeBuffer(p, CountedStringByteLen(p));
        CountedStringFree(p);
        p = value;
    }
    // Empties the holder before handing out its address, so a function that writes a new string
    // into a reused holder does not leak the old one.
    CountedString* out() {
        reset();
        return &p;
    }
    // Gives up ownership: the caller must now free the string, and the destructor finds null.
    CountedString detach() {
        CountedString held = p;
        p = nullptr;
        return held;
    }
    uint32_t size() const { return CountedStringByteLen(p); }
    const BYTE* bytes() const { return reinterpret_cast<const BYTE*>(p); }
};

// The same ownership pattern for a malloc'ed wide string: it is freed when the holder goes and
// again before out() hands the address on.
struct Heap {
    WCHAR* p = nullptr;
    Heap() = default;
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    ~Heap() { free(p); }
    WCHAR** out() {
        free(p);
        p = nullptr;
        return &p;
    }
    WCHAR* detach() {
        WCHAR* held = p;
        p = nullptr;
        return held;
    }
};

struct RegKey {
    RegKeyHandle h = 0;
    // The handle is initialised in the constructor, so the destructor's close works on a prepared
    // handle even when no open succeeded.
    RegKey() { RegKeyInit(&h); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { RegKeyClose(&h); }
};

// A key handle the service drops when the holder goes, unless detached.
struct ServiceKey {
    IVQCA* service;
    KEY_HANDLE handle = 0;
    explicit ServiceKey(IVQCA* s) : service(s) {}
    ServiceKey(const ServiceKey&) = delete;
    ServiceKey& operator=(const ServiceKey&) = delete;
    // Releases only a non-zero handle with a service present, so a detached or never-filled holder
    // releases nothing.
    ~ServiceKey() {
        if (handle != 0 && service != nullptr)
            service->ReleaseKey(handle);
    }
    KEY_HANDLE detach() {
        KEY_HANDLE held = handle;
        handle = 0;
        return held;
    }
};

// The record starts zeroed and is cleared on scope exit, so whatever a call filled in is released
// on every path; AccessInfo below does the same for its record.
struct KeyInfo {
    KeyInfoRecord r{};
    KeyInfo() = default;
    KeyInfo(const KeyInfo&) = delete;
    KeyInfo& operator=(const KeyInfo&) = delete;
    ~KeyInfo() { ClearKeyInfo(&r); }
};

struct AccessInfo {
    VQCA_AccessInfo r{};
    AccessInfo() = default;
    AccessInfo(const AccessInfo&) = delete;
    AccessInfo& operator=(const AccessInfo&) = delete;
    ~AccessInfo() { ClearAccessInfo(&r); }
};

} // namespace personal
