// Web-connection settings, the sign-in ask memory and policy, the prompt text
// and service error codes, temporary download paths, and the NTLM and
// external-token authenticators with the NTLM password cache. Saved values are
// read back from the hive file with python's xml.etree; prompt texts come from
// the shipped catalogue compiled by gencat.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "config/registry.h"
#include "config/settings.h"
#include "net/credentials.h"
#include "net/jsonitem.h"
#include "net/webauth.h"
#include "net/webauthntlm.h"
#include "net/webauthoauth2.h"
#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/net/webauth_fixture.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/text.h"

namespace vyntest {

// The clocks are static so that the plain function pointers Now and Boot, which SetUp hands to
// SetWebAuthClocksForTesting, can read them. SetUp gives both fixed values before each test, and a
// test moves them by assigning to them.
uint64_t WebAuthFixture::now = 0;
uint64_t WebAuthFixture::boot = 0;

// The GUID is formatted into a 40-character wide buffer and then narrowed. Tests compare GUIDs
// through this text, and HiveValues passes it to the script to name the connection key.
std::string WebAuthFixture::GuidText(const GUID& guid) {
    WCHAR text[40];
    FormatGuid(guid, text, 40);
    return Narrow(text);
}

std::map<std::string, std::pair<std::string, std::string>>
WebAuthFixture::HiveValues(const GUID& connection) {
    std::map<std::string, std::pair<std::string, std::string>> values;
    // The script reads the user hive file and prints one line per value of the connection key.
    // Each line holds the name, a tab, the element, a tab, and the text.
    const ProcessResult result = RunProgram({kPython, SourceDir() + "/tests/net/hive_values.py",
                                             hives_.userHive(), GuidText(connection)});
    // Exit code 3 is accepted as well as 0, and the output is parsed either way; any other code
    // fails the test and shows the script's output.
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 3) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The line is split at its first two tabs. For example, "AuthType\tregqword\t1" becomes
        // values["AuthType"] = ("regqword", "1"), which is the pair the NTLM test expects. A later
        // line with the same name replaces the earlier entry.
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        values[line.substr(0, first)] = {line.substr(first + 1, second - first - 1),
                                         line.substr(second + 1)};
    }
    return values;
}

unsigned WebAuthFixture::HiveMode() const {
    struct stat st;
    // The mask 07777 keeps the permission bits together with the setuid, setgid and sticky bits,
    // so a file with any extra bit does not compare equal to 0600. If stat fails, the result is 0,
    // which also fails such a comparison.
    return stat(hives_.userHive().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace vyntest

namespace {

using vyntest::Narrow;
using vyntest::Wide;

// The hexadecimal of a text's wide characters as the store keeps them.
std::string WideHex(const std::wstring& text) {
    // Each byte of the wide characters is written in memory order as two lowercase hex digits. The
    // byte count is the character count times sizeof(WCHAR). Tests search the hive's hex text for
    // this string to show that a secret is not stored in clear.
    std::string hex;
    char pair[3];
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size() * sizeof(WCHAR); ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

std::string Take(WCHAR* text) {
    // HeapText takes the returned buffer and frees it at the end of the scope, after Narrow has
    // made its copy. A null result becomes "<null>", so a comparison prints something readable.
    HeapText hold(text);
    return text != nullptr ? Narrow(text) : "<null>";
}

// Each connection key made by hand stays open in keys_ until TearDown, where every key is closed
// before the fixture's own TearDown clears the clocks and the cache. Key() always refers to the
// most recently made key, so writes go to the connection that RawConnection just returned.
class WebAuthSettings : public vyntest::WebAuthFixture {
protected:
    // A connection key with the values a test writes by hand.
    GUID RawConnection() {
        RegKeyHandle key = 0;
        GUID guid;
        EXPECT_EQ(CreateWebAuthKey(&key, &guid), S_OK);
        keys_.push_back(key);
        return guid;
    }
    RegKeyHandle* Key() { return &keys_.back(); }
    void TearDown() override {
        for (auto& key : keys_)
            RegKeyClose(&key);
        WebAuthFixture::TearDown();
    }
    std::vector<RegKeyHandle> keys_;
};

TEST_F(WebAuthSettings, TheFactoryBuildsTheSavedTypeOrSaysWhyNot) {
    struct Case {
        const char* what;
        bool writeType;
        int64_t type;
        HRESULT expected;
        uint32_t builtType; // 0: no authenticator
    } cases[] = {
        {"no AuthType", false, 0, E_NOTFOUND, 0},
        {"none", true, 0, S_OK, 0},
        {"NTLM", true, 1, S_OK, 1},
        {"OAuth2", true, 2, S_OK, 2},
        {"share", true, 4, S_OK, 4},
        {"external token", true, 8, S_OK, 8},
        {"Kerberos", true, 16, E_NOTIMPL, 0},
        {"SAML", true, 32, E_NOTIMPL, 0},
        {"undefined", true, -1, E_INVALIDARG, 0},
        {"unknown", true, 3, E_INVALIDARG, 0},
    };
    // Each case gets a fresh key, and every case writes the same four URL values whatever its
    // type. The only difference between cases is therefore the AuthType value, or its absence.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GUID guid = RawConnection();
        if (c.writeType) {
            // The cast turns -1 into a qword with all bits set. It is stored as a qword, and the
            // factory answers E_INVALIDARG for it, as it does for the unlisted value 3.
            ASSERT_EQ(RegValueSetQword(Key(), L"AuthType", static_cast<uint64_t>(c.type)), S_OK);
        }
        // What each kind needs to load.
        ASSERT_EQ(RegValueSetString(Key(), L"ServerUrl", L"https://srv.example/dav"), S_OK);
        ASSERT_EQ(RegValueSetString(Key(), L"AuthServerUrl", L"https://login.example"), S_OK);
        ASSERT_EQ(RegValueSetString(Key(), L"AuthRedirectUri", L"https://app.example/cb"), S_OK);
        ASSERT_EQ(RegValueSetString(Key(), L"InvitationLink", L"https://share.example/s/1"), S_OK);
        ComRef<iVQWebAuth> made;
        EXPECT_EQ(CreateWebAuthForConnection(guid, made.out()), c.expected);
        uint32_t type = 0;
        // GetType is called only when an object came back; otherwise type stays 0. The "none" case
        // passes either with no object or with an object of type 0.
        if (made) {
            ASSERT_EQ(made->GetType(&type), S_OK);
        }
        EXPECT_EQ(type, c.builtType);
        if (made) {
            // loaded starts zeroed, and the result of GetConnectionGuid is not checked. A failed
            // call therefore shows up as a GUID mismatch.
            GUID loaded = {};
            made->GetConnectionGuid(&loaded);
            EXPECT_EQ(memcmp(&loaded, &guid, sizeof guid), 0);
        }
    }
    ComRef<iVQWebAuth> none;
    GUID unknown;
    ASSERT_EQ(GenerateGuid(&unknown), S_OK);
    // Neither a freshly generated GUID nor a zeroed GUID has a key, so both answer E_NOTFOUND
    // rather than E_INVALIDARG.
    EXPECT_EQ(CreateWebAuthForConnection(unknown, none.out()), E_NOTFOUND);
    EXPECT_EQ(CreateWebAuthForConnection(GUID{}, none.out()), E_NOTFOUND);
}

TEST_F(WebAuthSettings, ListingFindingAndDeletingConnections) {
    GUID* list = nullptr;
    // count starts at 9 and list at null, so the checks show that the call itself writes a zero
    // count and leaves list null when nothing is stored.
    uint32_t count = 9;
    ASSERT_EQ(ListWebAuthConnections(&list, &count), S_OK); // no "WebAuth" yet
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
    // Deleting a connection that does not exist still answers S_OK.
    EXPECT_EQ(DeleteWebAuthConnection(GUID{}), S_OK);

    GUID made[3];
    const struct {
        const WCHAR* login;
        uint64_t type;
    } saved[] = {{L"Ann@Example.com", 8}, {L"ann@example.com", 1}, {L"bob", 1}};
    for (int i = 0; i < 3; ++i) {
        made[i] = RawConnection();
        ASSERT_EQ(RegValueSetQword(Key(), L"AuthType", saved[i].type), S_OK);
        ASSERT_EQ(RegValueSetString(Key(), L"Login", saved[i].login), S_OK);
        ASSERT_EQ(RegValueSetString(Key(), L"ServerUrl", L"https://srv.example/"), S_OK);
        ASSERT_EQ(RegValueSetString(Key(), L"TokenHeaderName", L"X-Token"), S_OK);
    }
    ASSERT_EQ(StopSignInAskForSession(L"https://login.example"), S_OK);

    // One GUID per sub-key in the store's key order; "StopAskSession" gives
    // the all-zero GUID.
    ASSERT_EQ(ListWebAuthConnections(&list, &count), S_OK);
    // HeapPtr frees the listed array when the test ends, including on an early ASSERT exit.
    HeapPtr<GUID> hold(list);
    ASSERT_EQ(count, 4u);
    std::vector<std::string> listed, expected = {GuidText(GUID{})};
    for (uint32_t i = 0; i < count; ++i)
        listed.push_back(GuidText(list[i]));
    for (const GUID& guid : made)
        expected.push_back(GuidText(guid));
    // Both sides are sorted because the listing follows the store's key order, which the test does
    // not fix.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The first match in that order, case ignored; the type filter skips 0.
    int firstAnn = -1;
    for (uint32_t i = 0; i < count && firstAnn < 0; ++i)
        for (int j = 0; j < 2; ++j)
            if (memcmp(&list[i], &made[j], sizeof(GUID)) == 0)
                firstAnn = j;
    const struct {
        const WCHAR* login;
        uint32_t type;
        HRESULT expected;
        int index;
    } finds[] = {{L"ANN@EXAMPLE.COM", 0, S_OK, firstAnn},
                 {L"ann@example.com", 1, S_OK, 1},
                 {L"bob", 8, E_NOTFOUND, -1},
                 {L"carol", 0, E_NOTFOUND, -1}};
    for (const auto& f : finds) {
        SCOPED_TRACE(Narrow(f.login));
        ComRef<iVQWebAuth> found;
        EXPECT_EQ(FindWebAuthConnectionByLogin(f.login, f.type, found.out()), f.expected);
        // An object comes back exactly when the find succeeds.
        EXPECT_EQ(found.p != nullptr, f.index >= 0);
        if (f.index >= 0 && found) {
            GUID guid = {};
            found->GetConnectionGuid(&guid);
            EXPECT_EQ(GuidText(guid), GuidText(made[f.index]));
        }
    }
    ComRef<iVQWebAuth> found;
    EXPECT_EQ(FindWebAuthConnectionByLogin(nullptr, 0, found.out()), E_INVALIDARG);

    // The handles are closed and the list emptied before the deletes. This stops the fixture's
    // TearDown from closing them a second time.
    for (auto& key : keys_)
        RegKeyClose(&key);
    keys_.clear();
    EXPECT_EQ(DeleteWebAuthConnection(made[1]), S_OK);
    // A second delete of the same connection still succeeds.
    EXPECT_EQ(DeleteWebAuthConnection(made[1]), S_OK); // already gone
    BOOL exists = TRUE;
    ASSERT_EQ(WebAuthConnectionExists(made[1], &exists), S_OK);
    EXPECT_FALSE(exists);
    ASSERT_EQ(WebAuthConnectionExists(made[2], &exists), S_OK);
    EXPECT_TRUE(exists);
    // HiveValues comes back empty, which shows the key is gone from the hive file itself and not
    // only from the API's view.
    EXPECT_TRUE(HiveValues(made[1]).empty());
}

TEST_F(WebAuthSettings, StopAskingLastsUntilTheNextBoot) {
    const WCHAR* url = L"https://login.example/tenant";
    EXPECT_TRUE(IsSignInAskAllowed(url));
    ASSERT_EQ(StopSignInAskForSession(url), S_OK);
    EXPECT_FALSE(IsSignInAskAllowed(url));
    EXPECT_TRUE(IsSignInAskAllowed(L"https://login.example/other"));
    // The stop entry is tied to the boot time the Boot clock reports. Moving that time one hour,
    // 3600000 ms, later acts as a reboot.
    boot += 3600000; // rebooted
    EXPECT_TRUE(IsSignInAskAllowed(url));
    boot -= 3600000; // the stale value was removed: the old boot time no longer matches
    EXPECT_TRUE(IsSignInAskAllowed(url));
}

// The web-authentication policy list a test sets.
struct PolicyList {
    // The members are static because SetWebAuthPolicyListReader takes a plain function pointer.
    // Read allocates items.size() + 1 zeroed entries, so the array ends with an empty item even
    // when the list is empty. Each name and value is duplicated, and the caller receives the whole
    // allocation.
    static bool isSet;
    static std::vector<std::pair<std::wstring, std::wstring>> items;
    static HRESULT Read(PolicyListItem** out, uint32_t* count, BOOL* set) {
        *set = isSet;
        *count = static_cast<uint32_t>(items.size());
        *out = static_cast<PolicyListItem*>(calloc(items.size() + 1, sizeof(PolicyListItem)));
        for (size_t i = 0; i < items.size(); ++i) {
            WideStrDup(items[i].first.c_str(), &(*out)[i].name);
            WideStrDup(items[i].second.c_str(), &(*out)[i].value);
        }
        return S_OK;
    }
};
bool PolicyList::isSet = false;
std::vector<std::pair<std::wstring, std::wstring>> PolicyList::items;

TEST_F(WebAuthSettings, ThePolicyAuthorisesSingleSignOnKinds) {
    BOOL authorized = TRUE;
    // kWebAuthKindNone is rejected, not answered with FALSE.
    EXPECT_EQ(IsWebAuthKindAuthorized(kWebAuthKindNone, &authorized), E_INVALIDARG);
    // No reader: the list is not set, nothing is authorised.
    ASSERT_EQ(IsWebAuthKindAuthorized(kWebAuthKindAzureIdentity, &authorized), S_OK);
    EXPECT_FALSE(authorized);

    SetWebAuthPolicyListReader(&PolicyList::Read);
    const struct {
        const char* what;
        bool isSet;
        std::vector<std::pair<std::wstring, std::wstring>> items;
        uint32_t kind;
        BOOL expected;
    } cases[] = {
        {"not set", false, {}, 2, FALSE},
        {"empty list", true, {}, 2, TRUE},
        {"no item applies", true, {{L"other", L"{authorized=0}"}}, 3, TRUE},
        {"kind's own item wins",
         true,
         {{L"all", L"{authorized=0}"}, {L"AzureIdentity", L"{authorized=1}"}},
         3,
         TRUE},
        {"other kind takes all",
         true,
         {{L"all", L"{authorized=0}"}, {L"azureidentity", L"{authorized=1}"}},
         2,
         FALSE},
        {"last all", true, {{L"all", L"{authorized=0}"}, {L"ALL", L"{Authorized=yes}"}}, 2, TRUE},
        {"first own item",
         true,
         {{L"onedriveauthentication", L"{authorized=0}"},
          {L"onedriveauthentication", L"{authorized=1}"}},
         2,
         FALSE},
        {"any value not starting with 0", true, {{L"all", L"{authorized=07}"}}, 3, FALSE},
        {"without braces", true, {{L"all", L"authorized=1"}}, 3, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyList::isSet = c.isSet;
        PolicyList::items = c.items;
        // The output starts as the opposite of the expected answer, so a call that leaves it
        // unwritten fails the check.
        authorized = !c.expected;
        ASSERT_EQ(IsWebAuthKindAuthorized(c.kind, &authorized), S_OK);
        EXPECT_EQ(authorized, c.expected);
    }

    // An item that does not say "authorized" is not authorised, whatever an
    // earlier call answered.
    PolicyList::isSet = true;
    PolicyList::items = {{L"all", L"{authorized=1}"}};
    ASSERT_EQ(IsWebAuthKindAuthorized(kWebAuthKindOneDrive, &authorized), S_OK);
    ASSERT_TRUE(authorized);
    // authorized is TRUE from the call before. The FALSE that must follow shows the answer is
    // written anew rather than kept.
    PolicyList::items = {{L"azureidentity", L"{mode=silent}"}};
    ASSERT_EQ(IsWebAuthKindAuthorized(kWebAuthKindAzureIdentity, &authorized), S_OK);
    EXPECT_FALSE(authorized);
}

TEST_F(WebAuthSettings, TheSignInPromptComesFromTheCatalogue) {
    if (!vyntest::HaveProgram("gencat"))
        GTEST_SKIP() << "gencat is missing";
    // The message source is compiled into the test's own directory, so the test needs the gencat
    // program but no installed catalogue.
    const std::string mdb = dir_.file("vqml0409.mdb");
    ASSERT_EQ(vyntest::RunProgram(
                  {"gencat", mdb, vyntest::SourceDir() + "/resources/catalogue/vqml0409.msg"})
                  .exitCode,
              0);
    ASSERT_EQ(CatalogOpenSimple(Wide(dir_.path()).c_str(), Wide(mdb).c_str(), nullptr), S_OK);
    // The three texts are loaded straight from the catalogue, and the expected prompts are built
    // from them. The test therefore depends on the texts' structure, not on their wording. Take
    // frees each loaded text.
    const std::string general = Take(LoadCatalogString(0x60018));
    const std::string account = Take(FormatCatalogString(0x60019, L"Work"));
    const std::string login = Take(FormatCatalogString(0x6001A, L"ann@example.com"));
    // This ensures the general text was really found, not replaced by a text containing "[RESID".
    ASSERT_EQ(general.find("[RESID"), std::string::npos);
    const struct {
        const WCHAR* login;
        const WCHAR* account;
        std::string expected;
    } cases[] = {
        {L"ann@example.com", L"Work", general + "\n" + account + "\n" + login},
        {L"ann@example.com", L"ann@example.com", general + "\n" + login},
        {L"ann@example.com", nullptr, general + "\n" + login},
        {nullptr, L"Work", general},
        {nullptr, nullptr, general},
    };
    for (const auto& c : cases) {
        WCHAR* text = nullptr;
        ASSERT_EQ(BuildSignInPromptText(c.login, c.account, &text), S_OK);
        EXPECT_EQ(Take(text), c.expected);
    }
    // The catalogue is closed so later tests do not see it open.
    CatalogClose();
}

TEST(WebAuthTexts, ServiceErrorCodesBecomeStatuses) {
    const struct {
        const char* body;
        HRESULT result;
        uint32_t status;
    } cases[] = {
        {R"({"error":"x","error_codes":[1]})", S_OK, 0x80750001},
        {R"({"error_codes":[65535]})", S_OK, 0x8075FFFF},
        {R"({"error_codes":[70008]})", S_OK, 0x8075CF0D},
        {R"({"error_codes":["text", 50076, 2]})", S_OK, 0x8075C39C},
        {R"({"error_codes":[]})", E_NOTFOUND, 0},
        {R"({"error":"invalid_grant"})", E_NOTFOUND, 0},
        {"not json", E_INVALID_DATA, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HRESULT status = 0;
        EXPECT_EQ(
            ExtractServiceErrorCodeFromText(c.body, static_cast<uint32_t>(strlen(c.body)), &status),
            c.result);
        // The status is compared only when the call succeeds.
        if (c.result == S_OK) {
            EXPECT_EQ(static_cast<uint32_t>(status), c.status);
        }
    }
}

TEST(WebAuthTexts, TraceNamesOfTypesAndKinds) {
    EXPECT_EQ(Narrow(GetWebAuthTypeName(4)), "eVQWebAuth_MSShare");
    EXPECT_EQ(Narrow(GetWebAuthTypeName(-1)), "eVQWebAuth_Undefined");
    // An unknown type is named by its value in eight hex digits plus a marker, while an unknown
    // kind is named by its decimal value with "!!!" appended.
    EXPECT_EQ(Narrow(GetWebAuthTypeName(3)), "0x00000003 [!!!]");
    EXPECT_EQ(Narrow(GetWebAuthKindName(3)), "AzureIdentity");
    EXPECT_EQ(Narrow(GetWebAuthKindName(7)), "7!!!");
}

TEST(WebAuthTexts, ThePkceChallengeOfThePublishedPair) {
    // RFC 7636, Appendix B.
    char* challenge = nullptr;
    // The challenge is allocated by the call and released by the caller with free.
    ASSERT_EQ(ComputePkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", &challenge),
              S_OK);
    EXPECT_STREQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    free(challenge);
}

TEST(WebAuthFiles, TemporaryDownloadFilesAreMadeExclusivelyAndPrivately) {
    vyntest::TempDir tmp, target;
    // TMP points at a private directory, so the null form's files can be found and counted there.
    vyntest::ScopedEnv env;
    env.Set("TMP", tmp.path().c_str());
    for (const bool inTarget : {false, true}) {
        SCOPED_TRACE(inTarget ? "in a directory" : "in the temporary directory");
        WCHAR *first = nullptr, *second = nullptr;
        const std::wstring where = Wide(target.path());
        // Two calls in the same place must give two different names.
        ASSERT_EQ(CreateTempDownloadPath(inTarget ? where.c_str() : nullptr, &first), S_OK);
        ASSERT_EQ(CreateTempDownloadPath(inTarget ? where.c_str() : nullptr, &second), S_OK);
        const std::string a = Take(first), b = Take(second);
        EXPECT_NE(a, b);
        for (const std::string& path : {a, b}) {
            // rfind with start 0 succeeds only at position 0, so this checks that the path begins
            // with the expected directory and a slash.
            EXPECT_EQ(path.rfind((inTarget ? target.path() : tmp.path()) + "/", 0), 0u) << path;
            struct stat st;
            // The file is there, so nobody can put a link or a file of theirs
            // under the name before the download writes it.
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_size, 0);
            // Each file is removed, so the second round and the final count start from an empty
            // directory.
            unlink(path.c_str());
        }
    }
    // Nothing is left behind in the temporary directory by the directory form.
    WCHAR* path = nullptr;
    ASSERT_EQ(CreateTempDownloadPath(Wide(target.path()).c_str(), &path), S_OK);
    Take(path);
    // find lists the regular files left in TMP. Empty output shows that the form with a target
    // directory created nothing there.
    EXPECT_EQ(vyntest::RunProgram({"find", tmp.path(), "-type", "f"}).output, "");
    // A null output pointer is rejected.
    EXPECT_EQ(CreateTempDownloadPath(nullptr, nullptr), E_INVALIDARG);
}

// ---- NTLM and external token ----

// A scripted credential prompt that counts its calls.
struct Prompt {
    // The members are static because the prompt is passed as a plain function pointer. Answer
    // records the offered login and URL, then frees each in/out text and replaces it with the
    // scripted value. It sets port 8443, SSL and saving on. The last four arguments are ignored.
    static int calls;
    static std::wstring offeredLogin, offeredUrl;
    static std::wstring url, login, password, domain;
    static HRESULT Answer(WCHAR** login, WCHAR** password, WCHAR** url, WCHAR** domain,
                          uint32_t* port, BOOL* useSsl, BOOL* saveAccess, void*, BOOL, BOOL, BOOL) {
        ++calls;
        offeredLogin = *login != nullptr ? *login : L"<null>";
        offeredUrl = *url != nullptr ? *url : L"<null>";
        auto put = [](WCHAR** slot, const std::wstring& value) {
            free(*slot);
            WideStrDup(value.c_str(), slot);
        };
        put(login, Prompt::login);
        put(password, Prompt::password);
        put(url, Prompt::url);
        put(domain, Prompt::domain);
        *port = 8443;
        *useSsl = TRUE;
        *saveAccess = TRUE;
        return S_OK;
    }
};
int Prompt::calls = 0;
std::wstring Prompt::offeredLogin, Prompt::offeredUrl, Prompt::url, Prompt::login, Prompt::password,
    Prompt::domain;

class NtlmAuth : public vyntest::WebAuthFixture {
protected:
    // Each test starts with no prompt calls and the same script. The URL carries an encoded space
    // and an explicit port, so the test can check decoding and splitting.
    void SetUp() override {
        WebAuthFixture::SetUp();
        Prompt::calls = 0;
        Prompt::url = L"https://srv.example:8443/dav%20files";
        Prompt::login = L"ann";
        Prompt::password = L"pa$$ w0rd";
        Prompt::domain = L"CORP";
    }
    void TearDown() override {
        // The callbacks are cleared so that no later test reaches the scripted prompt.
        ResetSignInCallbacks();
        WebAuthFixture::TearDown();
    }
    ComRef<iVQWebAuthNTLM> Make() {
        ComRef<iVQWebAuthNTLM> ntlm;
        EXPECT_EQ(CreateWebAuthNTLM(ntlm.out()), S_OK);
        return ntlm;
    }
};

TEST_F(NtlmAuth, AskingSavingAndLoadingAgain) {
    auto ntlm = Make();
    // Until Init, both asking and setting a login are refused. A second Init is refused too, so
    // the object's set-up happens once.
    EXPECT_EQ(ntlm->Authenticate(), E_NOT_INITIALIZED);
    EXPECT_EQ(ntlm->SetLogin(L"x"), E_NOT_INITIALIZED);
    ASSERT_EQ(ntlm->Init(nullptr, nullptr, L"label", nullptr, 80, FALSE, nullptr), S_OK);
    EXPECT_EQ(ntlm->Init(nullptr, nullptr, nullptr, nullptr, 80, FALSE, nullptr),
              E_ALREADY_INITIALIZED);
    // With no server, no path and no sign-in callback, there is nobody to ask, and Authenticate
    // fails with E_INTERNAL.
    EXPECT_EQ(ntlm->Authenticate(), E_INTERNAL); // nobody to ask
    SetSignInCallbacks(nullptr, nullptr, nullptr, nullptr, &Prompt::Answer);
    ASSERT_EQ(ntlm->Authenticate(), S_OK);
    EXPECT_EQ(Prompt::calls, 1);

    // The answered URL is decoded and cut into server and path.
    WCHAR* text = nullptr;
    ASSERT_EQ(ntlm->GetServer(&text), S_OK);
    EXPECT_EQ(Take(text), "https://srv.example:8443");
    ASSERT_EQ(ntlm->GetPath(&text), S_OK);
    EXPECT_EQ(Take(text), "/dav files");
    WCHAR *login = nullptr, *password = nullptr;
    ASSERT_EQ(ntlm->GetCredentials(FALSE, &login, &password), S_OK);
    EXPECT_EQ(Take(login), "ann");
    EXPECT_EQ(Take(password), "pa$$ w0rd");
    // Reading the credentials after Authenticate does not ask again; the count is still 1.
    EXPECT_EQ(Prompt::calls, 1);

    GUID guid = {};
    ASSERT_EQ(ntlm->GetConnectionGuid(&guid), S_OK);
    auto values = HiveValues(guid);
    // The type is stored as a qword. ServerUrl holds the decoded URL with its path, the port comes
    // from the prompt's answer, and the flags are stored as 1.
    EXPECT_EQ(values["AuthType"], std::make_pair(std::string("regqword"), std::string("1")));
    EXPECT_EQ(values["ServerUrl"].second, "https://srv.example:8443/dav files");
    EXPECT_EQ(values["Login"].second, "ann");
    EXPECT_EQ(values["Domain"].second, "CORP");
    EXPECT_EQ(values["ServerPort"].second, "8443");
    EXPECT_EQ(values["UseSSL"].second, "1");
    EXPECT_EQ(values["SaveAccess"].second, "1");
    // The password only in sealed form ("_vq2" label), never in clear.
    EXPECT_EQ(values["TokenAccess"].first, "regbinary");
    EXPECT_EQ(values["TokenAccess"].second.rfind("5f767132", 0), 0u);
    EXPECT_EQ(values["TokenAccess"].second.find(WideHex(L"pa$$ w0rd")), std::string::npos);
    // Saving leaves the user's hive file readable and writable by its owner only.
    EXPECT_EQ(HiveMode(), 0600u);

    // A new process's authenticator: loaded, and not asking.
    ClearCachedPasswords();
    ComRef<iVQWebAuth> loaded;
    ASSERT_EQ(CreateWebAuthForConnection(guid, loaded.out()), S_OK);
    ComRef<iVQWebAuthNTLM> again;
    // The factory returns the general interface, and QueryInterface gives the NTLM view of the
    // same loaded connection.
    ASSERT_EQ(loaded->QueryInterface(IID_iVQWebAuthNTLM, reinterpret_cast<void**>(again.out())),
              S_OK);
    ASSERT_EQ(again->GetCredentials(FALSE, &login, &password), S_OK);
    EXPECT_EQ(Take(login), "ann");
    EXPECT_EQ(Take(password), "pa$$ w0rd");
    uint32_t port = 0;
    ASSERT_EQ(again->GetPort(&port), S_OK);
    EXPECT_EQ(port, 8443u);
    EXPECT_EQ(Prompt::calls, 1);
    // An object already loaded refuses a second Load.
    EXPECT_EQ(again->Load(guid), E_ALREADY_INITIALIZED);
    BOOL isAuthError = TRUE, retry = TRUE;
    // Even with a null token, the NTLM object reports no authentication error and no retry,
    // overwriting both TRUE inputs.
    EXPECT_EQ(again->HandleTokenError(nullptr, &isAuthError, &retry), S_OK);
    EXPECT_FALSE(isAuthError || retry);
}

TEST_F(NtlmAuth, ASavedConnectionWithoutServerUrlDoesNotLoad) {
    RegKeyHandle key = 0;
    GUID guid;
    ASSERT_EQ(CreateWebAuthKey(&key, &guid), S_OK);
    ASSERT_EQ(RegValueSetQword(&key, L"AuthType", 1), S_OK);
    RegKeyClose(&key);
    ComRef<iVQWebAuth> made;
    // A saved NTLM connection without ServerUrl fails with this status, and no object is returned.
    EXPECT_EQ(CreateWebAuthForConnection(guid, made.out()), static_cast<HRESULT>(0x80770404));
    EXPECT_EQ(made.p, nullptr);
}

TEST_F(NtlmAuth, ASecondAuthenticatorFindsThePasswordInTheCache) {
    auto first = Make();
    ASSERT_EQ(
        first->Init(L"https://srv.example", L"/dav", nullptr, nullptr, 443, TRUE, &Prompt::Answer),
        S_OK);
    // Setting a password for a server and login also puts it in the process's password cache.
    ASSERT_EQ(first->SetLogin(L"ann"), S_OK);
    ASSERT_EQ(first->SetPassword(L"secret-1"), S_OK);

    auto second = Make();
    ASSERT_EQ(second->Init(L"https://srv.example", L"/other", nullptr, nullptr, 443, TRUE,
                           &Prompt::Answer),
              S_OK);
    ASSERT_EQ(second->SetLogin(L"ann"), S_OK);
    // The second object has the same server and login but another path. It gets the password from
    // the cache, so the prompt is never called. The cache lookup uses the server and login and
    // ignores the path.
    ASSERT_EQ(second->Authenticate(), S_OK);
    WCHAR* password = nullptr;
    // A null login pointer is allowed when only the password is wanted.
    ASSERT_EQ(second->GetCredentials(FALSE, nullptr, &password), S_OK);
    EXPECT_EQ(Take(password), "secret-1");
    EXPECT_EQ(Prompt::calls, 0);

    // Another login (case counts) is not served from the cache.
    auto third = Make();
    ASSERT_EQ(
        third->Init(L"https://srv.example", L"/dav", nullptr, nullptr, 443, TRUE, &Prompt::Answer),
        S_OK);
    ASSERT_EQ(third->SetLogin(L"Ann"), S_OK);
    // "Ann" does not match the cached "ann", so Authenticate asks once.
    ASSERT_EQ(third->Authenticate(), S_OK);
    ASSERT_EQ(third->GetCredentials(FALSE, nullptr, &password), S_OK);
    EXPECT_EQ(Prompt::calls, 1);
    Take(password);
}

TEST_F(NtlmAuth, TheProtectedPasswordIsHandedOutOnlyWhenSaved) {
    auto ntlm = Make();
    // The output starts as a non-null value, so the check below shows that the call writes null
    // when saving is off.
    CountedString protectedForm = reinterpret_cast<CountedString>(1);
    ASSERT_EQ(ntlm->Init(L"https://srv.example", L"/", nullptr, nullptr, 443, TRUE, nullptr), S_OK);
    ASSERT_EQ(ntlm->SetLogin(L"ann"), S_OK);
    ASSERT_EQ(ntlm->SetPassword(L"secret"), S_OK);
    BOOL save = TRUE;
    ASSERT_EQ(ntlm->GetSaveAccess(&save), S_OK);
    EXPECT_FALSE(save); // server and path given
    ASSERT_EQ(ntlm->GetProtectedPassword(&protectedForm), S_OK);
    EXPECT_EQ(protectedForm, nullptr);
    EXPECT_EQ(ntlm->GetProtectedPassword(nullptr), E_INVALIDARG);

    // Once saving is on, the password is handed out in protected form. UnprotectSecret turns it
    // back into the clear text, whose byte length divided by sizeof(WCHAR) gives the character
    // count.
    ASSERT_EQ(ntlm->SetSaveAccess(TRUE), S_OK);
    ASSERT_EQ(ntlm->GetProtectedPassword(&protectedForm), S_OK);
    ASSERT_NE(protectedForm, nullptr);
    CountedString clear = nullptr;
    ASSERT_EQ(UnprotectSecret(protectedForm, &clear), S_OK);
    EXPECT_EQ(std::wstring(clear, CountedStringByteLen(clear) / sizeof(WCHAR)), L"secret");
    WipeCountedString(clear);

    // A protected password given to a fresh object becomes its password.
    auto other = Make();
    ASSERT_EQ(other->Init(L"https://b.example", L"/", nullptr, nullptr, 443, TRUE, nullptr), S_OK);
    // A protected password given to another object becomes that object's password. The protected
    // copy belongs to the test and is freed after use.
    ASSERT_EQ(other->SetProtectedPassword(protectedForm), S_OK);
    WCHAR* password = nullptr;
    ASSERT_EQ(other->GetPassword(&password), S_OK);
    EXPECT_EQ(Take(password), "secret");
    CountedStringFree(protectedForm);

    // Forgetting the password forgets its cache entry.
    ASSERT_EQ(ntlm->SetPassword(nullptr), S_OK);
    CountedString cached = nullptr;
    EXPECT_EQ(GetCachedPassword(L"https://srv.example", L"ann", &cached), E_NOTFOUND);
}

TEST_F(NtlmAuth, CachedPasswordsLiveFourHoursAfterTheirLastChange) {
    const WCHAR* server = L"https://srv.example";
    CountedString one = CountedStringAllocBytes("one!", 4);
    CountedString two = CountedStringAllocBytes("two!", 4);
    // The lambda reads the first four bytes of a hit and frees the copy. A failed lookup gives
    // "miss".
    auto cached = [&](const WCHAR* login) {
        CountedString copy = nullptr;
        const HRESULT hr = GetCachedPassword(server, login, &copy);
        std::string bytes = copy != nullptr ? std::string(reinterpret_cast<char*>(copy), 4) : "";
        CountedStringFree(copy);
        return SUCCEEDED(hr) ? bytes : "miss";
    };
    const uint64_t hour = 3600000;
    const uint64_t start = now;
    ASSERT_EQ(PutCachedPassword(server, L"a", one), S_OK);
    ASSERT_EQ(PutCachedPassword(server, L"b", one), S_OK);
    // Putting the same bytes again at +3 h keeps a's stamp at start, so a lives until start + 4 h
    // inclusive and is gone 1 ms later. New bytes for b move its stamp to +3 h, so b lives until
    // +7 h and is gone at +7 h + 1 ms.
    now = start + 3 * hour;
    ASSERT_EQ(PutCachedPassword(server, L"a", one), S_OK); // same bytes: the stamp stays
    ASSERT_EQ(PutCachedPassword(server, L"b", two), S_OK); // new bytes: stamped again
    now = start + 4 * hour;
    EXPECT_EQ(cached(L"a"), "one!");
    now = start + 4 * hour + 1;
    EXPECT_EQ(cached(L"a"), "miss");
    EXPECT_EQ(cached(L"b"), "two!");
    now = start + 7 * hour + 1;
    EXPECT_EQ(cached(L"b"), "miss");
    // A null login is answered with E_NOTFOUND, not stored.
    EXPECT_EQ(PutCachedPassword(server, nullptr, one), E_NOTFOUND);
    // b has expired, so removing it finds nothing.
    EXPECT_EQ(RemoveCachedPassword(server, L"b"), E_NOTFOUND);
    CountedStringFree(one);
    CountedStringFree(two);
}

TEST_F(NtlmAuth, AnExternalTokenIsSavedProtectedAndComesBackTheSame) {
    ComRef<iVQWebAuthExternalToken> token;
    ASSERT_EQ(CreateWebAuthExternalToken(token.out()), S_OK);
    EXPECT_EQ(CreateWebAuthExternalToken(nullptr), E_INVALIDARG);
    // A null header name is rejected. A successful Init cannot be repeated.
    EXPECT_EQ(token->Init(L"label", nullptr, L"t"), E_INVALIDARG);
    // The secret includes non-ASCII characters and one outside the basic plane, so the round trip
    // below covers multi-unit wide text.
    const std::wstring secret = L"eyJ0eXAi.é€\U0001F511.sig";
    ASSERT_EQ(token->Init(L"label", L"X-Api-Token", secret.c_str()), S_OK);
    EXPECT_EQ(token->Init(L"label", L"X", L"t"), E_ALREADY_INITIALIZED);
    ASSERT_EQ(token->Save(), S_OK);
    GUID guid = {};
    ASSERT_EQ(token->GetConnectionGuid(&guid), S_OK);
    auto values = HiveValues(guid);
    EXPECT_EQ(values["AuthType"].second, "8");
    EXPECT_EQ(values["TokenHeaderName"].second, "X-Api-Token");
    EXPECT_EQ(values["TokenAccess"].second.find(WideHex(secret)), std::string::npos);
    EXPECT_EQ(HiveMode(), 0600u);
    // What the hive file holds unprotects to the token's text.
    std::string bytes;
    const std::string& hex = values["TokenAccess"].second;
    // The hex text is turned back into bytes two digits at a time, giving exactly what the hive
    // file holds. The bytes are then unprotected and must equal the secret.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    CountedString stored = CountedStringAllocBytes(bytes.data(), bytes.size());
    CountedString clear = nullptr;
    ASSERT_EQ(UnprotectSecret(stored, &clear), S_OK);
    EXPECT_EQ(std::wstring(clear, CountedStringByteLen(clear) / sizeof(WCHAR)), secret);
    WipeCountedString(clear);
    CountedStringFree(stored);

    ComRef<iVQWebAuth> loaded;
    // Loading the saved connection gives back an object of type 8.
    ASSERT_EQ(CreateWebAuthForConnection(guid, loaded.out()), S_OK);
    uint32_t type = 0;
    ASSERT_EQ(loaded->GetType(&type), S_OK);
    EXPECT_EQ(type, 8u);
    // The request the token goes to records the header: see the server tests.
    EXPECT_EQ(loaded->AuthorizeRequest(nullptr, L"https://x/"), E_INVALIDARG);
    EXPECT_EQ(loaded->Authenticate(), S_OK);
}

} // namespace
