// The access file object, its payload and identity records, and the walk over
// the access files that indirect wrappings reach.
#include "access/accessfile.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <vector>

#include "access/accessfileformat.h"
#include "access/hashbuffer.h"
#include "access/internal/accessfileimpl.h"
#include "access/internal/fileparts.h"
#include "access/internal/recordutil.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "cryptoservice/cryptoservice.h"
#include "pki/rsakeyapi.h"
#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/runtimeinit.h"
#include "runtime/system.h"
#include "storage/record.h"

using namespace accessrec;

// Holds an access file in memory and converts it to and from a tagged-record payload. The file
// carries an identity (id, name, personal flag, public key, private key, key settings and
// extensions), creation and modification times, creator and saver product texts, and the wrappings
// and sos objects it owns. Loading reads the whole file into memory; Parse rebuilds every
// sub-object and decodes the identity record through Decode, and Serialize builds the payload back
// using Encode. A new file is made by Initialize followed by GenerateKeys, and a failed Initialize
// or Parse calls Clear, so the object is left empty rather than half built.
// CollectIndirectAccessFiles walks indirect wrappings depth-first into the wrappings of each
// access file they carry, and returns each file it reaches once, together with its location.
const RecordSchemaEntry kAccessFilePayloadSchema[] = {
    {kTagAfVersion, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagAfIdentity, 0, RECORD_TYPE_BINARY6, 1, 1},
    {kTagAfWrappings, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagAfSos, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagAfCreationTime, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagAfModificationTime, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagAfCreatorProduct, 0, RECORD_TYPE_STRING, 0, 1},
    {kTagAfSaverProduct, 0, RECORD_TYPE_STRING, 0, 1},
    {0, 0, 0, 0, 0},
};

namespace {

// Schema of the identity record that Encode writes and Decode reads; Decode itself rejects an
// empty name, public key or private key.
const RecordSchemaEntry kIdentitySchema[] = {
    {kTagAfName, 0, RECORD_TYPE_STRING, 1, 1},
    {kTagAfId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagAfPublicKey, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagAfKeyAlgorithm, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagAfKeySize, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagAfKeyBytes, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagAfReservedFlag, 0, RECORD_TYPE_BOOL, 0, 1},
    {kTagAfPrivateKey, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagAfPersonal, 0, RECORD_TYPE_BOOL, 0, 1},
    {kTagAfExtensions, 0, RECORD_TYPE_BINARY6, 0, 1},
    {0, 0, 0, 0, 0},
};

// The tag triple handed to PutKeyItems in Encode and to GetKeyItems in Decode, so both sides use
// the same tags for the key items.
constexpr KeyItemTags kKeyTags = {kTagAfKeyAlgorithm, kTagAfKeySize, kTagAfKeyBytes};

// Policy choices of the RSA size of new access files.
constexpr uint32_t kKafRsaBitsLarge = 4096;
// Passed to NewRsaKeyPair as the public exponent when GenerateKeys makes a new pair.
const BYTE kPublicExponent[3] = {0x01, 0x00, 0x01};

// Writes the least significant byte first. For example, 0x0102030405060708 becomes the bytes 08 07
// 06 05 04 03 02 01; Serialize stores times in this form.
void PutLittleEndian64(BYTE out[8], uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<BYTE>(value >> (8 * i));
}

// Inverse of PutLittleEndian64: the loop starts at in[7], so the last byte ends up as the most
// significant one.
uint64_t GetLittleEndian64(const BYTE in[8]) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// One hash of the saved file bytes, keyed by hash kind; ComputeDigests fills these and GetDigest
// looks them up.
struct Digest {
    uint32_t kind;
    std::vector<BYTE> bytes;
};

// The concrete access file. It exposes iAccessFile to callers, encodes and decodes the identity
// record through iCtlEncoderDecoder, and keeps extensions through the extensions base. The
// file-layer helpers outside the class reach it only by dynamic_cast through Impl.
class CAccessFile : public virtual CVQInternalComRootTpl<CAccessFile>,
                    public virtual CFileParts<iAccessFile>,
                    public virtual iCtlEncoderDecoder,
                    public virtual CVQCtlExtensionsBase {
public:
    VQ_COM_ROOT_IUNKNOWN(CAccessFile)
    VQ_INTERFACE_MAP_BEGIN(iAccessFile)
    VQ_INTERFACE_ENTRY(iAccessFile)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_ENTRY(iCtlExtensions)
    VQ_INTERFACE_MAP_END()

    ~CAccessFile() override { Clear(); }

    // Resets every field to the same value its initializer gives, releases the owned wrappings,
    // key and sos, and drops the extensions. It wipes the private key rather than just freeing it.
    // The destructor calls it, and so do the failure paths of Initialize and Parse.
    void Clear() {
        version_ = 1;
        creationTime_ = modificationTime_ = 0;
        free(creatorProduct_);
        free(saverProduct_);
        creatorProduct_ = saverProduct_ = nullptr;
        id_ = GUID{};
        CountedStringFree(name_);
        name_ = nullptr;
        personal_ = 0;
        CountedStringFree(location_);
        location_ = nullptr;
        locationKind_ = kAfLocationNone;
        CountedStringFree(publicKey_);
        publicKey_ = nullptr;
        WipeCountedString(privateKey_);
        privateKey_ = nullptr;
        digests_.clear();
        ReleaseAndNull(wrappings_);
        ReleaseAndNull(key_);
        ReleaseAndNull(sos_);
        state_ = 0;
        RemoveAllExtensions();
    }

    // ---- iAccessFile ----
    HRESULT LoadFromHandle(FileHandle* file, const WCHAR* location, uint32_t kind) override;
    HRESULT LoadFromPath(const WCHAR* path, uint32_t kind) override;
    // The state flag is raised only when the shared loader succeeds; on failure the object is left
    // as the loader left it.
    HRESULT LoadFromMemory(BYTE* bytes, uint32_t size, const WCHAR* location,
                           uint32_t kind) override {
        HRESULT hr = LoadAccessFileFromMemory(this, bytes, size, location, kind);
        if (SUCCEEDED(hr))
            state_ = 1;
        return hr;
    }
    HRESULT Initialize(const GUID* id) override;
    HRESULT GenerateKeys(IVQCA* service) override;
    HRESULT SaveToPath(const WCHAR* path) override;
    // Allocates the output only after the payload is built, so *bytes is untouched on any failure.
    HRESULT SaveToMemory(CountedString* bytes) override {
        if (bytes == nullptr)
            return E_INVALIDARG;
        Block file;
        HRESULT hr = SaveAccessFileToMemory(this, &file.bytes, &file.size);
        if (FAILED(hr))
            return hr;
        CountedString out = CountedStringAllocBytes(file.bytes, file.size);
        if (out == nullptr)
            return E_OUTOFMEMORY;
        *bytes = out;
        return S_OK;
    }
    uint32_t GetVersion() override { return version_; }
    // A file without a name gives a null string with S_OK, not an error.
    HRESULT GetName(CountedString* name) override {
        if (name == nullptr)
            return E_INVALIDARG;
        *name = nullptr;
        if (name_ == nullptr)
            return S_OK;
        *name = CountedStringAllocBytes(name_, CountedStringByteLen(name_));
        return *name == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    // Passing null clears the name. The old name is freed only after the copy succeeds, so a
    // failed copy keeps it.
    HRESULT SetName(const WCHAR* name) override {
        CountedString copy = nullptr;
        if (name != nullptr && (copy = CountedStringDup(name)) == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(name_);
        name_ = copy;
        return S_OK;
    }
    // The key is copied out, so the caller owns the result; no key gives null with S_OK.
    HRESULT GetPublicKey(CountedString* bytes) override {
        if (bytes == nullptr)
            return E_INVALIDARG;
        *bytes = nullptr;
        if (publicKey_ == nullptr)
            return S_OK;
        *bytes = CopyCountedBytes(publicKey_);
        return *bytes == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT SetPublicKey(CountedString bytes) override {
        CountedString copy = nullptr;
        if (bytes != nullptr && (copy = CopyCountedBytes(bytes)) == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(publicKey_);
        publicKey_ = copy;
        return S_OK;
    }
    HRESULT GetPersonalFlag(uint32_t* flag) override {
        if (flag == nullptr)
            return E_INVALIDARG;
        *flag = personal_;
        return S_OK;
    }
    HRESULT SetPersonalFlag(uint32_t flag) override {
        personal_ = flag;
        return S_OK;
    }
    // Either output may be null, in which case it is skipped; a missing location gives a null text
    // with S_OK.
    HRESULT GetLocation(CountedString* text, uint32_t* kind) override {
        if (text != nullptr) {
            *text = nullptr;
            if (location_ != nullptr &&
                (*text = CountedStringAllocBytes(location_, CountedStringByteLen(location_))) ==
                    nullptr)
                return E_OUTOFMEMORY;
        }
        if (kind != nullptr)
            *kind = locationKind_;
        return S_OK;
    }
    HRESULT GetKeyMaterial(CountedString* keyBytes, CountedString* privateKey) override;
    // Needs the key object that Initialize or Parse creates. The private key is copied before the
    // key data changes, so on any failure the stored private key stays as it was and the fresh
    // copy is wiped.
    HRESULT SetKeyMaterial(CountedString keyData, CountedString privateKey) override {
        if (key_ == nullptr)
            return E_UNEXPECTED;
        CountedString copy = nullptr;
        if (privateKey != nullptr && (copy = CopyCountedBytes(privateKey)) == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = key_->SetKeyData(keyData);
        if (FAILED(hr)) {
            WipeCountedString(copy);
            return hr;
        }
        WipeCountedString(privateKey_);
        privateKey_ = copy;
        return S_OK;
    }
    // Fails with the not-yet-computed error until ComputeDigests has stored something, and with
    // E_INVALIDARG when the asked kind is not among the stored digests, for example when that hash
    // was unavailable at save time.
    HRESULT GetDigest(uint32_t kind, CountedString* digest) override {
        if (digest == nullptr)
            return E_INVALIDARG;
        if (digests_.empty())
            return E_VQ_VQKI_HASH_NOT_COMPUTED_YET;
        for (const Digest& d : digests_) {
            if (d.kind != kind)
                continue;
            CountedString copy =
                CountedStringAllocBytes(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
            *digest = copy;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    HRESULT ComputeFingerprint(CountedString* fingerprint) override;
    HRESULT GetPublicKeyBits(uint32_t* bits) override;
    const WCHAR* GetCreatorProductPtr() override { return creatorProduct_; }
    const WCHAR* GetSaverProductPtr() override { return saverProduct_; }
    uint64_t GetCreationTimeValue() override { return creationTime_; }
    HRESULT GetCreationTime(uint64_t* fileTime) override {
        if (fileTime == nullptr)
            return E_INVALIDARG;
        *fileTime = creationTime_;
        return S_OK;
    }
    uint64_t GetModificationTimeValue() override { return modificationTime_; }
    HRESULT GetModificationTime(uint64_t* fileTime) override {
        if (fileTime == nullptr)
            return E_INVALIDARG;
        *fileTime = modificationTime_;
        return S_OK;
    }

    // ---- iCtlEncoderDecoder: the identity record ----
    HRESULT Encode(BYTE** bytes, uint32_t* size) override;
    HRESULT Decode(const BYTE* bytes, uint32_t size) override;

    // ---- For the file layer ----
    HRESULT Serialize(BOOL identityOnly, BYTE** bytes, uint32_t* size);
    HRESULT Parse(const BYTE* payload, uint32_t size);
    HRESULT ComputeDigests(const BYTE* bytes, uint32_t size);
    // A null location clears the text but still records the kind.
    HRESULT SetLocation(const WCHAR* location, uint32_t kind) {
        CountedString copy = nullptr;
        if (location != nullptr && (copy = CountedStringDup(location)) == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(location_);
        location_ = copy;
        locationKind_ = kind;
        return S_OK;
    }
    // The time and product copy are both obtained before any field changes, so a failure leaves
    // the old stamp. When no product text is available the saver product becomes null.
    HRESULT StampSave() {
        uint64_t now = 0;
        HRESULT hr = FileTimeNow(&now);
        if (FAILED(hr))
            return hr;
        WCHAR* copy = nullptr;
        const WCHAR* product = GetProductCodeText();
        if (product != nullptr && FAILED(WideStrDup(product, &copy)))
            return E_OUTOFMEMORY;
        modificationTime_ = now;
        free(saverProduct_);
        saverProduct_ = copy;
        return S_OK;
    }

private:
    HRESULT DoInitialize(const GUID* id);
    HRESULT DoParse(const BYTE* payload, uint32_t size);
    HRESULT DoGenerateKeys(IVQCA* service, KEY_HANDLE* handle, CountedString* keyBytes);

    // State is 1 after a successful load, Initialize or Parse, and 0 after Clear.
    uint32_t version_ = 1;
    uint64_t creationTime_ = 0;
    uint64_t modificationTime_ = 0;
    WCHAR* creatorProduct_ = nullptr;
    WCHAR* saverProduct_ = nullptr;
    CountedString name_ = nullptr;
    uint32_t personal_ = 0;
    CountedString location_ = nullptr;
    uint32_t locationKind_ = kAfLocationNone;
    CountedString publicKey_ = nullptr;
    CountedString privateKey_ = nullptr;
    // Empty until ComputeDigests runs; it is refilled on every save and on every call to
    // ComputeAccessFileDigests.
    std::vector<Digest> digests_;
    uint32_t state_ = 0;
};

// The dynamic_cast gives null for any other implementation of iAccessFile, so each helper below
// returns E_INVALIDARG for such objects.
CAccessFile* Impl(iAccessFile* file) {
    return file == nullptr ? nullptr : dynamic_cast<CAccessFile*>(file);
}

// Closes a file handle at the end of the scope.
struct FileCloser {
    FileHandle* handle = nullptr;
    ~FileCloser() {
        if (handle != nullptr)
            FileClose(handle);
    }
};

HRESULT CAccessFile::LoadFromHandle(FileHandle* file, const WCHAR* location, uint32_t kind) {
    if (file == nullptr)
        return E_INVALIDARG;
    uint64_t size = 0;
    HRESULT hr = FileGetSize(file, &size);
    if (FAILED(hr))
        return hr;
    // Rejects sizes above this limit before they are narrowed to 32 bits.
    if (size > 0xFFFFEFFEull)
        return E_VQ_VQKI_ACCFILE_INVALID;
    // A whole number of pages, so that a file grown since the size was read
    // still fits the read.
    const uint32_t capacity = static_cast<uint32_t>((size + 4095) & ~uint64_t(4095));
    Block buffer;
    buffer.size = capacity;
    if (capacity != 0 && (buffer.bytes = static_cast<BYTE*>(malloc(capacity))) == nullptr)
        return E_OUTOFMEMORY;
    uint32_t done = 0;
    if (size != 0) {
        hr = FileReadAt(file, buffer.bytes, static_cast<uint32_t>(size), 0, &done);
        if (FAILED(hr))
            return hr;
        // A short read counts as a fault rather than a truncated file.
        if (done < size)
            return E_READ_FAULT;
    }
    // Only the size read when the file was opened is passed on, not the rounded capacity.
    return LoadFromMemory(buffer.bytes, static_cast<uint32_t>(size), location, kind);
}

HRESULT CAccessFile::LoadFromPath(const WCHAR* path, uint32_t kind) {
    if (path == nullptr)
        return E_INVALIDARG;
    FileCloser file;
    HRESULT hr = FileOpen(path, eFileGenericRead, eFileShareRead, eFileOpenExisting,
                          eFileAttributeNormal, &file.handle);
    if (FAILED(hr))
        return hr;
    return LoadFromHandle(file.handle, path, kind);
}

// Wraps DoInitialize so that any failure leaves a cleared object.
HRESULT CAccessFile::Initialize(const GUID* id) {
    HRESULT hr = DoInitialize(id);
    if (FAILED(hr))
        Clear();
    return hr;
}

// Starts from Clear, takes the given id or generates one, and stamps the creation time and creator
// product. It then creates the wrappings, key and sos in that order, each only if the one before
// succeeded, and gives the key the file id.
HRESULT CAccessFile::DoInitialize(const GUID* id) {
    Clear();
    HRESULT hr = S_OK;
    if (id != nullptr)
        id_ = *id;
    else
        hr = GenerateGuid(&id_);
    if (FAILED(hr))
        return hr;
    hr = FileTimeNow(&creationTime_);
    if (FAILED(hr))
        return hr;
    const WCHAR* product = GetProductCodeText();
    if (product != nullptr && FAILED(WideStrDup(product, &creatorProduct_)))
        return E_OUTOFMEMORY;
    hr = CreateWrappings(&wrappings_);
    if (SUCCEEDED(hr))
        hr = CreateEncKey(&key_);
    if (SUCCEEDED(hr)) {
        key_->SetId(&id_);
        hr = CreateCtlSos(&sos_);
    }
    if (FAILED(hr))
        return hr;
    state_ = 1;
    return S_OK;
}

// Requires a service and the key object from Initialize or Parse. keyBytes is always wiped here,
// whatever the outcome.
HRESULT CAccessFile::GenerateKeys(IVQCA* service) {
    if (service == nullptr)
        return E_INVALIDARG;
    if (key_ == nullptr)
        return E_UNEXPECTED;
    KEY_HANDLE handle = 0;
    CountedString keyBytes = nullptr;
    HRESULT hr = DoGenerateKeys(service, &handle, &keyBytes);
    // A handle the key did not take over goes back to the service.
    if (handle != 0)
        service->ReleaseKey(handle);
    WipeCountedString(keyBytes);
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Picks the symmetric algorithm for padded CBC, then asks the service (through IVQCA3) for a
// secret key, passing the key object's id pointer as the IV argument. It then asks for an RSA pair
// whose private part is tied to that key. Fields are replaced only after NewRsaKeyPair succeeds,
// and the file id is replaced by the GUID the service returns.
HRESULT CAccessFile::DoGenerateKeys(IVQCA* service, KEY_HANDLE* handle, CountedString* keyBytes) {
    uint32_t algorithm = 0, keySize = 0, family = 0, extra = 0;
    HRESULT hr =
        SelectAccessFileAlgorithm(service, kSelectPaddedCbc, &algorithm, &keySize, &family, &extra);
    if (FAILED(hr))
        return hr;
    key_->SetId(nullptr);
    IVQCA3* third = nullptr;
    hr = service->QueryInterface(IID_IVQCA3, reinterpret_cast<void**>(&third));
    if (FAILED(hr))
        return hr;
    hr = third->GenerateSecretKeyWithIv(
        family, keySize, reinterpret_cast<const uint8_t*>(key_->GetIdPtr()), handle, keyBytes);
    third->Release();
    if (FAILED(hr))
        return hr;

    uint32_t bits = 0;
    // A nonzero Kaf4K technicals value forces 4096 bits. Otherwise the policy value is used only
    // if it is 2048, 3072 or 4096; for example, a policy of 1024 falls back to the setting's
    // default.
    if (GetTechnicalsNumber(L"Kaf4K", 0) != 0) {
        bits = kKafRsaBitsLarge;
    } else {
        bits = GetPolicyDword(kSettingKafRSAKeySize);
        if (bits != 2048 && bits != 3072 && bits != 4096)
            bits = GetSettingDefaultDword(kSettingKafRSAKeySize);
    }
    CountedString exponent = CountedStringAllocBytes(kPublicExponent, sizeof kPublicExponent);
    if (exponent == nullptr)
        return E_OUTOFMEMORY;
    CountedString publicKey = nullptr, privateKey = nullptr;
    GUID guid = {};
    hr = service->NewRsaKeyPair(bits, exponent, algorithm, *keyBytes, *handle, &publicKey,
                                &privateKey, reinterpret_cast<uint8_t*>(&guid));
    CountedStringFree(exponent);
    if (FAILED(hr))
        return hr;
    CountedStringFree(publicKey_);
    WipeCountedString(privateKey_);
    publicKey_ = publicKey;
    privateKey_ = privateKey;
    id_ = guid;
    // The key takes over the handle here; whatever handle value remains is released by
    // GenerateKeys.
    key_->TakeKeyHandle(handle);
    key_->SetAlgorithm(algorithm);
    key_->SetKeySize(keySize);
    return key_->SetKeyData(*keyBytes);
}

// After the write, the location and the wrappings label follow the path the file was saved to, and
// the digests are recomputed from exactly the bytes that were written.
HRESULT CAccessFile::SaveToPath(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    Block file;
    HRESULT hr = SaveAccessFileToMemory(this, &file.bytes, &file.size);
    if (FAILED(hr))
        return hr;
    // Never delete-then-write: the bytes go to a temporary file beside the
    // target, flushed and renamed over it.
    hr = WriteWholeFile(path, file.bytes, file.size);
    if (FAILED(hr))
        return hr;
    // The path is compared case-insensitively, so saving to the same path in different case does
    // not relabel the file.
    if (location_ == nullptr || wcscasecmp(location_, path) != 0) {
        hr = SetLocation(path, kAfLocationPath);
        if (SUCCEEDED(hr) && wrappings_ != nullptr)
            hr = wrappings_->SetLabel(path, kAfLocationPath);
        if (FAILED(hr))
            return hr;
    }
    return ComputeDigests(file.bytes, file.size);
}

// Nothing is handed out unless both copies succeed; if the second copy fails, the first is wiped.
// An output pointer that is null, or material that is absent, is simply skipped.
HRESULT CAccessFile::GetKeyMaterial(CountedString* keyBytes, CountedString* privateKey) {
    CountedString keyCopy = nullptr, privateCopy = nullptr;
    if (keyBytes != nullptr && key_ != nullptr && key_->GetKeyBytesPtr() != nullptr) {
        keyCopy = CountedStringAllocBytes(key_->GetKeyBytesPtr(), key_->GetKeyLength());
        if (keyCopy == nullptr)
            return E_OUTOFMEMORY;
    }
    if (privateKey != nullptr && privateKey_ != nullptr &&
        (privateCopy = CopyCountedBytes(privateKey_)) == nullptr) {
        WipeCountedString(keyCopy);
        return E_OUTOFMEMORY;
    }
    if (keyBytes != nullptr)
        *keyBytes = keyCopy;
    if (privateKey != nullptr)
        *privateKey = privateCopy;
    return S_OK;
}

// Hashes with SHA-1 the identity-only serialization. That form leaves out the times and product
// texts, so stamping a save does not change the fingerprint, while changes to the identity,
// wrappings or sos do.
HRESULT CAccessFile::ComputeFingerprint(CountedString* fingerprint) {
    if (fingerprint == nullptr)
        return E_INVALIDARG;
    Block payload;
    HRESULT hr = Serialize(TRUE, &payload.bytes, &payload.size);
    if (FAILED(hr))
        return hr;
    BYTE* digest = nullptr;
    uint32_t digestSize = 0;
    if (FAILED(HashBufferByType(kHashTypeSha1, payload.bytes, payload.size, &digest, &digestSize)))
        return E_FAIL;
    CountedString out = CountedStringAllocBytes(digest, digestSize);
    free(digest);
    if (out == nullptr)
        return E_OUTOFMEMORY;
    *fingerprint = out;
    return S_OK;
}

// Decodes the stored public key and counts the modulus bytes. For example, a 256-byte modulus
// gives 2048.
HRESULT CAccessFile::GetPublicKeyBits(uint32_t* bits) {
    if (bits == nullptr)
        return E_INVALIDARG;
    if (publicKey_ == nullptr || CountedStringByteLen(publicKey_) == 0)
        return E_NOT_INITIALIZED;
    iP1RsaKeyApi* rsa = nullptr;
    HRESULT hr = CreateRsaKeyApi(&rsa);
    if (FAILED(hr))
        return hr;
    CountedString modulus = nullptr;
    hr = rsa->DecodePublicKey(publicKey_);
    if (SUCCEEDED(hr))
        hr = rsa->GetPublicKey(&modulus, nullptr);
    rsa->Release();
    if (FAILED(hr))
        return hr;
    *bits = CountedStringByteLen(modulus) * 8;
    CountedStringFree(modulus);
    return S_OK;
}

// Name, personal flag and extensions are written only when present or nonzero. Id, public key, key
// items and private key are always written, and Decode requires all of them.
HRESULT CAccessFile::Encode(BYTE** bytes, uint32_t* size) {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    if (key_ == nullptr)
        return E_UNEXPECTED;
    Block extensions;
    HRESULT hr = EncodeExtensions(&extensions.bytes, &extensions.size);
    if (FAILED(hr))
        return hr;
    RecordHolder writer;
    hr = writer.Create(RECORD_MODE_WRITE, kIdentitySchema);
    TaggedRecord* w = writer.get();
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(w, kTagAfId, &id_);
    if (SUCCEEDED(hr) && CountedStringLen(name_) != 0)
        hr = RecordPutString(w, kTagAfName, name_, CountedStringLen(name_));
    if (SUCCEEDED(hr) && personal_ != 0)
        hr = RecordPutBool(w, kTagAfPersonal, TRUE);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(w, kTagAfPublicKey, publicKey_, CountedStringByteLen(publicKey_));
    if (SUCCEEDED(hr))
        hr = PutKeyItems(w, kKeyTags);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(w, kTagAfPrivateKey, privateKey_, CountedStringByteLen(privateKey_));
    if (SUCCEEDED(hr) && extensions.size != 0)
        hr = RecordPutBinary6(w, kTagAfExtensions, extensions.bytes, extensions.size);
    if (FAILED(hr))
        return hr;
    return HandOutFinished(w, bytes, size);
}

// Fields are replaced one after another, so an error partway through leaves the earlier ones
// updated. Parse clears the whole object on such a failure. The key object receives the id before
// anything else is read.
HRESULT CAccessFile::Decode(const BYTE* bytes, uint32_t size) {
    if (key_ == nullptr)
        return E_UNEXPECTED;
    RecordHolder reader;
    HRESULT hr = reader.Create(RECORD_MODE_READ, kIdentitySchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(reader.get(), bytes, size);
    if (FAILED(hr))
        return hr;
    TaggedRecord* r = reader.get();
    GUID id = {};
    hr = RecordGetGuid(r, kTagAfId, 1, &id);
    if (FAILED(hr))
        return hr;
    id_ = id;
    key_->SetId(&id_);

    const WCHAR* name = nullptr;
    uint32_t nameLength = 0;
    hr = RecordGetString(r, kTagAfName, 1, &name, &nameLength);
    if (SUCCEEDED(hr)) {
        // A name item that is present but empty counts as invalid data, whereas a missing name
        // leaves the current one unchanged.
        if (nameLength == 0)
            return E_INVALID_DATA;
        CountedString copy = CountedStringAllocLen(name, nameLength);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(name_);
        name_ = copy;
    } else if (hr != E_NOTFOUND) {
        return hr;
    }

    uint32_t personal = 0;
    hr = RecordGetBool(r, kTagAfPersonal, 1, &personal);
    if (FAILED(hr) && hr != E_NOTFOUND)
        return hr;
    // A missing personal item resets the flag to 0 instead of keeping the old value.
    personal_ = SUCCEEDED(hr) ? personal : 0;

    const BYTE* item = nullptr;
    uint32_t itemSize = 0;
    hr = RecordGetBinary5(r, kTagAfPublicKey, 1, &item, &itemSize);
    if (FAILED(hr))
        return hr;
    if (itemSize == 0)
        return E_INVALID_DATA;
    CountedString publicKey = CountedStringAllocBytes(item, itemSize);
    if (publicKey == nullptr)
        return E_OUTOFMEMORY;
    CountedStringFree(publicKey_);
    publicKey_ = publicKey;

    hr = GetKeyItems(r, kKeyTags);
    if (FAILED(hr))
        return hr;

    hr = RecordGetBinary5(r, kTagAfPrivateKey, 1, &item, &itemSize);
    if (FAILED(hr))
        return hr;
    if (itemSize == 0)
        return E_INVALID_DATA;
    CountedString privateKey = CountedStringAllocBytes(item, itemSize);
    if (privateKey == nullptr)
        return E_OUTOFMEMORY;
    WipeCountedString(privateKey_);
    privateKey_ = privateKey;

    uint32_t reserved = 0;
    // The item is read only so that a malformed one fails the decode; its value is not kept.
    hr = RecordGetBool(r, kTagAfReservedFlag, 1, &reserved);
    if (FAILED(hr) && hr != E_NOTFOUND)
        return hr;

    hr = RecordGetBinary6(r, kTagAfExtensions, 1, &item, &itemSize);
    if (SUCCEEDED(hr))
        return DecodeExtensions(item, itemSize);
    // Missing extensions are not an error.
    return hr == E_NOTFOUND ? S_OK : hr;
}

// Needs at least one wrapping. Version, identity, wrappings and sos go in every form of the
// payload; times and product texts are added only when identityOnly is false. That split is what
// keeps ComputeFingerprint stable across saves.
HRESULT CAccessFile::Serialize(BOOL identityOnly, BYTE** bytes, uint32_t* size) {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    if (wrappings_ == nullptr || wrappings_->GetCount() == 0)
        return E_VQ_VQKI_WRAPPINGS_EMPTY;
    Block identity, wrappings, sos;
    HRESULT hr = Encode(&identity.bytes, &identity.size);
    if (SUCCEEDED(hr))
        hr = EncodeObject(wrappings_, &wrappings);
    if (SUCCEEDED(hr) && sos_ != nullptr)
        hr = EncodeObject(sos_, &sos);
    RecordHolder writer;
    if (SUCCEEDED(hr))
        hr = writer.Create(RECORD_MODE_WRITE, kAccessFilePayloadSchema);
    TaggedRecord* w = writer.get();
    if (SUCCEEDED(hr))
        hr = RecordPutDword(w, kTagAfVersion, 1);
    if (SUCCEEDED(hr) && identity.size != 0)
        hr = RecordPutBinary6(w, kTagAfIdentity, identity.bytes, identity.size);
    if (SUCCEEDED(hr) && wrappings.size != 0)
        hr = RecordPutBinary6(w, kTagAfWrappings, wrappings.bytes, wrappings.size);
    if (SUCCEEDED(hr) && sos.size != 0)
        hr = RecordPutBinary6(w, kTagAfSos, sos.bytes, sos.size);
    if (!identityOnly) {
        BYTE time[8];
        // A zero time is left out, and DoParse then leaves the field as it is.
        if (SUCCEEDED(hr) && creationTime_ != 0) {
            PutLittleEndian64(time, creationTime_);
            hr = RecordPutBinary5(w, kTagAfCreationTime, time, 8);
        }
        if (SUCCEEDED(hr) && modificationTime_ != 0) {
            PutLittleEndian64(time, modificationTime_);
            hr = RecordPutBinary5(w, kTagAfModificationTime, time, 8);
        }
        if (SUCCEEDED(hr) && creatorProduct_ != nullptr)
            hr = RecordPutString(w, kTagAfCreatorProduct, creatorProduct_,
                                 static_cast<uint32_t>(wcslen(creatorProduct_)));
        if (SUCCEEDED(hr) && saverProduct_ != nullptr)
            hr = RecordPutString(w, kTagAfSaverProduct, saverProduct_,
                                 static_cast<uint32_t>(wcslen(saverProduct_)));
    }
    if (FAILED(hr))
        return hr;
    return HandOutFinished(w, bytes, size);
}

// Any failure clears the object; only success raises the state flag.
HRESULT CAccessFile::Parse(const BYTE* payload, uint32_t size) {
    HRESULT hr = DoParse(payload, size);
    if (FAILED(hr))
        Clear();
    else
        state_ = 1;
    return hr;
}

// Copies a text item as a NUL-terminated wide text (null when absent).
HRESULT CopyTextItem(TaggedRecord* r, uint16_t tag, WCHAR** out) {
    const WCHAR* text = nullptr;
    uint32_t length = 0;
    HRESULT hr = RecordGetString(r, tag, 1, &text, &length);
    if (hr == E_NOTFOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    WCHAR* copy = static_cast<WCHAR*>(malloc((size_t(length) + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    if (length != 0)
        memcpy(copy, text, length * sizeof(WCHAR));
    copy[length] = 0;
    free(*out);
    *out = copy;
    return S_OK;
}

// Creates fresh wrappings, key and sos objects before reading anything, so Decode and DecodeObject
// always fill new objects. The version and identity are required; times, product texts and sos are
// optional. Every structural failure is reported as an invalid access file.
HRESULT CAccessFile::DoParse(const BYTE* payload, uint32_t size) {
    ReleaseAndNull(wrappings_);
    ReleaseAndNull(key_);
    ReleaseAndNull(sos_);
    HRESULT hr = CreateWrappings(&wrappings_);
    if (SUCCEEDED(hr))
        hr = CreateEncKey(&key_);
    if (SUCCEEDED(hr))
        hr = CreateCtlSos(&sos_);
    if (FAILED(hr))
        return hr;

    RecordHolder reader;
    hr = reader.Create(RECORD_MODE_READ, kAccessFilePayloadSchema);
    if (FAILED(hr))
        return hr;
    TaggedRecord* r = reader.get();
    uint32_t version = 0;
    if (FAILED(RecordParse(r, payload, size)) ||
        FAILED(RecordGetDword(r, kTagAfVersion, 1, &version)))
        return E_VQ_VQKI_ACCFILE_INVALID;
    version_ = version;

    const BYTE* item = nullptr;
    uint32_t itemSize = 0;
    const struct {
        uint16_t tag;
        uint64_t* value;
    } times[] = {{kTagAfCreationTime, &creationTime_},
                 {kTagAfModificationTime, &modificationTime_}};
    for (const auto& t : times) {
        hr = RecordGetBinary5(r, t.tag, 1, &item, &itemSize);
        if (hr == E_NOTFOUND)
            continue;
        if (FAILED(hr))
            return hr;
        // A time item must be exactly eight bytes, the size PutLittleEndian64 writes.
        if (itemSize != 8)
            return E_INVALID_DATA;
        *t.value = GetLittleEndian64(item);
    }
    hr = CopyTextItem(r, kTagAfCreatorProduct, &creatorProduct_);
    if (SUCCEEDED(hr))
        hr = CopyTextItem(r, kTagAfSaverProduct, &saverProduct_);
    if (FAILED(hr))
        return hr;

    if (FAILED(RecordGetBinary6(r, kTagAfIdentity, 1, &item, &itemSize)) ||
        FAILED(Decode(item, itemSize)))
        return E_VQ_VQKI_ACCFILE_INVALID;
    // The wrappings get the location as it stands when parsing begins, before they are decoded.
    hr = wrappings_->SetLabel(location_, locationKind_);
    if (FAILED(hr))
        return hr;
    HRESULT decoded = S_OK;
    // DecodeObject reports the decode result separately through decoded, so both the call and that
    // result are checked.
    if (FAILED(RecordGetBinary6(r, kTagAfWrappings, 1, &item, &itemSize)) ||
        FAILED(DecodeObject(wrappings_, item, itemSize, &decoded)) || FAILED(decoded))
        return E_VQ_VQKI_ACCFILE_INVALID;
    hr = RecordGetBinary6(r, kTagAfSos, 1, &item, &itemSize);
    if (SUCCEEDED(hr)) {
        if (FAILED(DecodeObject(sos_, item, itemSize, &decoded)) || FAILED(decoded))
            return E_VQ_VQKI_ACCFILE_INVALID;
    } else if (hr != E_NOTFOUND) {
        return E_VQ_VQKI_ACCFILE_INVALID;
    }
    iCtlObject* object = nullptr;
    // The decoded sos is put into item slot 2 of the wrappings object; if the wrappings do not
    // expose iCtlObject, this step is skipped silently.
    if (SUCCEEDED(wrappings_->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)))) {
        object->SetItem(2, sos_);
        object->Release();
    }
    return S_OK;
}

// Clears the old digests first. A kind whose size lookup fails is skipped, so the result may hold
// fewer than two entries. A hashing failure returns E_FAIL with the digests computed so far still
// stored.
HRESULT CAccessFile::ComputeDigests(const BYTE* bytes, uint32_t size) {
    digests_.clear();
    const uint32_t kinds[] = {kAfDigestSha256, kAfDigestSha512};
    for (uint32_t kind : kinds) {
        uint32_t digestSize = 0;
        if (FAILED(GetHashTypeDigestSize(kind, &digestSize)))
            continue; // the core lacks this hash
        if (digestSize == 0)
            return E_UNEXPECTED;
        BYTE* digest = nullptr;
        static const BYTE kNothing = 0;
        // A null buffer is replaced by a one-byte static so the hash always gets a valid pointer,
        // while the length stays as given.
        if (FAILED(HashBufferByType(kind, bytes != nullptr ? bytes : &kNothing, size, &digest,
                                    &digestSize)))
            return E_FAIL;
        Digest entry;
        entry.kind = kind;
        entry.bytes.assign(digest, digest + digestSize);
        free(digest);
        digests_.push_back(std::move(entry));
    }
    return S_OK;
}

// ---- The walk over indirect accesses ----

struct GuidLess {
    // Byte-wise memcmp gives the strict ordering std::set needs; the order carries no other
    // meaning.
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

// Owns one reference to each file and the location texts until CollectIndirectAccessFiles moves
// the texts out and adds references of its own. The destructor then frees whatever is still held,
// on success or on error.
struct Collected {
    std::vector<CountedString> locations;
    std::vector<iAccessFile*> files;
    ~Collected() {
        for (CountedString text : locations)
            CountedStringFree(text);
        for (iAccessFile* file : files)
            file->Release();
    }
};

// The access file attached to an indirect wrapping (slot 1), with a reference.
iAccessFile* AttachedFile(iCtlWrapping* wrapping) {
    iCtlObject* object = nullptr;
    if (FAILED(wrapping->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object))))
        return nullptr;
    // The item taken from slot 1 is released after the query, so the caller holds only the
    // iAccessFile reference, or null if the item lacks that interface.
    IUnknown* item = object->GetItem(1);
    object->Release();
    if (item == nullptr)
        return nullptr;
    iAccessFile* file = nullptr;
    item->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(&file));
    item->Release();
    return file;
}

// Positions are 1-based, and only indirect wrappings are followed. Each file is appended after its
// own inner files, so deeper files come first. For example, if A's wrapping carries B, and B's
// wrapping carries C, the list is C, then B.
HRESULT Walk(iCtlWrappings* wrappings, std::set<GUID, GuidLess>* visited, Collected* out) {
    const uint32_t count = wrappings->GetCount();
    for (uint32_t position = 1; position <= count; ++position) {
        iCtlWrapping* wrapping = nullptr;
        HRESULT hr = wrappings->GetAt(position, &wrapping);
        if (FAILED(hr))
            return hr;
        if (wrapping->GetType() != kWrappingKindIndirect) {
            wrapping->Release();
            continue;
        }
        iAccessFile* file = AttachedFile(wrapping);
        GUID id = {};
        // The wrapping is released right after its id is read; on failure the attached file's
        // reference is dropped too.
        hr = wrapping->GetId(&id);
        wrapping->Release();
        if (FAILED(hr)) {
            if (file != nullptr)
                file->Release();
            return hr;
        }
        if (file == nullptr)
            continue;
        // Dedup uses the wrapping's id, which also stops cycles: a file reached again through a
        // wrapping with an id already seen is neither walked nor collected.
        if (!visited->insert(id).second) {
            file->Release();
            continue;
        }
        CountedString location = nullptr;
        // A file without a location contributes a null entry, so locations and files stay
        // index-aligned.
        hr = file->GetLocation(&location, nullptr);
        iCtlWrappings* inner = nullptr;
        if (SUCCEEDED(hr))
            hr = file->GetWrappings(&inner);
        if (SUCCEEDED(hr) && inner != nullptr) {
            hr = Walk(inner, visited, out);
            inner->Release();
        }
        if (FAILED(hr)) {
            CountedStringFree(location);
            file->Release();
            return hr;
        }
        // If this push fails, the location is freed here. If the next push fails, the location
        // already pushed stays in out and is freed by the Collected destructor.
        try {
            out->locations.push_back(location);
        } catch (...) {
            CountedStringFree(location);
            file->Release();
            return E_OUTOFMEMORY;
        }
        try {
            out->files.push_back(file);
        } catch (...) {
            file->Release();
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

} // namespace

// Creates an empty object; Initialize or a load must run before it holds a file.
HRESULT CreateAccessFile(iAccessFile** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CAccessFile>::CreateInstance(IID_iAccessFile,
                                                              reinterpret_cast<void**>(out));
}

HRESULT SerializeAccessFile(iAccessFile* file, BOOL identityOnly, BYTE** bytes, uint32_t* size) {
    CAccessFile* impl = Impl(file);
    if (impl == nullptr)
        return E_INVALIDARG;
    return impl->Serialize(identityOnly, bytes, size);
}

HRESULT ParseAccessFile(iAccessFile* file, const BYTE* payload, uint32_t size) {
    CAccessFile* impl = Impl(file);
    if (impl == nullptr)
        return E_INVALIDARG;
    return impl->Parse(payload, size);
}

HRESULT ComputeAccessFileDigests(iAccessFile* file, const BYTE* bytes, uint32_t size) {
    CAccessFile* impl = Impl(file);
    if (impl == nullptr)
        return E_INVALIDARG;
    return impl->ComputeDigests(bytes, size);
}

// Either output array may be null and is then not filled. An empty walk gives null arrays and
// count 0. Exceptions thrown during the walk, such as from the visited set, become E_OUTOFMEMORY,
// and on any failure nothing is handed out.
HRESULT CollectIndirectAccessFiles(iCtlWrappings* wrappings, CountedString** locations,
                                   iAccessFile*** files, uint32_t* count) {
    if (wrappings == nullptr || count == nullptr)
        return E_INVALIDARG;
    Collected collected;
    std::set<GUID, GuidLess> visited;
    HRESULT hr;
    try {
        hr = Walk(wrappings, &visited, &collected);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    const size_t n = collected.files.size();
    CountedString* textArray = nullptr;
    iAccessFile** fileArray = nullptr;
    if (locations != nullptr && n != 0 &&
        (textArray = static_cast<CountedString*>(calloc(n, sizeof(CountedString)))) == nullptr)
        return E_OUTOFMEMORY;
    if (files != nullptr && n != 0 &&
        (fileArray = static_cast<iAccessFile**>(malloc(n * sizeof(iAccessFile*)))) == nullptr) {
        free(textArray);
        return E_OUTOFMEMORY;
    }
    // Locations are moved out and nulled so that Collected does not free them; files get their own
    // AddRef, because Collected still releases its references.
    for (size_t i = 0; i < n; ++i) {
        if (textArray != nullptr) {
            textArray[i] = collected.locations[i];
            collected.locations[i] = nullptr;
        }
        if (fileArray != nullptr) {
            fileArray[i] = collected.files[i];
            collected.files[i]->AddRef();
        }
    }
    if (locations != nullptr)
        *locations = textArray;
    if (files != nullptr)
        *files = fileArray;
    *count = static_cast<uint32_t>(n);
    return S_OK;
}

// Counterpart of CollectIndirectAccessFiles: it frees each text, releases each file and frees both
// arrays. Either array may be null.
void FreeIndirectAccessFiles(CountedString* locations, iAccessFile** files, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (locations != nullptr)
            CountedStringFree(locations[i]);
        if (files != nullptr && files[i] != nullptr)
            files[i]->Release();
    }
    free(locations);
    free(files);
}

namespace accessfileimpl {

// Lets the file layer reset an object through the interface; returns E_INVALIDARG for other
// implementations.
HRESULT Clear(iAccessFile* file) {
    CAccessFile* impl = Impl(file);
    if (impl == nullptr)
        return E_INVALIDARG;
    impl->Clear();
    return S_OK;
}

// Lets the file layer record where a file was loaded from or saved to without relabelling the
// wrappings, which SaveToPath and DoParse handle.
HRESULT SetLocation(iAccessFile* file, const WCHAR* location, uint32_t kind) {
    CAccessFile* impl = Impl(file);
    if (impl == nullptr)
        return E_INVALIDARG;
    return impl->SetLocation(location, kind);
}

// Used by the file layer to update the modification time and saver product, before it serializes.
HRESULT StampSave(iAccessFile* file) {
    CAccessFile* impl = Impl(file);
    if (impl == nullptr)
        return E_INVALIDARG;
    return impl->StampSave();
}

} // namespace accessfileimpl
