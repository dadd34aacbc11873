/*
 * Maps application-type numbers to display names for messages. Each category function subtracts
 * its range base and indexes a fixed table through Pick, which returns that category's "UNKNOWN
 * ..." text for any index outside the table. AppTypeName chooses the category by range (hundreds,
 * or 2000-2099 for string kinds) and passes the full number on. Every returned pointer is a string
 * literal with static lifetime, so callers never free it.
 */
#include "asn1/typenames.h"

namespace {

// The index is checked on both sides, so a number below the range base gives the fallback too. The
// count is passed separately from the table, so it must be changed with the table whenever a name
// is added. For example, AlgorithmName(107) gives index 7, which is "RSA", while
// AlgorithmName(111) gives index 11, which equals the count and yields "UNKNOWN algorithm".
const char* Pick(const char* const* names, int32_t count, int32_t index, const char* other) {
    return index >= 0 && index < count ? names[index] : other;
}

} // namespace

const char* AlgorithmName(int32_t n) {
    static const char* const kNames[] = {"SHA1",
                                         "PBE-SHA1-RC4-128",
                                         "PBE-SHA1-RC4-40",
                                         "PBE-SHA1-DES3-CBC",
                                         "PBE-SHA1-DES2-CBC",
                                         "PBE-SHA1-RC2-128-CBC",
                                         "PBE-SHA1-RC2-40-CBC",
                                         "RSA",
                                         "RSA-MD2",
                                         "RSA-MD5",
                                         "RSA-SHA1"};
    // 100 maps to "SHA1" and 110 to "RSA-SHA1". AppTypeName still routes 111-199 here, and those
    // numbers get the fallback text.
    return Pick(kNames, 11, n - 100, "UNKNOWN algorithm");
}

const char* ParametersName(int32_t n) {
    static const char* const kNames[] = {"none", "PBE"};
    return Pick(kNames, 2, n - 200, "UNKNOWN parameters");
}

const char* ContentTypeName(int32_t n) {
    static const char* const kNames[] = {"data",           "signed data",
                                         "enveloped data", "signed and enveloped data",
                                         "digested data",  "encrypted data"};
    return Pick(kNames, 6, n - 300, "UNKNOWN data type");
}

const char* BagTypeName(int32_t n) {
    static const char* const kNames[] = {
        "key bag",     "encrypted private key bag", "certificate bag",      "CRL bag",
        "secret bag",  "safe content bag",          "X509 certificate bag", "sdsi certificate bag",
        "X509 CRL bag"};
    // 400 maps to "key bag" and 408 to "X509 CRL bag".
    return Pick(kNames, 9, n - 400, "UNKNOWN bag type");
}

const char* AttributeName(int32_t n) {
    static const char* const kNames[] = {"name",
                                         "surname",
                                         "given name",
                                         "initials",
                                         "gen. qualifier",
                                         "common name",
                                         "locality name",
                                         "state or province name",
                                         "organization name",
                                         "organizational unit name",
                                         "title",
                                         "DN qualifier",
                                         "country name",
                                         "serial number",
                                         "pseudonym",
                                         "domain component",
                                         "email address",
                                         "friendly name",
                                         "local key id",
                                         "Microsoft CSP"};
    // 500 maps to "name", 517 to "friendly name" and 519 to the last entry.
    return Pick(kNames, 20, n - 500, "UNKNOWN attribute");
}

const char* ExtensionName(int32_t n) {
    static const char* const kNames[] = {"basic constraints", "key usage"};
    // Only 600 and 601 have names; 602-699 reach this function and get the fallback.
    return Pick(kNames, 2, n - 600, "UNKNOWN certificate extension");
}

const char* CertificateTypeName(int32_t n) {
    static const char* const kNames[] = {"X509 certificate", "SDSI certificate"};
    return Pick(kNames, 2, n - 700, "UNKNOWN certificate type");
}

const char* StringKindName(int32_t n) {
    static const char* const kNames[] = {
        "CHAR*",     "BMP",          "BMP ls", "TELETEX", "TELETEX ls", "PRINTABLE", "PRINTABLE ls",
        "UNIVERSAL", "UNIVERSAL ls", "DS1",    "DS2",     "DS3",        "DS4"};
    // The offsets line up with the kStringKind constants: 2000 is "CHAR*", 2001 "BMP", 2011 "DS3"
    // and 2012 "DS4".
    return Pick(kNames, 13, n - 2000, "UNKNOWN string type");
}

// A number outside every range (0, a negative number, 800-1999 or above 2099) gives "UNKNOWN
// type". A number inside a range but past its table gives that category's own fallback instead:
// 2050, for example, gives "UNKNOWN string type".
const char* AppTypeName(int32_t n) {
    if (n >= 100 && n <= 199)
        return AlgorithmName(n);
    if (n >= 200 && n <= 299)
        return ParametersName(n);
    if (n >= 300 && n <= 399)
        return ContentTypeName(n);
    if (n >= 400 && n <= 499)
        return BagTypeName(n);
    if (n >= 500 && n <= 599)
        return AttributeName(n);
    if (n >= 600 && n <= 699)
        return ExtensionName(n);
    if (n >= 700 && n <= 799)
        return CertificateTypeName(n);
    if (n >= 2000 && n <= 2099)
        return StringKindName(n);
    return "UNKNOWN type";
}
