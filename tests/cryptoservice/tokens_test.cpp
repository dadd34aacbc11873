// The crypto service's tokens: the library list from the "Tokens" policy (and
// the four default paths), libraries that are missing or are no PKCS #11
// library at all, token and library descriptions checked against pkcs11-tool
// and a test module with chosen answers, the PIN login, token keys read from
// SoftHSM and used on the token (data enciphered by openssl pkeyutl, a
// signature checked by openssl dgst), the CKA_DECRYPT patch, the presence
// check, and reload and reset.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/algcatalogue.h"
#include "crypto/cryptofunctions.h"
#include "crypto/ids.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/p11setup.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "tests/cryptoservice/p11_support.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"

namespace {

using cstest::Service;
using p11test::FakeControl;
using p11test::FakeModule;
using p11test::Wide;
using vyntest::RunProgram;

const std::wstring kSoftHsm = Wide(vyntest::kSoftHsmLibrary);

// A certificate openssl makes for a user's key (the default one is a CA's).
const std::vector<std::string> kUserCertificate = {"-addext", "basicConstraints=critical,CA:FALSE",
                                                   "-addext",
                                                   "keyUsage=digitalSignature,keyEncipherment"};

// Casts the interface down to the concrete service class so tests can reach its internals (the
// collection, key records, key count, crypto table). A pointer dynamic_cast yields null for any
// other class, and callers dereference the result without checking it.
CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Keeps only the low 8 bits of each wide character, so only ASCII text survives unchanged: L"Beta"
// gives "Beta". A null pointer gives an empty string because the loop condition tests the pointer
// before reading it.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

// Reads the counted string as a zero-terminated wide text through Narrow, so the labels and paths
// the service returns can be compared with plain std::string values.
std::string Text(CountedString text) {
    return Narrow(text);
}

// Collects the library paths in the order the service reports them, then frees the record array.
// If enumeration fails, the EXPECT records a test failure, count stays 0, and an empty vector
// comes back.
std::vector<std::string> LibraryPaths(IVQCA* service) {
    TokenDetailRecord* records = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(service->EnumP11Libraries(&records, &count), S_OK);
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < count; ++i)
        paths.push_back(Text(records[i].libraryPath));
    FreeP11LibraryInfoArray(records, count);
    return paths;
}

// Indexes the token records by label so tests can pick a token without relying on slot order. When
// two tokens share a label, the later record overwrites the earlier one in the map.
std::map<std::string, TokenListRecord> TokensByLabel(IVQCA* service) {
    TokenListRecord* records = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(service->EnumTokens(&records, &count), S_OK);
    std::map<std::string, TokenListRecord> byLabel;
    for (uint32_t i = 0; i < count; ++i) {
        TokenListRecord copy = records[i];
        // The copies must not keep pointers into the array's strings, because FreeTokenInfoArray
        // releases them below. Only the numeric fields (slot id, present, flags) remain usable in
        // the returned map.
        copy.label = copy.manufacturer = copy.serialNumber = nullptr;
        byLabel[Text(records[i].label)] = copy;
        // The texts are compared through Describe() below; only numbers here.
    }
    FreeTokenInfoArray(records, count);
    return byLabel;
}

// Returns 0 when no token has the label. Tests treat 0 as "not found" (ASSERT_NE against 0), and
// the service itself rejects slot 0 with E_INVALIDARG.
uint64_t SlotOf(IVQCA* service, const std::string& label) {
    auto tokens = TokensByLabel(service);
    auto it = tokens.find(label);
    return it == tokens.end() ? 0 : it->second.slotId;
}

// What pkcs11-tool -L says about the token with a label.
struct ToolToken {
    std::string manufacturer, serial;
};
// Parses the listing block by block. A "Slot " line starts a new block, label and manufacturer
// lines fill it in, and the serial line closes it: the block is recorded only if its label equals
// the one asked for. A label with no matching block yields empty strings, and with duplicate
// labels the last block wins.
ToolToken ToolTokenInfo(const std::string& label) {
    ToolToken found, current;
    std::string currentLabel;
    std::istringstream lines(
        RunProgram({"pkcs11-tool", "--module", vyntest::kSoftHsmLibrary, "-L"}).output);
    std::string line;
    // Takes the text after the first ':' and strips leading spaces and any trailing bytes up to '
    // ', which removes '\r' as well. For "  token label   : Beta  " it gives "Beta". With no ':'
    // the search result npos plus one wraps to 0, so the whole line is kept.
    auto value = [](const std::string& l) {
        std::string v = l.substr(l.find(':') + 1);
        v.erase(0, v.find_first_not_of(' '));
        while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ')
            v.pop_back();
        return v;
    };
    while (std::getline(lines, line)) {
        // rfind with a start position of 0 can only match at the very beginning, so this is a
        // starts-with test. It keeps "Slot " text later in a line from starting a new block.
        if (line.rfind("Slot ", 0) == 0) {
            current = ToolToken();
            currentLabel.clear();
        } else if (line.find("token label") != std::string::npos) {
            currentLabel = value(line);
        } else if (line.find("token manufacturer") != std::string::npos) {
            current.manufacturer = value(line);
        } else if (line.find("serial num") != std::string::npos) {
            current.serial = value(line);
            // The match is checked at the serial line, so the manufacturer must already have been
            // read from the same block. This relies on pkcs11-tool printing the serial after the
            // label and manufacturer.
            if (currentLabel == label)
                found = current;
        }
    }
    return found;
}

// A SoftHSM store with the tokens "Alpha token" (PIN 1234) and "Beta" (PIN
// 4321), named to the service through the "Tokens" policy.
struct TokenStore {
    vyntest::ScopedSettingsOverride settings;
    vyntest::SoftHsm hsm;
    std::string missing;

    // When SoftHSM is unavailable, the constructor returns before touching the policy, and
    // `missing` holds the reason SKIP_WITHOUT reports. An InitToken result of 0 counts as failure,
    // and because of short-circuiting, Beta is not created if Alpha fails.
    TokenStore() {
        missing = hsm.Missing();
        if (!missing.empty())
            return;
        if (hsm.InitToken("Alpha token", "1234") == 0 || hsm.InitToken("Beta", "4321") == 0)
            missing = "the SoftHSM tokens could not be made";
        // Adds the SoftHSM library as an item of the "Tokens" list with an empty option text.
        // Tests that need other libraries remove the list and rebuild it.
        settings.AddListItem(kSettingTokens, kSoftHsm.c_str(), L"");
    }
    // An RSA key with a user certificate on Alpha token.
    vyntest::SoftHsm::Key AddKey(const std::string& label, const std::string& id,
                                 const std::string& subject, int bits = 2048) {
        vyntest::SoftHsm::Key key;
        // Imports with the user-certificate extensions. The key-selection test shows a key is
        // turned into a key record only with a certificate of this kind, so keys made here are the
        // ones LoadTokenKeysEx returns.
        EXPECT_TRUE(
            hsm.ImportKey("Alpha token", "1234", label, id, subject, &key, bits, kUserCertificate));
        return key;
    }
};

// Wrapping the body in do { } while (0) lets the macro stand as one statement after an if.
// GTEST_SKIP returns from the enclosing function, so the macro must sit directly in the test body,
// not in a helper.
#define SKIP_WITHOUT(store)                                                                        \
    do {                                                                                           \
        if (!(store).missing.empty())                                                              \
            GTEST_SKIP() << (store).missing;                                                       \
    } while (0)

// Sets or removes "Special1" under "Specials" in the machine hive.
void SetSpecial1(DWORD value) {
    // Creates the key instead of only opening it, so the helper also works when "Specials" does
    // not exist yet. An ASSERT failure here returns from this helper only; the calling test keeps
    // running.
    RegKeyHandle key = 0;
    ASSERT_EQ(RegKeyCreate(&key, kRegRootMachineProduct, L"Specials", kRegAllAccess), S_OK);
    ASSERT_EQ(RegValueSetDword(&key, L"Special1", value), S_OK);
    RegKeyClose(&key);
}

// Sets a flag of a private key (CKA_DECRYPT by default) through the service's
// own collection (a second loader of the same library in this process would
// share its state).
void SetDecrypt(IVQCA* service, uint64_t slot, CK_BBOOL value,
                CK_ATTRIBUTE_TYPE type = CKA_DECRYPT) {
    // P11() stays null until the service's first token operation (as the description test shows),
    // so callers log in first. Logging in also makes private keys visible to the new session: PKCS
    // #11 login state belongs to the token, not to a single session.
    iP11Collection* collection = Object(service)->P11();
    ASSERT_NE(collection, nullptr);
    CK_SESSION_HANDLE session = 0;
    // Opened read-write because the library refuses attribute changes in a read-only session
    // (E_CKR_SESSION_READ_ONLY, shown in the patch test).
    ASSERT_EQ(collection->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                        &session),
              S_OK);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search = {CKA_CLASS, &keyClass, sizeof keyClass};
    // The template matches only the private-key class, and at most one handle is fetched. The
    // check that exactly one was found assumes the token holds a single private key, as in each
    // caller.
    ASSERT_EQ(collection->C_FindObjectsInit(session, &search, 1), S_OK);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(collection->C_FindObjects(session, &key, 1, &found), S_OK);
    collection->C_FindObjectsFinal(session);
    ASSERT_EQ(found, 1u);
    // The attribute points at the by-value parameter, whose size is one CK_BBOOL. The same helper
    // can therefore clear CKA_SIGN as well as CKA_DECRYPT.
    CK_ATTRIBUTE attribute = {type, &value, sizeof value};
    EXPECT_EQ(collection->C_SetAttributeValue(session, key, &attribute, 1), S_OK);
    collection->C_CloseSession(session);
}

// Holds one load result. The three vectors are parallel: entry i of handles, certificates and
// names describes the same key. status starts at E_FAIL so an unset result never reads as success.
struct Loaded {
    HRESULT status = E_FAIL;
    std::vector<KEY_HANDLE> handles;
    std::vector<std::string> certificates, names;
};
// Copies each returned entry, then frees the strings one by one and the three arrays with free().
// The certificates become raw DER bytes inside std::string so they compare directly with ReadFile
// output. The key handles are only copied; the service still owns them until ReleaseKey.
Loaded LoadKeys(IVQCA* service, uint64_t slot) {
    Loaded out;
    KEY_HANDLE* handles = nullptr;
    CountedString* certificates = nullptr;
    CountedString* names = nullptr;
    uint32_t count = 0;
    out.status = service->LoadTokenKeysEx(slot, &handles, &count, &certificates, &names);
    for (uint32_t i = 0; i < count; ++i) {
        out.handles.push_back(handles[i]);
        const std::vector<uint8_t> der = vyntest::BytesOf(certificates[i]);
        out.certificates.emplace_back(der.begin(), der.end());
        out.names.push_back(Text(names[i]));
        CountedStringFree(certificates[i]);
        CountedStringFree(names[i]);
    }
    free(handles);
    free(certificates);
    free(names);
    return out;
}

// ===================================================================
// Libraries
// ===================================================================

TEST(TokenLibraries, ComeFromTheTokensPolicyAndBrokenOnesAreSkipped) {
    TokenStore store;
    SKIP_WITHOUT(store);
    const std::string notALibrary = store.hsm.dir().write("notalibrary.so", "just text\n");
    // A real shared library that exports no PKCS #11 entry point, so its case exercises "not PKCS
    // #11" rather than "not a library".
    const std::string zlib = "/lib/x86_64-linux-gnu/libz.so.1"; // a library without PKCS #11
    // Each case sets the whole "Tokens" list, the start flags and the disable switch, and gives
    // the library paths that must survive. In the second case only the absolute SoftHSM path
    // remains; the missing, text, zlib and relative items are all dropped.
    const struct {
        const char* what;
        std::vector<std::wstring> items;
        uint32_t flags;
        BOOL disabled;
        std::vector<std::string> expected;
    } cases[] = {
        {"one library", {kSoftHsm}, kVqcaInitInternal, FALSE, {vyntest::kSoftHsmLibrary}},
        {"missing, not a library, not PKCS #11, relative, then SoftHSM",
         {L"/nonexistent/libtoken.so", Wide(notALibrary), Wide(zlib), L"libsofthsm2.so", kSoftHsm},
         kVqcaInitInternal,
         FALSE,
         {vyntest::kSoftHsmLibrary}},
        {"token access disabled", {kSoftHsm}, kVqcaInitInternal, TRUE, {}},
        {"start flag without tokens", {kSoftHsm}, kVqcaInitInternal | 0x8, FALSE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is removed and rebuilt in every pass, so one case's items cannot carry over
        // into the next.
        store.settings.Remove(kSettingTokens);
        for (const std::wstring& item : c.items)
            ASSERT_EQ(store.settings.AddListItem(kSettingTokens, item.c_str(), L""), S_OK);
        ASSERT_EQ(store.settings.SetBool(kSettingDisableTokenAccess, c.disabled), S_OK);
        Service service(c.flags);
        ASSERT_EQ(service.status(), S_OK);
        EXPECT_EQ(LibraryPaths(service.get()), c.expected);
        // The count starts at 99 so the test proves EnumTokens writes 0 when no library is loaded.
        // A null record pointer is accepted for a count-only query.
        uint32_t count = 99;
        EXPECT_EQ(service->EnumTokens(nullptr, &count), S_OK);
        // Two tokens whenever SoftHSM is loaded. EnumTokens does not count SoftHSM's empty slot,
        // which EnumTokenSlots does include.
        EXPECT_EQ(count, c.expected.empty() ? 0u : 2u); // Alpha token and Beta
    }
    // The disable switch was set in every case, so it is removed after the loop to leave later
    // tests with token access.
    store.settings.Remove(kSettingDisableTokenAccess);
}

// The library record against what pkcs11-tool -I reports of SoftHSM.
TEST(TokenLibraries, RecordsMatchPkcs11Tool) {
    TokenStore store;
    SKIP_WITHOUT(store);
    const std::string info =
        RunProgram({"pkcs11-tool", "--module", vyntest::kSoftHsmLibrary, "-I"}).output;
    // Returns the rest of the line after the first occurrence of a field name, with leading spaces
    // removed. For a line "Library   Lib X (ver 2.6)" it gives "Lib X (ver 2.6)", and for a name
    // that never appears it gives an empty string.
    auto field = [&](const std::string& name) {
        const size_t at = info.find(name);
        if (at == std::string::npos)
            return std::string();
        std::string rest = info.substr(at + name.size());
        rest = rest.substr(rest.find_first_not_of(' '));
        return rest.substr(0, rest.find('\n'));
    };
    const std::string manufacturer = field("Manufacturer");
    const std::string library = field("Library"); // "<description> (ver <major>.<minor>)"
    ASSERT_FALSE(manufacturer.empty());
    ASSERT_NE(library.find(" (ver "), std::string::npos);

    Service service;
    TokenDetailRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(service->EnumP11Libraries(&records, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Text(records[0].libraryPath), vyntest::kSoftHsmLibrary);
    EXPECT_EQ(Text(records[0].manufacturer), manufacturer);
    // The description is the text before " (ver ": for "Lib X (ver 2.6)" it is "Lib X".
    EXPECT_EQ(Text(records[0].description), library.substr(0, library.find(" (ver ")));
    // For "Lib X (ver 2.6)" the service's version text must be "2.6". Wrapping it in "(ver " and
    // ")" gives exactly the tool's suffix.
    EXPECT_EQ("(ver " + Text(records[0].versionText) + ")",
              library.substr(library.find(" (ver ") + 1));

    // The library of a slot is the same record.
    const uint64_t slot = SlotOf(service.get(), "Beta");
    ASSERT_NE(slot, 0u);
    TokenLibraryRecord single{};
    // GetTokenLibraryInfo lives on a later interface, reached by dynamic_cast from the same
    // object. The cast result is used without a null check.
    IVQCA13* thirteen = dynamic_cast<IVQCA13*>(service.get());
    ASSERT_EQ(thirteen->GetTokenLibraryInfo(slot, &single), S_OK);
    EXPECT_EQ(Text(single.libraryPath), vyntest::kSoftHsmLibrary);
    EXPECT_EQ(Text(single.versionText), Text(records[0].versionText));
    // Both extra values are 0 for SoftHSM in this setup.
    EXPECT_EQ(single.values[0], 0u);
    EXPECT_EQ(single.values[1], 0u);
    // A single record owns four counted strings, and the caller frees each one.
    CountedStringFree(single.libraryPath);
    CountedStringFree(single.manufacturer);
    CountedStringFree(single.description);
    CountedStringFree(single.versionText);
    // An unknown slot is reported as E_CKR_SLOT_ID_INVALID even with a null output pointer, so the
    // slot check comes before the output check.
    EXPECT_EQ(thirteen->GetTokenLibraryInfo(0xDEAD, nullptr), E_CKR_SLOT_ID_INVALID);
    FreeP11LibraryInfoArray(records, count);
}

// With "Tokens" empty the four default paths are tried in order (here below a
// test root); with one item, only that item.
TEST(TokenLibraries, DefaultPathsInOrderWhenTheListIsEmpty) {
    TokenStore store;
    SKIP_WITHOUT(store);
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    // Turns on the fake module's offerInfo switch before the module is loaded through a default
    // path. In the pinpad test the same switch precedes the fake module's manufacturer and version
    // appearing in its library record.
    control->offerInfo = true;
    const std::string root = store.hsm.dir().file("root");
    // Only two of the four default locations get a library below the test root. The other two do
    // not exist and are dropped, and the expected order (gclib before the SoftHSM link) is the
    // order the defaults are tried.
    const std::string gclib = root + "/usr/lib/pkcs11/libgclib.so";
    const std::string opensc = root + "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    // mkdir results are not checked; a directory that already exists is harmless here, and the
    // symlink ASSERTs below catch a real failure.
    mkdir(root.c_str(), 0700);
    for (const char* dir : {"/usr", "/usr/lib", "/usr/lib/pkcs11", "/usr/lib/x86_64-linux-gnu"})
        mkdir((root + dir).c_str(), 0700);
    ASSERT_EQ(symlink(vyntest::kSoftHsmLibrary, opensc.c_str()), 0);
    ASSERT_EQ(symlink(FakeModule(), gclib.c_str()), 0);
    // Every default path is then looked up below this root, and passing nullptr at the end
    // restores the normal root.
    SetDataRootForTesting(root.c_str());
    store.settings.Remove(kSettingTokens);
    {
        Service service;
        EXPECT_EQ(LibraryPaths(service.get()), (std::vector<std::string>{gclib, opensc}));
    }
    // With a single item in the list, only that item is loaded, even though both default locations
    // still hold libraries.
    store.settings.AddListItem(kSettingTokens, kSoftHsm.c_str(), L"");
    {
        Service service;
        EXPECT_EQ(LibraryPaths(service.get()),
                  (std::vector<std::string>{vyntest::kSoftHsmLibrary}));
    }
    SetDataRootForTesting(nullptr);
}

// A library whose function list is of version 1 is kept out of the tokens,
// and the others still serve theirs.
TEST(TokenLibraries, AnOldLibraryDoesNotHideTheOthers) {
    TokenStore store;
    SKIP_WITHOUT(store);
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    // Version 1.0 of the function list is the case to exclude. The fake module is listed first, so
    // the test also shows SoftHSM is still loaded after a rejected library.
    control->versionMajor = 1;
    control->versionMinor = 0;
    store.settings.Remove(kSettingTokens);
    store.settings.AddListItem(kSettingTokens, Wide(FakeModule()).c_str(), L"");
    store.settings.AddListItem(kSettingTokens, kSoftHsm.c_str(), L"");
    Service service;
    auto tokens = TokensByLabel(service.get());
    // Exactly SoftHSM's two tokens, so no token of the old-version library got in.
    EXPECT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens.count("Alpha token"), 1u);
    // The control block is shared by the whole process, so it is reset for the tests that follow.
    FakeP11Reset(control);
}

// ===================================================================
// Token descriptions
// ===================================================================

TEST(TokenDescriptions, MatchPkcs11ToolAndFollowTheLogin) {
    TokenStore store;
    SKIP_WITHOUT(store);
    Service service;
    // Nothing is loaded until the first token operation.
    EXPECT_EQ(Object(service.get())->P11(), nullptr);
    uint64_t* slots = nullptr;
    uint32_t slotCount = 0;
    ASSERT_EQ(service->EnumTokenSlots(&slots, &slotCount), S_OK);
    EXPECT_NE(Object(service.get())->P11(), nullptr);
    // Slots include SoftHSM's empty one, while EnumTokens below reports only the two initialised
    // tokens.
    EXPECT_GE(slotCount, 2u); // SoftHSM also shows its empty slot
    free(slots);
    // Null for both outputs is refused with E_INVALIDARG rather than treated as a count-only
    // query.
    EXPECT_EQ(service->EnumTokenSlots(nullptr, nullptr), E_INVALIDARG);

    TokenListRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(service->EnumTokens(&records, &count), S_OK);
    ASSERT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string label = Text(records[i].label);
        SCOPED_TRACE(label);
        const ToolToken tool = ToolTokenInfo(label);
        EXPECT_TRUE(label == "Alpha token" || label == "Beta");
        EXPECT_EQ(Text(records[i].manufacturer), tool.manufacturer);
        EXPECT_EQ(Text(records[i].serialNumber), tool.serial);
        // present follows the login state: both tokens are physically there but report 0 before
        // any login.
        EXPECT_EQ(records[i].present, 0u); // not logged in
        EXPECT_EQ(records[i].protectedAuthenticationPath, 0u);
        EXPECT_EQ(records[i].statusBits, 0u);
    }
    FreeTokenInfoArray(records, count);

    const uint64_t alpha = SlotOf(service.get(), "Alpha token");
    // A wrong PIN surfaces as the PKCS #11 error E_CKR_PIN_INCORRECT, and a following correct
    // login on the same slot still succeeds.
    EXPECT_EQ(service->LoginToken(alpha, L"9999"), E_CKR_PIN_INCORRECT);
    EXPECT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
    TokenListRecord record{};
    ASSERT_EQ(service->GetTokenInfo(alpha, &record), S_OK);
    EXPECT_EQ(record.present, 1u);
    ClearTokenInfo(&record);
    // The login on Alpha does not mark Beta, so present is kept per token.
    EXPECT_EQ(TokensByLabel(service.get())["Beta"].present, 0u);
    EXPECT_EQ(service->GetTokenInfo(alpha, nullptr), E_INVALIDARG);
    // For an unknown slot the record gets no label, so a failed call writes no text for the caller
    // to free.
    EXPECT_EQ(service->GetTokenInfo(0xDEAD, &record), E_CKR_SLOT_ID_INVALID);
    EXPECT_EQ(record.label, nullptr);
}

TEST(TokenDescriptions, LoginWithSlotZeroLoadsNothing) {
    TokenStore store;
    SKIP_WITHOUT(store);
    Service service;
    // Slot 0 is refused before any library is loaded, as the null collection below confirms.
    EXPECT_EQ(service->LoginToken(0, L"1234"), E_INVALIDARG);
    EXPECT_EQ(Object(service.get())->P11(), nullptr);
}

// Texts, flags and the "pinpad" option over a module whose answers the test
// chooses: padding and control characters are cut, the option of the slot's
// library (names compared ignoring case, a later item deciding only when it
// has the option) overrides the token's own flag.
TEST(TokenDescriptions, FieldsFlagsAndThePinpadOption) {
    vyntest::ScopedSettingsOverride settings;
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    const std::wstring fake = Wide(FakeModule());
    // An upper-case copy of the module path, used to show that list items name the same library
    // regardless of case.
    std::wstring upper = fake;
    for (WCHAR& c : upper)
        c = towupper(c);
    // Traces: with "pinpad=yes" the option is neither 0 nor 1, so the token's own flag (set) gives
    // 1. With "timeout=3;PINPAD=1" followed by an upper-case item with no option, the first item's
    // 1 stands. With an empty first item and "pinpad=0" on the second, the result is 0.
    const struct {
        const char* what;
        bool tokenPinpad;
        std::vector<std::pair<std::wstring, std::wstring>> items;
        uint32_t expected;
    } cases[] = {
        {"no option", true, {{fake, L""}}, 1},
        {"forced off", true, {{fake, L"pinpad=0"}}, 0},
        {"forced on, name in other case", false, {{fake, L"PinPad=1"}}, 1},
        {"neither 0 nor 1", true, {{fake, L"pinpad=yes"}}, 1},
        {"later item without the option decides nothing",
         false,
         {{fake, L"timeout=3;PINPAD=1"}, {upper, L""}},
         1},
        {"later item with the option decides", true, {{fake, L""}, {upper, L"pinpad=0"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeP11Reset(control);
        control->offerInfo = true;
        // Fixed-size PKCS #11 text fields are blank-padded, so everything starts as spaces. The
        // label ends in a tab, a control character the service must cut: the expected label is
        // "Fake token".
        memset(&control->token, ' ', sizeof control->token);
        memcpy(control->token.label, "Fake token\t", 11);
        memcpy(control->token.manufacturerID, "Maker", 5);
        memcpy(control->token.serialNumber, "0042", 4);
        // The token reports final try and locked; below, these become userPinFinalTry 1 and
        // statusBits equal to the locked bit, while userPinCountLow stays 0.
        control->token.flags = CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
                               (c.tokenPinpad ? CKF_PROTECTED_AUTHENTICATION_PATH : 0);
        memset(&control->info, ' ', sizeof control->info);
        memcpy(control->info.manufacturerID, "Fake", 4);
        control->info.libraryVersion = {2, 20};
        settings.Remove(kSettingTokens);
        for (const auto& item : c.items)
            ASSERT_EQ(settings.AddListItem(kSettingTokens, item.first.c_str(), item.second.c_str()),
                      S_OK);
        Service service;
        TokenListRecord* records = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(service->EnumTokens(&records, &count), S_OK);
        // The fake module offers two tokens from one library, and the first record is the one
        // whose fields are checked.
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(Text(records[0].label), "Fake token");
        EXPECT_EQ(Text(records[0].manufacturer), "Maker");
        EXPECT_EQ(Text(records[0].serialNumber), "0042");
        EXPECT_EQ(records[0].present, 1u); // the module's sessions are logged in
        EXPECT_EQ(records[0].userPinFinalTry, 1u);
        EXPECT_EQ(records[0].userPinCountLow, 0u);
        EXPECT_EQ(records[0].statusBits, kTokenStatusUserPinLocked);
        EXPECT_EQ(records[0].protectedAuthenticationPath, c.expected);
        FreeTokenInfoArray(records, count);

        TokenDetailRecord* libraries = nullptr;
        ASSERT_EQ(service->EnumP11Libraries(&libraries, &count), S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(Text(libraries[0].manufacturer), "Fake");
        // An all-blank description field becomes an empty string once the padding is cut.
        EXPECT_EQ(Text(libraries[0].description), "");
        // Version 2.20 (major 2, minor 20) is printed as "2.20".
        EXPECT_EQ(Text(libraries[0].versionText), "2.20");
        FreeP11LibraryInfoArray(libraries, count);
    }
    // An empty PIN reaches the library as no PIN (a reader with a PIN pad).
    FakeP11Reset(control);
    control->offerInfo = true;
    settings.Remove(kSettingTokens);
    settings.AddListItem(kSettingTokens, fake.c_str(), L"");
    Service service;
    uint64_t* slots = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(service->EnumTokenSlots(&slots, &count), S_OK);
    ASSERT_EQ(count, 2u);
    // An empty PIN is passed to C_Login as a null pointer with length 0, which the module records
    // in loginPinWasNull and loginPinLength.
    EXPECT_EQ(service->LoginToken(slots[0], L""), S_OK);
    EXPECT_TRUE(control->loginPinWasNull);
    EXPECT_EQ(control->loginPinLength, 0u);
    EXPECT_EQ(service->LoginToken(slots[0], L"12\u00e94"), S_OK);
    EXPECT_FALSE(control->loginPinWasNull);
    // The PIN is converted to UTF-8: '1', '2', two bytes for the accented e, and '4' make 5 bytes.
    EXPECT_EQ(control->loginPinLength, 5u); // UTF-8
    free(slots);
    FakeP11Reset(control);
}

TEST(TokenDescriptions, BuildTokenListTakesExactlyOneSource) {
    TokenStore store;
    SKIP_WITHOUT(store);
    Service service;
    iP11Collection* collection = nullptr;
    ASSERT_EQ(CreateP11Collection(&collection), S_OK);
    uint32_t count = 0;
    // BuildTokenList needs exactly one of a service or a collection. Passing both is refused, and
    // so is passing neither.
    EXPECT_EQ(vqca::BuildTokenList(service.get(), collection, nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(vqca::BuildTokenList(nullptr, nullptr, nullptr, &count), E_INVALIDARG);
    // A collection without libraries has no token.
    EXPECT_EQ(collection->C_Initialize(nullptr), S_OK);
    EXPECT_EQ(vqca::BuildTokenList(nullptr, collection, nullptr, &count), S_OK);
    EXPECT_EQ(count, 0u);
    collection->Release();
}

// ===================================================================
// Token keys
// ===================================================================

// The key of a token is found, described and usable on the token: data that
// openssl enciphers to the token's certificate is deciphered by the key
// record's session and object, a signature made there verifies with openssl,
// and the public key imported into the crypto module is that key's.
TEST(TokenKeys, LoadAndUseAgainstOpenssl) {
    TokenStore store;
    SKIP_WITHOUT(store);
    const vyntest::SoftHsm::Key key = store.AddKey("alpha key", "01", "/CN=Alpha");
    ASSERT_FALSE(key.certificateDer.empty());
    // A certificate of no key counts among the token's certificates only.
    const std::string caPem = store.hsm.dir().file("ca.pem");
    // The CA's 1024-bit key stays in a PEM file; only its certificate goes onto the token, under
    // id 0A, with no private key beside it.
    ASSERT_EQ(RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:1024", "-out", caPem})
                  .exitCode,
              0);
    const std::string caDer = store.hsm.MakeCertificate(caPem, "/CN=Some CA");
    ASSERT_TRUE(store.hsm.WriteCertificate("Alpha token", "1234", caDer, "0A", "ca"));

    Service service;
    const uint64_t alpha = SlotOf(service.get(), "Alpha token");
    ASSERT_NE(alpha, 0u);
    // Before the login the private key is not visible.
    Loaded none = LoadKeys(service.get(), alpha);
    EXPECT_EQ(none.status, S_OK);
    EXPECT_TRUE(none.handles.empty());

    ASSERT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
    Loaded loaded = LoadKeys(service.get(), alpha);
    ASSERT_EQ(loaded.status, S_OK);
    ASSERT_EQ(loaded.handles.size(), 1u);
    const KEY_HANDLE handle = loaded.handles[0];
    // Token key handles carry a fixed value in their top 16 bits, which this line checks.
    EXPECT_EQ(handle >> 48, 0xB002u);
    EXPECT_EQ(loaded.certificates[0], vyntest::ReadFile(key.certificateDer));
    // The name is the certificate's common name, so "/CN=Alpha" gives "Alpha".
    EXPECT_EQ(loaded.names[0], "Alpha");

    KeyInfoRecord info{};
    ASSERT_EQ(service->GetKeyInfo(handle, &info), S_OK);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.recordValues[0], vqca::kSourceToken);
    EXPECT_EQ(info.recordValues[1], vqca::kAccessToken);
    const ToolToken tool = ToolTokenInfo("Alpha token");
    // The second text joins the token label, the manufacturer and the serial as "label
    // (manufacturer #serial)", with the latter two taken from pkcs11-tool.
    EXPECT_EQ(Text(info.secondText),
              "Alpha token (" + tool.manufacturer + " #" + tool.serial + ")");
    ClearKeyInfo(&info);

    // The key id: MD5 of the modulus and the exponent as openssl prints them.
    const std::string modulusLine =
        RunProgram({"openssl", "rsa", "-in", key.keyPem, "-noout", "-modulus"}).output;
    // A 2048-bit modulus is 256 bytes, or 512 hex digits after "Modulus=". The exponent 65537 is
    // appended as the three bytes 01 00 01, and MD5 of modulus-then-exponent must equal the key
    // id.
    const std::string modulusHex = modulusLine.substr(modulusLine.find('=') + 1, 512);
    vyntest::WriteFile(store.hsm.dir().file("guid.bin"), vyntest::Unhex(modulusHex + "010001"));
    const std::string md5 =
        RunProgram({"openssl", "dgst", "-md5", "-r", store.hsm.dir().file("guid.bin")}).output;
    uint8_t guid[16];
    ASSERT_EQ(service->GetKeyGuid(handle, guid), S_OK);
    EXPECT_EQ(vyntest::Hex(guid, 16), md5.substr(0, 32));

    uint64_t slotOfKey = 0;
    IVQCA3* three = dynamic_cast<IVQCA3*>(service.get());
    ASSERT_EQ(three->GetTokenSlotOfKey(handle, &slotOfKey), S_OK);
    EXPECT_EQ(slotOfKey, alpha);
    EXPECT_EQ(three->GetTokenSlotOfKey(handle, nullptr), E_INVALIDARG);
    // While the token is logged in, the presence check reports S_OK.
    EXPECT_EQ(service->CheckTokenKey(handle, 0), S_OK);

    // The internal record supplies the token session and object handle, so the test can drive the
    // token directly through the service's own collection.
    const vqca::KeyRecord* record = Object(service.get())->FindRecord(handle);
    ASSERT_NE(record, nullptr);
    iP11Collection* collection = Object(service.get())->P11();

    // openssl enciphers to the certificate; the token deciphers.
    const std::string certPem = store.hsm.dir().file("alpha.pem");
    ASSERT_EQ(RunProgram(
                  {"openssl", "x509", "-inform", "DER", "-in", key.certificateDer, "-out", certPem})
                  .exitCode,
              0);
    // 32 bytes, which is the AES-256 key length requested in the unwraps below.
    const std::string secret = "content key of a container, 32 b";
    const std::string plainFile = store.hsm.dir().write("plain.bin", secret);
    const std::string wrappedFile = store.hsm.dir().file("wrapped.bin");
    ASSERT_EQ(RunProgram({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", certPem, "-in",
                          plainFile, "-out", wrappedFile})
                  .exitCode,
              0);
    std::string wrapped = vyntest::ReadFile(wrappedFile);
    CK_MECHANISM pkcs1 = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(collection->C_DecryptInit(record->tokenSession, &pkcs1, record->tokenObject), S_OK);
    // 256 bytes is the size of a 2048-bit RSA block, enough for any deciphered result.
    std::vector<uint8_t> plain(256);
    CK_ULONG plainLength = plain.size();
    ASSERT_EQ(collection->C_Decrypt(record->tokenSession,
                                    reinterpret_cast<CK_BYTE_PTR>(&wrapped[0]), wrapped.size(),
                                    plain.data(), &plainLength),
              S_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), secret);

    // The same through the service: each scheme openssl wraps with unwraps on
    // the token into a key object whose AES-256 encryption equals openssl's
    // under the secret; a damaged block fails.
    const std::string iv(16, '\x17'), text(40, '\x33');
    vyntest::WriteFile(store.hsm.dir().file("text.bin"), text);
    ASSERT_EQ(RunProgram({"openssl", "enc", "-aes-256-cbc", "-K", vyntest::Hex(secret), "-iv",
                          vyntest::Hex(iv), "-in", store.hsm.dir().file("text.bin"), "-out",
                          store.hsm.dir().file("text.enc")})
                  .exitCode,
              0);
    const std::string opensslText = vyntest::ReadFile(store.hsm.dir().file("text.enc"));
    const struct {
        const char* name;
        uint32_t scheme;
        std::vector<std::string> options;
    } schemes[] = {
        {"PKCS #1 v1.5", kRsaSchemePkcs1, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
        {"OAEP SHA-1",
         kRsaSchemeOaepSha1,
         {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"}},
    };
    const std::string blockFile = store.hsm.dir().file("block.bin");
    for (const auto& scheme : schemes) {
        SCOPED_TRACE(scheme.name);
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey",
                                         certPem,   "-in",     plainFile,  "-out",    blockFile};
        argv.insert(argv.end(), scheme.options.begin(), scheme.options.end());
        ASSERT_EQ(RunProgram(argv).exitCode, 0);
        std::string block = vyntest::ReadFile(blockFile);
        CountedString blockBytes = CountedStringAllocBytes(block.data(), block.size());
        uint64_t object = 0;
        ASSERT_EQ(service->UnwrapWithRsaKey(handle, scheme.scheme, blockBytes, kFamilyAes, 32, 0,
                                            &object),
                  S_OK);
        CountedString textBytes = CountedStringAllocBytes(text.data(), text.size());
        CountedString ivBytes = CountedStringAllocBytes(iv.data(), iv.size());
        CountedString out = nullptr;
        EXPECT_EQ(
            service->EncryptData(object, 102 /* AES-CBC, padded */, textBytes, &ivBytes, &out),
            S_OK);
        // A null output is turned into an empty string so a failed call shows up as a mismatch
        // instead of a crash.
        EXPECT_EQ(out != nullptr
                      ? std::string(reinterpret_cast<const char*>(out), CountedStringByteLen(out))
                      : std::string(),
                  opensslText);
        CountedStringFree(out);
        CountedStringFree(ivBytes);
        CountedStringFree(textBytes);
        service->ReleaseKey(object);

        // Flipping one bit inside the RSA block breaks its padding, so the unwrap must fail and
        // leave the output at 0.
        block[100] ^= 0x01;
        CountedString damaged = CountedStringAllocBytes(block.data(), block.size());
        uint64_t none = 0;
        EXPECT_TRUE(FAILED(
            service->UnwrapWithRsaKey(handle, scheme.scheme, damaged, kFamilyAes, 32, 0, &none)));
        EXPECT_EQ(none, 0u);
        CountedStringFree(damaged);
        CountedStringFree(blockBytes);
    }

    // The token signs; openssl verifies with the certificate's key.
    CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(collection->C_SignInit(record->tokenSession, &sha256, record->tokenObject), S_OK);
    std::vector<uint8_t> signature(256);
    CK_ULONG signatureLength = signature.size();
    ASSERT_EQ(collection->C_Sign(record->tokenSession, reinterpret_cast<CK_BYTE_PTR>(&wrapped[0]),
                                 wrapped.size(), signature.data(), &signatureLength),
              S_OK);
    vyntest::WriteFile(store.hsm.dir().file("signature.bin"), signature.data(), signatureLength);
    const std::string publicPem = store.hsm.dir().file("public.pem");
    ASSERT_EQ(
        RunProgram({"openssl", "x509", "-in", certPem, "-noout", "-pubkey", "-out", publicPem})
            .exitCode,
        0);
    const vyntest::ProcessResult verified =
        RunProgram({"openssl", "dgst", "-sha256", "-verify", publicPem, "-signature",
                    store.hsm.dir().file("signature.bin"), wrappedFile});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos);

    // The module's copy of the public key enciphers for the token's key.
    const CryptoFunctionList& table = Object(service.get())->cryptoTable();
    std::vector<uint8_t> enciphered(256);
    // The module's public object, enciphering with PKCS #1 v1.5, must give a block the token's
    // private key can decipher, so it is the public half of the token key.
    ASSERT_EQ(table.CryptRsaEncrypt(CryptoMechanism(CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_RSA),
                                    record->publicObject, kRsaBlockTypeEncryption,
                                    reinterpret_cast<const uint8_t*>(secret.data()), secret.size(),
                                    enciphered.data(), enciphered.size()),
              S_OK);
    ASSERT_EQ(collection->C_DecryptInit(record->tokenSession, &pkcs1, record->tokenObject), S_OK);
    plainLength = plain.size();
    ASSERT_EQ(collection->C_Decrypt(record->tokenSession, enciphered.data(), enciphered.size(),
                                    plain.data(), &plainLength),
              S_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), secret);

    // The token's certificates: the key's and the CA's.
    IVQCA9* nine = dynamic_cast<IVQCA9*>(service.get());
    CountedString* certificates = nullptr;
    uint32_t count = 0;
    // The CA certificate has no key on the token but still appears here. Both lists are sorted so
    // the check does not depend on enumeration order.
    ASSERT_EQ(nine->EnumTokenCertificates(alpha, &certificates, &count), S_OK);
    std::vector<std::string> found;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> der = vyntest::BytesOf(certificates[i]);
        found.emplace_back(der.begin(), der.end());
        CountedStringFree(certificates[i]);
    }
    free(certificates);
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {vyntest::ReadFile(key.certificateDer),
                                         vyntest::ReadFile(caDer)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // Null outputs are refused, and slot 0 is refused even before the output pointers matter.
    EXPECT_EQ(nine->EnumTokenCertificates(alpha, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(nine->EnumTokenCertificates(0, nullptr, &count), E_INVALIDARG);
}

// A library that hands out the modulus in reversed byte order: the key is
// still paired with its certificate, and the module's copy of the public key
// is the corrected one (what it enciphers, the token deciphers).
TEST(TokenKeys, AReversedModulusIsCorrected) {
    TokenStore store;
    SKIP_WITHOUT(store);
    const vyntest::SoftHsm::Key key = store.AddKey("alpha key", "01", "/CN=Alpha", 1024);
    store.settings.Remove(kSettingTokens);
    // The reversing module replaces SoftHSM as the only list item, yet "Alpha token" and its key
    // are still found, so it serves the same token store.
    store.settings.AddListItem(kSettingTokens, Wide(VYN_REVERSING_P11_MODULE).c_str(), L"");
    Service service;
    const uint64_t alpha = SlotOf(service.get(), "Alpha token");
    ASSERT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
    const Loaded loaded = LoadKeys(service.get(), alpha);
    ASSERT_EQ(loaded.handles.size(), 1u);

    // The key id is that of the certificate's key.
    uint8_t guid[16], certificateGuid[16];
    ASSERT_EQ(service->GetKeyGuid(loaded.handles[0], guid), S_OK);
    {
        const std::string modulusLine =
            RunProgram({"openssl", "rsa", "-in", key.keyPem, "-noout", "-modulus"}).output;
        // A 1024-bit modulus is 128 bytes, or 256 hex digits. Its id is computed by the service
        // from the certificate's modulus and exponent.
        const std::string hex = modulusLine.substr(modulusLine.find('=') + 1, 256);
        vyntest::Counted modulus(vyntest::Unhex(hex)), exponent(vyntest::Unhex("010001"));
        ASSERT_EQ(service->MakePublicKeyGuid(modulus.get(), exponent.get(), certificateGuid), S_OK);
    }
    // Equal ids show the reversed modulus was put back in order before the key id was derived.
    EXPECT_EQ(vyntest::Hex(guid, 16), vyntest::Hex(certificateGuid, 16));

    const vqca::KeyRecord* record = Object(service.get())->FindRecord(loaded.handles[0]);
    iP11Collection* collection = Object(service.get())->P11();
    const std::string secret = "sixteen bytes!!!";
    // 128 bytes is the block size of the 1024-bit key.
    std::vector<uint8_t> enciphered(128), plain(128);
    ASSERT_EQ(Object(service.get())
                  ->cryptoTable()
                  .CryptRsaEncrypt(CryptoMechanism(CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_RSA),
                                   record->publicObject, kRsaBlockTypeEncryption,
                                   reinterpret_cast<const uint8_t*>(secret.data()), secret.size(),
                                   enciphered.data(), enciphered.size()),
              S_OK);
    CK_MECHANISM pkcs1 = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(collection->C_DecryptInit(record->tokenSession, &pkcs1, record->tokenObject), S_OK);
    CK_ULONG plainLength = plain.size();
    ASSERT_EQ(collection->C_Decrypt(record->tokenSession, enciphered.data(), enciphered.size(),
                                    plain.data(), &plainLength),
              S_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainLength), secret);
}

// Loading a slot twice gives the same handle and leaves no extra session open.
TEST(TokenKeys, LoadingTwiceGivesTheSameHandles) {
    TokenStore store;
    SKIP_WITHOUT(store);
    store.AddKey("alpha key", "01", "/CN=Alpha", 1024);
    store.AddKey("second key", "02", "/CN=Second", 1024);
    Service service;
    const uint64_t alpha = SlotOf(service.get(), "Alpha token");
    ASSERT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
    const Loaded first = LoadKeys(service.get(), alpha);
    ASSERT_EQ(first.handles.size(), 2u);
    // The concrete collection class exposes sessionCount, reached by a dynamic_cast whose result
    // is not null-checked.
    auto* collection = dynamic_cast<CP11Coll*>(Object(service.get())->P11());
    const size_t sessions = collection->sessionCount();
    const Loaded second = LoadKeys(service.get(), alpha);
    EXPECT_EQ(second.handles, first.handles);
    // A second load of the same slot opens no new session and adds no record: the key count stays
    // 2.
    EXPECT_EQ(collection->sessionCount(), sessions);
    EXPECT_EQ(Object(service.get())->keyCount(), 2u);

    // The first key's release keeps the token logged in; the last logs out.
    ASSERT_EQ(service->ReleaseKey(first.handles[0]), S_OK);
    TokenListRecord record{};
    ASSERT_EQ(service->GetTokenInfo(alpha, &record), S_OK);
    EXPECT_EQ(record.present, 1u);
    ClearTokenInfo(&record);
    // Releasing the last key of the token logs it out and closes all its sessions, which is why
    // present and sessionCount both return to 0.
    ASSERT_EQ(service->ReleaseKey(first.handles[1]), S_OK);
    ASSERT_EQ(service->GetTokenInfo(alpha, &record), S_OK);
    EXPECT_EQ(record.present, 0u);
    ClearTokenInfo(&record);
    EXPECT_EQ(collection->sessionCount(), 0u);
}

// Keys that do not become key records: no certificate, a CA certificate, a
// certificate of another key; and the certificate kept among two.
TEST(TokenKeys, CertificatesDecideWhichKeysAreUsed) {
    TokenStore store;
    SKIP_WITHOUT(store);
    vyntest::SoftHsm::Key bare, ca, foreign, twice;
    // Keys 01, 03 and 04 are imported with an empty subject. Key 02 gets a certificate made with
    // openssl's default extensions, which the file treats as a CA's.
    ASSERT_TRUE(store.hsm.ImportKey("Alpha token", "1234", "bare", "01", "", &bare, 1024));
    ASSERT_TRUE(store.hsm.ImportKey("Alpha token", "1234", "ca", "02", "/CN=Authority", &ca, 1024));
    ASSERT_TRUE(store.hsm.ImportKey("Alpha token", "1234", "foreign", "03", "", &foreign, 1024));
    // Key 03 carries the certificate of key 02 under its id.
    ASSERT_TRUE(store.hsm.WriteCertificate("Alpha token", "1234", ca.certificateDer, "03", "x"));
    // Key 04: first a certificate that may only sign, then a user certificate.
    ASSERT_TRUE(store.hsm.ImportKey("Alpha token", "1234", "twice", "04", "", &twice, 1024));
    const std::string signOnlyDer = store.hsm.MakeCertificate(
        twice.keyPem, "/CN=Signer",
        {"-addext", "basicConstraints=critical,CA:FALSE", "-addext", "keyUsage=digitalSignature"});
    const std::string userDer =
        store.hsm.MakeCertificate(twice.keyPem, "/CN=User", kUserCertificate);
    ASSERT_TRUE(store.hsm.WriteCertificate("Alpha token", "1234", signOnlyDer, "04", "signer"));
    ASSERT_TRUE(store.hsm.WriteCertificate("Alpha token", "1234", userDer, "04", "user"));

    // One service at a time: services in one process share the library and
    // its login.
    {
        Service service;
        const uint64_t alpha = SlotOf(service.get(), "Alpha token");
        ASSERT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
        const Loaded loaded = LoadKeys(service.get(), alpha);
        EXPECT_EQ(loaded.status, S_OK);
        // Only key 04's user certificate qualifies: 01 has none of its own, 02's is a CA
        // certificate, 03's belongs to another key, and 04's sign-only certificate loses to the
        // user one.
        ASSERT_EQ(loaded.names, std::vector<std::string>{"User"});
        EXPECT_EQ(loaded.certificates[0], vyntest::ReadFile(userDer));
    }
    // A sign-only service judges for signing: both certificates of key 04
    // may sign, so the first one found stays.
    Service signing(kVqcaInitInternal | kVqcaInitSignOnly);
    const uint64_t alpha = SlotOf(signing.get(), "Alpha token");
    ASSERT_EQ(signing->LoginToken(alpha, L"1234"), S_OK);
    const Loaded loaded = LoadKeys(signing.get(), alpha);
    ASSERT_EQ(loaded.handles.size(), 1u);
    // Either certificate is accepted, since which one is found first depends on the token's object
    // order.
    EXPECT_TRUE(loaded.names[0] == "Signer" || loaded.names[0] == "User") << loaded.names[0];
}

// A key whose CKA_DECRYPT is false is skipped, unless the machine allows the
// patch ("Special1"): then CKA_DECRYPT is set on the token, in a read-write
// session (a read-only one is refused by the library), and the key is used.
TEST(TokenKeys, DecryptFalseIsPatchedOnlyWhenAllowed) {
    TokenStore store;
    SKIP_WITHOUT(store);
    store.AddKey("alpha key", "01", "/CN=Alpha", 1024);
    // A sign-only service only needs CKA_SIGN to be readable, whatever its
    // value, and takes the key.
    {
        Service signing(kVqcaInitInternal | kVqcaInitSignOnly);
        const uint64_t slot = SlotOf(signing.get(), "Alpha token");
        ASSERT_EQ(signing->LoginToken(slot, L"1234"), S_OK);
        // Besides showing sign-only loading, this leaves CKA_DECRYPT false on the token for the
        // main service below (and clears CKA_SIGN too).
        SetDecrypt(signing.get(), slot, CK_FALSE);
        SetDecrypt(signing.get(), slot, CK_FALSE, CKA_SIGN);
        EXPECT_EQ(LoadKeys(signing.get(), slot).handles.size(), 1u);
    }
    Service service;
    const uint64_t alpha = SlotOf(service.get(), "Alpha token");
    ASSERT_EQ(service->LoginToken(alpha, L"1234"), S_OK);

    // Why the patch needs its own session: the library refuses the change in
    // a read-only one.
    {
        iP11Collection* collection = Object(service.get())->P11();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(collection->C_OpenSession(alpha, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  S_OK);
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search = {CKA_CLASS, &keyClass, sizeof keyClass};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        ASSERT_EQ(collection->C_FindObjectsInit(session, &search, 1), S_OK);
        ASSERT_EQ(collection->C_FindObjects(session, &key, 1, &found), S_OK);
        collection->C_FindObjectsFinal(session);
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attribute = {CKA_DECRYPT, &yes, sizeof yes};
        // Proves the read-only case: the same change the patch makes is refused in a session
        // opened without CKF_RW_SESSION.
        EXPECT_EQ(collection->C_SetAttributeValue(session, key, &attribute, 1),
                  E_CKR_SESSION_READ_ONLY);
        collection->C_CloseSession(session);
    }

    // With Special1 at 0 the key whose CKA_DECRYPT is false yields no handle.
    SetSpecial1(0);
    EXPECT_TRUE(LoadKeys(service.get(), alpha).handles.empty());
    SetSpecial1(1);
    const Loaded patched = LoadKeys(service.get(), alpha);
    // Reset at once so the machine-wide value does not allow the patch in later tests.
    SetSpecial1(0);
    ASSERT_EQ(patched.handles.size(), 1u);
    // pkcs11-tool, reading the token store on its own, sees the change.
    const std::string objects = RunProgram({"pkcs11-tool", "--module", vyntest::kSoftHsmLibrary,
                                            "--token-label", "Alpha token", "--login", "--pin",
                                            "1234", "--list-objects", "--type", "privkey"})
                                    .output;
    const size_t usage = objects.find("Usage:");
    ASSERT_NE(usage, std::string::npos) << objects;
    // Looks only at the text from "Usage:" to the end of that line, where pkcs11-tool lists the
    // key's permitted uses.
    EXPECT_NE(objects.substr(usage, objects.find('\n', usage) - usage).find("decrypt"),
              std::string::npos)
        << objects;
}

TEST(TokenKeys, ArgumentsAndOtherKeys) {
    TokenStore store;
    SKIP_WITHOUT(store);
    Service service;
    KEY_HANDLE* handles = nullptr;
    uint32_t count = 0;
    // Slot 0 is refused first. A null count is refused even for a valid slot, and an unknown slot
    // gives the PKCS #11 slot error.
    EXPECT_EQ(service->LoadTokenKeys(0, &handles, &count), E_INVALIDARG);
    EXPECT_EQ(service->LoadTokenKeys(SlotOf(service.get(), "Beta"), &handles, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(service->LoadTokenKeys(0xDEAD, &handles, &count), E_CKR_SLOT_ID_INVALID);

    KEY_HANDLE password = 0;
    ASSERT_EQ(
        service->OpenPasswordKey(L"name", L"secret", 1, 0, nullptr, nullptr, 0, nullptr, &password),
        S_OK);
    uint64_t slot = 0;
    IVQCA3* three = dynamic_cast<IVQCA3*>(service.get());
    // A password key has a valid handle but is not a token key, so it gets the key-type error. An
    // unknown handle gets the invalid-handle error instead.
    EXPECT_EQ(three->GetTokenSlotOfKey(password, &slot), E_VQ_CRYPTO_KEYTYPE_INVALID);
    EXPECT_EQ(three->GetTokenSlotOfKey(0xB001000000000999ull, &slot), E_VQ_INVALID_KEY_HANDLE);
    // The presence check, unlike GetTokenSlotOfKey, reports a password key as an invalid handle.
    EXPECT_EQ(service->CheckTokenKey(password, 1), E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service->CheckTokenKey(42, 1), E_VQ_INVALID_KEY_HANDLE);
}

// Unwrapping on a token never lets the module's answers size more than the
// buffer: a reported length beyond the wrapped bytes (here above 4 GiB, which
// does not fit 32 bits) is not used, the module is told the buffer's real
// size, and the unwrap fails without writing past it. A module that asks for
// the wrapped length and gives back the key works.
TEST(TokenKeys, UnwrapBufferIsNeverSmallerThanTheModuleIsTold) {
    vyntest::ScopedSettingsOverride settings;
    FakeP11Control* control = FakeControl();
    ASSERT_NE(control, nullptr);
    // Makes the fake module answer decryption with the length and byte count the cases set in
    // control.
    control->offerDecrypt = true;
    settings.Remove(kSettingTokens);
    settings.AddListItem(kSettingTokens, Wide(FakeModule()).c_str(), L"");
    {
        Service service;
        CVQCA* object = Object(service.get());
        uint64_t* slots = nullptr;
        uint32_t slotCount = 0;
        ASSERT_EQ(service->EnumTokenSlots(&slots, &slotCount), S_OK);
        ASSERT_GE(slotCount, 1u);
        const uint64_t slot = slots[0];
        free(slots);
        // A token key record over the module's one object.
        iP11Collection* collection = object->P11();
        ASSERT_NE(collection, nullptr);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(collection->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                  S_OK);
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        // An empty template matches every object, and the fake module is expected to hold exactly
        // one.
        ASSERT_EQ(collection->C_FindObjectsInit(session, nullptr, 0), S_OK);
        ASSERT_EQ(collection->C_FindObjects(session, &key, 1, &found), S_OK);
        collection->C_FindObjectsFinal(session);
        ASSERT_EQ(found, 1u);
        // The record is built by hand over the module's object and registered with the service, so
        // UnwrapWithRsaKey can reach a token key without certificates.
        auto* record = new vqca::KeyRecord();
        record->kind = vqca::kKindRsa;
        record->source = vqca::kSourceToken;
        record->accessType = vqca::kAccessToken;
        record->tokenSession = session;
        record->tokenObject = key;
        record->tokenSlot = slot;
        record->handle = object->NewKeyHandle(vqca::kHandleMarkToken);
        ASSERT_EQ(object->AddKeyRecord(record), S_OK);

        const std::string wrapped(256, '\x42');
        CountedString block = CountedStringAllocBytes(wrapped.data(), wrapped.size());
        const struct {
            const char* what;
            CK_ULONG reported;
            CK_ULONG written;
            bool works;
        } cases[] = {
            {"above 4 GiB", (static_cast<CK_ULONG>(1) << 32) + 32, 64, false},
            {"above the wrapped length", 4096, 300, false},
            {"the wrapped length", 256, 32, true},
            {"the key length", 32, 32, true},
            {"below the key length", 16, 32, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            control->decryptQueryLength = c.reported;
            control->decryptWritten = c.written;
            // Cleared in every pass so the checks below see the size given in this call, which
            // must lie between the 32-byte key and the 256 wrapped bytes.
            control->decryptCapacity = 0;
            uint64_t unwrapped = 0;
            const HRESULT hr = service->UnwrapWithRsaKey(record->handle, kRsaSchemePkcs1, block,
                                                         kFamilyAes, 32, 0, &unwrapped);
            EXPECT_GE(control->decryptCapacity, 32u);
            EXPECT_LE(control->decryptCapacity, wrapped.size());
            if (c.works) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_NE(unwrapped, 0u);
                service->ReleaseKey(unwrapped);
            } else {
                EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
                EXPECT_EQ(unwrapped, 0u);
            }
        }
        CountedStringFree(block);
    }
    FakeP11Reset(control);
}

// ===================================================================
// Presence, reload and reset
// ===================================================================

// A token logged out behind the key's back: the key is absent, and released
// when asked.
TEST(TokenKeys, CheckTokenKeyFindsALoggedOutToken) {
    TokenStore store;
    SKIP_WITHOUT(store);
    store.AddKey("alpha key", "01", "/CN=Alpha", 1024);
    Service service;
    const uint64_t alpha = SlotOf(service.get(), "Alpha token");
    ASSERT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
    const Loaded loaded = LoadKeys(service.get(), alpha);
    ASSERT_EQ(loaded.handles.size(), 1u);
    const KEY_HANDLE handle = loaded.handles[0];
    const vqca::KeyRecord* record = Object(service.get())->FindRecord(handle);
    // Logs the token out through the record's own session, without the service's knowledge.
    ASSERT_EQ(Object(service.get())->P11()->Logout(record->tokenSession), S_OK);
    EXPECT_EQ(service->CheckTokenKey(handle, 0), E_NOTFOUND);
    // With 0 the key is only reported missing and stays. With 1 it is reported as S_FALSE and
    // released, which is why GetKeyInfo then fails.
    EXPECT_EQ(service->CheckTokenKey(handle, 1), S_FALSE);
    KeyInfoRecord info{};
    EXPECT_EQ(service->GetKeyInfo(handle, &info), E_VQ_INVALID_KEY_HANDLE);
}

TEST(TokenReload, DropsTokenKeysAndReloadsAsConfigured) {
    TokenStore store;
    SKIP_WITHOUT(store);
    store.AddKey("alpha key", "01", "/CN=Alpha", 1024);
    // Logs in, loads Alpha's single key and returns its handle, or 0 when nothing loaded.
    auto loadKey = [](IVQCA* service) {
        const uint64_t alpha = SlotOf(service, "Alpha token");
        EXPECT_EQ(service->LoginToken(alpha, L"1234"), S_OK);
        const Loaded loaded = LoadKeys(service, alpha);
        EXPECT_EQ(loaded.handles.size(), 1u);
        return loaded.handles.empty() ? 0 : loaded.handles[0];
    };
    KeyInfoRecord info{};
    {
        // Late loading: the reload leaves the libraries for the next use.
        Service service;
        KEY_HANDLE password = 0;
        ASSERT_EQ(
            service->OpenPasswordKey(L"n", L"p", 1, 0, nullptr, nullptr, 0, nullptr, &password),
            S_OK);
        const KEY_HANDLE token = loadKey(service.get());
        // With late loading, the reload drops the token key and unloads the libraries; the next
        // token call loads them again, as the token count below shows.
        EXPECT_EQ(service->ReloadTokens(), S_OK);
        EXPECT_EQ(service->GetKeyInfo(token, &info), E_VQ_INVALID_KEY_HANDLE);
        ASSERT_EQ(service->GetKeyInfo(password, &info), S_OK); // other keys stay
        ClearKeyInfo(&info);
        EXPECT_EQ(Object(service.get())->P11(), nullptr);
        EXPECT_EQ(TokensByLabel(service.get()).size(), 2u);
        // The power event of a resume does the same.
        loadKey(service.get());
        CVQCA::OnPowerEvent(Object(service.get()), 7);
        EXPECT_EQ(Object(service.get())->P11(), nullptr);
        // Only the password key is left after the power event, which dropped the token key like
        // the reload did.
        EXPECT_EQ(Object(service.get())->keyCount(), 1u);
    }
    // With LateP11Init=0 the libraries are loaded when the service starts, and a reload loads them
    // again at once.
    ASSERT_EQ(store.settings.SetReserved(kReservedTechnicals, L"LateP11Init=0"), S_OK);
    {
        // Loaded at start-up: reloaded at once, unless suppressed.
        Service service;
        EXPECT_NE(Object(service.get())->P11(), nullptr);
        loadKey(service.get());
        EXPECT_EQ(service->ReloadTokens(), S_OK);
        EXPECT_NE(Object(service.get())->P11(), nullptr);
        // The token key is gone. No other key was opened in this service, so the count is 0.
        EXPECT_EQ(Object(service.get())->keyCount(), 0u);
        IVQCA12* twelve = dynamic_cast<IVQCA12*>(service.get());
        // After this call, one ReloadTokens leaves the libraries unloaded as in late loading, and
        // they load again on the next token use.
        EXPECT_EQ(twelve->SuppressImmediateP11Reload(), S_OK);
        EXPECT_EQ(service->ReloadTokens(), S_OK);
        EXPECT_EQ(Object(service.get())->P11(), nullptr);
        EXPECT_EQ(TokensByLabel(service.get()).size(), 2u);

        // A reset keeps the token keys (their sessions are then stale).
        const KEY_HANDLE token = loadKey(service.get());
        IVQCA5* five = dynamic_cast<IVQCA5*>(service.get());
        // The reset reloads the libraries but keeps the key record. Its old session no longer
        // works, so GetKeyInfo succeeds while the presence check reports E_NOTFOUND.
        EXPECT_EQ(five->ResetTokens(), S_OK);
        EXPECT_NE(Object(service.get())->P11(), nullptr);
        ASSERT_EQ(service->GetKeyInfo(token, &info), S_OK);
        ClearKeyInfo(&info);
        EXPECT_EQ(service->CheckTokenKey(token, 0), E_NOTFOUND);
    }
    // The reserved setting is removed so later tests go back to late loading.
    store.settings.Remove(kSettingReserved);
}

} // namespace
