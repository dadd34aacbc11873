// The rescue control: for each rescue access of an access file or control
// file, the rescue password enciphered under the key the file's accesses
// wrap, with the IV it was enciphered under. The record holds at most one
// entry (tag 160 admits one occurrence); encoding more fails with the
// codec's too-many status. Entry buffers are wiped when dropped.
#pragma once

#include <cstdint>

#include "access/ctlobject.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"
#include "runtime/types.h"

constexpr uint16_t kTagSosEntry = 160;   // type 6, 0..1 (no must-understand bit)
constexpr uint16_t kTagSosId = 0x80A5;   // type 3, exactly 1
constexpr uint16_t kTagSosData = 0x80A7; // type 5, exactly 1, not empty
constexpr uint16_t kTagSosIv = 0x80A6;   // type 5, 0..1

struct iCtlSos : public virtual IUnknown {
    // Appends an entry with copies of iv (may be null) and data.
    virtual HRESULT AddEntry(const GUID* id, CountedString iv, CountedString data) = 0;
    // The 1-based position of the first entry with that id, 0 when none. The
    // outputs (optional) get copies; iv only when the entry has one.
    virtual uint32_t FindEntry(const GUID* id, CountedString* iv, CountedString* data) = 0;
    virtual uint32_t GetCount() = 0;
    // 1-based; every output optional; E_NOTFOUND beyond the last entry.
    virtual HRESULT GetAt(uint32_t index, GUID* id, CountedString* iv, CountedString* data) = 0;
    virtual HRESULT RemoveAt(uint32_t index) = 0;
};

// An empty rescue control with one reference; E_INVALIDARG for a null out.
HRESULT CreateCtlSos(iCtlSos** sos);
