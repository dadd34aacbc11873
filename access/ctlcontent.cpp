// The content record and the properties record of an encrypted file.
#include "access/ctlcontent.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "access/internal/recordutil.h"
#include "storage/record.h"

using namespace accessrec;

namespace {

// Schema of the content record: the id and the data, each entered with both counts 1, which
// matches the header's "exactly 1". The all-zero entry closes the list.
const RecordSchemaEntry kContentSchema[] = {
    {kTagContentId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagContentData, 0, RECORD_TYPE_BINARY5, 1, 1},
    {0, 0, 0, 0, 0},
};

// Every property entry has counts 0 and 1, so each tag is optional and appears at most once.
// Decode depends on this when it treats E_NOTFOUND as "unset".
const RecordSchemaEntry kPropsSchema[] = {
    {kTagPropProductCode, 0, RECORD_TYPE_STRING, 0, 1},
    {kTagPropContentKind, 0, RECORD_TYPE_GUID, 0, 1},
    {kTagPropContentItemId, 0, RECORD_TYPE_GUID, 0, 1},
    {kTagPropContentItemText, 0, RECORD_TYPE_STRING, 0, 1},
    {kTagPropCreationTime, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagPropPolicySet, 0, RECORD_TYPE_STRING, 0, 1},
    {kTagPropWatermarkText, 0, RECORD_TYPE_STRING, 0, 1},
    {kTagPropWatermarkForced, 0, RECORD_TYPE_BOOL, 0, 1},
    {kTagPropValue1, 0, RECORD_TYPE_DWORD, 0, 1},
    {kTagPropValue2, 0, RECORD_TYPE_DWORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// Holds one id and an owned copy of the data. Encode writes nothing while the data is null, and
// Decode refuses a record whose data is empty. SetItem and GetItem are stubs, because this object
// has no item slots.
class CCtlContent : public virtual CVQInternalComRootTpl<CCtlContent>,
                    public virtual iCtlContent,
                    public virtual iCtlEncoderDecoder,
                    public virtual iCtlObject {
public:
    VQ_COM_ROOT_IUNKNOWN(CCtlContent)
    VQ_INTERFACE_MAP_BEGIN(iCtlContent)
    VQ_INTERFACE_ENTRY(iCtlContent)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_ENTRY(iCtlObject)
    VQ_INTERFACE_MAP_END()

    ~CCtlContent() override { Empty(); }

    HRESULT GetId(GUID* id) override {
        if (id == nullptr)
            return E_INVALIDARG;
        *id = id_;
        return S_OK;
    }
    HRESULT SetId(const GUID* id) override {
        if (id == nullptr)
            return E_INVALIDARG;
        id_ = *id;
        return S_OK;
    }
    // When the content is empty, this returns S_FALSE and leaves *data as it was. Otherwise the
    // caller gets a fresh copy that it owns.
    HRESULT GetData(CountedString* data) override {
        if (data == nullptr)
            return E_INVALIDARG;
        if (data_ == nullptr)
            return S_FALSE;
        CountedString copy = CopyCountedBytes(data_);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *data = copy;
        return S_OK;
    }
    // The copy is made before the old buffer is touched. On E_OUTOFMEMORY the old data stays. A
    // null argument empties the content.
    HRESULT SetData(CountedString data) override {
        CountedString copy = nullptr;
        if (data != nullptr) {
            copy = CopyCountedBytes(data);
            if (copy == nullptr)
                return E_OUTOFMEMORY;
        }
        // The old buffer goes through WipeCountedString only after the new copy exists.
        WipeCountedString(data_);
        data_ = copy;
        return S_OK;
    }

    // The outputs are cleared first. An empty content returns S_OK with null bytes and size 0,
    // which means no record at all. The id is written even when it is the all-zero GUID.
    HRESULT Encode(BYTE** bytes, uint32_t* size) override {
        if (bytes == nullptr || size == nullptr)
            return E_INVALIDARG;
        *bytes = nullptr;
        *size = 0;
        if (data_ == nullptr)
            return S_OK;
        RecordHolder writer;
        HRESULT hr = writer.Create(RECORD_MODE_WRITE, kContentSchema);
        if (SUCCEEDED(hr))
            hr = RecordPutGuid(writer.get(), kTagContentId, &id_);
        if (SUCCEEDED(hr))
            hr =
                RecordPutBinary5(writer.get(), kTagContentData, data_, CountedStringByteLen(data_));
        if (FAILED(hr))
            return hr;
        return HandOutFinished(writer.get(), bytes, size);
    }

    // Empty runs first, so any failure below leaves the object empty rather than holding its
    // previous values. The id and data are stored only after every read and check has passed.
    HRESULT Decode(const BYTE* bytes, uint32_t size) override {
        Empty();
        RecordHolder reader;
        HRESULT hr = reader.Create(RECORD_MODE_READ, kContentSchema);
        if (SUCCEEDED(hr))
            hr = RecordParse(reader.get(), bytes, size);
        GUID id = {};
        if (SUCCEEDED(hr))
            hr = RecordGetGuid(reader.get(), kTagContentId, 1, &id);
        const BYTE* data = nullptr;
        uint32_t dataSize = 0;
        if (SUCCEEDED(hr))
            hr = RecordGetBinary5(reader.get(), kTagContentData, 1, &data, &dataSize);
        // A data tag of zero bytes is rejected as E_INVALID_DATA. It is not taken as an empty
        // content.
        if (SUCCEEDED(hr) && dataSize == 0)
            hr = E_INVALID_DATA;
        if (FAILED(hr))
            return hr;
        // The bytes from the reader are copied into a counted string that this object owns.
        data_ = CountedStringAllocBytes(data, dataSize);
        if (data_ == nullptr)
            return E_OUTOFMEMORY;
        id_ = id;
        return S_OK;
    }

    // The copy is built through the factory and the set methods, so it gets its own copies of the
    // id and data. The factory's reference is always released, and a successful QueryInterface
    // leaves the caller the only reference. *out was cleared at the start.
    HRESULT Clone(IUnknown** out) override {
        if (out == nullptr)
            return E_INVALIDARG;
        *out = nullptr;
        iCtlContent* copy = nullptr;
        HRESULT hr = CreateCtlContent(&copy);
        if (SUCCEEDED(hr))
            hr = copy->SetId(&id_);
        if (SUCCEEDED(hr))
            hr = copy->SetData(data_);
        if (SUCCEEDED(hr))
            hr = copy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
        if (copy != nullptr)
            copy->Release();
        return hr;
    }
    // There are no item slots: a stored object is ignored and every index reads back as null.
    void SetItem(uint32_t, IUnknown*) override {}
    IUnknown* GetItem(uint32_t) override { return nullptr; }

private:
    // Resets the id to the all-zero GUID as well as wiping the data. Both the destructor and
    // Decode use it.
    void Empty() {
        WipeCountedString(data_);
        data_ = nullptr;
        id_ = GUID{};
    }

    CountedString data_ = nullptr; // owned; null when empty
    GUID id_ = {};
};

// Text and id property helpers: a copy for the caller, or 1 and null.
HRESULT GetText(CountedString value, CountedString* out) {
    // A null out is E_INVALIDARG. *out is cleared before anything else, so the caller sees null on
    // S_FALSE and on E_OUTOFMEMORY.
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (value == nullptr)
        return S_FALSE;
    *out = CountedStringAllocLen(value, CountedStringLen(value));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The new copy is made before the old string is freed. An allocation failure keeps the old value,
// and a null text unsets the property.
HRESULT SetText(CountedString* field, const WCHAR* text) {
    CountedString copy = nullptr;
    if (text != nullptr) {
        copy = CountedStringDup(text);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
    }
    CountedStringFree(*field);
    *field = copy;
    return S_OK;
}

// The caller receives a malloc copy and must release it with free. An unset id gives S_FALSE and a
// null out.
HRESULT GetGuid(const GUID* value, GUID** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (value == nullptr)
        return S_FALSE;
    *out = static_cast<GUID*>(malloc(sizeof(GUID)));
    if (*out == nullptr)
        return E_OUTOFMEMORY;
    **out = *value;
    return S_OK;
}

// Follows the same order as SetText. With a null value nothing is allocated, so the call cannot
// fail and only frees the old id.
HRESULT SetGuid(GUID** field, const GUID* value) {
    GUID* copy = nullptr;
    if (value != nullptr) {
        copy = static_cast<GUID*>(malloc(sizeof(GUID)));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *copy = *value;
    }
    free(*field);
    *field = copy;
    return S_OK;
}

// For each optional property, null means unset: four counted strings, two GUID pointers and a
// pointer to the creation time. The watermark flag and the two values are plain numbers that
// default to 0.
class CCtlEncFileProps : public virtual CVQInternalComRootTpl<CCtlEncFileProps>,
                         public virtual iEncryptedFileProperties,
                         public virtual iCtlEncoderDecoder {
public:
    VQ_COM_ROOT_IUNKNOWN(CCtlEncFileProps)
    VQ_INTERFACE_MAP_BEGIN(iEncryptedFileProperties)
    VQ_INTERFACE_ENTRY(iEncryptedFileProperties)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_MAP_END()

    ~CCtlEncFileProps() override { Clear(); }

    // Texts lists the four text fields, so the loop releases all of them. The ids and the time are
    // freed separately, and the numbers are zeroed.
    void Clear() {
        for (CountedString* text : Texts()) {
            CountedStringFree(*text);
            *text = nullptr;
        }
        free(contentKind_);
        free(contentItemId_);
        free(creationTime_);
        contentKind_ = contentItemId_ = nullptr;
        creationTime_ = nullptr;
        watermarkForced_ = value1_ = value2_ = 0;
    }

    HRESULT GetProductCode(CountedString* text) override { return GetText(productCode_, text); }
    HRESULT SetProductCode(const WCHAR* text) override { return SetText(&productCode_, text); }
    HRESULT GetContentKind(GUID** kind) override { return GetGuid(contentKind_, kind); }
    HRESULT SetContentKind(const GUID* kind) override { return SetGuid(&contentKind_, kind); }
    HRESULT GetContentItemId(GUID** id) override { return GetGuid(contentItemId_, id); }
    HRESULT SetContentItemId(const GUID* id) override { return SetGuid(&contentItemId_, id); }
    HRESULT GetContentItemText(CountedString* text) override {
        return GetText(contentItemText_, text);
    }
    HRESULT SetContentItemText(const WCHAR* text) override {
        return SetText(&contentItemText_, text);
    }
    // Unlike the text and id getters, an unset time leaves *time untouched instead of writing a
    // null.
    HRESULT GetCreationTime(uint64_t* time) override {
        if (time == nullptr)
            return E_INVALIDARG;
        if (creationTime_ == nullptr)
            return S_FALSE;
        *time = *creationTime_;
        return S_OK;
    }
    // A heap copy is allocated before the old one is freed, so E_OUTOFMEMORY keeps the previous
    // time. Null unsets it.
    HRESULT SetCreationTime(const uint64_t* time) override {
        uint64_t* copy = nullptr;
        if (time != nullptr) {
            copy = static_cast<uint64_t*>(malloc(sizeof(uint64_t)));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
            *copy = *time;
        }
        free(creationTime_);
        creationTime_ = copy;
        return S_OK;
    }
    HRESULT GetPolicySet(CountedString* text) override { return GetText(policySet_, text); }
    HRESULT SetPolicySet(const WCHAR* text) override { return SetText(&policySet_, text); }
    HRESULT GetWatermarkText(CountedString* text) override { return GetText(watermarkText_, text); }
    HRESULT SetWatermarkText(const WCHAR* text) override { return SetText(&watermarkText_, text); }
    // Any number is stored as given. Encode only checks it for nonzero.
    HRESULT GetWatermarkForced(uint32_t* forced) override {
        if (forced == nullptr)
            return E_INVALIDARG;
        *forced = watermarkForced_;
        return S_OK;
    }
    HRESULT SetWatermarkForced(uint32_t forced) override {
        watermarkForced_ = forced;
        return S_OK;
    }
    // Either out may be null. Only the non-null ones are written.
    HRESULT GetValues(uint32_t* first, uint32_t* second) override {
        if (first != nullptr)
            *first = value1_;
        if (second != nullptr)
            *second = value2_;
        return S_OK;
    }
    HRESULT SetValues(uint32_t first, uint32_t second) override {
        value1_ = first;
        value2_ = second;
        return S_OK;
    }

    HRESULT Encode(BYTE** bytes, uint32_t* size) override;
    HRESULT Decode(const BYTE* bytes, uint32_t size) override;

private:
    // Pairs a record tag with the field that Decode fills from it.
    struct TextTag {
        uint16_t tag;
        CountedString* field;
    };
    // The four text fields gathered for Clear. The order matters only to keep the list complete.
    std::array<CountedString*, 4> Texts() {
        return {&productCode_, &contentItemText_, &policySet_, &watermarkText_};
    }

    CountedString productCode_ = nullptr;
    GUID* contentKind_ = nullptr;
    GUID* contentItemId_ = nullptr;
    CountedString contentItemText_ = nullptr;
    uint64_t* creationTime_ = nullptr;
    CountedString policySet_ = nullptr;
    CountedString watermarkText_ = nullptr;
    uint32_t watermarkForced_ = 0;
    uint32_t value1_ = 0;
    uint32_t value2_ = 0;
};

// An unset text writes no tag. The length passed is CountedStringLen of the text.
HRESULT PutText(TaggedRecord* writer, uint16_t tag, CountedString text) {
    if (text == nullptr)
        return S_OK;
    return RecordPutString(writer, tag, text, CountedStringLen(text));
}

// Optional properties are written only when set. The flag is written only when nonzero, and Value1
// and Value2 are written every time. The first failure stops the writing and is returned.
HRESULT CCtlEncFileProps::Encode(BYTE** bytes, uint32_t* size) {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    RecordHolder writer;
    HRESULT hr = writer.Create(RECORD_MODE_WRITE, kPropsSchema);
    TaggedRecord* w = writer.get();
    if (SUCCEEDED(hr))
        hr = PutText(w, kTagPropProductCode, productCode_);
    if (SUCCEEDED(hr) && contentKind_ != nullptr)
        hr = RecordPutGuid(w, kTagPropContentKind, contentKind_);
    if (SUCCEEDED(hr) && contentItemId_ != nullptr)
        hr = RecordPutGuid(w, kTagPropContentItemId, contentItemId_);
    if (SUCCEEDED(hr))
        hr = PutText(w, kTagPropContentItemText, contentItemText_);
    // The time is stored as 8 bytes, least significant first. For example, 0x0102030405060708
    // becomes 08 07 06 05 04 03 02 01.
    if (SUCCEEDED(hr) && creationTime_ != nullptr) {
        BYTE time[8];
        for (int i = 0; i < 8; ++i)
            time[i] = static_cast<BYTE>(*creationTime_ >> (8 * i));
        hr = RecordPutBinary5(w, kTagPropCreationTime, time, sizeof(time));
    }
    if (SUCCEEDED(hr))
        hr = PutText(w, kTagPropPolicySet, policySet_);
    if (SUCCEEDED(hr))
        hr = PutText(w, kTagPropWatermarkText, watermarkText_);
    // Any nonzero flag is written as TRUE. A zero flag writes no tag, and Decode then keeps
    // whatever flag the object already had.
    if (SUCCEEDED(hr) && watermarkForced_ != 0)
        hr = RecordPutBool(w, kTagPropWatermarkForced, TRUE);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(w, kTagPropValue1, value1_);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(w, kTagPropValue2, value2_);
    if (FAILED(hr))
        return hr;
    return HandOutFinished(w, bytes, size);
}

// Clear is not called. Each text, id and the time is dropped and then set from the record, so an
// absent tag leaves that property unset. A failure partway leaves the earlier properties decoded
// and the later ones as they were.
HRESULT CCtlEncFileProps::Decode(const BYTE* bytes, uint32_t size) {
    RecordHolder reader;
    HRESULT hr = reader.Create(RECORD_MODE_READ, kPropsSchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(reader.get(), bytes, size);
    if (FAILED(hr))
        return hr;
    TaggedRecord* r = reader.get();

    // Tags 192..198: the old value goes; a present tag sets the property.
    const TextTag texts[] = {{kTagPropProductCode, &productCode_},
                             {kTagPropContentItemText, &contentItemText_},
                             {kTagPropPolicySet, &policySet_},
                             {kTagPropWatermarkText, &watermarkText_}};
    for (const TextTag& t : texts) {
        CountedStringFree(*t.field);
        *t.field = nullptr;
        const WCHAR* text = nullptr;
        uint32_t length = 0;
        hr = RecordGetString(r, t.tag, 1, &text, &length);
        if (hr == E_NOTFOUND)
            continue;
        if (FAILED(hr))
            return hr;
        // A zero-length text stays null, so after decoding an empty text cannot be told apart from
        // an unset one.
        if (length == 0)
            continue;
        *t.field = CountedStringAllocLen(text, length);
        if (*t.field == nullptr)
            return E_OUTOFMEMORY;
    }
    struct GuidTag {
        uint16_t tag;
        GUID** field;
    };
    for (const GuidTag& g : {GuidTag{kTagPropContentKind, &contentKind_},
                             GuidTag{kTagPropContentItemId, &contentItemId_}}) {
        // Passing null to SetGuid never allocates, so its result needs no check.
        SetGuid(g.field, nullptr);
        GUID value = {};
        hr = RecordGetGuid(r, g.tag, 1, &value);
        if (hr == E_NOTFOUND)
            continue;
        if (FAILED(hr))
            return hr;
        hr = SetGuid(g.field, &value);
        if (FAILED(hr))
            return hr;
    }
    // With a null argument SetCreationTime cannot fail, so the time is always cleared before the
    // tag is read.
    SetCreationTime(nullptr);
    const BYTE* time = nullptr;
    uint32_t timeSize = 0;
    hr = RecordGetBinary5(r, kTagPropCreationTime, 1, &time, &timeSize);
    if (SUCCEEDED(hr)) {
        // Only exactly 8 bytes are accepted. When this check fails, the old time is already gone.
        if (timeSize != 8)
            return E_INVALID_DATA;
        uint64_t value = 0;
        // Reads from time[7] down to time[0], the inverse of Encode. The bytes 08 07 06 05 04 03
        // 02 01 give back 0x0102030405060708.
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | time[i];
        hr = SetCreationTime(&value);
        if (FAILED(hr))
            return hr;
    } else if (hr != E_NOTFOUND) {
        return hr;
    }

    // The flag and the two values keep their old value when absent.
    struct DwordTag {
        uint16_t tag;
        uint32_t* field;
        bool flag;
    };
    for (const DwordTag& d :
         {DwordTag{kTagPropWatermarkForced, &watermarkForced_, true},
          DwordTag{kTagPropValue1, &value1_, false}, DwordTag{kTagPropValue2, &value2_, false}}) {
        uint32_t value = 0;
        // The flag is read as a bool into the same 32-bit slot, so a decoded flag replaces
        // whatever number was stored there.
        hr = d.flag ? RecordGetBool(r, d.tag, 1, &value) : RecordGetDword(r, d.tag, 1, &value);
        if (hr == E_NOTFOUND)
            continue;
        if (FAILED(hr))
            return hr;
        *d.field = value;
    }
    return S_OK;
}

} // namespace

// A null out is rejected here. Otherwise the new content is handed out as iCtlContent.
HRESULT CreateCtlContent(iCtlContent** content) {
    if (content == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CCtlContent>::CreateInstance(IID_iCtlContent,
                                                              reinterpret_cast<void**>(content));
}

// The requested iid decides which interface of the new properties object is returned.
HRESULT CreateEncryptedFileProperties(const IID& iid, void** out) {
    return CVQInternalComRootTpl<CCtlEncFileProps>::CreateInstance(iid, out);
}
