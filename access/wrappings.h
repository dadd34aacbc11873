// CWrappings (iCtlWrappings): the ordered list of access wrappings of one
// access file or one container. It creates wrappings of the three kinds,
// finds them by id or position, describes them for the user interface, and
// writes and reads all of them as one tagged record (oldest access first in
// the record, whatever the order in memory).
//
// Collection record: 0x8061 password, 0x8062 certificate, 0x8063 indirect
// wrapping records, each type 6, any number. Reading adds to the list:
// password wrappings first, then certificate, then indirect ones.
//
// The collection does not check for duplicate ids; the access operations do
// before they add.
#pragma once

#include <cstdint>

#include "access/ctlobject.h"
#include "access/wrapping.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"

constexpr uint16_t kTagWrappingPassword = 0x8061;
constexpr uint16_t kTagWrappingCertificate = 0x8062;
constexpr uint16_t kTagWrappingIndirect = 0x8063;

struct iCtlWrappings : public virtual IUnknown {
    virtual uint32_t GetCount() = 0;
    // One access description per wrapping in list order, in a new array the
    // caller frees with FreeAccessInfoArray.
    virtual HRESULT GetInfos(VQCA_AccessInfo** infos, uint32_t* count) = 0;
    // Position 1..count; E_NOTFOUND otherwise. A null out only asks whether
    // the position exists.
    virtual HRESULT GetAt(uint32_t position, iCtlWrapping** wrapping) = 0;
    // The first wrapping with the id and its 1-based position; E_NOTFOUND.
    virtual HRESULT Find(const GUID* id, iCtlWrapping** wrapping, uint32_t* position) = 0;
    // A calloc array of every wrapping with a reference each.
    virtual HRESULT GetAll(iCtlWrapping*** wrappings, uint32_t* count) = 0;
    virtual HRESULT GetIds(IEnumGUID** ids) = 0;
    virtual HRESULT RemoveAt(uint32_t position) = 0;
    virtual HRESULT Add(iCtlWrapping* wrapping) = 0;
    // A new empty wrapping of kind 1, 2 or 4 carrying the collection's label
    // as its description; not added. Other kinds: E_INTERNAL.
    virtual HRESULT CreateWrapping(uint32_t kind, iCtlWrapping** wrapping) = 0;
    virtual HRESULT SetLabel(const WCHAR* text, uint32_t value) = 0;
    virtual HRESULT GetLabel(CountedString* text, uint32_t* value) = 0;
    // Releases every wrapping and item, forgets the label.
    virtual void Clear() = 0;
};

// A new empty collection with one reference; E_INVALIDARG for a null out.
HRESULT CreateWrappings(iCtlWrappings** out);

// The first certificate wrapping (by position) whose certificate names the
// same holder as `certificate` (DER bytes) but is not that very certificate
// (equal bytes, also with one extra trailing NUL on either side, are skipped),
// handed out with a reference. E_NOTFOUND when there is none or the collection
// is empty; E_INVALIDARG for a null argument; the certificate object's failure
// when `certificate` does not decode. A stored certificate that does not
// decode names no holder.
HRESULT FindWrappingForSameHolder(iCtlWrappings* wrappings, CountedString certificate,
                                  iCtlWrapping** wrapping);
