// The search for the user's certificate against a private slapd
// (tests/support/slapd.h) whose statistics log shows which searches reached
// it, with the mode and the sources given through the settings. The people's
// certificates come from a PKI made by `openssl ca` whose root the settings
// trust, so the real trust engine picks among them. A listener that never
// answers and one that answers garbage stand for broken directories.
#include <QApplication>
#include <QByteArray>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessui/UserCertFinder.h"
#include "config/settings.h"
#include "net/ldaprequest.h"
#include "net/ldapserver.h"
#include "pki/certstoreroot.h"
#include "runtime/status.h"
#include "tests/net/ldap_world.h"
#include "tests/support/background_process.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/slapd.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

namespace {

using vyntest::Bytes;
using vyntest::PkiCertOptions;
using vyntest::TestPki;
using widgetstest::Wide;

// Copies the bytes one for one, so DER certificates can be compared with `==` against what the
// finder returns.
std::string AsString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Options for an end certificate: not a CA, with one critical key usage. Only the start of
// validity and the usage differ between the people's certificates, so the trust engine's choice
// between them turns on these two values.
PkiCertOptions EndCert(const std::string& notBefore, const std::string& usage) {
    PkiCertOptions options;
    options.notBefore = notBefore;
    options.extensions = {"basicConstraints=critical,CA:FALSE", "keyUsage=critical," + usage};
    return options;
}

// The directory and the certificates of the whole program.
struct World {
    // Declared before `pki` because `pki` is built from it, and members are built in order of
    // declaration.
    vyntest::TempDir dir;
    TestPki pki{dir};
    std::string root, older, newer, signing; // DER
    // Created after the certificates, because its LDIF carries them.
    std::unique_ptr<vyntest::Slapd> slapd;
    std::unique_ptr<vyntest::StartedVyn> started;

    // Builds one root and three end certificates. `older` and `newer` are both for key
    // encipherment and differ only in start date; `signing` allows only digital signatures. The
    // entries cover the cases the tests need: "me" with two certificates, "signer" with only the
    // signing one, "nocert" with none, and two entries that share one mail address.
    void Build() {
        PkiCertOptions ca;
        ca.extensions = TestPki::CaExtensions();
        root = AsString(pki.Make("root", "", ca));
        older = AsString(pki.Make("older", "root", EndCert("20200101000000Z", "keyEncipherment")));
        newer = AsString(pki.Make("newer", "root", EndCert("20220101000000Z", "keyEncipherment")));
        signing =
            AsString(pki.Make("signing", "root", EndCert("20230101000000Z", "digitalSignature")));
        // Stops before slapd is started if any certificate came out empty.
        ASSERT_FALSE(root.empty() || older.empty() || newer.empty() || signing.empty());
        std::string ldif;
        ldif += ldaptest::PersonLdif("me", "Me", "me@example.org", {older, newer});
        ldif += ldaptest::PersonLdif("signer", "Signer", "signer@example.org", {signing});
        ldif += ldaptest::PersonLdif("nocert", "No Cert", "nocert@example.org", {});
        ldif += ldaptest::PersonLdif("twina", "Twin A", "twin@example.org", {older});
        ldif += ldaptest::PersonLdif("twinb", "Twin B", "twin@example.org", {newer});
        vyntest::SlapdOptions options;
        options.ldif = ldif;
        // The statistics log is what SearchFilters and AcceptedConnections read to see which
        // requests reached the server.
        options.statsLog = true;
        slapd.reset(new vyntest::Slapd(options));
        // Issuer signatures are checked through a crypto service, whose
        // factory the start registers.
        started.reset(new vyntest::StartedVyn);
        ASSERT_EQ(started->status(), S_OK);
    }
};

// Shared by all tests; built by Environment::SetUp before the first test and deleted after the
// last one.
World* g_world = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // The PKI is made by running openssl, so without it nothing else can be built.
        ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
        g_world = new World;
        g_world->Build();
    }
    void TearDown() override {
        delete g_world;
        g_world = nullptr;
    }
};
// Held only so the registration runs during static initialisation; gtest takes ownership of the
// Environment.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Reads the whole file as binary. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The filters of the searches slapd logged after `from` bytes of its log.
std::vector<std::string> SearchFilters(size_t from) {
    // Rereads the whole log on each call; `from` is a byte offset taken earlier by LogSize.
    const std::string log = ReadAll(g_world->slapd->statsLog());
    std::vector<std::string> filters;
    // If the log has not grown past `from`, nothing is parsed and the result is empty.
    std::istringstream in(log.size() > from ? log.substr(from) : std::string());
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" SRCH ");
        // The filter is searched for only after " SRCH ", so a `filter="` earlier on the line is
        // never taken. Lines without SRCH are skipped on the next line anyway.
        const size_t filter = line.find("filter=\"", at == std::string::npos ? 0 : at);
        if (at == std::string::npos || filter == std::string::npos)
            continue;
        // The 8 skips `filter="`. For example, `... SRCH base="ou=people" filter="(uid=me)"`
        // yields `(uid=me)`. With no closing quote, `end` is npos and substr clamps to the rest of
        // the line.
        const size_t end = line.find('"', filter + 8);
        filters.push_back(line.substr(filter + 8, end - filter - 8));
    }
    return filters;
}

// How many connections slapd accepted after `from` bytes of its log. A late
// line about an earlier connection (its close) is not a new connection.
size_t AcceptedConnections(size_t from) {
    const std::string log = ReadAll(g_world->slapd->statsLog());
    std::istringstream in(log.size() > from ? log.substr(from) : std::string());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        // Only accept lines count. Later lines about a connection accepted before `from` add
        // nothing.
        if (line.find(" ACCEPT from ") != std::string::npos)
            ++count;
    }
    return count;
}

// A listener on 127.0.0.1 that answers every connection with bytes that are
// no LDAP message and keeps it open.
class GarbageListener {
public:
    // The script binds an ephemeral port and prints it. For each connection it sends a fixed byte
    // run, repeated 64 times, and keeps the socket in `kept` so the peer sees it stay open. It
    // lives until its stdin reaches end of file.
    GarbageListener() {
        const char* script = "import socket, sys, threading\n"
                             "s = socket.socket()\n"
                             "s.bind(('127.0.0.1', 0))\n"
                             "s.listen(64)\n"
                             "print(s.getsockname()[1], flush=True)\n"
                             "kept = []\n"
                             "def serve():\n"
                             "    while True:\n"
                             "        c, _ = s.accept()\n"
                             "        c.sendall(b'\\xff\\xfe garbage \\x00' * 64)\n"
                             "        kept.append(c)\n"
                             "threading.Thread(target=serve, daemon=True).start()\n"
                             "sys.stdin.read()\n";
        std::string line;
        // If the process does not start, or prints no port within the wait, `port_` stays 0. The
        // test asserts against that.
        if (python_.Start({vyntest::kPython, "-c", script}) && python_.ReadLine(&line, 10000))
            port_ = atoi(line.c_str());
    }
    // 0 means the listener is not running.
    int port() const { return port_; }

private:
    vyntest::BackgroundProcess python_;
    int port_ = 0;
};

// A source's text for the private slapd (or another port).
std::wstring Source(const std::string& filter, const std::string& extra = "", int port = 0) {
    return Wide(
        "Label=s;Name=127.0.0.1;Port=" + std::to_string(port != 0 ? port : g_world->slapd->port()) +
        ";BaseDN=ou=people,dc=example,dc=org;Timeout=5;Filter=" + filter + extra);
}

// `isNew` starts at -1, which is neither TRUE nor FALSE, so a test can tell whether the finder
// wrote it. `status` starts at E_FAIL.
struct Found {
    HRESULT status = E_FAIL;
    std::string der;
    bool object = false;
    BOOL isNew = -1;
};

// An empty `current` is passed as nullptr, not as an empty counted string. The default flag keeps
// the selection from waiting on a dialog.
Found RunFinder(const std::string& current = "", uint32_t flags = kUserCertFindNoWaitDialog) {
    Found found;
    vyntest::Counted held(current);
    CountedString der = nullptr;
    ComRef<iCertApi> object;
    found.status = FindUserCertificatesWithMode(
        flags, 0, current.empty() ? nullptr : held.get(), &der, object.out(), &found.isNew,
        kSettingADCertificatesMode, kSettingUserCertSources, kSettingRestrictCertExtendedKeyUsage);
    // Copies by byte length, since DER can contain zero bytes. After this copy the returned string
    // is freed, so Found holds only plain bytes and a flag for the object.
    if (der != nullptr)
        found.der.assign(reinterpret_cast<const char*>(der), CountedStringByteLen(der));
    found.object = object.get() != nullptr;
    CountedStringFree(der);
    return found;
}

class UserCertFinder : public ::testing::Test {
protected:
    // Each test starts with the four settings unfixed, trusts the PKI's root, and opens a
    // certificate store in a fresh directory. If slapd could not run here, the test is skipped.
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_NE(g_world, nullptr);
        if (!g_world->slapd->unavailable().empty())
            GTEST_SKIP() << g_world->slapd->unavailable();
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index : {kSettingADCertificatesMode, kSettingUserCertSources,
                               kSettingTrustedCertificates, kSettingRestrictCertExtendedKeyUsage})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        // The trusted-certificate item carries the root's DER as base64 inside `{content=...}`.
        const QByteArray root =
            QByteArray(g_world->root.data(), static_cast<int>(g_world->root.size())).toBase64();
        ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"root",
                                        (L"{content=" + Wide(root.toStdString()) + L"}").c_str()),
                  S_OK);
        // Paired with FreeCertStoreRoot in TearDown, so every test gets its own store.
        ASSERT_EQ(InitCertStoreRoot(Wide(storeDir_.path()).c_str(), L"x"), S_OK);
    }
    void TearDown() override { FreeCertStoreRoot(); }

    // Replaces the whole source list and sets the mode word. The default mode 1 turns searching
    // on.
    void Sources(const std::vector<std::pair<std::wstring, std::wstring>>& items,
                 uint32_t mode = 1) {
        // Clears the previous list first, so one table row's sources never mix with the row
        // before.
        settings_.Remove(kSettingUserCertSources);
        ASSERT_EQ(settings_.SetDword(kSettingADCertificatesMode, mode), S_OK);
        for (const auto& item : items)
            ASSERT_EQ(settings_.AddListItem(kSettingUserCertSources, item.first.c_str(),
                                            item.second.c_str()),
                      S_OK);
    }
    // The log's size before a run, used as the offset for SearchFilters and AcceptedConnections.
    static size_t LogSize() { return ReadAll(g_world->slapd->statsLog()).size(); }

    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir storeDir_;
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
};

// The mode word and the order of the sources, without a directory.
TEST_F(UserCertFinder, SearchModeReadsTheSettings) {
    struct ModeRow {
        uint32_t word, mode, flag;
    };
    // Read from the table: the low two bits give the mode, with 3 also giving 2; the value 4 sets
    // the flag; 8 gives neither. For example, 6 = 4 + 2 gives mode 2 and flag 1.
    const ModeRow modes[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 2, 0},
                             {4, 0, 1}, {5, 1, 1}, {6, 2, 1}, {8, 0, 0}};
    for (const ModeRow& row : modes) {
        SCOPED_TRACE(row.word);
        ASSERT_EQ(settings_.SetDword(kSettingADCertificatesMode, row.word), S_OK);
        ComRef<iUserCertSearchMode> mode;
        ASSERT_EQ(CreateUserCertSearchMode(mode.out()), S_OK);
        // Before Load, a new mode reports mode 0.
        EXPECT_EQ(mode->GetMode(), 0u);
        ASSERT_EQ(mode->Load(TRUE, kSettingADCertificatesMode, kSettingUserCertSources), S_OK);
        EXPECT_EQ(mode->GetMode(), row.mode);
        EXPECT_EQ(mode->GetFlag(), row.flag);
        EXPECT_EQ(mode->GetCount(), 0u);
    }

    vyntest::ScopedEnv env;
    // The value of the "five" entry names `$VYN_FINDER_HOST`, and Load replaces it with this value
    // (checked below).
    env.Set("VYN_FINDER_HOST", "directory.example.org");
    // Priority keys are matched in either case ("priority" and "Priority"). "last-wins" ends up at
    // 30. Entries without a priority sort by their value text, so "%ACTIVEDIRECTORY%" comes before
    // "Label=a..." and then "Label=b...".
    Sources({{L"none-b", L"Label=b;Name=x"},
             {L"twenty", L"Label=t;priority=20;UserIdentity=yes"},
             {L"ad", L"%ACTIVEDIRECTORY%"},
             {L"five", L"Label=f;Priority=5;Name=$VYN_FINDER_HOST"},
             {L"none-a", L"Label=a;Name=x;UserIdentity=no"},
             {L"last-wins", L"Label=l;priority=1;priority=30"}});
    ComRef<iUserCertSearchMode> mode;
    ASSERT_EQ(CreateUserCertSearchMode(mode.out()), S_OK);
    ASSERT_EQ(mode->Load(FALSE, kSettingADCertificatesMode, kSettingUserCertSources), S_OK);
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < mode->GetCount(); ++i)
        names.push_back(mode->GetEntryName(i));
    // Priorities ascending (the last of two counts), then the rest by text.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"five", L"twenty", L"last-wins", L"ad", L"none-a",
                                                L"none-b"}));
    EXPECT_STREQ(mode->GetEntryValue(0), L"Label=f;Priority=5;Name=directory.example.org");
    // Index 1 is "twenty" (UserIdentity=yes). Index 4 is "none-a" (UserIdentity=no). Index 0 is
    // "five", which has no such key and so counts as not an identity source.
    EXPECT_TRUE(mode->IsUserIdentitySource(1));
    EXPECT_FALSE(mode->IsUserIdentitySource(4));
    EXPECT_FALSE(mode->IsUserIdentitySource(0));
    // Index 6 is one past the six entries: names and values come back as null and the identity
    // test as false.
    EXPECT_EQ(mode->GetEntryName(6), nullptr);
    EXPECT_EQ(mode->GetEntryValue(6), nullptr);
    EXPECT_FALSE(mode->IsUserIdentitySource(6));
}

// Sources with priorities 20, 5 and none are asked in the order 5, 20, none.
TEST_F(UserCertFinder, AsksTheSourcesInPriorityOrder) {
    // The filters for p5 and p20 match nobody, so all three sources are asked. Only the
    // unprioritised one finds "me".
    Sources({{L"twenty", Source("(uid=p20)", ";priority=20")},
             {L"none", Source("(uid=me)")},
             {L"five", Source("(uid=p5)", ";priority=5")}});
    const size_t before = LogSize();
    const Found found = RunFinder();
    EXPECT_EQ(found.status, S_OK);
    // "me" holds both `older` and `newer`, and the trust engine picks `newer`. With no current
    // certificate the result counts as new.
    EXPECT_EQ(found.der, g_world->newer);
    EXPECT_TRUE(found.object);
    EXPECT_EQ(found.isNew, TRUE);
    EXPECT_EQ(SearchFilters(before),
              (std::vector<std::string>{"(uid=p5)", "(uid=p20)", "(uid=me)"}));
}

// What the search answers, and which searches reached the directory.
TEST_F(UserCertFinder, Outcomes) {
    // A loopback port that nothing answers on, used as a directory that is down.
    const std::wstring down = Source("(uid=me)", "", vyntest::FreeLoopbackPort());
    // Each row gives the settings, the caller's current certificate, the expected status, DER and
    // isNew, and the filters that must reach slapd, in order.
    struct Row {
        const char* what;
        uint32_t mode;
        std::vector<std::pair<std::wstring, std::wstring>> sources;
        std::string current;
        HRESULT status;
        std::string der;
        BOOL isNew;
        std::vector<std::string> searches;
    };
    const World& w = *g_world;
    // Mode 0 answers S_FALSE without any search and returns the caller's certificate. A directory
    // placeholder ends the search with the directory error, after any sources ahead of it were
    // tried. A filter that matches both twins ends the search before the priority-2 source. A
    // source that is down is passed over. The signer's certificate allows only signing, so it is
    // found but not usable.
    const Row rows[] = {
        {"search off", 0, {{L"me", Source("(uid=me)")}}, "", S_FALSE, "", FALSE, {}},
        {"search off keeps the caller's",
         0,
         {{L"me", Source("(uid=me)")}},
         w.older,
         S_FALSE,
         w.older,
         FALSE,
         {}},
        {"no sources", 1, {}, "", E_VQ_VQUA_NO_CERTIFICATE_IN_AD, "", FALSE, {}},
        {"directory placeholder first",
         2,
         {{L"ad", L"%AD%;priority=1"}, {L"me", Source("(uid=me)", ";priority=2")}},
         "",
         E_VQ_VQUA_NO_CERTIFICATE_IN_AD,
         "",
         FALSE,
         {}},
        {"placeholder after a failed source",
         1,
         {{L"nobody", Source("(uid=nobody)", ";priority=1")}, {L"ad", L"x%ACTIVEDIRECTORY%"}},
         "",
         E_VQ_VQUA_NO_CERTIFICATE_IN_AD,
         "",
         FALSE,
         {"(uid=nobody)"}},
        {"not a server text",
         1,
         {{L"bad", L"Name=127.0.0.1"}},
         "",
         E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION,
         "",
         FALSE,
         {}},
        {"the caller's own",
         1,
         {{L"me", Source("(uid=me)")}},
         w.newer,
         S_OK,
         w.newer,
         FALSE,
         {"(uid=me)"}},
        {"another than the caller's",
         1,
         {{L"me", Source("(uid=me)")}},
         w.older,
         S_OK,
         w.newer,
         TRUE,
         {"(uid=me)"}},
        {"no certificate",
         1,
         {{L"nocert", Source("(uid=nocert)")}},
         "",
         E_VQ_VQUA_NO_CERTIFICATE_IN_LDAP,
         "",
         FALSE,
         {"(uid=nocert)"}},
        {"several entries end the search",
         1,
         {{L"twins", Source("(mail=twin@example.org)", ";priority=1")},
          {L"me", Source("(uid=me)", ";priority=2")}},
         "",
         E_VQ_VQUA_NO_CERTIFICATE_IN_LDAP,
         "",
         FALSE,
         {"(mail=twin@example.org)"}},
        {"nobody anywhere",
         1,
         {{L"a", Source("(uid=nobody)")}, {L"b", Source("(uid=noone)")}},
         "",
         E_VQ_VQUA_NO_CERTIFICATE_IN_LDAP,
         "",
         FALSE,
         {"(uid=nobody)", "(uid=noone)"}},
        {"a directory down is passed over",
         1,
         {{L"down", down + L";priority=1"}, {L"me", Source("(uid=me)", ";priority=2")}},
         "",
         S_OK,
         w.newer,
         TRUE,
         {"(uid=me)"}},
        {"no usable certificate",
         1,
         {{L"signer", Source("(uid=signer)")}},
         "",
         E_VQ_VQUA_NO_USABLE_CERTIFICATE_IN_LDAP,
         "",
         FALSE,
         {"(uid=signer)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Sources(row.sources, row.mode);
        const size_t before = LogSize();
        const Found found = RunFinder(row.current);
        EXPECT_EQ(found.status, row.status);
        EXPECT_EQ(found.der, row.der);
        // An object is handed back exactly when DER bytes are.
        EXPECT_EQ(found.object, !row.der.empty());
        EXPECT_EQ(found.isNew, row.isNew);
        EXPECT_EQ(SearchFilters(before), row.searches);
        // A row that searched is proven by its filters in the server's log;
        // its connection may have been accepted before the row began (seen
        // on two loaded cores), so only "not even a connection" is counted.
        if (row.searches.empty()) {
            // Rows expected not to search must not even have opened a connection.
            EXPECT_EQ(AcceptedConnections(before), 0u);
        }
    }
}

// A directory that answers nothing or garbage: the status of its lookup,
// within its time-out of 1 s.
TEST_F(UserCertFinder, BrokenDirectoryWithinTheTimeOut) {
    // One listener accepts and stays silent; the other answers garbage. Both stand for broken
    // directories.
    ldaptest::SilentListener silent;
    GarbageListener garbage;
    ASSERT_NE(silent.port(), 0);
    ASSERT_NE(garbage.port(), 0);
    for (int port : {silent.port(), garbage.port()}) {
        SCOPED_TRACE(port == silent.port() ? "silent" : "garbage");
        std::wstring text = Source("(uid=me)", ";Timeout=1", port);
        // The status the lookup itself answers for that directory.
        ComRef<iVQLDAPServer> server;
        ASSERT_EQ(CreateLdapServer(server.out()), S_OK);
        ASSERT_EQ(server->LoadFromText(text.c_str(), FALSE), S_OK);
        CountedString* certificates = nullptr;
        uint32_t count = 0;
        // The lookup is run directly first, so the finder's status can be compared with the status
        // that this directory really produces.
        const HRESULT lookup = FindOneLdapUser(server.get(), &certificates, &count);
        ASSERT_TRUE(FAILED(lookup));
        // Not found would be an ordinary miss, not a broken directory, so it is excluded.
        ASSERT_NE(lookup, E_NOTFOUND);

        Sources({{L"broken", text}});
        const auto start = std::chrono::steady_clock::now();
        const Found found = RunFinder();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(found.status, lookup);
        EXPECT_TRUE(found.der.empty());
        // With "Timeout=1", the 4-second bound leaves room for start-up and selection around the
        // one lookup.
        EXPECT_LT(elapsed, std::chrono::seconds(4));
    }
}

// The search from a worker thread: the selection runs on the GUI thread
// while the worker waits.
TEST_F(UserCertFinder, FromAWorkerThread) {
    Sources({{L"me", Source("(uid=me)")}});
    Found found;
    // Flags 0 drops the no-wait-dialog flag. The finder runs on a worker thread, so the selection
    // has to reach the GUI thread.
    widgetstest::OnWorker([&] { found = RunFinder("", 0); });
    EXPECT_EQ(found.status, S_OK);
    EXPECT_EQ(found.der, g_world->newer);
}

// The finder's own steps: before a mode, GetResult, SetSearchMode again.
TEST_F(UserCertFinder, FinderObject) {
    ComRef<iUserCertFinder> finder;
    ASSERT_EQ(CreateUserCertFinder(finder.out()), S_OK);
    // Set to TRUE so that a FALSE afterwards shows Find wrote it even while failing.
    BOOL isNew = TRUE;
    EXPECT_EQ(finder->Find(0, 0, &isNew), E_NOT_INITIALIZED);
    EXPECT_FALSE(isNew);
    // Non-null on purpose: the check that follows proves GetResult overwrote it with nullptr.
    CountedString der = reinterpret_cast<CountedString>(1);
    ComRef<iCertApi> object;
    ASSERT_EQ(finder->GetResult(&der, object.out()), S_OK);
    EXPECT_EQ(der, nullptr);
    EXPECT_FALSE(object);

    // Bytes that are no certificate are held all the same.
    ComRef<iUserCertSearchMode> mode;
    // Never loaded, so the mode is empty and Find treats the search as off.
    ASSERT_EQ(CreateUserCertSearchMode(mode.out()), S_OK);
    vyntest::Counted junk(std::string("junk"));
    ASSERT_EQ(finder->SetSearchMode(mode.get(), junk.get(), kSettingRestrictCertExtendedKeyUsage),
              S_OK);
    EXPECT_EQ(finder->Find(0, 0, &isNew), S_FALSE); // an empty mode: off
    ASSERT_EQ(finder->GetResult(&der, object.out()), S_OK);
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der), CountedStringByteLen(der)), "junk");
    // A different pointer from `junk`: the finder hands back its own copy, which the caller frees.
    EXPECT_NE(der, junk.get());
    EXPECT_TRUE(object);
    CountedStringFree(der);
}

} // namespace
