// The control file and its envelope.
#include "access/encfile.h"

#include <cstdlib>
#include <cstring>

#include "access/binaryseal.h"
#include "access/hashbuffer.h"
#include "access/internal/fileparts.h"
#include "access/internal/recordutil.h"
#include "config/registry.h"
#include "config/settings.h"
#include "crypto/recordcipher.h"
#include "runtime/fslayer.h"
#include "runtime/system.h"
#include "storage/record.h"

using namespace accessrec;

// The 16-byte mark that opens the envelope header and is repeated in the trailer; CheckTrailer and
// OpenEnvelope compare all 16 bytes.
const BYTE kEncFileMagic[16] = {0x07, 0x65, 0x92, 0x1A, 0x2A, 0x07, 0x74, 0x53,
                                0x47, 0x52, 0x07, 0x33, 0x61, 0x71, 0x93, 0x00};
// The 16 bytes that follow the mark in the trailer. The ten characters given leave the last six
// bytes zero, and CheckTrailer compares all 16.
const BYTE kEncFileProductText[16] = {'M', 'e', 'r', 'r', 'o', 'w', ' ', '(', 'R', ')'};
// Registry key and value that DoInitialize reads under the user product root to get the compress
// level of new files.
const WCHAR kCompressLevelSettingKey[] = L"Specials";
const WCHAR kCompressLevelSettingValue[] = L"SpecialCompressLevel";

namespace {

// Rows of the body record: the version and the key part are required, and every other part may be
// absent; a row of zeros ends the table.
const RecordSchemaEntry kBodySchema[] = {
    {kTagEncFileVersion, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagEncFileKeyPart, 0, RECORD_TYPE_BINARY6, 1, 1},
    {kTagEncFileWrappings, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagEncFileContent, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagEncFileSos, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagEncFileProperties, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagEncFileSealKey, 0, RECORD_TYPE_BINARY6, 0, 1},
    {kTagEncFileFormat, 0, RECORD_TYPE_BINARY6, 0, 1},
    {0, 0, 0, 0, 0},
};

// Rows of the key part: name, key id, algorithm and key size are required. Container id, key bytes
// and compress level are optional, and Decode supplies a new container id or the default level
// when they are absent.
const RecordSchemaEntry kKeyPartSchema[] = {
    {kTagKeyPartName, 0, RECORD_TYPE_STRING, 1, 1},
    {kTagKeyPartContainerId, 0, RECORD_TYPE_GUID, 0, 1},
    {kTagKeyPartKeyId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagKeyPartAlgorithm, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagKeyPartKeySize, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagKeyPartKeyBytes, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagKeyPartCompressLevel, 0, RECORD_TYPE_DWORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// Tags of the seal key record, found only in version 2 bodies. The key size item is optional, and
// DecodeSealKey keeps the current size when it is absent.
constexpr uint16_t kTagSealKeyWrapped = 224, kTagSealKeyAlgorithm = 225, kTagSealKeyIv = 226,
                   kTagSealKeyId = 227, kTagSealKeySize = 228;
const RecordSchemaEntry kSealKeySchema[] = {
    {kTagSealKeyWrapped, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagSealKeyAlgorithm, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagSealKeyIv, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagSealKeyId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagSealKeySize, 0, RECORD_TYPE_DWORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// Tags of the format record, which is written for version 2 and read only when present; all three
// items are required inside it.
constexpr uint16_t kTagFormat = 240, kTagHashType = 241, kTagMacMechanism = 242;
const RecordSchemaEntry kFormatSchema[] = {
    {kTagFormat, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagHashType, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagMacMechanism, 0, RECORD_TYPE_DWORD, 1, 1},
    {0, 0, 0, 0, 0},
};

// The three key part tags that PutKeyItems and GetKeyItems use for the key's algorithm, size and
// bytes.
constexpr KeyItemTags kKeyTags = {kTagKeyPartAlgorithm, kTagKeyPartKeySize, kTagKeyPartKeyBytes};

// The fixed name Encode writes into every key part; the 6 passed with it is its character count.
const WCHAR kWrittenName[] = L"(none)";
// Format number that DoInitialize gives every new version 2 file.
constexpr uint32_t kNewFormat = 3;

// Most significant byte first: the bytes 00 00 01 34 give 0x134, that is 308.
uint32_t ReadBigEndian32(const BYTE* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The length that a trailer carries, or E_VQ_VQKI_ENCFILE_INVALID.
HRESULT CheckTrailer(const BYTE* trailer, uint32_t size, uint32_t* length) {
    // The trailer is the length word, then the mark at offset 4, then the text at offset 20. A
    // block shorter than the trailer size is refused before any byte is read.
    if (size < kEncFileTrailerSize || memcmp(trailer + 4, kEncFileMagic, 16) != 0 ||
        memcmp(trailer + 20, kEncFileProductText, 16) != 0)
        return E_VQ_VQKI_ENCFILE_INVALID;
    *length = ReadBigEndian32(trailer);
    return S_OK;
}

// Steps shared by Load and ReadVersion: trailer, header and deciphering.
HRESULT OpenEnvelope(BYTE* buffer, uint32_t size, uint32_t* headerVersion) {
    uint32_t length = 0;
    // The trailer must sit at the very end, and its length must cover every byte before it, so the
    // envelope fills the buffer exactly. A buffer no longer than the trailer is refused.
    if (buffer == nullptr || size <= kEncFileTrailerSize ||
        FAILED(CheckTrailer(buffer + size - kEncFileTrailerSize, kEncFileTrailerSize, &length)) ||
        size - kEncFileTrailerSize != length)
        return E_VQ_VQKI_ENCFILE_INVALID;
    if (length < kEncFileHeaderSize || memcmp(buffer, kEncFileMagic, 16) != 0)
        return E_VQ_VQKI_ENCFILE_INVALID;
    // Header byte 16 is the version. Values 0, 1 and 2 pass here, and the body's version word
    // decides further.
    if (buffer[16] > 2)
        return E_VQ_VQKI_ENCFILE_VERSION;
    *headerVersion = buffer[16];
    // The body, between header and trailer, is deciphered in place with the 16 header bytes from
    // offset 18, so the caller's buffer holds the deciphered body afterwards.
    return RecordDecipher(buffer + 18, 16, buffer + kEncFileHeaderSize, size - kEncFileMinimumSize);
}

// The control file holds the key part, wrappings, content, rescue control and properties, and for
// version 2 also the seal key and format. All of these are written as one enciphered body inside
// the envelope. Save and Load go through the envelope, while Encode and Decode handle only the key
// part record.
class CEncFile : public virtual CVQInternalComRootTpl<CEncFile>,
                 public virtual CFileParts<iEncryptedFile>,
                 public virtual iCtlEncoderDecoder {
public:
    VQ_COM_ROOT_IUNKNOWN(CEncFile)
    VQ_INTERFACE_MAP_BEGIN(iEncryptedFile)
    VQ_INTERFACE_ENTRY(iEncryptedFile)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_MAP_END()

    ~CEncFile() override { Clear(); }

    // Returns the object to the state of a new one: every part is released, the name is freed and
    // the seal key buffers are wiped. Initialize and Load call it when they fail.
    void Clear() {
        version_ = 2;
        id_ = GUID{};
        CountedStringFree(name_);
        name_ = nullptr;
        ReleaseAndNull(wrappings_);
        ReleaseAndNull(key_);
        ReleaseAndNull(content_);
        ReleaseAndNull(sos_);
        ReleaseAndNull(properties_);
        initialized_ = 0;
        compressLevel_ = kDefaultCompressLevel;
        wrapAlgorithm_ = 0;
        WipeCountedString(wrappedSealKey_);
        WipeCountedString(sealKeyIv_);
        wrappedSealKey_ = sealKeyIv_ = nullptr;
    }

    // DoInitialize may fail after creating some parts, and Clear then drops them all.
    HRESULT Initialize(uint32_t version) override {
        HRESULT hr = DoInitialize(version);
        if (FAILED(hr))
            Clear();
        return hr;
    }

    // The key id is cleared before a new key is generated. For version 2 a new seal key is then
    // wrapped under that new key, which is why it must follow Generate.
    HRESULT GenerateKey(IVQCA* service, BOOL container) override {
        if (service == nullptr || key_ == nullptr)
            return E_INVALIDARG;
        key_->SetId(nullptr);
        HRESULT hr = key_->Generate(service, container);
        if (SUCCEEDED(hr) && version_ >= 2)
            hr = CreateSealKey(service);
        return hr;
    }

    // Same pattern as Initialize: a failed load leaves a cleared object.
    HRESULT Load(BYTE* buffer, uint32_t size) override {
        HRESULT hr = DoLoad(buffer, size);
        if (FAILED(hr))
            Clear();
        return hr;
    }

    HRESULT Save(CountedString* envelope) override;
    HRESULT LoadFromFile(const WCHAR* path, uint32_t reserved, uint32_t* size) override;
    HRESULT SaveToFile(const WCHAR* path) override;

    uint32_t GetVersion() override { return version_; }
    // Hands out the held string itself, not a copy; it stays owned by the object and is freed by
    // Clear.
    HRESULT GetName(CountedString* name) override {
        if (name == nullptr)
            return E_INVALIDARG;
        *name = name_;
        return S_OK;
    }
    HRESULT GetContent(iCtlContent** content) override { return HandOut(content_, content); }
    HRESULT GetProperties(iEncryptedFileProperties** properties) override {
        return HandOut(properties_, properties);
    }
    uint32_t GetCompressLevel() override { return compressLevel_; }

    // Version 1 files carry no seal key and answer E_NOTFOUND. Both buffers are copied before any
    // output is written, so a failed copy hands out nothing and the wrapped copy is wiped.
    HRESULT GetSealKeyData(CountedString* wrapped, uint32_t* wrapAlgorithm, CountedString* iv,
                           GUID* sealKeyId, uint32_t* sealKeySize) override {
        if (version_ < 2)
            return E_NOTFOUND;
        CountedString wrappedCopy = nullptr, ivCopy = nullptr;
        if (wrapped != nullptr && (wrappedCopy = CopyCountedBytes(wrappedSealKey_)) == nullptr)
            return E_OUTOFMEMORY;
        if (iv != nullptr && (ivCopy = CopyCountedBytes(sealKeyIv_)) == nullptr) {
            WipeCountedString(wrappedCopy);
            return E_OUTOFMEMORY;
        }
        if (wrapped != nullptr)
            *wrapped = wrappedCopy;
        if (iv != nullptr)
            *iv = ivCopy;
        if (wrapAlgorithm != nullptr)
            *wrapAlgorithm = wrapAlgorithm_;
        if (sealKeyId != nullptr)
            *sealKeyId = sealKeyId_;
        if (sealKeySize != nullptr)
            *sealKeySize = sealKeySize_;
        return S_OK;
    }

    // GenerateWrappedSealKey makes a new seal key and wraps it under key_. The old buffers are
    // wiped and replaced only once that succeeds, and the seal key size is taken from key_.
    HRESULT CreateSealKey(IVQCA* service) override {
        if (version_ < 2)
            return E_VERSION;
        if (key_ == nullptr)
            return E_INVALIDARG;
        CountedString wrapped = nullptr, iv = nullptr;
        uint32_t algorithm = 0;
        GUID id = {};
        HRESULT hr = GenerateWrappedSealKey(service, key_, nullptr, &wrapped, &iv, &algorithm, &id);
        if (FAILED(hr))
            return hr;
        WipeCountedString(wrappedSealKey_);
        WipeCountedString(sealKeyIv_);
        wrappedSealKey_ = wrapped;
        sealKeyIv_ = iv;
        wrapAlgorithm_ = algorithm;
        sealKeyId_ = id;
        sealKeySize_ = key_->GetKeySize();
        return S_OK;
    }

    uint32_t GetFormat() override { return format_; }
    void SetFormat(uint32_t format) override { format_ = format; }
    uint32_t GetHashType() override { return hashType_; }
    uint32_t GetMacMechanism() override { return macMechanism_; }

    // Runs the same envelope steps as Load, but only to read the body's version word, which must
    // equal the header byte. OpenEnvelope deciphers the buffer in place, and the object itself is
    // not changed.
    HRESULT ReadVersion(BYTE* buffer, uint32_t size, uint32_t* version) override {
        if (version == nullptr)
            return E_INVALIDARG;
        uint32_t headerVersion = 0;
        HRESULT hr = OpenEnvelope(buffer, size, &headerVersion);
        if (FAILED(hr))
            return hr;
        RecordHolder body;
        hr = body.Create(RECORD_MODE_READ, kBodySchema);
        if (FAILED(hr))
            return hr;
        uint32_t bodyVersion = 0;
        if (FAILED(
                RecordParse(body.get(), buffer + kEncFileHeaderSize, size - kEncFileMinimumSize)) ||
            FAILED(RecordGetDword(body.get(), kTagEncFileVersion, 1, &bodyVersion)) ||
            bodyVersion != headerVersion)
            return E_VQ_VQKI_ENCFILE_INVALID;
        *version = bodyVersion;
        return S_OK;
    }

    // The key part record.
    HRESULT Encode(BYTE** bytes, uint32_t* size) override;
    HRESULT Decode(const BYTE* bytes, uint32_t size) override;

private:
    HRESULT DoInitialize(uint32_t version);
    HRESULT DoLoad(BYTE* buffer, uint32_t size);
    HRESULT ReadBody(const BYTE* bytes, uint32_t size);
    HRESULT EncodeSealKey(Block* out);
    HRESULT EncodeFormat(Block* out);
    HRESULT DecodeSealKey(const BYTE* bytes, uint32_t size);
    HRESULT DecodeFormat(const BYTE* bytes, uint32_t size);

    // Header and body version, 1 or 2; Clear resets it to 2.
    uint32_t version_ = 2;
    CountedString name_ = nullptr;
    iCtlContent* content_ = nullptr;
    iEncryptedFileProperties* properties_ = nullptr;
    // Level written into the key part. It is never above kMaximumCompressLevel, since DoInitialize
    // clamps it and Decode refuses larger values.
    uint32_t compressLevel_ = kDefaultCompressLevel;
    // Seal key wrapped under key_, stored with its IV below. Both are wiped whenever they are
    // replaced or cleared, and both are null when the file has none.
    CountedString wrappedSealKey_ = nullptr;
    uint32_t wrapAlgorithm_ = 0;
    CountedString sealKeyIv_ = nullptr;
    GUID sealKeyId_ = {};
    uint32_t sealKeySize_ = 0;
    // Set to 1 after a successful initialize or load; Clear resets it.
    uint32_t initialized_ = 0;
    // format_, hashType_ and macMechanism_ come from DoInitialize for version 2, or from the
    // format record on load.
    uint32_t format_ = 0;
    uint32_t hashType_ = 0;
    uint32_t macMechanism_ = 0;
};

// Starts from a cleared object and makes a new container id, a key with a fresh id and empty
// wrappings before it checks the version. A bad version returns E_INVALIDARG, and Initialize then
// clears what was made.
HRESULT CEncFile::DoInitialize(uint32_t version) {
    Clear();
    GUID keyId = {};
    HRESULT hr = GenerateGuid(&id_);
    if (SUCCEEDED(hr))
        hr = GenerateGuid(&keyId);
    if (SUCCEEDED(hr))
        hr = CreateWrappings(&wrappings_);
    if (SUCCEEDED(hr))
        hr = CreateEncKey(&key_);
    if (FAILED(hr))
        return hr;
    key_->SetId(&keyId);
    // Version 0 would be saved but never read back: readers take 1 and 2 only.
    if (version == 0 || version > 2)
        return E_INVALIDARG;
    version_ = version;
    compressLevel_ = kDefaultCompressLevel;
    // For example, a registry level of 15 becomes kMaximumCompressLevel; when the value cannot be
    // read, the default stays.
    DWORD level = 0;
    if (SUCCEEDED(RegReadDword(kRegRootUserProduct, kCompressLevelSettingKey,
                               kCompressLevelSettingValue, &level)))
        // A reader refuses levels of 10 or more; clamp so the file stays readable.
        compressLevel_ = level > kMaximumCompressLevel ? kMaximumCompressLevel : level;
    hr = CreateCtlContent(&content_);
    if (SUCCEEDED(hr))
        hr = CreateEncryptedFileProperties(IID_iEncryptedFileProperties,
                                           reinterpret_cast<void**>(&properties_));
    // The creation time of a new file is the current file time, stored in the properties.
    uint64_t now = 0;
    if (SUCCEEDED(hr))
        hr = FileTimeNow(&now);
    if (SUCCEEDED(hr))
        hr = properties_->SetCreationTime(&now);
    if (FAILED(hr))
        return hr;
    initialized_ = 1;
    // Version 2 files record the policy hash algorithm and the matching HMAC mechanism; for
    // example, kHashTypeSha256 gives kSealTypeHmacSha256. Any other hash type fails, and
    // Initialize then clears the object even though initialized_ was already set.
    if (version_ == 2) {
        format_ = kNewFormat;
        hashType_ = GetPolicyDword(kSettingHashAlgorithm);
        switch (hashType_) {
        case kHashTypeSha1:
            macMechanism_ = kSealTypeHmacSha1;
            break;
        case kHashTypeSha256:
            macMechanism_ = kSealTypeHmacSha256;
            break;
        case kHashTypeSha512:
            macMechanism_ = kSealTypeHmacSha512;
            break;
        default:
            return E_VQ_CRYPTO_MECH_INVALID;
        }
    }
    return S_OK;
}

// Needs key_ to exist. The compress level is left out only for a version 1 file at the default
// level; version 2 always writes it.
HRESULT CEncFile::Encode(BYTE** bytes, uint32_t* size) {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    if (key_ == nullptr)
        return E_UNEXPECTED;
    RecordHolder writer;
    HRESULT hr = writer.Create(RECORD_MODE_WRITE, kKeyPartSchema);
    TaggedRecord* w = writer.get();
    if (SUCCEEDED(hr))
        hr = RecordPutString(w, kTagKeyPartName, kWrittenName, 6);
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(w, kTagKeyPartContainerId, &id_);
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(w, kTagKeyPartKeyId, key_->GetIdPtr());
    if (SUCCEEDED(hr))
        hr = PutKeyItems(w, kKeyTags);
    if (SUCCEEDED(hr) && !(version_ == 1 && compressLevel_ == kDefaultCompressLevel))
        hr = RecordPutDword(w, kTagKeyPartCompressLevel, compressLevel_);
    if (FAILED(hr))
        return hr;
    return HandOutFinished(w, bytes, size);
}

// Reads a key part into key_ and the fields, which must already exist. A missing container id gets
// a fresh one, a missing name keeps the current one, and a missing level means the default. A
// level above the maximum makes the file invalid, and fields read before a later failure stay
// changed.
HRESULT CEncFile::Decode(const BYTE* bytes, uint32_t size) {
    if (key_ == nullptr)
        return E_UNEXPECTED;
    RecordHolder reader;
    HRESULT hr = reader.Create(RECORD_MODE_READ, kKeyPartSchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(reader.get(), bytes, size);
    if (FAILED(hr))
        return hr;
    TaggedRecord* r = reader.get();
    hr = RecordGetGuid(r, kTagKeyPartContainerId, 1, &id_);
    if (hr == E_NOTFOUND)
        hr = GenerateGuid(&id_);
    if (FAILED(hr))
        return hr;
    const WCHAR* name = nullptr;
    uint32_t nameLength = 0;
    hr = RecordGetString(r, kTagKeyPartName, 1, &name, &nameLength);
    if (SUCCEEDED(hr)) {
        CountedString copy = CountedStringAllocLen(name, nameLength);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(name_);
        name_ = copy;
    } else if (hr != E_NOTFOUND) {
        return hr;
    }
    GUID keyId = {};
    hr = RecordGetGuid(r, kTagKeyPartKeyId, 1, &keyId);
    if (SUCCEEDED(hr))
        hr = GetKeyItems(r, kKeyTags);
    if (FAILED(hr))
        return hr;
    key_->SetId(&keyId);
    uint32_t level = kDefaultCompressLevel;
    hr = RecordGetDword(r, kTagKeyPartCompressLevel, 1, &level);
    if (FAILED(hr) && hr != E_NOTFOUND)
        return hr;
    if (level > kMaximumCompressLevel)
        return E_VQ_VQKI_ENCFILE_INVALID;
    compressLevel_ = level;
    return S_OK;
}

// Writes nothing when there is no seal key, leaving the block empty, so Save writes no seal key
// tag.
HRESULT CEncFile::EncodeSealKey(Block* out) {
    if (wrappedSealKey_ == nullptr)
        return S_OK;
    RecordHolder writer;
    HRESULT hr = writer.Create(RECORD_MODE_WRITE, kSealKeySchema);
    TaggedRecord* w = writer.get();
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(w, kTagSealKeyWrapped, wrappedSealKey_,
                              CountedStringByteLen(wrappedSealKey_));
    if (SUCCEEDED(hr))
        hr = RecordPutDword(w, kTagSealKeyAlgorithm, wrapAlgorithm_);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary5(w, kTagSealKeyIv, sealKeyIv_, CountedStringByteLen(sealKeyIv_));
    if (SUCCEEDED(hr))
        hr = RecordPutGuid(w, kTagSealKeyId, &sealKeyId_);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(w, kTagSealKeySize, sealKeySize_);
    if (FAILED(hr))
        return hr;
    return HandOutFinished(w, &out->bytes, &out->size);
}

// Writes the three values as they are; Save calls it for every version 2 file.
HRESULT CEncFile::EncodeFormat(Block* out) {
    RecordHolder writer;
    HRESULT hr = writer.Create(RECORD_MODE_WRITE, kFormatSchema);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(writer.get(), kTagFormat, format_);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(writer.get(), kTagHashType, hashType_);
    if (SUCCEEDED(hr))
        hr = RecordPutDword(writer.get(), kTagMacMechanism, macMechanism_);
    if (FAILED(hr))
        return hr;
    return HandOutFinished(writer.get(), &out->bytes, &out->size);
}

// Every item is read and copied before any member changes, so a failed decode leaves the old seal
// key in place.
HRESULT CEncFile::DecodeSealKey(const BYTE* bytes, uint32_t size) {
    RecordHolder reader;
    HRESULT hr = reader.Create(RECORD_MODE_READ, kSealKeySchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(reader.get(), bytes, size);
    const BYTE *wrapped = nullptr, *iv = nullptr;
    uint32_t wrappedSize = 0, ivSize = 0, algorithm = 0;
    GUID id = {};
    if (SUCCEEDED(hr))
        hr = RecordGetBinary5(reader.get(), kTagSealKeyWrapped, 1, &wrapped, &wrappedSize);
    if (SUCCEEDED(hr))
        hr = RecordGetDword(reader.get(), kTagSealKeyAlgorithm, 1, &algorithm);
    if (SUCCEEDED(hr))
        hr = RecordGetBinary5(reader.get(), kTagSealKeyIv, 1, &iv, &ivSize);
    if (SUCCEEDED(hr))
        hr = RecordGetGuid(reader.get(), kTagSealKeyId, 1, &id);
    if (FAILED(hr))
        return hr;
    uint32_t keySize = sealKeySize_;
    hr = RecordGetDword(reader.get(), kTagSealKeySize, 1, &keySize);
    if (FAILED(hr) && hr != E_NOTFOUND)
        return hr;
    CountedString wrappedCopy = CountedStringAllocBytes(wrapped, wrappedSize);
    CountedString ivCopy = CountedStringAllocBytes(iv, ivSize);
    if (wrappedCopy == nullptr || ivCopy == nullptr) {
        WipeCountedString(wrappedCopy);
        WipeCountedString(ivCopy);
        return E_OUTOFMEMORY;
    }
    WipeCountedString(wrappedSealKey_);
    WipeCountedString(sealKeyIv_);
    wrappedSealKey_ = wrappedCopy;
    sealKeyIv_ = ivCopy;
    wrapAlgorithm_ = algorithm;
    sealKeyId_ = id;
    sealKeySize_ = keySize;
    return S_OK;
}

// Reads straight into the members, so a failure after the first item leaves the earlier ones
// changed.
HRESULT CEncFile::DecodeFormat(const BYTE* bytes, uint32_t size) {
    RecordHolder reader;
    HRESULT hr = reader.Create(RECORD_MODE_READ, kFormatSchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(reader.get(), bytes, size);
    if (SUCCEEDED(hr))
        hr = RecordGetDword(reader.get(), kTagFormat, 1, &format_);
    if (SUCCEEDED(hr))
        hr = RecordGetDword(reader.get(), kTagHashType, 1, &hashType_);
    if (SUCCEEDED(hr))
        hr = RecordGetDword(reader.get(), kTagMacMechanism, 1, &macMechanism_);
    return hr;
}

// Needs at least one wrapping, plus content and properties. Each part is encoded into a block of
// its own, and the body record then takes the version, key part, wrappings and each optional part
// whose block is not empty. The body is enciphered after the header, and the trailer records the
// envelope length.
HRESULT CEncFile::Save(CountedString* envelope) {
    if (envelope == nullptr)
        return E_INVALIDARG;
    if (wrappings_ == nullptr || wrappings_->GetCount() == 0)
        return E_VQ_VQKI_WRAPPINGS_EMPTY;
    if (content_ == nullptr || properties_ == nullptr)
        return E_UNEXPECTED;
    Block keyPart, wrappings, content, sos, properties, sealKey, format;
    HRESULT hr = Encode(&keyPart.bytes, &keyPart.size);
    if (SUCCEEDED(hr))
        hr = EncodeObject(wrappings_, &wrappings);
    if (SUCCEEDED(hr))
        hr = EncodeObject(content_, &content);
    // The rescue control is encoded only when one is held; DoInitialize creates none, so a new
    // file has one only after a load.
    if (SUCCEEDED(hr) && sos_ != nullptr)
        hr = EncodeObject(sos_, &sos);
    if (SUCCEEDED(hr))
        hr = EncodeObject(properties_, &properties);
    if (SUCCEEDED(hr) && version_ >= 2)
        hr = EncodeSealKey(&sealKey);
    if (SUCCEEDED(hr) && version_ >= 2)
        hr = EncodeFormat(&format);
    RecordHolder body;
    if (SUCCEEDED(hr))
        hr = body.Create(RECORD_MODE_WRITE, kBodySchema);
    TaggedRecord* w = body.get();
    if (SUCCEEDED(hr))
        hr = RecordPutDword(w, kTagEncFileVersion, version_);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary6(w, kTagEncFileKeyPart, keyPart.bytes, keyPart.size);
    if (SUCCEEDED(hr))
        hr = RecordPutBinary6(w, kTagEncFileWrappings, wrappings.bytes, wrappings.size);
    const struct {
        uint16_t tag;
        const Block* block;
    } optional[] = {{kTagEncFileContent, &content},
                    {kTagEncFileSos, &sos},
                    {kTagEncFileProperties, &properties},
                    {kTagEncFileSealKey, &sealKey},
                    {kTagEncFileFormat, &format}};
    // A block left empty, such as the seal key of a file without one, writes no tag.
    for (const auto& item : optional) {
        if (SUCCEEDED(hr) && item.block->size != 0)
            hr = RecordPutBinary6(w, item.tag, item.block->bytes, item.block->size);
    }
    const BYTE* bodyBytes = nullptr;
    uint32_t bodySize = 0;
    if (SUCCEEDED(hr))
        hr = RecordFinish(w, &bodyBytes, &bodySize);
    if (FAILED(hr))
        return hr;
    // Keeps total from wrapping around 32 bits; such a body is reported as out of memory.
    if (bodySize > UINT32_MAX - kEncFileMinimumSize)
        return E_OUTOFMEMORY;
    const uint32_t total = bodySize + kEncFileMinimumSize;
    CountedString out = CountedStringAllocBytes(nullptr, total);
    if (out == nullptr)
        return E_OUTOFMEMORY;
    BYTE* p = reinterpret_cast<BYTE*>(out);
    memcpy(p, kEncFileMagic, 16);
    // Header layout: the mark, the version byte and a zero byte. The 16 bytes from offset 18 are
    // handed to RecordEncipher along with the body.
    p[16] = static_cast<BYTE>(version_);
    p[17] = 0;
    memcpy(p + kEncFileHeaderSize, bodyBytes, bodySize);
    hr = RecordEncipher(p + 18, 16, p + kEncFileHeaderSize, bodySize);
    if (FAILED(hr)) {
        // The envelope is wiped before it is dropped when enciphering fails.
        WipeCountedString(out);
        return hr;
    }
    // length covers everything before the trailer, that is header and body. For example, a length
    // of 308 writes 00 00 01 34, followed by the mark and the text.
    const uint32_t length = total - kEncFileTrailerSize;
    BYTE* trailer = p + length;
    for (int i = 0; i < 4; ++i)
        trailer[i] = static_cast<BYTE>(length >> (24 - 8 * i));
    memcpy(trailer + 4, kEncFileMagic, 16);
    memcpy(trailer + 20, kEncFileProductText, 16);
    *envelope = out;
    return S_OK;
}

// Clears the object, checks and deciphers the envelope and reads the body. It then requires the
// body version to equal the header byte, so a header of 2 over a version 1 body is refused.
HRESULT CEncFile::DoLoad(BYTE* buffer, uint32_t size) {
    Clear();
    uint32_t headerVersion = 0;
    HRESULT hr = OpenEnvelope(buffer, size, &headerVersion);
    if (FAILED(hr))
        return hr;
    hr = ReadBody(buffer + kEncFileHeaderSize, size - kEncFileMinimumSize);
    if (FAILED(hr))
        return hr;
    if (headerVersion != version_)
        return E_VQ_VQKI_ENCFILE_INVALID;
    initialized_ = 1;
    return S_OK;
}

// Replaces every part with a fresh empty one before reading, so parts absent from the body stay
// empty. The key part and wrappings are required; content, rescue control and properties are
// optional. Version 2 also requires the seal key and may carry a format record.
HRESULT CEncFile::ReadBody(const BYTE* bytes, uint32_t size) {
    ReleaseAndNull(wrappings_);
    ReleaseAndNull(key_);
    ReleaseAndNull(content_);
    ReleaseAndNull(sos_);
    ReleaseAndNull(properties_);
    HRESULT hr = CreateWrappings(&wrappings_);
    if (SUCCEEDED(hr))
        hr = CreateEncKey(&key_);
    if (SUCCEEDED(hr))
        hr = CreateCtlContent(&content_);
    if (SUCCEEDED(hr))
        hr = CreateCtlSos(&sos_);
    if (SUCCEEDED(hr))
        hr = CreateEncryptedFileProperties(IID_iEncryptedFileProperties,
                                           reinterpret_cast<void**>(&properties_));
    if (FAILED(hr))
        return hr;

    RecordHolder body;
    hr = body.Create(RECORD_MODE_READ, kBodySchema);
    if (FAILED(hr))
        return hr;
    TaggedRecord* r = body.get();
    uint32_t version = 0;
    const BYTE* item = nullptr;
    uint32_t itemSize = 0;
    if (FAILED(RecordParse(r, bytes, size)) ||
        FAILED(RecordGetDword(r, kTagEncFileVersion, 1, &version)))
        return E_VQ_VQKI_ENCFILE_INVALID;
    // A version word other than 1 or 2 gets the version error rather than the invalid-file error.
    if (version != 1 && version != 2)
        return E_VQ_VQKI_ENCFILE_VERSION;
    version_ = version;
    if (FAILED(RecordGetBinary6(r, kTagEncFileKeyPart, 1, &item, &itemSize)) ||
        FAILED(Decode(item, itemSize)))
        return E_VQ_VQKI_ENCFILE_INVALID;
    HRESULT decoded = S_OK;
    if (FAILED(RecordGetBinary6(r, kTagEncFileWrappings, 1, &item, &itemSize)))
        return E_VQ_VQKI_ENCFILE_INVALID;
    // A failure of the DecodeObject call itself is returned as it is; a failure the part reports
    // through decoded makes the file invalid.
    hr = DecodeObject(wrappings_, item, itemSize, &decoded);
    if (FAILED(hr))
        return hr;
    if (FAILED(decoded))
        return E_VQ_VQKI_ENCFILE_INVALID;

    hr = RecordGetBinary6(r, kTagEncFileContent, 1, &item, &itemSize);
    if (SUCCEEDED(hr)) {
        hr = DecodeObject(content_, item, itemSize, &decoded);
        if (FAILED(hr))
            return hr;
        if (FAILED(decoded))
            return E_VQ_VQKI_ENCFILE_INVALID;
    } else if (hr != E_NOTFOUND) {
        return E_VQ_VQKI_ENCFILE_INVALID;
    }
    // Unlike content, any failure to fetch the rescue item counts as absence, and sos_ then stays
    // the empty control created above.
    if (SUCCEEDED(RecordGetBinary6(r, kTagEncFileSos, 1, &item, &itemSize))) {
        hr = DecodeObject(sos_, item, itemSize, &decoded);
        if (FAILED(hr))
            return hr;
        if (FAILED(decoded))
            return E_VQ_VQKI_ENCFILE_INVALID;
    }
    iCtlObject* object = nullptr;
    if (SUCCEEDED(wrappings_->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)))) {
        // The rescue control, empty or not, is attached to the wrappings in item slot 2 when they
        // answer iCtlObject.
        object->SetItem(2, sos_);
        object->Release();
    }
    // Properties that are absent or empty are skipped, so the new empty object remains.
    if (SUCCEEDED(RecordGetBinary6(r, kTagEncFileProperties, 1, &item, &itemSize)) &&
        itemSize != 0) {
        hr = DecodeObject(properties_, item, itemSize, &decoded);
        if (FAILED(hr))
            return hr;
        if (FAILED(decoded))
            return E_VQ_VQKI_ENCFILE_INVALID;
    }
    if (version_ == 1)
        return S_OK;
    // A version 2 body without a readable seal key record is invalid. The format record may be
    // absent, and then the format values are left untouched.
    if (FAILED(RecordGetBinary6(r, kTagEncFileSealKey, 1, &item, &itemSize)) ||
        FAILED(DecodeSealKey(item, itemSize)))
        return E_VQ_VQKI_ENCFILE_INVALID;
    hr = RecordGetBinary6(r, kTagEncFileFormat, 1, &item, &itemSize);
    if (hr == E_NOTFOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    return DecodeFormat(item, itemSize);
}

// Closes a file at the end of the scope.
struct FileCloser {
    FileHandle* handle = nullptr;
    ~FileCloser() { FileClose(handle); }
};

// Reads exactly length bytes at offset; a short read is E_INTERNAL.
HRESULT ReadExactly(FileHandle* file, void* buffer, uint32_t length, uint64_t offset) {
    uint32_t done = 0;
    HRESULT hr = FileReadAt(file, buffer, length, offset, &done);
    if (SUCCEEDED(hr) && done != length)
        hr = E_INTERNAL;
    return hr;
}

// The envelope is found from the end of the file: the trailer's length says where it starts, and
// bytes before it are ignored. For example, a file of 5000 bytes whose trailer gives length 964 is
// read from offset 5000 - 964 - kEncFileTrailerSize.
HRESULT CEncFile::LoadFromFile(const WCHAR* path, uint32_t /*reserved*/, uint32_t* size) {
    if (path == nullptr)
        return E_INVALIDARG;
    FileCloser file;
    HRESULT hr = FileOpen(path, eFileGenericRead, eFileShareRead, eFileOpenExisting,
                          eFileAttributeNormal, &file.handle);
    uint64_t fileSize = 0;
    if (SUCCEEDED(hr))
        hr = FileGetSize(file.handle, &fileSize);
    if (FAILED(hr))
        return hr;
    if (fileSize < kEncFileTrailerSize)
        return E_VQ_VQKI_ENCFILE_INVALID;
    BYTE trailer[kEncFileTrailerSize];
    hr = ReadExactly(file.handle, trailer, sizeof(trailer), fileSize - kEncFileTrailerSize);
    if (FAILED(hr))
        return hr;
    uint32_t length = 0;
    // The length must fit with the trailer in 32 bits and inside the file; otherwise the file is
    // invalid.
    if (FAILED(CheckTrailer(trailer, sizeof(trailer), &length)) ||
        length > UINT32_MAX - kEncFileTrailerSize ||
        fileSize < uint64_t(length) + kEncFileTrailerSize)
        return E_VQ_VQKI_ENCFILE_INVALID;
    const uint32_t total = length + kEncFileTrailerSize;
    BYTE* buffer = static_cast<BYTE*>(malloc(total));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    hr = ReadExactly(file.handle, buffer, total, fileSize - total);
    if (SUCCEEDED(hr))
        hr = Load(buffer, total);
    // The deciphered body holds the container key.
    memset(buffer, 0, total);
    free(buffer);
    // size gets the envelope length only on success.
    if (SUCCEEDED(hr) && size != nullptr)
        *size = total;
    return hr;
}

// Opens the file, or creates it. When the file already ends with a valid trailer, the new envelope
// overwrites the old one from where it starts; otherwise it is appended at the end, which is
// offset 0 for a new file. The file is then cut to end with the new envelope, so nothing of a
// longer old one remains.
HRESULT CEncFile::SaveToFile(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    FileCloser file;
    HRESULT hr = FileOpen(path, eFileGenericRead | eFileGenericWrite, 0, eFileOpenAlways,
                          eFileAttributeNormal, &file.handle);
    uint64_t fileSize = 0;
    if (SUCCEEDED(hr))
        hr = FileGetSize(file.handle, &fileSize);
    if (FAILED(hr))
        return hr;
    uint64_t start = fileSize;
    if (fileSize >= kEncFileTrailerSize) {
        BYTE trailer[kEncFileTrailerSize];
        hr = ReadExactly(file.handle, trailer, sizeof(trailer), fileSize - kEncFileTrailerSize);
        if (FAILED(hr))
            return hr;
        uint32_t length = 0;
        // A trailer claiming more bytes than the file holds is ignored, and the envelope goes at
        // the end.
        if (SUCCEEDED(CheckTrailer(trailer, sizeof(trailer), &length)) && fileSize >= length) {
            // A trailer whose envelope would start before the file does.
            if (fileSize < uint64_t(length) + kEncFileTrailerSize)
                return E_VQ_VQKI_ENCFILE_INVALID;
            start = fileSize - length - kEncFileTrailerSize;
        }
    }
    CountedString envelope = nullptr;
    hr = Save(&envelope);
    if (FAILED(hr))
        return hr;
    const uint32_t total = CountedStringByteLen(envelope);
    uint32_t done = 0;
    hr = FileWriteAt(file.handle, envelope, total, start, &done);
    // The envelope is freed right after the write, whatever the result.
    CountedStringFree(envelope);
    if (SUCCEEDED(hr) && done != total)
        hr = E_INTERNAL;
    if (SUCCEEDED(hr))
        hr = FileSetSize(file.handle, start + total);
    return hr;
}

} // namespace

// Creates the instance through the COM root, answering IID_iEncryptedFile with one reference.
HRESULT CreateEncFile(iEncryptedFile** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CEncFile>::CreateInstance(IID_iEncryptedFile,
                                                           reinterpret_cast<void**>(out));
}
