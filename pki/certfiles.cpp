// Blob detection, certificate files and the out-of-date grace period.
#include "pki/certfiles.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>
#include <wchar.h>

#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "crypto/descriptors.h"
#include "crypto/ids.h"
#include "pki/certapi.h"
#include "pki/internal/pkiutil.h"
#include "pki/p12api.h"
#include "pki/p7certlist.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/textformats.h"

namespace {

// A setting of the table when it is declared there, else the default.
uint32_t PolicyNumber(const WCHAR* name, uint32_t fallback, bool boolean) {
    // A setting not declared in the table yields the fallback. A boolean setting is reduced to 1
    // or 0 before being returned.
    uint32_t index = 0;
    if (FAILED(FindSettingByXmlId(name, &index)))
        return fallback;
    return boolean ? (GetPolicyBool(index) ? 1u : 0u) : GetPolicyDword(index);
}

// Releases and nulls in one step, so a second call, or a call on a null pointer, does nothing
// more.
template <typename T> void ReleaseRef(T*& object) {
    if (object)
        object->Release();
    object = nullptr;
}

// Which of the three readers accepts the bytes: 1 PKCS#12, 3 PKCS#7, 5 a
// certificate, 0 none.
HRESULT ClassifyDer(CountedString* holder, uint32_t* type) {
    *type = kPkiBlobUnknown;
    // The three readers are tried on the same holder without copying: PKCS#12 first, then PKCS#7,
    // then a bare certificate. The first whose CheckEncoding returns S_OK decides. If any object
    // cannot be created, the type stays unknown and the creation failure is returned.
    iP12Api* p12 = nullptr;
    iP7CertListApi* p7 = nullptr;
    iCertApi* cert = nullptr;
    HRESULT hr = CreateP12Api(&p12);
    if (SUCCEEDED(hr))
        hr = CreateP7CertListApi(&p7);
    if (SUCCEEDED(hr))
        hr = CreateCertApi(&cert);
    if (SUCCEEDED(hr)) {
        p12->SetEncodedRef(holder);
        p7->SetEncodedRef(holder);
        cert->SetEncodedRef(holder);
        if (p12->CheckEncoding() == S_OK)
            *type = kPkiBlobPkcs12;
        else if (p7->CheckEncoding() == S_OK)
            *type = kPkiBlobPkcs7;
        else if (cert->CheckEncoding() == S_OK)
            *type = kPkiBlobCertificate;
    }
    // The readers are released before return, so nothing refers to the caller's holder after this
    // call.
    ReleaseRef(p12);
    ReleaseRef(p7);
    ReleaseRef(cert);
    return hr;
}

bool IsEmpty(CountedString s) {
    return !s || CountedStringByteLen(s) == 0;
}

// canUse is passed as skipTime, so when out-of-date certificates are allowed the certificate's own
// time check is skipped and replaced by the grace period below. With a 30-day delay, a certificate
// expired 29 days ago stays usable and one expired 31 days ago is marked unusable.
template <bool Encryption> HRESULT CheckCert(iCertApi* certificate, int forPrivUse, int* usable) {
    if (!certificate || !usable)
        return E_INVALIDARG;
    *usable = 1;
    int canUse = 0;
    uint32_t delayDays = 0;
    GetOutOfDatePolicy(forPrivUse, &canUse, &delayDays);
    const int relax = static_cast<int>(PolicyNumber(L"RelaxCertKeyUsage", 0, true));
    HRESULT status = Encryption ? certificate->CheckForEncryption(canUse, relax, usable)
                                : certificate->CheckForSignature(canUse, relax, usable);
    // When out-of-date use is off, or the certificate check failed, that answer stands unchanged.
    if (!canUse || FAILED(status))
        return status;
    uint64_t notAfter = 0, now = 0;
    HRESULT hr = certificate->GetValidity(nullptr, &notAfter);
    if (SUCCEEDED(hr))
        hr = FileTimeNow(&now);
    if (FAILED(hr))
        return hr;
    // Past the grace period, this overrides any earlier non-failure finding.
    if (notAfter + uint64_t(delayDays) * kFileTimeDay < now) {
        *usable = 0;
        return S_VQASN_CERT_NOT_VALID_ANYMORE;
    }
    return status;
}

// Only S_OK and not-valid-anymore go on to the grace check; any other finding makes the
// certificate unusable. Without an expiry time, the previous status decides usable.
HRESULT Grace(HRESULT previousStatus, int forPrivUse, const uint64_t* notAfter, int* usable,
              bool noLimit) {
    if (!usable)
        return E_INVALIDARG;
    if (previousStatus != S_OK && previousStatus != S_VQASN_CERT_NOT_VALID_ANYMORE) {
        *usable = 0;
        return previousStatus;
    }
    if (!notAfter) {
        *usable = previousStatus == S_OK ? 1 : 0;
        return previousStatus;
    }
    int canUse = 0;
    uint32_t delayDays = 0;
    GetOutOfDatePolicy(forPrivUse, &canUse, &delayDays);
    uint64_t now = 0;
    HRESULT hr = FileTimeNow(&now);
    if (FAILED(hr)) {
        *usable = 1;
        return hr;
    }
    // A certificate that has not yet expired is usable, and an earlier not-valid-anymore finding
    // is replaced by S_OK.
    if (*notAfter >= now) {
        *usable = 1;
        return S_OK;
    }
    // With noLimit, an allowed out-of-date policy with a delay of 0 means no limit at all.
    // Otherwise, usable needs canUse and notAfter plus the delay to fall at or after now. Both
    // branches report not-valid-anymore.
    if (noLimit && canUse && delayDays == 0)
        *usable = 1;
    else
        *usable = canUse && *notAfter + uint64_t(delayDays) * kFileTimeDay >= now ? 1 : 0;
    return S_VQASN_CERT_NOT_VALID_ANYMORE;
}

} // namespace

// Either out may be null. When the settings are not declared, out-of-date certificates are allowed
// with a delay of 30 days, or 9999 days for private use.
HRESULT GetOutOfDatePolicy(int forPrivUse, int* canUse, uint32_t* delayDays) {
    if (canUse)
        *canUse = static_cast<int>(PolicyNumber(
            forPrivUse ? L"CanUseOutOfDateCertificatesForPrivUse" : L"CanUseOutOfDateCertificates",
            1, true));
    if (delayDays)
        *delayDays = forPrivUse ? PolicyNumber(L"OutOfDateCertificatesDelayForPrivUse", 9999, false)
                                : PolicyNumber(L"OutOfDateCertificatesDelay", 30, false);
    return S_OK;
}

HRESULT CheckCertForEncryption(iCertApi* certificate, int forPrivUse, int* usable) {
    return CheckCert<true>(certificate, forPrivUse, usable);
}

HRESULT CheckCertForSignature(iCertApi* certificate, int forPrivUse, int* usable) {
    return CheckCert<false>(certificate, forPrivUse, usable);
}

// The unnamed third argument is not read; only notAfter takes part.
HRESULT CheckExpiredCertGrace(HRESULT previousStatus, int forPrivUse, const uint64_t*,
                              const uint64_t* notAfter, int* usable) {
    return Grace(previousStatus, forPrivUse, notAfter, usable, false);
}

HRESULT CheckExpiredCertGraceNoLimit(HRESULT previousStatus, int forPrivUse, const uint64_t*,
                                     const uint64_t* notAfter, int* usable) {
    return Grace(previousStatus, forPrivUse, notAfter, usable, true);
}

// DER is tried first. Failing that, the bytes are read as PEM base64 and the decoded DER is tried
// again. A text form reports the DER type plus one, so a PEM certificate (5) reports 6, and only
// in that case is the decoded DER handed out. Empty input is reported as unknown with S_OK.
HRESULT DetectPkiBlobType(CountedString blob, uint32_t* type, CountedString* decoded) {
    if (!type)
        return E_INVALIDARG;
    if (decoded)
        *decoded = nullptr;
    if (IsEmpty(blob)) {
        *type = kPkiBlobUnknown;
        return S_OK;
    }
    CountedString holder = blob;
    uint32_t found = kPkiBlobUnknown;
    HRESULT hr = ClassifyDer(&holder, &found);
    if (FAILED(hr))
        return hr;
    if (found != kPkiBlobUnknown) {
        *type = found;
        return S_OK;
    }
    const uint32_t length = CountedStringByteLen(blob);
    std::vector<BYTE> bytes;
    try {
        // Makes room for the largest base64 decode of the input plus one byte: 100 characters give
        // (103 / 4) * 3 + 1 = 76 bytes.
        bytes.resize((uint64_t(length) + 3) / 4 * 3 + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    uint32_t errors = 0;
    size_t count =
        PemBase64Decode(reinterpret_cast<const char*>(blob), length, bytes.data(), &errors);
    // More decoding errors than half the decoded byte count (for example, 21 errors for 40 bytes),
    // or nothing decoded at all, means the input is not base64 text.
    if (errors > count / 2 || count == 0) {
        *type = kPkiBlobUnknown;
        return S_OK;
    }
    CountedString der = CountedStringAllocBytes(bytes.data(), count);
    // The scratch copy is wiped because the decoded DER may be a PKCS#12 that carries private
    // keys.
    explicit_bzero(bytes.data(), bytes.size());
    if (!der)
        return E_OUTOFMEMORY;
    hr = ClassifyDer(&der, &found);
    if (FAILED(hr) || found == kPkiBlobUnknown) {
        PkiWipeCounted(der);
        if (SUCCEEDED(hr))
            *type = kPkiBlobUnknown;
        return hr;
    }
    *type = found + 1;
    if (decoded)
        *decoded = der;
    else
        PkiWipeCounted(der);
    return S_OK;
}

// content receives the decoded DER for a text file and the raw file bytes otherwise. Whatever is
// not handed out is wiped, and on failure content stays null.
HRESULT DetectPkiFileType(const WCHAR* path, uint32_t* type, CountedString* content) {
    if (!path || !type)
        return E_INVALIDARG;
    if (content)
        *content = nullptr;
    CountedString bytes = nullptr;
    HRESULT hr = ReadWholeFileCountedString(path, &bytes);
    if (FAILED(hr))
        return hr;
    CountedString decoded = nullptr;
    hr = DetectPkiBlobType(bytes, type, &decoded);
    if (FAILED(hr)) {
        PkiWipeCounted(bytes);
        return hr;
    }
    if (content && decoded) {
        *content = decoded;
        decoded = nullptr;
    } else if (content) {
        *content = bytes;
        bytes = nullptr;
    }
    PkiWipeCounted(decoded);
    PkiWipeCounted(bytes);
    return S_OK;
}

// Returns 0 for equal and 1 otherwise. Two empty blobs are equal; one empty blob is not. Lengths
// may differ by one only when the longer ends in a zero byte, so "AB" and "AB\0" are equal while
// "AB" and "ABC" are not.
int CompareBlobs(CountedString a, CountedString b) {
    const uint32_t la = a ? CountedStringByteLen(a) : 0;
    const uint32_t lb = b ? CountedStringByteLen(b) : 0;
    if (la == 0 || lb == 0)
        return la == lb ? 0 : 1;
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
    if (la == lb)
        return memcmp(pa, pb, la) == 0 ? 0 : 1;
    if (la == lb + 1 && pa[lb] == 0)
        return memcmp(pa, pb, lb) == 0 ? 0 : 1;
    if (lb == la + 1 && pb[la] == 0)
        return memcmp(pa, pb, la) == 0 ? 0 : 1;
    return 1;
}

// The second identity text takes precedence: if either certificate has one, only the second texts
// are compared, and a missing one on either side means unequal. Otherwise the first texts decide
// in the same way. Texts are compared case-insensitively and must have equal lengths. With no text
// on either side, the result is E_NOTFOUND and equal is left unset.
HRESULT CompareCertIdentity(iCertApi* certificate, iCertApi* other, int* equal) {
    if (!certificate || !other)
        return E_INVALIDARG;
    CountedString a1 = nullptr, a2 = nullptr, b1 = nullptr, b2 = nullptr;
    HRESULT hr = certificate->GetIdentityTexts(&a1, &a2);
    if (SUCCEEDED(hr))
        hr = other->GetIdentityTexts(&b1, &b2);
    if (SUCCEEDED(hr)) {
        auto same = [](CountedString x, CountedString y) {
            return CountedStringLen(x) == CountedStringLen(y) &&
                   wcsncasecmp(x, y, CountedStringLen(x)) == 0;
        };
        bool haveA2 = !IsEmpty(a2), haveB2 = !IsEmpty(b2);
        bool haveA1 = !IsEmpty(a1), haveB1 = !IsEmpty(b1);
        if (haveA2 || haveB2) {
            if (equal)
                *equal = haveA2 && haveB2 && same(a2, b2) ? 1 : 0;
        } else if (haveA1 || haveB1) {
            if (equal)
                *equal = haveA1 && haveB1 && same(a1, b1) ? 1 : 0;
        } else {
            hr = E_NOTFOUND;
        }
    }
    // All four texts are freed on every path, including when the second call fails after the first
    // filled its outs.
    CountedStringFree(a1);
    CountedStringFree(a2);
    CountedStringFree(b1);
    CountedStringFree(b2);
    return hr;
}

namespace {

// The certificates of a PEM text, one per "-----BEGIN CERTIFICATE-----"
// block (a bundle holds several; the type check looks only at the first).
// Blocks that do not decode to a certificate are left out.
HRESULT SplitPemCertificates(CountedString raw, std::vector<CountedString>* found) {
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    const char* text = reinterpret_cast<const char*>(raw);
    const size_t length = CountedStringByteLen(raw);
    const size_t beginLength = sizeof kBegin - 1;
    std::vector<BYTE> bytes;
    try {
        // The buffer is sized so the whole text can be decoded from any marker: 400 bytes give 400
        // / 4 * 3 + 4 = 304.
        bytes.resize(length / 4 * 3 + 4);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Each marker is decoded from its start. A decode that yields nothing, or does not classify as
    // a DER certificate, is skipped without stopping the scan.
    for (size_t at = 0; at + beginLength <= length; ++at) {
        if (memcmp(text + at, kBegin, beginLength) != 0)
            continue;
        uint32_t errors = 0;
        const size_t count = PemBase64Decode(text + at, length - at, bytes.data(), &errors);
        if (count == 0)
            continue;
        CountedString der = CountedStringAllocBytes(bytes.data(), count);
        if (!der)
            return E_OUTOFMEMORY;
        uint32_t type = kPkiBlobUnknown;
        if (FAILED(DetectPkiBlobType(der, &type, nullptr)) || type != kPkiBlobCertificate) {
            CountedStringFree(der);
            continue;
        }
        try {
            found->push_back(der);
        } catch (...) {
            CountedStringFree(der);
            return E_OUTOFMEMORY;
        }
        // Together with the loop's increment, this moves the scan just past the marker.
        at += beginLength - 1;
    }
    return S_OK;
}

} // namespace

// Reads a file and returns its certificates, each as a decoded object and a copy of its DER, and
// optionally the raw file bytes. A DER certificate, a PEM certificate or bundle, or a PKCS#7 list
// is accepted; PKCS#12 and unknown files fail with E_VQASN_INVALID_FILE. Unless kReadCertKeepAll
// is set, certificates unusable for encryption are dropped.
HRESULT ReadCertificateFile(const WCHAR* path, uint32_t flags, iCertApi*** certificates,
                            CountedString** encodings, uint32_t* count, CountedString* fileBytes) {
    if (certificates)
        *certificates = nullptr;
    if (encodings)
        *encodings = nullptr;
    if (count)
        *count = 0;
    if (fileBytes)
        *fileBytes = nullptr;
    if (!path)
        return E_INVALIDARG;
    CountedString raw = nullptr;
    HRESULT hr = ReadWholeFileCountedString(path, &raw);
    if (FAILED(hr))
        return hr;
    uint32_t type = kPkiBlobUnknown;
    CountedString der = nullptr;
    hr = DetectPkiBlobType(raw, &type, &der);
    // For a DER file DetectPkiBlobType hands nothing out, so the raw bytes are copied to serve as
    // the DER.
    if (SUCCEEDED(hr) && !der && raw) {
        der = CountedStringAllocBytes(raw, CountedStringByteLen(raw));
        if (!der)
            hr = E_OUTOFMEMORY;
    }
    std::vector<CountedString> found; // owned until handed out
    std::vector<iCertApi*> kept;
    std::vector<CountedString> keptEncodings;
    if (SUCCEEDED(hr) && type == kPkiBlobCertificateText)
        hr = SplitPemCertificates(raw, &found);
    if (SUCCEEDED(hr)) {
        // A bundle of two or more PEM certificates uses its blocks. A single block, or a DER
        // certificate, uses der (the whole-file decode) instead.
        if (found.size() > 1) {
            // a PEM bundle: every block counts
        } else if (type == kPkiBlobCertificate || type == kPkiBlobCertificateText) {
            for (CountedString one : found)
                CountedStringFree(one);
            found.clear();
            found.push_back(der);
            der = nullptr;
        } else if (type == kPkiBlobPkcs7 || type == kPkiBlobPkcs7Text) {
            iP7CertListApi* list = nullptr;
            hr = CreateP7CertListApi(&list);
            CountedString* array = nullptr;
            uint32_t n = 0;
            if (SUCCEEDED(hr)) {
                // The list reads der through its holder. Its certificates are moved into found,
                // which owns them from here, and zero certificates give E_NOTFOUND.
                list->SetEncodedRef(&der);
                hr = list->Decode();
            }
            if (SUCCEEDED(hr))
                hr = PkiMapCodecStatus(list->GetCertificates(&array, &n));
            ReleaseRef(list);
            for (uint32_t i = 0; i < n; ++i)
                found.push_back(array[i]);
            free(array);
            if (SUCCEEDED(hr) && found.empty())
                hr = E_NOTFOUND;
        } else {
            hr = E_VQASN_INVALID_FILE;
        }
    }
    // The loop stops at the first failure: a certificate that cannot be created, copied, decoded
    // or checked fails the whole read. A certificate that is merely unusable is dropped, and the
    // rest continue.
    for (size_t i = 0; SUCCEEDED(hr) && i < found.size(); ++i) {
        iCertApi* cert = nullptr;
        hr = CreateCertApi(&cert);
        if (FAILED(hr))
            break;
        // The object keeps its own copy, so it outlives this call's buffers.
        hr = cert->SetEncodedCopy(&found[i]);
        if (SUCCEEDED(hr))
            hr = cert->Decode();
        int usable = 1;
        if (SUCCEEDED(hr) && !(flags & kReadCertKeepAll)) {
            // forPrivUse is 0 here, so the general out-of-date policy applies.
            HRESULT check = CheckCertForEncryption(cert, 0, &usable);
            if (FAILED(check))
                hr = check;
        }
        if (FAILED(hr) || !usable) {
            ReleaseRef(cert);
            continue;
        }
        kept.push_back(cert);
        // The encoding moves from found to keptEncodings. Nulling the slot keeps the cleanup below
        // from freeing it.
        keptEncodings.push_back(found[i]);
        found[i] = nullptr;
    }
    // A file whose certificates were all dropped reports E_NOTFOUND.
    if (SUCCEEDED(hr) && kept.empty())
        hr = E_NOTFOUND;
    iCertApi** certArray = nullptr;
    CountedString* encArray = nullptr;
    if (SUCCEEDED(hr) && certificates) {
        certArray = static_cast<iCertApi**>(calloc(kept.size(), sizeof(iCertApi*)));
        if (!certArray)
            hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr) && encodings) {
        encArray = static_cast<CountedString*>(calloc(kept.size(), sizeof(CountedString)));
        if (!encArray)
            hr = E_OUTOFMEMORY;
    }
    // Ownership moves into the arrays only on success. Slots moved out are nulled, so the cleanup
    // below frees just what was not handed out.
    if (SUCCEEDED(hr)) {
        for (size_t i = 0; i < kept.size(); ++i) {
            if (certArray) {
                certArray[i] = kept[i];
                kept[i] = nullptr;
            }
            if (encArray) {
                encArray[i] = keptEncodings[i];
                keptEncodings[i] = nullptr;
            }
        }
        if (certificates)
            *certificates = certArray;
        if (encodings)
            *encodings = encArray;
        if (count)
            *count = static_cast<uint32_t>(kept.size());
        if (fileBytes) {
            *fileBytes = raw;
            raw = nullptr;
        }
    } else {
        free(certArray);
        free(encArray);
    }
    // Whatever is still owned at this point, on success or failure, is released or freed.
    for (iCertApi*& cert : kept)
        ReleaseRef(cert);
    for (CountedString s : keptEncodings)
        CountedStringFree(s);
    for (CountedString s : found)
        CountedStringFree(s);
    CountedStringFree(der);
    CountedStringFree(raw);
    return hr;
}

// Index 0 is rejected. Positions 1 to 4 of the table follow the hash indices, MD5 through SHA-512.
HRESULT PkiDigestByHashIndex(uint32_t hashIndex, CountedString data, CountedString* digest) {
    static const uint32_t kAlgorithms[] = {0, CRYPTO_ALG_MD5, CRYPTO_ALG_SHA1, CRYPTO_ALG_SHA256,
                                           CRYPTO_ALG_SHA512};
    if (!digest)
        return E_INVALIDARG;
    *digest = nullptr;
    if (hashIndex == 0 || hashIndex > kHashIndexSha512)
        return E_VQ_CRYPTO_MECH_INVALID;
    const HashDescriptor* hash = GetHashDescriptor(kAlgorithms[hashIndex]);
    if (!hash)
        return E_UNEXPECTED;
    // 64 bytes hold the largest digest, SHA-512, and a larger reported size is refused.
    uint8_t out[64] = {};
    const uint32_t size = hash->digestSize();
    if (size > sizeof(out))
        return E_UNEXPECTED;
    void* context = nullptr;
    bool ok = hash->create(nullptr, &context) == CryptoResult::OK;
    const uint32_t length = data ? CountedStringByteLen(data) : 0;
    // Empty or null data skips update, which gives the digest of empty input.
    if (ok && length)
        ok = hash->update(context, data, length) == CryptoResult::OK;
    // final runs whenever a context exists, so the context is released even after a failed update;
    // in that case it gets no output buffer.
    if (context)
        ok = hash->final(nullptr, context, ok ? out : nullptr) == CryptoResult::OK && ok;
    if (!ok)
        return E_FAIL;
    *digest = CountedStringAllocBytes(out, size);
    return *digest ? S_OK : E_OUTOFMEMORY;
}

namespace {
// Set by SetCertFileSearchFunction and read by LoadCertificateFile; the atomic lets these calls
// run on different threads.
std::atomic<CertFileSearchFunction> g_certFileSearch{nullptr};
} // namespace

void SetCertFileSearchFunction(CertFileSearchFunction search) {
    g_certFileSearch.store(search);
}

CertFileSearchFunction GetCertFileSearchFunction() {
    return g_certFileSearch.load();
}

// Resolves name through the installed search function, reads the file as ReadCertificateFile does,
// and optionally hashes the whole file's bytes. Without a search function it returns E_NOTIMPL. A
// hashIndex of 0 means no hash is computed, and fileHash stays null.
HRESULT LoadCertificateFile(const WCHAR* name, const WCHAR* baseFolder, uint32_t flags,
                            uint32_t resolveFlags, BOOL alternateSearch, uint32_t hashIndex,
                            iCertApi*** certificates, CountedString** encodings, uint32_t* count,
                            WCHAR** fullPath, CountedString* fileHash) {
    if (certificates)
        *certificates = nullptr;
    if (encodings)
        *encodings = nullptr;
    if (count)
        *count = 0;
    if (fullPath)
        *fullPath = nullptr;
    if (fileHash)
        *fileHash = nullptr;
    if (!name)
        return E_INVALIDARG;
    const CertFileSearchFunction search = g_certFileSearch.load();
    if (!search)
        return E_NOTIMPL;
    // An index the hash cannot serve fails before the file is read.
    if (fileHash && hashIndex != 0 && hashIndex > kHashIndexSha512)
        return E_VQ_CRYPTO_MECH_INVALID;
    WCHAR* path = nullptr;
    HRESULT hr = search(name, baseFolder, resolveFlags, alternateSearch, &path);
    if (FAILED(hr))
        return hr;
    if (!path)
        return E_FILE_NOT_FOUND;
    iCertApi** certs = nullptr;
    CountedString* encs = nullptr;
    uint32_t n = 0;
    CountedString bytes = nullptr;
    const bool wantHash = fileHash && hashIndex != 0;
    // The raw bytes are requested only when a hash is wanted.
    hr = ReadCertificateFile(path, flags, &certs, &encs, &n, wantHash ? &bytes : nullptr);
    CountedString digest = nullptr;
    if (SUCCEEDED(hr) && wantHash) {
        const HRESULT digestStatus = PkiDigestByHashIndex(hashIndex, bytes, &digest);
        if (FAILED(digestStatus))
            hr = digestStatus;
    }
    CountedStringFree(bytes);
    // On any failure, every certificate, encoding and the path are freed, and all outs keep the
    // nulls set on entry.
    if (FAILED(hr)) {
        for (uint32_t i = 0; i < n; ++i) {
            certs[i]->Release();
            CountedStringFree(encs[i]);
        }
        free(certs);
        free(encs);
        free(path);
        return hr;
    }
    // Outputs the caller did not ask for are released here, so only the requested ones change
    // owner.
    if (certificates) {
        *certificates = certs;
    } else {
        for (uint32_t i = 0; i < n; ++i)
            certs[i]->Release();
        free(certs);
    }
    if (encodings) {
        *encodings = encs;
    } else {
        for (uint32_t i = 0; i < n; ++i)
            CountedStringFree(encs[i]);
        free(encs);
    }
    if (count)
        *count = n;
    if (fileHash)
        *fileHash = digest;
    if (fullPath)
        *fullPath = path;
    else
        free(path);
    return hr;
}
