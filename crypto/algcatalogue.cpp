/*
 * Maps the numeric cipher, scheme and hash ids kept in stored records to core mechanism words, key
 * families, key types, PKCS #11 RSA mechanisms and display-name messages, and picks the cipher id
 * and key size that policy asks for. Cipher ids come from one table, kCipherRows, in which each
 * row is a cipher and each column a mode. A lookup finds the id's cell, then checks that column
 * against the mask the caller passed. Policy choice reads the algorithm, key-size and mode
 * settings, turns them into a row and column, and asks the service's IVQCA2 interface for the key
 * length before it writes any output. OAEP and PSS parameter blocks come from calloc and pass to
 * the caller.
 */
#include "crypto/algcatalogue.h"

#include <cstdlib>

#include "config/settings.h"
#include "crypto/ids.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"

namespace {

// ---- Cipher ids ----

// The modes a cipher id can stand for, one column each.
enum Column { kEcb, kCbc, kPad, kStream, kCts, kSector, kKwp, kXts, kGcm, kXtsWrap, kColumnCount };

// Indexed by Column. CipherMechanism joins the entry with the row's algorithm through
// CryptoMechanism, so column kPad of the AES row gives the AES CBC_PAD mechanism.
constexpr uint32_t kColumnMode[kColumnCount] = {
    CRYPTO_MODE_ECB,     CRYPTO_MODE_CBC,     CRYPTO_MODE_CBC_PAD, CRYPTO_MODE_CBC_STREAM,
    CRYPTO_MODE_CBC_CTS, CRYPTO_MODE_SECTOR,  CRYPTO_MODE_KWP,     CRYPTO_MODE_XTS,
    CRYPTO_MODE_GCM,     CRYPTO_MODE_XTS_WRAP};

// Which columns each lookup accepts.
constexpr bool kDataColumn[kColumnCount] = {true, true,  true, true, true,
                                            true, false, true, true, false};
// Data lookups take every column except KWP and XTS-wrap. Wrap lookups take ECB, the three CBC
// columns, CTS, KWP and XTS-wrap. So id 109 (AES, XTS column) is a data id only, and 108 (AES, KWP
// column) is a wrap id only.
constexpr bool kWrapColumn[kColumnCount] = {true,  true, true,  true,  true,
                                            false, true, false, false, true};
// Columns that belong to the single-key family; XTS belongs to the double one.
constexpr bool kFamilyColumn[kColumnCount] = {false, false, true,  true, true,
                                              true,  false, false, true, false};

// Each nonzero id in the table appears in one cell only, so the first match FindCipherId finds is
// the only one.
struct CipherRow {
    uint32_t algorithm;         // core algorithm id
    uint32_t family;            // single-key family
    uint32_t doubleFamily;      // 0: the cipher has no XTS form
    uint32_t policyValue;       // EncryptionAlgorithm value; 0: not selectable
    uint16_t ids[kColumnCount]; // 0: no id for that mode
};

// Stored in containers and access files: never renumber.
constexpr CipherRow kCipherRows[] = {
    {CRYPTO_ALG_AES,
     kFamilyAes,
     kFamilyAesDouble,
     1,
     {100, 101, 102, 103, 104, 107, 108, 109, 114, 161}},
    {CRYPTO_ALG_DES, kFamilyDes, 0, 0, {110, 111, 112, 113, 0, 0, 0, 0, 0, 0}},
    {CRYPTO_ALG_RC2, kFamilyRc2, 0, 0, {120, 121, 122, 123, 0, 0, 0, 0, 0, 0}},
    {CRYPTO_ALG_SYMEXT,
     kFamilySymExt,
     kFamilySymExtDouble,
     5,
     {140, 141, 142, 143, 144, 147, 148, 149, 150, 162}},
    {CRYPTO_ALG_SEED,
     kFamilySeed,
     kFamilySeedDouble,
     10,
     {270, 271, 272, 273, 274, 275, 276, 277, 278, 279}},
    {CRYPTO_ALG_ARIA,
     kFamilyAria,
     kFamilyAriaDouble,
     11,
     {280, 281, 282, 283, 284, 285, 286, 287, 288, 289}},
    {CRYPTO_ALG_MKV128,
     kFamilyMkv128,
     kFamilyMkv128Double,
     12,
     {290, 291, 292, 293, 294, 295, 296, 297, 298, 299}},
};

// RC4 has one id and no row: a stream cipher has no block modes.
constexpr uint32_t kRc4Id = 130;
constexpr uint32_t kRc4Mechanism = CryptoMechanism(CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4);

// Zero is turned away first because it marks empty cells, and without this check it would match
// the DES row's first empty column. Otherwise the scan is linear over every row and column. For
// example, 283 is found in the ARIA row under kStream.
bool FindCipherId(uint32_t id, const CipherRow** row, Column* column) {
    if (id == 0)
        return false;
    for (const CipherRow& candidate : kCipherRows)
        for (int c = 0; c < kColumnCount; ++c)
            if (candidate.ids[c] == id) {
                *row = &candidate;
                *column = static_cast<Column>(c);
                return true;
            }
    return false;
}

// RC4 is answered before the table and passes either mask. Other ids need a cell whose column the
// mask accepts. For example, id 102 with kDataColumn gives the AES CBC_PAD mechanism, while id 108
// with kDataColumn gives E_VQ_CRYPTO_MECH_INVALID. On failure *mechanism is left unwritten.
HRESULT CipherMechanism(uint32_t id, const bool (&accepted)[kColumnCount], uint32_t* mechanism) {
    if (mechanism == nullptr)
        return E_INVALIDARG;
    if (id == kRc4Id) {
        *mechanism = kRc4Mechanism;
        return S_OK;
    }
    const CipherRow* row;
    Column column;
    if (!FindCipherId(id, &row, &column) || !accepted[column])
        return E_VQ_CRYPTO_MECH_INVALID;
    *mechanism = CryptoMechanism(kColumnMode[column], row->algorithm);
    return S_OK;
}

// The selectable row whose single or double family is family.
const CipherRow* SelectableRowOfFamily(uint32_t family, bool* isDouble) {
    // Rows with policyValue 0 (DES and RC2) are skipped, so their families give null. *isDouble
    // tells the caller whether family matched the row's XTS family, and it is written only when a
    // row is found.
    for (const CipherRow& row : kCipherRows) {
        if (row.policyValue == 0)
            continue;
        if (row.family == family || row.doubleFamily == family) {
            *isDouble = row.doubleFamily == family;
            return &row;
        }
    }
    return nullptr;
}

// The nonzero test keeps a policy value of 0 from selecting DES or RC2. For example, 10 gives the
// SEED row and 3 gives null.
const CipherRow* RowOfPolicyValue(uint32_t value) {
    for (const CipherRow& row : kCipherRows)
        if (row.policyValue != 0 && row.policyValue == value)
            return &row;
    return nullptr;
}

// ---- Families and key types ----

struct FamilyKeyType {
    uint32_t family;
    uint32_t keyType;
};
// Read in both directions. Each family and each key type appears once, so GetFamilyKeyType and
// GetKeyTypeFamily undo each other. Double families carry the single type with
// CRYPTO_KEYFLAG_DOUBLE set.
constexpr FamilyKeyType kFamilyKeyTypes[] = {
    {kFamilyAes, CRYPTO_KEYTYPE_AES},
    {kFamilyDes, CRYPTO_KEYTYPE_DES},
    {kFamilyRc2, CRYPTO_KEYTYPE_RC2},
    {kFamilyRc4, CRYPTO_KEYTYPE_RC4},
    {kFamilySymExt, CRYPTO_KEYTYPE_SYMEXT},
    {kFamilyAesDouble, CRYPTO_KEYTYPE_AES | CRYPTO_KEYFLAG_DOUBLE},
    {kFamilySymExtDouble, CRYPTO_KEYTYPE_SYMEXT | CRYPTO_KEYFLAG_DOUBLE},
    {kFamilySeed, CRYPTO_KEYTYPE_SEED},
    {kFamilyAria, CRYPTO_KEYTYPE_ARIA},
    {kFamilySeedDouble, CRYPTO_KEYTYPE_SEED | CRYPTO_KEYFLAG_DOUBLE},
    {kFamilyAriaDouble, CRYPTO_KEYTYPE_ARIA | CRYPTO_KEYFLAG_DOUBLE},
    {kFamilyMkv128, CRYPTO_KEYTYPE_MKV128},
    {kFamilyMkv128Double, CRYPTO_KEYTYPE_MKV128 | CRYPTO_KEYFLAG_DOUBLE},
};

// Key types of the block ciphers that SplitDoubleKeyType knows; all but DES
// also have a double form.
constexpr uint32_t kSplittableTypes[] = {CRYPTO_KEYTYPE_AES,    CRYPTO_KEYTYPE_DES,
                                         CRYPTO_KEYTYPE_SYMEXT, CRYPTO_KEYTYPE_SEED,
                                         CRYPTO_KEYTYPE_ARIA,   CRYPTO_KEYTYPE_MKV128};

// ---- Scheme tables ----

struct IdMechanism {
    uint32_t id;
    uint32_t mechanism;
};

constexpr uint32_t Pbe(uint32_t hash) {
    return CryptoMechanism(CRYPTO_MODE_PBE, hash);
}
constexpr uint32_t Pba(uint32_t hash) {
    return CryptoMechanism(CRYPTO_MODE_PBA, hash);
}
constexpr uint32_t Pbkdf2(uint32_t hash) {
    return CryptoMechanism(CRYPTO_MODE_PBKDF2, hash);
}
constexpr uint32_t Hmac(uint32_t hash) {
    return CryptoMechanism(CRYPTO_MODE_HMAC, hash);
}

// Ids 41 to 43 also appear in the PBA table and map to the same PBKDF2 mechanisms in both tables.
constexpr IdMechanism kPbeMechanisms[] = {
    {10, Pbe(CRYPTO_ALG_MD5)},       {11, Pbe(CRYPTO_ALG_SHA1)},    {12, Pbe(CRYPTO_ALG_SHA256)},
    {13, Pbe(CRYPTO_ALG_SHA512)},    {41, Pbkdf2(CRYPTO_ALG_SHA1)}, {42, Pbkdf2(CRYPTO_ALG_SHA256)},
    {43, Pbkdf2(CRYPTO_ALG_SHA512)},
};
constexpr IdMechanism kPbaMechanisms[] = {
    {20, Pba(CRYPTO_ALG_MD5)},       {21, Pba(CRYPTO_ALG_SHA1)},    {22, Pba(CRYPTO_ALG_SHA256)},
    {23, Pba(CRYPTO_ALG_SHA512)},    {41, Pbkdf2(CRYPTO_ALG_SHA1)}, {42, Pbkdf2(CRYPTO_ALG_SHA256)},
    {43, Pbkdf2(CRYPTO_ALG_SHA512)},
};
// Ids 31 to 33 and 51 to 53 give the same three HMAC mechanisms pairwise.
constexpr IdMechanism kHmacMechanisms[] = {
    {31, Hmac(CRYPTO_ALG_SHA1)}, {32, Hmac(CRYPTO_ALG_SHA256)}, {33, Hmac(CRYPTO_ALG_SHA512)},
    {51, Hmac(CRYPTO_ALG_SHA1)}, {52, Hmac(CRYPTO_ALG_SHA256)}, {53, Hmac(CRYPTO_ALG_SHA512)},
};
// Older records hold AES and DES mechanism words where an id belongs.
constexpr IdMechanism kLegacyMechanismIds[] = {
    {100, CryptoMechanism(CRYPTO_MODE_ECB, CRYPTO_ALG_AES)},
    {101, CryptoMechanism(CRYPTO_MODE_CBC, CRYPTO_ALG_AES)},
    {102, CryptoMechanism(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES)},
    {103, CryptoMechanism(CRYPTO_MODE_CBC_STREAM, CRYPTO_ALG_AES)},
    {104, CryptoMechanism(CRYPTO_MODE_SECTOR, CRYPTO_ALG_AES)},
    {104, CryptoMechanism(CRYPTO_MODE_CBC_CTS, CRYPTO_ALG_AES)},
    {110, CryptoMechanism(CRYPTO_MODE_ECB, CRYPTO_ALG_DES)},
    {111, CryptoMechanism(CRYPTO_MODE_CBC, CRYPTO_ALG_DES)},
    {112, CryptoMechanism(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_DES)},
    {113, CryptoMechanism(CRYPTO_MODE_CBC_STREAM, CRYPTO_ALG_DES)},
};

// Returns the first entry whose id matches. On a miss it returns E_VQ_CRYPTO_MECH_INVALID and
// leaves *mechanism unwritten.
template <size_t N>
HRESULT LookUpMechanism(const IdMechanism (&table)[N], uint32_t id, uint32_t* mechanism) {
    if (mechanism == nullptr)
        return E_INVALIDARG;
    for (const IdMechanism& entry : table)
        if (entry.id == id) {
            *mechanism = entry.mechanism;
            return S_OK;
        }
    return E_VQ_CRYPTO_MECH_INVALID;
}

// Per hash index 1..4: core hash id, PKCS #11 PKCS #1 v1.5 signature
// mechanism, PSS signature mechanism (0: none), hash mechanism, MGF, digest size.
struct HashIndexRow {
    uint32_t hashId;
    uint64_t p11Pkcs1;
    uint64_t p11Pss;
    uint64_t p11Hash;
    uint64_t p11Mgf;
    uint64_t digestSize;
};
// The MD5 row has zero PSS, hash and MGF entries. PSS signing therefore refuses index 1, and the
// OAEP schemes name only the other rows.
constexpr HashIndexRow kHashIndexRows[] = {
    {CRYPTO_ALG_MD5, kP11MechMd5RsaPkcs, 0, 0, 0, 16},
    {CRYPTO_ALG_SHA1, kP11MechSha1RsaPkcs, kP11MechSha1RsaPkcsPss, kP11MechSha1, kP11MgfSha1, 20},
    {CRYPTO_ALG_SHA256, kP11MechSha256RsaPkcs, kP11MechSha256RsaPkcsPss, kP11MechSha256,
     kP11MgfSha256, 32},
    {CRYPTO_ALG_SHA512, kP11MechSha512RsaPkcs, kP11MechSha512RsaPkcsPss, kP11MechSha512,
     kP11MgfSha512, 64},
};

// Hash indexes are 1-based: 1 is MD5 and 4 is SHA-512. Zero and values above 4 give null.
const HashIndexRow* HashRow(uint32_t hashIndex) {
    if (hashIndex < 1 || hashIndex > 4)
        return nullptr;
    return &kHashIndexRows[hashIndex - 1];
}

// ---- Display names ----

struct NameRange {
    uint16_t first;
    uint16_t last;
    uint32_t firstMessage;
};
// The ranges are ascending and do not overlap. Ids within a range take consecutive messages from
// firstMessage on.
constexpr NameRange kNameRanges[] = {
    {1, 1, 0xB0006},     {2, 5, 0xB0037},     {10, 13, 0xB0007},   {20, 23, 0xB000B},
    {30, 33, 0xB000F},   {41, 43, 0xB0013},   {51, 53, 0xB0016},   {100, 104, 0xB0019},
    {107, 107, 0xB0033}, {108, 108, 0xB0020}, {109, 109, 0xB001E}, {110, 113, 0xB0022},
    {114, 114, 0xB0021}, {120, 123, 0xB0026}, {130, 130, 0xB0031}, {140, 144, 0xB002A},
    {147, 147, 0xB0034}, {148, 148, 0xB002F}, {149, 149, 0xB0035}, {150, 150, 0xB0030},
    {160, 160, 0xB0032}, {161, 161, 0xB001F}, {162, 162, 0xB0036}, {163, 163, 0xB0042},
    {164, 164, 0xB004C}, {165, 165, 0xB0056}, {166, 166, 0xB0060}, {200, 205, 0xB003B},
    {206, 206, 0xB0043}, {207, 207, 0xB0041}, {208, 208, 0xB0044}, {220, 225, 0xB0045},
    {226, 226, 0xB004D}, {227, 227, 0xB004B}, {228, 228, 0xB004E}, {240, 245, 0xB004F},
    {246, 246, 0xB0057}, {247, 247, 0xB0055}, {248, 248, 0xB0058}, {260, 265, 0xB0059},
    {266, 266, 0xB0061}, {267, 267, 0xB005F}, {268, 268, 0xB0062}, {270, 277, 0xB0064},
    {278, 278, 0xB006D}, {279, 279, 0xB006C}, {280, 287, 0xB006E}, {288, 288, 0xB0077},
    {289, 289, 0xB0076}, {290, 297, 0xB0078}, {298, 298, 0xB0081}, {299, 299, 0xB0080},
};
constexpr uint32_t kUnknownAlgorithmMessage = 0xB0063;
constexpr uint32_t kFirstHashMessage = 0xB0082;
constexpr uint32_t kUnknownHashMessage = 0xB0086;

// Example: id 102 falls in {100, 104}, giving 0xB0019 + 2 = 0xB001B. Id 105 falls in no range and
// gets kUnknownAlgorithmMessage.
uint32_t AlgorithmNameMessage(uint32_t id) {
    for (const NameRange& range : kNameRanges)
        if (id >= range.first && id <= range.last)
            return range.firstMessage + (id - range.first);
    return kUnknownAlgorithmMessage;
}

// The loaded string is freed before the copy is checked, so it is released on both paths. *text is
// written only when the copy exists.
HRESULT CatalogueText(uint32_t messageId, CountedString* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    WCHAR* loaded = LoadCatalogString(messageId);
    CountedString copy = CountedStringDup(loaded);
    FreeCatalogString(loaded);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *text = copy;
    return S_OK;
}

// ---- Policy choice ----

// Mode policy values (EnableCTSMode, EnableCTSModeForVyn).
constexpr uint32_t kModeStream = 0;
constexpr uint32_t kModeCts = 1;
constexpr uint32_t kModeSector = 4;
constexpr uint32_t kModeXts = 5;
constexpr uint32_t kModeGcm = 6;

// Only access-file selection applies this bound.
constexpr uint32_t kHighestAlgorithmPolicy = 12;

struct Choice {
    uint32_t id;
    uint32_t family;
    uint32_t bits;
};

// kSelectContainer chooses the ForVyn setting. Without it the general ciphertext-stealing setting
// is read.
uint32_t ReadModePolicy(uint32_t flags) {
    return GetPolicyDword((flags & kSelectContainer) ? kSettingEnableCTSModeForVyn
                                                     : kSettingEnableCTSMode);
}

// GCM always uses the single-key family of the policy row and the policy key size unchanged. Any
// policy value with no selectable row fails with E_VQ_CRYPTO_MECH_INVALID.
HRESULT ChooseGcm(Choice* choice) {
    const CipherRow* row = RowOfPolicyValue(GetPolicyDword(kSettingEncryptionAlgorithm));
    const uint32_t bits = GetPolicyDword(kSettingEncryptionKeySize);
    if (row == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    *choice = {row->ids[kGcm], row->family, bits};
    return S_OK;
}

// The service is asked before any output is touched, so a failed query leaves every output as it
// was. Each output pointer may be null and is then skipped.
HRESULT FinishChoice(IUnknown* service, const Choice& choice, uint32_t* id, uint32_t* keyBytes,
                     uint32_t* family, uint32_t* extra) {
    uint32_t bytes = 0, value = 0;
    HRESULT hr = QueryServiceKeySize(service, choice.family, choice.bits, &bytes, &value);
    if (FAILED(hr))
        return hr;
    if (id)
        *id = choice.id;
    if (keyBytes)
        *keyBytes = bytes;
    if (family)
        *family = choice.family;
    if (extra)
        *extra = value;
    return S_OK;
}

// Releases an interface pointer on every path.
template <class T> class InterfaceRef {
public:
    InterfaceRef() = default;
    // Release runs once, because copying is deleted and only the destructor releases.
    ~InterfaceRef() {
        if (p_ != nullptr)
            p_->Release();
    }
    InterfaceRef(const InterfaceRef&) = delete;
    InterfaceRef& operator=(const InterfaceRef&) = delete;
    // Hands QueryInterface the address of the held pointer to fill.
    void** Out() { return reinterpret_cast<void**>(&p_); }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

} // namespace

// ---- Ids to mechanisms, families and key types ----

HRESULT GetDataMechanism(uint32_t id, uint32_t* mechanism) {
    return CipherMechanism(id, kDataColumn, mechanism);
}

HRESULT GetKeyWrapMechanism(uint32_t id, uint32_t* mechanism) {
    return CipherMechanism(id, kWrapColumn, mechanism);
}

// The value is tried as an id first. Failing that, it is matched against the legacy mechanism
// words, and the id found there is looked up again. Both id 104 entries resolve the same way: the
// legacy sector word and the legacy CTS word both come back as the AES CBC_CTS mechanism.
HRESULT ResolveDataMechanism(uint32_t idOrMechanism, uint32_t* mechanism) {
    if (mechanism == nullptr)
        return E_INVALIDARG;
    if (SUCCEEDED(GetDataMechanism(idOrMechanism, mechanism)))
        return S_OK;
    for (const IdMechanism& entry : kLegacyMechanismIds)
        if (entry.mechanism == idOrMechanism)
            return GetDataMechanism(entry.id, mechanism);
    return E_VQ_CRYPTO_MECH_INVALID;
}

// Pad, stream, CTS, sector and GCM ids give the row's single family, and XTS ids give its double
// family. ECB, CBC, KWP and XTS-wrap ids fail. For example, 109 gives kFamilyAesDouble, 100 fails,
// and 130 gives kFamilyRc4.
HRESULT GetAlgorithmFamily(uint32_t id, uint32_t* family) {
    if (family == nullptr)
        return E_INVALIDARG;
    if (id == kRc4Id) {
        *family = kFamilyRc4;
        return S_OK;
    }
    const CipherRow* row;
    Column column;
    if (!FindCipherId(id, &row, &column))
        return E_VQ_CRYPTO_MECH_INVALID;
    if (kFamilyColumn[column]) {
        *family = row->family;
        return S_OK;
    }
    if (column == kXts && row->doubleFamily != 0) {
        *family = row->doubleFamily;
        return S_OK;
    }
    return E_VQ_CRYPTO_MECH_INVALID;
}

// Answers with the padded-CBC id of the family's selectable row, even when the input was an XTS
// id. For example, 109 gives 102 and 144 gives 142. DES and RC2 ids fail because their rows are
// not selectable, and RC4 fails because its family has no row.
HRESULT GetFamilyDefaultAlgorithm(uint32_t id, uint32_t* defaultId) {
    if (defaultId == nullptr)
        return E_INVALIDARG;
    uint32_t family;
    HRESULT hr = GetAlgorithmFamily(id, &family);
    if (FAILED(hr))
        return hr;
    bool isDouble;
    const CipherRow* row = SelectableRowOfFamily(family, &isDouble);
    if (row == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    *defaultId = row->ids[kPad];
    return S_OK;
}

// Single-key ids give the row's padded-CBC id and XTS ids give its XTS-wrap id. For example, 114
// gives 102 and 149 gives 162.
HRESULT GetKeyWrapAlgorithm(uint32_t id, uint32_t* wrapId) {
    if (wrapId == nullptr)
        return E_INVALIDARG;
    uint32_t family;
    HRESULT hr = GetAlgorithmFamily(id, &family);
    if (FAILED(hr))
        return hr;
    bool isDouble;
    const CipherRow* row = SelectableRowOfFamily(family, &isDouble);
    if (row == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    *wrapId = row->ids[isDouble ? kXtsWrap : kPad];
    return S_OK;
}

HRESULT GetFamilyKeyType(uint32_t family, uint32_t* keyType) {
    if (keyType == nullptr)
        return E_INVALIDARG;
    for (const FamilyKeyType& entry : kFamilyKeyTypes)
        if (entry.family == family) {
            *keyType = entry.keyType;
            return S_OK;
        }
    return E_VQ_CRYPTO_KEYTYPE_INVALID;
}

HRESULT GetKeyTypeFamily(uint32_t keyType, uint32_t* family) {
    if (family == nullptr)
        return E_INVALIDARG;
    for (const FamilyKeyType& entry : kFamilyKeyTypes)
        if (entry.keyType == keyType) {
            *family = entry.family;
            return S_OK;
        }
    return E_VQ_CRYPTO_KEYTYPE_INVALID;
}

// A single type passes through unchanged. A double type is halved into its single type, so the AES
// double type with 64 bytes gives AES with 32 bytes. The DES double type, RC2, RC4 and RSA all
// fail.
HRESULT SplitDoubleKeyType(uint32_t keyType, uint32_t keyLength, uint32_t* singleType,
                           uint32_t* singleLength) {
    if (singleType == nullptr || singleLength == nullptr)
        return E_INVALIDARG;
    for (uint32_t type : kSplittableTypes) {
        if (keyType == type) {
            *singleType = keyType;
            *singleLength = keyLength;
            return S_OK;
        }
        // DES has no double form.
        if (type != CRYPTO_KEYTYPE_DES && keyType == (type | CRYPTO_KEYFLAG_DOUBLE)) {
            *singleType = type;
            *singleLength = keyLength / 2;
            return S_OK;
        }
    }
    return E_VQ_CRYPTO_KEYTYPE_INVALID;
}

// 1 gives the public key type, 2 the private one; anything else fails.
HRESULT GetRsaKeyType(uint32_t which, uint32_t* keyType) {
    if (keyType == nullptr)
        return E_INVALIDARG;
    if (which == 1) {
        *keyType = CRYPTO_KEYTYPE_RSA_PUB;
        return S_OK;
    }
    if (which == 2) {
        *keyType = CRYPTO_KEYTYPE_RSA_PRIV;
        return S_OK;
    }
    return E_VQ_CRYPTO_KEYTYPE_INVALID;
}

HRESULT GetPbeMechanism(uint32_t id, uint32_t* mechanism) {
    return LookUpMechanism(kPbeMechanisms, id, mechanism);
}

HRESULT GetPbaMechanism(uint32_t id, uint32_t* mechanism) {
    return LookUpMechanism(kPbaMechanisms, id, mechanism);
}

HRESULT GetHmacMechanism(uint32_t id, uint32_t* mechanism) {
    return LookUpMechanism(kHmacMechanisms, id, mechanism);
}

HRESULT GetHashIdByIndex(uint32_t hashIndex, uint32_t* hashId) {
    if (hashId == nullptr)
        return E_INVALIDARG;
    const HashIndexRow* row = HashRow(hashIndex);
    if (row == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    *hashId = row->hashId;
    return S_OK;
}

// ---- RSA and signature schemes ----

HRESULT GetRsaMechanism(uint32_t scheme, uint32_t* mechanism, uint64_t* p11Mechanism,
                        void** parameters, uint64_t* parameterLength) {
    // Only mechanism is required; each other output is written only if it is given.
    if (mechanism == nullptr)
        return E_INVALIDARG;
    const HashIndexRow* oaepHash = nullptr;
    uint32_t mode;
    switch (scheme) {
    case kRsaSchemePkcs1:
        mode = CRYPTO_MODE_RSA_PKCS1V15;
        break;
    case kRsaSchemeOaepSha1:
        mode = CRYPTO_MODE_RSA_OAEP_SHA1;
        oaepHash = HashRow(kHashIndexSha1);
        break;
    case kRsaSchemeOaepSha256:
        mode = CRYPTO_MODE_RSA_OAEP_SHA256;
        oaepHash = HashRow(kHashIndexSha256);
        break;
    case kRsaSchemeOaepSha512:
        mode = CRYPTO_MODE_RSA_OAEP_SHA512;
        oaepHash = HashRow(kHashIndexSha512);
        break;
    case kRsaSchemePss:
        // PSS has no PKCS #11 encryption mechanism here, so a caller that asks for one gets
        // E_INVALIDARG.
        if (p11Mechanism != nullptr)
            return E_INVALIDARG;
        mode = CRYPTO_MODE_RSA_PSS;
        break;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }

    P11OaepParams* block = nullptr;
    // The block is made only for OAEP and only when the caller wants parameters. Fields not set
    // here stay zero from calloc. The block passes to the caller, who frees it with free.
    if (oaepHash != nullptr && parameters != nullptr) {
        block = static_cast<P11OaepParams*>(calloc(1, sizeof(P11OaepParams)));
        if (block == nullptr)
            return E_OUTOFMEMORY;
        block->hashAlg = oaepHash->p11Hash;
        block->mgf = oaepHash->p11Mgf;
        block->source = kP11OaepSourceDataSpecified;
    }
    *mechanism = CryptoMechanism(mode, CRYPTO_ALG_RSA);
    if (p11Mechanism)
        *p11Mechanism = oaepHash != nullptr ? kP11MechRsaPkcsOaep : kP11MechRsaPkcs;
    if (parameters)
        *parameters = block;
    if (parameterLength)
        *parameterLength = block != nullptr ? sizeof(P11OaepParams) : 0;
    return S_OK;
}

HRESULT GetP11SignMechanism(uint32_t scheme, uint32_t hashIndex, uint64_t* p11Mechanism,
                            void** parameters, uint64_t* parameterLength) {
    if (p11Mechanism == nullptr)
        return E_INVALIDARG;
    // PKCS #1 v1.5 accepts hash indexes 1 to 4 and needs no parameter block, so any parameter
    // outputs are cleared.
    if (scheme == kRsaSchemePkcs1) {
        const HashIndexRow* row = HashRow(hashIndex);
        if (row == nullptr)
            return E_VQ_CRYPTO_MECH_INVALID;
        *p11Mechanism = row->p11Pkcs1;
        if (parameters)
            *parameters = nullptr;
        if (parameterLength)
            *parameterLength = 0;
        return S_OK;
    }
    if (scheme != kRsaSchemePss)
        return E_VQ_CRYPTO_MECH_INVALID;
    // PSS must return a parameter block, so both outputs are required.
    if (parameters == nullptr || parameterLength == nullptr)
        return E_INVALIDARG;
    const HashIndexRow* row = HashRow(hashIndex);
    // Index 1 (MD5) has no PSS mechanism and fails here.
    if (row == nullptr || row->p11Pss == 0)
        return E_VQ_CRYPTO_MECH_INVALID;
    P11PssParams* block = static_cast<P11PssParams*>(calloc(1, sizeof(P11PssParams)));
    if (block == nullptr)
        return E_OUTOFMEMORY;
    block->hashAlg = row->p11Hash;
    block->mgf = row->p11Mgf;
    // The salt is as long as the digest, for example 32 bytes for SHA-256.
    block->saltLength = row->digestSize;
    *p11Mechanism = row->p11Pss;
    *parameters = block;
    *parameterLength = sizeof(P11PssParams);
    return S_OK;
}

HRESULT GetPolicySignatureScheme(uint32_t* scheme) {
    if (scheme == nullptr)
        return E_INVALIDARG;
    // Policy value 1 selects PKCS #1 v1.5 and 2 selects PSS. Any other value fails.
    switch (GetPolicyDword(kSettingSignatureMechanism)) {
    case 1:
        *scheme = kRsaSchemePkcs1;
        return S_OK;
    case 2:
        *scheme = kRsaSchemePss;
        return S_OK;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
}

// ---- Policy choice ----

HRESULT SelectEncryptionAlgorithm(IUnknown* service, uint32_t flags, uint32_t* id,
                                  uint32_t* keyBytes, uint32_t* family, uint32_t* extra) {
    // Only the container and GCM flags are allowed here. Padded CBC is an access-file choice.
    if ((flags & ~(kSelectContainer | kSelectGcm)) != 0)
        return E_INVALIDARG;
    Choice choice;
    if (flags & kSelectGcm) {
        HRESULT hr = ChooseGcm(&choice);
        if (FAILED(hr))
            return hr;
        return FinishChoice(service, choice, id, keyBytes, family, extra);
    }

    // GCM was handled above, so here the mode setting decides the column. Modes 2 and 3 have no
    // case and fail.
    const uint32_t mode = ReadModePolicy(flags);
    const CipherRow* row = RowOfPolicyValue(GetPolicyDword(kSettingEncryptionAlgorithm));
    const uint32_t bits = GetPolicyDword(kSettingEncryptionKeySize);
    if (row == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    choice = {0, row->family, bits};
    switch (mode) {
    case kModeStream:
        choice.id = row->ids[kStream];
        break;
    case kModeCts:
    // The sector-mode ids name a mechanism that the data paths (the sector
    // and the one-buffer entries) refuse, so data chosen with them could never
    // be enciphered. Sector mode is ciphertext stealing with extra rules for
    // short tails; the ciphertext-stealing id enciphers whole sectors to the
    // same bytes and is served everywhere.
    case kModeSector:
        choice.id = row->ids[kCts];
        break;
    case kModeXts:
        // Doubling must not wrap round to a small, acceptable size.
        if (bits > UINT32_MAX / 2)
            return E_VQ_CRYPTO_KEYLEN_INVALID;
        // XTS takes the double family and twice the policy bits. For example, AES with 256 bits
        // gives id 109, kFamilyAesDouble and 512 bits, and the service is asked for that doubled
        // size.
        choice = {row->ids[kXts], row->doubleFamily, bits * 2};
        break;
    case kModeGcm:
        choice.id = row->ids[kGcm];
        break;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    return FinishChoice(service, choice, id, keyBytes, family, extra);
}

HRESULT SelectAccessFileAlgorithm(IUnknown* service, uint32_t flags, uint32_t* id,
                                  uint32_t* keyBytes, uint32_t* family, uint32_t* extra) {
    // Values above the three flags combined are refused, and so are GCM and padded CBC together.
    if (flags > (kSelectPaddedCbc | kSelectContainer | kSelectGcm) ||
        ((flags & kSelectGcm) && (flags & kSelectPaddedCbc)))
        return E_INVALIDARG;
    Choice choice;
    if (flags & kSelectGcm) {
        HRESULT hr = ChooseGcm(&choice);
        if (FAILED(hr))
            return hr;
        return FinishChoice(service, choice, id, keyBytes, family, extra);
    }

    uint32_t mode = ReadModePolicy(flags);
    // Access files are enciphered in one buffer: the sector, XTS and GCM
    // choices of the data policy mean ciphertext stealing here.
    if (mode == kModeSector || mode == kModeXts || mode == kModeGcm)
        mode = kModeCts;
    const uint32_t algorithm = GetPolicyDword(kSettingEncryptionAlgorithm);
    const uint32_t bits = GetPolicyDword(kSettingEncryptionKeySize);
    // Policy values above kHighestAlgorithmPolicy are refused before the table is searched.
    const CipherRow* row =
        algorithm > kHighestAlgorithmPolicy ? nullptr : RowOfPolicyValue(algorithm);
    if (row == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    choice = {0, row->family, bits};
    // Padded CBC wins over the mode setting. Otherwise ciphertext stealing or the stream column is
    // used, and modes 2 and 3 fail.
    if (flags & kSelectPaddedCbc)
        choice.id = row->ids[kPad];
    else if (mode == kModeCts)
        choice.id = row->ids[kCts];
    else if (mode == kModeStream)
        choice.id = row->ids[kStream];
    else
        return E_VQ_CRYPTO_MECH_INVALID;
    return FinishChoice(service, choice, id, keyBytes, family, extra);
}

HRESULT QueryServiceKeySize(IUnknown* service, uint32_t family, uint32_t bits, uint32_t* keyBytes,
                            uint32_t* extra) {
    if (service == nullptr)
        return E_INVALIDARG;
    // The ref releases the queried interface on every return below.
    InterfaceRef<IVQCA2> query;
    HRESULT hr = service->QueryInterface(IID_IVQCA2, query.Out());
    if (FAILED(hr))
        return hr;
    if (query.get() == nullptr)
        return E_NOINTERFACE;
    uint32_t keyBits = 0;
    uint64_t value = 0;
    hr = query->GetSecretKeyLength(family, bits, &keyBits, &value);
    if (FAILED(hr))
        return hr;
    // The service answers in bits and this converts to bytes by whole division. For example, 256
    // gives 32, and 260 would also give 32.
    if (keyBytes)
        *keyBytes = keyBits / 8;
    // Only the low 32 bits of the service's 64-bit value are kept.
    if (extra)
        *extra = static_cast<uint32_t>(value);
    return S_OK;
}

// ---- Display names ----

HRESULT GetAlgorithmDisplayName(uint32_t id, CountedString* text) {
    return CatalogueText(AlgorithmNameMessage(id), text);
}

HRESULT GetHashDisplayName(uint32_t hashIndex, CountedString* text) {
    // Valid indexes take consecutive messages from kFirstHashMessage; for example, index 3 gives
    // kFirstHashMessage + 2.
    const uint32_t message =
        HashRow(hashIndex) != nullptr ? kFirstHashMessage + (hashIndex - 1) : kUnknownHashMessage;
    return CatalogueText(message, text);
}
