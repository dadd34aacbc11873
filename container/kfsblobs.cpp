// The container's metadata blobs in the root property set, and their seals.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/binaryseal.h"
#include "container/internal/kfsobject.h"
#include "crypto/descriptors.h"
#include "crypto/ids.h"
#include "runtime/comroot.h"
#include "runtime/status.h"

// Reads and writes the container's metadata blobs (the control file, the catalogue and a seals
// record) as properties of one property set in the root storage, and computes the keyed seals that
// cover them. ReadContainerBlobs gathers the three into counted strings that FreeContainerBlobs
// releases; the catalogue may be spread over up to 100 properties. WriteContainerBlobs, when given
// a seals object, first seals the control file, the catalogue and an optional third blob, reusing
// a cached seal for the control file and the third blob when their bytes, key and hash type are
// unchanged. It then stores the saved seals record beside the two blobs and commits.
const CLSID kContainerClassId = {
    0x00000FE0, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
const FMTID kContainerPropertySetId = {
    0x000000FF, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
const CLSID kContainerPropertySetClassId = {
    0x000000FA, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
const FMTID kWatermarkPropertySetId = {
    0x00000F11, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
const CLSID kWatermarkPropertySetClassId = {
    0x00000F12, 0x8804, 0x4CA8, {0x88, 0x68, 0x36, 0xF5, 0x9D, 0xEF, 0xD1, 0x4D}};
// Property names of the blobs; the catalogue name holds only its first piece, the later pieces are
// found by property id.
const WCHAR kContainerCtlFileProperty[] = L"_ctlfile";
const WCHAR kContainerCatalogProperty[] = L"_catalog";
const WCHAR kContainerSealsProperty[] = L"_seals";
const WCHAR kWatermarkImageProperty[] = L"_watermark";
const WCHAR kWatermarkExtensionProperty[] = L"_watermark.ext";

namespace {

constexpr DWORD kModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kModeReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Upper bound on catalogue pieces: a piece after the hundredth is never read.
constexpr uint32_t kPieceCount = 100;

// The spec keeps the name pointer without copying it, so the name must outlive the spec; the names
// here are static constants.
PROPSPEC ByName(const WCHAR* name) {
    PROPSPEC spec;
    spec.ulKind = PRSPEC_LPWSTR;
    spec.lpwstr = name;
    return spec;
}

PROPSPEC ById(PROPID id) {
    PROPSPEC spec;
    spec.ulKind = PRSPEC_PROPID;
    spec.propid = id;
    return spec;
}

// Frees the payload of the three owning types, then zeroes the whole value, which leaves it
// VT_EMPTY, so clearing it again frees nothing.
void ClearValue(PROPVARIANT* value) {
    switch (value->vt) {
    case VT_BLOB:
        free(value->blob.pBlobData);
        break;
    case VT_BSTR:
        CountedStringFree(value->bstrVal);
        break;
    case VT_STREAM:
        if (value->pStream != nullptr)
            value->pStream->Release();
        break;
    default:
        break;
    }
    memset(value, 0, sizeof *value);
}

// One property: S_FALSE when absent, E_INVALID_DATA when not a blob.
HRESULT ReadBlob(IPropertyStorage* set, const PROPSPEC& spec, std::vector<uint8_t>* bytes) {
    PROPVARIANT value;
    memset(&value, 0, sizeof value);
    // ReadMultiple answers S_FALSE for a property that does not exist; every other success that is
    // not S_OK is reported as S_FALSE too.
    HRESULT hr = set->ReadMultiple(1, &spec, &value);
    if (hr != S_OK) {
        ClearValue(&value);
        return FAILED(hr) ? hr : S_FALSE;
    }
    if (value.vt != VT_BLOB) {
        ClearValue(&value);
        return E_INVALID_DATA;
    }
    // Appends rather than replaces, so repeated calls with one vector concatenate; this is how the
    // catalogue pieces are joined.
    bytes->insert(bytes->end(), value.blob.pBlobData, value.blob.pBlobData + value.blob.cbSize);
    ClearValue(&value);
    return S_OK;
}

// Copies the bytes into a new counted string that the caller owns.
HRESULT ToCounted(const std::vector<uint8_t>& bytes, CountedString* out) {
    *out = CountedStringAllocBytes(bytes.data(), bytes.size());
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

PROPVARIANT BlobValue(BlobBytes bytes) {
    PROPVARIANT value;
    memset(&value, 0, sizeof value);
    value.vt = VT_BLOB;
    value.blob.cbSize = bytes.size;
    // Only read by the write.
    value.blob.pBlobData = const_cast<BYTE*>(bytes.bytes);
    return value;
}

} // namespace

// Null is accepted, and the members are reset afterwards so a second call frees nothing twice.
void FreeContainerBlobs(ContainerBlobs* blobs) {
    if (blobs == nullptr)
        return;
    CountedStringFree(blobs->catalog);
    CountedStringFree(blobs->ctlFile);
    CountedStringFree(blobs->seals);
    *blobs = ContainerBlobs{};
}

// All or nothing: on any failure the partial result is freed and *blobs is left untouched. An
// absent control file, catalogue or seals record is not an error and leaves that member as
// default-constructed.
HRESULT ReadContainerBlobs(IStorage* root, ContainerBlobs* blobs) try {
    if (root == nullptr || blobs == nullptr)
        return E_INVALIDARG;
    ComRef<IPropertySetStorage> sets;
    HRESULT hr = root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets.p));
    if (FAILED(hr))
        return hr;
    ComRef<IPropertyStorage> set;
    hr = sets.p->Open(kContainerPropertySetId, kModeRead, &set.p);
    if (FAILED(hr))
        return hr;

    ContainerBlobs read;
    std::vector<uint8_t> bytes;
    hr = ReadBlob(set.p, ByName(kContainerCtlFileProperty), &bytes);
    if (hr == S_OK)
        hr = ToCounted(bytes, &read.ctlFile);
    if (FAILED(hr))
        return hr;

    // The catalogue in up to 100 pieces; the first absent piece ends it.
    bool found = false;
    bytes.clear();
    // Piece 0 is read by name, piece n by id kCatalogFirstPieceId - 1 + n: piece 1 is
    // kCatalogFirstPieceId and piece 99 is kCatalogFirstPieceId + 98.
    for (uint32_t piece = 0; piece < kPieceCount; ++piece) {
        PROPSPEC spec =
            piece == 0 ? ByName(kContainerCatalogProperty) : ById(kCatalogFirstPieceId - 1 + piece);
        hr = ReadBlob(set.p, spec, &bytes);
        // A piece that is not a blob fails the whole read; any other answer that is not S_OK,
        // whether absent or failed, simply ends the catalogue at that piece.
        if (hr == E_INVALID_DATA) {
            FreeContainerBlobs(&read);
            return hr;
        }
        if (hr != S_OK)
            break;
        found = true;
    }
    // With no piece at all the catalogue stays unset and the read goes on.
    hr = found ? ToCounted(bytes, &read.catalog) : S_OK;
    if (SUCCEEDED(hr)) {
        bytes.clear();
        hr = ReadBlob(set.p, ByName(kContainerSealsProperty), &bytes);
        if (hr == S_OK)
            hr = ToCounted(bytes, &read.seals);
    }
    if (FAILED(hr)) {
        FreeContainerBlobs(&read);
        return hr;
    }
    *blobs = read;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Hash types 2, 3 and 4 select SHA-1, SHA-256 and SHA-512; the tag is required while the digest
// output is optional.
HRESULT ComputeBlobSeal(BlobBytes blob, KEY_HANDLE sealKey, IVQCA* service, uint32_t hashType,
                        CountedString* digest, CountedString* tag) {
    if (tag == nullptr)
        return E_INVALIDARG;
    uint32_t algorithm = 0;
    switch (hashType) {
    case 2:
        algorithm = CRYPTO_ALG_SHA1;
        break;
    case 3:
        algorithm = CRYPTO_ALG_SHA256;
        break;
    case 4:
        algorithm = CRYPTO_ALG_SHA512;
        break;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    const HashDescriptor* hash = GetHashDescriptor(algorithm);
    if (hash == nullptr)
        return E_FAIL;
    // A counted string sized to the descriptor's digest length receives the raw digest bytes.
    CountedString value = CountedStringAllocBytes(nullptr, hash->digestSize());
    if (value == nullptr)
        return E_OUTOFMEMORY;
    if (hash->digest(blob.bytes, blob.size, reinterpret_cast<uint8_t*>(value)) !=
        CryptoResult::OK) {
        CountedStringFree(value);
        return E_FAIL;
    }
    // The tag is computed from the digest. The digest is handed to the caller only when that
    // succeeds and was asked for; otherwise it is freed here.
    HRESULT hr = ComputeSealTag(service, sealKey, hashType, value, tag);
    if (SUCCEEDED(hr) && digest != nullptr)
        *digest = value;
    else
        CountedStringFree(value);
    return hr;
}

// Wipes the kept copy of the blob bytes before dropping it. An empty tag never matches in
// MemoizedBlobSeal, so a cleared memo always misses.
void BlobSealMemo::Clear() {
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
    digest.clear();
    tag.clear();
    hashType = 0;
    key = 0;
}

namespace {

// ComputeBlobSeal, answered from the memo when the blob, the key and the
// hash type are those of its last computation.
HRESULT MemoizedBlobSeal(BlobBytes blob, KEY_HANDLE sealKey, IVQCA* service, uint32_t hashType,
                         BlobSealMemo* memo, CountedString* digest, CountedString* tag) {
    // A hit needs a stored tag plus the same key, hash type, size and bytes. memcmp is skipped for
    // a zero-size blob, whose pointer may be null.
    if (memo != nullptr && !memo->tag.empty() && memo->key == sealKey &&
        memo->hashType == hashType && memo->bytes.size() == blob.size &&
        (blob.size == 0 || memcmp(memo->bytes.data(), blob.bytes, blob.size) == 0)) {
        *digest = CountedStringAllocBytes(memo->digest.data(), memo->digest.size());
        *tag = CountedStringAllocBytes(memo->tag.data(), memo->tag.size());
        return *digest != nullptr && *tag != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT hr = ComputeBlobSeal(blob, sealKey, service, hashType, digest, tag);
    if (FAILED(hr) || memo == nullptr)
        return hr;
    // The old entry is dropped before the new result is stored. If copying fails, the memo is left
    // empty and the freshly computed seal is still returned.
    memo->Clear();
    try {
        const BYTE* d = reinterpret_cast<const BYTE*>(*digest);
        const BYTE* t = reinterpret_cast<const BYTE*>(*tag);
        memo->bytes.assign(blob.bytes, blob.bytes + blob.size);
        memo->digest.assign(d, d + CountedStringByteLen(*digest));
        memo->tag.assign(t, t + CountedStringByteLen(*tag));
        memo->hashType = hashType;
        memo->key = sealKey;
    } catch (const std::bad_alloc&) {
        memo->Clear(); // only a lost shortcut
    }
    return hr;
}

} // namespace

// Without a seals object only the control file and the catalogue are written and no seals record
// is stored. The third blob is only sealed here, never written.
HRESULT WriteContainerBlobs(IStorage* root, BlobBytes catalog, BlobBytes ctlFile, BlobBytes third,
                            KEY_HANDLE sealKey, IVQCA* service, iKFSSeals* seals,
                            uint32_t* modified, BlobSealCache* cache) {
    if (root == nullptr || modified == nullptr)
        return E_INVALIDARG;
    BYTE* sealsRecord = nullptr;
    uint32_t sealsSize = 0;
    if (seals != nullptr) {
        const uint32_t hashType = seals->GetHashType();
        // Hash types outside 2 to 4 are refused before anything is sealed or written.
        if (hashType < 2 || hashType > 4)
            return E_VQ_CRYPTO_MECH_INVALID;
        struct Pair {
            CountedString digest = nullptr, tag = nullptr;
            ~Pair() {
                CountedStringFree(digest);
                CountedStringFree(tag);
            }
        } ctl, cat, mark;
        HRESULT hr =
            MemoizedBlobSeal(ctlFile, sealKey, service, hashType,
                             cache != nullptr ? &cache->ctlFile : nullptr, &ctl.digest, &ctl.tag);
        // The catalogue is always sealed afresh, without a memo.
        if (SUCCEEDED(hr))
            hr = ComputeBlobSeal(catalog, sealKey, service, hashType, &cat.digest, &cat.tag);
        if (SUCCEEDED(hr) && third.bytes != nullptr)
            hr = MemoizedBlobSeal(third, sealKey, service, hashType,
                                  cache != nullptr ? &cache->watermark : nullptr, &mark.digest,
                                  &mark.tag);
        if (SUCCEEDED(hr))
            hr = seals->SetCtlFileSeal(
                reinterpret_cast<BYTE*>(ctl.digest), CountedStringByteLen(ctl.digest),
                reinterpret_cast<BYTE*>(ctl.tag), CountedStringByteLen(ctl.tag));
        if (SUCCEEDED(hr))
            hr = seals->SetCatalogSeal(
                reinterpret_cast<BYTE*>(cat.digest), CountedStringByteLen(cat.digest),
                reinterpret_cast<BYTE*>(cat.tag), CountedStringByteLen(cat.tag));
        if (SUCCEEDED(hr) && third.bytes != nullptr)
            hr = seals->SetWatermarkSeal(
                reinterpret_cast<BYTE*>(mark.digest), CountedStringByteLen(mark.digest),
                reinterpret_cast<BYTE*>(mark.tag), CountedStringByteLen(mark.tag));
        // Save allocates the record, which recordHolder frees on every return after this point.
        if (SUCCEEDED(hr))
            hr = seals->Save(&sealsRecord, &sealsSize);
        if (FAILED(hr))
            return hr;
    }
    struct Record {
        BYTE* p;
        ~Record() { free(p); }
    } recordHolder{sealsRecord};

    ComRef<IPropertySetStorage> sets;
    HRESULT hr = root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets.p));
    if (FAILED(hr))
        return hr;
    ComRef<IPropertyStorage> set;
    hr = sets.p->Open(kContainerPropertySetId, kModeReadWrite, &set.p);
    // A missing property set is created, so the write also works on a new container.
    if (hr == STG_E_FILENOTFOUND)
        hr = sets.p->Create(kContainerPropertySetId, &kContainerPropertySetClassId,
                            PROPSETFLAG_DEFAULT, kModeReadWrite, &set.p);
    if (FAILED(hr))
        return hr;
    hr = root->Commit(10);
    if (FAILED(hr))
        return hr;

    PROPSPEC specs[3] = {ByName(kContainerCtlFileProperty), ByName(kContainerCatalogProperty),
                         ByName(kContainerSealsProperty)};
    // values[2] stays empty without seals, and a count of 2 writes only the first two specs.
    PROPVARIANT values[3] = {BlobValue(ctlFile), BlobValue(catalog), {}};
    DWORD count = 2;
    if (seals != nullptr) {
        values[2].vt = VT_BLOB;
        values[2].blob.cbSize = sealsSize;
        values[2].blob.pBlobData = sealsRecord;
        count = 3;
    }
    hr = set.p->WriteMultiple(count, specs, values, count + 1);
    if (SUCCEEDED(hr))
        hr = set.p->Commit(10);
    if (FAILED(hr))
        return hr;
    *modified = 1;
    return S_OK;
}
