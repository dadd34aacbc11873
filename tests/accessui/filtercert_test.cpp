// The choice of the user's certificate on Qt's offscreen platform. Certificates
// come from a PKI made by `openssl ca`: the real trust engine (configured as
// the directory search configures it) judges them at level 2 (a chain to a
// trusted root) or 3 (a foreign root, a missing extended key usage, an
// expired certificate), each verdict cross-checked with
// `openssl verify -purpose smimeencrypt`. The engine never answers level 1
// (revocation is not checked, which is always a warning), so the ranking
// with level 1 and the wait dialog, whose verdicts must arrive while the
// selection waits, run against a scripted engine; the wait dialog's 3 s
// minimum runs on a test clock.
#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessui/FilterCertDlg.h"
#include "accessui/internal/FilterCertSeams.h"
#include "config/settings.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/status.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

namespace {

using vyntest::Bytes;
using vyntest::PkiCertOptions;
using vyntest::TestPki;

const char* kEmailProtection = "1.3.6.1.5.5.7.3.4";

PkiCertOptions EndCert(const std::string& notBefore,
                       const std::string& usage = "keyEncipherment,digitalSignature",
                       const std::string& eku = "emailProtection") {
    PkiCertOptions options;
    options.notBefore = notBefore;
    options.extensions = {"basicConstraints=critical,CA:FALSE", "keyUsage=critical," + usage,
                          "extendedKeyUsage=" + eku};
    return options;
}

// The PKI of the whole program: a trusted root and a foreign one.
struct Pki {
    vyntest::TempDir dir;
    TestPki pki{dir};
    std::map<std::string, Bytes> der;

    void Make(const std::string& name, const std::string& issuer, const PkiCertOptions& options) {
        der[name] = pki.Make(name, issuer, options);
        ASSERT_FALSE(der[name].empty()) << name;
    }
    void Build() {
        PkiCertOptions ca;
        ca.extensions = TestPki::CaExtensions();
        Make("root", "", ca);
        Make("foreign-root", "", ca);
        Make("enc-2020", "root", EndCert("20200101000000Z"));
        Make("enc-2022", "root", EndCert("20220101000000Z"));
        Make("noeku-2023", "root", EndCert("20230101000000Z", "keyEncipherment", "serverAuth"));
        Make("foreign-2024", "foreign-root", EndCert("20240101000000Z"));
        Make("signing-2025", "root", EndCert("20250101000000Z", "digitalSignature"));
        PkiCertOptions expired = EndCert("20190101000000Z");
        expired.notAfter = "20200101000000Z";
        Make("expired-2019", "root", expired);
    }
};

Pki* g_pki = nullptr;

const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new vyntest::StartedPkiEnvironment<Pki>(&g_pki));

const Bytes& Der(const std::string& name) {
    return g_pki->der.at(name);
}

std::string NameOf(CountedString der) {
    if (der == nullptr)
        return "(none)";
    const Bytes bytes = vyntest::BytesOf(der);
    for (const auto& [name, value] : g_pki->der)
        if (value == bytes)
            return name;
    return "(unknown)";
}

// What one selection handed back.
struct Outcome {
    HRESULT status = E_FAIL;
    std::string chosen;
    bool object = false;
};

// Candidates by name ("garbage" is bytes that are no certificate).
Outcome Select(const std::vector<std::string>& names, uint32_t flags = 0) {
    std::vector<std::unique_ptr<vyntest::Counted>> held;
    std::vector<CountedString> candidates;
    for (const std::string& name : names) {
        held.emplace_back(name == "garbage" ? new vyntest::Counted(std::string("\x30\x03\x02\x01"))
                                            : new vyntest::Counted(Der(name)));
        candidates.push_back(held.back()->get());
    }
    Outcome outcome;
    CountedString chosen = nullptr;
    ComRef<iCertApi> object;
    outcome.status =
        SelectTrustedCertificate(nullptr, nullptr, 1, L"Your certificate", L"Checking",
                                 candidates.data(), static_cast<uint32_t>(candidates.size()), flags,
                                 kSettingRestrictCertExtendedKeyUsage, &chosen, object.out());
    outcome.chosen = NameOf(chosen);
    outcome.object = object.get() != nullptr;
    if (object) {
        // The object stands for the encoding handed out.
        CountedString own = object->GetEncodedCopy();
        EXPECT_EQ(NameOf(own), outcome.chosen);
    }
    CountedStringFree(chosen);
    return outcome;
}

class FilterCert : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_NE(g_pki, nullptr);
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index :
             {kSettingTrustedCertificates, kSettingRelaxCertChainErrors,
              kSettingRestrictCertExtendedKeyUsage, kSettingDisableCertChainControl})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        // An administrator who trusts one root, relaxes nothing and asks for
        // certificates meant for mail encryption.
        const QByteArray root = QByteArray(reinterpret_cast<const char*>(Der("root").data()),
                                           static_cast<int>(Der("root").size()))
                                    .toBase64();
        ASSERT_EQ(settings_.AddListItem(
                      kSettingTrustedCertificates, L"root",
                      (L"{content=" + widgetstest::Wide(root.toStdString()) + L"}").c_str()),
                  S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingRelaxCertChainErrors, FALSE), S_OK);
        ASSERT_EQ(settings_.AddListItem(kSettingRestrictCertExtendedKeyUsage,
                                        widgetstest::Wide(kEmailProtection).c_str(), L""),
                  S_OK);
        ASSERT_EQ(InitCertStoreRoot(widgetstest::Wide(storeDir_.path()).c_str(), L"x"), S_OK);
    }
    void TearDown() override {
        FreeCertStoreRoot();
        SetFilterCertSeamsForTesting(nullptr);
    }

    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir storeDir_;
    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
};

// The engine's level of each certificate agrees with openssl's verdict on
// the same chain for mail encryption: level 2 where openssl verifies it,
// level 3 where openssl refuses it.
TEST_F(FilterCert, TrustLevelsAgreeWithOpenssl) {
    struct Row {
        const char* name;
        uint32_t level;
    };
    const Row rows[] = {
        {"enc-2020", kTrustLevelWarnings},       {"enc-2022", kTrustLevelWarnings},
        {"noeku-2023", kTrustLevelNotTrusted},   {"foreign-2024", kTrustLevelNotTrusted},
        {"expired-2019", kTrustLevelNotTrusted},
    };
    ComRef<iVQTrust> trust;
    ASSERT_EQ(CreateConfiguredTrust(trust.out(), 0, kSettingRestrictCertExtendedKeyUsage), S_OK);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vyntest::Counted der(Der(row.name));
        ComRef<iVQTrustResult> result;
        ASSERT_EQ(trust->Evaluate(der.get(), nullptr, result.out(), TRUE), S_OK);
        uint32_t level = 0;
        result->GetTrustLevel(&level);
        EXPECT_EQ(level, row.level);
        const vyntest::ProcessResult openssl =
            vyntest::RunProgram({"openssl", "verify", "-CAfile", g_pki->pki.pem("root"), "-purpose",
                                 "smimeencrypt", g_pki->pki.pem(row.name)});
        EXPECT_EQ(openssl.exitCode == 0, row.level == kTrustLevelWarnings) << openssl.output;
    }
}

// The real engine: usable candidates newest first, the first level-2 one
// taken when none is level 1, level 3 passed over.
TEST_F(FilterCert, ChoosesAmongRealVerdicts) {
    struct Row {
        std::vector<std::string> candidates;
        uint32_t flags;
        HRESULT status;
        const char* chosen;
    };
    const Row rows[] = {
        {{"enc-2020", "enc-2022"}, 0, S_OK, "enc-2022"},
        {{"enc-2020", "foreign-2024"}, 0, S_OK, "enc-2020"},
        {{"noeku-2023", "enc-2020", "expired-2019"}, 0, S_OK, "enc-2020"},
        {{"foreign-2024", "noeku-2023", "expired-2019"}, 0, E_NOTFOUND, "(none)"},
        // Not fit to wrap a key: dropped, unless kept on request.
        {{"signing-2025"}, 0, E_NOTFOUND, "(none)"},
        {{"signing-2025", "enc-2022"}, 0, S_OK, "enc-2022"},
        {{"signing-2025", "enc-2022"}, kFilterCertKeepUnusable, S_OK, "signing-2025"},
        // Bytes that are no certificate are passed over.
        {{"garbage", "enc-2020"}, 0, S_OK, "enc-2020"},
        {{"garbage"}, 0, E_NOTFOUND, "(none)"},
        {{}, 0, E_NOTFOUND, "(none)"},
        // The trust option bits reach the engine: relaxed, the foreign root
        // is only a warning, and it is the newest.
        {{"enc-2020", "foreign-2024"}, kTrustFlagRelax, S_OK, "foreign-2024"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.candidates) + " flags " +
                     std::to_string(row.flags));
        const Outcome outcome = Select(row.candidates, row.flags | kFilterCertNoWaitDialog);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.chosen, row.chosen);
        EXPECT_EQ(outcome.object, row.status == S_OK);
    }
}

// With chain control off there is no engine: the newest usable candidate,
// whatever its chain.
TEST_F(FilterCert, ChainControlOffTakesTheNewestUsable) {
    ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, TRUE), S_OK);
    static int enginesMade = 0;
    enginesMade = 0;
    FilterCertSeams seams = {};
    seams.createTrust = [](iVQTrust** out, uint32_t flags, uint32_t setting) {
        ++enginesMade;
        return CreateConfiguredTrust(out, flags, setting);
    };
    SetFilterCertSeamsForTesting(&seams);
    const Outcome outcome = Select({"enc-2020", "foreign-2024", "signing-2025", "expired-2019"});
    EXPECT_EQ(outcome.status, S_OK);
    EXPECT_EQ(outcome.chosen, "foreign-2024");
    EXPECT_EQ(enginesMade, 0);
}

TEST_F(FilterCert, ListIsNewestFirstWithStableTies) {
    const std::vector<std::string> names = {"enc-2020", "garbage", "signing-2025", "enc-2022",
                                            "enc-2020"};
    std::vector<std::unique_ptr<vyntest::Counted>> held;
    std::vector<CountedString> candidates;
    for (const std::string& name : names) {
        held.emplace_back(name == "garbage" ? new vyntest::Counted(std::string("junk"))
                                            : new vyntest::Counted(Der(name)));
        candidates.push_back(held.back()->get());
    }
    CountedString* encodings = nullptr;
    iCertApi** objects = nullptr;
    uint32_t kept = 0;
    ASSERT_EQ(ListUsableCertificates(candidates.data(), static_cast<uint32_t>(candidates.size()),
                                     kFilterCertKeepUnusable, 0, &encodings, &objects, &kept),
              S_OK);
    std::vector<std::string> order;
    for (uint32_t i = 0; i < kept; ++i) {
        order.push_back(NameOf(encodings[i]));
        EXPECT_NE(encodings[i], candidates[0]); // copies, not the caller's
        EXPECT_EQ(NameOf(objects[i]->GetEncodedCopy()), order.back());
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"signing-2025", "enc-2022", "enc-2020", "enc-2020"}));
    // The two equal starts keep the input order: the first is the first given.
    ASSERT_EQ(kept, 4u);
    FreeUsableCertificates(encodings, objects, kept);

    EXPECT_EQ(ListUsableCertificates(nullptr, 1, 0, 0, &encodings, &objects, &kept), E_INVALIDARG);
    EXPECT_EQ(ListUsableCertificates(candidates.data(), 0, 0, 0, &encodings, &objects, &kept),
              E_NOTFOUND);
}

// ---- A scripted engine ----

// Answers a level per certificate, at once (as the real engine does) or later
// from the event loop, and records what it was asked.
class ScriptedTrust : public virtual CVQInternalComRootTpl<ScriptedTrust>, public virtual iVQTrust {
public:
    VQ_COM_ROOT_IUNKNOWN(ScriptedTrust)
    VQ_INTERFACE_MAP_BEGIN(iVQTrust)
    VQ_INTERFACE_ENTRY(iVQTrust)
    VQ_INTERFACE_MAP_END()

    static std::map<std::string, uint32_t> levels;
    static std::vector<std::string> judged;
    static std::vector<BOOL> localStores;
    static int delayMs;    // < 0: at once; otherwise from a timer
    static bool never;     // keep the receiver and never answer
    static HRESULT refuse; // a failure: the evaluation does not start
    static iVQTrustResponse* kept;

    HRESULT Init() override { return S_OK; }
    void Unused6() override {}
    HRESULT SetSettings(const TrustSettings*) override { return S_OK; }
    HRESULT GetSettings(TrustSettings*) override { return S_OK; }
    HRESULT AddPinnedRoot(uint32_t, const uint8_t*, uint32_t) override { return S_OK; }
    HRESULT AddRequiredEku(const WCHAR*) override { return S_OK; }
    HRESULT AddAdditionalCertificate(CountedString) override { return S_OK; }
    HRESULT EvaluateWithCallback(CountedString, const TrustSettings*, TrustCallback, uint64_t,
                                 uint64_t, uint32_t*, BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    void Unused16() override {}
    HRESULT Evaluate(CountedString, const TrustSettings*, iVQTrustResult**, BOOL) override {
        return E_NOTIMPL;
    }

    HRESULT EvaluateWithResponse(CountedString der, const TrustSettings*,
                                 iVQTrustResponse* response, uint64_t, uint32_t*,
                                 BOOL useLocalStores) override {
        if (FAILED(refuse))
            return refuse;
        const std::string name = NameOf(der);
        judged.push_back(name);
        localStores.push_back(useLocalStores);
        const uint32_t level = levels.count(name) ? levels[name] : kTrustLevelNotTrusted;
        response->AddRef();
        if (never) {
            kept = response;
            return S_OK;
        }
        if (delayMs < 0) {
            Answer(response, level);
            return S_OK;
        }
        QTimer::singleShot(delayMs, [response, level] { Answer(response, level); });
        return S_OK;
    }

    static void Answer(iVQTrustResponse* response, uint32_t level) {
        ComRef<iVQTrustResult> result;
        if (SUCCEEDED(CreateTrustResult(result.out()))) {
            void* out = nullptr;
            if (SUCCEEDED(result->QueryInterface(IID_iVQTrustResultInternal, &out))) {
                auto* fill = static_cast<iVQTrustResultInternal*>(out);
                fill->SetHResult(S_OK);
                fill->SetTrustLevel(level);
                fill->Release();
            }
        }
        response->Respond(0, 1, result.get());
        response->Release();
    }

    static HRESULT Make(iVQTrust** out, uint32_t, uint32_t) {
        return CreateInstance(IID_iVQTrust, reinterpret_cast<void**>(out));
    }
    static void Reset() {
        levels.clear();
        judged.clear();
        localStores.clear();
        delayMs = -1;
        never = false;
        refuse = S_OK;
        kept = nullptr;
    }
};
std::map<std::string, uint32_t> ScriptedTrust::levels;
std::vector<std::string> ScriptedTrust::judged;
std::vector<BOOL> ScriptedTrust::localStores;
int ScriptedTrust::delayMs = -1;
bool ScriptedTrust::never = false;
HRESULT ScriptedTrust::refuse = S_OK;
iVQTrustResponse* ScriptedTrust::kept = nullptr;

// The test clock and what the hold timer was asked for.
uint32_t g_now = 0;
std::vector<uint32_t> g_holds;
// The wait dialog as the test last saw it (visible, title, text, cursor).
struct Seen {
    bool visible = false;
    QString title, text;
    bool waitCursor = false;
} g_seen;

QDialog* VisibleWaitDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog != nullptr && dialog->isVisible() &&
            dialog->findChild<QLabel*>("InfoLabel") != nullptr)
            return dialog;
    }
    return nullptr;
}

void Look() {
    if (QDialog* dialog = VisibleWaitDialog()) {
        g_seen.visible = true;
        g_seen.title = dialog->windowTitle();
        g_seen.text = dialog->findChild<QLabel*>("InfoLabel")->text();
        g_seen.waitCursor = dialog->cursor().shape() == Qt::WaitCursor;
    }
}

class ScriptedSelection : public FilterCert {
protected:
    void SetUp() override {
        FilterCert::SetUp();
        ScriptedTrust::Reset();
        g_now = 1000;
        g_holds.clear();
        g_seen = Seen();
        FilterCertSeams seams = {};
        seams.nowSeconds = [] { return g_now; };
        seams.holdMilliseconds = [](uint32_t seconds) {
            Look();
            g_holds.push_back(seconds);
            return 1;
        };
        seams.createTrust = ScriptedTrust::Make;
        SetFilterCertSeamsForTesting(&seams);
    }
    void TearDown() override {
        if (ScriptedTrust::kept != nullptr)
            ScriptedTrust::kept->Release();
        ScriptedTrust::Reset();
        FilterCert::TearDown();
    }
};

// The ranking: newest first, the first level 1 taken at once (older ones are
// never judged), else the first level 2; level 3 passed over.
TEST_F(ScriptedSelection, Ranking) {
    struct Row {
        std::map<std::string, uint32_t> levels;
        const char* chosen;
        std::vector<std::string> judged;
    };
    const std::vector<std::string> all = {"enc-2020", "enc-2022", "noeku-2023", "foreign-2024"};
    const Row rows[] = {
        {{{"foreign-2024", 1}, {"enc-2022", 1}}, "foreign-2024", {"foreign-2024"}},
        {{{"foreign-2024", 2}, {"noeku-2023", 1}, {"enc-2020", 1}},
         "noeku-2023",
         {"foreign-2024", "noeku-2023"}},
        {{{"foreign-2024", 3}, {"noeku-2023", 2}, {"enc-2022", 2}, {"enc-2020", 3}},
         "noeku-2023",
         {"foreign-2024", "noeku-2023", "enc-2022", "enc-2020"}},
        {{{"foreign-2024", 3}, {"noeku-2023", 3}, {"enc-2022", 3}, {"enc-2020", 3}},
         "(none)",
         {"foreign-2024", "noeku-2023", "enc-2022", "enc-2020"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chosen);
        ScriptedTrust::judged.clear();
        ScriptedTrust::levels = row.levels;
        const Outcome outcome = Select(all);
        EXPECT_EQ(outcome.status, std::string(row.chosen) == "(none)" ? E_NOTFOUND : S_OK);
        EXPECT_EQ(outcome.chosen, row.chosen);
        EXPECT_EQ(ScriptedTrust::judged, row.judged);
    }
    // Local stores unless the flag says otherwise.
    ScriptedTrust::localStores.clear();
    ScriptedTrust::levels = {{"enc-2022", 1}};
    Select({"enc-2022"});
    Select({"enc-2022"}, kFilterCertNoLocalStores);
    EXPECT_EQ(ScriptedTrust::localStores, (std::vector<BOOL>{TRUE, FALSE}));
    // An engine that refuses to judge, or cannot be made: its status.
    ScriptedTrust::refuse = E_UNEXPECTED;
    EXPECT_EQ(Select({"enc-2022"}).status, E_UNEXPECTED);
    FilterCertSeams failing = {};
    failing.createTrust = [](iVQTrust**, uint32_t, uint32_t) { return E_OUTOFMEMORY; };
    SetFilterCertSeamsForTesting(&failing);
    EXPECT_EQ(Select({"enc-2022"}).status, E_OUTOFMEMORY);
}

// Verdicts that arrive while the selection waits: the wait dialog shows; a
// choice made within 3 s of showing it is held for the rest of them, one made
// later is handed back at once.
TEST_F(ScriptedSelection, WaitDialogStaysUpThreeSeconds) {
    ScriptedTrust::levels = {{"enc-2022", 1}};
    ScriptedTrust::delayMs = 40;
    struct Row {
        uint32_t elapsed; // test seconds between the showing and the verdict
        std::vector<uint32_t> holds;
    };
    const Row rows[] = {{0, {3}}, {1, {2}}, {2, {1}}, {3, {}}, {10, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.elapsed);
        g_now = 1000;
        g_holds.clear();
        g_seen = Seen();
        // The clock moves on once the dialog is up.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (VisibleWaitDialog() != nullptr) {
                Look();
                g_now = 1000 + row.elapsed;
            }
        });
        watch.start(1);
        const Outcome outcome = Select({"enc-2022"});
        EXPECT_EQ(outcome.status, S_OK);
        EXPECT_EQ(outcome.chosen, "enc-2022");
        EXPECT_EQ(g_holds, row.holds);
        EXPECT_TRUE(g_seen.visible);
        EXPECT_EQ(g_seen.title, "Your certificate");
        EXPECT_EQ(g_seen.text, "Checking");
        EXPECT_TRUE(g_seen.waitCursor);
        EXPECT_EQ(VisibleWaitDialog(), nullptr); // gone with the selection
    }
}

TEST_F(ScriptedSelection, NoWaitDialogWhenAsked) {
    ScriptedTrust::levels = {{"enc-2022", 1}};
    ScriptedTrust::delayMs = 40;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, Look);
    watch.start(1);
    const Outcome outcome = Select({"enc-2022"}, kFilterCertNoWaitDialog);
    EXPECT_EQ(outcome.status, S_OK);
    EXPECT_EQ(outcome.chosen, "enc-2022");
    EXPECT_FALSE(g_seen.visible);
    EXPECT_TRUE(g_holds.empty());
}

// Closing the wait dialog cancels: nothing handed out, and a verdict that
// comes afterwards finds nothing to act on.
TEST_F(ScriptedSelection, ClosingTheWaitDialogCancels) {
    ScriptedTrust::levels = {{"enc-2022", 1}};
    ScriptedTrust::never = true;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QDialog* dialog = VisibleWaitDialog())
            dialog->close();
    });
    closer.start(1);
    const Outcome outcome = Select({"enc-2022"});
    EXPECT_EQ(outcome.status, E_CANCEL);
    EXPECT_EQ(outcome.chosen, "(none)");
    EXPECT_FALSE(outcome.object);
    ASSERT_NE(ScriptedTrust::kept, nullptr);
    iVQTrustResponse* late = ScriptedTrust::kept;
    ScriptedTrust::kept = nullptr;
    ScriptedTrust::Answer(late, kTrustLevelTrusted); // releases the last reference
}

} // namespace
