// The container seals record.
#include "container/seals.h"

#include <cstdlib>
#include <cstring>

#include "container/kfsstatus.h"
#include "runtime/interfaces.h"
#include "runtime/threads.h"
#include "storage/record.h"

namespace {

constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagHashType = 0x8011;
constexpr uint16_t kTagCtlDigest = 0x8012;
constexpr uint16_t kTagCtlTag = 0x8013;
constexpr uint16_t kTagCatalogDigest = 0x8014;
constexpr uint16_t kTagCatalogTag = 0x8015;
constexpr uint16_t kTagWatermarkDigest = 22;
constexpr uint16_t kTagWatermarkTag = 23;
// Save always writes this version. Load takes any stored version up to it (0 or 1) and refuses a
// higher one with E_VQ_KFS_UNSUPPORTED_VERSION.
constexpr uint32_t kRecordVersion = 1;

// The record's layout ends at the all-zero row. The two watermark rows differ from the others only
// in their 0 in the fourth column, and Load takes their absence (E_NOTFOUND).
const RecordSchemaEntry kSchema[] = {
    {kTagVersion, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagHashType, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagCtlDigest, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagCtlTag, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagCatalogDigest, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagCatalogTag, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagWatermarkDigest, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagWatermarkTag, 0, RECORD_TYPE_BINARY5, 0, 1},
    {0, 0, 0, 0, 0},
};

// A counted copy of bytes (an empty one for none); null when out of memory.
CountedString CopyBytes(const BYTE* bytes, uint32_t length) {
    return CountedStringAllocBytes(length != 0 ? bytes : nullptr, length);
}

CountedString CopyCounted(CountedString value) {
    return CountedStringAllocBytes(value, CountedStringByteLen(value));
}

// Frees the record on every return of Load and Save, failures included. For that reason Save
// copies RecordFinish's bytes into its own buffer before returning.
struct RecordHolder {
    TaggedRecord* record = nullptr;
    ~RecordHolder() { RecordFree(record); }
};

// Holds one seal record's values and owns each counted string. Load and Save hold the mutex. The
// getters and setters do not.
class CSeals : private CLockerMutex,
               public virtual CVQInternalComRootTpl<CSeals>,
               public virtual iKFSSeals {
public:
    VQ_COM_ROOT_IUNKNOWN(CSeals)
    VQ_INTERFACE_MAP_BEGIN(iKFSSeals)
    VQ_INTERFACE_ENTRY(iKFSSeals)
    VQ_INTERFACE_MAP_END()

    ~CSeals() override { Reset(); }

    // Reset runs first, so a failure part way through leaves the fields read so far and defaults
    // for the rest. A null or empty buffer gives E_INVALID_DATA and an object that is only reset.
    HRESULT Load(const BYTE* buffer, uint32_t size) override {
        CLockerScope lock(*this);
        Reset();
        if (size == 0 || buffer == nullptr)
            return E_INVALID_DATA;
        RecordHolder holder;
        HRESULT hr = RecordCreate(RECORD_MODE_READ, kSchema, nullptr, nullptr, &holder.record);
        if (FAILED(hr))
            return hr;
        hr = RecordParse(holder.record, buffer, size);
        if (FAILED(hr))
            return hr;
        uint32_t value = 0;
        hr = RecordGetDword(holder.record, kTagVersion, 1, &value);
        if (FAILED(hr))
            return hr;
        if (value > kRecordVersion)
            return E_VQ_KFS_UNSUPPORTED_VERSION;
        hr = RecordGetDword(holder.record, kTagHashType, 1, &value);
        if (FAILED(hr))
            return hr;
        // Stored before the check, so after E_VQ_KFS_BAD_HASH_TYPE, GetHashType reports the value
        // that was refused.
        hashType_ = value;
        if (value != kSealHashTypeSha256)
            return E_VQ_KFS_BAD_HASH_TYPE;
        // Read in this order, and the first failure returns at once. Ctl values loaded before a
        // failed catalog read stay in place.
        const uint16_t pairs[] = {kTagCtlDigest, kTagCtlTag, kTagCatalogDigest, kTagCatalogTag};
        CountedString* slots[] = {&ctlDigest_, &ctlTag_, &catalogDigest_, &catalogTag_};
        for (int i = 0; i < 4; ++i) {
            hr = ReadValue(holder.record, pairs[i], slots[i]);
            if (FAILED(hr))
                return hr;
        }
        // Each half is optional on its own. A record with only one of the two loads, but
        // GetWatermarkSeal then reports E_NOTFOUND because it needs both.
        const uint16_t optional[] = {kTagWatermarkDigest, kTagWatermarkTag};
        CountedString* watermark[] = {&watermarkDigest_, &watermarkTag_};
        for (int i = 0; i < 2; ++i) {
            hr = ReadValue(holder.record, optional[i], watermark[i]);
            if (hr == E_NOTFOUND)
                continue;
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    // The outputs are cleared before any work, so every failure returns null and 0. The hash type
    // is written as it stands: SetHashType is not checked here, only by Load.
    HRESULT Save(BYTE** buffer, uint32_t* size) override {
        if (buffer == nullptr || size == nullptr)
            return E_INVALIDARG;
        CLockerScope lock(*this);
        *buffer = nullptr;
        *size = 0;
        RecordHolder holder;
        HRESULT hr = RecordCreate(RECORD_MODE_WRITE, kSchema, nullptr, nullptr, &holder.record);
        if (FAILED(hr))
            return hr;
        TaggedRecord* r = holder.record;
        hr = RecordPutDword(r, kTagVersion, kRecordVersion);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(r, kTagHashType, hashType_);
        const uint16_t tags[] = {kTagCtlDigest, kTagCtlTag, kTagCatalogDigest, kTagCatalogTag};
        CountedString values[] = {ctlDigest_, ctlTag_, catalogDigest_, catalogTag_};
        // The loop and each later put stop at the first failed call, so hr carries the first error
        // through to the return.
        for (int i = 0; i < 4 && SUCCEEDED(hr); ++i)
            hr = RecordPutBinary5(r, tags[i], values[i], CountedStringByteLen(values[i]));
        if (SUCCEEDED(hr) && watermarkDigest_ != nullptr)
            hr = RecordPutBinary5(r, kTagWatermarkDigest, watermarkDigest_,
                                  CountedStringByteLen(watermarkDigest_));
        if (SUCCEEDED(hr) && watermarkTag_ != nullptr)
            hr = RecordPutBinary5(r, kTagWatermarkTag, watermarkTag_,
                                  CountedStringByteLen(watermarkTag_));
        const BYTE* bytes = nullptr;
        uint32_t length = 0;
        if (SUCCEEDED(hr))
            hr = RecordFinish(r, &bytes, &length);
        if (FAILED(hr))
            return hr;
        // Asks malloc for at least one byte, so a zero-length result still gives a non-null
        // buffer. The caller owns the malloc'd copy.
        BYTE* copy = static_cast<BYTE*>(malloc(length != 0 ? length : 1));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        if (length != 0)
            memcpy(copy, bytes, length);
        *buffer = copy;
        *size = length;
        return S_OK;
    }

    // Neither call takes the lock or checks the value. A type other than kSealHashTypeSha256 is
    // saved, but Load refuses it.
    uint32_t GetHashType() override { return hashType_; }
    void SetHashType(uint32_t type) override { hashType_ = type; }

    // Returns copies the caller owns, made by GetPair.
    HRESULT GetCtlFileSeal(CountedString* digest, CountedString* tag) override {
        return GetPair(ctlDigest_, ctlTag_, digest, tag);
    }
    HRESULT SetCtlFileSeal(const BYTE* digest, uint32_t digestLength, const BYTE* tag,
                           uint32_t tagLength) override {
        return SetPair(&ctlDigest_, &ctlTag_, digest, digestLength, tag, tagLength);
    }
    HRESULT GetCatalogSeal(CountedString* digest, CountedString* tag) override {
        return GetPair(catalogDigest_, catalogTag_, digest, tag);
    }
    HRESULT SetCatalogSeal(const BYTE* digest, uint32_t digestLength, const BYTE* tag,
                           uint32_t tagLength) override {
        return SetPair(&catalogDigest_, &catalogTag_, digest, digestLength, tag, tagLength);
    }
    // The outputs are cleared first, so E_NOTFOUND leaves them null.
    HRESULT GetWatermarkSeal(CountedString* digest, CountedString* tag) override {
        if (digest != nullptr)
            *digest = nullptr;
        if (tag != nullptr)
            *tag = nullptr;
        if (watermarkDigest_ == nullptr || watermarkTag_ == nullptr)
            return E_NOTFOUND;
        return GetPair(watermarkDigest_, watermarkTag_, digest, tag);
    }
    HRESULT SetWatermarkSeal(const BYTE* digest, uint32_t digestLength, const BYTE* tag,
                             uint32_t tagLength) override {
        return SetPair(&watermarkDigest_, &watermarkTag_, digest, digestLength, tag, tagLength);
    }
    // After this, Save writes neither watermark tag.
    void ClearWatermarkSeal() override {
        CountedStringFree(watermarkDigest_);
        CountedStringFree(watermarkTag_);
        watermarkDigest_ = nullptr;
        watermarkTag_ = nullptr;
    }

private:
    // Restores the fresh state: SHA-256 and no seals. Load calls it before parsing, and the
    // destructor calls it at the end.
    void Reset() {
        hashType_ = kSealHashTypeSha256;
        for (CountedString* slot : {&ctlDigest_, &ctlTag_, &catalogDigest_, &catalogTag_}) {
            CountedStringFree(*slot);
            *slot = nullptr;
        }
        ClearWatermarkSeal();
    }

    // Writes the slot without freeing what it held. Load's Reset has nulled it before. The bytes
    // are copied because the record is freed when Load returns. A zero-length value becomes an
    // empty counted string, not null.
    static HRESULT ReadValue(TaggedRecord* record, uint16_t tag, CountedString* slot) {
        const BYTE* data = nullptr;
        uint32_t length = 0;
        HRESULT hr = RecordGetBinary5(record, tag, 1, &data, &length);
        if (FAILED(hr))
            return hr;
        CountedString copy = CopyBytes(data, length);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *slot = copy;
        return S_OK;
    }

    // Both copies are made before either output is written. On out of memory, neither output
    // changes and the first copy is freed. A null output pointer skips its half.
    static HRESULT GetPair(CountedString digest, CountedString tag, CountedString* digestOut,
                           CountedString* tagOut) {
        CountedString first = nullptr;
        CountedString second = nullptr;
        if (digestOut != nullptr && (first = CopyCounted(digest)) == nullptr)
            return E_OUTOFMEMORY;
        if (tagOut != nullptr && (second = CopyCounted(tag)) == nullptr) {
            CountedStringFree(first);
            return E_OUTOFMEMORY;
        }
        if (digestOut != nullptr)
            *digestOut = first;
        if (tagOut != nullptr)
            *tagOut = second;
        return S_OK;
    }

    // A null pointer is accepted only with length 0, and then stores an empty string. Both copies
    // are made before the old pair is freed, so a failure leaves the old seal in place. An empty
    // watermark pair is non-null and counts as present.
    static HRESULT SetPair(CountedString* digestSlot, CountedString* tagSlot, const BYTE* digest,
                           uint32_t digestLength, const BYTE* tag, uint32_t tagLength) {
        if ((digest == nullptr && digestLength != 0) || (tag == nullptr && tagLength != 0))
            return E_INVALIDARG;
        CountedString first = CopyBytes(digest, digestLength);
        CountedString second = CopyBytes(tag, tagLength);
        if (first == nullptr || second == nullptr) {
            CountedStringFree(first);
            CountedStringFree(second);
            return E_OUTOFMEMORY;
        }
        CountedStringFree(*digestSlot);
        CountedStringFree(*tagSlot);
        *digestSlot = first;
        *tagSlot = second;
        return S_OK;
    }

    // Seals stay null until Load or a setter fills them.
    uint32_t hashType_ = kSealHashTypeSha256;
    CountedString ctlDigest_ = nullptr;
    CountedString ctlTag_ = nullptr;
    CountedString catalogDigest_ = nullptr;
    CountedString catalogTag_ = nullptr;
    CountedString watermarkDigest_ = nullptr;
    CountedString watermarkTag_ = nullptr;
};

} // namespace

// Hands back the new object through its iKFSSeals interface. A null out-pointer gives
// E_INVALIDARG.
HRESULT CreateSeals(iKFSSeals** seals) {
    if (seals == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CSeals>::CreateInstance(IID_iKFSSeals,
                                                         reinterpret_cast<void**>(seals));
}
