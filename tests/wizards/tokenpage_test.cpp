// The token page in a small wizard of the tests' own (the page, then an
// introduction page to leave it for), on the real crypto service over SoftHSM
// tokens made by softhsm2-util, with keys made by openssl and certificates
// written by pkcs11-tool: the token list as pkcs11-tool lists it, a token
// made while the page shows, wrong and right PINs, a session already logged
// in, one and several keys, the excluded certificate, the trust verdicts, and
// the keys the service holds after each way of leaving the page.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "personal/PersonalKey.h"
#include "personal/UserAccess.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "tests/wizards/wizard_fixture.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizAutoKey.h"
#include "wizards/WizardPageTables.h"
#include "wizards/internal/tokenpage.h"

using widgetstest::Wide;
using wizardtest::Boxes;
using wizardtest::Catalogue;
using wizardtest::ChildOf;
using wizardtest::Click;
using wizardtest::ExpectReadable;
using wizardtest::kEndCertificate;
using wizardtest::KeyCount;
using wizardtest::WhenShown;

namespace {

// ---- A wizard of two pages: the token page (100), then 101 ----

const VQWizPageEntry kTokenTable[] = {
    {100, CreateTokenPage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {101, CreateIntroPage, nullptr, 101, kWizOptBack | kWizOptFinal},
};
// The page reached from an introduction, as in the wizards that use it: its
// record is filled only when it is reached.
const VQWizPageEntry kIntroThenTokenTable[] = {
    {101, CreateIntroPage, nullptr, kWizNextFollowing, kWizOptAuto},
    {100, CreateTokenPage, nullptr, 100, kWizOptBack | kWizOptFinal},
};

class CTokenWizard : public CVQWizardSheetTpl<CTokenWizard, 0, 393401, 0>,
                     public virtual CVQInternalComRootTpl<CTokenWizard> {
public:
    VQ_COM_ROOT_IUNKNOWN(CTokenWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return BuildWizPageTable(table, 2, &m_pages, &m_count); }
    HRESULT OnPageInit(int32_t id) override {
        if (id == 100 && !filled && fill) {
            filled = true;
            fill(static_cast<CVQUI_WPG_TokenP11_Datas*>(FindEntry(100)->page->GetDatas()));
        }
        return S_OK;
    }

    const VQWizPageEntry* table = kTokenTable;
    bool filled = false;
    std::function<void(CVQUI_WPG_TokenP11_Datas*)> fill;
};

struct Wizard {
    ComRef<iVQWizSheet> sheet;
    CTokenWizard* w = nullptr;
    CVQUI_WPG_TokenP11_Datas* record = nullptr;
    Wizard(IVQCA* service, const VQWizPageEntry* table = kTokenTable,
           std::function<void(CVQUI_WPG_TokenP11_Datas*)> more = nullptr) {
        void* out = nullptr;
        EXPECT_EQ(CVQInternalComRootTpl<CTokenWizard>::CreateInstance(IID_iVQWizSheet, &out), S_OK);
        sheet.p = static_cast<iVQWizSheet*>(out);
        w = dynamic_cast<CTokenWizard*>(sheet.p);
        w->table = table;
        w->fill = [this, service, more](CVQUI_WPG_TokenP11_Datas* datas) {
            record = datas;
            service->AddRef();
            datas->service = service;
            datas->chainCheckOff = 1;
            if (more)
                more(datas);
        };
        EXPECT_EQ(sheet->Init(nullptr, nullptr), S_OK);
    }
    ~Wizard() { Close(); }
    // Releases the pages and the wizard, as a wizard's runner does.
    void Close() {
        if (sheet.p == nullptr)
            return;
        sheet->ReleasePages();
        sheet.p->Release();
        sheet.p = nullptr;
        w = nullptr;
    }
    QWizardPage* Page() const { return w->page(100); }
    template <class T> T* Child(const char* name) const {
        return Page()->findChild<T*>(QString::fromLatin1(name));
    }
    QComboBox* Tokens() const { return Child<QComboBox>("TokenCB"); }
    QComboBox* Keys() const { return Child<QComboBox>("AvailableKeyCB"); }
    QLineEdit* Pin() const { return Child<QLineEdit>("PinLE"); }
    bool Shown(const char* name) const { return Child<QWidget>(name)->isVisibleTo(Page()); }
    // Waits until the token list holds an item with the label.
    bool WaitForToken(const QString& label, int ms = 5000) const {
        return QTest::qWaitFor([&] { return TokenIndex(label) >= 0; }, ms);
    }
    int TokenIndex(const QString& label) const {
        QComboBox* tokens = Tokens();
        for (int i = 0; i < tokens->count(); ++i)
            if (tokens->itemText(i).startsWith(label + " ("))
                return i;
        return -1;
    }
    void SelectToken(const QString& label) const { Tokens()->setCurrentIndex(TokenIndex(label)); }
    std::vector<QString> KeyTexts() const {
        std::vector<QString> texts;
        for (int i = 0; i < Keys()->count(); ++i)
            texts.push_back(Keys()->itemText(i));
        return texts;
    }
};

// ---- Observations ----

// The intervals the page's timer was started with.
std::vector<uint32_t> g_intervals;
uint32_t RecordInterval(uint32_t ms) {
    g_intervals.push_back(ms);
    return ms;
}

// One token as `pkcs11-tool -L` describes it.
struct ListedToken {
    std::string label, manufacturer, serial;
};

std::string Field(const std::string& line, const std::string& name) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, name.size(), name) != 0)
        return "";
    const size_t colon = line.find(':', start);
    const size_t value = line.find_first_not_of(' ', colon + 1);
    if (colon == std::string::npos || value == std::string::npos)
        return "";
    std::string text = line.substr(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::vector<ListedToken> Pkcs11ToolTokens() {
    const vyntest::ProcessResult listed =
        vyntest::RunProgram({"pkcs11-tool", "--module", vyntest::kSoftHsmLibrary, "-L"});
    std::vector<ListedToken> tokens;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Slot ", 0) == 0) {
            tokens.emplace_back();
            continue;
        }
        if (tokens.empty())
            continue;
        const std::string label = Field(line, "token label");
        const std::string manufacturer = Field(line, "token manufacturer");
        const std::string serial = Field(line, "serial num");
        if (!label.empty())
            tokens.back().label = label;
        if (!manufacturer.empty())
            tokens.back().manufacturer = manufacturer;
        if (!serial.empty())
            tokens.back().serial = serial;
    }
    return tokens;
}

// The library as `pkcs11-tool -I` describes it: manufacturer, description
// and version ("SoftHSM", "Implementation of PKCS11", "2.6").
struct LibraryInfo {
    std::string manufacturer, description, version;
};

LibraryInfo Pkcs11ToolLibrary() {
    const vyntest::ProcessResult info =
        vyntest::RunProgram({"pkcs11-tool", "--module", vyntest::kSoftHsmLibrary, "-I"});
    LibraryInfo library;
    std::istringstream lines(info.output);
    std::string line;
    // "Manufacturer     SoftHSM", "Library          Implementation of PKCS11 (ver 2.6)"
    auto valueOf = [](const std::string& text, const std::string& name) {
        if (text.rfind(name + " ", 0) != 0)
            return std::string();
        const size_t value = text.find_first_not_of(' ', name.size());
        return value == std::string::npos ? std::string() : text.substr(value);
    };
    while (std::getline(lines, line)) {
        const std::string manufacturer = valueOf(line, "Manufacturer");
        const std::string text = valueOf(line, "Library");
        if (!manufacturer.empty())
            library.manufacturer = manufacturer;
        const size_t ver = text.rfind(" (ver ");
        if (ver != std::string::npos && text.back() == ')') {
            library.description = text.substr(0, ver);
            library.version = text.substr(ver + 6, text.size() - ver - 7);
        }
    }
    return library;
}

// The bytes the token key decrypts, as openssl decrypts them with the key it
// made: the chosen handle is the key the user picked.
std::string EncryptWithKeyAndDecryptWithOpenssl(IVQCA* service, KEY_HANDLE key,
                                                const std::string& keyPem,
                                                const vyntest::TempDir& dir) {
    const std::string message = "sealed for the token key";
    vyntest::Counted data(message);
    CountedString encrypted = nullptr;
    if (FAILED(service->RsaEncryptWithKey(data.get(), key, 1, &encrypted)))
        return "no encryption";
    const std::vector<uint8_t> bytes = vyntest::BytesOf(encrypted);
    CountedStringFree(encrypted);
    const std::string in = dir.write("encrypted.bin", std::string(bytes.begin(), bytes.end()));
    const std::string out = dir.file("decrypted.bin");
    if (vyntest::RunProgram(
            {"openssl", "pkeyutl", "-decrypt", "-inkey", keyPem, "-in", in, "-out", out})
            .exitCode != 0)
        return "openssl refused";
    return widgetstest::ReadFile(out);
}

// ---- A trust engine whose verdicts the test decides ----

// Answers every evaluation at once, inside the request, with the level the
// test set for the certificate's subject (3 for any other).
class ScriptedTrust : public virtual CVQInternalComRootTpl<ScriptedTrust>, public virtual iVQTrust {
public:
    VQ_COM_ROOT_IUNKNOWN(ScriptedTrust)
    VQ_INTERFACE_MAP_BEGIN(iVQTrust)
    VQ_INTERFACE_ENTRY(iVQTrust)
    VQ_INTERFACE_MAP_END()

    static uint32_t level;
    static int made;
    static HRESULT Make(iVQTrust** out, uint32_t, uint32_t) {
        ++made;
        void* created = nullptr;
        const HRESULT hr =
            CVQInternalComRootTpl<ScriptedTrust>::CreateInstance(IID_iVQTrust, &created);
        *out = static_cast<iVQTrust*>(created);
        return hr;
    }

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
    HRESULT EvaluateWithResponse(CountedString, const TrustSettings*, iVQTrustResponse* response,
                                 uint64_t context, uint32_t* requestId, BOOL) override {
        const uint32_t id = ++next_;
        if (requestId != nullptr)
            *requestId = id;
        ComRef<iVQTrustResult> result;
        HRESULT hr = CreateTrustResult(result.out());
        void* out = nullptr;
        if (SUCCEEDED(hr))
            hr = result->QueryInterface(IID_iVQTrustResultInternal, &out);
        if (FAILED(hr))
            return hr;
        auto* fill = static_cast<iVQTrustResultInternal*>(out);
        fill->SetHResult(S_OK);
        fill->SetTrustLevel(level);
        fill->Release();
        response->Respond(context, id, result.get());
        return S_OK;
    }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    void Unused16() override {}
    HRESULT Evaluate(CountedString, const TrustSettings*, iVQTrustResult**, BOOL) override {
        return E_NOTIMPL;
    }

private:
    uint32_t next_ = 0;
};
uint32_t ScriptedTrust::level = kTrustLevelTrusted;
int ScriptedTrust::made = 0;

// ---- The fixture ----

const char kPin[] = "1234";

// A private SoftHSM store named to the service through the "Tokens" setting.
// Each test makes its tokens, then starts the service (the library reads
// its tokens when the service loads it).
class TokenPageTest : public wizardtest::WizardTest {
protected:
    void SetUp() override {
        wizardtest::WizardTest::SetUp();
        missing_ = hsm_.Missing();
        if (!missing_.empty())
            return;
        ASSERT_EQ(
            settings_->AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L""),
            S_OK);
        g_intervals.clear();
        tokenpage::SetIntervalFunctionForTesting(RecordInterval);
    }
    void TearDown() override {
        tokenpage::SetIntervalFunctionForTesting(nullptr);
        tokenpage::SetTrustFactoryForTesting(nullptr);
        service_.reset();
        wizardtest::WizardTest::TearDown();
    }

    // A token with keys whose certificates carry the subjects "/CN=<name>"
    // (an empty name: a key without certificate).
    void MakeToken(const std::string& label, const std::vector<std::string>& keyNames) {
        ASSERT_NE(hsm_.InitToken(label, kPin), 0u);
        for (const std::string& name : keyNames) {
            vyntest::SoftHsm::Key key;
            const std::string id = std::to_string(10 + keys_.size());
            ASSERT_TRUE(hsm_.ImportKey(label, kPin, label + " " + name, id,
                                       name.empty() ? "" : "/CN=" + name, &key, 1024,
                                       kEndCertificate))
                << label << " " << name;
            keys_[name] = key;
        }
    }
    IVQCA* StartService() {
        service_.reset(new vyntest::CryptoService());
        EXPECT_EQ(service_->status(), S_OK);
        return service_->get();
    }

    vyntest::TempDir dir_;
    vyntest::SoftHsm hsm_;
    std::string missing_;
    std::map<std::string, vyntest::SoftHsm::Key> keys_;
    std::unique_ptr<vyntest::CryptoService> service_;
};

#define SKIP_WITHOUT_SOFTHSM()                                                                     \
    do {                                                                                           \
        if (!missing_.empty())                                                                     \
            GTEST_SKIP() << missing_;                                                              \
    } while (0)

// ===================================================================
// The token list
// ===================================================================

// The items are the tokens pkcs11-tool lists ("label (manufacturer #serial)"),
// each with a token id of its own, and the library's
// tooltip names the module as pkcs11-tool -I describes it. Next is there as
// soon as a token is selected, before any PIN is typed.
TEST_F(TokenPageTest, TokensAndLibraryAsPkcs11ToolListsThem) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {});
    MakeToken("Beta", {});
    IVQCA* service = StartService();
    const std::vector<ListedToken> tool = Pkcs11ToolTokens();
    const LibraryInfo library = Pkcs11ToolLibrary();
    Wizard h(service);
    QStringList items, expected;
    std::vector<qulonglong> ids;
    QString tooltip;
    bool next = false;
    WhenShown(h.w, [&] {
        EXPECT_TRUE(h.WaitForToken("Alpha") && h.WaitForToken("Beta"));
        for (int i = 0; i < h.Tokens()->count(); ++i) {
            items << h.Tokens()->itemText(i);
            ids.push_back(h.Tokens()->itemData(i).toULongLong());
        }
        tooltip = h.Child<QLabel>("TokenLabel")->toolTip();
        next = h.w->button(QWizard::NextButton)->isEnabled();
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    for (const ListedToken& token : tool)
        if (!token.label.empty())
            expected << QString::fromStdString(token.label + " (" + token.manufacturer + " #" +
                                               token.serial + ")");
    items.sort();
    expected.sort();
    EXPECT_EQ(items.filter("Alpha").size() + items.filter("Beta").size(), 2);
    for (const QString& item : expected)
        EXPECT_TRUE(items.contains(item))
            << item.toStdString() << " not in " << items.join(", ").toStdString();
    // The merged view renumbers the libraries' slots: every token has an id
    // of its own, never 0 (the no-token item's).
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    EXPECT_EQ(tooltip.toStdString(), library.manufacturer + " \n\t" + library.description + " " +
                                         library.version + " - " + vyntest::kSoftHsmLibrary);
    EXPECT_TRUE(next);
}

// With no token present (only the default library, without readers) the
// list holds the single no-token item and Next is not there.
TEST_F(TokenPageTest, NoTokenShowsTheNoTokenItem) {
    SKIP_WITHOUT_SOFTHSM();
    settings_->Remove(kSettingTokens);
    IVQCA* service = StartService();
    Wizard h(service);
    QStringList items;
    qulonglong id = 1;
    bool next = true;
    WhenShown(h.w, [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return h.Tokens()->count() > 0; }, 5000));
        for (int i = 0; i < h.Tokens()->count(); ++i)
            items << h.Tokens()->itemText(i);
        id = h.Tokens()->itemData(0).toULongLong();
        next = h.w->button(QWizard::NextButton)->isEnabled();
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_EQ(items, QStringList{Catalogue(kWPgTokenNone)});
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(next);
}

// A screen reader names the token list and the PIN field by the labels
// above them, and finds them walking down from the wizard; once the token's
// keys are listed, the button beside them that shows a key's certificate (a
// picture alone) is named by its tip. Before and after, every field, button
// and list of the page has a name.
TEST_F(TokenPageTest, FieldsAreNamedByTheirLabels) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One", "Alpha Two"});
    IVQCA* service = StartService();
    Wizard h(service);
    bool listed = false;
    WhenShown(h.w, [&] {
        const std::pair<const char*, uint32_t> fields[] = {{"TokenCB", kWPgTokenLabel},
                                                           {"PinLE", kWPgTokenPinLabel},
                                                           {"CertPropButton", kWPgTokenCertTip}};
        auto named = [&](const std::pair<const char*, uint32_t>& field) {
            SCOPED_TRACE(field.first);
            QWidget* widget = h.Child<QWidget>(field.first);
            ASSERT_NE(widget, nullptr);
            ASSERT_FALSE(Catalogue(field.second).isEmpty());
            EXPECT_EQ(vyntest::AccessibleName(widget), Catalogue(field.second).toStdString());
            EXPECT_TRUE(vyntest::AccessiblyReached(widget, h.w));
        };
        named(fields[0]);
        named(fields[1]);
        ExpectReadable(h.w);
        if (h.WaitForToken("Alpha")) {
            h.SelectToken("Alpha");
            QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
            Click(h.w, QWizard::NextButton);
            listed = h.w->currentId() == 100 && h.Shown("CertPropButton");
            named(fields[2]);
            ExpectReadable(h.w);
        }
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_TRUE(listed);
    h.Close();
}

// A token initialised with softhsm2-util while the page shows appears within
// about a second on the page's own clock. SoftHSM learns of a token another
// process made only when it is initialised again, as a library learns of a
// token plugged in: the service reloads its libraries (new slot ids for every
// token), and the page's next reading shows the new token.
TEST_F(TokenPageTest, TokenMadeWhileThePageShowsAppears) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {});
    IVQCA* service = StartService();
    tokenpage::SetIntervalFunctionForTesting(nullptr); // the real clock
    Wizard h(service);
    bool before = false, appeared = false;
    qint64 waited = -1;
    WhenShown(h.w, [&] {
        before = h.WaitForToken("Alpha");
        EXPECT_NE(hsm_.InitToken("Late", "1111"), 0u);
        EXPECT_EQ(service->ReloadTokens(), S_OK);
        QElapsedTimer clock;
        clock.start();
        appeared = h.WaitForToken("Late", 4000);
        waited = clock.elapsed();
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_TRUE(before);
    EXPECT_TRUE(appeared);
    EXPECT_LT(waited, 2500);
}

// ===================================================================
// PIN and keys
// ===================================================================

// The token id of the token with the label, as the service lists it.
uint64_t TokenId(IVQCA* service, const std::string& label) {
    TokenListRecord* tokens = nullptr;
    uint32_t count = 0;
    uint64_t id = 0;
    if (SUCCEEDED(service->EnumTokens(&tokens, &count)))
        for (uint32_t i = 0; i < count; ++i)
            if (tokens[i].label != nullptr && Wide(label) == tokens[i].label)
                id = tokens[i].slotId;
    FreeTokenInfoArray(tokens, count);
    return id;
}

// A wrong PIN shows its box and the page stays, the listing stopped; the
// right PIN lists the two keys that carry a certificate (not the third),
// marks the token logged in, and Next on the second key hands out the key
// openssl's own copy decrypts for. Nothing is left in the service once the
// wizard is gone.
TEST_F(TokenPageTest, WrongPinThenRightPinListsTheKeysWithACertificate) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One", "Alpha Two", ""});
    MakeToken("Beta", {});
    IVQCA* service = StartService();
    const uint32_t before = KeyCount(service);
    Boxes boxes;
    Wizard h(service);
    int afterWrong = 0, afterRight = 0, afterChoice = 0;
    bool keysShownAfterWrong = true, restartedAfterWrong = true, pinEnabled = true;
    uint32_t keysListed = 0;
    QString label, placeholder;
    std::vector<QString> texts;
    std::string decrypted;
    WhenShown(h.w, [&] {
        EXPECT_TRUE(h.WaitForToken("Alpha"));
        h.SelectToken("Alpha");
        QTest::keyClicks(h.Pin(), QStringLiteral("9999"));
        g_intervals.clear();
        Click(h.w, QWizard::NextButton);
        afterWrong = h.w->currentId();
        keysShownAfterWrong = h.Shown("AvailableKeyCB");
        QTest::qWait(1300); // a running listing would have read the tokens again
        restartedAfterWrong = !g_intervals.empty();

        QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
        Click(h.w, QWizard::NextButton);
        afterRight = h.w->currentId();
        keysListed = KeyCount(service) - before;
        texts = h.KeyTexts();
        label = h.Child<QLabel>("AvailableKeyLabel")->text();
        pinEnabled = h.Pin()->isEnabled();
        placeholder = h.Pin()->placeholderText();
        EXPECT_TRUE(h.Shown("CertPropButton"));
        EXPECT_FALSE(h.Shown("InformativeLabelTitle")); // no engine, no verdict

        for (int i = 0; i < h.Keys()->count(); ++i)
            if (h.Keys()->itemText(i).contains("Alpha Two"))
                h.Keys()->setCurrentIndex(i);
        Click(h.w, QWizard::NextButton);
        afterChoice = h.w->currentId();
        decrypted = EncryptWithKeyAndDecryptWithOpenssl(service, h.record->chosenKey,
                                                        keys_["Alpha Two"].keyPem, dir_);
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_EQ(afterWrong, 100);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.Saw(kWPgTokenWrongPinCaption, kWPgTokenWrongPinText));
    EXPECT_FALSE(keysShownAfterWrong);
    EXPECT_FALSE(restartedAfterWrong);

    EXPECT_EQ(afterRight, 100); // two keys: the user chooses
    EXPECT_EQ(keysListed, 2u);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].contains("Alpha One") || texts[1].contains("Alpha One"));
    EXPECT_TRUE(texts[0].contains("Alpha Two") || texts[1].contains("Alpha Two"));
    WCHAR* two = FormatCatalogString(kWPgTokenKeysFormat, 2u);
    EXPECT_EQ(label, QString::fromWCharArray(two));
    FreeCatalogString(two);
    EXPECT_FALSE(pinEnabled);
    EXPECT_EQ(placeholder, Catalogue(kWPgTokenLoggedIn));

    EXPECT_EQ(afterChoice, 101);
    EXPECT_EQ(decrypted, "sealed for the token key");
    h.Close();
    EXPECT_EQ(KeyCount(service), before);
}

// A token with one key and no trust engine: Next logs in, lists and accepts
// the key at once, unless its certificate is the excluded one (the box of
// E_VQ_SAME_KEYS, and the page stays).
TEST_F(TokenPageTest, OneKeyIsAcceptedAtOnceUnlessItIsTheExcludedOne) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One"});
    IVQCA* service = StartService();
    const std::string der = widgetstest::ReadFile(keys_["Alpha One"].certificateDer);
    for (const bool excluded : {false, true}) {
        SCOPED_TRACE(excluded ? "excluded" : "not excluded");
        Boxes boxes;
        Wizard h(service, kTokenTable, [&](CVQUI_WPG_TokenP11_Datas* datas) {
            if (excluded)
                datas->excludedCertificate = CountedStringAllocBytes(der.data(), der.size());
        });
        int after = 0;
        KEY_HANDLE chosen = 1;
        WhenShown(h.w, [&] {
            EXPECT_TRUE(h.WaitForToken("Alpha"));
            h.SelectToken("Alpha");
            QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
            Click(h.w, QWizard::NextButton);
            after = h.w->currentId();
            chosen = h.record->chosenKey;
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        if (excluded) {
            EXPECT_EQ(after, 100);
            EXPECT_EQ(chosen, 0u);
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].first, Catalogue(kWPgTokenErrorCaption));
        } else {
            EXPECT_EQ(after, 101);
            EXPECT_NE(chosen, 0u);
            EXPECT_TRUE(boxes.seen.empty());
        }
    }
}

// A token whose session is already logged in: the PIN field is emptied,
// disabled and says so; Next lists and accepts the key without a PIN.
TEST_F(TokenPageTest, LoggedInTokenTakesNoPin) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One"});
    IVQCA* service = StartService();
    ASSERT_EQ(service->LoginToken(TokenId(service, "Alpha"), L"1234"), S_OK);
    Boxes boxes;
    Wizard h(service);
    bool enabled = true;
    QString placeholder;
    int after = 0;
    WhenShown(h.w, [&] {
        EXPECT_TRUE(h.WaitForToken("Alpha"));
        h.SelectToken("Alpha");
        enabled = h.Pin()->isEnabled();
        placeholder = h.Pin()->placeholderText();
        Click(h.w, QWizard::NextButton);
        after = h.w->currentId();
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(placeholder, Catalogue(kWPgTokenLoggedIn));
    EXPECT_EQ(after, 101);
    EXPECT_TRUE(boxes.seen.empty());
}

// Every way of leaving listed keys behind closes them: Cancel, Back out of
// the page, and another token chosen (the list replaced).
TEST_F(TokenPageTest, ListedKeysAreClosedWhenThePageIsLeft) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One", "Alpha Two"});
    MakeToken("Beta", {});
    IVQCA* service = StartService();
    const uint32_t before = KeyCount(service);
    enum Leave { kCancel, kBack, kOtherToken };
    for (const Leave leave : {kCancel, kBack, kOtherToken}) {
        SCOPED_TRACE(leave);
        Wizard h(service, leave == kBack ? kIntroThenTokenTable : kTokenTable);
        uint32_t listed = 0, afterLeaving = 0;
        WhenShown(h.w, [&] {
            if (leave == kBack)
                Click(h.w, QWizard::NextButton);
            EXPECT_TRUE(h.WaitForToken("Alpha"));
            h.SelectToken("Alpha");
            if (h.Pin()->isEnabled()) // closing its last key ends the token's session
                QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
            Click(h.w, QWizard::NextButton);
            listed = KeyCount(service) - before;
            if (leave == kBack)
                Click(h.w, QWizard::BackButton);
            else if (leave == kOtherToken)
                h.SelectToken("Beta");
            afterLeaving = KeyCount(service) - before;
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        EXPECT_EQ(listed, 2u);
        if (leave != kCancel) {
            EXPECT_EQ(afterLeaving, 0u);
        }
        h.Close();
        EXPECT_EQ(KeyCount(service), before);
    }
}

// ===================================================================
// Verdicts
// ===================================================================

// With a trust engine the single key waits for its verdict: trusted moves
// the wizard on by itself; refused leaves the page with Next unavailable
// (also after the token list was read again) and the refusal in the
// informative area.
TEST_F(TokenPageTest, SingleKeyVerdictDecidesTheMoveOn) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One"});
    IVQCA* service = StartService();
    tokenpage::SetTrustFactoryForTesting(ScriptedTrust::Make);
    // The token list is read every 20 ms: a refused key must keep Next away
    // through those readings too.
    tokenpage::SetIntervalFunctionForTesting([](uint32_t ms) { return ms / 50; });
    const struct {
        uint32_t level;
        int page;
        bool next;
        uint32_t title;
    } rows[] = {
        {kTrustLevelTrusted, 101, true, 0},
        {kTrustLevelNotTrusted, 100, false, 393488},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        ScriptedTrust::level = row.level;
        Wizard h(service, kTokenTable,
                 [](CVQUI_WPG_TokenP11_Datas* datas) { datas->chainCheckOff = 0; });
        int after = 0;
        bool next = false;
        QString title;
        KEY_HANDLE chosen = 0;
        WhenShown(h.w, [&] {
            EXPECT_TRUE(h.WaitForToken("Alpha"));
            h.SelectToken("Alpha");
            QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
            Click(h.w, QWizard::NextButton);
            QTest::qWait(100); // the deferred move on, and the token list read again
            after = h.w->currentId();
            next = h.w->button(QWizard::NextButton)->isEnabled();
            title = h.Child<QLabel>("InformativeLabelTitle")->text();
            chosen = h.record->chosenKey;
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        EXPECT_EQ(after, row.page);
        EXPECT_EQ(chosen != 0, row.page == 101);
        if (row.page == 100) {
            EXPECT_EQ(next, row.next);
            EXPECT_EQ(title, Catalogue(row.title));
        }
    }
}

// The configured engine on two keys, one whose certificate the
// administrator trusts (TrustedCertificates) and one he does not: the
// selection settles on the trusted one, which the engine accepts with a
// reservation (it never checks revocation); Next hands out that key.
TEST_F(TokenPageTest, ConfiguredEngineSettlesOnTheTrustedKey) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One", "Alpha Two"});
    for (uint32_t index : {kSettingTrustedCertificates, kSettingRelaxCertChainErrors,
                           kSettingRestrictCertExtendedKeyUsage})
        ASSERT_EQ(settings_->Unfix(index), S_OK);
    const std::string der = widgetstest::ReadFile(keys_["Alpha One"].certificateDer);
    const QByteArray base64 = QByteArray(der.data(), static_cast<int>(der.size())).toBase64();
    ASSERT_EQ(settings_->AddListItem(kSettingTrustedCertificates, L"Alpha One",
                                     (L"{content=" + Wide(base64.toStdString()) + L"}").c_str()),
              S_OK);
    ASSERT_EQ(settings_->SetBool(kSettingRelaxCertChainErrors, FALSE), S_OK);
    vyntest::TempDir stores;
    ASSERT_EQ(InitCertStoreRoot(Wide(stores.path()).c_str(), L"x"), S_OK);
    struct StoreRoot {
        ~StoreRoot() { FreeCertStoreRoot(); }
    } storeRoot;
    IVQCA* service = StartService();
    Wizard h(service, kTokenTable,
             [](CVQUI_WPG_TokenP11_Datas* datas) { datas->chainCheckOff = 0; });
    QString current, title;
    bool next = false;
    int after = 0;
    std::string decrypted;
    WhenShown(h.w, [&] {
        EXPECT_TRUE(h.WaitForToken("Alpha"));
        h.SelectToken("Alpha");
        QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
        Click(h.w, QWizard::NextButton);
        current = h.Keys()->currentText();
        title = h.Child<QLabel>("InformativeLabelTitle")->text();
        next = h.w->button(QWizard::NextButton)->isEnabled();
        Click(h.w, QWizard::NextButton);
        after = h.w->currentId();
        decrypted = EncryptWithKeyAndDecryptWithOpenssl(service, h.record->chosenKey,
                                                        keys_["Alpha One"].keyPem, dir_);
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
    EXPECT_TRUE(current.contains("Alpha One")) << current.toStdString();
    EXPECT_EQ(title, Catalogue(393487));
    EXPECT_TRUE(next);
    EXPECT_EQ(after, 101);
    EXPECT_EQ(decrypted, "sealed for the token key");
}

// A wizard that reaches the page after another fills its record only then:
// the chain check it switches off is off (the engine made before is let go),
// so the single key is accepted at once.
TEST_F(TokenPageTest, ChainCheckSwitchedOffWhenThePageIsReached) {
    SKIP_WITHOUT_SOFTHSM();
    MakeToken("Alpha", {"Alpha One"});
    IVQCA* service = StartService();
    tokenpage::SetTrustFactoryForTesting(ScriptedTrust::Make);
    ScriptedTrust::level = kTrustLevelNotTrusted;
    Wizard h(service, kIntroThenTokenTable);
    KEY_HANDLE chosen = 0;
    WhenShown(h.w, [&] {
        Click(h.w, QWizard::NextButton);
        EXPECT_TRUE(h.WaitForToken("Alpha"));
        h.SelectToken("Alpha");
        QTest::keyClicks(h.Pin(), QString::fromLatin1(kPin));
        Click(h.w, QWizard::FinishButton);
        if (h.w->isVisible()) // the key was refused: the page stayed
            Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), S_OK);
    chosen = h.record->chosenKey;
    EXPECT_NE(chosen, 0u);
}

// ===================================================================
// The personal-key wizard with a token key
// ===================================================================

using wizardtest::OnWizard;

// Private hives and settings, the system started with the real personal
// access, a SoftHSM token named through the "Tokens" setting, and a crypto
// service.
class TokenWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        missing_ = hsm_.Missing();
        if (!missing_.empty())
            return;
        wizardtest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index : {kSettingDisableCertChainControl, kSettingAllowPersonalKeyMode,
                               kSettingDisableTokenAccess})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, TRUE), S_OK);
        ASSERT_EQ(
            settings_.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L""),
            S_OK);
        ASSERT_NE(hsm_.InitToken("Alpha", kPin), 0u);
        ASSERT_TRUE(hsm_.ImportKey("Alpha", kPin, "Alpha One", "10", "/CN=Alpha One", &key_, 1024,
                                   kEndCertificate));
        ASSERT_TRUE(wizardtest::StartWithPersonal(&realPersonal_, &started_, &service_));
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
    }
    void TearDown() override {
        catalogue_.reset();
        service_.reset();
        started_.reset();
    }
    IVQCA* service() const { return service_->get(); }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::SoftHsm hsm_;
    std::string missing_;
    vyntest::SoftHsm::Key key_;
    KfsPersonalServices realPersonal_ = {};
    std::unique_ptr<vyntest::StartedVyn> started_;
    std::unique_ptr<vyntest::CryptoService> service_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
};

// The user picks a token (the page read by a screen reader with every field
// named), types its PIN and Next takes its single key (chain check off);
// Finish makes it the personal key in the store. A
// container created afterwards carries the token key's certificate as its
// access and opens with the token key, found on the token without asking.
TEST_F(TokenWizardTest, TokenKeyBecomesThePersonalKey) {
    SKIP_WITHOUT_SOFTHSM();
    const std::string der = widgetstest::ReadFile(key_.certificateDer);
    std::vector<int> pages;
    OnWizard driver([&](QWizard* w) {
        Click(w, QWizard::NextButton);
        pages.push_back(w->currentId());
        if (auto* token = ChildOf<QRadioButton>(w, "TokenRB"))
            token->click();
        Click(w, QWizard::NextButton);
        pages.push_back(w->currentId());
        QComboBox* tokens = ChildOf<QComboBox>(w, "TokenCB");
        if (tokens != nullptr &&
            QTest::qWaitFor([&] { return tokens->findText("Alpha (", Qt::MatchStartsWith) >= 0; },
                            5000)) {
            tokens->setCurrentIndex(tokens->findText("Alpha (", Qt::MatchStartsWith));
            ExpectReadable(w);
            QTest::keyClicks(ChildOf<QLineEdit>(w, "PinLE"), QString::fromLatin1(kPin));
            Click(w, QWizard::NextButton);
        }
        pages.push_back(w->currentId());
        if (w->currentId() == 220)
            Click(w, QWizard::FinishButton);
        else
            Click(w, QWizard::CancelButton);
    });
    KEY_HANDLE key = 0;
    ASSERT_EQ(ShowWizAutoKey(nullptr, service(), &key, nullptr), S_OK);
    EXPECT_TRUE(driver.ran());
    EXPECT_EQ(pages, (std::vector<int>{201, 204, 220}));
    ASSERT_NE(key, 0u);
    {
        ComRef<iVQUserAccess> pak;
        ASSERT_EQ(CreatePAK(pak.out(), nullptr), S_OK);
        ASSERT_EQ(pak->Init(), S_OK);
        EXPECT_EQ(pak->GetKeyKind(), kPersonalKeyCertificate);
        CountedString stored = nullptr;
        ASSERT_EQ(pak->GetCertificate(&stored, nullptr), S_OK);
        const std::vector<uint8_t> bytes = vyntest::BytesOf(stored);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), der);
        CountedStringFree(stored);
    }
    const std::wstring path = Wide(dir_.file("token.vyn"));
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(path.c_str(), 0, nullptr, &handle), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    // The user unlocks the token for the containers: its keys load into the
    // containers' crypto service, which then finds the one that opens.
    ComRef<IVQCA> containers;
    ASSERT_EQ(AcquireContainerCryptoService(containers.out()), S_OK);
    KEY_HANDLE* loaded = nullptr;
    uint32_t loadedCount = 0;
    CountedString* certificates = nullptr;
    CountedString* names = nullptr;
    ASSERT_EQ(containers->LoadTokenKeysEx(TokenId(containers.get(), "Alpha"), &loaded, &loadedCount,
                                          &certificates, &names),
              S_OK);
    struct Loaded {
        IVQCA* service;
        KEY_HANDLE* handles;
        CountedString* certificates;
        CountedString* names;
        uint32_t count;
        ~Loaded() {
            for (uint32_t i = 0; i < count; ++i) {
                service->ReleaseKey(handles[i]);
                CountedStringFree(certificates[i]);
                CountedStringFree(names[i]);
            }
            free(handles);
            free(certificates);
            free(names);
        }
    } held{containers.get(), loaded, certificates, names, loadedCount};
    ASSERT_EQ(loadedCount, 1u);
    ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenInteractive, nullptr, nullptr, nullptr,
                                  nullptr, &handle),
              S_OK);
    GUID opening{};
    uint32_t administrator = 0;
    ASSERT_EQ(GetContainerOpeningAccess(handle, &opening, &administrator), S_OK);
    ContainerAccessInfo access{};
    ASSERT_EQ(GetContainerAccessInfo(handle, &opening, &access), S_OK);
    EXPECT_EQ(access.kind, 2u);
    const std::vector<uint8_t> opened = access.certificate != nullptr
                                            ? vyntest::BytesOf(access.certificate)
                                            : std::vector<uint8_t>();
    EXPECT_EQ(std::string(opened.begin(), opened.end()), der);
    FreeContainerAccessInfo(&access);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    service()->ReleaseKey(key);
}

} // namespace
