// The stores' certificate-or-CRL unit: DER, file name, size and summary, with
// the decode done on demand.
#include "pki/asnobject.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "crypto/algcatalogue.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/crlapi.h"
#include "pki/internal/pkiutil.h"
#include "runtime/status.h"

namespace {

// Copies exactly length characters and writes the terminator itself, so the source need not end at
// length; a failed malloc gives null, and the copy is freed with free.
WCHAR* WideDup(const WCHAR* text, size_t length) {
    WCHAR* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (copy) {
        memcpy(copy, text, length * sizeof(WCHAR));
        copy[length] = 0;
    }
    return copy;
}

// A null input becomes an empty counted string, so a null result means only an allocation failure;
// thus the five always-copied summary fields never come out null.
CountedString CountedCopy(CountedString s) {
    return s ? CountedStringAllocBytes(s, CountedStringByteLen(s)) : CountedStringAllocBytes("", 0);
}

HRESULT Md5(CountedString data, CountedString* digest) {
    return PkiDigestByHashIndex(kHashIndexMd5, data, digest);
}

// The deep copy of a summary; the first failure frees the new record.
HRESULT CopySummary(const CertSummary& from, CertSummary** to) {
    // calloc leaves every pointer null, so freeing a half-filled copy releases only what was set.
    CertSummary* copy = static_cast<CertSummary*>(calloc(1, sizeof(CertSummary)));
    if (!copy)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    struct {
        CountedString source;
        CountedString* target;
    } counted[] = {{from.subjectDigest, &copy->subjectDigest},
                   {from.issuerDigest, &copy->issuerDigest},
                   {from.serialNumber, &copy->serialNumber},
                   {from.notAfter, &copy->notAfter},
                   {from.notBefore, &copy->notBefore}};
    // The loop keeps going after a failure; the later steps then skip, and the final free takes
    // whatever was copied.
    for (const auto& c : counted) {
        *c.target = CountedCopy(c.source);
        if (!*c.target)
            hr = E_OUTOFMEMORY;
    }
    // The key identifiers are copied only when present, so an absent one stays null instead of
    // becoming an empty string.
    if (SUCCEEDED(hr) && from.authorityKeyId &&
        !(copy->authorityKeyId = CountedCopy(from.authorityKeyId)))
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && from.subjectKeyId &&
        !(copy->subjectKeyId = CountedCopy(from.subjectKeyId)))
        hr = E_OUTOFMEMORY;
    // Both names are required: a record without them, such as the all-zero one Load allocates, is
    // refused with E_INVALIDARG.
    if (SUCCEEDED(hr) && (!from.issuerName || !from.subjectName))
        hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
        copy->issuerName = WideDup(from.issuerName, wcslen(from.issuerName));
        copy->subjectName = WideDup(from.subjectName, wcslen(from.subjectName));
        if (!copy->issuerName || !copy->subjectName)
            hr = E_OUTOFMEMORY;
    }
    copy->keyUsage = from.keyUsage;
    if (FAILED(hr)) {
        FreeCertSummary(copy);
        return hr;
    }
    *to = copy;
    return S_OK;
}

// Frees the contents but keeps the record, then zeroes it; ComputeSummary relies on this to move a
// new summary into the existing record.
void ClearSummary(CertSummary* s) {
    free(s->subjectName);
    free(s->issuerName);
    for (CountedString c : {s->serialNumber, s->subjectDigest, s->issuerDigest, s->notBefore,
                            s->notAfter, s->authorityKeyId, s->subjectKeyId})
        CountedStringFree(c);
    memset(s, 0, sizeof(*s));
}

// Holds one DER blob plus cached facts about it: m_loaded guards the DER side, while the summary
// can also come from SetSummary with no DER at all.
class CAsnObject : public virtual CVQInternalComRootTpl<CAsnObject>, public virtual iAsnObject {
public:
    VQ_COM_ROOT_IUNKNOWN(CAsnObject)
    VQ_INTERFACE_MAP_BEGIN(iAsnObject)
    VQ_INTERFACE_ENTRY(iAsnObject)
    VQ_INTERFACE_MAP_END()

    ~CAsnObject() override {
        if (m_certificate)
            m_certificate->Release();
        if (m_crl)
            m_crl->Release();
        CountedStringFree(m_encoding);
        CountedStringFree(m_fileName);
        FreeCertSummary(m_summary);
    }

    HRESULT Load(CountedString der, int32_t kind, int decodeNow) override {
        // Only a successful Load sets m_loaded; one whose decode failed leaves it clear, so Load
        // may run again.
        if (m_loaded)
            return E_ALREADY_INITIALIZED;
        // The copy is made before any member changes, so an allocation failure leaves the object
        // as it was.
        CountedString copy = CountedCopy(der);
        if (!copy)
            return E_OUTOFMEMORY;
        if (!m_summary) {
            m_summary = static_cast<CertSummary*>(calloc(1, sizeof(CertSummary)));
            if (!m_summary) {
                CountedStringFree(copy);
                return E_OUTOFMEMORY;
            }
        }
        CountedStringFree(m_encoding);
        m_encoding = copy;
        m_kind = kind;
        m_decoded = decodeNow ? 1 : 0;
        if (decodeNow) {
            // On failure the new DER is already stored, but m_loaded stays 0.
            HRESULT hr = DecodeNow();
            if (FAILED(hr))
                return hr;
        }
        m_loaded = 1;
        return S_OK;
    }

    HRESULT LoadFile(const WCHAR* path, int32_t kind, int decodeNow) override {
        uint32_t type = kPkiBlobUnknown;
        CountedString content = nullptr;
        HRESULT hr = DetectPkiFileType(path, &type, &content);
        if (FAILED(hr))
            return hr;
        if (type == kPkiBlobUnknown) {
            CountedStringFree(content);
            return S_FALSE;
        }
        // Load keeps its own copy of the content, which is why it is freed straight after.
        Load(content, kind, decodeNow);
        CountedStringFree(content);
        return S_OK;
    }

    HRESULT Decode() override {
        if (!m_loaded)
            return E_NOT_INITIALIZED;
        if (m_decoded)
            return S_FALSE;
        return DecodeNow();
    }

    HRESULT IsDecoded(int* decoded) override {
        if (!m_loaded)
            return E_NOT_INITIALIZED;
        if (!decoded)
            return E_INVALIDARG;
        *decoded = m_decoded;
        return S_OK;
    }

    HRESULT GetEncoded(CountedString* der) override {
        if (!m_loaded)
            return E_NOT_INITIALIZED;
        if (!der)
            return E_INVALIDARG;
        // The caller gets an independent copy; the member stays, since the decoded object was
        // given its address.
        CountedString copy = CountedCopy(m_encoding);
        if (!copy)
            return E_OUTOFMEMORY;
        *der = copy;
        return S_OK;
    }

    HRESULT GetKind(int32_t* kind) override {
        if (!m_loaded)
            return E_NOT_INITIALIZED;
        if (!kind)
            return E_INVALIDARG;
        *kind = m_kind;
        return S_OK;
    }

    HRESULT GetCertificate(iCertApi** certificate) override {
        if (!m_loaded || m_kind != kAsnObjectCertificate)
            return E_NOT_INITIALIZED;
        if (!certificate)
            return E_INVALIDARG;
        // If the certificate object could not be created, m_certificate is still null and null
        // comes back with S_OK.
        if (!m_decoded)
            DecodeNow(); // a failure shows in the certificate object itself
        *certificate = m_certificate;
        return S_OK;
    }

    HRESULT GetCrl(iCrlApi** crl) override {
        if (!m_loaded || m_kind != kAsnObjectCrl)
            return E_NOT_INITIALIZED;
        if (!crl)
            return E_INVALIDARG;
        if (!m_decoded)
            DecodeNow();
        *crl = m_crl;
        return S_OK;
    }

    HRESULT GetFileName(WCHAR** name) override {
        // The missing-name check runs before the argument check, so an object without a file name
        // answers E_NOTFOUND even for a null out pointer.
        if (!m_fileName)
            return E_NOTFOUND;
        if (!name)
            return E_INVALIDARG;
        WCHAR* copy = WideDup(m_fileName, CountedStringLen(m_fileName));
        if (!copy)
            return E_OUTOFMEMORY;
        *name = copy;
        return S_OK;
    }

    HRESULT SetFileName(const WCHAR* name) override {
        // The old name is freed only after the new copy exists, so a failed copy keeps it.
        CountedString copy = name ? CountedStringDup(name) : nullptr;
        if (!copy)
            return E_OUTOFMEMORY;
        CountedStringFree(m_fileName);
        m_fileName = copy;
        return S_OK;
    }

    HRESULT GetSize(uint32_t* size) override {
        if (!size)
            return E_INVALIDARG;
        // With DER loaded its byte length wins over SetSize: SetSize(1200) followed by Load of a
        // 900-byte DER reports 900.
        if (m_loaded) {
            *size = m_encoding ? CountedStringByteLen(m_encoding) : 0;
            return S_OK;
        }
        // Without DER, the SetSize value counts only once a summary is valid; SetSize alone still
        // gives E_NOTFOUND.
        if (m_summaryValid) {
            *size = m_size;
            return S_OK;
        }
        return E_NOTFOUND;
    }

    HRESULT SetSize(uint32_t size) override {
        m_size = size;
        return S_OK;
    }

    HRESULT SetSummary(CertSummary summary) override {
        // The argument is deep-copied, so the caller keeps ownership of its pointers; the old
        // record is freed only after the copy succeeds.
        CertSummary* copy = nullptr;
        HRESULT hr = CopySummary(summary, &copy);
        if (FAILED(hr))
            return hr;
        FreeCertSummary(m_summary);
        m_summary = copy;
        m_summaryValid = 1;
        return S_OK;
    }

    HRESULT GetSummary(CertSummary** summary) override {
        if (!summary)
            return E_INVALIDARG;
        // No summary yet, so decode: an unloaded object fails here with E_NOT_INITIALIZED, and a
        // certificate decode fills the summary through ComputeSummary.
        if (!m_summaryValid) {
            HRESULT hr = Decode();
            if (FAILED(hr))
                return hr;
        }
        if (!m_summary)
            return E_NOT_INITIALIZED;
        // Unless SetSummary supplied one, a CRL never gets a valid summary, so each call decodes
        // (or meets S_FALSE) and then copies the all-zero record, which ends in E_INVALIDARG.
        return CopySummary(*m_summary, summary);
    }

private:
    HRESULT DecodeNow() {
        // Cleared first so any failure below leaves the object undecoded and a later Decode or
        // getter tries again, reusing the object already created.
        m_decoded = 0;
        // Any other kind, including an unset 0, is decoded as a CRL.
        if (m_kind == kAsnObjectCertificate) {
            if (!m_certificate) {
                HRESULT hr = CreateCertApi(&m_certificate);
                if (FAILED(hr))
                    return hr;
            }
            // Hands over the address of m_encoding rather than the DER itself.
            m_certificate->SetEncodedRef(&m_encoding);
            HRESULT hr = m_certificate->Decode();
            // Only certificates get a summary; a summary failure counts as a failed decode.
            if (SUCCEEDED(hr))
                hr = ComputeSummary();
            if (FAILED(hr))
                return hr;
        } else {
            if (!m_crl) {
                HRESULT hr = CreateCrlApi(&m_crl);
                if (FAILED(hr))
                    return hr;
            }
            m_crl->SetEncodedRef(&m_encoding);
            HRESULT hr = m_crl->Decode();
            if (FAILED(hr))
                return hr;
        }
        m_decoded = 1;
        return S_OK;
    }

    HRESULT ComputeSummary() {
        // Built in a local record so a failure leaves m_summary untouched; each step runs only
        // when all before it succeeded.
        CertSummary s = {};
        iCertApi* c = m_certificate;
        CountedString text = nullptr, der = nullptr;
        HRESULT hr = c->GetSubjectDisplayName(&text);
        if (SUCCEEDED(hr)) {
            s.subjectName = WideDup(text, CountedStringLen(text));
            CountedStringFree(text);
            text = nullptr;
            hr = s.subjectName ? c->GetIssuerDisplayName(&text) : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) {
            s.issuerName = WideDup(text, CountedStringLen(text));
            CountedStringFree(text);
            hr = s.issuerName ? c->GetSerialNumber(&s.serialNumber) : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            hr = c->GetIssuerDer(&der);
        if (SUCCEEDED(hr))
            hr = Md5(der, &s.issuerDigest);
        CountedStringFree(der);
        der = nullptr;
        if (SUCCEEDED(hr))
            hr = c->GetSubjectDer(&der);
        if (SUCCEEDED(hr))
            hr = Md5(der, &s.subjectDigest);
        CountedStringFree(der);
        uint64_t notBefore = 0, notAfter = 0;
        if (SUCCEEDED(hr))
            hr = c->GetValidity(&notBefore, &notAfter);
        if (SUCCEEDED(hr)) {
            s.notBefore = CountedStringAllocBytes(&notBefore, sizeof(notBefore));
            s.notAfter = CountedStringAllocBytes(&notAfter, sizeof(notAfter));
            if (!s.notBefore || !s.notAfter)
                hr = E_OUTOFMEMORY;
        }
        // Runs both key-identifier getters through member pointers, picking the target field by
        // comparing the pointer; an absent identifier (E_NOTFOUND or S_FALSE) becomes a null field
        // and S_OK, so a certificate without these extensions still gets a summary.
        for (auto getter : {&iCertApi::GetAuthorityKeyId, &iCertApi::GetSubjectKeyId}) {
            if (FAILED(hr))
                break;
            CountedString* field =
                getter == &iCertApi::GetAuthorityKeyId ? &s.authorityKeyId : &s.subjectKeyId;
            hr = (c->*getter)(field);
            if (hr == E_NOTFOUND || hr == S_FALSE) {
                CountedStringFree(*field);
                *field = nullptr;
                hr = S_OK;
            }
        }
        uint32_t usage = 0;
        if (SUCCEEDED(hr))
            hr = c->GetKeyUsage(&usage);
        s.keyUsage = usage;
        if (FAILED(hr)) {
            ClearSummary(&s);
            return hr;
        }
        if (!m_summary) {
            m_summary = static_cast<CertSummary*>(calloc(1, sizeof(CertSummary)));
            if (!m_summary) {
                ClearSummary(&s);
                return E_OUTOFMEMORY;
            }
        }
        // Old contents go first; the struct copy then moves the local's pointers in, and s is not
        // cleared afterwards because the record owns them now.
        ClearSummary(m_summary);
        *m_summary = s;
        m_summaryValid = 1;
        return S_OK;
    }

    int32_t m_kind = 0;
    CountedString m_encoding = nullptr;
    int m_decoded = 0;
    int m_loaded = 0;
    iCertApi* m_certificate = nullptr;
    iCrlApi* m_crl = nullptr;
    CountedString m_fileName = nullptr;
    uint32_t m_size = 0;
    CertSummary* m_summary = nullptr;
    // Set by SetSummary or a certificate's ComputeSummary and never cleared again.
    int m_summaryValid = 0;
};

} // namespace

// Null is accepted; the record must come from malloc or calloc, since it is freed with free.
void FreeCertSummary(CertSummary* summary) {
    if (!summary)
        return;
    ClearSummary(summary);
    free(summary);
}

HRESULT CreateAsnObject(iAsnObject** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CAsnObject>::CreateInstance(IID_iAsnObject,
                                                             reinterpret_cast<void**>(out));
}
