// The two small records a control file carries: the content record (a
// 16-byte content id and an opaque block of data) and the properties record
// of the encrypted file (product code, content kind and item, creation time,
// policy set, watermark). Both objects are plain value holders read and
// written through iCtlEncoderDecoder; they take no lock.
#pragma once

#include <cstdint>

#include "access/ctlobject.h"
#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/strings.h"
#include "runtime/types.h"

constexpr uint16_t kTagContentId = 0x8090;   // type 3, exactly 1
constexpr uint16_t kTagContentData = 0x8091; // type 5, exactly 1, not empty

constexpr uint16_t kTagPropProductCode = 192;        // text
constexpr uint16_t kTagPropContentKind = 193;        // GUID
constexpr uint16_t kTagPropContentItemId = 194;      // GUID
constexpr uint16_t kTagPropContentItemText = 195;    // text
constexpr uint16_t kTagPropCreationTime = 196;       // 8 bytes, least significant first
constexpr uint16_t kTagPropPolicySet = 197;          // text
constexpr uint16_t kTagPropWatermarkText = 198;      // text
constexpr uint16_t kTagPropWatermarkForced = 0x80C7; // bool, written only when set
constexpr uint16_t kTagPropValue1 = 200;             // u32, always written
constexpr uint16_t kTagPropValue2 = 201;             // u32, always written

// The content kind of a container that holds a secure mail.
inline constexpr GUID kContentKindSecureMail = {
    0x00000F80, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};

struct iCtlContent : public virtual IUnknown {
    virtual HRESULT GetId(GUID* id) = 0;
    virtual HRESULT SetId(const GUID* id) = 0;
    // A copy of the data; 1 (out untouched) when the content is empty.
    virtual HRESULT GetData(CountedString* data) = 0;
    // Replaces the data by a copy; null empties the content.
    virtual HRESULT SetData(CountedString data) = 0;
};

// Getters of texts hand out counted strings (free with CountedStringFree) and
// of ids malloc copies (free with free); an unset property gives 1 and a null
// out. Setters store copies; null unsets; on allocation failure the old value
// stays and E_OUTOFMEMORY is returned.
struct iEncryptedFileProperties : public virtual IUnknown {
    virtual HRESULT GetProductCode(CountedString* text) = 0;
    virtual HRESULT SetProductCode(const WCHAR* text) = 0;
    virtual HRESULT GetContentKind(GUID** kind) = 0;
    virtual HRESULT SetContentKind(const GUID* kind) = 0;
    virtual HRESULT GetContentItemId(GUID** id) = 0;
    virtual HRESULT SetContentItemId(const GUID* id) = 0;
    virtual HRESULT GetContentItemText(CountedString* text) = 0;
    virtual HRESULT SetContentItemText(const WCHAR* text) = 0;
    // The file time (100 ns since 1601); 1 with the out untouched when unset.
    virtual HRESULT GetCreationTime(uint64_t* time) = 0;
    virtual HRESULT SetCreationTime(const uint64_t* time) = 0;
    virtual HRESULT GetPolicySet(CountedString* text) = 0;
    virtual HRESULT SetPolicySet(const WCHAR* text) = 0;
    virtual HRESULT GetWatermarkText(CountedString* text) = 0;
    virtual HRESULT SetWatermarkText(const WCHAR* text) = 0;
    virtual HRESULT GetWatermarkForced(uint32_t* forced) = 0;
    virtual HRESULT SetWatermarkForced(uint32_t forced) = 0;
    virtual HRESULT GetValues(uint32_t* first, uint32_t* second) = 0;
    virtual HRESULT SetValues(uint32_t first, uint32_t second) = 0;
};

// An empty content with one reference; E_INVALIDARG for a null out.
HRESULT CreateCtlContent(iCtlContent** content);

// An empty properties object handed out as IUnknown, iEncryptedFileProperties
// or iCtlEncoderDecoder with one reference; E_NOINTERFACE for any other IID,
// E_INVALIDARG for a null out.
HRESULT CreateEncryptedFileProperties(const IID& iid, void** out);
