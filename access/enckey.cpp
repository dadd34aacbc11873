// The container key object.
#include "access/enckey.h"

#include <cstring>

#include "access/internal/recordutil.h"
#include "crypto/algcatalogue.h"
#include "cryptoservice/cryptoservice.h"

using accessrec::WipeCountedString;

namespace {

// The flags of the algorithm choice for a container key.
constexpr uint32_t kSelectFlagsContainer = 2;

// Compares all 16 bytes with a zero GUID. GenerateThrough uses this to decide whether the key
// still needs an id.
bool IsNullId(const GUID& id) {
    static const GUID kZero = {};
    return memcmp(&id, &kZero, sizeof id) == 0;
}

// Holds a container key: its id, its algorithm with the mechanism, family and key type derived
// from it, a private copy of the key bytes, and a service key handle. It also records which access
// opened it and keeps one saved handle for push and pop. The destructor wipes the key bytes.
class CEncKey : public virtual CVQInternalComRootTpl<CEncKey>, public virtual iEncryptionKey {
public:
    VQ_COM_ROOT_IUNKNOWN(CEncKey)
    VQ_INTERFACE_MAP_BEGIN(iEncryptionKey)
    VQ_INTERFACE_ENTRY(iEncryptionKey)
    VQ_INTERFACE_MAP_END()

    ~CEncKey() override { WipeCountedString(keyBytes_); }

    const GUID* GetIdPtr() override { return &id_; }
    uint32_t GetAlgorithm() override { return algorithm_; }
    uint32_t GetMechanism() override { return mechanism_; }
    uint32_t GetFamily() override { return family_; }
    uint32_t GetKeyType() override { return keyType_; }
    uint32_t GetKeySize() override { return keySize_; }

    // Hands out a new copy that the caller owns, so wiping it never touches the stored key. A key
    // without bytes gives null with S_OK.
    HRESULT GetKeyBlob(CountedString* bytes) override {
        if (bytes == nullptr)
            return E_POINTER;
        if (keyBytes_ == nullptr) {
            *bytes = nullptr;
            return S_OK;
        }
        CountedString copy = accessrec::CopyCountedBytes(keyBytes_);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *bytes = copy;
        return S_OK;
    }

    const BYTE* GetKeyBytesPtr() override { return reinterpret_cast<const BYTE*>(keyBytes_); }
    uint32_t GetKeyLength() override { return CountedStringByteLen(keyBytes_); }
    const BYTE* GetKeyDataPtr() override { return GetKeyBytesPtr(); }
    KEY_HANDLE GetKeyHandle() override { return handle_; }
    KEY_HANDLE GetCurrentKeyHandle() override { return handle_; }

    // A null id draws a random one. If drawing fails, the old id stays.
    void SetId(const GUID* id) override {
        if (id != nullptr) {
            memcpy(&id_, id, sizeof id_);
            return;
        }
        GUID fresh = {};
        if (SUCCEEDED(GenerateGuid(&fresh)))
            id_ = fresh;
    }

    // The three derived fields are cleared first, so algorithm 0 or a failed lookup leaves zeros
    // rather than values from the previous algorithm. The key type is looked up only when the
    // family is known.
    void SetAlgorithm(uint32_t algorithm) override {
        algorithm_ = algorithm;
        mechanism_ = 0;
        family_ = 0;
        keyType_ = 0;
        if (algorithm == 0)
            return;
        uint32_t value = 0;
        if (SUCCEEDED(GetDataMechanism(algorithm, &value)))
            mechanism_ = value;
        if (SUCCEEDED(GetAlgorithmFamily(algorithm, &value))) {
            family_ = value;
            if (SUCCEEDED(GetFamilyKeyType(family_, &value)))
                keyType_ = value;
        }
    }

    void SetKeySize(uint32_t size) override { keySize_ = size; }

    HRESULT SetKeyData(CountedString bytes) override {
        return SetKeyBytes(reinterpret_cast<const BYTE*>(bytes), CountedStringByteLen(bytes));
    }

    // The new bytes are copied before the old ones are wiped, so an allocation failure keeps the
    // current key. Null bytes or a length of 0 clear the key.
    HRESULT SetKeyBytes(const BYTE* bytes, uint32_t length) override {
        CountedString copy = nullptr;
        if (bytes != nullptr && length != 0) {
            copy = CountedStringAllocBytes(bytes, length);
            if (copy == nullptr)
                return E_OUTOFMEMORY;
        }
        WipeCountedString(keyBytes_);
        keyBytes_ = copy;
        return S_OK;
    }

    BOOL HasKeyHandle() override { return handle_ != 0; }
    void SetKeyHandle(KEY_HANDLE handle) override { handle_ = handle; }

    // Moves the caller's handle into the key and zeroes the caller's variable, so only the key
    // object holds it afterwards.
    void TakeKeyHandle(KEY_HANDLE* handle) override {
        if (handle == nullptr)
            return;
        SetKeyHandle(*handle);
        *handle = 0;
    }

    // Also clears the opening access, so GetOpeningAccess returns E_NOTFOUND until
    // SetOpeningAccess is called again.
    KEY_HANDLE DetachKeyHandle() override {
        KEY_HANDLE handle = handle_;
        handle_ = 0;
        opened_ = FALSE;
        return handle;
    }

    // Does nothing without a service or a handle. After releasing, the handle and the opening
    // access are both cleared.
    void ReleaseKeyHandle(IVQCA* service) override {
        if (service == nullptr || handle_ == 0)
            return;
        service->ReleaseKey(handle_);
        handle_ = 0;
        opened_ = FALSE;
    }

    // A null id marks the key as not opened, though the old id is kept. Any nonzero administrator
    // value is stored as TRUE.
    void SetOpeningAccess(const GUID* id, BOOL administrator) override {
        opened_ = id != nullptr;
        if (id != nullptr)
            openingId_ = *id;
        openingAdministrator_ = administrator ? TRUE : FALSE;
    }

    HRESULT GetOpeningAccess(GUID* id, BOOL* administrator) override {
        if (!opened_)
            return E_NOTFOUND;
        if (id != nullptr)
            *id = openingId_;
        if (administrator != nullptr)
            *administrator = openingAdministrator_;
        return S_OK;
    }

    // Only one level is kept, and a second push overwrites the saved handle. For example, with
    // handle 5, pushing 9 makes the handle 9 and saves 5. Pop then returns 9 and restores 5. A pop
    // without a push returns the current handle and leaves 0.
    void PushKeyHandle(KEY_HANDLE handle) override {
        saved_ = handle_;
        handle_ = handle;
        pushed_ = TRUE;
    }

    KEY_HANDLE PopKeyHandle() override {
        KEY_HANDLE current = handle_;
        handle_ = pushed_ ? saved_ : 0;
        saved_ = 0;
        pushed_ = FALSE;
        return current;
    }

    BOOL IsKeyHandlePushed() override { return pushed_; }

    HRESULT Generate(IVQCA* service, BOOL container) override {
        return GenerateThrough(service, container, nullptr);
    }

    HRESULT GenerateWithExtra(IVQCA* service, BOOL container, CountedString* extra) override {
        if (extra == nullptr)
            return E_INVALIDARG;
        return GenerateThrough(service, container, extra);
    }

    // The copy gets the id, the algorithm (its derived fields are looked up again), the size and
    // the bytes. It does not get the handle, the opening access or the pushed state. If the bytes
    // cannot be stored, the copy is released and the error returned.
    HRESULT Clone(iEncryptionKey** out) override {
        if (out == nullptr)
            return E_INVALIDARG;
        iEncryptionKey* copy = nullptr;
        HRESULT hr = CreateEncKey(&copy);
        if (FAILED(hr))
            return hr;
        copy->SetId(&id_);
        copy->SetAlgorithm(algorithm_);
        copy->SetKeySize(keySize_);
        hr = copy->SetKeyData(keyBytes_);
        if (FAILED(hr)) {
            copy->Release();
            return hr;
        }
        *out = copy;
        return S_OK;
    }

    // Keys match when id, algorithm and bytes agree. Two keys that both lack bytes count as equal.
    // The bytes are compared with ConstantTimeEqual only after the lengths match.
    BOOL IsSameKey(iEncryptionKey* other) override {
        if (other == nullptr)
            return FALSE;
        if (memcmp(&id_, other->GetIdPtr(), sizeof id_) != 0)
            return FALSE;
        if (algorithm_ != other->GetAlgorithm())
            return FALSE;
        const BYTE* otherBytes = other->GetKeyBytesPtr();
        if (keyBytes_ == nullptr || otherBytes == nullptr)
            return keyBytes_ == nullptr && otherBytes == nullptr;
        const uint32_t length = GetKeyLength();
        if (length != other->GetKeyLength())
            return FALSE;
        return accessrec::ConstantTimeEqual(keyBytes_, otherBytes, length);
    }

private:
    // Generate and GenerateWithExtra: extra null asks the first generation
    // operation of the service, else the one that also makes the extra bytes.
    HRESULT GenerateThrough(IVQCA* service, BOOL container, CountedString* extra) {
        // Flags 2 ask for a container-key algorithm. The id is filled in before generation because
        // the service receives it as input.
        if (service == nullptr)
            return E_INVALIDARG;
        uint32_t algorithm = 0, size = 0, family = 0, unused = 0;
        HRESULT hr = SelectEncryptionAlgorithm(service, container ? kSelectFlagsContainer : 0,
                                               &algorithm, &size, &family, &unused);
        if (FAILED(hr))
            return hr;
        if (IsNullId(id_))
            SetId(nullptr);

        uint8_t id[16];
        memcpy(id, &id_, sizeof id);
        KEY_HANDLE handle = 0;
        CountedString bytes = nullptr;
        CountedString extraBytes = nullptr;
        // Without extra, the service is asked through IVQCA3. With extra, it is asked through
        // IVQCA6, which also returns the extra bytes. A missing interface fails before anything
        // changes.
        if (extra == nullptr) {
            IVQCA3* third = nullptr;
            hr = service->QueryInterface(IID_IVQCA3, reinterpret_cast<void**>(&third));
            if (FAILED(hr))
                return hr;
            hr = third->GenerateSecretKeyWithIv(family, size, id, &handle, &bytes);
            third->Release();
        } else {
            IVQCA6* sixth = nullptr;
            hr = service->QueryInterface(IID_IVQCA6, reinterpret_cast<void**>(&sixth));
            if (FAILED(hr))
                return hr;
            hr = sixth->GenerateSecretKeyEx(family, size, id, &handle, &bytes, &extraBytes);
            sixth->Release();
        }
        // The bytes are copied into the key. If that copy fails, the whole generation fails.
        if (SUCCEEDED(hr)) {
            const HRESULT stored = SetKeyData(bytes);
            if (FAILED(stored))
                hr = stored;
        }
        // The service's buffer is wiped whether or not generation succeeded, since only the stored
        // copy is kept.
        WipeCountedString(bytes);
        // On failure the new handle and any extra bytes are released. The key keeps its previous
        // handle, algorithm and size, though its bytes may already be replaced and a null id will
        // have been filled in.
        if (FAILED(hr)) {
            if (handle != 0)
                service->ReleaseKey(handle);
            WipeCountedString(extraBytes);
            return hr;
        }
        // The handle, algorithm and size are set only after every step has succeeded. The extra
        // bytes pass to the caller, who then owns them.
        TakeKeyHandle(&handle);
        SetAlgorithm(algorithm);
        SetKeySize(size);
        if (extra != nullptr)
            *extra = extraBytes;
        return S_OK;
    }

    GUID id_ = {};
    uint32_t keySize_ = 0;
    uint32_t algorithm_ = 0;
    uint32_t mechanism_ = 0;
    uint32_t family_ = 0;
    uint32_t keyType_ = 0;
    CountedString keyBytes_ = nullptr;
    KEY_HANDLE handle_ = 0;
    BOOL opened_ = FALSE;
    GUID openingId_ = {};
    BOOL openingAdministrator_ = FALSE;
    // Holds the handle replaced by PushKeyHandle. It is meaningful only while pushed_ is set.
    KEY_HANDLE saved_ = 0;
    BOOL pushed_ = FALSE;
};

} // namespace

// Gives a key with one reference, a zero id, no bytes and no handle.
HRESULT CreateEncKey(iEncryptionKey** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CEncKey>::CreateInstance(IID_iEncryptionKey,
                                                          reinterpret_cast<void**>(out));
}
