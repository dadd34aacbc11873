// The compiled type list: every ASN.1 type of the system by its PDU
// number. Each PDU type is one AsnType table (internal/asnruntime.h,
// pdutables.cpp) and one entry here.
#include "asn1/asncontext.h"
#include "asn1/internal/asnruntime.h"
#include "asn1/internal/pdutypes.h"

namespace {

// A NULL type whose value size is that of one char. It is made here rather than taken from the
// shared type tables, and is registered below as kPduAlgNull.
const AsnType kNullParameters = AsnSimpleType("NULL", AsnKind::Null, sizeof(char));

// Each entry pairs a PDU number with the type table that codes it. One table may serve several
// numbers: the octet-string type backs kPduKeyIdentifier, kPduLocalKeyId, kPduData and
// kPduX509Binary, and kVqaPkcs1AlgorithmIdentifier backs both algorithm-identifier numbers, so
// those numbers share one value layout. A new PDU type needs its table and one line here.
const AsnPduEntry kVynAsnEntries[] = {
    {kPduX520Name, &kVqaX520Name},
    {kPduX520CommonName, &kVqaX520CommonName},
    {kPduX520CountryName, &kVqaX520CountryName},
    {kPduEmailAddress, &kVqaEmailAddress},
    {kPduName, &kVqaName},
    {kPduRdn, &kVqaRdn},
    {kPduCertificate, &kVqaCertificate},
    {kPduTbsCertificate, &kVqaTbsCertificate},
    {kPduCertificateList, &kVqaCertificateList},
    {kPduTbsCertList, &kVqaTbsCertList},
    {kPduRevokedCertificate, &kVqaRevokedCertificate},
    {kPduSerialNumber, &kAsnHugeIntType},
    {kPduValidity, &kVqaValidity},
    {kPduUniqueId, &kAsnBitStringType},
    {kPduSubjectPublicKeyInfo, &kVqaSubjectPublicKeyInfo},
    {kPduExtensions, &kVqaExtensions},
    {kPduExtension, &kVqaExtension},
    {kPduAlgorithmIdentifier, &kVqaPkcs1AlgorithmIdentifier},
    {kPduAuthorityKeyIdentifier, &kVqaAuthorityKeyIdentifier},
    {kPduKeyIdentifier, &kAsnOctetStringType},
    {kPduKeyUsage, &kVqaKeyUsage},
    {kPduCertificatePolicies, &kVqaCertificatePolicies},
    {kPduPolicyMappings, &kVqaPolicyMappings},
    {kPduBasicConstraints, &kVqaBasicConstraints},
    {kPduNameConstraints, &kVqaNameConstraints},
    {kPduPolicyConstraints, &kVqaPolicyConstraints},
    {kPduExtKeyUsage, &kVqaExtKeyUsage},
    {kPduInhibitAnyPolicy, &kAsnInt32Type},
    {kPduIssuingDistributionPoint, &kVqaIssuingDistributionPoint},
    {kPduCrlReason, &kAsnEnumeratedType},
    {kPduCertificateIssuer, &kVqaGeneralNames},
    {kPduAlgNull, &kNullParameters},
    {kPduRsaPublicKey, &kVqaRsaPublicKey},
    {kPduRsaPrivateKey, &kVqaRsaPrivateKey},
    {kPduPbeParameter, &kVqaPbeParameter},
    {kPduPrivateKeyInfo, &kVqaPrivateKeyInfo},
    {kPduEncryptedPrivateKeyInfo, &kVqaEncryptedPrivateKeyInfo},
    {kPduPkcs1AlgorithmIdentifier, &kVqaPkcs1AlgorithmIdentifier},
    {kPduLocalKeyId, &kAsnOctetStringType},
    {kPduContentInfo, &kVqaContentInfo},
    {kPduData, &kAsnOctetStringType},
    {kPduSignedData, &kVqaSignedData},
    {kPduDigestInfo, &kVqaDigestInfo},
    {kPduEncryptedContentInfo, &kVqaEncryptedContentInfo},
    {kPduEncryptedData, &kVqaEncryptedData},
    {kPduPfx, &kVqaPfx},
    {kPduAuthenticatedSafe, &kVqaAuthenticatedSafe},
    {kPduSafeContents, &kVqaSafeContents},
    {kPduSafeBag, &kVqaSafeBag},
    {kPduCertBag, &kVqaCertBag},
    {kPduPkcs12Attribute, &kVqaPkcs12Attribute},
    {kPduBmpString, &kAsnBmpStringType},
    {kPduX509Binary, &kAsnOctetStringType},
    {kPduLenientString, &kVqaLenientString},
};

// The count comes from the array's size, so adding or removing an entry needs no further edit; it
// is 54 here.
const AsnSpec kVynAsnSpec = {kVynAsnEntries, sizeof(kVynAsnEntries) / sizeof(kVynAsnEntries[0])};

} // namespace

// Returns the address of the one constant specification, so every context opened with it shares
// the same tables and nothing is built or freed per call.
const AsnSpec* VynAsnSpecification() {
    return &kVynAsnSpec;
}
