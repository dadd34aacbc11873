// The directory tab of the add-access dialog against a private slapd
// (tests/support/slapd.h) whose statistics log shows the filters that reached
// it. The people's certificates come from a PKI made by `openssl ca` whose
// root the settings trust, so the real trust engine judges every row; a
// foreign self-signed certificate and bytes that are no certificate stand for
// what the panel must leave out. Runs on Qt's offscreen platform; error boxes
// are answered by a modal responder.
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <clocale>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessui/AddAccessOptions.h"
#include "accessui/CertificateTable.h"
#include "accessui/PanelLdap.h"
#include "config/registry.h"
#include "config/settings.h"
#include "pki/certstoreroot.h"
#include "runtime/status.h"
#include "tests/net/ldap_world.h"
#include "tests/support/certs.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/slapd.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

namespace {

using vyntest::PkiCertOptions;
using vyntest::TestPki;
using widgetstest::Wide;

constexpr int kLookAlikes = 120;

std::string AsString(const vyntest::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

PkiCertOptions EndCert(const std::string& notBefore) {
    PkiCertOptions options;
    options.notBefore = notBefore;
    options.extensions = {"basicConstraints=critical,CA:FALSE",
                          "keyUsage=critical,keyEncipherment,digitalSignature",
                          "extendedKeyUsage=emailProtection"};
    return options;
}

// The directory and the certificates of the whole program.
struct World {
    vyntest::TempDir dir;
    TestPki pki{dir};
    std::string root, smith, doe, jo, two1, two2, foreign, signing, like;
    std::unique_ptr<vyntest::Slapd> slapd;
    std::unique_ptr<vyntest::StartedVyn> started;

    void Build() {
        PkiCertOptions ca;
        ca.extensions = TestPki::CaExtensions();
        root = AsString(pki.Make("root", "", ca));
        smith = AsString(pki.Make("smith", "root", EndCert("20200101000000Z")));
        doe = AsString(pki.Make("doe", "root", EndCert("20210101000000Z")));
        jo = AsString(pki.Make("jo", "root", EndCert("20220101000000Z")));
        two1 = AsString(pki.Make("two1", "root", EndCert("20230101000000Z")));
        two2 = AsString(pki.Make("two2", "root", EndCert("20240101000000Z")));
        like = AsString(pki.Make("like", "root", EndCert("20230601000000Z")));
        foreign = AsString(pki.Make("foreign", "", EndCert("20220101000000Z")));
        PkiCertOptions signingOnly = EndCert("20220101000000Z");
        signingOnly.extensions[1] = "keyUsage=critical,digitalSignature";
        signing = AsString(pki.Make("signing", "root", signingOnly));
        for (const std::string* der :
             {&root, &smith, &doe, &jo, &two1, &two2, &like, &foreign, &signing})
            ASSERT_FALSE(der->empty());
        std::string ldif;
        ldif += ldaptest::PersonLdif("smith", "Smith; John", "smith@example.org", {smith});
        ldif += ldaptest::PersonLdif("doe", "Doe", "doe@example.org", {doe});
        ldif += ldaptest::PersonLdif("jo", ldaptest::kJoName, "jo@example.org", {jo});
        ldif += ldaptest::PersonLdif("two", "Two Certs", "two@example.org", {two1, two2});
        ldif += ldaptest::PersonLdif("markup", "<b>Bold</b> &amp;", "markup@example.org", {doe});
        ldif += ldaptest::PersonLdif("foreign", "Foreign Root", "", {foreign});
        ldif += ldaptest::PersonLdif("signer", "Signing Only", "", {signing});
        ldif += ldaptest::PersonLdif("garbage", "Garbage Value", "", {"not a certificate"});
        ldif += ldaptest::PersonLdif("nocert", "No Cert", "nocert@example.org", {});
        for (int i = 1; i <= kLookAlikes; ++i) {
            char uid[16];
            snprintf(uid, sizeof uid, "like%03d", i);
            ldif += ldaptest::PersonLdif(uid, std::string("Look Alike ") + (uid + 4), "", {like});
        }
        vyntest::SlapdOptions options;
        options.ldif = ldif;
        options.statsLog = true;
        slapd.reset(new vyntest::Slapd(options));
        started.reset(new vyntest::StartedVyn);
        ASSERT_EQ(started->status(), S_OK);
    }
};

World* g_world = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
        g_world = new World;
        g_world->Build();
    }
    void TearDown() override {
        delete g_world;
        g_world = nullptr;
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The filters of the searches slapd logged after `from` bytes of its log.
std::vector<std::string> SearchFilters(size_t from) {
    const std::string log = ReadAll(g_world->slapd->statsLog());
    std::vector<std::string> filters;
    std::istringstream in(log.size() > from ? log.substr(from) : std::string());
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" SRCH ");
        const size_t filter = line.find("filter=\"", at == std::string::npos ? 0 : at);
        if (at == std::string::npos || filter == std::string::npos)
            continue;
        const size_t end = line.find('"', filter + 8);
        filters.push_back(line.substr(filter + 8, end - filter - 8));
    }
    return filters;
}

// Runs the events until done() or the deadline; the result of done().
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // What an event loop does on its return: objects handed to
        // deleteLater go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

const AddAccessTexts kTexts = {{0x6004C, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051, 0x60052,
                                0x60053, 0x60054, 0x60055, 0x60056, 0x60057, 0x60058, 0x60059,
                                0x6005A, 0x6005B}};

// One row of the table as text: the column values by title, the state, the
// certificate's DER.
struct ShownRow {
    std::map<std::string, std::string> columns;
    uint32_t state = 0;
    uint32_t kind = 0;
    std::string der;
    std::string toolTip;
};

class PanelLdap : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_NE(g_world, nullptr);
        if (!g_world->slapd->unavailable().empty())
            GTEST_SKIP() << g_world->slapd->unavailable();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index : {kSettingLDAPServers, kSettingTrustedCertificates,
                               kSettingRestrictCertExtendedKeyUsage})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        const QByteArray root =
            QByteArray(g_world->root.data(), static_cast<int>(g_world->root.size())).toBase64();
        ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"root",
                                        (L"{content=" + Wide(root.toStdString()) + L"}").c_str()),
                  S_OK);
        const std::string port = std::to_string(g_world->slapd->port());
        ASSERT_EQ(settings_.AddListItem(kSettingLDAPServers, L"People",
                                        Wide("Label=People;Name=127.0.0.1;Port=" + port +
                                             ";BaseDN=ou=people,dc=example,dc=org;Timeout=5")
                                            .c_str()),
                  S_OK);
        ASSERT_EQ(settings_.AddListItem(kSettingLDAPServers, L"DefaultServer",
                                        Wide("Label=DefaultServer;Port=" + port +
                                             ";BaseDN=ou=people,dc=example,dc=org;Timeout=5")
                                            .c_str()),
                  S_OK);
        ASSERT_EQ(InitCertStoreRoot(Wide(storeDir_.path()).c_str(), L"x"), S_OK);
        options_.texts = &kTexts;
        options_.textCount = 16;
        options_.keyName = L"KEP";
        options_.allowDirectory = TRUE;
        options_.trustMode = kAddAccessTrustAccessFile;
    }
    void TearDown() override {
        panel_.reset();
        FreeCertStoreRoot();
    }

    CPanelLDAP* MakePanel() {
        panel_.reset(new CPanelLDAP);
        EXPECT_EQ(panel_->Init(&options_), S_OK);
        return panel_.get();
    }
    QComboBox* Combo() const { return panel_->findChild<QComboBox*>("DirectoryCB"); }
    QLineEdit* Names() const { return panel_->findChild<QLineEdit*>("NameLE"); }
    QPushButton* Button(const char* name) const { return panel_->findChild<QPushButton*>(name); }
    CThreadedLDAPRequest* Request() const { return panel_->findChild<CThreadedLDAPRequest*>(); }

    // Searches and waits for the end of the search.
    void Search(const QString& server, const QString& names) {
        Combo()->setEditText(server);
        Names()->setText(names);
        ASSERT_TRUE(Button("SearchPB")->isEnabled());
        Button("SearchPB")->click();
        ASSERT_TRUE(WaitIdle());
    }
    bool WaitIdle() {
        CThreadedLDAPRequest* request = Request();
        return RunUntil([&] {
            return !request->isRunning() && !Button("StopPB")->isEnabled() &&
                   Button("SearchPB")->isEnabled();
        });
    }

    std::vector<ShownRow> Rows() const {
        CCertificateModel* model = panel_->table()->Model();
        std::vector<ShownRow> rows;
        for (int r = 0; r < model->rowCount(); ++r) {
            ShownRow shown;
            for (int c = 0; c < model->columnCount(); ++c) {
                const std::string title =
                    model->headerData(c, Qt::Horizontal).toString().toStdString();
                const QVariant value = model->data(model->index(r, c));
                if (value.isValid())
                    shown.columns[title] = value.toString().toStdString();
            }
            const CertificateRow* row = model->GetRow(model->index(r, 0));
            shown.state = row->state;
            shown.kind = row->kind;
            if (row->der != nullptr)
                shown.der.assign(reinterpret_cast<const char*>(row->der),
                                 CountedStringByteLen(row->der));
            shown.toolTip =
                model->data(model->index(r, 0), Qt::ToolTipRole).toString().toStdString();
            rows.push_back(shown);
        }
        return rows;
    }
    static std::vector<std::string> Column(const std::vector<ShownRow>& rows,
                                           const std::string& title) {
        std::vector<std::string> values;
        for (const ShownRow& row : rows) {
            auto it = row.columns.find(title);
            values.push_back(it != row.columns.end() ? it->second : "");
        }
        return values;
    }
    std::wstring LastServer() const {
        WCHAR* text = nullptr;
        std::wstring value = L"<none>";
        if (SUCCEEDED(RegReadString(kRegRootUserProduct, L"KEP", L"LastLDAPServer", &text)) &&
            text != nullptr)
            value = text;
        free(text);
        return value;
    }
    static size_t LogSize() { return ReadAll(g_world->slapd->statsLog()).size(); }

    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir storeDir_;
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
    AddAccessOptions options_ = {};
    std::unique_ptr<CPanelLDAP> panel_;
};

TEST(PanelLdapNames, SplitNames) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"\"Smith; John\";Doe", {"Smith; John", "Doe"}},
        {"Smith; John", {"Smith", " John"}},
        {";;a;;", {"a"}},
        {"\"\";\"\"", {}},
        {"", {}},
        {"a\\;b;c", {"a;b", "c"}},
        {"a\\\"b", {"a\"b"}},
        {"\"in \\\"quotes\\\"\"", {"in \"quotes\""}},
        {"\"keep\\back\\slash\"", {"keep\\back\\slash"}},
        {"end\\", {"end"}},
        {"\"open;quote", {"open;quote"}},
        {"a\"b;c\"d", {"ab;cd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> names;
        for (const QString& name : CPanelLDAP::SplitNames(QString::fromUtf8(c.text)))
            names.push_back(name.toStdString());
        EXPECT_EQ(names, c.names);
    }
}

// Quoted names with a semicolon, both the configured server and a typed host,
// the columns of the entries' attributes and the server remembered.
TEST_F(PanelLdap, FindsQuotedNamesOnConfiguredAndTypedServers) {
    const World& w = *g_world;
    for (const char* server : {"People", "127.0.0.1"}) {
        SCOPED_TRACE(server);
        MakePanel();
        EXPECT_EQ(Combo()->count(), 1); // the template entry is not offered
        EXPECT_EQ(Combo()->itemText(0), "People");
        EXPECT_EQ(LastServer(), L"<none>");
        const size_t before = LogSize();
        Search(server, "\"Smith; John\";Doe");
        EXPECT_EQ(SearchFilters(before),
                  (std::vector<std::string>{
                      "(|(|(cn=smith; john*)(mail=smith; john*))(|(cn=doe*)(mail=doe*)))"}));
        const std::vector<ShownRow> rows = Rows();
        ASSERT_EQ(rows.size(), 2u);
        std::multiset<std::string> ders = {rows[0].der, rows[1].der};
        EXPECT_EQ(ders, (std::multiset<std::string>{w.smith, w.doe}));
        const std::vector<std::string> cns = Column(rows, "Common name");
        std::multiset<std::string> names(cns.begin(), cns.end());
        EXPECT_EQ(names, (std::multiset<std::string>{"Smith; John", "Doe"}));
        for (const ShownRow& row : rows) {
            EXPECT_EQ(row.kind, kCertRowDirectory);
            // A chain to the trusted root; revocation is never checked.
            EXPECT_EQ(row.state, kCertRowWarning);
            EXPECT_EQ(row.columns.count("E-mail"), 1u);
        }
        EXPECT_EQ(LastServer(), Wide(server));
        RegDeleteValueAt(kRegRootUserProduct, L"KEP", L"LastLDAPServer");
    }
}

// What the search leaves in the table: one row per certificate value, judged
// by the trust engine (a foreign root is a warning: the engine relaxes a
// missing anchor); values that are no certificate, certificates that may not
// wrap a key and entries without one end with the nothing-found row; a non-ASCII name under the C
// locale; markup in a name shown as text.
TEST_F(PanelLdap, RowsOfTheEntriesFound) {
    const World& w = *g_world;
    struct Case {
        const char* names;
        std::vector<std::string> ders;
        std::vector<std::string> cns;
    };
    const Case cases[] = {
        {"Two Certs", {w.two1, w.two2}, {"Two Certs", "Two Certs"}},
        {"Foreign Root", {w.foreign}, {"Foreign Root"}},
        {"J\xC3\xB6hn", {w.jo}, {ldaptest::kJoName}},
        {"<b>", {w.doe}, {"<b>Bold</b> &amp;"}},
        {"Signing Only", {}, {}},
        {"Garbage Value", {}, {}},
        {"No Cert", {}, {}},
        {"nobody", {}, {}},
    };
    const std::string locale = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C");
    MakePanel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        Search("People", QString::fromUtf8(c.names));
        const std::vector<ShownRow> rows = Rows();
        if (c.ders.empty()) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].kind, kCertRowMessage) << rows[0].state << " " << rows[0].toolTip;
            EXPECT_EQ(rows[0].columns.at("Certificate"), "No certificate found.");
            continue;
        }
        std::vector<std::string> ders;
        for (const ShownRow& row : rows)
            ders.push_back(row.der);
        EXPECT_EQ(ders, c.ders);
        EXPECT_EQ(Column(rows, "Common name"), c.cns);
        for (const ShownRow& row : rows)
            EXPECT_EQ(row.toolTip.find("<b>"), std::string::npos) << row.toolTip;
    }
    setlocale(LC_ALL, locale.c_str());
}

// A typed name reaches the directory escaped: ")(" and "*" cannot change the
// filter, so a name crafted to match everybody matches nobody.
TEST_F(PanelLdap, TypedNamesCannotChangeTheFilter) {
    MakePanel();
    const size_t before = LogSize();
    Search("People", "*)(uid=*))(|(uid=*");
    EXPECT_EQ(SearchFilters(before),
              (std::vector<std::string>{"(|(cn=\\2A\\29\\28uid=\\2A\\29\\29\\28|\\28uid=\\2A*)"
                                        "(mail=\\2A\\29\\28uid=\\2A\\29\\29\\28|\\28uid=\\2A*))"}));
    const std::vector<ShownRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, kCertRowMessage);
}

// 120 matching entries: the search stops at the administrator's limit (one
// certificate per entry, so exactly the limit), by default 100; the limit
// comes from the machine product key or the Reserved list setting.
TEST_F(PanelLdap, StopsAtMaxLdapResults) {
    struct Case {
        const char* what;
        uint32_t machine;      // 0: none
        const WCHAR* reserved; // null: none
        size_t rows;
    };
    const Case cases[] = {{"default", 0, nullptr, 100},
                          {"machine key", 25, nullptr, 25},
                          {"reserved setting", 0, L"30", 30},
                          {"above the entries", 0, L"500", kLookAlikes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteValueAt(kRegRootMachineProduct, nullptr, L"MaxLDAPResults");
        settings_.Remove(kSettingReserved);
        if (c.machine != 0) {
            ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, nullptr, L"MaxLDAPResults", c.machine),
                      S_OK);
        }
        if (c.reserved != nullptr) {
            ASSERT_EQ(settings_.SetReserved(kReservedMaxLDAPResults, c.reserved), S_OK);
        }
        MakePanel();
        Search("People", "Look");
        EXPECT_EQ(Rows().size(), c.rows);
        EXPECT_EQ(LastServer(), L"People");
    }
}

// Stop while entries arrive: the thread sees it right after the entry being
// handled, the search ends as a success, silently.
TEST_F(PanelLdap, StopEndsTheSearchAfterTheEntryInHand) {
    MakePanel();
    vyntest::ModalResponder responder([](QWidget* modal) { modal->close(); });
    CCertificateModel* model = panel_->table()->Model();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, panel_.get(), [&] {
        if (model->rowCount() == 7 && Button("StopPB")->isEnabled())
            Button("StopPB")->click();
    });
    Search("People", "Look");
    EXPECT_EQ(Rows().size(), 7u);
    EXPECT_EQ(responder.seen(), 0);
    EXPECT_EQ(LastServer(), L"People");
}

// A directory that is down: the failure is shown with its caption, the
// server is not remembered, the panel is idle again.
TEST_F(PanelLdap, FailedSearchIsReportedAndNotRemembered) {
    settings_.Remove(kSettingLDAPServers);
    ASSERT_EQ(settings_.AddListItem(kSettingLDAPServers, L"Down",
                                    Wide("Label=Down;Name=127.0.0.1;Port=" +
                                         std::to_string(vyntest::FreeLoopbackPort()) + ";Timeout=2")
                                        .c_str()),
              S_OK);
    MakePanel();
    std::string caption;
    vyntest::ModalResponder responder([&](QWidget* modal) {
        caption = modal->windowTitle().toStdString();
        modal->close();
    });
    Search("Down", "Doe");
    EXPECT_EQ(responder.seen(), 1);
    EXPECT_EQ(caption, "Directory search failed");
    EXPECT_EQ(LastServer(), L"<none>");
    // Nothing was found: only the nothing-found row.
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].kind, kCertRowMessage);
}

// The idle and searching states, the animation row, and OK's handing of the
// checked rows.
TEST_F(PanelLdap, StatesAnimationAndAdd) {
    MakePanel();
    EXPECT_FALSE(Button("SearchPB")->isEnabled());
    EXPECT_FALSE(Button("StopPB")->isEnabled());
    Names()->setText("x");
    EXPECT_TRUE(Button("SearchPB")->isEnabled());
    Names()->clear();
    EXPECT_FALSE(Button("SearchPB")->isEnabled());

    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i) {
        panel_->_on_qtimerSearch_timeout();
        texts.push_back(panel_->searchAnimationText().toStdString());
        const std::vector<ShownRow> rows = Rows();
        ASSERT_EQ(rows.size(), 1u); // the previous animation row is replaced
        EXPECT_EQ(rows[0].columns.at("Certificate"), texts.back());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Searching.", "Searching..", "Searching...",
                                               "Searching", "Searching.", "Searching.."}));

    // Nothing checked: the box, and TRUE.
    vyntest::ModalResponder responder([](QWidget* modal) { modal->close(); });
    Search("People", "\"Smith; John\";Doe;Two Certs");
    ASSERT_EQ(Rows().size(), 4u);
    EXPECT_TRUE(panel_->HasNoCheckedRow());
    RunUntil([&] { return responder.seen() == 1; }, 5000);
    EXPECT_EQ(responder.seen(), 1);
    panel_->table()->_checkAll();
    EXPECT_FALSE(panel_->HasNoCheckedRow());
    struct Handed {
        std::vector<std::string> ders;
    } handed;
    auto onAdd = [](void* context, iCertApi* certificate, CountedString der, BOOL flag) {
        EXPECT_NE(certificate, nullptr);
        EXPECT_FALSE(flag);
        static_cast<Handed*>(context)->ders.emplace_back(reinterpret_cast<const char*>(der),
                                                         CountedStringByteLen(der));
        return S_OK;
    };
    uint32_t added = 0;
    EXPECT_EQ(panel_->AddAccesses(onAdd, &handed, &added), S_OK);
    EXPECT_EQ(added, 4u);
    std::vector<std::string> shown;
    for (const ShownRow& row : Rows())
        shown.push_back(row.der);
    EXPECT_EQ(handed.ders, shown);
}

// Closing the panel while the search runs, at different moments (before the
// first entry, while entries arrive, from the handling of an entry): never a
// hang, a crash or a leak; every request deletes itself once its thread ends.
TEST_F(PanelLdap, ClosingMidSearchIsClean) {
    int destroyed = 0;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        MakePanel();
        CThreadedLDAPRequest* request = Request();
        ASSERT_NE(request, nullptr);
        QObject::connect(request, &QObject::destroyed, [&destroyed] { ++destroyed; });
        Combo()->setEditText("People");
        Names()->setText("Look");
        Button("SearchPB")->click();
        ASSERT_TRUE(request->isRunning());
        switch (round % 3) {
        case 0: // at once
            break;
        case 1: // once some rows are shown
            RunUntil([&] { return panel_->table()->RowCount() > 3; }, 10000);
            break;
        case 2: { // from inside the handling of an entry
            QPointer<CPanelLDAP> panel(panel_.get());
            QObject::connect(panel_->table()->Model(), &QAbstractItemModel::rowsInserted,
                             panel_.get(), [this] {
                                 if (panel_->table()->RowCount() == 2)
                                     QTimer::singleShot(0, [this] { panel_.reset(); });
                             });
            RunUntil([&] { return panel.isNull(); }, 10000);
            break;
        }
        }
        panel_.reset();
    }
    EXPECT_TRUE(RunUntil([&] { return destroyed == kRounds; }, 30000)) << destroyed;
}

} // namespace
