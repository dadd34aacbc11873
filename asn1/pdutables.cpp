// Descriptor tables of the system's PDU types: directory strings, the X.509
// extension values (RFC 5280), and the PKCS#1, PKCS#5 and PKCS#8 structures.
#include <cstddef>

#include "asn1/internal/pdutypes.h"

// Builds one AsnField initializer: the member path as text, the address of its type descriptor,
// the member's byte offset in S (member may be a path such as u.utf8String), the tag, the flags
// and the presence bit. Only the descriptor's address is stored, so a field may name a descriptor
// defined further down, as kAkiFields does with kVqaGeneralNames.
#define VQA_FIELD(S, member, type, tag, flags, bit)                                                \
    { #member, &type, static_cast < uint32_t>(offsetof(S, member)), tag, flags, bit, 0 }

namespace {

// Short forms of the three field flags. Each kOpt or kDef field below gets its own power-of-two
// bit within its structure, and each mandatory field gets 0.
constexpr uint8_t kOpt = kAsnFieldOptional;
constexpr uint8_t kDef = kAsnFieldDefault;
constexpr uint8_t kExp = kAsnFieldExplicit;

// ---- Directory strings ----
// The narrow alternatives of an X520CommonName hold at most 64 characters
// (ub-common-name); an X520name has no fixed bound.
const AsnType kTeletex64 = AsnSimpleType("TeletexString", AsnKind::CharString, sizeof(AsnOctets),
                                         kAsnTagTeletexString, 0, 64);
// Bounded copies of the TeletexString and PrintableString types, used only by X520CommonName; its
// other three alternatives reuse the unbounded shared types.
const AsnType kPrintable64 = AsnSimpleType("PrintableString", AsnKind::CharString,
                                           sizeof(AsnOctets), kAsnTagPrintableString, 0, 64);

// Five untagged alternatives, told apart only by their universal string tags, so no two of them
// may share a tag.
const AsnField kX520NameFields[] = {
    VQA_FIELD(VQA_X520name, u.teletexString, kAsnTeletexStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.printableString, kAsnPrintableStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.universalString, kAsnUniversalStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.utf8String, kAsnUtf8StringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.bmpString, kAsnBmpStringType, 0, 0, 0),
};
// Same members and offsets as kX520NameFields; only the two narrow alternatives differ, by their
// 64-character bound.
const AsnField kX520CommonNameFields[] = {
    VQA_FIELD(VQA_X520name, u.teletexString, kTeletex64, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.printableString, kPrintable64, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.universalString, kAsnUniversalStringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.utf8String, kAsnUtf8StringType, 0, 0, 0),
    VQA_FIELD(VQA_X520name, u.bmpString, kAsnBmpStringType, 0, 0, 0),
};

// ---- GeneralName ----
const AsnType kAnySequence = AsnOpenTypeOf("SEQUENCE", 0, kAsnTagSequence);
// An open type carrying the PDU number kPduName, so a directory name is tied to the Name PDU
// rather than to a descriptor in this file; kAnySequence, used for otherName, x400Address and
// ediPartyName, carries PDU number 0.
const AsnType kNameOpen = AsnOpenTypeOf("Name", kPduName, kAsnTagSequence);
// Alternatives carry context tags [0] to [8]. Only directoryName is explicit, because Name is a
// CHOICE and X.680 makes a tag on a CHOICE explicit; each other tag replaces its type's universal
// tag.
const AsnField kGeneralNameFields[] = {
    VQA_FIELD(VQA_GeneralName, u.otherName, kAnySequence, AsnCtxTag(0), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.rfc822Name, kAsnIa5StringType, AsnCtxTag(1), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.dNSName, kAsnIa5StringType, AsnCtxTag(2), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.x400Address, kAnySequence, AsnCtxTag(3), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.directoryName, kNameOpen, AsnCtxTag(4), kExp, 0),
    VQA_FIELD(VQA_GeneralName, u.ediPartyName, kAnySequence, AsnCtxTag(5), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.uniformResourceIdentifier, kAsnIa5StringType, AsnCtxTag(6), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.iPAddress, kAsnOctetStringType, AsnCtxTag(7), 0, 0),
    VQA_FIELD(VQA_GeneralName, u.registeredID, kAsnOidType, AsnCtxTag(8), 0, 0),
};
// The count 9 must match kGeneralNameFields; the last argument is the offset of the member that
// records which alternative is present.
const AsnType kGeneralName =
    AsnChoiceType("GeneralName", kGeneralNameFields, 9, sizeof(VQA_GeneralName),
                  offsetof(VQA_GeneralName, choice));

// ---- Extension values ----
const AsnField kAkiFields[] = {
    VQA_FIELD(VQA_AuthorityKeyIdentifier, keyIdentifier, kAsnOctetStringType, AsnCtxTag(0), kOpt,
              1),
    VQA_FIELD(VQA_AuthorityKeyIdentifier, authorityCertIssuer, kVqaGeneralNames, AsnCtxTag(1), kOpt,
              2),
    VQA_FIELD(VQA_AuthorityKeyIdentifier, authorityCertSerialNumber, kAsnHugeIntType, AsnCtxTag(2),
              kOpt, 4),
};

// qualifier is kept as ANY because its type depends on the value of policyQualifierId.
const AsnField kPolicyQualifierFields[] = {
    VQA_FIELD(VQA_PolicyQualifierInfo, policyQualifierId, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PolicyQualifierInfo, qualifier, kAsnAnyType, 0, 0, 0),
};
// Both fields are mandatory, so kAsnNoMask stands in for a mask offset; each type in this file
// built with kAsnNoMask likewise has only mandatory fields.
const AsnType kPolicyQualifierInfo = AsnSequenceType(
    "PolicyQualifierInfo", kPolicyQualifierFields, 2, sizeof(VQA_PolicyQualifierInfo), kAsnNoMask);
// Each list in this file passes 1 and 0 after its element type, and each is SIZE (1..MAX) in its
// standard.
const AsnType kPolicyQualifiers =
    AsnListType("PolicyQualifiers", AsnKind::SequenceOf, &kPolicyQualifierInfo, 1, 0);
const AsnField kPolicyInformationFields[] = {
    VQA_FIELD(VQA_PolicyInformation, policyIdentifier, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PolicyInformation, policyQualifiers, kPolicyQualifiers, 0, kOpt, 1),
};
// Has an optional field, so it passes the offset of its mask member, where bit 1 stands for
// policyQualifiers.
const AsnType kPolicyInformation =
    AsnSequenceType("PolicyInformation", kPolicyInformationFields, 2, sizeof(VQA_PolicyInformation),
                    offsetof(VQA_PolicyInformation, mask));

const AsnField kPolicyMappingFields[] = {
    VQA_FIELD(VQA_PolicyMapping, issuerDomainPolicy, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PolicyMapping, subjectDomainPolicy, kAsnOidType, 0, 0, 0),
};
const AsnType kPolicyMapping = AsnSequenceType("PolicyMapping", kPolicyMappingFields, 2,
                                               sizeof(VQA_PolicyMapping), kAsnNoMask);

// cA is BOOLEAN DEFAULT FALSE and pathLenConstraint an optional INTEGER; both are untagged, and
// their different universal tags let either one be left out.
const AsnField kBasicConstraintsFields[] = {
    VQA_FIELD(VQA_BasicConstraints, cA, kAsnBooleanType, 0, kDef, 1),
    VQA_FIELD(VQA_BasicConstraints, pathLenConstraint, kAsnInt32Type, 0, kOpt, 2),
};

// base is the untagged GeneralName CHOICE; minimum is [0] DEFAULT 0 with bit 1 and maximum is [1]
// OPTIONAL with bit 2.
const AsnField kGeneralSubtreeFields[] = {
    VQA_FIELD(VQA_GeneralSubtree, base, kGeneralName, 0, 0, 0),
    VQA_FIELD(VQA_GeneralSubtree, minimum, kAsnInt32Type, AsnCtxTag(0), kDef, 1),
    VQA_FIELD(VQA_GeneralSubtree, maximum, kAsnInt32Type, AsnCtxTag(1), kOpt, 2),
};
const AsnType kGeneralSubtree =
    AsnSequenceType("GeneralSubtree", kGeneralSubtreeFields, 3, sizeof(VQA_GeneralSubtree),
                    offsetof(VQA_GeneralSubtree, mask));
const AsnType kGeneralSubtrees =
    AsnListType("GeneralSubtrees", AsnKind::SequenceOf, &kGeneralSubtree, 1, 0);
// Both subtree lists are optional and context-tagged [0] and [1], with bits 1 and 2, so the schema
// accepts a NameConstraints holding neither.
const AsnField kNameConstraintsFields[] = {
    VQA_FIELD(VQA_NameConstraints, permittedSubtrees, kGeneralSubtrees, AsnCtxTag(0), kOpt, 1),
    VQA_FIELD(VQA_NameConstraints, excludedSubtrees, kGeneralSubtrees, AsnCtxTag(1), kOpt, 2),
};

// Both fields are optional, context-tagged [0] and [1] with bits 1 and 2, and use int32 storage.
const AsnField kPolicyConstraintsFields[] = {
    VQA_FIELD(VQA_PolicyConstraints, requireExplicitPolicy, kAsnInt32Type, AsnCtxTag(0), kOpt, 1),
    VQA_FIELD(VQA_PolicyConstraints, inhibitPolicyMapping, kAsnInt32Type, AsnCtxTag(1), kOpt, 2),
};

// A named-bit string with no tag or bounds of its own, built like kVqaKeyUsage; the IDP uses it
// for onlySomeReasons under tag [3].
const AsnType kReasonFlags =
    AsnSimpleType("ReasonFlags", AsnKind::BitString, sizeof(AsnBits), 0, 0, 0, kAsnTypeNamedBits);
// Each of the six fields is optional or defaulted, with bits 1 through 32, so any subset may be
// present; the four BOOLEANs are DEFAULT FALSE in RFC 5280.
const AsnField kIdpFields[] = {
    // A tagged CHOICE: explicitly tagged, kept as its own TLV.
    VQA_FIELD(VQA_IssuingDistributionPoint, distributionPoint, kAsnAnyType, AsnCtxTag(0), kOpt, 1),
    VQA_FIELD(VQA_IssuingDistributionPoint, onlyContainsUserCerts, kAsnBooleanType, AsnCtxTag(1),
              kDef, 2),
    VQA_FIELD(VQA_IssuingDistributionPoint, onlyContainsCACerts, kAsnBooleanType, AsnCtxTag(2),
              kDef, 4),
    VQA_FIELD(VQA_IssuingDistributionPoint, onlySomeReasons, kReasonFlags, AsnCtxTag(3), kOpt, 8),
    VQA_FIELD(VQA_IssuingDistributionPoint, indirectCRL, kAsnBooleanType, AsnCtxTag(4), kDef, 16),
    VQA_FIELD(VQA_IssuingDistributionPoint, onlyContainsAttributeCerts, kAsnBooleanType,
              AsnCtxTag(5), kDef, 32),
};

// ---- PKCS#1, PKCS#5, PKCS#8 ----
const AsnField kRsaPublicKeyFields[] = {
    VQA_FIELD(VQA_PKCS_1_RSAPublicKey, modulus, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_1_RSAPublicKey, publicExponent, kAsnHugeIntType, 0, 0, 0),
};

// One extra prime of a multi-prime key: three HugeInts, all mandatory.
const AsnField kOtherPrimeInfoFields[] = {
    VQA_FIELD(VQA_OtherPrimeInfo, prime, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_OtherPrimeInfo, exponent, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_OtherPrimeInfo, coefficient, kAsnHugeIntType, 0, 0, 0),
};
const AsnType kOtherPrimeInfo = AsnSequenceType("OtherPrimeInfo", kOtherPrimeInfoFields, 3,
                                                sizeof(VQA_OtherPrimeInfo), kAsnNoMask);
const AsnType kOtherPrimeInfos =
    AsnListType("OtherPrimeInfos", AsnKind::SequenceOf, &kOtherPrimeInfo, 1, 0);
// Nine mandatory fields, then otherPrimeInfos, optional with bit 1; version uses int32 storage
// while every key number uses HugeInt storage.
const AsnField kRsaPrivateKeyFields[] = {
    VQA_FIELD(VQA_RSAPrivateKey, version, kAsnInt32Type, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, modulus, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, publicExponent, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, privateExponent, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, prime1, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, prime2, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, exponent1, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, exponent2, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, coefficient, kAsnHugeIntType, 0, 0, 0),
    VQA_FIELD(VQA_RSAPrivateKey, otherPrimeInfos, kOtherPrimeInfos, 0, kOpt, 1),
};

// parameters is ANY and optional with bit 1, so an absent parameters field and an explicit NULL
// are different values, told apart by the mask bit.
const AsnField kAlgorithmIdentifierFields[] = {
    VQA_FIELD(VQA_PKCS_1_AlgorithmIdentifier, algorithm, kAsnOidType, 0, 0, 0),
    VQA_FIELD(VQA_PKCS_1_AlgorithmIdentifier, parameters, kAsnAnyType, 0, kOpt, 1),
};

// Both fields are mandatory; iterationCount uses int32 storage.
const AsnField kPbeParameterFields[] = {
    VQA_FIELD(VQA_PBEParameter, salt, kAsnOctetStringType, 0, 0, 0),
    VQA_FIELD(VQA_PBEParameter, iterationCount, kAsnInt32Type, 0, 0, 0),
};

// The algorithm identifier refers to the PKCS#1 AlgorithmIdentifier PDU by number, while the
// attribute SET carries PDU number 0.
const AsnType kAlgorithmOpen =
    AsnOpenTypeOf("AlgorithmIdentifier", kPduPkcs1AlgorithmIdentifier, kAsnTagSequence);
const AsnType kAttributesOpen = AsnOpenTypeOf("Attributes", 0, kAsnTagSet);
// attributes is [0] and optional with bit 1; the other three fields are mandatory.
const AsnField kPrivateKeyInfoFields[] = {
    VQA_FIELD(VQA_PrivateKeyInfo, version, kAsnInt32Type, 0, 0, 0),
    VQA_FIELD(VQA_PrivateKeyInfo, privateKeyAlgorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_PrivateKeyInfo, privateKey, kAsnOctetStringType, 0, 0, 0),
    VQA_FIELD(VQA_PrivateKeyInfo, attributes, kAttributesOpen, AsnCtxTag(0), kOpt, 1),
};

// Reuses kAlgorithmOpen, so both PKCS#8 structures refer to the same AlgorithmIdentifier PDU.
const AsnField kEncryptedPrivateKeyInfoFields[] = {
    VQA_FIELD(VQA_EncryptedPrivateKeyInfo, encryptionAlgorithm, kAlgorithmOpen, 0, 0, 0),
    VQA_FIELD(VQA_EncryptedPrivateKeyInfo, encryptedData, kAsnOctetStringType, 0, 0, 0),
};

} // namespace

const AsnType kVqaX520Name = AsnChoiceType("X520name", kX520NameFields, 5, sizeof(VQA_X520name),
                                           offsetof(VQA_X520name, choice));
// Built from kX520CommonNameFields, so its TeletexString and PrintableString alternatives are
// bounded to 64 characters.
const AsnType kVqaX520CommonName =
    AsnChoiceType("X520CommonName", kX520CommonNameFields, 5, sizeof(VQA_X520CommonName),
                  offsetof(VQA_X520name, choice));
// Storage is one byte more than the upper bound: 3 bytes for bounds 2 and 2 here, and 129 bytes
// for at most 128 in EmailAddress below.
const AsnType kVqaX520CountryName =
    AsnSimpleType("X520countryName", AsnKind::CharArray, 3, kAsnTagPrintableString, 2, 2);
const AsnType kVqaEmailAddress =
    AsnSimpleType("EmailAddress", AsnKind::CharArray, 129, kAsnTagIa5String, 0, 128);

// Defined outside the anonymous namespace because kAkiFields refers to it; its elements are the
// GeneralName CHOICE above.
const AsnType kVqaGeneralNames =
    AsnListType("GeneralNames", AsnKind::SequenceOf, &kGeneralName, 1, 0);
// Three optional fields with bits 1, 2 and 4, so the mask can record any combination, none
// included.
const AsnType kVqaAuthorityKeyIdentifier =
    AsnSequenceType("AuthorityKeyIdentifier", kAkiFields, 3, sizeof(VQA_AuthorityKeyIdentifier),
                    offsetof(VQA_AuthorityKeyIdentifier, mask));
const AsnType kVqaKeyUsage =
    AsnSimpleType("KeyUsage", AsnKind::BitString, sizeof(AsnBits), 0, 0, 0, kAsnTypeNamedBits);
// Lists of the file-local PolicyInformation and PolicyMapping sequences.
const AsnType kVqaCertificatePolicies =
    AsnListType("CertificatePolicies", AsnKind::SequenceOf, &kPolicyInformation, 1, 0);
const AsnType kVqaPolicyMappings =
    AsnListType("PolicyMappings", AsnKind::SequenceOf, &kPolicyMapping, 1, 0);
const AsnType kVqaBasicConstraints =
    AsnSequenceType("BasicConstraints", kBasicConstraintsFields, 2, sizeof(VQA_BasicConstraints),
                    offsetof(VQA_BasicConstraints, mask));
const AsnType kVqaNameConstraints =
    AsnSequenceType("NameConstraints", kNameConstraintsFields, 2, sizeof(VQA_NameConstraints),
                    offsetof(VQA_NameConstraints, mask));
const AsnType kVqaPolicyConstraints =
    AsnSequenceType("PolicyConstraints", kPolicyConstraintsFields, 2, sizeof(VQA_PolicyConstraints),
                    offsetof(VQA_PolicyConstraints, mask));
// A list of bare OIDs, using the shared OID type as its element.
const AsnType kVqaExtKeyUsage =
    AsnListType("ExtKeyUsageSyntax", AsnKind::SequenceOf, &kAsnOidType, 1, 0);
// The count 6 must match kIdpFields, whose bits run up to 32.
const AsnType kVqaIssuingDistributionPoint =
    AsnSequenceType("IssuingDistributionPoint", kIdpFields, 6, sizeof(VQA_IssuingDistributionPoint),
                    offsetof(VQA_IssuingDistributionPoint, mask));

const AsnType kVqaRsaPublicKey = AsnSequenceType("RSAPublicKey", kRsaPublicKeyFields, 2,
                                                 sizeof(VQA_PKCS_1_RSAPublicKey), kAsnNoMask);
// The count 10 must match kRsaPrivateKeyFields; the mask member carries bit 1 for otherPrimeInfos.
const AsnType kVqaRsaPrivateKey =
    AsnSequenceType("RSAPrivateKey", kRsaPrivateKeyFields, 10, sizeof(VQA_RSAPrivateKey),
                    offsetof(VQA_RSAPrivateKey, mask));
const AsnType kVqaPkcs1AlgorithmIdentifier = AsnSequenceType(
    "AlgorithmIdentifier", kAlgorithmIdentifierFields, 2, sizeof(VQA_PKCS_1_AlgorithmIdentifier),
    offsetof(VQA_PKCS_1_AlgorithmIdentifier, mask));
const AsnType kVqaPbeParameter =
    AsnSequenceType("PBEParameter", kPbeParameterFields, 2, sizeof(VQA_PBEParameter), kAsnNoMask);
// Extensible: a version 2 key (OneAsymmetricKey, RFC 5958) adds a public key after the attributes.
const AsnType kVqaPrivateKeyInfo =
    AsnSequenceType("PrivateKeyInfo", kPrivateKeyInfoFields, 4, sizeof(VQA_PrivateKeyInfo),
                    offsetof(VQA_PrivateKeyInfo, mask), kAsnTypeExtensible);
// Both fields are mandatory, hence kAsnNoMask.
const AsnType kVqaEncryptedPrivateKeyInfo =
    AsnSequenceType("EncryptedPrivateKeyInfo", kEncryptedPrivateKeyInfoFields, 2,
                    sizeof(VQA_EncryptedPrivateKeyInfo), kAsnNoMask);
