// Descriptor tables of the X.509 certificate (RFC 5280): the signed
// certificate, its TBS part, names, validity, the subject public key and the
// extension list.
#include <cstddef>

#include "asn1/internal/pdutypes.h"

// Describes the X.509 certificate and CRL structures as runtime type tables. Each VQA_FIELD row
// maps one ASN.1 component to a member offset of its VQA_ structure. Each AsnType ties a row array
// to its structure's size and to its presence mask or choice index. Signed parts, names, algorithm
// identifiers and extensions are open types: the runtime keeps their whole TLV with a PDU number,
// and a later decode on that number reads them. The macro stringifies the member as the field name
// and always sets defaultValue to 0, so every DEFAULT here reads as FALSE or 0 when absent.
#define VQA_FIELD(S, member, type, tag, flags, bit)                                                \
    { #member, &type, static_cast < uint32_t>(offsetof(S, member)), tag, flags, bit, 0 }

namespace {

constexpr uint8_t kOpt = kAsnFieldOptional;
constexpr uint8_t kDef = kAsnFieldDefault;
constexpr uint8_t kExp = kAsnFieldExplicit;

// Tag 0 and PDU number 0 make this accept a value of any tag. It keeps that value as its TLV,
// whatever the attribute type says.
const AsnType kAnyValue = AsnOpenTypeOf("ANY", 0);
const AsnField kAttributeFields[] = {
    VQA_FIELD(VQA_AttributeTypeAndValue, type, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_AttributeTypeAndValue, value, kAnyValue, 0, 0, 0),
};
const AsnType kAttributeTypeAndValue = AsnSequenceType(
    "AttributeTypeAndValue", kAttributeFields, 2, sizeof(VQA_AttributeTypeAndValue), kAsnNoMask);
// A Name is a SEQUENCE OF RDNs, and each RDN is a SET OF attribute pairs. So each element of
// rdnSequence is itself a list head.
const AsnType kRdnSequence = AsnListType("RDNSequence", AsnKind::SequenceOf, &kVqaRdn);
const AsnField kNameFields[] = {
    VQA_FIELD(VQA_Name, rdnSequence, kRdnSequence, 0, 0, 0),
};

// Each open type accepts only the universal SEQUENCE tag and records its PDU number. The kept TLV
// can then be decoded by that number in a separate call.
const AsnType kAlgorithmOpen =
    AsnOpenTypeOf("AlgorithmIdentifier", kPduAlgorithmIdentifier, kAsnTagSequence);
const AsnType kNameOpen = AsnOpenTypeOf("Name", kPduName, kAsnTagSequence);
const AsnType kTbsOpen = AsnOpenTypeOf("TBSCertificate", kPduTbsCertificate, kAsnTagSequence);
const AsnType kExtensionsOpen = AsnOpenTypeOf("Extensions", kPduExtensions, kAsnTagSequence);
const AsnType kExtensionOpen = AsnOpenTypeOf("Extension", kPduExtension, kAsnTagSequence);

// critical is DEFAULT with presence bit 1. When the BOOLEAN is absent it reads as the macro's
// default 0 (FALSE), and DER leaves a FALSE value out.
const AsnField kExtensionFields[] = {
    VQA_FIELD(VQA_Extension, extnID, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_Extension, critical, kAsnBooleanType, 0, kDef, 1),
    VQA_FIELD(VQA_Extension, extnValue, kAsnOctetStringType, 0, 0, 0),
};

// Row order fixes the choice index: UTCTime is 1 and GeneralizedTime is 2, matching kTimeUtc and
// kTimeGeneral.
const AsnField kTimeFields[] = {
    VQA_FIELD(VQA_Time, u.utcTime, kAsnUtcTimeType, 0, 0, 0),
    VQA_FIELD(VQA_Time, u.generalTime, kAsnGeneralizedTimeType, 0, 0, 0),
};
const AsnType kTime =
    AsnChoiceType("Time", kTimeFields, 2, sizeof(VQA_Time), offsetof(VQA_Time, choice));
const AsnField kValidityFields[] = {
    VQA_FIELD(VQA_Validity, notBefore, kTime, 0, 0, 0),
    VQA_FIELD(VQA_Validity, notAfter, kTime, 0, 0, 0),
};

const AsnField kSpkiFields[] = {
    VQA_FIELD(VQA_SubjectPublicKeyInfo, algorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_SubjectPublicKeyInfo, subjectPublicKey, kAsnBitStringType, 0, 0, 0),
};

// Presence bits 1, 2, 4 and 8 match the mask comment of VQA_TBSCertificate. version is [0]
// EXPLICIT DEFAULT 0, and the unique IDs are implicitly tagged [1] and [2]. The inner SEQUENCE of
// extensions sits inside explicit [3] and is kept as an open type.
const AsnField kTbsFields[] = {
    VQA_FIELD(VQA_TBSCertificate, version, kAsnInt32Type, AsnCtxTag(0), kDef | kExp, 1),
    VQA_FIELD(VQA_TBSCertificate, serialNumber, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertificate, signature, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertificate, issuer, kNameOpen, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertificate, validity, kVqaValidity, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertificate, subject, kNameOpen, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertificate, subjectPublicKeyInfo, kVqaSubjectPublicKeyInfo, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertificate, issuerUniqueID, kAsnBitStringType, AsnCtxTag(1), kOpt, 2),
    VQA_FIELD(VQA_TBSCertificate, subjectUniqueID, kAsnBitStringType, AsnCtxTag(2), kOpt, 4),
    VQA_FIELD(VQA_TBSCertificate, extensions, kExtensionsOpen, AsnCtxTag(3), kOpt | kExp, 8),
};

// The TBS part is kept as its whole TLV, so the exact bytes the signature covers stay available.
const AsnField kCertificateFields[] = {
    VQA_FIELD(VQA_Certificate, tbsCertificate, kTbsOpen, 0, 0, 0),
    VQA_FIELD(VQA_Certificate, signatureAlgorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_Certificate, signature, kAsnBitStringType, 0, 0, 0),
};

const AsnType kTbsCertListOpen = AsnOpenTypeOf("TBSCertList", kPduTbsCertList, kAsnTagSequence);
const AsnField kRevokedFields[] = {
    VQA_FIELD(VQA_RevokedCertificate, userCertificate, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RevokedCertificate, revocationDate, kTime, 0, 0, 0),
    VQA_FIELD(VQA_RevokedCertificate, crlEntryExtensions, kExtensionsOpen, 0, kOpt, 1),
};
const AsnType kRevokedList =
    AsnListType("RevokedCertificates", AsnKind::SequenceOf, &kVqaRevokedCertificate);
// Here version is OPTIONAL with neither tag nor default. nextUpdate and revokedCertificates carry
// no context tag, so only their universal tags (a time versus a SEQUENCE) separate them.
// crlExtensions sits inside explicit [0].
const AsnField kTbsCertListFields[] = {
    VQA_FIELD(VQA_TBSCertList, version, kAsnInt32Type, 0, kOpt, 1),
    VQA_FIELD(VQA_TBSCertList, signature, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertList, issuer, kNameOpen, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertList, thisUpdate, kTime, 0, 0, 0),
    VQA_FIELD(VQA_TBSCertList, nextUpdate, kTime, 0, kOpt, 2),
    VQA_FIELD(VQA_TBSCertList, revokedCertificates, kRevokedList, 0, kOpt, 4),
    VQA_FIELD(VQA_TBSCertList, crlExtensions, kExtensionsOpen, AsnCtxTag(0), kOpt | kExp, 8),
};
const AsnField kCertificateListFields[] = {
    VQA_FIELD(VQA_CertificateList, tbsCertList, kTbsCertListOpen, 0, 0, 0),
    VQA_FIELD(VQA_CertificateList, signatureAlgorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_CertificateList, signature, kAsnBitStringType, 0, 0, 0),
};

// These are local tables for two string tags that have no shared type. They are stored as
// AsnOctets like the other narrow strings.
const AsnType kNumericString =
    AsnSimpleType("NumericString", AsnKind::CharString, sizeof(AsnOctets), kAsnTagNumericString);
const AsnType kVisibleString =
    AsnSimpleType("VisibleString", AsnKind::CharString, sizeof(AsnOctets), kAsnTagVisibleString);
// Every string type an attribute value is found in, without bounds; laid out
// as an X520name with three more alternatives that share the narrow form.
const AsnField kLenientStringFields[] = {
    VQA_FIELD(VQA_X520name, u.teletexString, kAsnTeletexStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.printableString, kAsnPrintableStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.universalString, kAsnUniversalStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.utf8String, kAsnUtf8StringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.bmpString, kAsnBmpStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.ia5String, kAsnIa5StringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.ia5String, kNumericString, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.ia5String, kVisibleString, 0, 0, 0),
};

} // namespace

const AsnType kVqaRdn =
    AsnListType("RelativeDistinguishedName", AsnKind::SetOf, &kAttributeTypeAndValue);
const AsnType kVqaName =
    AsnChoiceType("Name", kNameFields, 1, sizeof(VQA_Name), offsetof(VQA_Name, choice));
const AsnType kVqaExtension = AsnSequenceType("Extension", kExtensionFields, 3,
                                              sizeof(VQA_Extension), offsetof(VQA_Extension, mask));
const AsnType kVqaExtensions = AsnListType("Extensions", AsnKind::SequenceOf, &kExtensionOpen);
const AsnType kVqaValidity =
    AsnSequenceType("Validity", kValidityFields, 2, sizeof(VQA_Validity), kAsnNoMask);
const AsnType kVqaSubjectPublicKeyInfo = AsnSequenceType(
    "SubjectPublicKeyInfo", kSpkiFields, 2, sizeof(VQA_SubjectPublicKeyInfo), kAsnNoMask);
const AsnType kVqaTbsCertificate =
    AsnSequenceType("TBSCertificate", kTbsFields, 10, sizeof(VQA_TBSCertificate),
                    offsetof(VQA_TBSCertificate, mask));
const AsnType kVqaCertificate =
    AsnSequenceType("Certificate", kCertificateFields, 3, sizeof(VQA_Certificate), kAsnNoMask);
// The counts passed here and to the other table builders must equal their arrays' lengths; this
// one has 8 rows. Its value layout is VQA_X520name, the same structure a bounded directory string
// fills.
const AsnType kVqaLenientString = AsnChoiceType(
    "AnyString", kLenientStringFields, 8, sizeof(VQA_X520name), offsetof(VQA_X520name, choice));
const AsnType kVqaRevokedCertificate =
    AsnSequenceType("RevokedCertificate", kRevokedFields, 3, sizeof(VQA_RevokedCertificate),
                    offsetof(VQA_RevokedCertificate, mask));
const AsnType kVqaTbsCertList = AsnSequenceType(
    "TBSCertList", kTbsCertListFields, 7, sizeof(VQA_TBSCertList), offsetof(VQA_TBSCertList, mask));
const AsnType kVqaCertificateList = AsnSequenceType("CertificateList", kCertificateListFields, 3,
                                                    sizeof(VQA_CertificateList), kAsnNoMask);
