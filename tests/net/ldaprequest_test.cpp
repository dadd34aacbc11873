// The LDAP request and the one-user lookup, driven by real server
// configurations against the private slapd, with a scripted credential prompt.
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/credentials.h"
#include "net/ldaprequest.h"
#include "net/ldapserver.h"
#include "runtime/status.h"
#include "tests/net/ldap_world.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using ldaptest::Record;
using ldaptest::TheWorld;
using ldaptest::Wide;

// The prompt's script: one answer per call, and what each call was told.
struct Prompt {
    struct Answer {
        HRESULT status;
        std::wstring user, password;
    };
    static std::deque<Answer> answers;
    static std::vector<HRESULT> previous;
    static HRESULT Run(const WCHAR*, const uint32_t[4], HRESULT previousStatus, WCHAR** user,
                       WCHAR** password) {
        previous.push_back(previousStatus);
        if (answers.empty())
            return E_CANCEL;
        Answer answer = answers.front();
        answers.pop_front();
        if (FAILED(answer.status))
            return answer.status;
        WideStrDup(answer.user.c_str(), user);
        WideStrDup(answer.password.c_str(), password);
        return S_OK;
    }
};
std::deque<Prompt::Answer> Prompt::answers;
std::vector<HRESULT> Prompt::previous;

// What the callbacks saw.
struct Seen {
    std::vector<Record> records;
    std::vector<HRESULT> ends;
    static HRESULT OnEntry(void* context, LdapResultEntry* entry) {
        static_cast<Seen*>(context)->records.push_back(ldaptest::ToRecord(entry));
        return S_OK;
    }
    static HRESULT OnEnd(void* context, HRESULT status) {
        static_cast<Seen*>(context)->ends.push_back(status);
        return S_OK;
    }
};

class LdapRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TheWorld().slapd->unavailable().empty())
            GTEST_SKIP() << TheWorld().slapd->unavailable();
        ASSERT_TRUE(hives_.ok());
        old_ = SetLdapCredentialPrompt(Prompt::Run);
        Prompt::answers.clear();
        Prompt::previous.clear();
    }
    void TearDown() override {
        SetLdapCredentialPrompt(old_);
        // Nothing remembered here stays in the process-wide cache.
        for (const WCHAR* key : {L"127.0.0.1", L"family"})
            PutCachedCredential(key, nullptr);
    }

    // A server on 127.0.0.1 at port, searching the people with filter.
    ComRef<iVQLDAPServer> Server(int port, const std::wstring& extra = L"",
                                 const WCHAR* filter = L"(|(uid=jo)(uid=two))") {
        ComRef<iVQLDAPServer> server;
        EXPECT_EQ(CreateLdapServer(server.out()), S_OK);
        std::wstring text =
            L"Label=t;Name=127.0.0.1;Timeout=5;Port=" + std::to_wstring(port) + extra;
        EXPECT_EQ(server->LoadFromText(text.c_str(), FALSE), S_OK);
        EXPECT_EQ(server->SetBaseDN(L"ou=people,dc=example,dc=org"), S_OK);
        EXPECT_EQ(server->SetFilter(filter), S_OK);
        return server;
    }
    static void SetStoredLogin(iVQLDAPServer* server, const char* password) {
        ASSERT_EQ(server->SetLogin(Wide(ldaptest::kJoDn).c_str(), Wide(password).c_str()), S_OK);
    }
    // Init and Execute; Execute's status, which the end callback must repeat.
    static HRESULT Run(iVQLDAPServer* server, Seen* seen, HRESULT* init = nullptr) {
        ComRef<iVQLDAPRequest> request;
        EXPECT_EQ(CreateLdapRequest(request.out()), S_OK);
        CountedString filter = nullptr;
        EXPECT_EQ(server->GetFilter(&filter), S_OK);
        HRESULT hr = request->Init(server, filter, Seen::OnEntry, Seen::OnEnd, seen);
        CountedStringFree(filter);
        if (init != nullptr)
            *init = hr;
        if (FAILED(hr))
            return hr;
        hr = request->Execute();
        EXPECT_EQ(seen->ends, std::vector<HRESULT>{hr});
        return hr;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    LdapCredentialPromptFunction old_ = nullptr;
};

TEST_F(LdapRequestTest, AnonymousSearchHandsOutEveryEntry) {
    ComRef<iVQLDAPServer> server = Server(TheWorld().slapd->port());
    Seen seen;
    EXPECT_EQ(Run(server.get(), &seen), S_OK);
    ASSERT_EQ(seen.records.size(), 2u);
    const ldaptest::World& world = TheWorld();
    EXPECT_EQ(seen.records[0].certificates, std::vector<std::string>{world.joCert});
    EXPECT_EQ(seen.records[1].certificates,
              (std::vector<std::string>{world.twoCert1, world.twoCert2}));
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(seen.records[0].pairs,
              (Pairs{{"cn", ldaptest::kJoName}, {"mail", "jo@example.org"}}));
    EXPECT_TRUE(Prompt::previous.empty());
}

// A server named with its own port ("127.0.0.1:<port>", as typed in the
// settings) is reached at that port, whatever the configured one.
TEST_F(LdapRequestTest, ServerNamedWithItsPortIsReachedThere) {
    ComRef<iVQLDAPServer> server = Server(389);
    const std::wstring name = L"127.0.0.1:" + std::to_wstring(TheWorld().slapd->port());
    ASSERT_EQ(server->SetName(name.c_str()), S_OK);
    SetStoredLogin(server.get(), ldaptest::kJoPassword);
    Seen seen;
    EXPECT_EQ(Run(server.get(), &seen), S_OK);
    EXPECT_EQ(seen.records.size(), 2u);
    EXPECT_TRUE(Prompt::previous.empty());
}

// Login mode 0: the stored credentials are used and never asked again.
TEST_F(LdapRequestTest, StoredCredentials) {
    struct Case {
        const char* password;
        HRESULT status;
        size_t entries;
    };
    for (const Case& c :
         {Case{ldaptest::kJoPassword, S_OK, 2}, Case{"wrong", E_VQ_AUTHENTICATION_FAILED, 0}}) {
        SCOPED_TRACE(c.password);
        ComRef<iVQLDAPServer> server = Server(TheWorld().slapd->port());
        SetStoredLogin(server.get(), c.password);
        Seen seen;
        EXPECT_EQ(Run(server.get(), &seen), c.status);
        EXPECT_EQ(seen.records.size(), c.entries);
        EXPECT_TRUE(Prompt::previous.empty());
    }
}

// Login mode 1: asked at Init with 0, then after every refusal with the
// refused bind's status, until a bind succeeds or the user cancels.
TEST_F(LdapRequestTest, PromptedCredentials) {
    const std::wstring dn = Wide(ldaptest::kJoDn);
    const std::wstring right = Wide(ldaptest::kJoPassword);
    struct Case {
        const char* what;
        std::deque<Prompt::Answer> answers;
        HRESULT status;
        std::vector<HRESULT> previous;
        size_t entries;
    };
    const Case cases[] = {
        {"right at once", {{S_OK, dn, right}}, S_OK, {S_OK}, 2},
        {"wrong twice, then right",
         {{S_OK, dn, L"a"}, {S_OK, dn, L"b"}, {S_OK, dn, right}},
         S_OK,
         {S_OK, E_VQ_AUTHENTICATION_FAILED, E_VQ_AUTHENTICATION_FAILED},
         2},
        {"wrong, then cancel",
         {{S_OK, dn, L"a"}, {E_CANCEL, L"", L""}},
         E_CANCEL,
         {S_OK, E_VQ_AUTHENTICATION_FAILED},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prompt::answers = c.answers;
        Prompt::previous.clear();
        PutCachedCredential(L"family", nullptr);
        ComRef<iVQLDAPServer> server =
            Server(TheWorld().slapd->port(), L";LoginMode=1;LoginFamilyId=family");
        Seen seen;
        EXPECT_EQ(Run(server.get(), &seen), c.status);
        EXPECT_EQ(Prompt::previous, c.previous);
        EXPECT_EQ(seen.records.size(), c.entries);
    }
    // Cancelled at Init: no search, no callback.
    Prompt::answers = {{E_CANCEL, L"", L""}};
    PutCachedCredential(L"family", nullptr);
    ComRef<iVQLDAPServer> server =
        Server(TheWorld().slapd->port(), L";LoginMode=1;LoginFamilyId=family");
    Seen seen;
    HRESULT init = S_OK;
    EXPECT_EQ(Run(server.get(), &seen, &init), E_CANCEL);
    EXPECT_TRUE(seen.ends.empty());
}

// A server that is down or silent ends the request with that failure, in
// either login mode: nobody is asked and nothing remembered is forgotten.
TEST_F(LdapRequestTest, UnreachableServers) {
    ldaptest::SilentListener silent;
    ASSERT_NE(silent.port(), 0) << "python3 could not listen";
    const std::wstring dn = Wide(ldaptest::kJoDn);
    struct Case {
        const char* what;
        int port;
        const WCHAR* extra;
        HRESULT status;
    };
    const Case cases[] = {
        {"closed, mode 0", vyntest::FreeLoopbackPort(), L";Timeout=1", E_LDAP_SERVER_DOWN},
        {"silent, mode 0", silent.port(), L";Timeout=1", E_UNEXPECTED},
        {"silent, mode 1", silent.port(), L";Timeout=1;LoginMode=1;LoginFamilyId=family",
         E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prompt::answers = {{S_OK, dn, L"typed"}};
        Prompt::previous.clear();
        PutCachedCredential(L"family", nullptr);
        ComRef<iVQLDAPServer> server = Server(c.port, c.extra);
        SetStoredLogin(server.get(), "stored");
        Seen seen;
        EXPECT_EQ(Run(server.get(), &seen), c.status);
        EXPECT_LE(Prompt::previous.size(), 1u); // only the first prompt of mode 1
        if (!Prompt::previous.empty()) {
            CountedString remembered = nullptr;
            EXPECT_EQ(GetCachedCredential(L"family", &remembered), S_OK);
            WipeCountedString(remembered);
        }
    }
}

// SSL asked for: LDAPS with the server's certificate checked, and never a
// plain connection, even when the host is written as a plain URL.
TEST_F(LdapRequestTest, SslNeverFallsBackToPlain) {
    ldaptest::ScopedTlsDefaults restore;
    ASSERT_EQ(
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, TheWorld().slapd->caFile().c_str()),
        LDAP_OPT_SUCCESS);
    ComRef<iVQLDAPServer> tls = Server(TheWorld().slapd->tlsPort(), L";SSL=y");
    SetStoredLogin(tls.get(), ldaptest::kJoPassword);
    Seen seen;
    EXPECT_EQ(Run(tls.get(), &seen), S_OK);
    EXPECT_EQ(seen.records.size(), 2u);

    ComRef<iVQLDAPServer> plain = Server(TheWorld().slapd->port(), L";SSL=y");
    ASSERT_EQ(plain->SetName(L"ldap://127.0.0.1"), S_OK);
    SetStoredLogin(plain.get(), ldaptest::kJoPassword);
    Seen refused;
    EXPECT_EQ(Run(plain.get(), &refused), E_LDAP_CONNECT_ERROR);
    EXPECT_TRUE(refused.records.empty());
}

// A server name is one host or one URL. A list would let the library go on to
// the next server when the first is refused: after an "ldaps://" server whose
// certificate fails, a plain one would receive the bind DN and password. A
// list is refused before any connection; a single server, with blanks around
// it or not, is tried (the plain listener sees a connection).
TEST_F(LdapRequestTest, AServerNameIsOneServer) {
    ldaptest::ScopedTlsDefaults restore;
    // No trusted CA: the slapd's certificate is refused.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, nullptr), LDAP_OPT_SUCCESS);
    const std::wstring tls = L"ldaps://127.0.0.1:" + std::to_wstring(TheWorld().slapd->tlsPort());
    enum Outcome { kRefused, kTried, kNotRefused };
    struct Case {
        const char* what;
        std::wstring name;
        bool ssl;
        Outcome outcome;
    };
    const Case cases[] = {
        {"one host", L"127.0.0.1", false, kTried},
        {"one host, SSL", L"127.0.0.1", true, kTried},
        // A host with a port of its own: one server, at that port.
        {"host:port", L"127.0.0.1:389", false, kNotRefused},
        {"ldap URL", L"ldap://127.0.0.1", false, kTried},
        {"ldaps URL", L"ldaps://127.0.0.1", true, kTried},
        {"trailing blanks", L"ldap://127.0.0.1  \t", false, kTried},
        {"leading blanks, SSL", L" ldaps://127.0.0.1", true, kTried},
        {"two URLs by blank", tls + L" ldap://127.0.0.1", true, kRefused},
        {"two URLs by comma", tls + L",ldap://127.0.0.1", true, kRefused},
        {"two URLs by comma and blank", tls + L", ldap://127.0.0.1", true, kRefused},
        {"two URLs by tab, no SSL", L"ldap://127.0.0.2\tldap://127.0.0.1", false, kRefused},
        {"two hosts", L"127.0.0.2 127.0.0.1", false, kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ldaptest::RecordingListener plain;
        ASSERT_NE(plain.port(), 0) << "python3 could not listen";
        ComRef<iVQLDAPServer> server =
            Server(plain.port(), c.ssl ? L";Timeout=2;SSL=y" : L";Timeout=2");
        ASSERT_EQ(server->SetName(c.name.c_str()), S_OK);
        SetStoredLogin(server.get(), ldaptest::kJoPassword);
        Seen seen;
        const HRESULT hr = Run(server.get(), &seen);
        EXPECT_TRUE(seen.records.empty());
        int connections = -1;
        long bytes = -1;
        ASSERT_TRUE(plain.Finish(&connections, &bytes));
        switch (c.outcome) {
        case kRefused:
            EXPECT_EQ(hr, E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION) << std::hex << hr;
            EXPECT_EQ(connections, 0);
            EXPECT_EQ(bytes, 0);
            break;
        case kTried:
            EXPECT_TRUE(FAILED(hr));
            EXPECT_NE(hr, E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION);
            EXPECT_EQ(connections, 1);
            break;
        case kNotRefused:
            EXPECT_NE(hr, E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION);
            break;
        }
    }
}

TEST(LdapRequestObject, Misuse) {
    EXPECT_EQ(CreateLdapRequest(nullptr), E_INVALIDARG);
    ComRef<iVQLDAPRequest> request;
    ASSERT_EQ(CreateLdapRequest(request.out()), S_OK);
    EXPECT_EQ(request->Reserved(), E_NOTIMPL);
    EXPECT_EQ(request->Execute(), E_NOT_INITIALIZED);
    ComRef<iVQLDAPServer> server;
    ASSERT_EQ(CreateLdapServer(server.out()), S_OK);
    Seen seen;
    EXPECT_EQ(request->Init(nullptr, L"(cn=*)", Seen::OnEntry, Seen::OnEnd, &seen), E_INVALIDARG);
    EXPECT_EQ(request->Init(server.get(), nullptr, Seen::OnEntry, Seen::OnEnd, &seen),
              E_INVALIDARG);
    EXPECT_EQ(request->Init(server.get(), L"(cn=*)", nullptr, Seen::OnEnd, &seen), E_INVALIDARG);
    EXPECT_EQ(request->Init(server.get(), L"(cn=*)", Seen::OnEntry, nullptr, &seen), E_INVALIDARG);
    // A server that is not loaded answers nothing.
    EXPECT_EQ(request->Init(server.get(), L"(cn=*)", Seen::OnEntry, Seen::OnEnd, &seen),
              E_NOT_INITIALIZED);
    CountedString* certificates = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(FindOneLdapUser(nullptr, &certificates, &count), E_INVALIDARG);
    EXPECT_EQ(FindOneLdapUser(server.get(), nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(FindOneLdapUser(server.get(), &certificates, nullptr), E_INVALIDARG);
}

// The lookup of one user: its certificates, none, too many, not found, and
// environment variables in the host, base and filter.
TEST_F(LdapRequestTest, FindOneLdapUser) {
    vyntest::ScopedEnv env;
    env.Set("VYN_LDAP_TEST_UID", "jo");
    env.Set("VYN_LDAP_TEST_HOST", "127.0.0.1");
    env.Set("VYN_LDAP_TEST_UNSET", nullptr);
    const ldaptest::World& world = TheWorld();
    struct Case {
        const WCHAR* filter;
        HRESULT status;
        std::vector<std::string> certificates;
        const WCHAR* expandedFilter;
    };
    const Case cases[] = {
        {L"(uid=jo)", S_OK, {world.joCert}, nullptr},
        {L"(uid=two)", S_OK, {world.twoCert1, world.twoCert2}, nullptr},
        {L"(uid=nocert)", S_OK, {}, nullptr},
        {L"(mail=twin@example.org)", E_VQ_VQUA_TOO_MANY_USERS_FOUND, {}, nullptr},
        {L"(uid=nobody)", E_NOTFOUND, {}, nullptr},
        {L"(uid=$VYN_LDAP_TEST_UID)", S_OK, {world.joCert}, L"(uid=jo)"},
        {L"(uid=jo${VYN_LDAP_TEST_UNSET})", S_OK, {world.joCert}, L"(uid=jo)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.filter)));
        ComRef<iVQLDAPServer> server = Server(world.slapd->port(), L"", c.filter);
        ASSERT_EQ(server->SetName(L"$VYN_LDAP_TEST_HOST"), S_OK);
        CountedString* certificates = reinterpret_cast<CountedString*>(1);
        uint32_t count = 99;
        EXPECT_EQ(FindOneLdapUser(server.get(), &certificates, &count), c.status);
        if (c.status == S_OK) {
            std::vector<std::string> got;
            for (uint32_t i = 0; i < count; ++i) {
                got.emplace_back(reinterpret_cast<const char*>(certificates[i]),
                                 CountedStringByteLen(certificates[i]));
                CountedStringFree(certificates[i]);
            }
            EXPECT_EQ(got, c.certificates);
            EXPECT_EQ(certificates == nullptr, c.certificates.empty());
            free(certificates);
        }
        CountedString kept = nullptr;
        ASSERT_EQ(server->GetName(&kept), S_OK);
        EXPECT_STREQ(kept, L"127.0.0.1");
        CountedStringFree(kept);
        if (c.expandedFilter != nullptr) {
            ASSERT_EQ(server->GetFilter(&kept), S_OK);
            EXPECT_STREQ(kept, c.expandedFilter);
            CountedStringFree(kept);
        }
    }
    // A server that is down: the connection's status.
    ComRef<iVQLDAPServer> down = Server(vyntest::FreeLoopbackPort(), L"", L"(uid=jo)");
    CountedString* certificates = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(FindOneLdapUser(down.get(), &certificates, &count), E_LDAP_SERVER_DOWN);
}

} // namespace
