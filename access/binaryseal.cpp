// The binary seal and the seal-key and seal-tag functions.
#include "access/binaryseal.h"

#include <cstdlib>
#include <cstring>

#include "access/hashbuffer.h"
#include "access/internal/recordutil.h"
#include "crypto/algcatalogue.h"
#include "cryptoservice/cryptoservice.h"
#include "storage/record.h"

using namespace accessrec;

namespace {

/*
 * Seal record: three nested tagged records, every tag must-understand.
 *   outer:    0x8010 version (u32) | 0x8011 seal-key record (seal-key mode only)
 *             | 0x8012 tag record
 *   seal key: 0x8020 wrapped key | 0x8021 wrap algorithm | 0x8022 wrap IV
 *             | 0x8024 seal key size | 0x8023 seal key id | 0x8025 wrapping key id
 *   tag:      0x8030 seal value (empty item when none) | 0x8031 seal type
 *             (seal-key mode only; a plain seal's reader sets the type itself)
 */
const RecordSchemaEntry kOuterSchema[] = {
    {kTagSealVersion, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagSealKeyRecord, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagSealTagRecord, 0, RECORD_TYPE_BINARY6, 1, 1},
    {0, 0, 0, 0, 0},
};

// Schema of the inner seal-key record, which only seal-key mode reads or writes; EncodeSealKey
// writes its six entries in the order listed here.
const RecordSchemaEntry kSealKeySchema[] = {
    {kTagSealWrappedKey, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagSealWrapAlgorithm, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagSealWrapIv, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagSealKeySize, 0, RECORD_TYPE_DWORD, 0, 1},
    {kTagSealKeyId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagSealWrappingKeyId, 0, RECORD_TYPE_GUID, 1, 1},
    {0, 0, 0, 0, 0},
};

// Schema of the tag record. The seal value is always written, as an empty item when there is none.
// The seal type is written only in seal-key mode.
const RecordSchemaEntry kTagSchema[] = {
    {kTagSealValue, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagSealType, 0, RECORD_TYPE_DWORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// Encode writes fields_.version, which starts at this value. Decode rejects only a stored version
// above it, with E_VERSION, so 0 and 1 both pass.
constexpr uint32_t kSealVersion = 1;

// The hash type (hashbuffer.h) of a seal type of either numbering; 0 for none.
uint32_t HashTypeOfSealType(uint32_t type) {
    // The literal codes 31, 32 and 33 pair in order with the three named HMAC seal types, so 32
    // and kSealTypeHmacSha256 both give kHashTypeSha256. GetSealSize relies on this when no seal
    // value is stored.
    switch (type) {
    case 31:
    case kSealTypeHmacSha1:
        return kHashTypeSha1;
    case 32:
    case kSealTypeHmacSha256:
        return kHashTypeSha256;
    case 33:
    case kSealTypeHmacSha512:
        return kHashTypeSha512;
    default:
        return 0;
    }
}

// The service's IVQCA7, released at the end of the scope.
class MacInterface {
public:
    // A null service yields E_INVALIDARG without any query. Otherwise the status is whatever
    // QueryInterface returns. Callers must check status() before using operator->, because mac_
    // stays null when construction fails.
    explicit MacInterface(IVQCA* service) {
        if (service == nullptr) {
            status_ = E_INVALIDARG;
            return;
        }
        status_ = service->QueryInterface(IID_IVQCA7, reinterpret_cast<void**>(&mac_));
    }
    // Releases only when an interface was obtained, balancing the reference QueryInterface added.
    ~MacInterface() {
        if (mac_ != nullptr)
            mac_->Release();
    }
    // Copying is deleted so the single reference can never be released twice.
    MacInterface(const MacInterface&) = delete;
    MacInterface& operator=(const MacInterface&) = delete;
    HRESULT status() const { return status_; }
    IVQCA7* operator->() const { return mac_; }

private:
    IVQCA7* mac_ = nullptr;
    HRESULT status_ = E_UNEXPECTED;
};

// A counted string holder that wipes what it holds.
class Secret {
public:
    // Owns one counted string and hands it to WipeCountedString on destruction, unless release()
    // took it first.
    Secret() = default;
    ~Secret() { WipeCountedString(value_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // For out-parameters only. Whatever the holder already held is overwritten without being
    // wiped, so pass it only while the holder is empty.
    CountedString* out() { return &value_; }
    CountedString get() const { return value_; }
    // Passes ownership to the caller, so the destructor no longer wipes the value.
    CountedString release() {
        CountedString value = value_;
        value_ = nullptr;
        return value;
    }
    // Wipes the old value before taking the new one.
    void reset(CountedString value) {
        WipeCountedString(value_);
        value_ = value;
    }

private:
    CountedString value_ = nullptr;
};

// What a seal record holds, apart from the mode.
struct SealFields {
    // A fresh seal encodes kSealVersion unless Decode swaps in a stored version.
    uint32_t version = kSealVersion;
    // Zero means no type has been chosen; Seal and SealWithSealKey refuse with E_INVALIDARG until
    // SetSealType or a seal-key-mode Decode sets one.
    uint32_t sealType = 0;
    // The stored tag. It is null until a seal, a decode or ResetSealValue provides one.
    CountedString sealValue = nullptr;
    // These wrapped-key fields hold data only in seal-key mode, after GenerateSealKey, a
    // seal-key-mode Decode or Clone fills them.
    CountedString wrappedKey = nullptr;
    CountedString wrapIv = nullptr;
    uint32_t wrapAlgorithm = 0;
    uint32_t sealKeySize = 0;
    GUID sealKeyId = {};
    // The id of the key that wrapped the seal key. CheckTag compares the verifying key's id with
    // it before doing any cryptography.
    GUID wrappingKeyId = {};

    // Each buffer is wiped and its pointer set to null, so a later clear cannot wipe the same
    // buffer a second time.
    void ClearSealKey() {
        WipeCountedString(wrappedKey);
        WipeCountedString(wrapIv);
        wrappedKey = nullptr;
        wrapIv = nullptr;
        wrapAlgorithm = 0;
        sealKeySize = 0;
        sealKeyId = GUID{};
        wrappingKeyId = GUID{};
    }
    // Used by the destructor and by Decode's scratch cleanup, so every owned buffer passes through
    // WipeCountedString.
    void ClearAll() {
        ClearSealKey();
        WipeCountedString(sealValue);
        sealValue = nullptr;
    }
};

// Two modes share one record layout. In plain mode the tag is a MAC under the caller's key. In
// seal-key mode a separate MAC key is generated, wrapped under the caller's key and stored, then
// unwrapped for every seal and verification. The mode must be set before Decode, Encode or any
// seal call, because it decides which records are read and written.
class CVQBinarySeal : public virtual CVQInternalComRootTpl<CVQBinarySeal>,
                      public virtual iVQBinarySeal,
                      public virtual iCtlEncoderDecoder {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQBinarySeal)
    VQ_INTERFACE_MAP_BEGIN(iVQBinarySeal)
    VQ_INTERFACE_ENTRY(iVQBinarySeal)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_MAP_END()

    ~CVQBinarySeal() override { fields_.ClearAll(); }

    // Only sets the flag and clears nothing. Every later seal or verify call must use the method
    // of the matching mode, or CheckCall returns E_INVALIDARG.
    HRESULT SetSealKeyMode(BOOL flag) override {
        sealKeyMode_ = flag;
        return S_OK;
    }

    // The previous seal key is cleared first, so a failed generation leaves none, and the next
    // SealWithSealKey will try generating again. The new key's size equals the wrapping key's
    // size, because GenerateWrappedSealKey requests key->GetKeySize().
    HRESULT GenerateSealKey(IVQCA* service, iEncryptionKey* key) override {
        if (!sealKeyMode_ || service == nullptr || key == nullptr)
            return E_INVALIDARG;
        if (!key->HasKeyHandle())
            return E_VQ_VQKI_SEAL_NO_KEY_HANDLE;
        fields_.ClearSealKey();
        CountedString wrapped = nullptr, iv = nullptr;
        uint32_t wrapAlgorithm = 0;
        GUID sealKeyId = {};
        // With a null handle, GenerateWrappedSealKey releases the unwrapped seal key at once; only
        // its wrapped form, IV, algorithm and id are kept.
        HRESULT hr = GenerateWrappedSealKey(service, key, nullptr, &wrapped, &iv, &wrapAlgorithm,
                                            &sealKeyId);
        if (FAILED(hr))
            return hr;
        fields_.wrappedKey = wrapped;
        fields_.wrapIv = iv;
        fields_.wrapAlgorithm = wrapAlgorithm;
        fields_.sealKeyId = sealKeyId;
        memcpy(&fields_.wrappingKeyId, key->GetIdPtr(), sizeof(GUID));
        fields_.sealKeySize = key->GetKeySize();
        return S_OK;
    }

    // A seal key is generated only when no wrapped key is held, so a key from Decode or an earlier
    // call is reused. The tag is then a MAC under the unwrapped seal key.
    HRESULT SealWithSealKey(IVQCA* service, iEncryptionKey* key, CountedString data) override {
        HRESULT hr = CheckCall(TRUE, service, key, data);
        if (FAILED(hr))
            return hr;
        if (fields_.sealType == 0)
            return E_INVALIDARG;
        // The state is reset before any work, so a failure leaves kSealStateNotEvaluated rather
        // than an earlier kSealStateValid.
        state_ = kSealStateNotEvaluated;
        if (CountedStringByteLen(fields_.wrappedKey) == 0) {
            hr = GenerateSealKey(service, key);
            if (FAILED(hr))
                return hr;
        }
        CountedString tag = nullptr;
        hr = ComputeTag(service, key, data, &tag);
        if (FAILED(hr))
            return hr;
        // A success that returns no tag is reported as out of memory, and the stored value is
        // kept.
        if (tag == nullptr)
            return E_OUTOFMEMORY;
        // Takes ownership of the tag, wipes the previous value and marks the state valid.
        StoreSealValue(tag);
        return S_OK;
    }

    // Plain mode: the tag is a MAC of data under the caller's own key handle, with the current
    // seal type as the mechanism.
    HRESULT Seal(IVQCA* service, iEncryptionKey* key, CountedString data) override {
        HRESULT hr = CheckCall(FALSE, service, key, data);
        if (FAILED(hr))
            return hr;
        if (fields_.sealType == 0)
            return E_INVALIDARG;
        state_ = kSealStateNotEvaluated;
        CountedString tag = nullptr;
        hr = ComputeTag(service, key, data, &tag);
        if (FAILED(hr))
            return hr;
        if (tag == nullptr)
            return E_OUTOFMEMORY;
        StoreSealValue(tag);
        return S_OK;
    }

    // Takes the same path as Verify; the two differ only in the mode that CheckCall demands.
    HRESULT VerifyWithSealKey(IVQCA* service, iEncryptionKey* key, CountedString data) override {
        HRESULT hr = CheckCall(TRUE, service, key, data);
        if (FAILED(hr))
            return hr;
        return CheckTag(service, key, data);
    }

    HRESULT Verify(IVQCA* service, iEncryptionKey* key, CountedString data) override {
        HRESULT hr = CheckCall(FALSE, service, key, data);
        if (FAILED(hr))
            return hr;
        return CheckTag(service, key, data);
    }

    // The result of the last seal or verification, or of Clone's copy of it.
    uint32_t GetState() override { return state_; }

    // The copy starts as a bitwise copy of the fields, and its owned pointers are nulled before
    // each buffer is deep-copied. A failed copy therefore releases a clone that owns only its own
    // buffers, and the original's buffers are never wiped through it.
    HRESULT Clone(iVQBinarySeal** seal) override {
        if (seal == nullptr)
            return E_INVALIDARG;
        CVQBinarySeal* copy = new (std::nothrow) CVQBinarySeal();
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        // AddRef is called through the root template to give the new object its first and only
        // reference, which the caller receives.
        copy->CVQInternalComRootTpl<CVQBinarySeal>::AddRef();
        iVQBinarySeal* result = copy;
        copy->fields_ = fields_;
        copy->fields_.sealValue = nullptr;
        copy->fields_.wrappedKey = nullptr;
        copy->fields_.wrapIv = nullptr;
        copy->state_ = state_;
        copy->sealKeyMode_ = sealKeyMode_;
        if (!CopyOwned(fields_.sealValue, &copy->fields_.sealValue) ||
            !CopyOwned(fields_.wrappedKey, &copy->fields_.wrappedKey) ||
            !CopyOwned(fields_.wrapIv, &copy->fields_.wrapIv)) {
            // Dropping that only reference destroys the clone, whose destructor wipes any copies
            // already made.
            result->Release();
            return E_OUTOFMEMORY;
        }
        *seal = result;
        return S_OK;
    }

    // True for a null or zero-length value. After ResetSealValue the value keeps its length, so a
    // reset seal is not empty.
    BOOL IsEmpty() override { return CountedStringByteLen(fields_.sealValue) == 0; }

    // Only the three named constants are accepted; the literal codes that HashTypeOfSealType also
    // maps are refused here.
    HRESULT SetSealType(uint32_t type) override {
        if (type != kSealTypeHmacSha1 && type != kSealTypeHmacSha256 && type != kSealTypeHmacSha512)
            return E_VQ_CRYPTO_MECH_INVALID;
        fields_.sealType = type;
        return S_OK;
    }

    HRESULT GetSealType(uint32_t* type) override {
        if (type == nullptr)
            return E_INVALIDARG;
        *type = fields_.sealType;
        return S_OK;
    }

    // The stored tag's length when there is one. Otherwise it is the digest size for the type:
    // kSealTypeHmacSha256 with no value gives the SHA-256 digest size, 32 bytes. It fails when the
    // type is unset or unknown.
    HRESULT GetSealSize(uint32_t* size) override {
        if (size == nullptr)
            return E_INVALIDARG;
        if (fields_.sealValue != nullptr) {
            *size = CountedStringByteLen(fields_.sealValue);
            return S_OK;
        }
        const uint32_t hashType = HashTypeOfSealType(fields_.sealType);
        if (hashType == 0)
            return E_VQ_CRYPTO_MECH_INVALID;
        return GetHashTypeDigestSize(hashType, size);
    }

    // Zeroes an existing value in place and keeps its length. Otherwise it allocates an all-zero
    // value of the size GetSealSize expects. The state is not changed.
    HRESULT ResetSealValue() override {
        if (fields_.sealValue != nullptr) {
            explicit_bzero(fields_.sealValue, CountedStringByteLen(fields_.sealValue));
            return S_OK;
        }
        uint32_t size = 0;
        HRESULT hr = GetSealSize(&size);
        if (FAILED(hr))
            return hr;
        // A null source is passed, so the bytes are cleared explicitly by the memset below.
        CountedString zeros = CountedStringAllocBytes(nullptr, size);
        if (zeros == nullptr)
            return E_OUTOFMEMORY;
        memset(zeros, 0, size);
        fields_.sealValue = zeros;
        return S_OK;
    }

    HRESULT Encode(BYTE** bytes, uint32_t* size) override;
    HRESULT Decode(const BYTE* bytes, uint32_t size) override;

private:
    // The checks every seal and verification makes first.
    HRESULT CheckCall(BOOL sealKeyMode, IVQCA* service, iEncryptionKey* key,
                      CountedString data) const {
        // Both flags are reduced to 0 or 1 before comparing, so a mode set with any non-zero BOOL,
        // such as 2, matches a TRUE request.
        if (!sealKeyMode_ != !sealKeyMode || data == nullptr || service == nullptr ||
            key == nullptr)
            return E_INVALIDARG;
        if (!key->HasKeyHandle())
            return E_VQ_VQKI_SEAL_NO_KEY_HANDLE;
        return S_OK;
    }

    // The tag of data in the current mode.
    HRESULT ComputeTag(IVQCA* service, iEncryptionKey* key, CountedString data,
                       CountedString* tag) const {
        // Plain mode uses the caller's key handle directly. Seal-key mode unwraps the stored key
        // first.
        if (!sealKeyMode_)
            return ComputeSealMac(service, key->GetKeyHandle(), fields_.sealType, data, tag);
        KEY_HANDLE sealKey = 0;
        HRESULT hr =
            UnwrapSealKeyOfSize(service, key, fields_.wrappedKey, fields_.wrapAlgorithm,
                                fields_.wrapIv, fields_.sealKeySize, &fields_.sealKeyId, &sealKey);
        if (FAILED(hr))
            return hr;
        hr = ComputeSealMac(service, sealKey, fields_.sealType, data, tag);
        // The unwrapped key is released whether or not the MAC succeeded.
        service->ReleaseKey(sealKey);
        return hr;
    }

    // Checks run in order. An empty value gives kSealStateNoSeal. In seal-key mode, a key whose id
    // differs from the stored wrapping key id gives a mismatch with no cryptography. Otherwise the
    // tag is recomputed and compared. When ComputeTag fails, the state stays
    // kSealStateNotEvaluated.
    HRESULT CheckTag(IVQCA* service, iEncryptionKey* key, CountedString data) {
        const uint32_t length = CountedStringByteLen(fields_.sealValue);
        if (length == 0) {
            state_ = kSealStateNoSeal;
            return E_VQ_VQKI_SEAL_MISSING;
        }
        if (sealKeyMode_ && memcmp(key->GetIdPtr(), &fields_.wrappingKeyId, sizeof(GUID)) != 0) {
            state_ = kSealStateMismatch;
            return E_VQ_VQKI_SEAL_MISMATCH;
        }
        state_ = kSealStateNotEvaluated;
        // The recomputed tag sits in a Secret so it is wiped on every return.
        Secret tag;
        HRESULT hr = ComputeTag(service, key, data, tag.out());
        if (FAILED(hr))
            return hr;
        // Lengths are compared first, so ConstantTimeEqual never reads length bytes from a shorter
        // tag.
        if (CountedStringByteLen(tag.get()) == length &&
            ConstantTimeEqual(tag.get(), fields_.sealValue, length)) {
            state_ = kSealStateValid;
            return S_OK;
        }
        state_ = kSealStateMismatch;
        return E_VQ_VQKI_SEAL_MISMATCH;
    }

    // Takes ownership of tag.
    void StoreSealValue(CountedString tag) {
        WipeCountedString(fields_.sealValue);
        fields_.sealValue = tag;
        state_ = kSealStateValid;
    }

    // A null source counts as success and leaves the target null, as Clone set it.
    static bool CopyOwned(CountedString source, CountedString* target) {
        if (source == nullptr)
            return true;
        *target = CopyCountedBytes(source);
        return *target != nullptr;
    }

    HRESULT EncodeSealKey(TaggedRecord* writer) const;

    SealFields fields_;
    uint32_t state_ = kSealStateNotEvaluated;
    BOOL sealKeyMode_ = FALSE;
};

// Writes the entries in schema order and stops at the first failure.
HRESULT CVQBinarySeal::EncodeSealKey(TaggedRecord* writer) const {
    HRESULT hr = RecordPutBinary5(writer, kTagSealWrappedKey, fields_.wrappedKey,
                                  CountedStringByteLen(fields_.wrappedKey));
    if (SUCCEEDED(hr))
        hr = RecordPutDword(writer, kTagSealWrapAlgorithm, fields_.wrapAlgorithm);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(writer, kTagSealWrapIv, fields_.wrapIv,
                              CountedStringByteLen(fields_.wrapIv));
    if (SUCCEEDED(hr))
        hr = RecordPutDword(writer, kTagSealKeySize, fields_.sealKeySize);
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(writer, kTagSealKeyId, &fields_.sealKeyId);
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(writer, kTagSealWrappingKeyId, &fields_.wrappingKeyId);
    return hr;
}

// The inner records are finished first because the outer record embeds their finished bytes. All
// three holders stay in scope until HandOutFinished returns.
HRESULT CVQBinarySeal::Encode(BYTE** bytes, uint32_t* size) {
    RecordHolder outer, sealKey, tag;
    HRESULT hr = outer.Create(RECORD_MODE_WRITE, kOuterSchema);
    if (SUCCEEDED(hr))
        hr = sealKey.Create(RECORD_MODE_WRITE, kSealKeySchema);
    if (SUCCEEDED(hr))
        hr = tag.Create(RECORD_MODE_WRITE, kTagSchema);
    if (FAILED(hr))
        return hr;

    const BYTE* sealKeyBytes = nullptr;
    uint32_t sealKeySize = 0;
    // The seal-key record exists only in seal-key mode.
    if (sealKeyMode_) {
        hr = EncodeSealKey(sealKey.get());
        if (SUCCEEDED(hr))
            hr = RecordFinish(sealKey.get(), &sealKeyBytes, &sealKeySize);
        if (FAILED(hr))
            return hr;
    }
    const BYTE* tagBytes = nullptr;
    uint32_t tagSize = 0;
    // A null seal value is written with length 0, as an empty item.
    hr = RecordPutBinary5(tag.get(), kTagSealValue, fields_.sealValue,
                          CountedStringByteLen(fields_.sealValue));
    if (SUCCEEDED(hr) && sealKeyMode_)
        hr = RecordPutDword(tag.get(), kTagSealType, fields_.sealType);
    if (SUCCEEDED(hr))
        hr = RecordFinish(tag.get(), &tagBytes, &tagSize);

    if (SUCCEEDED(hr))
        hr = RecordPutDword(outer.get(), kTagSealVersion, fields_.version);
    if (SUCCEEDED(hr) && sealKeyMode_)
        hr = RecordPutBinary6(outer.get(), kTagSealKeyRecord, sealKeyBytes, sealKeySize);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary6(outer.get(), kTagSealTagRecord, tagBytes, tagSize);
    if (FAILED(hr))
        return hr;
    return HandOutFinished(outer.get(), bytes, size);
}

// The current seal type is kept as the default, because in plain mode the record carries no type
// and the type set by SetSealType must survive.
HRESULT CVQBinarySeal::Decode(const BYTE* bytes, uint32_t size) {
    RecordHolder outer, sealKey, tag;
    HRESULT hr = outer.Create(RECORD_MODE_READ, kOuterSchema);
    if (SUCCEEDED(hr))
        hr = sealKey.Create(RECORD_MODE_READ, kSealKeySchema);
    if (SUCCEEDED(hr))
        hr = tag.Create(RECORD_MODE_READ, kTagSchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(outer.get(), bytes, size);
    if (FAILED(hr))
        return hr;

    // Read into a scratch copy so that a failing record leaves the object as
    // it was; only the fields the record carries change.
    SealFields read;
    read.sealType = fields_.sealType;
    hr = RecordGetDword(outer.get(), kTagSealVersion, 1, &read.version);
    if (FAILED(hr))
        return hr;
    if (read.version > kSealVersion)
        return E_VERSION;

    // From here on, read may own buffers. Cleanup wipes whatever it still holds on every return,
    // including the object's old buffers after the commit swaps.
    struct Cleanup {
        SealFields& fields;
        ~Cleanup() { fields.ClearAll(); }
    } cleanup{read};

    if (sealKeyMode_) {
        const BYTE* item = nullptr;
        uint32_t itemSize = 0;
        hr = RecordGetBinary6(outer.get(), kTagSealKeyRecord, 1, &item, &itemSize);
        // In seal-key mode, a record without the seal-key item is reported as too few items, not
        // as not found.
        if (hr == E_NOTFOUND)
            return E_VQ_RECORD_TOO_FEW;
        if (SUCCEEDED(hr))
            hr = RecordParse(sealKey.get(), item, itemSize);
        const BYTE* wrapped = nullptr;
        const BYTE* iv = nullptr;
        uint32_t wrappedSize = 0, ivSize = 0;
        if (SUCCEEDED(hr))
            hr = RecordGetBinary5(sealKey.get(), kTagSealWrappedKey, 1, &wrapped, &wrappedSize);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(sealKey.get(), kTagSealWrapAlgorithm, 1, &read.wrapAlgorithm);
        if (SUCCEEDED(hr))
            hr = RecordGetBinary5(sealKey.get(), kTagSealWrapIv, 1, &iv, &ivSize);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(sealKey.get(), kTagSealKeySize, 1, &read.sealKeySize);
        if (SUCCEEDED(hr))
            hr = RecordGetGuid(sealKey.get(), kTagSealKeyId, 1, &read.sealKeyId);
        if (SUCCEEDED(hr))
            hr = RecordGetGuid(sealKey.get(), kTagSealWrappingKeyId, 1, &read.wrappingKeyId);
        if (FAILED(hr))
            return hr;
        // The item bytes are copied into counted strings the object will own. If only one
        // allocation succeeds, Cleanup wipes it.
        read.wrappedKey = CountedStringAllocBytes(wrapped, wrappedSize);
        read.wrapIv = CountedStringAllocBytes(iv, ivSize);
        if (read.wrappedKey == nullptr || read.wrapIv == nullptr)
            return E_OUTOFMEMORY;
    }

    const BYTE* item = nullptr;
    uint32_t itemSize = 0;
    hr = RecordGetBinary6(outer.get(), kTagSealTagRecord, 1, &item, &itemSize);
    if (SUCCEEDED(hr))
        hr = RecordParse(tag.get(), item, itemSize);
    if (SUCCEEDED(hr) && sealKeyMode_)
        hr = RecordGetDword(tag.get(), kTagSealType, 1, &read.sealType);
    const BYTE* value = nullptr;
    uint32_t valueSize = 0;
    if (SUCCEEDED(hr))
        hr = RecordGetBinary5(tag.get(), kTagSealValue, 1, &value, &valueSize);
    if (FAILED(hr))
        return hr;
    read.sealValue = CountedStringAllocBytes(value, valueSize);
    if (read.sealValue == nullptr)
        return E_OUTOFMEMORY;

    // Commit: the scratch copy's owned buffers move into the object, and the
    // object's old ones go to the scratch copy to be wiped.
    std::swap(fields_.version, read.version);
    // Swapping rather than assigning sends the object's old values into read, where Cleanup wipes
    // them.
    std::swap(fields_.sealType, read.sealType);
    std::swap(fields_.sealValue, read.sealValue);
    // A plain-mode decode leaves any seal-key fields already held unchanged.
    if (sealKeyMode_) {
        std::swap(fields_.wrappedKey, read.wrappedKey);
        std::swap(fields_.wrapIv, read.wrapIv);
        std::swap(fields_.wrapAlgorithm, read.wrapAlgorithm);
        std::swap(fields_.sealKeySize, read.sealKeySize);
        std::swap(fields_.sealKeyId, read.sealKeyId);
        std::swap(fields_.wrappingKeyId, read.wrappingKeyId);
    }
    return S_OK;
}

} // namespace

// The new seal starts in plain mode with no seal type and no value, so SetSealType must come
// before any seal.
HRESULT CreateBinarySeal(iVQBinarySeal** seal) {
    if (seal == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQBinarySeal>::CreateInstance(IID_iVQBinarySeal,
                                                                reinterpret_cast<void**>(seal));
}

// The mechanism id goes to ComputeMac unchanged. On failure any partial result is wiped and *tag
// is left untouched.
HRESULT ComputeSealMac(IVQCA* service, KEY_HANDLE key, uint32_t mechanismId, CountedString data,
                       CountedString* tag) {
    if (tag == nullptr)
        return E_INVALIDARG;
    // The MAC interface is released on every return path.
    MacInterface mac(service);
    if (FAILED(mac.status()))
        return mac.status();
    CountedString result = nullptr;
    HRESULT hr = mac->ComputeMac(key, mechanismId, data, &result);
    if (FAILED(hr)) {
        WipeCountedString(result);
        return hr;
    }
    *tag = result;
    return hr;
}

// Any hash type numerically between kHashTypeSha1 and kHashTypeSha512 passes. Mechanism
// hashType+49 is tried first. Only an E_VQ_CRYPTO_MECH_INVALID answer leads to a retry with
// hashType+29; other failures are returned as they are.
HRESULT ComputeSealTag(IVQCA* service, KEY_HANDLE key, uint32_t hashType, CountedString data,
                       CountedString* tag) {
    if (hashType < kHashTypeSha1 || hashType > kHashTypeSha512)
        return E_VQ_CRYPTO_MECH_INVALID;
    HRESULT hr = ComputeSealMac(service, key, hashType + 49, data, tag);
    if (hr == E_VQ_CRYPTO_MECH_INVALID)
        hr = ComputeSealMac(service, key, hashType + 29, data, tag);
    return hr;
}

// A fresh GUID becomes the seal key's id and is passed as 16 bytes to GenerateMacKey. The key is
// sized like the wrapping key and wrapped under it, with the algorithm chosen for the wrapping
// key's algorithm. Every output is optional.
HRESULT GenerateWrappedSealKey(IVQCA* service, iEncryptionKey* key, KEY_HANDLE* handle,
                               CountedString* wrapped, CountedString* iv, uint32_t* wrapAlgorithm,
                               GUID* sealKeyId) {
    if (key == nullptr)
        return E_INVALIDARG;
    MacInterface mac(service);
    if (FAILED(mac.status()))
        return mac.status();
    GUID id = {};
    HRESULT hr = GenerateGuid(&id);
    if (FAILED(hr))
        return hr;
    uint8_t idBytes[16];
    memcpy(idBytes, &id, sizeof idBytes);
    KEY_HANDLE sealKey = 0;
    hr = mac->GenerateMacKey(0, key->GetKeySize(), idBytes, &sealKey);
    if (FAILED(hr))
        return hr;
    uint32_t algorithm = 0;
    // The wrapped key and IV are held in Secrets, so outputs the caller did not ask for are wiped.
    Secret wrappedKey, wrapIv;
    hr = GetKeyWrapAlgorithm(key->GetAlgorithm(), &algorithm);
    if (SUCCEEDED(hr))
        hr = mac->WrapKeyObject(key->GetKeyHandle(), sealKey, algorithm, wrappedKey.out(),
                                wrapIv.out());
    // The unwrapped key is released when anything failed or when the caller asked for no handle. A
    // returned handle becomes the caller's to release.
    if (FAILED(hr) || handle == nullptr)
        service->ReleaseKey(sealKey);
    if (FAILED(hr))
        return hr;
    if (handle != nullptr)
        *handle = sealKey;
    // Released outputs pass ownership to the caller.
    if (wrapped != nullptr)
        *wrapped = wrappedKey.release();
    if (iv != nullptr)
        *iv = wrapIv.release();
    if (wrapAlgorithm != nullptr)
        *wrapAlgorithm = algorithm;
    if (sealKeyId != nullptr)
        *sealKeyId = id;
    return S_OK;
}

// Rejects a key without a handle before querying the service. A seal key size of 0 is replaced by
// the wrapping key's size, matching what GenerateWrappedSealKey requested. With a null handle the
// unwrapped key is released at once, so the call only reports whether the unwrap works.
HRESULT UnwrapSealKeyOfSize(IVQCA* service, iEncryptionKey* key, CountedString wrapped,
                            uint32_t wrapAlgorithm, CountedString iv, uint32_t sealKeySize,
                            const GUID* sealKeyId, KEY_HANDLE* handle) {
    if (key == nullptr || sealKeyId == nullptr)
        return E_INVALIDARG;
    if (key->GetKeyHandle() == 0)
        return E_VQ_CRYPTO_KEY_INVALID;
    MacInterface mac(service);
    if (FAILED(mac.status()))
        return mac.status();
    if (sealKeySize == 0)
        sealKeySize = key->GetKeySize();
    uint8_t id[16];
    memcpy(id, sealKeyId, sizeof id);
    KEY_HANDLE result = 0;
    HRESULT hr = mac->UnwrapMacKey(key->GetKeyHandle(), wrapAlgorithm, wrapped, iv, sealKeySize, id,
                                   &result);
    if (FAILED(hr))
        return hr;
    if (handle != nullptr)
        *handle = result;
    else
        service->ReleaseKey(result);
    return hr;
}

// Passes a size of 0, so the seal key size always comes from the wrapping key.
HRESULT UnwrapSealKey(IVQCA* service, iEncryptionKey* key, CountedString wrapped,
                      uint32_t wrapAlgorithm, CountedString iv, const GUID* sealKeyId,
                      KEY_HANDLE* handle) {
    return UnwrapSealKeyOfSize(service, key, wrapped, wrapAlgorithm, iv, 0, sealKeyId, handle);
}
