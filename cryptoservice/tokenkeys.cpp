// The token key source: the loader that reads a token's keys and
// certificates, and the service operations that turn the usable keys into
// key records (LoadTokenKeys, LoadTokenKeysEx).
#include "cryptoservice/internal/tokenkeys.h"
#include "cryptoservice/internal/servicebuffers.h"
#include "runtime/comroot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/ids.h"
#include "crypto/servicerecords.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/trace.h"

using namespace vqca;

namespace {

// Writes an info-level trace only while tracing is open; the arguments, HexOf calls included, are
// not evaluated otherwise. The do-while wrapper makes the macro behave as one statement after an
// unbraced if.
#define TOKEN_TRACE(...)                                                                           \
    do {                                                                                           \
        if (TraceIsOpen())                                                                         \
            TraceWrite(TraceGetGlobal(), kTraceInfo, __VA_ARGS__);                                 \
    } while (0)

// Any positive HRESULT becomes S_OK, so collection calls that return a success code other than
// S_OK count as plain success; 0 and negative codes pass unchanged. S_FALSE (1) gives S_OK.
HRESULT Positive(HRESULT hr) {
    return hr > 0 ? S_OK : hr;
}

// Two upper-case hex digits per byte, high nibble first: byte 0x3A gives L"3A", and an empty input
// gives an empty string.
std::wstring HexOf(const uint8_t* bytes, size_t length) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// An attribute length of 0 or CK_UNAVAILABLE_INFORMATION, the PKCS #11 marker for an unreadable
// attribute, counts as no usable length.
bool BadLength(CK_ULONG length) {
    return length == 0 || length == CK_UNAVAILABLE_INFORMATION;
}

// Byte copy of a counted string, sized by its byte length.
CountedString CopyBytes(CountedString value) {
    return CountedStringAllocBytes(value, CountedStringByteLen(value));
}

// The value of CKA_VALUE of an object (length first, then the bytes). S_FALSE
// when the object has no usable length.
HRESULT ReadValue(iP11Collection* collection, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  std::vector<uint8_t>* value) {
    // The first call has a null pValue, so it only reports the length.
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    HRESULT hr = collection->C_GetAttributeValue(session, object, &attribute, 1);
    // The length is checked before hr, so an unreadable attribute yields S_FALSE even when the
    // call failed; callers skip such an object instead of aborting.
    if (BadLength(attribute.ulValueLen))
        return S_FALSE;
    if (FAILED(hr))
        return hr;
    try {
        value->assign(attribute.ulValueLen, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    attribute.pValue = value->data();
    hr = collection->C_GetAttributeValue(session, object, &attribute, 1);
    if (FAILED(hr))
        return hr;
    // Trims the vector in case the token wrote fewer bytes than it first reported.
    value->resize(std::min<size_t>(attribute.ulValueLen, value->size()));
    return S_OK;
}

} // namespace

namespace vqca {

// ===================================================================
// TokenKeyLoader
// ===================================================================

TokenKeyLoader::TokenKeyLoader(const CryptoFunctionList* table, BOOL signOnly)
    : table_(table), signOnly_(signOnly) {}

// Frees every record still held, closing its session and destroying its public key, then the
// certificates and the collection reference. GetKeys hands out these same pointers, so they are
// valid only while the loader lives.
TokenKeyLoader::~TokenKeyLoader() {
    for (TokenKeyRecord* record : records_)
        FreeRecord(record);
    for (CountedString certificate : certificates_)
        CountedStringFree(certificate);
    if (collection_ != nullptr)
        collection_->Release();
}

// The new collection gets its reference before the old one is released, and passing the current
// pointer does nothing, so a collection held only here is never freed in the middle of the swap.
void TokenKeyLoader::Keep(iP11Collection* collection) {
    if (collection == collection_)
        return;
    if (collection != nullptr)
        collection->AddRef();
    if (collection_ != nullptr)
        collection_->Release();
    collection_ = collection;
}

// Releases what the record still owns; a session or public key set to 0 has been handed over and
// is skipped. A null record is ignored.
void TokenKeyLoader::FreeRecord(TokenKeyRecord* record) {
    if (record == nullptr)
        return;
    if (record->session != 0 && collection_ != nullptr)
        collection_->C_CloseSession(record->session);
    if (record->publicObject != 0 && table_ != nullptr && table_->CryptDestroyObject != nullptr)
        table_->CryptDestroyObject(record->publicObject);
    CountedStringFree(record->certificate);
    CountedStringFree(record->name);
    delete record;
}

// Opens a separate read-write session only to set CKA_DECRYPT to true, and closes it whatever the
// outcome; positive results of the set count as success.
HRESULT TokenKeyLoader::PatchDecrypt(uint64_t slot, CK_OBJECT_HANDLE key) {
    CK_SESSION_HANDLE writer = 0;
    HRESULT hr = collection_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                            nullptr, &writer);
    if (FAILED(hr))
        return hr;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attribute = {CKA_DECRYPT, &yes, sizeof yes};
    hr = Positive(collection_->C_SetAttributeValue(writer, key, &attribute, 1));
    collection_->C_CloseSession(writer);
    return hr;
}

// In sign-only mode the key is accepted whenever reading CKA_SIGN succeeds. Otherwise CKA_DECRYPT
// must come back as one byte that is not false.
bool TokenKeyLoader::Usable(uint64_t slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_BBOOL flag = CK_FALSE;
    CK_ATTRIBUTE attribute = {signOnly_ ? CKA_SIGN : CKA_DECRYPT, &flag, sizeof flag};
    HRESULT hr = collection_->C_GetAttributeValue(session, key, &attribute, 1);
    if (signOnly_) {
        if (FAILED(hr)) {
            TOKEN_TRACE(L"[P11] Private key cannot be used due to CKA_SIGN");
            return false;
        }
        return true;
    }
    if (SUCCEEDED(hr) && attribute.ulValueLen == 1 && flag != CK_FALSE)
        return true;
    TOKEN_TRACE(L"[P11] Private key warning: CKA_DECRYPT not set or FALSE");
    // special1_ is read lazily: it is negative until first needed, then set to 1 only when the
    // Special1 registry value is nonzero, and to 0 otherwise, including when the key cannot be
    // opened. It is read at most once per loader.
    if (special1_ < 0) {
        RegKeyHandle specials = 0;
        DWORD value = 0;
        special1_ = 0;
        if (SUCCEEDED(RegKeyOpen(&specials, kRegRootMachineProduct, L"Specials", kRegRead))) {
            if (SUCCEEDED(RegValueGetDword(&specials, L"Special1", &value)) && value != 0)
                special1_ = 1;
            RegKeyClose(&specials);
        }
        TOKEN_TRACE(L"[P11] Private key Special1 set: %d", special1_);
    }
    // With the setting on, a key without CKA_DECRYPT is patched on the token and accepted if the
    // patch succeeds.
    if (special1_ == 1 && SUCCEEDED(PatchDecrypt(slot, key))) {
        TOKEN_TRACE(L"[P11] Private key patch CKA_DECRYPT set");
        return true;
    }
    TOKEN_TRACE(L"[P11] Private key cannot be used due to CKA_DECRYPT");
    return false;
}

// Works in two phases on one slot: the certificates are read and the usable on-token RSA private
// keys are listed over one session, then each listed key gets its own session and a record filled
// by LoadKeyInfo. A key whose info fails is skipped; a failed session open or allocation ends the
// loop, and records built before that stay in records_.
HRESULT TokenKeyLoader::LoadKeys(iP11Collection* collection, uint64_t slot) {
    TOKEN_TRACE(L"[P11] Loading object keys");
    if (collection == nullptr)
        return E_INVALIDARG;
    // The collection is kept before any session is opened so that FreeRecord and the destructor
    // can close sessions through collection_.
    Keep(collection);
    CK_SESSION_HANDLE session = 0;
    TokenKeyRecord* building = nullptr;
    HRESULT hr = collection_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    std::vector<CK_OBJECT_HANDLE> accepted;
    if (SUCCEEDED(hr))
        hr = LoadCertificates(session);
    if (SUCCEEDED(hr)) {
        TOKEN_TRACE(L"[P11] Loading private keys");
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_BBOOL onToken = CK_TRUE;
        CK_KEY_TYPE keyType = CKK_RSA;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_TOKEN, &onToken, sizeof onToken},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType}};
        // The search is limited to on-token RSA private keys.
        hr = collection_->C_FindObjectsInit(session, search, 3);
        if (SUCCEEDED(hr)) {
            for (;;) {
                CK_OBJECT_HANDLE key = 0;
                CK_ULONG found = 0;
                // One object per call; found at 0 ends the search.
                hr = Positive(collection_->C_FindObjects(session, &key, 1, &found));
                if (FAILED(hr) || found == 0)
                    break;
                TOKEN_TRACE(L"[P11] Private key found");
                if (!Usable(slot, session, key))
                    continue;
                try {
                    accepted.push_back(key);
                } catch (const std::bad_alloc&) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                TOKEN_TRACE(L"[P11] Private key stored");
            }
            // The search is ended even when the loop broke on an error.
            collection_->C_FindObjectsFinal(session);
        }
    }
    if (SUCCEEDED(hr)) {
        TOKEN_TRACE(L"[P11] Private keys count stored: %u", static_cast<uint32_t>(accepted.size()));
        TOKEN_TRACE(L"[P11] Loading object keys info (count: %u)",
                    static_cast<uint32_t>(accepted.size()));
        // Handles are collected first and read here only after the search has ended.
        for (size_t i = 0; i < accepted.size() && SUCCEEDED(hr); ++i) {
            TOKEN_TRACE(L"[P11] Loading object key info (index %u)", static_cast<uint32_t>(i));
            building = new (std::nothrow) TokenKeyRecord();
            if (building == nullptr) {
                hr = E_OUTOFMEMORY;
                break;
            }
            // Each record gets its own session, which later becomes the key record's tokenSession
            // that BeginSign signs on.
            hr = collection_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr,
                                            &building->session);
            if (FAILED(hr))
                break;
            // FreeRecord also closes the session that was just opened for this record.
            if (FAILED(LoadKeyInfo(building->session, accepted[i], building))) {
                // This key is skipped; the others are still read.
                FreeRecord(building);
                building = nullptr;
                continue;
            }
            // The object handle is set only after LoadKeyInfo has succeeded.
            building->object = accepted[i];
            try {
                records_.push_back(building);
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
                break;
            }
            building = nullptr;
            TOKEN_TRACE(L"[P11] Object key stored");
        }
    }
    if (SUCCEEDED(hr))
        TOKEN_TRACE(L"[P11] Object keys count stored: %u", static_cast<uint32_t>(records_.size()));
    else
        TOKEN_TRACE(L"[P11] Loading object keys failed: 0x%08X", static_cast<uint32_t>(hr));
    // building is non-null only when the loop stopped in the middle of a record, such as a failed
    // session open or push_back; FreeRecord ignores null.
    FreeRecord(building);
    if (session != 0)
        collection_->C_CloseSession(session);
    // Positive codes are folded into S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// Reads the key's CKA_ID, modulus and exponent, derives a public key GUID, searches the on-token
// certificates that share the CKA_ID for one whose key gives the same GUID, and imports the public
// key into the crypto table. The record is filled only when every step succeeds.
HRESULT TokenKeyLoader::LoadKeyInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                    TokenKeyRecord* record) {
    TOKEN_TRACE(L"[P11] Loading object key info");
    CK_ATTRIBUTE attributes[] = {
        {CKA_ID, nullptr, 0}, {CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    // The first call only sizes the three attributes; any unusable length rejects the key before
    // hr is looked at.
    HRESULT hr = collection_->C_GetAttributeValue(session, key, attributes, 3);
    for (const CK_ATTRIBUTE& attribute : attributes)
        if (BadLength(attribute.ulValueLen))
            return E_CKR_ATTRIBUTE_TYPE_INVALID;
    if (FAILED(hr))
        return hr;
    std::vector<uint8_t> id, modulus, exponent;
    try {
        id.resize(attributes[0].ulValueLen);
        modulus.resize(attributes[1].ulValueLen);
        exponent.resize(attributes[2].ulValueLen);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    attributes[0].pValue = id.data();
    attributes[1].pValue = modulus.data();
    attributes[2].pValue = exponent.data();
    hr = collection_->C_GetAttributeValue(session, key, attributes, 3);
    if (FAILED(hr))
        return hr;
    id.resize(std::min<size_t>(attributes[0].ulValueLen, id.size()));
    modulus.resize(std::min<size_t>(attributes[1].ulValueLen, modulus.size()));
    exponent.resize(std::min<size_t>(attributes[2].ulValueLen, exponent.size()));
    // A value that comes back empty after trimming is rejected too.
    if (id.empty() || modulus.empty() || exponent.empty())
        return E_CKR_ATTRIBUTE_TYPE_INVALID;

    uint8_t guid[16];
    // The bit length is the byte count times 8, so a 256-byte modulus gives 2048, leading zero
    // bytes included.
    hr = ComputePublicKeyGuid(modulus.data(), static_cast<uint32_t>(modulus.size()),
                              static_cast<uint32_t>(modulus.size() * 8), exponent.data(),
                              static_cast<uint32_t>(exponent.size()), guid);
    if (FAILED(hr))
        return hr;
    TOKEN_TRACE(L"[P11] Object key, public key GUID (%u bytes) %ls", 16u, HexOf(guid, 16).c_str());
    TOKEN_TRACE(L"[P11] Object key, searching CKA_ID (%u bytes) %ls",
                static_cast<uint32_t>(id.size()), HexOf(id.data(), id.size()).c_str());

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_TOKEN, &onToken, sizeof onToken},
                             {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    // Only certificates whose CKA_ID equals the key's are searched.
    hr = collection_->C_FindObjectsInit(session, search, 3);
    if (FAILED(hr))
        return hr;
    // The certificate kept so far.
    std::vector<uint8_t> keptValue;
    CountedString keptName = nullptr;
    uint64_t keptNotBefore = 0, keptNotAfter = 0;
    // E_FAIL stays the record's status when no certificate is kept.
    HRESULT keptStatus = E_FAIL;
    bool kept = false;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        hr = Positive(collection_->C_FindObjects(session, &object, 1, &found));
        if (FAILED(hr) || found == 0)
            break;
        TOKEN_TRACE(L"[P11] Object key, certificate found");
        std::vector<uint8_t> value;
        hr = ReadValue(collection_, session, object, &value);
        // A certificate with no usable length is skipped; hr is reset so that S_FALSE does not
        // reach the success check after the loop.
        if (hr == S_FALSE) {
            TOKEN_TRACE(L"[P11] Object key, error: invalid length");
            hr = S_OK;
            continue;
        }
        if (FAILED(hr))
            break;
        TOKEN_TRACE(L"[P11] Object key, certificate buffer (%u bytes) %ls",
                    static_cast<uint32_t>(value.size()), HexOf(value.data(), value.size()).c_str());

        ComRef<iCertApi> certificate;
        hr = CreateCertApi(&certificate.p);
        if (FAILED(hr))
            break;
        CountedString encoding = CountedStringAllocBytes(value.data(), value.size());
        if (encoding == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }
        // Frees whatever value encoding holds when the iteration ends, including on continue and
        // break; it holds a reference, so it sees any value SetEncodedRef leaves there.
        struct Free {
            CountedString& s;
            ~Free() { CountedStringFree(s); }
        } freeEncoding{encoding};
        hr = certificate.p->SetEncodedRef(&encoding);
        if (FAILED(hr))
            break;
        // A certificate that cannot be decoded is skipped and does not end the search.
        if (FAILED(certificate.p->Decode())) {
            TOKEN_TRACE(L"[P11] Object key, error: cannot decode certificate");
            hr = S_OK;
            continue;
        }
        CountedString certModulus = nullptr, certExponent = nullptr;
        hr = certificate.p->GetRsaPublicKey(&certModulus, &certExponent);
        if (FAILED(hr))
            break;
        uint8_t certGuid[16];
        // The certificate's key blobs are freed before hr is checked, so they are not lost when
        // the GUID fails.
        hr = ComputePublicKeyGuidFromBlobs(certModulus, certExponent, certGuid);
        TOKEN_TRACE(L"[P11] Object key, certificate modulus (%u bytes)",
                    CountedStringByteLen(certModulus));
        TOKEN_TRACE(L"[P11] Object key, certificate public exponent (%u bytes)",
                    CountedStringByteLen(certExponent));
        TOKEN_TRACE(L"[P11] Object key, certificate GUID (%u bytes) %ls", 16u,
                    HexOf(certGuid, 16).c_str());
        CountedStringFree(certModulus);
        CountedStringFree(certExponent);
        if (FAILED(hr))
            break;
        if (memcmp(certGuid, guid, 16) != 0) {
            // Some tokens hand out the modulus little-endian.
            std::vector<uint8_t> reversed(modulus.rbegin(), modulus.rend());
            uint8_t reversedGuid[16];
            if (FAILED(ComputePublicKeyGuid(reversed.data(), static_cast<uint32_t>(reversed.size()),
                                            static_cast<uint32_t>(reversed.size() * 8),
                                            exponent.data(), static_cast<uint32_t>(exponent.size()),
                                            reversedGuid)) ||
                memcmp(certGuid, reversedGuid, 16) != 0) {
                TOKEN_TRACE(L"[P11] Object key, error: wrong GUID");
                // Neither byte order matches, so the certificate belongs to another key and is
                // skipped.
                continue;
            }
            // On a reversed match the reversed modulus and its GUID replace the originals, so the
            // imported public key and record->guid use the byte order that matches the
            // certificate.
            modulus.swap(reversed);
            memcpy(guid, reversedGuid, 16);
        }
        // usable is filled by the check but not read here; only the returned status matters.
        int usable = 0;
        HRESULT status;
        if (signOnly_) {
            TOKEN_TRACE(L"[P11] Object key, check can sign");
            status = CheckCertForSignature(certificate.p, 0, &usable);
        } else {
            TOKEN_TRACE(L"[P11] Object key, check can wrap");
            status = CheckCertForEncryption(certificate.p, 0, &usable);
        }
        // A failing check ends the whole search with that error, while a success code other than
        // S_OK counts as a remark on the certificate.
        if (FAILED(status)) {
            TOKEN_TRACE(L"[P11] Object key, certificate check failed: 0x%08X",
                        static_cast<uint32_t>(status));
            hr = status;
            break;
        }
        // The first certificate is kept; a later one replaces it only when
        // the kept one has a remark and the later one has none.
        if (kept && !(keptStatus != S_OK && status == S_OK))
            continue;
        CountedString name = nullptr;
        uint64_t notBefore = 0, notAfter = 0;
        // The name and validity are read only for a certificate that will be kept.
        hr = certificate.p->GetSubjectDisplayName(&name);
        if (SUCCEEDED(hr))
            hr = certificate.p->GetValidity(&notBefore, &notAfter);
        if (FAILED(hr)) {
            CountedStringFree(name);
            break;
        }
        TOKEN_TRACE(L"[P11] Object key, certificate found: %ls", name != nullptr ? name : L"");
        // The bytes move in by swap; the name kept before, if any, is freed.
        keptValue.swap(value);
        CountedStringFree(keptName);
        keptName = name;
        keptNotBefore = notBefore;
        keptNotAfter = notAfter;
        keptStatus = status;
        kept = true;
        // A certificate with status S_OK cannot be replaced, so the search stops. If the first
        // certificate has a remark and the second is S_OK, the second replaces it and a third is
        // never read.
        if (status == S_OK)
            break;
    }
    // Reached on every path after the search started, breaks included.
    collection_->C_FindObjectsFinal(session);
    if (SUCCEEDED(hr)) {
        CountedString keptCertificate = nullptr;
        // A key with no matching certificate still succeeds with a null certificate;
        // LoadKeysFromToken rejects such keys.
        if (kept && (keptCertificate =
                         CountedStringAllocBytes(keptValue.data(), keptValue.size())) == nullptr)
            hr = E_OUTOFMEMORY;
        uint64_t publicObject = 0;
        // The imported public key belongs to the record, and FreeRecord destroys it unless it has
        // been handed over.
        if (SUCCEEDED(hr))
            hr = table_->CryptImportRsaPublicKey(
                CRYPTO_KEYTYPE_RSA_PUB, modulus.data(), static_cast<uint32_t>(modulus.size()),
                exponent.data(), static_cast<uint32_t>(exponent.size()), &publicObject);
        if (SUCCEEDED(hr)) {
            record->publicObject = publicObject;
            memcpy(record->guid, guid, 16);
            record->certificate = keptCertificate;
            record->name = keptName;
            // The name now belongs to the record and is nulled so that the cleanup below does not
            // free it.
            keptName = nullptr;
            record->status = kept ? keptStatus : E_FAIL;
            record->notBefore = keptNotBefore;
            record->notAfter = keptNotAfter;
            return S_OK;
        }
        CountedStringFree(keptCertificate);
    }
    CountedStringFree(keptName);
    return hr;
}

// Collects the encoded value of every on-token certificate into a local list and swaps it in only
// on success, so a failure leaves the previous certificates_ in place. Setting certificatesLoaded_
// is what GetCertificates checks for.
HRESULT TokenKeyLoader::LoadCertificates(CK_SESSION_HANDLE session) {
    TOKEN_TRACE(L"[P11] Loading certificates");
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_TOKEN, &onToken, sizeof onToken}};
    HRESULT hr = collection_->C_FindObjectsInit(session, search, 2);
    if (FAILED(hr))
        return hr;
    std::vector<CountedString> collected;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        hr = Positive(collection_->C_FindObjects(session, &object, 1, &found));
        if (FAILED(hr) || found == 0)
            break;
        TOKEN_TRACE(L"[P11] Certificate found");
        std::vector<uint8_t> value;
        hr = ReadValue(collection_, session, object, &value);
        if (hr == S_FALSE) {
            TOKEN_TRACE(L"[P11] Certificate error: invalid length");
            hr = S_OK;
            continue;
        }
        if (FAILED(hr))
            break;
        CountedString copy = CountedStringAllocBytes(value.data(), value.size());
        if (copy == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }
        try {
            collected.push_back(copy);
        } catch (const std::bad_alloc&) {
            CountedStringFree(copy);
            hr = E_OUTOFMEMORY;
            break;
        }
        TOKEN_TRACE(L"[P11] Certificate stored (%u bytes)", static_cast<uint32_t>(value.size()));
    }
    collection_->C_FindObjectsFinal(session);
    if (FAILED(hr)) {
        for (CountedString certificate : collected)
            CountedStringFree(certificate);
        return hr;
    }
    for (CountedString certificate : certificates_)
        CountedStringFree(certificate);
    certificates_.swap(collected);
    certificatesLoaded_ = true;
    TOKEN_TRACE(L"[P11] Certificates count stored: %u",
                static_cast<uint32_t>(certificates_.size()));
    return S_OK;
}

// Loads only the certificates, on a session of its own that is closed afterwards; the traced count
// is that of certificates_, which after a failure is the earlier list.
HRESULT TokenKeyLoader::LoadTokenCertificates(iP11Collection* collection, uint64_t slot) {
    if (collection == nullptr)
        return E_INVALIDARG;
    Keep(collection);
    CK_SESSION_HANDLE session = 0;
    HRESULT hr = collection_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (FAILED(hr))
        return hr;
    hr = LoadCertificates(session);
    TOKEN_TRACE(L"[P11] %u certificat found in token", static_cast<uint32_t>(certificates_.size()));
    collection_->C_CloseSession(session);
    return hr;
}

// *count is always set. The malloc'ed array, which the caller frees with free, holds pointers
// still owned by the loader; with records null only the count is given, and with no records
// *records stays null.
HRESULT TokenKeyLoader::GetKeys(TokenKeyRecord*** records, uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    if (records != nullptr)
        *records = nullptr;
    *count = static_cast<uint32_t>(records_.size());
    if (records == nullptr || records_.empty())
        return S_OK;
    auto* array = static_cast<TokenKeyRecord**>(malloc(records_.size() * sizeof(TokenKeyRecord*)));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    std::copy(records_.begin(), records_.end(), array);
    *records = array;
    return S_OK;
}

// Returns E_UNEXPECTED before any successful certificate load, without writing *count. Each entry
// is an independent copy; if a copy fails, those made so far are freed and the count is reset to
// 0.
HRESULT TokenKeyLoader::GetCertificates(CountedString** certificates, uint32_t* count) {
    if (count == nullptr)
        return E_INVALIDARG;
    if (certificates != nullptr)
        *certificates = nullptr;
    if (!certificatesLoaded_)
        return E_UNEXPECTED;
    *count = static_cast<uint32_t>(certificates_.size());
    if (certificates == nullptr || certificates_.empty())
        return S_OK;
    auto* array = static_cast<CountedString*>(calloc(certificates_.size(), sizeof(CountedString)));
    if (array == nullptr) {
        *count = 0;
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < certificates_.size(); ++i) {
        if ((array[i] = CopyBytes(certificates_[i])) == nullptr) {
            for (size_t j = 0; j < i; ++j)
                CountedStringFree(array[j]);
            free(array);
            *count = 0;
            return E_OUTOFMEMORY;
        }
    }
    *certificates = array;
    return S_OK;
}

} // namespace vqca

// ===================================================================
// The service: token keys into key records
// ===================================================================

HRESULT CVQCA::LoadTokenKeys(uint64_t slot, KEY_HANDLE** handles, uint32_t* count) {
    // privateUse TRUE and no certificate or name outputs.
    return LoadKeysFromToken(slot, TRUE, handles, count, nullptr, nullptr);
}

HRESULT CVQCA::LoadTokenKeysEx(uint64_t slot, KEY_HANDLE** handles, uint32_t* count,
                               CountedString** certificates, CountedString** names) {
    // privateUse FALSE, with optional certificate and name arrays parallel to the handles.
    return LoadKeysFromToken(slot, FALSE, handles, count, certificates, names);
}

namespace {

// Owns the copies from GetCertificates; the destructor frees count entries and the array, so count
// must never exceed the filled entries, and a failed GetCertificates leaves it at 0.
struct CertificateArray {
    CountedString* items = nullptr;
    uint32_t count = 0;
    ~CertificateArray() {
        for (uint32_t i = 0; i < count; ++i)
            CountedStringFree(items[i]);
        free(items);
    }
};

} // namespace

// Under the lock, loads a token's keys and turns each one that has a certificate into a handle: an
// existing record for the same slot and GUID is reused, and otherwise a new record is made after
// the validity and trust checks, taking over the loader's session and public key. Outputs are
// parallel arrays indexed by out.filled and reach the caller only on success, with a warning code
// possibly returned in place of S_OK.
HRESULT CVQCA::LoadKeysFromToken(uint64_t slot, BOOL privateUse, KEY_HANDLE** handles,
                                 uint32_t* count, CountedString** certificates,
                                 CountedString** names) {
    TOKEN_TRACE(L"[VQCA Token] >>> Keys loading from token started (sign only: %ls, for private "
                L"key use: %ls)",
                signOnly_ ? L"true" : L"false", privateUse ? L"true" : L"false");
    CLockerScope lock(*this);
    // A slot of 0 is refused.
    if (slot == 0 || count == nullptr) {
        TOKEN_TRACE(L"[VQCA Token] <<< Keys loading from token finished (result 0x%X)",
                    static_cast<uint32_t>(E_INVALIDARG));
        return E_INVALIDARG;
    }
    *count = 0;
    if (handles != nullptr)
        *handles = nullptr;
    if (certificates != nullptr)
        *certificates = nullptr;
    if (names != nullptr)
        *names = nullptr;

    TokenListRecord token{};
    HRESULT hr = GetTokenInfo(slot, &token);
    HRESULT result = S_OK;
    KeyLoadOutputs out;
    CertificateArray tokenCertificates;
    TokenKeyLoader loader(&cryptoTable_, signOnly_);
    TokenKeyRecord** records = nullptr;
    uint32_t recordCount = 0;
    if (SUCCEEDED(hr))
        hr = loader.LoadKeys(P11(), slot);
    if (SUCCEEDED(hr))
        hr = loader.GetKeys(&records, &recordCount);
    if (SUCCEEDED(hr)) {
        TOKEN_TRACE(L"[VQCA Token] Keys count get: %u", recordCount);
        // The arrays are sized for every record, and calloc leaves the entries of rejected keys
        // null; count reports only the filled ones. For 3 records with 1 rejected, the arrays hold
        // 3 entries and count is 2.
        if (recordCount > 0) {
            out.slots = recordCount;
            out.handles = static_cast<KEY_HANDLE*>(calloc(recordCount, sizeof(KEY_HANDLE)));
            if (certificates != nullptr)
                out.certificates =
                    static_cast<CountedString*>(calloc(recordCount, sizeof(CountedString)));
            if (names != nullptr)
                out.names = static_cast<CountedString*>(calloc(recordCount, sizeof(CountedString)));
            if (out.handles == nullptr ||
                (certificates != nullptr && out.certificates == nullptr) ||
                (names != nullptr && out.names == nullptr))
                hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr)) {
        // A failure to list certificates is not fatal: the trust check then runs with an empty
        // list.
        if (FAILED(loader.GetCertificates(&tokenCertificates.items, &tokenCertificates.count)))
            tokenCertificates.count = 0;
        TOKEN_TRACE(L"[VQCA Token] Certificates count get: %u", tokenCertificates.count);
    }
    // The slot value is cast to a pointer only so it can be printed with %p.
    const void* slotText = reinterpret_cast<const void*>(static_cast<uintptr_t>(slot));
    for (uint32_t i = 0; SUCCEEDED(hr) && i < recordCount; ++i) {
        TokenKeyRecord* key = records[i];
        if (key->certificate == nullptr) {
            TOKEN_TRACE(L"[VQCA Token] Token %p: key[%u] without cert: rejected", slotText, i);
            continue;
        }
        KEY_HANDLE handle = 0;
        // A key already held for this slot and GUID keeps its handle and skips the checks, the new
        // record and the notification.
        for (const auto& entry : keys_) {
            const KeyRecord* existing = entry.second;
            if (existing->source == kSourceToken && existing->tokenSlot == slot &&
                memcmp(existing->keyGuid, key->guid, 16) == 0 && existing->handle != 0) {
                handle = existing->handle;
                break;
            }
        }
        KeyRecord* record = nullptr;
        if (handle == 0) {
            int usable = 0;
            // The sign-only mode uses the no-limit grace check. Its result becomes the key's
            // status, and S_VQASN_CERT_NOT_VALID_ANYMORE is remembered as the overall result,
            // while usable alone decides whether the key is kept.
            const HRESULT judged =
                signOnly_ ? CheckExpiredCertGraceNoLimit(key->status, privateUse, &key->notBefore,
                                                         &key->notAfter, &usable)
                          : CheckExpiredCertGrace(key->status, privateUse, &key->notBefore,
                                                  &key->notAfter, &usable);
            if (FAILED(judged)) {
                hr = judged;
                break;
            }
            key->status = judged;
            if (judged == S_VQASN_CERT_NOT_VALID_ANYMORE)
                result = judged;
            if (!usable) {
                TOKEN_TRACE(
                    L"[VQCA Token] Token %p: key[%u] <%ls> with bad cert (0x%08X): rejected",
                    slotText, i, key->name != nullptr ? key->name : L"",
                    static_cast<uint32_t>(judged));
                continue;
            }
            // Trust is checked against the token's own certificates; a failure rejects the key,
            // and E_VQTRUST_CERT_ERROR becomes an S_VQTRUST_CERT_WARNING result.
            const HRESULT trusted = CheckCertificateTrust(key->certificate, tokenCertificates.items,
                                                          tokenCertificates.count, privateUse);
            if (FAILED(trusted)) {
                if (trusted == E_VQTRUST_CERT_ERROR)
                    result = S_VQTRUST_CERT_WARNING;
                key->status = trusted;
                TOKEN_TRACE(L"[VQCA Token] Token %p: key[%u] <%ls> with bad cert trust (0x%08X): "
                            L"rejected",
                            slotText, i, key->name != nullptr ? key->name : L"",
                            static_cast<uint32_t>(trusted));
                continue;
            }
            record = new (std::nothrow) KeyRecord();
            if (record == nullptr) {
                hr = E_OUTOFMEMORY;
                break;
            }
            record->kind = kKindRsa;
            record->source = kSourceToken;
            record->accessType = kAccessToken;
            memcpy(record->keyGuid, key->guid, 16);
            record->tokenSlot = slot;
            // Built as label (manufacturer #serial) with missing parts empty: label L"A",
            // manufacturer L"B" and serial L"1" give L"A (B #1)".
            std::wstring label = std::wstring(token.label != nullptr ? token.label : L"") + L" (" +
                                 (token.manufacturer != nullptr ? token.manufacturer : L"") +
                                 L" #" +
                                 (token.serialNumber != nullptr ? token.serialNumber : L"") + L")";
            record->label = CountedStringDup(label.c_str());
            record->name = key->name != nullptr ? CountedStringDup(key->name) : nullptr;
            record->certificate = CopyBytes(key->certificate);
            if (record->label == nullptr || record->certificate == nullptr ||
                (key->name != nullptr && record->name == nullptr)) {
                FreeKeyRecord(record, kCategoryPlain);
                hr = E_OUTOFMEMORY;
                break;
            }
            record->certStatus = static_cast<uint32_t>(key->status);
            record->certValue1 = key->notAfter;
            record->certValue2 = key->notBefore;
            uint64_t now = 0;
            FileTimeNow(&now);
            record->createdAt = record->lastUsedAt = now;
            record->listed = TRUE;
            // The handle is made with the token mark and the record is registered under it.
            record->handle = NewKeyHandle(kHandleMarkToken);
            try {
                keys_[record->handle] = record;
            } catch (const std::bad_alloc&) {
                // Insertion failed before the handover, so the session and public key are still
                // the loader's and are released with it.
                FreeKeyRecord(record, kCategoryPlain);
                hr = E_OUTOFMEMORY;
                break;
            }
            // The record takes over the session and the public key: the
            // loader must not close or destroy them any more.
            record->publicObject = key->publicObject;
            record->tokenSession = key->session;
            record->tokenObject = key->object;
            // Zeroing these makes the loader's FreeRecord skip them when the loader is destroyed.
            key->publicObject = 0;
            key->session = 0;
            handle = record->handle;
            StartKeyTrustEvaluation(record);
        }
        // The handle is stored whether it is new or reused.
        out.handles[out.filled] = handle;
        if (out.certificates != nullptr &&
            (out.certificates[out.filled] = CopyBytes(key->certificate)) == nullptr)
            hr = E_OUTOFMEMORY;
        if (out.names != nullptr && key->name != nullptr &&
            (out.names[out.filled] = CountedStringDup(key->name)) == nullptr)
            hr = E_OUTOFMEMORY;
        ++out.filled;
        // Notifications are sent only for newly created records and only when a stub exists; the
        // key store hears of them only in that case too.
        if (record != nullptr && notifyStub_ != nullptr) {
            NotifyKeyAdded(notifyStub_, handle);
            if (keyStoreRegistration_ != nullptr)
                KeyStoreKeyAdded(keyStoreRegistration_, handle, 0, 0);
        }
        KeyTimerTouch(keyTimer_, handle);
    }
    // Only the pointer array is freed; the records are freed by the loader when it goes out of
    // scope.
    free(records);
    // On success the arrays move to the caller and are nulled in out, so out no longer refers to
    // them.
    if (SUCCEEDED(hr)) {
        if (handles != nullptr) {
            *handles = out.handles;
            out.handles = nullptr;
        }
        if (certificates != nullptr) {
            *certificates = out.certificates;
            out.certificates = nullptr;
        }
        if (names != nullptr) {
            *names = out.names;
            out.names = nullptr;
        }
        *count = out.filled;
        out.filled = 0;
        TOKEN_TRACE(L"[VQCA Token] %u usable keys found in token (label <%ls>)", *count,
                    token.label != nullptr ? token.label : L"");
        // The result is S_OK or whichever warning was set last.
        hr = result;
    }
    TOKEN_TRACE(L"[VQCA Token] <<< Keys loading from token finished (result 0x%X)",
                static_cast<uint32_t>(hr));
    // Runs on every path; token was zero-initialised, so it is cleared even when GetTokenInfo
    // failed.
    ClearTokenInfo(&token);
    return hr;
}
