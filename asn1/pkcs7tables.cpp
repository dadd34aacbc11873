// Descriptor tables of the PKCS#7 (RFC 2315) and PKCS#12 (RFC 7292)
// structures that the system reads. Components a reader never looks at are
// kept as open types (their TLV), so any content there still decodes.
#include <cstddef>

#include "asn1/internal/pdutypes.h"

// Builds one AsnField from the member name as a string, the address of its type, the member's
// offset in the runtime struct, its tag (0 for the type's own tag), the flags, the member's bit in
// the struct's mask, and a final 0.
#define VQA_FIELD(S, member, type, tag, flags, bit)                                                \
    { #member, &type, static_cast < uint32_t>(offsetof(S, member)), tag, flags, bit, 0 }

namespace {

constexpr uint8_t kOpt = kAsnFieldOptional;
constexpr uint8_t kDef = kAsnFieldDefault;
constexpr uint8_t kExp = kAsnFieldExplicit;

// A field of an open type keeps its TLV and names the PDU number that decodes it later, which is
// why the LoadValue methods pass such fields to DecodeOpenType.
const AsnType kAlgorithmOpen =
    AsnOpenTypeOf("AlgorithmIdentifier", kPduPkcs1AlgorithmIdentifier, kAsnTagSequence);
const AsnType kContentInfoOpen = AsnOpenTypeOf("ContentInfo", kPduContentInfo, kAsnTagSequence);
// A SET OF any element: each element is kept as its own TLV, so any content there still decodes.
const AsnType kAnySet = AsnListType("SET OF", AsnKind::SetOf, &kAsnAnyType);

// ---- PKCS#7 ----
const AsnField kContentInfoFields[] = {
    VQA_FIELD(VQA_PKCS_7_ContentInfo, contentType, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_7_ContentInfo, content, kAsnAnyType, AsnCtxTag(0), kOpt | kExp, 1),
};

// The certificates come as [0] IMPLICIT SET OF (certificate or extended
// certificate), or, from some producers, as [2] IMPLICIT SET OF Certificate.
const AsnField kSignedDataFields[] = {
    VQA_FIELD(VQA_SignedData, version, kAsnInt32Type, 0, 0, 0),
    VQA_FIELD(VQA_SignedData, digestAlgorithms, kAnySet, 0, 0, 0),
    VQA_FIELD(VQA_SignedData, contentInfo, kContentInfoOpen, 0, 0, 0),
    VQA_FIELD(VQA_SignedData, certSet, kAnySet, AsnCtxTag(0), kOpt, 1),
    VQA_FIELD(VQA_SignedData, certSequence, kAnySet, AsnCtxTag(2), kOpt, 2),
    VQA_FIELD(VQA_SignedData, crls, kAnySet, AsnCtxTag(1), kOpt, 4),
    VQA_FIELD(VQA_SignedData, signerInfos, kAnySet, 0, 0, 0),
};

// DigestInfo has no optional fields, so kVqaDigestInfo is built with kAsnNoMask.
const AsnField kDigestInfoFields[] = {
    VQA_FIELD(VQA_PKCS_7_DigestInfo, digestAlgorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_7_DigestInfo, digest, kAsnOctetStringType, 0, 0, 0),
};

const AsnField kEncryptedContentInfoFields[] = {
    VQA_FIELD(VQA_PKCS_7_EncryptedContentInfo, contentType, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_7_EncryptedContentInfo, contentEncryptionAlgorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_7_EncryptedContentInfo, encryptedContent, kAsnOctetStringType, AsnCtxTag(0),
              kOpt, 1),
};

// EncryptedData keeps its EncryptedContentInfo as an open type, which CP7EncryptedData::LoadValue
// decodes through the kPduEncryptedContentInfo record.
const AsnType kEncryptedContentInfoOpen =
    AsnOpenTypeOf("EncryptedContentInfo", kPduEncryptedContentInfo, kAsnTagSequence);
const AsnField kEncryptedDataFields[] = {
    VQA_FIELD(VQA_PKCS_7_EncryptedData, version, kAsnInt32Type, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_7_EncryptedData, encryptedContentInfo, kEncryptedContentInfoOpen, 0, 0, 0),
};

// ---- PKCS#12 ----
const AsnType kDigestInfoOpen = AsnOpenTypeOf("DigestInfo", kPduDigestInfo, kAsnTagSequence);
// The iterations entry is written without VQA_FIELD so that its last value can be 1 instead of the
// macro's 0. Its mask bit 1 is the bit CP12Pfx::LoadValue tests before reading iterations.
const AsnField kMacDataFields[] = {
    VQA_FIELD(VQA_MacData, mac, kDigestInfoOpen, 0, 0, 0),
    VQA_FIELD(VQA_MacData, macSalt, kAsnOctetStringType, 0, 0, 0),
    {"iterations", &kAsnInt32Type, static_cast<uint32_t>(offsetof(VQA_MacData, iterations)), 0,
     kDef, 1, 1},
};
const AsnType kMacData =
    AsnSequenceType("MacData", kMacDataFields, 3, sizeof(VQA_MacData), offsetof(VQA_MacData, mask));

// macData's bit 1 is the bit CP12Pfx::LoadValue tests before reading the salt and MAC.
const AsnField kPfxFields[] = {
    VQA_FIELD(VQA_PFX, version, kAsnInt32Type, 0, 0, 0),
    VQA_FIELD(VQA_PFX, authSafe, kContentInfoOpen, 0, 0, 0),
    VQA_FIELD(VQA_PFX, macData, kMacData, 0, kOpt, 1),
};

const AsnField kAttributeFields[] = {
    VQA_FIELD(VQA_PKCS12Attribute, attrId, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PKCS12Attribute, attrValues, kAnySet, 0, 0, 0),
};
// Only the address of kVqaPkcs12Attribute is taken here, so its later definition in this file is
// enough.
const AsnType kAttributeSet =
    AsnListType("SET OF PKCS12Attribute", AsnKind::SetOf, &kVqaPkcs12Attribute);

// bagValue is mandatory, so its bit is 0; bagAttributes uses bit 1, which CP12SafeBag::LoadValue
// tests.
const AsnField kSafeBagFields[] = {
    VQA_FIELD(VQA_SafeBag, bagId, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_SafeBag, bagValue, kAsnAnyType, AsnCtxTag(0), kExp, 0),
    VQA_FIELD(VQA_SafeBag, bagAttributes, kAttributeSet, 0, kOpt, 1),
};

const AsnField kCertBagFields[] = {
    VQA_FIELD(VQA_CertBag, certId, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_CertBag, certValue, kAsnAnyType, AsnCtxTag(0), kExp, 0),
};

} // namespace

// Each field count must equal the number of entries in its array. A sequence with optional fields
// gives the offset of its mask, and the others pass kAsnNoMask.
const AsnType kVqaContentInfo =
    AsnSequenceType("ContentInfo", kContentInfoFields, 2, sizeof(VQA_PKCS_7_ContentInfo),
                    offsetof(VQA_PKCS_7_ContentInfo, mask));
// Seven fields; digestAlgorithms, crls and signerInfos are decoded, but CP7SignedData::LoadValue
// reads none of them.
const AsnType kVqaSignedData = AsnSequenceType(
    "SignedData", kSignedDataFields, 7, sizeof(VQA_SignedData), offsetof(VQA_SignedData, mask));
const AsnType kVqaDigestInfo =
    AsnSequenceType("DigestInfo", kDigestInfoFields, 2, sizeof(VQA_PKCS_7_DigestInfo), kAsnNoMask);
const AsnType kVqaEncryptedContentInfo = AsnSequenceType(
    "EncryptedContentInfo", kEncryptedContentInfoFields, 3, sizeof(VQA_PKCS_7_EncryptedContentInfo),
    offsetof(VQA_PKCS_7_EncryptedContentInfo, mask));
const AsnType kVqaEncryptedData = AsnSequenceType("EncryptedData", kEncryptedDataFields, 2,
                                                  sizeof(VQA_PKCS_7_EncryptedData), kAsnNoMask);
const AsnType kVqaPfx =
    AsnSequenceType("PFX", kPfxFields, 3, sizeof(VQA_PFX), offsetof(VQA_PFX, mask));
// AuthenticatedSafe elements are kept as ContentInfo open types, which
// CP12AuthenticatedSafe::LoadValue decodes one by one so that a bad element can be dropped alone.
const AsnType kVqaAuthenticatedSafe =
    AsnListType("AuthenticatedSafe", AsnKind::SequenceOf, &kContentInfoOpen);
// SafeContents elements are decoded as full SafeBag values, which CP12SafeContents::LoadValue
// reads through AsnListValue<VQA_SafeBag>.
const AsnType kVqaSafeContents = AsnListType("SafeContents", AsnKind::SequenceOf, &kVqaSafeBag);
const AsnType kVqaSafeBag =
    AsnSequenceType("SafeBag", kSafeBagFields, 3, sizeof(VQA_SafeBag), offsetof(VQA_SafeBag, mask));
const AsnType kVqaCertBag =
    AsnSequenceType("CertBag", kCertBagFields, 2, sizeof(VQA_CertBag), kAsnNoMask);
const AsnType kVqaPkcs12Attribute = AsnSequenceType("PKCS12Attribute", kAttributeFields, 2,
                                                    sizeof(VQA_PKCS12Attribute), kAsnNoMask);
