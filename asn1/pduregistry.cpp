// The registry lookups and the services' tables.
#include "asn1/pduregistry.h"

#include <cstring>

#include "asn1/asnvalues.h"
#include "asn1/pkcs12pdus.h"
#include "asn1/pkcspdus.h"
#include "asn1/pkixextensions.h"
#include "asn1/stringpdus.h"
#include "asn1/vqout.h"
#include "runtime/checks.h"
#include "runtime/status.h"

namespace {

// Encoded OIDs of the rows, as DER content octets.
#define VYN_OID(name, ...)                                                                         \
    uint8_t name##_bytes[] = {__VA_ARGS__};                                                        \
    AsnEncodedOid name = {sizeof(name##_bytes), name##_bytes};

// Rows found only by PDU number or application type carry three zero octets.
// Those are also the valid encoding of 0.0.0.0, which a file may hold, so the
// OID lookups pass over placeholder rows instead of comparing them.
VYN_OID(kPlaceholder, 0x00, 0x00, 0x00)

VYN_OID(kInhibitAnyPolicy, 0x55, 0x1D, 0x36)
VYN_OID(kPolicyMappings, 0x55, 0x1D, 0x21)
VYN_OID(kPolicyConstraints, 0x55, 0x1D, 0x24)
VYN_OID(kCertPolicies, 0x55, 0x1D, 0x20)
VYN_OID(kNameConstraints, 0x55, 0x1D, 0x1E)
VYN_OID(kSubjectKeyId, 0x55, 0x1D, 0x0E)
VYN_OID(kAuthorityKeyId, 0x55, 0x1D, 0x23)
VYN_OID(kKeyUsage, 0x55, 0x1D, 0x0F)
VYN_OID(kBasicConstraints, 0x55, 0x1D, 0x13)
VYN_OID(kExtKeyUsage, 0x55, 0x1D, 0x25)
VYN_OID(kCertIssuer, 0x55, 0x1D, 0x1D)
VYN_OID(kIssuingDistPoint, 0x55, 0x1D, 0x1C)
VYN_OID(kCrlReason, 0x55, 0x1D, 0x15)

VYN_OID(kAtName, 0x55, 0x04, 0x29)
VYN_OID(kAtSurname, 0x55, 0x04, 0x04)
VYN_OID(kAtGivenName, 0x55, 0x04, 0x2A)
VYN_OID(kAtInitials, 0x55, 0x04, 0x2B)
VYN_OID(kAtGenerationQualifier, 0x55, 0x04, 0x2C)
VYN_OID(kAtCommonName, 0x55, 0x04, 0x03)
VYN_OID(kAtLocality, 0x55, 0x04, 0x07)
VYN_OID(kAtState, 0x55, 0x04, 0x08)
VYN_OID(kAtOrganization, 0x55, 0x04, 0x0A)
VYN_OID(kAtOrganizationalUnit, 0x55, 0x04, 0x0B)
VYN_OID(kAtTitle, 0x55, 0x04, 0x0C)
VYN_OID(kAtDnQualifier, 0x55, 0x04, 0x2E)
VYN_OID(kAtCountry, 0x55, 0x04, 0x06)
VYN_OID(kAtSerialNumber, 0x55, 0x04, 0x05)
VYN_OID(kAtPseudonym, 0x55, 0x04, 0x41)
VYN_OID(kAtDomainComponent, 0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19)
VYN_OID(kAtEmail, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01)

VYN_OID(kP7Data, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01)
VYN_OID(kP7EncryptedData, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06)
VYN_OID(kP7SignedData, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02)
VYN_OID(kP9FriendlyName, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14)
VYN_OID(kP9LocalKeyId, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15)
VYN_OID(kP12ShroudedKeyBag, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02)
VYN_OID(kP12CertBag, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03)

#undef VYN_OID

} // namespace

// The seventeen name-attribute rows shared by the certificate and CRL tables.
// Each carries the PDU number its value is decoded with (that of the class its
// factory makes): 55 X520name, 56 X520CommonName, 63 two-character
// PrintableString, 67 IA5String.
#define VYN_NAME_ATTRIBUTE_ROWS                                                                    \
    {"", &kAtName, 0, 55, 500, &CBaseStringDS3::Create},                                           \
        {"", &kAtSurname, 0, 55, 501, &CBaseStringDS3::Create},                                    \
        {"", &kAtGivenName, 0, 55, 502, &CBaseStringDS3::Create},                                  \
        {"", &kAtInitials, 0, 55, 503, &CBaseStringDS3::Create},                                   \
        {"", &kAtGenerationQualifier, 0, 55, 504, &CBaseStringDS3::Create},                        \
        {"", &kAtCommonName, 0, 56, 505, &CBaseStringDS4::Create},                                 \
        {"", &kAtLocality, 0, 56, 506, &CBaseStringDS4::Create},                                   \
        {"", &kAtState, 0, 56, 507, &CBaseStringDS4::Create},                                      \
        {"", &kAtOrganization, 0, 56, 508, &CBaseStringDS4::Create},                               \
        {"", &kAtOrganizationalUnit, 0, 56, 509, &CBaseStringDS4::Create},                         \
        {"", &kAtTitle, 0, 56, 510, &CBaseStringDS4::Create},                                      \
        {"", &kAtDnQualifier, 0, 63, 511, &CBaseStringTabChar::Create},                            \
        {"", &kAtCountry, 0, 63, 512, &CBaseStringTabChar::Create},                                \
        {"", &kAtSerialNumber, 0, 63, 513, &CBaseStringTabChar::Create},                           \
        {"", &kAtPseudonym, 0, 56, 514, &CBaseStringDS4::Create},                                  \
        {"", &kAtDomainComponent, 0, 67, 515, &CBaseStringIA5::Create}, {                          \
        "", &kAtEmail, 0, 67, 516, &CBaseStringIA5::Create                                         \
    }

// Three content-type rows spliced into both the PKCS#12 and PKCS#7 tables, so a content OID
// resolves to the same PDU number, application type and factory in either service.
#define VYN_CONTENT_TYPE_ROWS                                                                      \
    {"", &kP7Data, 0, 211, 300, &CP7Data::Create},                                                 \
        {"", &kP7EncryptedData, 0, 227, 305, &CP7EncryptedData::Create}, {                         \
        "", &kP7SignedData, 0, 212, 301, &CP7SignedData::Create                                    \
    }

// Ten extension rows, then the shared name-attribute rows, then the terminator whose null OID ends
// every lookup walk. Within a table the first matching row wins, so a later row with a duplicate
// OID, PDU number or application type is never returned.
PduRegistryRow g_certificatePduTable[] = {
    {"", &kInhibitAnyPolicy, 0, 167, 609, &CPKIXExtnInhibitAnyPolicy::Create},
    {"", &kPolicyMappings, 0, 146, 608, &CPKIXExtnPolicyMappings::Create},
    {"", &kPolicyConstraints, 0, 159, 607, &CPKIXExtnPolicyConstraints::Create},
    {"", &kCertPolicies, 0, 137, 606, &CPKIXExtnCertPolicies::Create},
    {"", &kNameConstraints, 0, 155, 605, &CPKIXExtnNameConstraints::Create},
    {"", &kSubjectKeyId, 0, 133, 603, &CPKIXExtnSubjectKeyIdentifier::Create},
    {"", &kAuthorityKeyId, 0, 132, 602, &CPKIXExtnAuthorityKeyIdentifier::Create},
    {"", &kKeyUsage, 0, 135, 601, &CPKIXExtnKeyUsage::Create},
    {"", &kBasicConstraints, 0, 154, 600, &CPKIXExtnBasicConstraints::Create},
    {"", &kExtKeyUsage, 0, 165, 604, &CPKIXExtnExtendedKeyUsage::Create},
    VYN_NAME_ATTRIBUTE_ROWS,
    {nullptr, nullptr, 0, 0, 0, nullptr},
};

// Same layout as the certificate table, with the three CRL extension rows in front; the name
// attributes resolve to the same PDU numbers and application types in both.
PduRegistryRow g_crlPduTable[] = {
    {"", &kCertIssuer, 0, 176, 613, &CPKIXExtnCertIssuer::Create},
    {"", &kIssuingDistPoint, 0, 173, 611, &CPKIXExtnIssuingDistPoint::Create},
    {"", &kCrlReason, 0, 175, 612, &CPKIXExtnCRLReason::Create},
    VYN_NAME_ATTRIBUTE_ROWS,
    {nullptr, nullptr, 0, 0, 0, nullptr},
};

// Mixes all three row kinds. The kPlaceholder rows are found only by PDU number or application
// type. The text row has a null oid here, and FindRow stops at the first null oid, so it and every
// row after it become searchable only once OpenAsnContext has put a converted OID in place. PDU
// 412 appears twice: FindRowByPdu(ctx, 412) returns the friendly-name row, so the answer is 517
// and never 519. FindRowByAppType(ctx, 0) returns the 244 row.
PduRegistryRow g_pkcs12PduTable[] = {
    {"", &kPlaceholder, 0, 197, 201, &CP5PbeParameters::Create},
    VYN_CONTENT_TYPE_ROWS,
    {"", &kP9FriendlyName, 0, 412, 517, &CP9FriendlyName::Create},
    {"", &kP9LocalKeyId, 0, 413, 518, &CP9LocalKeyId::Create},
    {"1.3.6.1.4.1.311.17.1", nullptr, 0, 412, 519, &CP9MicrosoftCSP::Create},
    {"", &kPlaceholder, 0, 244, 0, &CP12AuthenticatedSafe::Create},
    {"", &kPlaceholder, 0, 245, 0, &CP12SafeContents::Create},
    {"", &kP12ShroudedKeyBag, 0, 232, 401, &CP8EncryptedPrivateKeyInfo::Create},
    {"", &kP12CertBag, 0, 249, 402, &CP12CertBag::Create},
    {nullptr, nullptr, 0, 0, 0, nullptr},
};

// Only the content-type rows, so a PKCS#7 context resolves data, encrypted-data and signed-data
// contents and nothing else.
PduRegistryRow g_pkcs7PduTable[] = {
    VYN_CONTENT_TYPE_ROWS,
    {nullptr, nullptr, 0, 0, 0, nullptr},
};

// Holds only the terminator, so every lookup against it misses at once and each Create function
// logs its "No PDU found" message and returns E_NOTIMPL.
PduRegistryRow g_emptyPduTable[] = {
    {nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef VYN_NAME_ATTRIBUTE_ROWS
#undef VYN_CONTENT_TYPE_ROWS

namespace {

PduRegistryRow* Rows(AsnContext* ctx) {
    VQ_RUNTIME_CHECK(ctx != nullptr);
    // The ternary keeps a null context from being dereferenced if the runtime check lets execution
    // continue, which turns every lookup into a miss.
    return ctx ? ctx->rows : nullptr;
}

// Walks the rows that can be searched: up to the first without an OID.
template <typename Match> PduRegistryRow* FindRow(AsnContext* ctx, Match match) {
    // The null-row test covers a null context; the loop ends at the first row with a null oid,
    // which is the terminator or a text row not yet converted.
    for (PduRegistryRow* row = Rows(ctx); row && row->oid; ++row)
        if (match(row))
            return row;
    return nullptr;
}

// Writes to the trace output only when one is given; a null out silences the report without
// changing the HRESULT the caller gets.
void Say(CVQOut* out, const WCHAR* format, ...) {
    if (!out)
        return;
    va_list args;
    va_start(args, format);
    out->VPrintf(format, args);
    va_end(args);
}

// Shared tail of the three Create functions: builds the object through the row's factory and
// reports the row's application type only on success.
HRESULT MakeFromRow(PduRegistryRow* row, CVQOut* out, iVQPdu** object, int32_t* apptype) {
    // A row can be found yet lack a factory; callers cannot tell this from a failed lookup by the
    // return value, since both give E_NOTIMPL, only by the message.
    if (!row->factory) {
        Say(out, L"No implemented object for PDU=%u", static_cast<unsigned>(row->pdu));
        return E_NOTIMPL;
    }
    // The factory receives the row's application type, so one class can serve several rows, as
    // CBaseStringDS4::Create does for seven name-attribute rows.
    HRESULT hr = row->factory(out, row->apptype, object);
    // A factory failure is returned unchanged and leaves *apptype as the caller set it.
    if (FAILED(hr))
        return hr;
    // apptype is optional; CreatePduByAppType passes null because its caller already holds the
    // value.
    if (apptype)
        *apptype = row->apptype;
    return S_OK;
}

} // namespace

PduRegistryRow* FindRowByOid(AsnContext* ctx, const OidValue* oid) {
    // Returns before the context is touched, so a null OID never reaches the context check in
    // Rows.
    if (!oid)
        return nullptr;
    return FindRow(ctx, [oid](const PduRegistryRow* row) {
        return row->oid != &kPlaceholder && OidEquals(oid, row->oid) != 0;
    });
}

// Placeholder rows are included here, and the first row with the number wins; see the duplicate
// 412 in the PKCS#12 table.
PduRegistryRow* FindRowByPdu(AsnContext* ctx, int32_t pdu) {
    return FindRow(ctx, [pdu](const PduRegistryRow* row) { return row->pdu == pdu; });
}

// A query for 0 can land on a row that declares no application type, such as the 244 row in the
// PKCS#12 table.
PduRegistryRow* FindRowByAppType(AsnContext* ctx, int32_t apptype) {
    return FindRow(ctx, [apptype](const PduRegistryRow* row) { return row->apptype == apptype; });
}

// 0 stands both for an unknown OID and for a row whose application type is 0; callers cannot tell
// the two apart from this value.
int32_t AppTypeOfOid(AsnContext* ctx, const OidValue* oid) {
    PduRegistryRow* row = FindRowByOid(ctx, oid);
    return row ? row->apptype : 0;
}

int32_t AppTypeOfPdu(AsnContext* ctx, int32_t pdu) {
    PduRegistryRow* row = FindRowByPdu(ctx, pdu);
    return row ? row->apptype : 0;
}

HRESULT CreatePduByOid(AsnContext* ctx, const OidValue* oid, CVQOut* out, iVQPdu** object,
                       int32_t* apptype) {
    // Even past the check, a null OID is handled: FindRowByOid returns null, the message prints an
    // empty OID, and the result is E_NOTIMPL.
    VQ_RUNTIME_CHECK(oid != nullptr);
    PduRegistryRow* row = FindRowByOid(ctx, oid);
    if (!row) {
        // An OidValue may lack its dotted text, in which case the angle brackets enclose an empty
        // string.
        Say(out, L"No PDU found for OID=<%ls>", oid && oid->dotted ? oid->dotted : L"");
        return E_NOTIMPL;
    }
    return MakeFromRow(row, out, object, apptype);
}

// For values whose meaning is already known; the first row with that application type decides
// which factory runs.
HRESULT CreatePduByAppType(AsnContext* ctx, int32_t apptype, CVQOut* out, iVQPdu** object) {
    PduRegistryRow* row = FindRowByAppType(ctx, apptype);
    if (!row) {
        Say(out, L"No PDU found for apptype=%u", static_cast<unsigned>(apptype));
        return E_NOTIMPL;
    }
    return MakeFromRow(row, out, object, nullptr);
}

// Example: with a PKCS#12 context and pdu 412, the friendly-name row is found,
// CP9FriendlyName::Create runs with 517, and *apptype becomes 517.
HRESULT CreatePduByNumber(AsnContext* ctx, int32_t pdu, CVQOut* out, iVQPdu** object,
                          int32_t* apptype) {
    PduRegistryRow* row = FindRowByPdu(ctx, pdu);
    if (!row) {
        Say(out, L"No PDU found for PDU=%u", static_cast<unsigned>(pdu));
        return E_NOTIMPL;
    }
    return MakeFromRow(row, out, object, apptype);
}
