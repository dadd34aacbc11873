// The LDAP search object against a private slapd, with `ldapsearch -LLL` of
// the same search as the reference for what the records hold.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/ldapsearch.h"
#include "tests/net/ldap_world.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

// The program runs with LDAPTLS_REQCERT=never, as a user's environment may
// hold it: the library reads it once, at its first use, into its default of
// certificate checking. No connection of ours may depend on that default.
class NeverCheckEnvironment : public testing::Environment {
public:
    void SetUp() override { setenv("LDAPTLS_REQCERT", "never", 1); }
};
testing::Environment* const kNeverCheck =
    testing::AddGlobalTestEnvironment(new NeverCheckEnvironment);

using ldaptest::CycleArgs;
using ldaptest::CycleResult;
using ldaptest::Record;
using ldaptest::RunCycle;
using ldaptest::TheWorld;

class LdapSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TheWorld().slapd->unavailable().empty())
            GTEST_SKIP() << TheWorld().slapd->unavailable();
    }
    static std::string Url() { return TheWorld().slapd->url(); }
};

// ldapsearch's records, every value bytes, in the server's order.
std::vector<vyntest::LdifRecord> Reference(const std::string& filter,
                                           const std::vector<std::string>& attributes,
                                           int* exitCode = nullptr) {
    std::vector<std::string> argv = {"ldapsearch",        "-x",  "-LLL", "-o",
                                     "ldif-wrap=no",      "-H",  "",     "-b",
                                     "dc=example,dc=org", filter};
    argv[6] = TheWorld().slapd->url();
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    vyntest::ProcessResult result = vyntest::RunProgram(argv);
    if (exitCode != nullptr)
        *exitCode = result.exitCode;
    return vyntest::ParseLdif(result.output);
}

// Restores the process locale when the test ends.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) : old_(setlocale(LC_ALL, nullptr)) {
        ok_ = setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { setlocale(LC_ALL, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

// Every value decodes as UTF-8 whatever the locale: under "C" a name such as
// "Jöhn Ünïcode" is not text of the locale, yet it is the protocol's text.
TEST_F(LdapSearchTest, RecordsEqualLdapsearchInEveryLocale) {
    if (!vyntest::HaveProgram("ldapsearch"))
        GTEST_SKIP() << "ldapsearch is not installed (Debian package ldap-utils)";
    const std::string filter = "(|(uid=jo)(uid=two)(uid=nocert))";
    const std::vector<std::string> attributes = {"userCertificate;binary", "cn", "mail"};
    const auto reference = Reference(filter, attributes);
    ASSERT_EQ(reference.size(), 3u);

    for (const char* locale : {"C", "C.UTF-8", "POSIX"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        ASSERT_TRUE(scoped.ok());
        CycleArgs args;
        args.url = Url();
        args.filter = ldaptest::Wide(filter);
        CycleResult result = RunCycle(args);
        ASSERT_EQ(result.status, S_OK);
        ASSERT_EQ(result.records.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            Record expected;
            for (const auto& [name, value] : reference[i].values) {
                if (name == "userCertificate;binary")
                    expected.certificates.push_back(value);
                else
                    expected.pairs.emplace_back(name, value);
            }
            EXPECT_EQ(result.records[i].certificates, expected.certificates) << i;
            EXPECT_EQ(result.records[i].pairs, expected.pairs) << i;
        }
    }
}

// The certificates are the DER files byte for byte, one or two per entry, and
// an entry asked only for its certificates has no pairs.
TEST_F(LdapSearchTest, CertificatesAreTheDerBytes) {
    struct Case {
        const char* filter;
        std::vector<std::wstring> attributes;
        std::vector<std::string> certificates;
        size_t pairs;
    };
    const ldaptest::World& world = TheWorld();
    const Case cases[] = {
        {"(uid=jo)", {L"userCertificate;binary", L"cn", L"mail"}, {world.joCert}, 2},
        {"(uid=two)", {L"userCertificate;binary"}, {world.twoCert1, world.twoCert2}, 0},
        {"(uid=nocert)", {L"userCertificate;binary", L"cn"}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        CycleArgs args;
        args.url = Url();
        args.filter = ldaptest::Wide(c.filter);
        args.attributes = c.attributes;
        CycleResult result = RunCycle(args);
        ASSERT_EQ(result.status, S_OK);
        ASSERT_EQ(result.records.size(), 1u);
        EXPECT_EQ(result.records[0].certificates, c.certificates);
        EXPECT_EQ(result.records[0].pairs.size(), c.pairs);
    }
}

// The certificate attribute is matched with case: "Mail" is not "mail".
TEST_F(LdapSearchTest, CertificateAttributeMatchesWithCase) {
    CycleArgs args;
    args.url = Url();
    args.filter = L"(uid=jo)";
    args.attributes = {L"mail"};
    args.certAttribute = L"mail";
    CycleResult exact = RunCycle(args);
    ASSERT_EQ(exact.status, S_OK);
    ASSERT_EQ(exact.records.size(), 1u);
    EXPECT_EQ(exact.records[0].certificates, std::vector<std::string>{"jo@example.org"});
    EXPECT_TRUE(exact.records[0].pairs.empty());

    args.certAttribute = L"Mail";
    CycleResult other = RunCycle(args);
    ASSERT_EQ(other.records.size(), 1u);
    EXPECT_TRUE(other.records[0].certificates.empty());
    EXPECT_EQ(other.records[0].pairs.size(), 1u);
}

// The server's size limit ends the search normally with the entries it sent,
// as many as ldapsearch receives.
TEST_F(LdapSearchTest, SizeLimitEndsWithTheEntriesReceived) {
    CycleArgs args;
    args.url = Url();
    args.filter = L"(uid=like*)";
    args.attributes = {L"cn"};
    CycleResult result = RunCycle(args);
    EXPECT_EQ(result.status, S_OK);
    EXPECT_EQ(result.records.size(), static_cast<size_t>(ldaptest::kSizeLimit));
    if (vyntest::HaveProgram("ldapsearch")) {
        int exitCode = 0;
        EXPECT_EQ(Reference("(uid=like*)", {"cn"}, &exitCode).size(), result.records.size());
        EXPECT_EQ(exitCode, 4); // sizeLimitExceeded
    }
}

// A NULL base is the empty base; the server's default search base serves it.
TEST_F(LdapSearchTest, NullBaseSearchesFromTheEmptyBase) {
    CycleArgs args;
    args.url = Url();
    args.base = nullptr;
    args.filter = L"(uid=two)";
    CycleResult result = RunCycle(args);
    EXPECT_EQ(result.status, S_OK);
    EXPECT_EQ(result.records.size(), 1u);
}

TEST_F(LdapSearchTest, BindOutcomes) {
    const std::wstring password = ldaptest::Wide(ldaptest::kJoPassword);
    const std::wstring login = ldaptest::Wide(ldaptest::kJoDn);
    struct Case {
        const char* what;
        const WCHAR* login;
        const WCHAR* password;
        HRESULT bind;
    };
    const Case cases[] = {
        {"right password", login.c_str(), password.c_str(), S_OK},
        {"wrong password", login.c_str(), L"wrong", E_VQ_AUTHENTICATION_FAILED},
        {"unknown user", L"uid=nobody,ou=people,dc=example,dc=org", L"x",
         E_VQ_AUTHENTICATION_FAILED},
        {"login without password: no bind", login.c_str(), nullptr, S_FALSE},
        {"no login: no bind", nullptr, password.c_str(), S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iVQOpenLDAPSearch> search;
        ASSERT_EQ(CreateOpenLDAPSearch(search.out()), S_OK);
        ASSERT_EQ(search->Connect(ldaptest::Wide(Url()).c_str(), c.login, c.password, 10), S_OK);
        EXPECT_EQ(search->CompleteBind(10), c.bind);
        // Nothing pending any more.
        EXPECT_EQ(search->CompleteBind(10), S_FALSE);
    }
}

// A closed port and a listener that never answers end with the statuses of
// the library and of the time-outs, in a second each.
TEST_F(LdapSearchTest, UnreachableServers) {
    ldaptest::SilentListener silent;
    ASSERT_NE(silent.port(), 0) << "python3 could not listen";
    const int closed = vyntest::FreeLoopbackPort();
    const std::wstring login = ldaptest::Wide(ldaptest::kJoDn);
    auto url = [](const char* scheme, int port) {
        return ldaptest::Wide(std::string(scheme) + "://127.0.0.1:" + std::to_string(port));
    };
    struct Case {
        const char* what;
        std::wstring url;
        bool credentials;
        HRESULT connect, bind, search, result;
    };
    const Case cases[] = {
        {"closed, bind", url("ldap", closed), true, E_LDAP_SERVER_DOWN, 0, 0, 0},
        {"closed, anonymous", url("ldap", closed), false, S_OK, S_FALSE, E_LDAP_SERVER_DOWN, 0},
        {"silent, bind", url("ldap", silent.port()), true, S_OK, E_UNEXPECTED, 0, 0},
        {"silent, anonymous", url("ldap", silent.port()), false, S_OK, S_FALSE, S_OK, E_TIMEOUT},
        {"silent, TLS", url("ldaps", silent.port()), true, E_LDAP_SERVER_DOWN, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iVQOpenLDAPSearch> search;
        ASSERT_EQ(CreateOpenLDAPSearch(search.out()), S_OK);
        HRESULT hr = search->Connect(c.url.c_str(), c.credentials ? login.c_str() : nullptr,
                                     c.credentials ? L"pw" : nullptr, 1);
        EXPECT_EQ(hr, c.connect);
        if (FAILED(hr))
            continue;
        hr = search->CompleteBind(1);
        EXPECT_EQ(hr, c.bind);
        if (FAILED(hr))
            continue;
        ASSERT_EQ(search->SetSearchTimeout(1), S_OK);
        const WCHAR* names[] = {L"cn"};
        hr = search->Search(nullptr, kLdapScopeSubtree, L"(cn=*)", names, 1);
        EXPECT_EQ(hr, c.search);
        if (FAILED(hr))
            continue;
        LDAPMessage* message = nullptr;
        EXPECT_EQ(search->GetResult(&message), c.result);
        EXPECT_EQ(message, nullptr);
    }
}

// ldaps:// checks the server: a CA the client does not trust is refused even
// when the configuration says never to check, and nothing falls back to a
// plain connection; the CA configured for the library is trusted.
TEST_F(LdapSearchTest, LdapsDemandsATrustedServerCertificate) {
    ldaptest::ScopedTlsDefaults restore;
    const std::wstring login = ldaptest::Wide(ldaptest::kJoDn);
    const std::wstring password = ldaptest::Wide(ldaptest::kJoPassword);
    const std::wstring url = ldaptest::Wide(TheWorld().slapd->tlsUrl());
    const std::string ca = TheWorld().slapd->caFile();
    const int never = LDAP_OPT_X_TLS_NEVER;
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    struct Case {
        const char* what;
        const char* caFile;
        const int* requireCert;
        bool trusted;
    };
    const Case cases[] = {
        {"unknown CA", nullptr, &demand, false},
        {"unknown CA, configured never to check", nullptr, &never, false},
        {"configured CA", ca.c_str(), &demand, true},
        {"configured CA and never", ca.c_str(), &never, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, c.caFile), LDAP_OPT_SUCCESS);
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, c.requireCert),
                  LDAP_OPT_SUCCESS);
        // Anonymously: the search is refused too, not sent in the clear.
        for (bool bind : {true, false}) {
            CycleArgs args;
            args.url = TheWorld().slapd->tlsUrl();
            args.login = bind ? login.c_str() : nullptr;
            args.password = bind ? password.c_str() : nullptr;
            args.filter = L"(uid=jo)";
            CycleResult result = RunCycle(args);
            if (c.trusted) {
                EXPECT_EQ(result.status, S_OK) << bind;
                EXPECT_EQ(result.records.size(), 1u) << bind;
            } else {
                EXPECT_TRUE(result.status == E_LDAP_SERVER_DOWN ||
                            result.status == E_LDAP_CONNECT_ERROR)
                    << std::hex << result.status << " " << bind;
                EXPECT_TRUE(result.records.empty());
            }
        }
    }
}

// The library takes an LDAPS URL in other spellings too ("URL:" before it,
// angle brackets around it, the scheme in any case): each is TLS, and each
// gets the certificate demand, so that with the environment's "never" an
// untrusted server gets neither the bind nor the search. The same spellings
// reach the server once its CA is configured.
TEST_F(LdapSearchTest, EverySpellingOfAnLdapsUrlDemandsATrustedCertificate) {
    ldaptest::ScopedTlsDefaults restore;
    int fromEnvironment = -1;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &fromEnvironment),
              LDAP_OPT_SUCCESS);
    EXPECT_EQ(fromEnvironment, LDAP_OPT_X_TLS_NEVER);
    const std::wstring login = ldaptest::Wide(ldaptest::kJoDn);
    const std::wstring password = ldaptest::Wide(ldaptest::kJoPassword);
    const std::string address = "127.0.0.1:" + std::to_string(TheWorld().slapd->tlsPort());
    const std::string spellings[] = {
        "LDAPS://" + address,           "URL:ldaps://" + address,
        "<ldaps://" + address + ">",    "<URL:ldaps://" + address + ">",
        "url:LdApS://" + address + "/",
    };
    const std::string ca = TheWorld().slapd->caFile();
    for (const char* caFile : {static_cast<const char*>(nullptr), ca.c_str()}) {
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, caFile), LDAP_OPT_SUCCESS);
        for (const std::string& url : spellings) {
            SCOPED_TRACE(url + (caFile != nullptr ? ", CA configured" : ", unknown CA"));
            BOOL tls = FALSE;
            EXPECT_EQ(LdapUrlUsesTls(ldaptest::Wide(url).c_str(), &tls), S_OK);
            EXPECT_TRUE(tls);
            CycleArgs args;
            args.url = url;
            args.login = login.c_str();
            args.password = password.c_str();
            args.filter = L"(uid=jo)";
            CycleResult result = RunCycle(args);
            if (caFile != nullptr) {
                EXPECT_EQ(result.status, S_OK);
                EXPECT_EQ(result.records.size(), 1u);
            } else {
                EXPECT_TRUE(result.status == E_LDAP_SERVER_DOWN ||
                            result.status == E_LDAP_CONNECT_ERROR)
                    << std::hex << result.status;
                EXPECT_TRUE(result.records.empty());
            }
        }
    }
}

// TLS or not is the library's reading of the URL, as ldapurl (OpenLDAP's
// own parser) prints its scheme; a form it does not take, or another scheme,
// is refused rather than guessed.
TEST(LdapUrls, TlsIsDecidedAsTheLibraryReadsTheUrl) {
    const struct {
        const WCHAR* url;
        HRESULT status;
        BOOL tls;
    } rows[] = {
        {L"ldaps://h:636", S_OK, TRUE},
        {L"LDAPS://h", S_OK, TRUE},
        {L"URL:ldaps://h:636", S_OK, TRUE},
        {L"<ldaps://h:636>", S_OK, TRUE},
        {L"<URL:LDAPS://h>", S_OK, TRUE},
        {L"ldaps://[::1]:636/dc=x??sub", S_OK, TRUE},
        {L"ldap://h:389", S_OK, FALSE},
        {L"URL:ldap://h", S_OK, FALSE},
        {L"<ldap://h:389>", S_OK, FALSE},
        {L"ldapi://%2Ftmp%2Fslapd.sock", S_OK, FALSE},
        {L"<ldaps://h:636", E_INVALIDARG, FALSE},
        {L"ldaps:h", E_INVALIDARG, FALSE},
        {L"http://h", E_INVALIDARG, FALSE},
        {L"ldapx://h", E_INVALIDARG, FALSE},
        {L"h:636", E_INVALIDARG, FALSE},
        {L"ldaps://h ldap://h", E_INVALIDARG, FALSE},
        {L"", E_INVALIDARG, FALSE},
    };
    const bool haveLdapurl = vyntest::HaveProgram("ldapurl");
    for (const auto& row : rows) {
        const std::string url = vyntest::Narrow(row.url);
        SCOPED_TRACE(url);
        BOOL tls = 2;
        EXPECT_EQ(LdapUrlUsesTls(row.url, &tls), row.status);
        EXPECT_EQ(tls, row.tls);
        if (!haveLdapurl || !IsSingleLdapUrl(row.url))
            continue;
        const vyntest::ProcessResult parsed = vyntest::RunProgram({"ldapurl", "-H", url});
        if (row.status != S_OK) {
            EXPECT_TRUE(parsed.exitCode != 0 ||
                        parsed.output.find("scheme: ldap") == std::string::npos)
                << parsed.output;
            continue;
        }
        ASSERT_EQ(parsed.exitCode, 0);
        const bool saysTls = parsed.output.find("scheme: ldaps\n") != std::string::npos;
        EXPECT_EQ(saysTls, row.tls != 0) << parsed.output;
    }
    EXPECT_EQ(LdapUrlUsesTls(L"ldaps://h", nullptr), E_INVALIDARG);
    BOOL tls = FALSE;
    EXPECT_EQ(LdapUrlUsesTls(nullptr, &tls), E_INVALIDARG);
}

// A referral object names another server: the search over LDAPS reports the
// real entries only and never contacts the named one, neither with the
// anonymous bind of a referral chase nor with the search. A directory of its
// own holds the referral; ldapsearch shows that the server hands it out.
TEST(LdapReferrals, AReferralIsNeverFollowed) {
    ldaptest::RecordingListener elsewhere;
    ASSERT_NE(elsewhere.port(), 0) << "python3 could not listen";
    const std::string ref =
        "ldap://127.0.0.1:" + std::to_string(elsewhere.port()) + "/ou=elsewhere,dc=example,dc=org";
    const std::string joCert = TheWorld().joCert;
    vyntest::SlapdOptions options;
    options.ldif = ldaptest::PersonLdif("jo", ldaptest::kJoName, "jo@example.org", {joCert},
                                        ldaptest::kJoPassword) +
                   "dn: ou=elsewhere,dc=example,dc=org\n"
                   "objectClass: referral\n"
                   "objectClass: extensibleObject\n"
                   "ou: elsewhere\n"
                   "ref: " +
                   ref + "\n\n";
    vyntest::Slapd slapd(options);
    if (!slapd.unavailable().empty())
        GTEST_SKIP() << slapd.unavailable();
    if (!vyntest::HaveProgram("ldapsearch"))
        GTEST_SKIP() << "ldapsearch is not installed (Debian package ldap-utils)";
    // ldapsearch chases no referral unless told (-C): it prints the reference.
    vyntest::ProcessResult reference =
        vyntest::RunProgram({"ldapsearch", "-x", "-o", "ldif-wrap=no", "-H", slapd.url(), "-b",
                             "dc=example,dc=org", "(uid=*)"});
    ASSERT_NE(reference.output.find(ref), std::string::npos) << reference.output;

    ldaptest::ScopedTlsDefaults restore;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, slapd.caFile().c_str()),
              LDAP_OPT_SUCCESS);
    const std::wstring login = ldaptest::Wide(ldaptest::kJoDn);
    const std::wstring password = ldaptest::Wide(ldaptest::kJoPassword);
    for (bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bound" : "anonymous");
        CycleArgs args;
        args.url = slapd.tlsUrl();
        args.login = bind ? login.c_str() : nullptr;
        args.password = bind ? password.c_str() : nullptr;
        args.filter = L"(uid=*)";
        args.timeout = 5;
        CycleResult result = RunCycle(args);
        EXPECT_EQ(result.status, S_OK) << std::hex << result.status;
        ASSERT_EQ(result.records.size(), 1u);
        EXPECT_EQ(result.records[0].certificates, std::vector<std::string>{joCert});
    }
    int connections = -1;
    long bytes = -1;
    ASSERT_TRUE(elsewhere.Finish(&connections, &bytes));
    EXPECT_EQ(connections, 0);
    EXPECT_EQ(bytes, 0);
}

TEST(LdapSearchObject, OperationsWithoutAConnection) {
    ComRef<iVQOpenLDAPSearch> search;
    ASSERT_EQ(CreateOpenLDAPSearch(search.out()), S_OK);
    EXPECT_EQ(CreateOpenLDAPSearch(nullptr), E_INVALIDARG);
    LDAPMessage* message = nullptr;
    char* name = nullptr;
    struct berval** values = nullptr;
    const WCHAR* names[] = {L"cn"};
    EXPECT_EQ(search->CompleteBind(1), E_NOT_INITIALIZED);
    EXPECT_EQ(search->Search(L"", 2, L"(cn=*)", names, 1), E_NOT_INITIALIZED);
    EXPECT_EQ(search->GetResult(&message), E_NOT_INITIALIZED);
    EXPECT_EQ(search->FirstEntry(nullptr, &message), E_NOT_INITIALIZED);
    EXPECT_EQ(search->NextEntry(&message), E_NOT_INITIALIZED);
    EXPECT_EQ(search->FirstAttribute(nullptr, &name, &values), E_NOT_INITIALIZED);
    EXPECT_EQ(search->NextAttribute(nullptr, &name, &values), E_NOT_INITIALIZED);
    EXPECT_EQ(search->EndAttributes(), E_NOT_INITIALIZED);
    EXPECT_EQ(search->FreeAttribute(nullptr, nullptr), E_NOT_INITIALIZED);
    EXPECT_EQ(search->FreeMessage(nullptr), E_NOT_INITIALIZED);
    EXPECT_EQ(search->Close(), S_OK);
    // A URL the library does not take.
    EXPECT_TRUE(FAILED(search->Connect(L"http://127.0.0.1:1", nullptr, nullptr, 1)));
    // A list of servers, which the library would try in turn, is no URL.
    for (const WCHAR* list :
         {L"ldaps://127.0.0.1:1 ldap://127.0.0.1:2", L"ldaps://127.0.0.1:1,ldap://127.0.0.1:2",
          L"ldap://127.0.0.1:1 ", L"ldap://127.0.0.1:1\n", L""}) {
        EXPECT_FALSE(IsSingleLdapUrl(list));
        EXPECT_EQ(search->Connect(list, L"cn=x", L"pw", 1), E_INVALIDARG);
    }
    EXPECT_FALSE(IsSingleLdapUrl(nullptr));
}

TEST(LdapErrorToHResult, LibraryCodes) {
    const std::pair<int32_t, uint32_t> table[] = {
        {-1, 0x807B0001},  {-2, 0x80004005},      {-3, 0x807B0002},  {-4, 0x807B0003},
        {-5, 0x800705B4},  {-6, 0x807B0004},      {-7, 0x807B0005},  {-8, 0x800704C7},
        {-9, 0x80070057},  {-10, 0x8007000E},     {-11, 0x807B0006}, {-12, 0x807B0007},
        {-13, 0x807B0008}, {-14, 0x807B0009},     {-15, 0x807BFFF1}, {-16, 0x807B000A},
        {-17, 0x807B000B}, {-18, 0x807BFFEE},     {0, 0x807B0000},   {32, 0x807B0020},
        {49, 0x807B0031},  {0x12345, 0x807B2345},
    };
    for (const auto& [code, status] : table)
        EXPECT_EQ(static_cast<uint32_t>(LdapErrorToHResult(code)), status) << code;
}

// A deep copy: every value its own block with the same bytes, NULL slots kept.
TEST(LdapResultEntryCopy, DuplicateAndFree) {
    LdapResultEntry* copy = reinterpret_cast<LdapResultEntry*>(1);
    EXPECT_EQ(DuplicateLdapResultEntry(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
    FreeLdapResultEntry(nullptr);

    const char der[] = {'\x30', '\x00', '\xff'};
    CountedString certificates[2] = {CountedStringAllocBytes(der, sizeof der), nullptr};
    LdapAttributePair pair = {CountedStringDup(L"cn"), CountedStringDup(L"Jöhn")};
    LdapAttributePair* pairs[2] = {&pair, nullptr};
    const LdapResultEntry entry = {certificates, 2, pairs, 2};
    ASSERT_EQ(DuplicateLdapResultEntry(&entry, &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->certificateCount, 2u);
    ASSERT_EQ(copy->attributeCount, 2u);
    EXPECT_NE(copy->certificates[0], certificates[0]);
    ASSERT_EQ(CountedStringByteLen(copy->certificates[0]), sizeof der);
    EXPECT_EQ(memcmp(copy->certificates[0], der, sizeof der), 0);
    EXPECT_EQ(copy->certificates[1], nullptr);
    EXPECT_NE(copy->attributes[0], &pair);
    EXPECT_STREQ(copy->attributes[0]->name, L"cn");
    EXPECT_STREQ(copy->attributes[0]->value, L"Jöhn");
    EXPECT_EQ(copy->attributes[1], nullptr);
    FreeLdapResultEntry(copy);
    CountedStringFree(certificates[0]);
    CountedStringFree(pair.name);
    CountedStringFree(pair.value);
}

} // namespace
