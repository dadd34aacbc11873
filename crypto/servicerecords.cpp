/*
 * Releases and deep-copies the crypto service's record types and derives 16-byte ids from RSA
 * public keys and from names. Every array release goes through ClearAndFreeArray, which runs a
 * per-record clear function on each element and then frees the block. The clear functions free
 * owned counted strings, wipe key blobs before freeing them, and mostly zero the record
 * afterwards. The owned fields of access records are listed once in two member-pointer tables, and
 * both clearing and copying walk them. Public-key ids and digests share DigestPublicKey, which
 * strips leading zero bytes from modulus and exponent and hashes them in that order.
 */
#include "crypto/servicerecords.h"

#include <cstdlib>
#include <cstring>

#include "crypto/algcatalogue.h"
#include "crypto/descriptors.h"
#include "crypto/internal/md5.h"
#include "crypto/memory.h"
#include "runtime/status.h"

namespace {

// Nulls the field after freeing it, so the record no longer points at released memory.
void FreeField(CountedString* field) {
    CountedStringFree(*field);
    *field = nullptr;
}

// Overwrites a present field's stored bytes before releasing it, so key material does not stay
// behind in freed heap memory.
void WipeAndFreeField(CountedString* field) {
    if (*field != nullptr)
        WipeBuffer(*field, CountedStringByteLen(*field));
    FreeField(field);
}

// Skips the leading zero bytes of a big-endian number.
void StripLeadingZeros(const uint8_t** bytes, uint32_t* length) {
    // For bytes 00 00 01 00 01 with length 5, the loop stops at the first nonzero byte and leaves
    // 01 00 01 with length 3. An all-zero input ends with length 0.
    while (*length != 0 && **bytes == 0) {
        ++*bytes;
        --*length;
    }
}

// Hashes the stripped modulus and then the stripped exponent into output.
HRESULT DigestPublicKey(const HashDescriptor* hash, const uint8_t* modulus, uint32_t modulusLength,
                        const uint8_t* exponent, uint32_t exponentLength, uint8_t* output) {
    // Stripping makes the digest independent of zero padding, so a modulus stored with a leading
    // 00 byte hashes the same as one stored without it.
    StripLeadingZeros(&modulus, &modulusLength);
    StripLeadingZeros(&exponent, &exponentLength);
    void* context = nullptr;
    const CryptoResult created = hash->create(nullptr, &context);
    // A memory failure from create becomes E_OUTOFMEMORY and any other failure becomes E_FAIL; in
    // both cases there is no context to release.
    if (created != CryptoResult::OK)
        return created == CryptoResult::MEM ? E_OUTOFMEMORY : E_FAIL;
    // The && stops at the first failing update, so the exponent is never fed after the modulus has
    // failed.
    const bool fed = hash->update(context, modulus, modulusLength) == CryptoResult::OK &&
                     hash->update(context, exponent, exponentLength) == CryptoResult::OK;
    // final releases the context whether or not it writes the digest.
    const bool done = hash->final(nullptr, context, fed ? output : nullptr) == CryptoResult::OK;
    // Both feeding and finalizing must succeed before output counts as a digest.
    return fed && done ? S_OK : E_FAIL;
}

// The owned fields of an access record, in record order.
CountedString VQCA_AccessInfo::*const kAccessOwnedTexts[] = {
    &VQCA_AccessInfo::name, &VQCA_AccessInfo::secondText, &VQCA_AccessInfo::thirdText};
// Byte fields are duplicated by byte length, not as text. Together the two tables cover all seven
// CountedString members of VQCA_AccessInfo.
CountedString VQCA_AccessInfo::*const kAccessOwnedBytes[] = {
    &VQCA_AccessInfo::firstBytes, &VQCA_AccessInfo::secondBytes, &VQCA_AccessInfo::certificate,
    &VQCA_AccessInfo::fourthBytes};

// Clear is a template parameter, so one loop serves every record type. Elements are cleared in
// index order, then the whole block is released with free.
template <class Record, void (*Clear)(Record*)>
void ClearAndFreeArray(Record* array, uint32_t count) {
    // A null array with a nonzero count is ignored rather than walked.
    if (array == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        Clear(&array[i]);
    free(array);
}

// Used for TokenLibraryRecord arrays only. Unlike the other clear functions it does not zero the
// record, because the block is freed right after.
void ClearLibraryTexts(TokenLibraryRecord* record) {
    FreeField(&record->libraryPath);
    FreeField(&record->manufacturer);
    FreeField(&record->description);
    FreeField(&record->versionText);
}

} // namespace

// ---- Clearing, freeing, copying ----

void ClearKeyInfo(KeyInfoRecord* record) {
    if (record == nullptr)
        return;
    // These two texts are not nulled here, because the memset below zeroes every field anyway.
    CountedStringFree(record->firstText);
    CountedStringFree(record->secondText);
    WipeAndFreeField(&record->keyBlob);
    // After zeroing, every field is null, so clearing the record a second time finds nothing
    // owned.
    memset(record, 0, sizeof *record);
}

void FreeKeyInfoArray(KeyInfoRecord* array, uint32_t count) {
    if (count == 0)
        return;
    ClearAndFreeArray<KeyInfoRecord, ClearKeyInfo>(array, count);
}

void ClearAccessInfoFields(VQCA_AccessInfo* record) {
    if (record == nullptr)
        return;
    // Adding an owned field to the record means adding it to one of the two tables; clearing and
    // copying then both pick it up.
    for (CountedString VQCA_AccessInfo::*field : kAccessOwnedTexts)
        CountedStringFree(record->*field);
    for (CountedString VQCA_AccessInfo::*field : kAccessOwnedBytes)
        CountedStringFree(record->*field);
    memset(record, 0, sizeof *record);
}

void ClearAccessInfo(VQCA_AccessInfo* record) {
    if (record != nullptr)
        ClearAccessInfoFields(record);
}

void FreeAccessInfoArray(VQCA_AccessInfo* array, uint32_t count) {
    if (count == 0)
        return;
    ClearAndFreeArray<VQCA_AccessInfo, ClearAccessInfoFields>(array, count);
}

HRESULT CopyAccessInfo(VQCA_AccessInfo* destination, const VQCA_AccessInfo* source) {
    if (destination == nullptr || source == nullptr)
        return E_POINTER;
    // A self-copy has to stop here, because nulling the destination's fields below would also null
    // the source's own pointers.
    if (destination == source)
        return S_OK;
    *destination = *source;
    // First cut every owned pointer loose from the source, then duplicate
    // field by field: a failure then leaves nulls, never source pointers.
    for (CountedString VQCA_AccessInfo::*field : kAccessOwnedTexts)
        destination->*field = nullptr;
    for (CountedString VQCA_AccessInfo::*field : kAccessOwnedBytes)
        destination->*field = nullptr;
    // Text fields are duplicated by character count; a null source field stays null in the
    // destination.
    for (CountedString VQCA_AccessInfo::*field : kAccessOwnedTexts) {
        const CountedString text = source->*field;
        if (text == nullptr)
            continue;
        destination->*field = CountedStringAllocLen(text, CountedStringLen(text));
        // Returns at the first failed duplicate. Fields not yet reached are already null from the
        // loops above.
        if (destination->*field == nullptr)
            return E_OUTOFMEMORY;
    }
    for (CountedString VQCA_AccessInfo::*field : kAccessOwnedBytes) {
        const CountedString bytes = source->*field;
        if (bytes == nullptr)
            continue;
        // Byte fields are duplicated by their stored byte length.
        destination->*field = CountedStringAllocBytes(bytes, CountedStringByteLen(bytes));
        if (destination->*field == nullptr)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

void ClearTokenInfo(TokenListRecord* record) {
    if (record == nullptr)
        return;
    CountedStringFree(record->label);
    CountedStringFree(record->manufacturer);
    CountedStringFree(record->serialNumber);
    memset(record, 0, sizeof *record);
}

void FreeTokenInfoArray(TokenListRecord* array, uint32_t count) {
    if (count == 0)
        return;
    ClearAndFreeArray<TokenListRecord, ClearTokenInfo>(array, count);
}

void ClearTokenDetail(TokenDetailRecord* record) {
    if (record == nullptr)
        return;
    CountedStringFree(record->libraryPath);
    CountedStringFree(record->manufacturer);
    CountedStringFree(record->description);
    CountedStringFree(record->versionText);
    memset(record, 0, sizeof *record);
}

// Unlike FreeKeyInfoArray there is no early return on a zero count: a non-null array with count 0
// is still freed, with no record cleared.
void FreeP11LibraryInfoArray(TokenDetailRecord* array, uint32_t count) {
    ClearAndFreeArray<TokenDetailRecord, ClearTokenDetail>(array, count);
}

void FreeTokenLibraryInfoArray(TokenLibraryRecord* array, uint32_t count) {
    ClearAndFreeArray<TokenLibraryRecord, ClearLibraryTexts>(array, count);
}

void ClearTokenKeyRef(TokenKeyRef* record) {
    if (record == nullptr)
        return;
    // For any kind other than 1 or 2, the two texts are not freed; the memset below only zeroes
    // them.
    if (record->kind == 1 || record->kind == 2) {
        CountedStringFree(record->firstText);
        CountedStringFree(record->secondText);
    }
    CountedStringFree(record->keyName);
    // The key name gets a plain free, while the key blob is wiped first.
    WipeAndFreeField(&record->keyBlob);
    memset(record, 0, sizeof *record);
}

void FreeTokenKeyRefArray(TokenKeyRef* array, uint32_t count) {
    ClearAndFreeArray<TokenKeyRef, ClearTokenKeyRef>(array, count);
}

// ---- Ids of public keys and names ----

HRESULT ComputePublicKeyGuid(const uint8_t* modulus, uint32_t modulusLength,
                             uint32_t /*modulusBits*/, const uint8_t* exponent,
                             uint32_t exponentLength, uint8_t guid[16]) {
    // A modulus that is nonzero in length but all zero bytes still passes this check, and after
    // stripping it contributes nothing to the hash.
    if (modulus == nullptr || exponent == nullptr || guid == nullptr || modulusLength == 0 ||
        exponentLength == 0)
        return E_INVALIDARG;
    // The digest goes into a local buffer first, so guid is written only on success.
    uint8_t digest[16];
    HRESULT hr =
        DigestPublicKey(&kMd5Descriptor, modulus, modulusLength, exponent, exponentLength, digest);
    if (SUCCEEDED(hr))
        memcpy(guid, digest, sizeof digest);
    return hr;
}

HRESULT ComputePublicKeyGuidFromBlobs(CountedString modulus, CountedString exponent,
                                      uint8_t guid[16]) {
    // Passes 0 as the bit count, because ComputePublicKeyGuid ignores it.
    return ComputePublicKeyGuid(
        reinterpret_cast<const uint8_t*>(modulus), CountedStringByteLen(modulus), 0,
        reinterpret_cast<const uint8_t*>(exponent), CountedStringByteLen(exponent), guid);
}

HRESULT ComputePublicKeyDigest(uint32_t hashIndex, const uint8_t* modulus, uint32_t modulusLength,
                               const uint8_t* exponent, uint32_t exponentLength,
                               CountedString* digest) {
    // Unlike ComputePublicKeyGuid, a null part is accepted when its length is 0 and then adds
    // nothing to the hash.
    if (digest == nullptr || (modulus == nullptr && modulusLength != 0) ||
        (exponent == nullptr && exponentLength != 0))
        return E_INVALIDARG;
    uint32_t hashId;
    // The catalogue maps the index to a hash id; an unknown index fails with the catalogue's
    // error.
    HRESULT hr = GetHashIdByIndex(hashIndex, &hashId);
    if (FAILED(hr))
        return hr;
    const HashDescriptor* hash = GetHashDescriptor(hashId);
    if (hash == nullptr)
        return E_FAIL;
    // The buffer is sized by the descriptor's digest size, so its length matches what final writes
    // into it.
    CountedString buffer = CountedStringAllocBytes(nullptr, hash->digestSize());
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    hr = DigestPublicKey(hash, modulus, modulusLength, exponent, exponentLength,
                         reinterpret_cast<uint8_t*>(buffer));
    // The buffer is freed on failure, so *digest is set only when a full digest exists.
    if (FAILED(hr)) {
        CountedStringFree(buffer);
        return hr;
    }
    *digest = buffer;
    return S_OK;
}

HRESULT ComputeNameGuid(const WCHAR* text, uint8_t guid[16]) {
    if (text == nullptr || guid == nullptr)
        return E_INVALIDARG;
    uint16_t* utf16 = nullptr;
    size_t units = 0;
    HRESULT hr = WideToUtf16(text, &utf16, &units);
    if (FAILED(hr))
        return hr;
    uint8_t digest[16];
    // The byte count must fit Md5Digest's uint32_t length: 0x80000000 units would need 2^32 bytes,
    // so any count above 0x7FFFFFFF is rejected.
    hr = units > UINT32_MAX / 2 ? E_INVALIDARG : S_OK;
    if (SUCCEEDED(hr) &&
        Md5Digest(utf16, static_cast<uint32_t>(units * 2), digest) != CryptoResult::OK)
        hr = E_FAIL;
    // The converted buffer is freed on every path after a successful conversion, and before guid
    // is touched.
    free(utf16);
    if (SUCCEEDED(hr))
        memcpy(guid, digest, sizeof digest);
    return hr;
}

bool HasSosAccess(IVQCA* service) {
    if (service == nullptr)
        return false;
    uint8_t id[16];
    if (FAILED(ComputeNameGuid(L"**SOS**", id)))
        return false;
    KEY_HANDLE handle = 0;
    // Both a success code and a nonzero handle are required, since 0 never names a live key.
    return SUCCEEDED(service->FindKeyByGuid(id, &handle)) && handle != 0;
}

// ---- Passwords ----

HRESULT PasswordToUtf16(CountedString password, uint16_t** utf16, uint32_t* length) {
    if (password == nullptr || utf16 == nullptr || length == nullptr)
        return E_INVALIDARG;
    uint16_t* buffer = nullptr;
    size_t bytes = 0;
    // The terminating zero character travels along: the core's password
    // objects expect the 16-bit terminator in the buffer.
    HRESULT hr =
        Ucs4ToUtf16(password, CountedStringByteLen(password) + sizeof(WCHAR), &buffer, &bytes);
    if (FAILED(hr))
        return hr;
    *utf16 = buffer;
    *length = static_cast<uint32_t>(bytes / 2 - 1);
    return S_OK;
}
