// The certificate object: one DER certificate decoded into the certificate
// PDU tree, and the getters and checks over it.
#include "pki/certapi.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "asn1/asncontext.h"
#include "asn1/pduregistry.h"
#include "asn1/pkixcert.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqout.h"
#include "crypto/algcatalogue.h"
#include "pki/internal/pkiutil.h"
#include "runtime/checks.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// id-ce-subjectAltName, 2.5.29.17.
const uint8_t kSubjectAltNameOid[] = {0x55, 0x1D, 0x11};

// The OID is matched by its encoded content bytes, so an OID with no bytes or of any other length
// fails before memcmp is reached.
bool IsSubjectAltName(const OidValue& oid) {
    return oid.bytes != nullptr && oid.length == sizeof kSubjectAltNameOid &&
           memcmp(oid.bytes, kSubjectAltNameOid, sizeof kSubjectAltNameOid) == 0;
}

// These are the app types that decoded extension values carry. IsUnknownExtensionCritical treats
// 600 through 609 as one contiguous known range, so kAppIdentityTexts (610) falls outside it, and
// any new known type must stay inside those bounds.
enum : int32_t {
    kAppBasicConstraints = 600,
    kAppKeyUsage = 601,
    kAppAuthorityKeyId = 602,
    kAppSubjectKeyId = 603,
    kAppExtendedKeyUsage = 604,
    kAppNameConstraints = 605,
    kAppCertPolicies = 606,
    kAppPolicyConstraints = 607,
    kAppPolicyMappings = 608,
    kAppInhibitAnyPolicy = 609,
    kAppIdentityTexts = 610,
};

// These are the app types of the name attributes that DisplayName chooses from. NamePartOf
// switches on the same numbers written as literals, so the two lists must change together.
enum : int32_t {
    kAttrName = 500,
    kAttrSurname = 501,
    kAttrGivenName = 502,
    kAttrCommonName = 505,
    kAttrOrganization = 508,
    kAttrOrganizationalUnit = 509,
    kAttrEmail = 516,
};

// Only the four string PDU kinds tried here carry a readable text. Any other attribute value
// yields null, and ForEachAttribute then skips it.
CountedString TextOf(iVQPdu* value) {
    if (auto* s = dynamic_cast<CBaseStringDS3*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringDS4*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringTabChar*>(value))
        return s->text;
    if (auto* s = dynamic_cast<CBaseStringIA5*>(value))
        return s->text;
    return nullptr;
}

// Visits every attribute with a text, in the name's order.
template <typename Visit> void ForEachAttribute(const CPKIXName& name, Visit visit) {
    // Multi-valued RDNs are flattened, so each value of an RDN is visited in its place. The
    // callback receives the text itself, not a copy.
    for (CPKIXRdn* rdn : name.rdns)
        for (iVQPdu* value : rdn->values) {
            CountedString text = TextOf(value);
            if (text)
                visit(value->GetAppType(), text);
        }
}

// The 64-bit length is narrowed to size_t for the allocator, and a null result is reported as out
// of memory.
HRESULT CopyBytes(const void* data, uint64_t length, CountedString* out) {
    *out = CountedStringAllocBytes(data, static_cast<size_t>(length));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CopyBuffer(const ByteBuffer& buffer, CountedString* out) {
    return CopyBytes(buffer.data, buffer.length, out);
}

// Leading zero bytes are dropped. For example, a DER INTEGER whose top bit needs a 00 sign byte,
// such as 00 C3 01, comes out as C3 01.
HRESULT CopyStripped(const ByteBuffer& buffer, CountedString* out) {
    uint64_t skip = 0;
    while (skip < buffer.length && buffer.data[skip] == 0)
        ++skip;
    return CopyBytes(buffer.data + skip, buffer.length - skip, out);
}

// The entry of a name attribute in CertNameParts, or -1.
int NamePartOf(int32_t apptype) {
    // Maps the attribute app types 500 to 516 onto CertNameParts slots. Type 515 and everything
    // else get -1, and NameParts drops such attributes.
    switch (apptype) {
    case 500:
        return kNamePartName;
    case 501:
        return kNamePartSurname;
    case 502:
        return kNamePartGivenName;
    case 503:
        return kNamePartInitials;
    case 504:
        return kNamePartGenerationQualifier;
    case 505:
        return kNamePartCommonName;
    case 506:
        return kNamePartLocality;
    case 507:
        return kNamePartState;
    case 508:
        return kNamePartOrganization;
    case 509:
        return kNamePartOrganizationalUnit;
    case 510:
        return kNamePartTitle;
    case 511:
        return kNamePartDnQualifier;
    case 512:
        return kNamePartCountry;
    case 513:
        return kNamePartSerialNumber;
    case 514:
        return kNamePartPseudonym;
    case 516:
        return kNamePartEmail;
    default:
        return -1; // domain components are not collected
    }
}

// The hash index of an RSA signature algorithm among those the crypto core
// has, or 0.
int HashIndexOf(const OidValue& oid) {
    // Each scheme is matched by its dotted text, and the result is the crypto core's hash index.
    // The two SHA-1 entries map to the same index.
    static const struct {
        const wchar_t* dotted;
        int index;
    } kSchemes[] = {
        {L"1.2.840.113549.1.1.4", static_cast<int>(kHashIndexMd5)},
        {L"1.2.840.113549.1.1.5", static_cast<int>(kHashIndexSha1)},
        {L"1.3.14.3.2.29", static_cast<int>(kHashIndexSha1)},
        {L"1.2.840.113549.1.1.11", static_cast<int>(kHashIndexSha256)},
        {L"1.2.840.113549.1.1.13", static_cast<int>(kHashIndexSha512)},
    };
    // An OID without a dotted form cannot match, so it counts as an unsupported hash.
    if (!oid.dotted)
        return 0;
    for (const auto& scheme : kSchemes)
        if (wcscmp(oid.dotted, scheme.dotted) == 0)
            return scheme.index;
    return 0;
}

// Holds one signed certificate in m_pdu through PkiHeldEncoding. The encoding is set by
// SetEncodedRef or SetEncodedCopy, Decode fills the tree, and every getter reads that tree. Expect
// only reports a getter called before Decode; it does not stop the call.
class CCertApi : public virtual CVQInternalComRootTpl<CCertApi>,
                 public virtual iCertApi,
                 private PkiHeldEncoding<CPKIXSignedCertificate> {
public:
    VQ_COM_ROOT_IUNKNOWN(CCertApi)
    VQ_INTERFACE_MAP_BEGIN(iCertApi)
    VQ_INTERFACE_ENTRY(iCertApi)
    VQ_INTERFACE_MAP_END()

    ~CCertApi() override {
        // The decoded tree is dropped before the private copy it may have been decoded from is
        // freed.
        DropDecoded();
        CountedStringFree(m_ownCopy);
    }

    // The caller's holder becomes the held encoding and any private copy is freed, so
    // GetEncodedCopy answers null from here on.
    HRESULT SetEncodedRef(CountedString* encoding) override {
        HoldEncoding(encoding);
        CountedStringFree(m_ownCopy);
        m_ownCopy = nullptr;
        return S_OK;
    }

    // A null holder or null string is refused before anything changes. A failed allocation also
    // leaves the previous encoding in place.
    HRESULT SetEncodedCopy(CountedString* encoding) override {
        if (!encoding || !*encoding)
            return E_INVALIDARG;
        CountedString copy = CountedStringAllocBytes(*encoding, CountedStringByteLen(*encoding));
        if (!copy)
            return E_OUTOFMEMORY;
        // What is held is the address of m_ownCopy, not the caller's string. The member is then
        // pointed at the new copy, and the old one is freed.
        HoldEncoding(&m_ownCopy);
        CountedStringFree(m_ownCopy);
        m_ownCopy = copy;
        return S_OK;
    }

    // Returns the private copy itself rather than a fresh one, and null after SetEncodedRef; the
    // object keeps ownership.
    CountedString GetEncodedCopy() override { return m_ownCopy; }

    // The whole certificate, down to its names and extensions: the signed
    // certificate alone keeps its TBS part undecoded, so a SET written for a
    // Name's SEQUENCE would pass.
    HRESULT CheckEncoding() override { return CheckHeld(g_certificatePduTable, 1); }

    // This must succeed before any getter is used, because the getters read m_pdu without checking
    // that it was filled.
    HRESULT Decode() override { return DecodeHeld(g_certificatePduTable); }

    HRESULT GetVersion(int* version) override {
        if (!Expect(version))
            return E_INVALIDARG;
        *version = Tbs().version;
        return S_OK;
    }

    HRESULT GetSubjectDisplayName(CountedString* text) override {
        return DisplayName(Tbs().subject, text);
    }
    HRESULT GetIssuerDisplayName(CountedString* text) override {
        return DisplayName(Tbs().issuer, text);
    }
    HRESULT GetSubjectNameParts(CertNameParts** parts) override {
        return NameParts(Tbs().subject, parts);
    }
    HRESULT GetIssuerNameParts(CertNameParts** parts) override {
        return NameParts(Tbs().issuer, parts);
    }

    // Either out may be null. Both times come from the decoded validity as 64-bit values.
    HRESULT GetValidity(uint64_t* notBefore, uint64_t* notAfter) override {
        Expect(this);
        if (notBefore)
            *notBefore = Tbs().validity.notBefore.time;
        if (notAfter)
            *notAfter = Tbs().validity.notAfter.time;
        return S_OK;
    }

    // The mask is built from the nine decoded booleans; for instance, digitalSignature and
    // keyEncipherment alone give 0x008 | 0x080 = 0x088. Without the extension the mask is 0 and
    // the result is S_FALSE.
    HRESULT GetKeyUsage(uint32_t* mask) override {
        Expect(this);
        uint32_t bits = 0;
        auto* usage = Find<CPKIXExtnKeyUsage>(kAppKeyUsage);
        if (usage) {
            const struct {
                int32_t set;
                uint32_t bit;
            } named[] = {
                {usage->cRLSign, kKeyUsageCrlSign},
                {usage->dataEncipherment, kKeyUsageDataEncipherment},
                {usage->decipherOnly, kKeyUsageDecipherOnly},
                {usage->digitalSignature, kKeyUsageDigitalSignature},
                {usage->encipherOnly, kKeyUsageEncipherOnly},
                {usage->keyAgreement, kKeyUsageKeyAgreement},
                {usage->keyCertSign, kKeyUsageKeyCertSign},
                {usage->keyEncipherment, kKeyUsageKeyEncipherment},
                {usage->nonRepudiation, kKeyUsageNonRepudiation},
            };
            for (const auto& n : named)
                if (n.set)
                    bits |= n.bit;
        }
        if (mask)
            *mask = bits;
        return usage ? S_OK : S_FALSE;
    }

    // Returns S_FALSE with an empty list when the extension is absent. Otherwise the purposes keep
    // the extension's order.
    HRESULT GetExtendedKeyUsages(WCHAR*** purposes, uint32_t* count) override {
        if (!Expect(purposes && count))
            return E_INVALIDARG;
        *purposes = nullptr;
        *count = 0;
        auto* eku = Find<CPKIXExtnExtendedKeyUsage>(kAppExtendedKeyUsage);
        if (!eku)
            return S_FALSE;
        WCHAR** list = nullptr;
        uint32_t n = 0;
        for (OidValue* purpose : eku->keyPurposes) {
            // A purpose with no dotted form is returned as an empty text rather than skipped, so
            // count matches the extension's list.
            const WCHAR* dotted = purpose && purpose->dotted ? purpose->dotted : L"";
            size_t chars = wcslen(dotted) + 1;
            WCHAR* copy = static_cast<WCHAR*>(malloc(chars * sizeof(WCHAR)));
            // The list grows by one slot per purpose, and realloc is attempted only after the text
            // copy has succeeded.
            WCHAR** grown =
                copy ? static_cast<WCHAR**>(realloc(list, (n + 1) * sizeof(WCHAR*))) : nullptr;
            // On either allocation failure, every text built so far and the list are freed, and
            // the outs keep the null and zero set above.
            if (!grown) {
                free(copy);
                for (uint32_t i = 0; i < n; ++i)
                    free(list[i]);
                free(list);
                return E_OUTOFMEMORY;
            }
            memcpy(copy, dotted, chars * sizeof(WCHAR));
            list = grown;
            list[n++] = copy;
        }
        *purposes = list;
        *count = n;
        return S_OK;
    }

    HRESULT GetIdentityTexts(CountedString* first, CountedString* second) override {
        // No registry row declares the identity-texts extension: never found.
        Expect(this);
        if (first)
            *first = nullptr;
        if (second)
            *second = nullptr;
        return S_OK;
    }

    // CheckForEncryption and CheckForSignature both run Check; they differ only in which key-usage
    // bit is required.
    HRESULT CheckForEncryption(int skipTime, int relax, int* usable) override {
        return Check(skipTime, relax, usable, true);
    }

    // A non-RSA key fails before either out is touched. Modulus and exponent are stripped of
    // leading zero bytes and handed out only when both copies succeed; on failure nothing is kept
    // and the outs are left as they were.
    HRESULT GetRsaPublicKey(CountedString* modulus, CountedString* exponent) override {
        Expect(this);
        const CPKIXPublicKeyInfo& key = Tbs().subjectPublicKeyInfo;
        if (!key.isRsa)
            return E_VQASN_UNSUPPORTED_KEY_TYPE;
        CountedString m = nullptr, e = nullptr;
        if (modulus && FAILED(CopyStripped(key.rsaKey.modulus, &m)))
            return E_OUTOFMEMORY;
        if (exponent && FAILED(CopyStripped(key.rsaKey.publicExponent, &e))) {
            CountedStringFree(m);
            return E_OUTOFMEMORY;
        }
        if (modulus)
            *modulus = m;
        if (exponent)
            *exponent = e;
        return S_OK;
    }

    // The value is reported as the catalogue number less 99, so a number of 100 comes out as 1.
    // GetSignatureAlgorithm uses the same offset.
    HRESULT GetPublicKeyAlgorithm(int* algorithm) override {
        if (!Expect(algorithm))
            return E_INVALIDARG;
        *algorithm = Tbs().subjectPublicKeyInfo.algorithm.algorithmNumber - 99;
        return S_OK;
    }

    // Copies the subject's own recorded encoding and fails with E_VQASN_INVALID_CONTENT when that
    // is absent or empty. GetSubjectDer, by contrast, copies the TBS buffer whatever its length.
    HRESULT GetSubjectEncoding(CountedString* der) override {
        if (!Expect(der))
            return E_INVALIDARG;
        const CPKIXName& subject = Tbs().subject;
        if (!subject.encoding || subject.encodingLength == 0)
            return E_VQASN_INVALID_CONTENT;
        return CopyBytes(subject.encoding, subject.encodingLength, der);
    }

    // Hands out the member itself with no reference taken, so it is valid only while this object
    // lives.
    HRESULT GetPdu(iVQPdu** pdu) override {
        if (!Expect(pdu))
            return E_INVALIDARG;
        *pdu = &m_pdu;
        return S_OK;
    }

    HRESULT CheckForSignature(int skipTime, int relax, int* usable) override {
        return Check(skipTime, relax, usable, false);
    }

    // The signature and the signed part are copied from the outer signed certificate, not from the
    // TBS part.
    HRESULT GetSignatureValue(CountedString* signature) override {
        if (!Expect(signature))
            return E_INVALIDARG;
        return CopyBuffer(m_pdu.signature, signature);
    }

    HRESULT GetSignedPart(CountedString* der) override {
        if (!Expect(der))
            return E_INVALIDARG;
        return CopyBuffer(m_pdu.signedPart, der);
    }

    // keyKind is always 1, even when the algorithm is unknown. The hash index is looked up from
    // the outer signature algorithm.
    HRESULT GetSignatureScheme(int* keyKind, int* hashKind) override {
        Expect(keyKind && hashKind);
        int index = HashIndexOf(m_pdu.signatureAlgorithm.algorithm);
        if (keyKind)
            *keyKind = 1;
        if (hashKind)
            *hashKind = index;
        // A hash the crypto core lacks (SHA-384, SHA-224, MD2, ...) can never
        // be checked: say so instead of naming another hash.
        return index ? S_OK : E_VQASN_UNSUPPORTED_ALGORITHM;
    }

    HRESULT GetSignatureAlgorithm(int* algorithm) override {
        if (!Expect(algorithm))
            return E_INVALIDARG;
        *algorithm = m_pdu.signatureAlgorithm.algorithmNumber - 99;
        return S_OK;
    }

    // The serial bytes are copied as decoded, without the zero stripping that GetRsaPublicKey
    // applies.
    HRESULT GetSerialNumber(CountedString* serial) override {
        if (!Expect(serial))
            return E_INVALIDARG;
        return CopyBuffer(Tbs().serialNumber.value, serial);
    }

    HRESULT GetSubjectDer(CountedString* der) override {
        if (!Expect(der))
            return E_INVALIDARG;
        return CopyBuffer(Tbs().subjectEncoding, der);
    }

    HRESULT GetIssuerDer(CountedString* der) override {
        if (!Expect(der))
            return E_INVALIDARG;
        return CopyBuffer(Tbs().issuerEncoding, der);
    }

    // The out is nulled first, so every S_FALSE path (no extension, or no key identifier) leaves
    // it null.
    HRESULT GetAuthorityKeyId(CountedString* keyId) override {
        if (!Expect(keyId))
            return E_INVALIDARG;
        *keyId = nullptr;
        auto* aki = Find<CPKIXExtnAuthorityKeyIdentifier>(kAppAuthorityKeyId);
        if (!aki || !aki->hasKeyIdentifier || !aki->keyIdentifier)
            return S_FALSE;
        return CopyBytes(aki->keyIdentifier, CountedStringByteLen(aki->keyIdentifier), keyId);
    }

    HRESULT GetSubjectKeyId(CountedString* keyId) override {
        if (!Expect(keyId))
            return E_INVALIDARG;
        *keyId = nullptr;
        auto* ski = Find<CPKIXExtnSubjectKeyIdentifier>(kAppSubjectKeyId);
        if (!ski || !ski->keyIdentifier)
            return S_FALSE;
        return CopyBytes(ski->keyIdentifier, CountedStringByteLen(ski->keyIdentifier), keyId);
    }

    // When basic constraints are missing, both values are reported as 0 with S_FALSE, so a caller
    // reading cA alone sees 0.
    HRESULT GetBasicConstraints(int* cA, int* pathLength) override {
        Expect(cA && pathLength);
        auto* bc = Find<CPKIXExtnBasicConstraints>(kAppBasicConstraints);
        if (cA)
            *cA = bc ? bc->cA : 0;
        if (pathLength)
            *pathLength = bc ? bc->pathLenConstraint : 0;
        return bc ? S_OK : S_FALSE;
    }

    HRESULT IsNameConstraintsCritical(int* critical) override {
        return Critical(kAppNameConstraints, critical);
    }
    HRESULT IsCertPoliciesCritical(int* critical) override {
        return Critical(kAppCertPolicies, critical);
    }
    HRESULT IsPolicyConstraintsCritical(int* critical) override {
        return Critical(kAppPolicyConstraints, critical);
    }
    HRESULT IsPolicyMappingsCritical(int* critical) override {
        return Critical(kAppPolicyMappings, critical);
    }
    HRESULT IsInhibitAnyPolicyCritical(int* critical) override {
        return Critical(kAppInhibitAnyPolicy, critical);
    }

    HRESULT IsUnknownExtensionCritical(int* critical) override {
        if (!Expect(critical))
            return E_INVALIDARG;
        *critical = 0;
        // Every such extension counts: a critical one after a harmless one
        // (a precertificate's poison after its subject alt name) must not
        // pass unseen. A subject alternative name that holds at least one
        // name is no such extension: path validation reads it only under
        // name constraints, which the trust engine refuses when critical,
        // and a certificate with an empty subject must mark it critical
        // (RFC 5280 4.1.2.6). One that does not decode whole (down to the
        // inside of each name), or names nobody, cannot be processed and
        // counts like any other.
        HRESULT found = S_FALSE;
        // Every extension outside 600 to 609 is counted here, including those with app type 0 and
        // identity texts (610). found turns S_OK at the first one, but the loop goes on so that a
        // later critical one still sets the flag.
        for (CPKIXExtension* e : Tbs().extensions.extensions)
            if (e->valueAppType < kAppBasicConstraints || e->valueAppType > kAppInhibitAnyPolicy) {
                found = S_OK;
                // A critical subjectAltName is excused only when its value decodes whole as one or
                // more names. Any other critical unknown extension sets the flag.
                if (e->critical && !(IsSubjectAltName(e->extnID) && HoldsGeneralNames(e)))
                    *critical = 1;
            }
        return found;
    }

    // The tag is a plain caller value stored with the object; neither SetTag nor GetTag needs
    // Decode.
    HRESULT SetTag(int tag) override {
        m_tag = tag;
        return S_OK;
    }

    HRESULT GetTag(int* tag) override {
        if (!tag)
            return E_INVALIDARG;
        *tag = m_tag;
        return S_OK;
    }

private:
    // The TBS part of the decoded certificate. Reads of it mean something only after Decode has
    // succeeded.
    const CPKIXCertificate& Tbs() const { return m_pdu.tbsCertificate; }

    // Whether an extension's value is GeneralNames of one name or more, each
    // name decoded whole: the inside of a directoryName or an otherName
    // counts as much as the list around it.
    bool HoldsGeneralNames(const CPKIXExtension* extension) {
        // Only a value left undecoded as an open type carries raw bytes to re-decode. An empty
        // value, or one whose length exceeds 32 bits, is refused because the decoder takes a
        // uint32 length.
        const auto* raw = dynamic_cast<const CVQUnknownOpenType*>(extension->value);
        if (raw == nullptr || raw->encoding.length == 0 || raw->encoding.length > UINT32_MAX)
            return false;
        return DecodeGeneralNamesWhole(m_ctx.get(), raw->encoding.data,
                                       static_cast<uint32_t>(raw->encoding.length)) == S_OK;
    }

    // The getters' precondition: a successful Decode and the required outs.
    // Reported as a failed runtime check; the call goes on.
    template <typename T> bool Expect(T condition) {
        // Both checks only report. The returned condition is what lets callers bail out on a null
        // out, while a missing Decode is only reported.
        VQ_RUNTIME_CHECK(m_decoded != 0);
        VQ_RUNTIME_CHECK(condition);
        return static_cast<bool>(condition);
    }

    // Returns the first extension of the type, so a duplicate extension after it is never read.
    CPKIXExtension* FindExtension(int32_t apptype) const {
        for (CPKIXExtension* e : Tbs().extensions.extensions)
            if (e->valueAppType == apptype)
                return e;
        return nullptr;
    }

    template <typename T> T* Find(int32_t apptype) const {
        CPKIXExtension* e = FindExtension(apptype);
        // A found extension whose value is not of type T yields null, the same as a missing one.
        return e ? dynamic_cast<T*>(e->value) : nullptr;
    }

    // Reports the critical flag of the first extension of that type, or 0 with S_FALSE when there
    // is none.
    HRESULT Critical(int32_t apptype, int* critical) {
        if (!Expect(critical))
            return E_INVALIDARG;
        CPKIXExtension* e = FindExtension(apptype);
        *critical = e ? e->critical : 0;
        return e ? S_OK : S_FALSE;
    }

    HRESULT DisplayName(const CPKIXName& name, CountedString* text) {
        if (!Expect(text))
            return E_INVALIDARG;
        CountedString cn = nullptr, surname = nullptr, given = nullptr, unit = nullptr,
                      organization = nullptr, email = nullptr;
        // Each case keeps the last value of its type in name order, so with two common names the
        // later one wins.
        ForEachAttribute(name, [&](int32_t type, CountedString value) {
            switch (type) {
            case kAttrCommonName:
                cn = value;
                break;
            case kAttrSurname:
                surname = value;
                break;
            case kAttrGivenName:
                given = value;
                break;
            case kAttrOrganizationalUnit:
                unit = value;
                break;
            case kAttrOrganization:
                organization = value;
                break;
            case kAttrEmail:
                email = value;
                break;
            default:
                break;
            }
        });
        CountedString result = nullptr;
        // The order of preference is: the common name; then "surname given" when both exist
        // (surname S and given G give "S G"); then the first present of surname, unit,
        // organization or email; else the fixed text "unrecognized name".
        if (cn) {
            // The text is copied by its counted length, so a text without a terminator is still
            // copied whole.
            result = CountedStringAllocLen(cn, CountedStringLen(cn));
        } else if (surname && given) {
            WCHAR* joined = nullptr;
            // If formatting fails, result stays null and the call reports out of memory.
            if (SUCCEEDED(FormatAlloc(&joined, L"%ls %ls", surname, given))) {
                result = CountedStringDup(joined);
                free(joined);
            }
        } else {
            CountedString first = surname        ? surname
                                  : unit         ? unit
                                  : organization ? organization
                                                 : email;
            result = first ? CountedStringAllocLen(first, CountedStringLen(first))
                           : CountedStringDup(L"unrecognized name");
        }
        *text = result;
        return result ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT NameParts(const CPKIXName& name, CertNameParts** parts) {
        if (!Expect(parts))
            return E_INVALIDARG;
        // The record is zeroed so that every slot without an attribute stays null.
        CertNameParts* record = static_cast<CertNameParts*>(calloc(1, sizeof(CertNameParts)));
        if (!record)
            return S_OK; // out stays untouched
        bool failed = false;
        ForEachAttribute(name, [&](int32_t type, CountedString value) {
            int entry = NamePartOf(type);
            // After one failed copy, the remaining attributes are ignored. Unmapped types never
            // get a slot.
            if (entry < 0 || failed)
                return;
            CountedString copy = CountedStringAllocLen(value, CountedStringLen(value));
            if (!copy) {
                failed = true;
                return;
            }
            // A repeated attribute type replaces the earlier copy, so each slot holds the last
            // value in name order.
            CountedStringFree(record->parts[entry]);
            record->parts[entry] = copy;
        });
        if (failed) {
            for (CountedString& part : record->parts)
                CountedStringFree(part);
            free(record);
            return S_OK; // no memory: out stays untouched
        }
        *parts = record;
        return S_OK;
    }

    // Findings are checked in a fixed order, and the first one stops the rest: an unsupported
    // critical extension, a certificate authority, key usage, then time. relax skips the CA and
    // key-usage checks and excuses a critical undecoded extendedKeyUsage; skipTime skips the time
    // check. usable is 1 only when the finding stays S_OK.
    HRESULT Check(int skipTime, int relax, int* usable, bool forEncryption) {
        Expect(usable);
        int ok = 0;
        HRESULT finding = S_OK;
        for (CPKIXExtension* e : Tbs().extensions.extensions) {
            // App type 0 marks an extension the table has no row for, and only critical ones count
            // here.
            if (e->critical && e->valueAppType == 0) {
                bool eku = e->extnID.dotted && wcscmp(e->extnID.dotted, L"2.5.29.37") == 0;
                if (!(relax && eku)) {
                    finding = S_VQASN_CERT_WITH_UNSUPPORTED_CRITICAL_EXTENSION;
                    break;
                }
            }
        }
        if (finding == S_OK && !relax) {
            auto* bc = Find<CPKIXExtnBasicConstraints>(kAppBasicConstraints);
            if (bc && bc->cA)
                finding = S_VQASN_CERT_IS_AN_AUTHORITY;
        }
        if (finding == S_OK && !relax) {
            auto* usage = Find<CPKIXExtnKeyUsage>(kAppKeyUsage);
            // Encryption needs keyEncipherment and signing needs digitalSignature. A certificate
            // without a key-usage extension passes this step.
            if (usage && forEncryption && !usage->keyEncipherment)
                finding = S_VQASN_CERT_USAGES_DENY_WRAPPING;
            if (usage && !forEncryption && !usage->digitalSignature)
                finding = S_VQASN_CERT_USAGES_DENY_SIGNATURE;
        }
        if (finding == S_OK && !skipTime) {
            uint64_t now = 0;
            HRESULT hr = FileTimeNow(&now);
            // When the clock cannot be read, the certificate is reported usable and the clock
            // failure is returned.
            if (FAILED(hr)) {
                if (usable)
                    *usable = 1;
                return hr;
            }
            // Times compare as 64-bit values, so a certificate exactly at notBefore or notAfter is
            // still valid.
            if (now < Tbs().validity.notBefore.time)
                finding = S_VQASN_CERT_NOT_VALID_YET;
            else if (Tbs().validity.notAfter.time < now)
                finding = S_VQASN_CERT_NOT_VALID_ANYMORE;
        }
        ok = finding == S_OK ? 1 : 0;
        if (usable)
            *usable = ok;
        return finding;
    }

    CountedString m_ownCopy = nullptr;
    int m_tag = 0;
};

} // namespace

// Creates the object with one reference through the COM root template. The object starts with
// nothing held and must be given an encoding and decoded before its getters are used.
HRESULT CreateCertApi(iCertApi** out) {
    if (!out)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CCertApi>::CreateInstance(IID_iCertApi,
                                                           reinterpret_cast<void**>(out));
}
