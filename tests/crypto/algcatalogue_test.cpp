// The algorithm catalogue: stored ids against their mechanisms, families and
// key types (cross-checked against the core's own numbering), the PKCS #11
// numbers and parameter blocks against the standard header, the policy choice
// of new containers and access files under a settings table whose algorithm
// policies can be changed, and the message ids behind the display names.
#include "crypto/algcatalogue.h"

#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "config/settings.h"
#include "crypto/cryptofunctions.h"
#include "crypto/ids.h"
#include "crypto/internal/keyregistry.h"
#include "crypto/servicerecords.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// Refusal status that every id, mechanism and policy lookup in these tables is expected to return;
// the tables name it through this short alias so rows stay on one line.
constexpr HRESULT kMechInvalid = E_VQ_CRYPTO_MECH_INVALID;
constexpr HRESULT kKeyTypeInvalid = E_VQ_CRYPTO_KEYTYPE_INVALID;
// No accepted value in any table below equals this word. Comparing a column against it picks both
// the expected status and whether the seeded output must come back unchanged.
constexpr uint32_t kNone = 0xFFFFFFFF; // "refused" in the tables below

// These five families are the ones whose key types carry the double flag in
// FamiliesKeyTypesAndSplits (0x28... words), and the XTS ids 109, 149, 277, 287 and 297 belong to
// them. For them the block size answered is 0, and the choice tests expect an extra of 0.
bool IsDoubleFamily(uint32_t family) {
    return family == 10 || family == 11 || family == 18 || family == 19 || family == 21;
}

// ---------------------------------------------------------------------------
// A stand-in for the crypto service: answers IID_IVQCA2 with the key-size
// query, records what it was asked and answers with a chosen status.

class CFakeService : public virtual CVQInternalComRootTpl<CFakeService>, public virtual IVQCA2 {
public:
    // The interface map lists IVQCA2 alone, so the catalogue's query for IID_IVQCA2 succeeds here.
    // CNoQueryService below has an empty map to drive the E_NOINTERFACE path.
    VQ_COM_ROOT_IUNKNOWN(CFakeService)
    VQ_INTERFACE_MAP_BEGIN(IVQCA2)
    VQ_INTERFACE_ENTRY_IID(IID_IVQCA2, IVQCA2)
    VQ_INTERFACE_MAP_END()

    // The catalogue asks only the key-size question.
    HRESULT InitializeWithFlags(uint32_t) override { return E_NOTIMPL; }
    // Every IVQCA2 method here except GetSecretKeyLength returns E_NOTIMPL. If the catalogue
    // called any of them, the failure would show up as a wrong status in the choice tests.
    HRESULT OpenAccessKeyFlags(const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                               uint32_t, uint32_t, KeyInfoRecord*) override {
        return E_NOTIMPL;
    }
    HRESULT CloseOperation(VQCA_OP_HANDLE) override { return E_NOTIMPL; }
    HRESULT BeginSign(uint32_t, uint32_t, KEY_HANDLE, VQCA_OP_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT UpdateSign(VQCA_OP_HANDLE, CountedString) override { return E_NOTIMPL; }
    HRESULT FinishSign(VQCA_OP_HANDLE, CountedString*) override { return E_NOTIMPL; }
    HRESULT BeginVerify(uint32_t, uint32_t, CountedString, CountedString, CountedString,
                        VQCA_OP_HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT UpdateVerify(VQCA_OP_HANDLE, CountedString) override { return E_NOTIMPL; }
    HRESULT FinishVerify(VQCA_OP_HANDLE) override { return E_NOTIMPL; }

    // The only answering method. It records each call first, then returns a forced failure, or
    // lets the crypto module judge the length, or answers fixed values. Tests read calls,
    // askedFamily and askedBits afterwards to see what the catalogue asked.
    HRESULT GetSecretKeyLength(uint32_t family, uint32_t bits, uint32_t* keyBits,
                               uint64_t* value) override {
        // Counting comes before the failure check, so a forced failure still counts as one call.
        // PoliciesChooseIdFamilyAndKeySize relies on a count of 0 to show that refused choices
        // never reached the service.
        ++calls;
        askedFamily = family;
        askedBits = bits;
        // A forced failure returns before either output is written.
        // ServiceFailuresAndMissingInterfaceAreReturned then checks that the catalogue leaves its
        // own outputs at their seeds as well.
        if (FAILED(answer))
            return answer;
        if (useModule) {
            // What the service does: the module judges the key length.
            uint32_t keyType = 0;
            // The family becomes its key type, and the module judges the length in bytes. For
            // example, 100 bits gives 12 bytes, which ModuleAcceptsTheChosenFamiliesAndSizes
            // expects to be refused with E_VQ_CRYPTO_KEYLEN_INVALID.
            HRESULT hr = GetFamilyKeyType(family, &keyType);
            if (SUCCEEDED(hr))
                hr = CryptCheckKeyLength(keyType, bits / 8);
            // A failure from either lookup is returned as it stands, so the caller sees the
            // module's own status.
            if (FAILED(hr))
                return hr;
            *keyBits = bits & ~7u;
            *value = IsDoubleFamily(family)
                         ? 0
                         : CryptGetBlockSize(
                               CryptoMechanism(CRYPTO_MODE_CBC, CryptoKeyTypeAlgorithm(keyType)));
            // On the module path the key bits are rounded down to whole bytes. The value is the
            // core's CBC block size for the key's algorithm, or 0 for double families, as the
            // fixed path below gives.
            return S_OK;
        }
        *keyBits = bits & ~7u;
        // The CBC block size of the family's cipher; none for double keys.
        *value = (IsDoubleFamily(family) ? 0 : 16) | highWord;
        // The fixed answer is 16 (0 for double families) ORed with highWord. Setting highWord to
        // 0x500000000 makes the answer 0x500000010, and the catalogue must still report 16,
        // proving it keeps only the low 32 bits.
        return S_OK;
    }

    // Status forced on every call; S_OK lets the call go on to the module or fixed answer.
    HRESULT answer = S_OK;
    // When true, lengths are judged by the real crypto module instead of the fixed answer.
    bool useModule = false;
    // ORed into the 64-bit value on the fixed path only; the module path ignores it.
    uint64_t highWord = 0; // set in the upper half of the block size answered
    // Calls since the last reset; the choice loop zeroes it before each case.
    int calls = 0;
    // Family and bit count of the most recent call, overwritten on each call, failing ones
    // included.
    uint32_t askedFamily = 0;
    uint32_t askedBits = 0;
};

// An object without the key-size query.
class CNoQueryService : public virtual CVQInternalComRootTpl<CNoQueryService>,
                        public virtual IUnknown {
public:
    // With no entries in its map, a query for IID_IVQCA2 fails, so SelectAccessFileAlgorithm must
    // return E_NOINTERFACE. The tests check that it also gives back the reference it took.
    VQ_COM_ROOT_IUNKNOWN(CNoQueryService)
    VQ_INTERFACE_MAP_BEGIN(IUnknown)
    VQ_INTERFACE_MAP_END()
};

// Creates an object through the root template and hands the caller its single creation reference.
// Every test that calls this ends with one Release, after References has shown the count back at
// 1.
template <class T> T* MakeObject() {
    void* object = nullptr;
    const IID itself{};
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(CVQInternalComRootTpl<T>::CreateInstance(itself, &object), S_OK);
    return static_cast<T*>(object);
}

// The class inherits virtually from both the root template and IVQCA2. Going through IVQCA2 picks
// one IUnknown path, so the conversion is not ambiguous.
IUnknown* AsUnknown(CFakeService* service) {
    return static_cast<IUnknown*>(static_cast<IVQCA2*>(service));
}

// The references an object holds, without changing them.
uint32_t References(IUnknown* object) {
    // By COM convention, Release returns the count left after it. The AddRef and Release pair
    // therefore reports the count as it was, with no net change.
    object->AddRef();
    return object->Release();
}

// ---------------------------------------------------------------------------
// Settings: the shipped table fixes the algorithm policies; the tests install
// a copy in which administrators may set them, with their documented defaults.

class PolicyTable {
public:
    // The shipped records are copied, so the shipped array stays untouched for
    // AlgorithmChoiceShipped. The destructor body runs before records_ is destroyed, so the copy
    // outlives SettingsTerm.
    PolicyTable()
        : records_(kShippedSettingRecords, kShippedSettingRecords + kShippedSettingCount) {
        // These defaults match the defaults of the Policies struct below (1, 128, 0, 1), and
        // signature policy 1 gives scheme 1. A test that sets nothing therefore sees the same
        // choice as Apply({}).
        const struct {
            uint32_t index;
            uint32_t defaultValue;
        } open[] = {{kSettingEncryptionAlgorithm, 1},
                    {kSettingEncryptionKeySize, 128},
                    {kSettingEnableCTSMode, 0},
                    {kSettingEnableCTSModeForVyn, 1},
                    {kSettingSignatureMechanism, 1}};
        for (const auto& setting : open) {
            // Clearing both flags turns the setting into an ordinary one. Its override then takes
            // effect, where the shipped table fixes it or ties it to another setting.
            records_[setting.index].flags &= ~(eSettingFixed | eSettingAlias);
            records_[setting.index].defaultNumber = setting.defaultValue;
        }
        EXPECT_EQ(SettingsInit(nullptr, nullptr, L"vyn_free", nullptr, kShippedPolicyDescriptors,
                               records_.data(), kShippedSettingCount, kShippedReservedNames,
                               nullptr),
                  S_OK);
        // The override layer is started after the settings it sits on. Set below adds to this
        // layer, and the destructor clears it first.
        SettingsOverrideInit();
    }
    // Shutdown runs in the reverse order of setup: overrides cleared, override layer ended, then
    // settings ended.
    ~PolicyTable() {
        OverrideClearAll();
        SettingsOverrideTerm();
        SettingsTerm();
    }
    // Every override must be accepted; a refusal fails the current test but does not stop it.
    void Set(uint32_t index, uint32_t value) { EXPECT_EQ(OverrideAddDword(index, value), S_OK); }

private:
    std::vector<SettingRecord> records_;
};

// ---------------------------------------------------------------------------
// Ids to mechanisms

TEST(AlgorithmCatalogue, CipherIdsMapToDataAndWrapMechanisms) {
    // One row per id: expected data mechanism, key-wrap mechanism and family, with kNone marking a
    // lookup that must be refused.
    struct {
        uint32_t id;
        uint32_t data; // kNone: refused
        uint32_t wrap;
        uint32_t family;
    } const cases[] = {
        {100, 0x40003, 0x40003, kNone}, // AES ECB
        {101, 0x80003, 0x80003, kNone}, // AES CBC
        {102, 0x180003, 0x180003, 1},   // CBC|PAD
        {103, 0x280003, 0x280003, 1},   // CBC|STREAM
        {104, 0x880003, 0x880003, 1},   // CBC|CTS
        {107, 0x580003, kNone, 1},      // sector mode
        {108, kNone, 0x30003, kNone},   // KWP
        {109, 0x400003, kNone, 10},     // XTS
        {114, 0x70003, kNone, 1},       // GCM
        {161, kNone, 0x1000003, kNone}, // XTS_WRAP
        {110, 0x40004, 0x40004, kNone}, // DES
        {112, 0x180004, 0x180004, 2},
        {113, 0x280004, 0x280004, 2},
        {121, 0x80005, 0x80005, kNone}, // RC2
        {123, 0x280005, 0x280005, 3},
        {130, 0x200006, 0x200006, 4}, // RC4
        {144, 0x880008, 0x880008, 5}, // SYMEXT
        {149, 0x400008, kNone, 11},
        {162, kNone, 0x1000008, kNone},
        {275, 0x580010, kNone, 16}, // SEED
        {277, 0x400010, kNone, 18},
        {276, kNone, 0x30010, kNone},
        {288, 0x70011, kNone, 17}, // ARIA
        {289, kNone, 0x1000011, kNone},
        {287, 0x400011, kNone, 19},
        {290, 0x40012, 0x40012, kNone}, // MKV128
        {297, 0x400012, kNone, 21},
        {298, 0x70012, kNone, 20},
        {299, kNone, 0x1000012, kNone},
        // Ids without a mechanism.
        {0, kNone, kNone, kNone},
        {1, kNone, kNone, kNone},
        {99, kNone, kNone, kNone},
        {105, kNone, kNone, kNone},
        {106, kNone, kNone, kNone},
        {115, kNone, kNone, kNone},
        {119, kNone, kNone, kNone},
        {124, kNone, kNone, kNone},
        {129, kNone, kNone, kNone},
        {131, kNone, kNone, kNone},
        {139, kNone, kNone, kNone},
        {145, kNone, kNone, kNone},
        {146, kNone, kNone, kNone},
        {151, kNone, kNone, kNone},
        {159, kNone, kNone, kNone},
        {160, kNone, kNone, kNone},
        {200, kNone, kNone, kNone},
        {269, kNone, kNone, kNone},
        {300, kNone, kNone, kNone},
        {0x880003, kNone, kNone, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The output is seeded before each lookup so a refused call can be shown to leave it
        // unchanged; the same seed is reset before the next two lookups.
        uint32_t value = 0xAAAA;
        EXPECT_EQ(GetDataMechanism(c.id, &value), c.data == kNone ? kMechInvalid : S_OK);
        EXPECT_EQ(value, c.data == kNone ? 0xAAAAu : c.data);
        value = 0xAAAA;
        EXPECT_EQ(GetKeyWrapMechanism(c.id, &value), c.wrap == kNone ? kMechInvalid : S_OK);
        EXPECT_EQ(value, c.wrap == kNone ? 0xAAAAu : c.wrap);
        value = 0xAAAA;
        EXPECT_EQ(GetAlgorithmFamily(c.id, &value), c.family == kNone ? kMechInvalid : S_OK);
        EXPECT_EQ(value, c.family == kNone ? 0xAAAAu : c.family);
    }
    // A null output is refused with E_INVALIDARG even for id 102, which all three lookups accept.
    EXPECT_EQ(GetDataMechanism(102, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetKeyWrapMechanism(102, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetAlgorithmFamily(102, nullptr), E_INVALIDARG);
}

// Over every id: the accepted set has the documented size, no two ids share a
// data mechanism, and each family's key type names the same cipher as the
// mechanism (double families exactly for XTS).
TEST(AlgorithmCatalogue, EveryIdAgreesWithItsFamilyKeyType) {
    std::set<uint32_t> dataMechanisms;
    int dataIds = 0, wrapIds = 0, familyIds = 0;
    // The scan over 0 to 999 covers every table id and the unnamed gaps between them, so the
    // counts below take in any id accepted outside the tables.
    for (uint32_t id = 0; id < 1000; ++id) {
        uint32_t data = 0, wrap = 0, family = 0, keyType = 0;
        const bool hasData = SUCCEEDED(GetDataMechanism(id, &data));
        const bool hasWrap = SUCCEEDED(GetKeyWrapMechanism(id, &wrap));
        dataIds += hasData;
        wrapIds += hasWrap;
        if (hasData) {
            // insert reports false on a second id with the same data mechanism, which fails with
            // that id named.
            EXPECT_TRUE(dataMechanisms.insert(data).second) << id;
        }
        if (hasData && hasWrap) {
            // An id with both mechanisms uses one word for both, as the table rows with equal data
            // and wrap columns show.
            EXPECT_EQ(data, wrap) << id;
        }
        // Ids with no family, such as 100 (ECB) or 108 (KWP), are only counted; the remaining
        // checks apply to ids that have a family.
        if (FAILED(GetAlgorithmFamily(id, &family)))
            continue;
        ++familyIds;
        // An id that has a family but no data mechanism stops the test, since the checks below
        // read the data word.
        ASSERT_TRUE(hasData) << id;
        ASSERT_EQ(GetFamilyKeyType(family, &keyType), S_OK) << id;
        EXPECT_EQ(CryptoKeyTypeAlgorithm(keyType), CryptoMechanismAlgorithm(data)) << id;
        const bool xts = CryptoMechanismMode(data) == CRYPTO_MODE_XTS;
        // The double flag on the family's key type must appear exactly when the mechanism's mode
        // is XTS. For example, id 109 gives family 10, whose key type 0x28000003 carries the flag.
        EXPECT_EQ((keyType & CRYPTO_KEYFLAG_DOUBLE) != 0, xts) << id;
    }
    // AES, SYMEXT, SEED, ARIA, MKV128: 8 data and 7 wrap ids each; DES and
    // RC2: 4 and 4; RC4: 1 and 1.
    EXPECT_EQ(dataIds, 5 * 8 + 2 * 4 + 1);
    // 5*7+2*4+1 gives 44 wrap ids, against 49 data ids; the one id per cipher with only a data
    // mechanism accounts for the gap.
    EXPECT_EQ(wrapIds, 5 * 7 + 2 * 4 + 1);
    // 5*6+2*2+1 gives 35 ids with a family.
    EXPECT_EQ(familyIds, 5 * 6 + 2 * 2 + 1);
}

// ResolveDataMechanism accepts an id or a mechanism word. Id 104 resolves to 0x880003, and the
// sector word 0x580003 is turned into the CTS word 0x880003. Id 108 and the words 0x400003 and
// 0x180010 are refused.
TEST(AlgorithmCatalogue, ResolvesIdsAndOlderMechanismWords) {
    struct {
        uint32_t value;
        HRESULT status;
        uint32_t mechanism;
    } const cases[] = {
        {104, S_OK, 0x880003},      {275, S_OK, 0x580010},       {0x40003, S_OK, 0x40003},
        {0x80003, S_OK, 0x80003},   {0x180003, S_OK, 0x180003},  {0x280003, S_OK, 0x280003},
        {0x580003, S_OK, 0x880003}, {0x880003, S_OK, 0x880003},  {0x40004, S_OK, 0x40004},
        {0x80004, S_OK, 0x80004},   {0x180004, S_OK, 0x180004},  {0x280004, S_OK, 0x280004},
        {108, kMechInvalid, 0},     {0x400003, kMechInvalid, 0}, {0x180010, kMechInvalid, 0},
    };
    for (const auto& c : cases) {
        uint32_t mechanism = 0;
        EXPECT_EQ(ResolveDataMechanism(c.value, &mechanism), c.status) << std::hex << c.value;
        if (c.status == S_OK) {
            EXPECT_EQ(mechanism, c.mechanism) << std::hex << c.value;
        }
    }
    // A null output is refused even when the value resolves.
    EXPECT_EQ(ResolveDataMechanism(104, nullptr), E_INVALIDARG);
}

// Maps an id to its family's default data id and to its key-wrap id. For example, XTS id 109 gives
// default 102 and wrap 161, while 104 gives 102 for both. DES, RC2, RC4, plain CBC and the
// wrap-only ids are refused.
TEST(AlgorithmCatalogue, DefaultAndWrapAlgorithms) {
    struct {
        uint32_t id;
        uint32_t defaultId; // kNone: refused
        uint32_t wrapId;
    } const cases[] = {
        {102, 102, 102},     {104, 102, 102},     {109, 102, 161},     {114, 102, 102},
        {143, 142, 142},     {149, 142, 162},     {274, 272, 272},     {277, 272, 279},
        {283, 282, 282},     {287, 282, 289},     {295, 292, 292},     {297, 292, 299},
        {112, kNone, kNone}, {122, kNone, kNone}, {130, kNone, kNone}, {101, kNone, kNone},
        {108, kNone, kNone}, {161, kNone, kNone}, {0, kNone, kNone},
    };
    for (const auto& c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(GetFamilyDefaultAlgorithm(c.id, &out), c.defaultId == kNone ? kMechInvalid : S_OK)
            << c.id;
        if (c.defaultId != kNone) {
            EXPECT_EQ(out, c.defaultId) << c.id;
        }
        EXPECT_EQ(GetKeyWrapAlgorithm(c.id, &out), c.wrapId == kNone ? kMechInvalid : S_OK) << c.id;
        if (c.wrapId != kNone) {
            EXPECT_EQ(out, c.wrapId) << c.id;
        }
    }
}

TEST(AlgorithmCatalogue, FamiliesKeyTypesAndSplits) {
    const std::map<uint32_t, uint32_t> families = {
        {1, 0x20000003},  {2, 0x20000004},  {3, 0x20000005},  {4, 0x20000006},  {5, 0x20000008},
        {10, 0x28000003}, {11, 0x28000008}, {16, 0x20000010}, {17, 0x20000011}, {18, 0x28000010},
        {19, 0x28000011}, {20, 0x20000012}, {21, 0x28000012}};
    // Scanning 0 to 63 checks that only the thirteen mapped families have key types.
    for (uint32_t family = 0; family < 64; ++family) {
        uint32_t keyType = 0, back = 0;
        auto known = families.find(family);
        if (known == families.end()) {
            EXPECT_EQ(GetFamilyKeyType(family, &keyType), kKeyTypeInvalid) << family;
            continue;
        }
        ASSERT_EQ(GetFamilyKeyType(family, &keyType), S_OK);
        EXPECT_EQ(keyType, known->second);
        // Each key type must map back to the family it came from, so the two lookups stay inverse.
        ASSERT_EQ(GetKeyTypeFamily(keyType, &back), S_OK);
        EXPECT_EQ(back, family);
    }
    uint32_t out;
    // A key type with no family, HMAC or the double-flagged DES word, is refused, as is a null
    // output.
    EXPECT_EQ(GetKeyTypeFamily(CRYPTO_KEYTYPE_HMAC, &out), kKeyTypeInvalid);
    EXPECT_EQ(GetKeyTypeFamily(0x28000004, &out), kKeyTypeInvalid);
    EXPECT_EQ(GetKeyTypeFamily(0x20000003, nullptr), E_INVALIDARG);

    // Double types split into the single type at half the length: 0x28000011 at 64 bytes gives
    // 0x20000011 at 32. Single DES and SYMEXT types pass through with their length. RC2, RC4,
    // their double words and RSA are refused with outputs unchanged.
    struct {
        uint32_t type, length;
        HRESULT status;
        uint32_t singleType, singleLength;
    } const splits[] = {
        {0x28000011, 64, S_OK, 0x20000011, 32},
        {0x28000003, 32, S_OK, 0x20000003, 16},
        {0x28000012, 48, S_OK, 0x20000012, 24},
        {0x20000004, 24, S_OK, 0x20000004, 24},
        {0x20000008, 16, S_OK, 0x20000008, 16},
        {0x20000005, 16, kKeyTypeInvalid, 0, 0},
        {0x20000006, 16, kKeyTypeInvalid, 0, 0},
        {0x28000004, 48, kKeyTypeInvalid, 0, 0},
        {0x28000005, 32, kKeyTypeInvalid, 0, 0},
        {CRYPTO_KEYTYPE_RSA_PRIV, 16, kKeyTypeInvalid, 0, 0},
    };
    for (const auto& s : splits) {
        uint32_t type = 0xAA, length = 0xAA;
        EXPECT_EQ(SplitDoubleKeyType(s.type, s.length, &type, &length), s.status)
            << std::hex << s.type;
        EXPECT_EQ(type, s.status == S_OK ? s.singleType : 0xAAu);
        EXPECT_EQ(length, s.status == S_OK ? s.singleLength : 0xAAu);
    }

    // Only the first two RSA kinds have key types; 3 is refused.
    EXPECT_EQ(GetRsaKeyType(1, &out), S_OK);
    EXPECT_EQ(out, 0x41000007u);
    EXPECT_EQ(GetRsaKeyType(2, &out), S_OK);
    EXPECT_EQ(out, 0x42000007u);
    EXPECT_EQ(GetRsaKeyType(3, &out), kKeyTypeInvalid);
}

// Each lookup is scanned over 0 to 309, and the map's keys are the only ids it may accept. Ids 41
// to 43 give the same words through PBE and PBA, and HMAC ids 31 to 33 give the same words as 51
// to 53.
TEST(AlgorithmCatalogue, PasswordHmacAndHashSchemes) {
    using Lookup = HRESULT (*)(uint32_t, uint32_t*);
    struct {
        const char* name;
        Lookup lookup;
        std::map<uint32_t, uint32_t> accepted;
    } const tables[] = {
        {"PBE",
         GetPbeMechanism,
         {{10, 0x20001},
          {11, 0x20002},
          {12, 0x20009},
          {13, 0x2000B},
          {41, 0x30002},
          {42, 0x30009},
          {43, 0x3000B}}},
        {"PBA",
         GetPbaMechanism,
         {{20, 0x10001},
          {21, 0x10002},
          {22, 0x10009},
          {23, 0x1000B},
          {41, 0x30002},
          {42, 0x30009},
          {43, 0x3000B}}},
        {"HMAC",
         GetHmacMechanism,
         {{31, 0x400002},
          {32, 0x400009},
          {33, 0x40000B},
          {51, 0x400002},
          {52, 0x400009},
          {53, 0x40000B}}},
        {"hash", GetHashIdByIndex, {{1, 1}, {2, 2}, {3, 9}, {4, 11}}},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        for (uint32_t id = 0; id < 310; ++id) {
            uint32_t value = 0xAA;
            auto known = table.accepted.find(id);
            EXPECT_EQ(table.lookup(id, &value), known == table.accepted.end() ? kMechInvalid : S_OK)
                << id;
            EXPECT_EQ(value, known == table.accepted.end() ? 0xAAu : known->second) << id;
        }
        // The first accepted id with a null output must be refused with E_INVALIDARG rather than
        // written.
        EXPECT_EQ(table.lookup(table.accepted.begin()->first, nullptr), E_INVALIDARG);
    }
    // The core names what the catalogue hands out.
    uint32_t mechanism;
    ASSERT_EQ(GetPbaMechanism(22, &mechanism), S_OK);
    // The core's own names confirm what the catalogue's words mean.
    EXPECT_STREQ(CryptoMechanismName(mechanism), "SHA256|PBA");
    ASSERT_EQ(GetHmacMechanism(53, &mechanism), S_OK);
    EXPECT_STREQ(CryptoMechanismName(mechanism), "SHA512|HMAC");
}

// ---------------------------------------------------------------------------
// PKCS #11 numbers and parameter blocks against the standard header

TEST(AlgorithmCatalogue, P11NumbersAndLayoutsMatchTheStandardHeader) {
    const struct {
        uint64_t ours;
        unsigned long standard;
    } numbers[] = {
        {kP11MechRsaPkcs, CKM_RSA_PKCS},
        {kP11MechRsaPkcsOaep, CKM_RSA_PKCS_OAEP},
        {kP11MechMd5RsaPkcs, CKM_MD5_RSA_PKCS},
        {kP11MechSha1RsaPkcs, CKM_SHA1_RSA_PKCS},
        {kP11MechSha1RsaPkcsPss, CKM_SHA1_RSA_PKCS_PSS},
        {kP11MechSha256RsaPkcs, CKM_SHA256_RSA_PKCS},
        {kP11MechSha512RsaPkcs, CKM_SHA512_RSA_PKCS},
        {kP11MechSha256RsaPkcsPss, CKM_SHA256_RSA_PKCS_PSS},
        {kP11MechSha512RsaPkcsPss, CKM_SHA512_RSA_PKCS_PSS},
        {kP11MechSha1, CKM_SHA_1},
        {kP11MechSha256, CKM_SHA256},
        {kP11MechSha512, CKM_SHA512},
        {kP11MgfSha1, CKG_MGF1_SHA1},
        {kP11MgfSha256, CKG_MGF1_SHA256},
        {kP11MgfSha512, CKG_MGF1_SHA512},
        {kP11OaepSourceDataSpecified, CKZ_DATA_SPECIFIED},
    };
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        EXPECT_EQ(numbers[i].ours, numbers[i].standard) << "row " << i;

    // Size and field offsets must match the standard structs, because the blocks handed out are
    // read below, and can be handed on, as CK_RSA_PKCS_OAEP_PARAMS and CK_RSA_PKCS_PSS_PARAMS.
    EXPECT_EQ(sizeof(P11OaepParams), sizeof(CK_RSA_PKCS_OAEP_PARAMS));
    EXPECT_EQ(offsetof(P11OaepParams, hashAlg), offsetof(CK_RSA_PKCS_OAEP_PARAMS, hash_alg));
    EXPECT_EQ(offsetof(P11OaepParams, mgf), offsetof(CK_RSA_PKCS_OAEP_PARAMS, mgf));
    EXPECT_EQ(offsetof(P11OaepParams, source), offsetof(CK_RSA_PKCS_OAEP_PARAMS, source));
    EXPECT_EQ(offsetof(P11OaepParams, sourceData), offsetof(CK_RSA_PKCS_OAEP_PARAMS, source_data));
    EXPECT_EQ(offsetof(P11OaepParams, sourceDataLength),
              offsetof(CK_RSA_PKCS_OAEP_PARAMS, source_data_len));
    EXPECT_EQ(sizeof(P11PssParams), sizeof(CK_RSA_PKCS_PSS_PARAMS));
    EXPECT_EQ(offsetof(P11PssParams, hashAlg), offsetof(CK_RSA_PKCS_PSS_PARAMS, hash_alg));
    EXPECT_EQ(offsetof(P11PssParams, mgf), offsetof(CK_RSA_PKCS_PSS_PARAMS, mgf));
    EXPECT_EQ(offsetof(P11PssParams, saltLength), offsetof(CK_RSA_PKCS_PSS_PARAMS, s_len));
}

// Schemes 1 to 4 give a core mechanism and a PKCS #11 mechanism, plus an OAEP block for 2 to 4.
// Scheme 5 (PSS) is refused with E_INVALIDARG only when PKCS #11 outputs are asked for.
TEST(AlgorithmCatalogue, RsaEncryptionMechanisms) {
    struct {
        uint32_t scheme;
        HRESULT status;
        uint32_t mechanism;
        unsigned long p11;
        unsigned long hash, mgf; // 0: no parameter block
    } const cases[] = {
        {1, S_OK, 0x10007, CKM_RSA_PKCS, 0, 0},
        {2, S_OK, 0x20007, CKM_RSA_PKCS_OAEP, CKM_SHA_1, CKG_MGF1_SHA1},
        {3, S_OK, 0x40007, CKM_RSA_PKCS_OAEP, CKM_SHA256, CKG_MGF1_SHA256},
        {4, S_OK, 0x30007, CKM_RSA_PKCS_OAEP, CKM_SHA512, CKG_MGF1_SHA512},
        {5, E_INVALIDARG, 0, 0, 0, 0}, // no PKCS #11 encryption mechanism for PSS
        {0, kMechInvalid, 0, 0, 0, 0},
        {6, kMechInvalid, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        uint32_t mechanism = 0xAA;
        uint64_t p11 = 0xAA, length = 0xAA;
        // The block pointer is seeded non-null, so a scheme without a block must write null for
        // the check below to pass.
        void* block = reinterpret_cast<void*>(0x1);
        ASSERT_EQ(GetRsaMechanism(c.scheme, &mechanism, &p11, &block, &length), c.status);
        // On failure the scalar outputs must be untouched; the block pointer is not checked on
        // this path.
        if (FAILED(c.status)) {
            EXPECT_EQ(mechanism, 0xAAu);
            EXPECT_EQ(p11, 0xAAu);
            EXPECT_EQ(length, 0xAAu);
            continue;
        }
        EXPECT_EQ(mechanism, c.mechanism);
        EXPECT_STREQ(CryptoMechanismName(mechanism), c.scheme == 1   ? "RSA|PKCS1V15"
                                                     : c.scheme == 2 ? "RSA|PKCS1V2|SHA1"
                                                     : c.scheme == 3 ? "RSA|PKCS1V2|SHA256"
                                                                     : "RSA|PKCS1V2|SHA512");
        EXPECT_EQ(p11, c.p11);
        // PKCS #1 v1.5 has no parameter block: null with length 0.
        if (c.hash == 0) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(length, sizeof(CK_RSA_PKCS_OAEP_PARAMS));
        const auto* params = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(block);
        EXPECT_EQ(params->hash_alg, c.hash);
        EXPECT_EQ(params->mgf, c.mgf);
        // The source is data-specified with no data: a null pointer and zero length.
        EXPECT_EQ(params->source, static_cast<unsigned long>(CKZ_DATA_SPECIFIED));
        EXPECT_EQ(params->source_data, nullptr);
        EXPECT_EQ(params->source_data_len, 0u);
        // The caller owns the block and must release it with free.
        free(block);
    }
    // Without the PKCS #11 outputs PSS has its core mechanism, and OAEP
    // allocates nothing when no block is asked for.
    uint32_t mechanism = 0;
    // Scheme 5 succeeds once no PKCS #11 outputs are requested, giving core word 0x50007.
    EXPECT_EQ(GetRsaMechanism(5, &mechanism, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(mechanism, 0x50007u);
    EXPECT_STREQ(CryptoMechanismName(mechanism), "RSA|PKCS1V2|PSS");
    uint64_t length = 0xAA;
    EXPECT_EQ(GetRsaMechanism(3, &mechanism, nullptr, nullptr, &length), S_OK);
    // Asking for OAEP with only a length output writes length 0 and no block.
    EXPECT_EQ(length, 0u);
    // The core mechanism output is required.
    EXPECT_EQ(GetRsaMechanism(1, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// Hash indexes 1 to 4 select the MD5, SHA-1, SHA-256 and SHA-512 signing mechanisms. PSS takes a
// salt equal to the hash length (20, 32, 64 bytes) and refuses MD5 and index 0, and scheme 2 is
// not a signing scheme.
TEST(AlgorithmCatalogue, P11SignatureMechanisms) {
    struct {
        uint32_t scheme, hashIndex;
        HRESULT status;
        unsigned long p11;
        unsigned long hash, mgf, salt; // hash 0: no parameter block
    } const cases[] = {
        {1, 1, S_OK, CKM_MD5_RSA_PKCS, 0, 0, 0},
        {1, 2, S_OK, CKM_SHA1_RSA_PKCS, 0, 0, 0},
        {1, 3, S_OK, CKM_SHA256_RSA_PKCS, 0, 0, 0},
        {1, 4, S_OK, CKM_SHA512_RSA_PKCS, 0, 0, 0},
        {1, 5, kMechInvalid, 0, 0, 0, 0},
        {5, 2, S_OK, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20},
        {5, 3, S_OK, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32},
        {5, 4, S_OK, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, 64},
        {5, 1, kMechInvalid, 0, 0, 0, 0}, // no PSS with MD5
        {5, 0, kMechInvalid, 0, 0, 0, 0},
        {2, 3, kMechInvalid, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scheme << "/" << c.hashIndex);
        uint64_t p11 = 0xAA, length = 0xAA;
        void* block = reinterpret_cast<void*>(0x1);
        ASSERT_EQ(GetP11SignMechanism(c.scheme, c.hashIndex, &p11, &block, &length), c.status);
        // Only the PKCS #11 output is checked as unchanged on failure.
        if (FAILED(c.status)) {
            EXPECT_EQ(p11, 0xAAu);
            continue;
        }
        EXPECT_EQ(p11, c.p11);
        if (c.hash == 0) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(length, sizeof(CK_RSA_PKCS_PSS_PARAMS));
        const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(block);
        EXPECT_EQ(params->hash_alg, c.hash);
        EXPECT_EQ(params->mgf, c.mgf);
        EXPECT_EQ(params->s_len, c.salt);
        free(block);
    }
    uint64_t p11 = 0;
    void* block = nullptr;
    uint64_t length = 0;
    // A PSS block needs both its pointer and its length output, so leaving either out is refused.
    EXPECT_EQ(GetP11SignMechanism(5, 3, &p11, nullptr, &length), E_INVALIDARG);
    EXPECT_EQ(GetP11SignMechanism(5, 3, &p11, &block, nullptr), E_INVALIDARG);
    // Scheme 1 makes no block, so both block outputs may be null; the mechanism output itself is
    // required.
    EXPECT_EQ(GetP11SignMechanism(1, 3, &p11, nullptr, nullptr), S_OK);
    EXPECT_EQ(GetP11SignMechanism(1, 3, nullptr, &block, &length), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Policy choice

struct Policies {
    // Defaults match PolicyTable's open defaults, so Apply({}) sets each value to what the table
    // starts with.
    uint32_t algorithm = 1, keySize = 128, cts = 0, ctsForContainers = 1;
};

enum Which { kData, kAccessFile };

// askedBits is the bit count the service must be asked for; the expected byte output is derived
// from it by dividing by 8.
struct ChoiceCase {
    const char* name;
    Policies policies;
    Which which;
    uint32_t flags;
    HRESULT status;
    uint32_t id, family, askedBits;
};

// gtest builds a new fixture for each test, so each test gets a new service and a fresh
// PolicyTable, with settings started and ended around it.
class AlgorithmChoice : public testing::Test {
protected:
    void SetUp() override { service_ = MakeObject<CFakeService>(); }
    // Drops the creation reference; a catalogue call that failed to give back its reference would
    // leave the count above 1 before this.
    void TearDown() override { service_->Release(); }

    // The signature policy is not set here, so the choice cases leave it at its default.
    void Apply(const Policies& p) {
        table_.Set(kSettingEncryptionAlgorithm, p.algorithm);
        table_.Set(kSettingEncryptionKeySize, p.keySize);
        table_.Set(kSettingEnableCTSMode, p.cts);
        table_.Set(kSettingEnableCTSModeForVyn, p.ctsForContainers);
    }

    // Both selectors take the same arguments and differ only in which policy and mode rules they
    // apply.
    HRESULT Select(Which which, uint32_t flags, uint32_t* id, uint32_t* bytes, uint32_t* family,
                   uint32_t* extra) {
        return which == kData
                   ? SelectEncryptionAlgorithm(AsUnknown(service_), flags, id, bytes, family, extra)
                   : SelectAccessFileAlgorithm(AsUnknown(service_), flags, id, bytes, family,
                                               extra);
    }

    PolicyTable table_;
    CFakeService* service_ = nullptr;
};

// Example: {1,256,5,1} with flags 0 reads data mode 5 (XTS), giving id 109, family 10, 512 bits
// asked, 64 bytes and extra 0. For access files, mode 5 counts as CTS: id 104 at 256 bits. The
// overflow row doubles 0x80000040 to 0x100000080, which in 32 bits would wrap to 128, and is
// refused.
TEST_F(AlgorithmChoice, PoliciesChooseIdFamilyAndKeySize) {
    const ChoiceCase cases[] = {
        {"defaults, container", {}, kData, kSelectContainer, S_OK, 104, 1, 128},
        {"defaults, data", {}, kData, 0, S_OK, 103, 1, 128},
        {"XTS doubles the key", {1, 256, 5, 1}, kData, 0, S_OK, 109, 10, 512},
        {"XTS for containers", {11, 192, 0, 5}, kData, kSelectContainer, S_OK, 287, 19, 384},
        {"GCM mode", {12, 256, 6, 1}, kData, 0, S_OK, 298, 20, 256},
        {"GCM flag", {10, 128, 0, 1}, kData, kSelectGcm, S_OK, 278, 16, 128},
        {"GCM flag ignores the mode", {5, 256, 99, 99}, kData, kSelectGcm, S_OK, 150, 5, 256},
        {"SYMEXT stream", {5, 128, 0, 1}, kData, 0, S_OK, 143, 5, 128},
        // The sector-mode value gives the ciphertext-stealing id, which the
        // data paths can encipher.
        {"sector mode, container", {1, 128, 0, 4}, kData, kSelectContainer, S_OK, 104, 1, 128},
        {"sector mode, SEED", {10, 128, 4, 1}, kData, 0, S_OK, 274, 16, 128},
        {"unknown mode", {1, 128, 2, 1}, kData, 0, kMechInvalid, 0, 0, 0},
        {"unknown mode 7", {1, 128, 0, 7}, kData, kSelectContainer, kMechInvalid, 0, 0, 0},
        {"DES is not selectable", {2, 128, 0, 1}, kData, 0, kMechInvalid, 0, 0, 0},
        {"unknown algorithm", {13, 128, 0, 1}, kData, kSelectGcm, kMechInvalid, 0, 0, 0},
        {"bad flag", {}, kData, 1, E_INVALIDARG, 0, 0, 0},
        {"bad flag 8", {}, kData, 8 | kSelectContainer, E_INVALIDARG, 0, 0, 0},
        // A doubled size that would wrap round to a small one is refused.
        {"XTS size overflow", {1, 0x80000040, 5, 1}, kData, 0, E_VQ_CRYPTO_KEYLEN_INVALID, 0, 0, 0},

        {"access file, mode 5 counts as CTS", {1, 256, 5, 1}, kAccessFile, 0, S_OK, 104, 1, 256},
        {"access file, padded", {1, 256, 5, 1}, kAccessFile, kSelectPaddedCbc, S_OK, 102, 1, 256},
        {"access file, stream", {11, 128, 0, 1}, kAccessFile, 0, S_OK, 283, 17, 128},
        {"access file, container CTS",
         {12, 192, 0, 1},
         kAccessFile,
         kSelectContainer,
         S_OK,
         294,
         20,
         192},
        {"access file, sector counts as CTS", {5, 128, 4, 1}, kAccessFile, 0, S_OK, 144, 5, 128},
        {"access file, GCM mode counts as CTS", {1, 128, 6, 1}, kAccessFile, 0, S_OK, 104, 1, 128},
        {"access file, GCM flag", {11, 256, 0, 1}, kAccessFile, kSelectGcm, S_OK, 288, 17, 256},
        {"access file, padded ignores the mode",
         {1, 128, 9, 1},
         kAccessFile,
         kSelectPaddedCbc,
         S_OK,
         102,
         1,
         128},
        {"access file, unknown mode", {1, 128, 9, 1}, kAccessFile, 0, kMechInvalid, 0, 0, 0},
        {"access file, algorithm above 12", {13, 128, 0, 1}, kAccessFile, 0, kMechInvalid, 0, 0, 0},
        {"access file, algorithm 3", {3, 128, 0, 1}, kAccessFile, 0, kMechInvalid, 0, 0, 0},
        {"access file, GCM with padding",
         {},
         kAccessFile,
         kSelectGcm | kSelectPaddedCbc,
         E_INVALIDARG,
         0,
         0,
         0},
        {"access file, flag 8", {}, kAccessFile, 8, E_INVALIDARG, 0, 0, 0},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.policies);
        // Reset per case, so the checks below count only this case's selection.
        service_->calls = 0;
        uint32_t id = 0xAA, bytes = 0xAA, family = 0xAA, extra = 0xAA;
        ASSERT_EQ(Select(c.which, c.flags, &id, &bytes, &family, &extra), c.status);
        if (FAILED(c.status)) {
            // No refused choice, the size overflow included, may reach the service, and no output
            // may be written.
            EXPECT_EQ(service_->calls, 0);
            EXPECT_EQ(id, 0xAAu);
            EXPECT_EQ(bytes, 0xAAu);
            EXPECT_EQ(family, 0xAAu);
            EXPECT_EQ(extra, 0xAAu);
            continue;
        }
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(service_->calls, 1);
        EXPECT_EQ(service_->askedFamily, c.family);
        EXPECT_EQ(service_->askedBits, c.askedBits);
        // The fixed answer only rounds bits down to whole bytes, and every askedBits here is a
        // multiple of 8, so the bytes equal askedBits/8.
        EXPECT_EQ(bytes, c.askedBits / 8);
        // The extra output carries the service's block answer: 16, or 0 for a double family.
        EXPECT_EQ(extra, IsDoubleFamily(c.family) ? 0u : 16u);
        // Every id chosen names a mechanism of its family.
        uint32_t mechanism = 0, idFamily = 0;
        EXPECT_EQ(GetDataMechanism(id, &mechanism), S_OK);
        EXPECT_EQ(GetAlgorithmFamily(id, &idFamily), S_OK);
        EXPECT_EQ(idFamily, family);
    }
    // The service's reference is given back on every path.
    EXPECT_EQ(References(AsUnknown(service_)), 1u);
}

// Whatever mode the container policy names, the chosen id is one that the
// sector entries serve (CBC, CBC|STREAM, CBC|CTS, XTS) or GCM.
TEST_F(AlgorithmChoice, ContainerIdsAreAlwaysEncipherable) {
    const std::set<uint32_t> served = {CRYPTO_MODE_CBC, CRYPTO_MODE_CBC_STREAM, CRYPTO_MODE_CBC_CTS,
                                       CRYPTO_MODE_XTS, CRYPTO_MODE_GCM};
    // All five selectable algorithms with modes 0 to 9 in both mode settings. Refused combinations
    // are skipped, since the claim concerns only ids that do get chosen.
    for (uint32_t algorithm : {1u, 5u, 10u, 11u, 12u})
        for (uint32_t mode = 0; mode < 10; ++mode) {
            Apply({algorithm, 128, mode, mode});
            uint32_t id = 0, mechanism = 0;
            if (FAILED(SelectEncryptionAlgorithm(AsUnknown(service_), kSelectContainer, &id,
                                                 nullptr, nullptr, nullptr)))
                continue;
            ASSERT_EQ(GetDataMechanism(id, &mechanism), S_OK);
            EXPECT_EQ(served.count(CryptoMechanismMode(mechanism)), 1u)
                << algorithm << "/" << mode << " -> " << id;
        }
}

// With the crypto module judging key lengths, every selectable cipher (but
// the extension cipher, which needs its library) is chosen at its standard
// sizes in every mode, and other sizes come back refused.
TEST_F(AlgorithmChoice, ModuleAcceptsTheChosenFamiliesAndSizes) {
    // Lengths are judged by the real module here, not by the fixed answer.
    service_->useModule = true;
    for (uint32_t algorithm : {1u, 10u, 11u, 12u})
        for (uint32_t mode : {0u, 1u, 4u, 5u, 6u})
            for (uint32_t bits : {128u, 192u, 256u, 100u}) {
                SCOPED_TRACE(testing::Message() << algorithm << "/" << mode << "/" << bits);
                Apply({algorithm, bits, mode, mode});
                // 100 bits is refused for every cipher, and algorithm 10, which selects family 16
                // (SEED) in the choice table, accepts only 128 bits.
                const bool standard = bits != 100 && (algorithm != 10 || bits == 128);
                for (Which which : {kData, kAccessFile}) {
                    uint32_t id = 0, bytes = 0, extra = 0xAA;
                    const HRESULT hr =
                        Select(which, kSelectContainer, &id, &bytes, nullptr, &extra);
                    if (!standard) {
                        EXPECT_EQ(hr, E_VQ_CRYPTO_KEYLEN_INVALID);
                        continue;
                    }
                    ASSERT_EQ(hr, S_OK);
                    // Only the data path turns mode 5 into XTS; access files treat it as CTS.
                    // Under the container flag the data path reads the container mode, which Apply
                    // sets to the same value.
                    const bool xts = which == kData && mode == 5;
                    // For example, XTS at 256 bits asks for a doubled key: 2*256/8 gives 64 bytes.
                    EXPECT_EQ(bytes, (xts ? 2 : 1) * bits / 8);
                    EXPECT_EQ(extra, xts ? 0u : 16u);
                }
            }
}

TEST_F(AlgorithmChoice, ServiceFailuresAndMissingInterfaceAreReturned) {
    Apply({});
    // Every service call now fails with this status.
    service_->answer = E_VQ_CRYPTO_KEYLEN_INVALID;
    uint32_t id = 0xAA, bytes = 0xAA;
    EXPECT_EQ(SelectEncryptionAlgorithm(AsUnknown(service_), 0, &id, &bytes, nullptr, nullptr),
              E_VQ_CRYPTO_KEYLEN_INVALID);
    EXPECT_EQ(id, 0xAAu);
    EXPECT_EQ(bytes, 0xAAu);
    // The reference taken on the service is given back even when the service fails.
    EXPECT_EQ(References(AsUnknown(service_)), 1u);
    service_->answer = S_OK;

    EXPECT_EQ(SelectEncryptionAlgorithm(nullptr, 0, &id, nullptr, nullptr, nullptr), E_INVALIDARG);
    // The key-size query itself refuses a null service.
    EXPECT_EQ(QueryServiceKeySize(nullptr, 1, 128, &bytes, nullptr), E_INVALIDARG);

    CNoQueryService* plain = MakeObject<CNoQueryService>();
    EXPECT_EQ(
        SelectAccessFileAlgorithm(static_cast<IUnknown*>(plain), 0, &id, nullptr, nullptr, nullptr),
        E_NOINTERFACE);
    EXPECT_EQ(id, 0xAAu);
    // The object's count is back at 1 after the failed query, so the failed query holds no
    // reference.
    EXPECT_EQ(References(static_cast<IUnknown*>(plain)), 1u);
    plain->Release();

    // All outputs are optional.
    EXPECT_EQ(SelectEncryptionAlgorithm(AsUnknown(service_), kSelectContainer, nullptr, nullptr,
                                        nullptr, nullptr),
              S_OK);
    // The service's answer is rounded down to whole bytes.
    EXPECT_EQ(QueryServiceKeySize(AsUnknown(service_), 1, 133, &bytes, nullptr), S_OK);
    // 133 bits is rounded to 128, which gives 16 bytes.
    EXPECT_EQ(bytes, 16u);
    // The block size is answered in 64 bits; only its low word is kept.
    service_->highWord = 0x500000000ULL;
    uint32_t extra = 0;
    // The high half set above must not reach the 32-bit extra output.
    EXPECT_EQ(QueryServiceKeySize(AsUnknown(service_), 1, 128, &bytes, &extra), S_OK);
    EXPECT_EQ(extra, 16u);
}

// Policy 1 gives scheme 1 (PKCS #1 v1.5) and policy 2 gives scheme 5 (PSS); other values are
// refused with the output untouched.
TEST_F(AlgorithmChoice, SignatureSchemePolicy) {
    const struct {
        uint32_t policy;
        HRESULT status;
        uint32_t scheme;
    } cases[] = {{1, S_OK, 1}, {2, S_OK, 5}, {0, kMechInvalid, 0}, {5, kMechInvalid, 0}};
    for (const auto& c : cases) {
        table_.Set(kSettingSignatureMechanism, c.policy);
        uint32_t scheme = 0xAA;
        EXPECT_EQ(GetPolicySignatureScheme(&scheme), c.status) << c.policy;
        EXPECT_EQ(scheme, c.status == S_OK ? c.scheme : 0xAAu) << c.policy;
    }
    EXPECT_EQ(GetPolicySignatureScheme(nullptr), E_INVALIDARG);
}

// The product's own table fixes these policies: AES-128, ciphertext stealing
// for containers and (through its alias) for other data, PKCS #1 v1.5.
TEST(AlgorithmChoiceShipped, ShippedTableChoosesAes128Cts) {
    // The shipped array is used directly with no override layer, so only SettingsTerm is needed at
    // the end.
    ASSERT_EQ(SettingsInit(nullptr, nullptr, L"vyn_free", nullptr, kShippedPolicyDescriptors,
                           kShippedSettingRecords, kShippedSettingCount, kShippedReservedNames,
                           nullptr),
              S_OK);
    CFakeService* service = MakeObject<CFakeService>();
    // Both with and without the container flag, the fixed policies give id 104, 16 bytes and
    // family 1.
    for (uint32_t flags : {0u, kSelectContainer}) {
        uint32_t id = 0, bytes = 0, family = 0;
        EXPECT_EQ(
            SelectEncryptionAlgorithm(AsUnknown(service), flags, &id, &bytes, &family, nullptr),
            S_OK);
        EXPECT_EQ(id, 104u);
        EXPECT_EQ(bytes, 16u);
        EXPECT_EQ(family, 1u);
    }
    uint32_t scheme = 0;
    EXPECT_EQ(GetPolicySignatureScheme(&scheme), S_OK);
    EXPECT_EQ(scheme, 1u);
    service->Release();
    SettingsTerm();
}

// ---------------------------------------------------------------------------
// Display names. Without a catalogue every text is its id's placeholder, which
// shows which message each id asks for.

uint32_t PlaceholderId(const CountedString text) {
    // Parses the placeholder text for its message id. The length check shows the counted length
    // equals the C-string length, so the text has no embedded terminator.
    unsigned id = 0;
    EXPECT_EQ(swscanf(text, L"[RESID%u]", &id), 1) << text;
    EXPECT_EQ(CountedStringLen(text), wcslen(text));
    return id;
}

TEST(AlgorithmNames, EveryNamedIdHasItsOwnMessage) {
    // The message shared by every id that has no name of its own; such ids are skipped, so only
    // named ids must be distinct.
    const uint32_t unknown = 0xB0063;
    std::map<uint32_t, uint32_t> messageOf; // message -> id
    for (uint32_t id = 0; id < 400; ++id) {
        CountedString text = nullptr;
        ASSERT_EQ(GetAlgorithmDisplayName(id, &text), S_OK);
        const uint32_t message = PlaceholderId(text);
        CountedStringFree(text);
        if (message == unknown)
            continue;
        // A second id mapping to the same message fails, with both ids named.
        EXPECT_TRUE(messageOf.emplace(message, id).second)
            << "ids " << messageOf[message] << " and " << id << " share a message";
    }
    // The named ids use every message from 0xB0006 to 0xB0081 but the unknown
    // one, each once.
    EXPECT_EQ(messageOf.size(), 0x81u - 0x06u);
    // 0xB0006 to 0xB0081 inclusive is 124 messages; leaving out the unknown 0xB0063 gives 123,
    // which is 0x81-0x06.
    EXPECT_EQ(messageOf.begin()->first, 0xB0006u);
    EXPECT_EQ(messageOf.rbegin()->first, 0xB0081u);

    const struct {
        uint32_t id, message;
    } spots[] = {{1, 0xB0006},   {5, 0xB003A},   {30, 0xB000F},  {53, 0xB0018},
                 {104, 0xB001D}, {107, 0xB0033}, {161, 0xB001F}, {206, 0xB0043},
                 {279, 0xB006C}, {299, 0xB0080}, {300, unknown}, {0xFFFFFFFF, unknown}};
    for (const auto& s : spots) {
        CountedString text = nullptr;
        ASSERT_EQ(GetAlgorithmDisplayName(s.id, &text), S_OK);
        EXPECT_EQ(PlaceholderId(text), s.message) << s.id;
        CountedStringFree(text);
    }
    // A null output is refused.
    EXPECT_EQ(GetAlgorithmDisplayName(1, nullptr), E_INVALIDARG);
}

TEST(AlgorithmNames, HashNames) {
    // Indexes 1 to 4 have their own messages, while 0 and 5 fall back to 0xB0086.
    const uint32_t expected[] = {0xB0086, 0xB0082, 0xB0083, 0xB0084, 0xB0085, 0xB0086};
    for (uint32_t index = 0; index < 6; ++index) {
        CountedString text = nullptr;
        ASSERT_EQ(GetHashDisplayName(index, &text), S_OK);
        EXPECT_EQ(PlaceholderId(text), expected[index]) << index;
        CountedStringFree(text);
    }
    // A null output is refused for an index that has a name.
    EXPECT_EQ(GetHashDisplayName(1, nullptr), E_INVALIDARG);
}

} // namespace
