/*
 * Describes X.509 certificates to the ASN.1 runtime as static tables. Each AsnField row ties a
 * component to its runtime type, its offset in the C struct of certmodel.h, a context tag where it
 * has one, its optional, default and explicit flags, and the bit it owns in the struct's mask.
 * Sequences, choices and lists are built from these rows, and each type is defined after the ones
 * it points to. Seven types are published by PDU number through kEntries, and Spec hands that
 * table to callers. Certificate and FullCertificate differ only in whether tbsCertificate is kept
 * as an open type or decoded in place.
 */
#include "tests/asn1/certmodel.h"

#include <cstddef>

namespace certmodel {
namespace {

// parameters is OPTIONAL and owns bit 1 of AlgorithmIdentifier::mask, whose offset is passed to
// AsnSequenceType below; algorithm is required and owns no bit.
const AsnField kAlgFields[] = {
    {"algorithm", &kAsnOidType, offsetof(AlgorithmIdentifier, algorithm), 0, 0, 0, 0},
    {"parameters", &kAsnAnyType, offsetof(AlgorithmIdentifier, parameters), 0, kAsnFieldOptional, 1,
     0},
};
const AsnType kAlg =
    AsnSequenceType("AlgorithmIdentifier", kAlgFields, 2, sizeof(AlgorithmIdentifier),
                    offsetof(AlgorithmIdentifier, mask));

const AsnField kAtvFields[] = {
    {"type", &kAsnOidType, offsetof(AttributeTypeAndValue, type), 0, 0, 0, 0},
    {"value", &kAsnAnyType, offsetof(AttributeTypeAndValue, value), 0, 0, 0, 0},
};
// Both components are required, so the sequence gets kAsnNoMask and the struct has no mask field.
const AsnType kAtv = AsnSequenceType("AttributeTypeAndValue", kAtvFields, 2,
                                     sizeof(AttributeTypeAndValue), kAsnNoMask);
// A SET OF AttributeTypeAndValue; the RDN sequence below is a list of these sets, so
// Name::rdnSequence is a list of lists.
const AsnType kRdn = AsnListType("RelativeDistinguishedName", AsnKind::SetOf, &kAtv, 1, 0);
const AsnType kRdnSequence = AsnListType("RDNSequence", AsnKind::SequenceOf, &kRdn);
const AsnField kNameFields[] = {
    {"rdnSequence", &kRdnSequence, offsetof(Name, rdnSequence), 0, 0, 0, 0},
};
// Name has a single alternative, yet it is still a CHOICE whose number is kept in Name::choice.
const AsnType kName = AsnChoiceType("Name", kNameFields, 1, sizeof(Name), offsetof(Name, choice));

// Both alternatives share the union's offset. Keep this row order in step with the 1 utcTime and 2
// generalTime that the header gives Time::choice.
const AsnField kTimeFields[] = {
    {"utcTime", &kAsnUtcTimeType, offsetof(Time, u), 0, 0, 0, 0},
    {"generalTime", &kAsnGeneralizedTimeType, offsetof(Time, u), 0, 0, 0, 0},
};
const AsnType kTime = AsnChoiceType("Time", kTimeFields, 2, sizeof(Time), offsetof(Time, choice));
const AsnField kValidityFields[] = {
    {"notBefore", &kTime, offsetof(Validity, notBefore), 0, 0, 0, 0},
    {"notAfter", &kTime, offsetof(Validity, notAfter), 0, 0, 0, 0},
};
const AsnType kValidity =
    AsnSequenceType("Validity", kValidityFields, 2, sizeof(Validity), kAsnNoMask);

const AsnField kSpkiFields[] = {
    {"algorithm", &kAlg, offsetof(SubjectPublicKeyInfo, algorithm), 0, 0, 0, 0},
    {"subjectPublicKey", &kAsnBitStringType, offsetof(SubjectPublicKeyInfo, subjectPublicKey), 0, 0,
     0, 0},
};
const AsnType kSpki = AsnSequenceType("SubjectPublicKeyInfo", kSpkiFields, 2,
                                      sizeof(SubjectPublicKeyInfo), kAsnNoMask);

// critical is DEFAULT FALSE and owns bit 1 of Extension::mask; extnValue stays as raw octets.
const AsnField kExtFields[] = {
    {"extnID", &kAsnOidType, offsetof(Extension, extnID), 0, 0, 0, 0},
    {"critical", &kAsnBooleanType, offsetof(Extension, critical), 0, kAsnFieldDefault, 1, 0},
    {"extnValue", &kAsnOctetStringType, offsetof(Extension, extnValue), 0, 0, 0, 0},
};
const AsnType kExt =
    AsnSequenceType("Extension", kExtFields, 3, sizeof(Extension), offsetof(Extension, mask));
const AsnType kExts = AsnListType("Extensions", AsnKind::SequenceOf, &kExt, 1, 0);

// version is [0] EXPLICIT with DEFAULT v1 and owns bit 1. The unique IDs are [1] and [2] without
// the explicit flag and own bits 2 and 4. extensions is [3] EXPLICIT and owns bit 8, which matches
// the header's note on TbsCertificate::mask.
const AsnField kTbsFields[] = {
    {"version", &kAsnInt32Type, offsetof(TbsCertificate, version), AsnCtxTag(0),
     kAsnFieldDefault | kAsnFieldExplicit, 1, 0},
    {"serialNumber", &kAsnHugeIntType, offsetof(TbsCertificate, serialNumber), 0, 0, 0, 0},
    {"signature", &kAlg, offsetof(TbsCertificate, signature), 0, 0, 0, 0},
    {"issuer", &kName, offsetof(TbsCertificate, issuer), 0, 0, 0, 0},
    {"validity", &kValidity, offsetof(TbsCertificate, validity), 0, 0, 0, 0},
    {"subject", &kName, offsetof(TbsCertificate, subject), 0, 0, 0, 0},
    {"subjectPublicKeyInfo", &kSpki, offsetof(TbsCertificate, subjectPublicKeyInfo), 0, 0, 0, 0},
    {"issuerUniqueID", &kAsnBitStringType, offsetof(TbsCertificate, issuerUniqueID), AsnCtxTag(1),
     kAsnFieldOptional, 2, 0},
    {"subjectUniqueID", &kAsnBitStringType, offsetof(TbsCertificate, subjectUniqueID), AsnCtxTag(2),
     kAsnFieldOptional, 4, 0},
    {"extensions", &kExts, offsetof(TbsCertificate, extensions), AsnCtxTag(3),
     kAsnFieldOptional | kAsnFieldExplicit, 8, 0},
};
// The count 10 is the number of rows in kTbsFields; a new row means raising it, as with every
// count passed to these builders.
const AsnType kTbs = AsnSequenceType("TBSCertificate", kTbsFields, 10, sizeof(TbsCertificate),
                                     offsetof(TbsCertificate, mask));

// An open type that carries the SEQUENCE tag and names PDU kPduTbsCertificate, so Certificate
// holds tbsCertificate as an AsnOpenType instead of a TbsCertificate; the PDU it names is listed
// in kEntries below.
const AsnType kTbsOpen = AsnOpenTypeOf("TBSCertificate", kPduTbsCertificate, kAsnTagSequence);
const AsnField kCertFields[] = {
    {"tbsCertificate", &kTbsOpen, offsetof(Certificate, tbsCertificate), 0, 0, 0, 0},
    {"signatureAlgorithm", &kAlg, offsetof(Certificate, signatureAlgorithm), 0, 0, 0, 0},
    {"signatureValue", &kAsnBitStringType, offsetof(Certificate, signatureValue), 0, 0, 0, 0},
};
const AsnType kCert =
    AsnSequenceType("Certificate", kCertFields, 3, sizeof(Certificate), kAsnNoMask);

// The same three components as kCert, but tbsCertificate is decoded through kTbs straight into
// FullCertificate. Both types carry the ASN.1 name "Certificate" and are told apart by PDU number.
const AsnField kFullCertFields[] = {
    {"tbsCertificate", &kTbs, offsetof(FullCertificate, tbsCertificate), 0, 0, 0, 0},
    {"signatureAlgorithm", &kAlg, offsetof(FullCertificate, signatureAlgorithm), 0, 0, 0, 0},
    {"signatureValue", &kAsnBitStringType, offsetof(FullCertificate, signatureValue), 0, 0, 0, 0},
};
const AsnType kFullCert =
    AsnSequenceType("Certificate", kFullCertFields, 3, sizeof(FullCertificate), kAsnNoMask);

// PrintableString of 1 to 64 characters held in a 65-byte array, one byte more than the upper
// bound.
const AsnType kPrintable64 =
    AsnSimpleType("PrintableString", AsnKind::CharArray, 65, kAsnTagPrintableString, 1, 64);
// The five alternatives share the union's offset; only printableString uses the size-limited type
// above.
const AsnField kDirectoryStringFields[] = {
    {"teletexString", &kAsnTeletexStringType, offsetof(DirectoryString, u), 0, 0, 0, 0},
    {"printableString", &kPrintable64, offsetof(DirectoryString, u), 0, 0, 0, 0},
    {"universalString", &kAsnUniversalStringType, offsetof(DirectoryString, u), 0, 0, 0, 0},
    {"utf8String", &kAsnUtf8StringType, offsetof(DirectoryString, u), 0, 0, 0, 0},
    {"bmpString", &kAsnBmpStringType, offsetof(DirectoryString, u), 0, 0, 0, 0},
};
const AsnType kDirectoryString =
    AsnChoiceType("DirectoryString", kDirectoryStringFields, 5, sizeof(DirectoryString),
                  offsetof(DirectoryString, choice));
// IA5String of 0 to 128 characters in a 129-byte array; its lower bound of 0 allows an empty
// address, unlike the printable string's 1.
const AsnType kEmailAddress =
    AsnSimpleType("EmailAddress", AsnKind::CharArray, 129, kAsnTagIa5String, 0, 128);

// Each PDU number from certmodel.h, paired with the type a caller reaches by it.
const AsnPduEntry kEntries[] = {
    {kPduName, &kName},
    {kPduCertificate, &kCert},
    {kPduTbsCertificate, &kTbs},
    {kPduAlgorithmIdentifier, &kAlg},
    {kPduFullCertificate, &kFullCert},
    {kPduDirectoryString, &kDirectoryString},
    {kPduEmailAddress, &kEmailAddress},
};
// The entry count is computed from the array, so a new PDU needs only a new row.
const AsnSpec kSpec = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

} // namespace

// Returns the address of the static table, which lives for the whole program.
const AsnSpec* Spec() {
    return &kSpec;
}

} // namespace certmodel
