// The container-open prompt on Qt's offscreen platform, against the real
// crypto service: passwords, PKCS #12 key files written by openssl and SoftHSM
// tokens presented in the dialog, which a modal responder fills in and
// answers; the user's errors shown as boxes, the attempt limit, the key at
// hand found without a dialog, the remembered accesses, the idle close on a
// shortened clock, the option bits from the settings and the two key loops.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "config/registry.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "personal/AccessUnlock.h"
#include "pki/certapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/modal_responder.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/GuiThreadSafe.h"
#include "widgets/OpenWnd.h"
#include "widgets/OpenWndService.h"
#include "widgets/UserInteraction.h"
#include "widgets/VQClickableLabel.h"
#include "widgets/internal/OpenWndParts.h"

namespace {

using vyntest::ModalResponder;
using vyntest::Wide;
using widgetstest::OnWorker;

constexpr unsigned kBaseFlags = 0x300; // administrator and plain accesses
constexpr unsigned kLongTimeout = 600000;

std::string Id(const uint8_t* id) {
    GUID guid;
    memcpy(&guid, id, sizeof guid);
    WCHAR text[40];
    FormatGuid(guid, text, 40);
    return vyntest::Narrow(text);
}

QString Catalogue(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// A key file of a fresh key and its certificate, written by openssl (legacy
// PKCS #12, password "secret"); the certificate's dates may be chosen.
struct KeyFile {
    std::vector<uint8_t> der;
    std::string pfx;
    bool ok = false;
    KeyFile(const vyntest::TempDir& dir, const std::string& name,
            const std::string& notAfter = std::string()) {
        vyntest::TestPki pki(dir);
        vyntest::PkiCertOptions options;
        options.extensions = {"basicConstraints=critical,CA:FALSE",
                              "keyUsage=critical,keyEncipherment,digitalSignature"};
        if (!notAfter.empty()) {
            options.notBefore = "20000101000000Z";
            options.notAfter = notAfter;
        }
        der = pki.Make(name, "", options);
        pfx = dir.file(name + ".p12");
        ok = !der.empty() &&
             vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                  pki.key(name), "-in", pki.pem(name), "-name", name, "-passout",
                                  "pass:secret", "-out", pfx})
                     .exitCode == 0;
    }
};

// Accesses made the way a container's control data makes them.
class AccessList {
public:
    explicit AccessList(IVQCA* service) : service_(service) {
        EXPECT_EQ(CreateWrappings(wrappings_.put()), S_OK);
        EXPECT_EQ(CreateEncKey(key_.put()), S_OK);
        EXPECT_EQ(key_->Generate(service, TRUE), S_OK);
    }
    ~AccessList() {
        FreeAccessInfoArray(infos_, count_);
        key_->ReleaseKeyHandle(service_);
    }
    GUID AddPassword(const WCHAR* login, const WCHAR* password, uint32_t flags = 0) {
        GUID id = {};
        EXPECT_EQ(AddPasswordAccess(service_, wrappings_.p, key_.p, login, 0, password, nullptr,
                                    flags, &id),
                  S_OK);
        return id;
    }
    GUID AddCertificate(const std::vector<uint8_t>& der, const WCHAR* label, uint32_t flags = 0) {
        vyntest::Counted blob(der);
        CountedString encoded = blob.get();
        ComRef<iCertApi> cert;
        EXPECT_EQ(CreateCertApi(cert.put()), S_OK);
        EXPECT_EQ(cert->SetEncodedRef(&encoded), S_OK);
        EXPECT_EQ(cert->Decode(), S_OK);
        CountedString modulus = nullptr, exponent = nullptr;
        EXPECT_EQ(cert->GetRsaPublicKey(&modulus, &exponent), S_OK);
        GUID id = {};
        EXPECT_EQ(AddRsaAccess(service_, wrappings_.p, key_.p, modulus, exponent, encoded, label,
                               flags, &id),
                  S_OK);
        CountedStringFree(modulus);
        CountedStringFree(exponent);
        return id;
    }
    VQCA_AccessInfo* infos() {
        FreeAccessInfoArray(infos_, count_);
        infos_ = nullptr;
        count_ = 0;
        EXPECT_EQ(wrappings_->GetInfos(&infos_, &count_), S_OK);
        return infos_;
    }
    uint32_t count() const { return count_; }
    iCtlWrappings* wrappings() const { return wrappings_.p; }

private:
    IVQCA* service_;
    ComRef<iCtlWrappings> wrappings_;
    ComRef<iEncryptionKey> key_;
    VQCA_AccessInfo* infos_ = nullptr;
    uint32_t count_ = 0;
};

// What the user does each time the prompt comes up, and the boxes it showed.
struct Script {
    struct Box {
        QString title, text, informative;
    };
    std::deque<std::function<void(COpenWnd*)>> steps;
    std::vector<Box> boxes;
    int prompts = 0;
    std::function<void(COpenWnd*)> onEveryPrompt;

    void Answer(QWidget* modal) {
        if (COpenWnd* wnd = qobject_cast<COpenWnd*>(modal)) {
            ++prompts;
            if (onEveryPrompt)
                onEveryPrompt(wnd);
            if (steps.empty()) {
                Press(wnd, QDialogButtonBox::Cancel);
                return;
            }
            auto step = steps.front();
            steps.pop_front();
            step(wnd);
        } else if (QMessageBox* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back({box->windowTitle(), box->text(), box->informativeText()});
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            QTimer::singleShot(0, ok, &QAbstractButton::click);
        }
    }
    // The boxes as pairs of message ids' texts, for comparison.
    bool Shows(size_t index, uint32_t textId, uint32_t informativeId) const {
        return index < boxes.size() && boxes[index].text == Catalogue(textId) &&
               boxes[index].informative == Catalogue(informativeId);
    }

    static void Press(COpenWnd* wnd, QDialogButtonBox::StandardButton which) {
        QAbstractButton* button = wnd->findChild<QDialogButtonBox*>("ValidationBB")->button(which);
        QTimer::singleShot(0, button, &QAbstractButton::click);
    }
    static std::function<void(COpenWnd*)> Password(const QString& login, const QString& password) {
        return [=](COpenWnd* wnd) {
            wnd->findChild<QToolButton*>("PasswordTB")->click();
            wnd->findChild<QComboBox*>("LoginCB")->setCurrentText(login);
            wnd->findChild<QLineEdit*>("PaswordLE")->setText(password);
            Press(wnd, QDialogButtonBox::Ok);
        };
    }
    static std::function<void(COpenWnd*)> File(const QString& path, const QString& password) {
        return [=](COpenWnd* wnd) {
            wnd->findChild<QToolButton*>("KeyTB")->click();
            wnd->findChild<QComboBox*>("KeyFileCB")->setCurrentText(path);
            wnd->findChild<QLineEdit*>("KeyPasswordLE")->setText(password);
            Press(wnd, QDialogButtonBox::Ok);
        };
    }
    static std::function<void(COpenWnd*)> Token(const QString& name, const QString& pin) {
        return [=](COpenWnd* wnd) {
            wnd->findChild<QToolButton*>("TokenTB")->click();
            QComboBox* tokens = wnd->findChild<QComboBox*>("TokenCB");
            tokens->setCurrentIndex(tokens->findText(name));
            wnd->findChild<QLineEdit*>("TokenPasswordLE")->setText(pin);
            Press(wnd, QDialogButtonBox::Ok);
        };
    }
    static std::function<void(COpenWnd*)> Cancel() {
        return [](COpenWnd* wnd) { Press(wnd, QDialogButtonBox::Cancel); };
    }
};

// The outcome of one request.
struct Outcome {
    HRESULT hr = E_FAIL;
    GUID id = {};
    KEY_HANDLE key = 0;
};

class OpenWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_EQ(service_.status(), S_OK);
        // Password keys derived quickly.
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        ClearLastKas();
    }
    void TearDown() override {
        openwnd::SetIntervalFunctionForTesting(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    static void ClearLastKas() {
        RegKeyHandle key = 0;
        if (SUCCEEDED(RegKeyOpen(&key, kRegRootUserProduct, nullptr, kRegAllAccess))) {
            RegKeyDeleteTree(&key, L"LastKas");
            RegKeyClose(&key);
        }
    }
    static std::wstring LastKas(const uint8_t* id, uint32_t kind) {
        uint32_t found = 0;
        WCHAR* value = nullptr;
        if (FAILED(openwnd::ReadLastKas(id, kind, &found, &value)))
            return L"<none>";
        std::wstring text = value;
        free(value);
        return text;
    }

    // One request on a new prompt made with the default texts, answered by
    // the script; on a worker thread when asked.
    Outcome Ask(AccessList& accesses, Script& script, unsigned flags = kBaseFlags,
                unsigned timeout = kLongTimeout, bool worker = false, KEY_HANDLE* preset = nullptr,
                unsigned presetCount = 0) {
        VQCA_AccessInfo* infos = accesses.infos();
        const uint32_t count = accesses.count();
        Outcome out;
        ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
        auto request = [&] {
            ComRef<iOpenWnd> prompt;
            out.hr = PrepareOpenWnd(askService_ != nullptr ? askService_ : service_.get(), askName_,
                                    L"Open", prompt.put(), nullptr);
            if (SUCCEEDED(out.hr))
                out.hr = prompt->StartWndSync(flags, infos, count, preset, presetCount, timeout,
                                              &out.id, &out.key);
        };
        if (worker)
            OnWorker(request);
        else
            request();
        return out;
    }
    bool Holds(KEY_HANDLE key) {
        KeyInfoRecord info = {};
        const HRESULT hr = service_->GetKeyInfo(key, &info);
        ClearKeyInfo(&info);
        return SUCCEEDED(hr);
    }
    uint32_t KeyCount() {
        KeyInfoRecord* records = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(service_->EnumKeys(&records, &count), S_OK);
        FreeKeyInfoArray(records, count);
        return count;
    }

    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
    vyntest::ScopedSettingsOverride settings_;
    IVQCA* askService_ = nullptr;                     // another service for Ask (null: service_)
    const WCHAR* askName_ = L"Quarterly figures.vyn"; // the container Ask names
    vyntest::CryptoService service_;
    vyntest::TempDir dir_;
};

#define SKIP_WITHOUT_OPENSSL()                                                                     \
    do {                                                                                           \
        if (!vyntest::HaveProgram("openssl"))                                                      \
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";         \
    } while (0)

bool SameId(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// ===================================================================
// Access tests
// ===================================================================

TEST(OpenWndAccessTests, UsableAndShownFollowTheOptionBits) {
    struct Case {
        uint32_t kind, flags, options;
        bool usable, usableSpecial, shown;
    };
    const Case cases[] = {
        {1, 0x0, 0x200, true, true, true},    {1, 0x0, 0x100, false, false, false},
        {2, 0x2, 0x100, true, true, true},    // administrator
        {2, 0x2, 0x200, false, false, false}, // administrator without 0x100
        {1, 0x1, 0x300, false, false, false}, // recovery needs 0x400
        {1, 0x1, 0x700, true, true, false},   // ... and 0x1000 to be shown
        {1, 0x1, 0x1700, true, true, true},   //
        {1, 0x3, 0x1600, false, false, true}, // recovery administrator needs 0x100
        {1, 0x4, 0x300, true, true, false},   // mandatory shown only with 0x8000
        {1, 0x4, 0x8300, true, true, true},   //
        {1, 0x10, 0x300, false, true, false}, // special: kept, never shown
        {1, 0x40, 0x300, false, false, true}, // helpdesk-only: never usable
        {4, 0x0, 0x300, true, true, false},   // indirect accesses are never listed
    };
    for (const Case& c : cases) {
        VQCA_AccessInfo access = {};
        access.kind = c.kind;
        access.wrappingValue = c.flags;
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " flags " << c.flags << " options " << c.options);
        EXPECT_EQ(openwnd::IsAccessUsable(access, c.options, false), c.usable);
        EXPECT_EQ(openwnd::IsAccessUsable(access, c.options, true), c.usableSpecial);
        EXPECT_EQ(openwnd::IsAccessShown(access, c.options), c.shown);
    }
}

// ===================================================================
// Passwords
// ===================================================================

// A wrong password shows box 13/14 and leaves the dialog open with an empty
// field; the right one gives the access's key, remembers the login and the
// dialog's texts are the table's.
TEST_F(OpenWndTest, PasswordWrongThenRight) {
    AccessList accesses(service_.get());
    const GUID alice = accesses.AddPassword(L"alice", L"Correct horse 9!");
    accesses.AddPassword(L"bob", L"Another one 7?");
    Script script;
    QString fieldAfterWrong = "unset";
    script.steps = {
        Script::Password("alice", "wrong"), [&](COpenWnd* wnd) {
            fieldAfterWrong = wnd->findChild<QLineEdit*>("PaswordLE")->text();
            EXPECT_EQ(wnd->findChild<QLabel*>("LoginLabel")->text(), Catalogue(0x6029A));
            EXPECT_EQ(wnd->findChild<QLabel*>("AccessKeyLabel")->text(), Catalogue(0x602CB));
            EXPECT_EQ(wnd->findChild<QComboBox*>("LoginCB")->count(), 2);
            EXPECT_EQ(wnd->windowTitle(), "Open");
            Script::Password("alice", "Correct horse 9!")(wnd);
        }};
    const Outcome out = Ask(accesses, script, kBaseFlags, kLongTimeout, true);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_TRUE(SameId(out.id, alice));
    EXPECT_TRUE(Holds(out.key));
    EXPECT_EQ(fieldAfterWrong, ""); // the password left the field when read
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_TRUE(script.Shows(0, 0x602A6, 0x602A7));
    EXPECT_EQ(script.boxes[0].title, "Open");
    EXPECT_EQ(LastKas(reinterpret_cast<const uint8_t*>(&alice), openwnd::kLastKasLogin), L"alice");
    service_->ReleaseKey(out.key);
}

// The three kind buttons show only a picture: a screen reader finds each in
// the prompt, named by its kind's field label as the label shows it, without
// the colon.
TEST_F(OpenWndTest, KindButtonsAreNamedForScreenReaders) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    Script script;
    int checked = 0;
    script.steps = {[&](COpenWnd* wnd) {
        const std::pair<const char*, const char*> kinds[] = {
            {"PasswordTB", "PasswordLabel"}, {"KeyTB", "KeyFileLabel"}, {"TokenTB", "TokenLabel"}};
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.first);
            auto* button = wnd->findChild<QToolButton*>(kind.first);
            auto* label = wnd->findChild<QLabel*>(kind.second);
            ASSERT_NE(button, nullptr);
            ASSERT_NE(label, nullptr);
            QString name = label->text().trimmed();
            ASSERT_TRUE(name.endsWith(QLatin1Char(':'))) << name.toStdString();
            name.chop(1);
            EXPECT_EQ(vyntest::AccessibleName(button), name.trimmed().toStdString());
            EXPECT_TRUE(vyntest::AccessiblyReached(button, wnd));
            ++checked;
        }
        Script::Press(wnd, QDialogButtonBox::Cancel);
    }};
    EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
    EXPECT_EQ(checked, 3);
}

// Open with a password, then with a key file: every field and button that
// shows (the login list's edit, the key-file list's edit, its browse button
// and the rescue button among them) has a name, and no description is read as markup (the
// heading's and the access lists' tips are rich text on the screen). The
// combo boxes themselves read their contents as their name: each is
// labelled by the field label beside it.
TEST_F(OpenWndTest, EveryShownFieldIsNamedAndNoDescriptionIsMarkup) {
    SKIP_WITHOUT_OPENSSL();
    KeyFile file(dir_, "alice");
    ASSERT_TRUE(file.ok);
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice <admin>", L"Correct horse 9!");
    accesses.AddCertificate(file.der, L"alice");
    Script script;
    std::vector<std::string> kinds;
    script.steps = {[&](COpenWnd* wnd) {
        const struct {
            const char *button, *combo, *label;
        } kindRows[] = {{"PasswordTB", "LoginCB", "LoginLabel"},
                        {"KeyTB", "KeyFileCB", "KeyFileLabel"}};
        for (const auto& kind : kindRows) {
            SCOPED_TRACE(kind.button);
            wnd->findChild<QToolButton*>(kind.button)->click();
            QComboBox* combo = wnd->findChild<QComboBox*>(kind.combo);
            ASSERT_NE(combo, nullptr);
            ASSERT_TRUE(combo->isVisible());
            EXPECT_EQ(vyntest::UnreadableWidgets(wnd), std::vector<std::string>{});
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(combo);
            ASSERT_NE(face, nullptr);
            const auto labels = face->relations(QAccessible::Label);
            ASSERT_EQ(labels.size(), 1);
            EXPECT_EQ(labels[0].first->object()->objectName().toStdString(), kind.label);
            // The list's edit, which no label names, by its list's label.
            ASSERT_NE(combo->lineEdit(), nullptr);
            EXPECT_EQ(vyntest::AccessibleName(combo->lineEdit()),
                      wnd->findChild<QLabel*>(kind.label)->text().toStdString());
            kinds.push_back(kind.button);
        }
        // The folder button, by the caption of the file dialog it opens; the
        // rescue button, a picture alone, by its tip.
        EXPECT_EQ(vyntest::AccessibleName(wnd->findChild<QToolButton*>("BrowseTB")),
                  Catalogue(393885).toStdString());
        ASSERT_FALSE(Catalogue(OpenPromptDefaultTexts[38]).isEmpty());
        EXPECT_EQ(vyntest::AccessibleName(wnd->findChild<QToolButton*>("SosTB")),
                  Catalogue(OpenPromptDefaultTexts[38]).toStdString());
        Script::Press(wnd, QDialogButtonBox::Cancel);
    }};
    EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
    EXPECT_EQ(kinds, (std::vector<std::string>{"PasswordTB", "KeyTB"}));
}

// An empty login and a login of no access both show box 11/12.
TEST_F(OpenWndTest, UnknownLoginShowsItsBox) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    Script script;
    script.steps = {Script::Password("", "x"), Script::Password("mallory", "x"), Script::Cancel()};
    const Outcome out = Ask(accesses, script);
    EXPECT_EQ(out.hr, E_CANCEL);
    EXPECT_EQ(out.key, 0u);
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_TRUE(script.Shows(0, 0x602A4, 0x602A5));
    EXPECT_TRUE(script.Shows(1, 0x602A4, 0x602A5));
}

// Five wrong passwords (the default limit): the fourth still shows box
// 13/14, the fifth closes the prompt with E_VQ_PASSWORD_LIMIT and the error
// box; a lower setting lowers the limit.
TEST_F(OpenWndTest, AttemptLimit) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    for (uint32_t limit : {5u, 2u}) {
        SCOPED_TRACE(limit);
        if (limit != 5) {
            settings_.Unfix(kSettingPasswordsAttempts);
            ASSERT_EQ(settings_.SetDword(kSettingPasswordsAttempts, limit), S_OK);
        }
        Script script;
        for (uint32_t i = 0; i < limit; ++i)
            script.steps.push_back(Script::Password("alice", QString("wrong %1").arg(i)));
        const Outcome out = Ask(accesses, script);
        EXPECT_EQ(out.hr, E_VQ_PASSWORD_LIMIT);
        EXPECT_EQ(script.prompts, static_cast<int>(limit));
        ASSERT_EQ(script.boxes.size(), limit);
        for (uint32_t i = 0; i + 1 < limit; ++i)
            EXPECT_TRUE(script.Shows(i, 0x602A6, 0x602A7)) << i;
        EXPECT_EQ(script.boxes.back().title, Catalogue(0x602C4));
        EXPECT_TRUE(script.boxes.back().text.startsWith("The key could not be used."))
            << script.boxes.back().text.toStdString();
    }
}

// Every access switched off by the option bits: no dialog at all.
TEST_F(OpenWndTest, NoUsableAccessModeFailsBeforeAnyDialog) {
    AccessList accesses(service_.get());
    SKIP_WITHOUT_OPENSSL();
    KeyFile file(dir_, "offline");
    ASSERT_TRUE(file.ok);
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    accesses.AddCertificate(file.der, L"Offline");
    const struct {
        unsigned flags;
        HRESULT expected;
    } cases[] = {
        {kBaseFlags | 0x1 | 0x2 | 0x4, E_VQ_NO_ACCESS_MODE_AVAILABLE},
        {0x100, E_VQ_NO_ACCESS_MODE_AVAILABLE}, // plain accesses not allowed
        {kBaseFlags | 0x1 | 0x2, E_CANCEL},     // the token kind is still on
    };
    for (const auto& c : cases) {
        Script script;
        const Outcome out = Ask(accesses, script, c.flags);
        EXPECT_EQ(out.hr, c.expected) << c.flags;
        EXPECT_EQ(script.prompts, c.expected == E_CANCEL ? 1 : 0) << c.flags;
    }
}

// A key the service already holds answers S_VQ_VQUI_KA_EXISTS at once; the
// skip-search bit shows the dialog all the same; a preset key is skipped.
TEST_F(OpenWndTest, KeyAlreadyHeldNeedsNoDialog) {
    AccessList accesses(service_.get());
    const GUID alice = accesses.AddPassword(L"alice", L"Correct horse 9!");
    KEY_HANDLE held = 0;
    ASSERT_EQ(service_->OpenPasswordKey(L"alice", L"Correct horse 9!", 0, 0, nullptr, nullptr, 0,
                                        reinterpret_cast<const uint8_t*>(&alice), &held),
              S_OK);
    {
        Script script;
        const Outcome out = Ask(accesses, script);
        EXPECT_EQ(out.hr, S_VQ_VQUI_KA_EXISTS);
        EXPECT_EQ(out.key, held);
        EXPECT_TRUE(SameId(out.id, alice));
        EXPECT_EQ(script.prompts, 0);
    }
    {
        Script script;
        const Outcome out = Ask(accesses, script, kBaseFlags | kOpenOptNoSearch);
        EXPECT_EQ(out.hr, E_CANCEL);
        EXPECT_EQ(script.prompts, 1);
    }
    {
        Script script;
        const Outcome out = Ask(accesses, script, kBaseFlags, kLongTimeout, false, &held, 1);
        EXPECT_EQ(out.hr, E_CANCEL);
        EXPECT_EQ(script.prompts, 1);
    }
    service_->ReleaseKey(held);
}

// ===================================================================
// Key files
// ===================================================================

// Key files written by openssl: the right password opens; a wrong one, a file
// that is no key file, a missing file, a key of no access and an expired
// certificate each show their box and leave the dialog open.
TEST_F(OpenWndTest, KeyFiles) {
    SKIP_WITHOUT_OPENSSL();
    KeyFile alice(dir_, "alice"), other(dir_, "other"), expired(dir_, "expired", "20010101000000Z");
    ASSERT_TRUE(alice.ok && other.ok && expired.ok);
    const std::string junk = dir_.write("junk.p12", "not a key file at all");
    AccessList accesses(service_.get());
    const GUID aliceId = accesses.AddCertificate(alice.der, L"Alice");
    Script script;
    const QString alicePfx = QString::fromStdString(alice.pfx);
    script.steps = {
        Script::File(alicePfx, "wrong"),
        Script::File(QString::fromStdString(junk), "secret"),
        Script::File(QString::fromStdString(dir_.file("missing.p12")), "secret"),
        Script::File(QString::fromStdString(other.pfx), "secret"),
        Script::File(QString::fromStdString(expired.pfx), "secret"),
        Script::File(alicePfx, "secret"),
    };
    const Outcome out = Ask(accesses, script);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_TRUE(SameId(out.id, aliceId));
    EXPECT_TRUE(Holds(out.key));
    ASSERT_EQ(script.boxes.size(), 5u);
    EXPECT_TRUE(script.Shows(0, 0x602AA, 0x602AB)); // wrong password
    EXPECT_TRUE(script.Shows(1, 0x602A8, 0x602A9)); // not a key file
    EXPECT_TRUE(script.Shows(2, 0x60118, 0x60119)); // no such file
    EXPECT_TRUE(script.Shows(3, 0x602B2, 0x602E5)); // a key of no access
    EXPECT_TRUE(script.Shows(4, 0x602B4, 0x602E7)); // expired, nothing loaded
    // Every loaded key's id remembers its file.
    EXPECT_EQ(LastKas(reinterpret_cast<const uint8_t*>(&aliceId), openwnd::kLastKasKeyFile),
              Wide(alice.pfx));
    service_->ReleaseKey(out.key);
}

// A remembered key file is offered and chosen first; once the file is gone
// the prompt forgets it when it opens.
TEST_F(OpenWndTest, RememberedKeyFiles) {
    SKIP_WITHOUT_OPENSSL();
    KeyFile alice(dir_, "alice");
    ASSERT_TRUE(alice.ok);
    AccessList accesses(service_.get());
    accesses.AddPassword(L"bob", L"Correct horse 9!");
    const GUID aliceId = accesses.AddCertificate(alice.der, L"Alice");
    const uint8_t* id = reinterpret_cast<const uint8_t*>(&aliceId);
    const std::string copy = dir_.file("copy.p12");
    ASSERT_EQ(vyntest::RunProgram({"cp", alice.pfx, copy}).exitCode, 0);
    ASSERT_EQ(openwnd::WriteLastKas(id, openwnd::kLastKasKeyFile, Wide(copy).c_str()), S_OK);
    {
        Script script;
        QStringList items;
        uint32_t kind = 0;
        script.steps = {[&](COpenWnd* wnd) {
            QComboBox* files = wnd->findChild<QComboBox*>("KeyFileCB");
            for (int i = 0; i < files->count(); ++i)
                items << files->itemText(i);
            kind = wnd->SelectedKind();
            Script::Cancel()(wnd);
        }};
        EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
        EXPECT_EQ(items, QStringList{QString::fromStdString(copy)});
        EXPECT_EQ(kind, 2u); // a usable remembered file beats the login list
    }
    ASSERT_EQ(unlink(copy.c_str()), 0);
    {
        Script script;
        int items = -1;
        uint32_t kind = 0;
        script.steps = {[&](COpenWnd* wnd) {
            items = wnd->findChild<QComboBox*>("KeyFileCB")->count();
            kind = wnd->SelectedKind();
            Script::Cancel()(wnd);
        }};
        EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
        EXPECT_EQ(items, 0);
        EXPECT_EQ(kind, 1u);
        EXPECT_EQ(LastKas(id, openwnd::kLastKasKeyFile), L"<none>");
    }
}

// With no token at all the token list holds only the item that stands for
// none, and OK on the token page shows box 19/20.
TEST_F(OpenWndTest, NoTokenItem) {
    SKIP_WITHOUT_OPENSSL();
    KeyFile alice(dir_, "alice");
    ASSERT_TRUE(alice.ok);
    AccessList accesses(service_.get());
    accesses.AddCertificate(alice.der, L"Alice");
    Script script;
    QStringList items;
    script.steps = {[&](COpenWnd* wnd) {
                        QComboBox* tokens = wnd->findChild<QComboBox*>("TokenCB");
                        for (int i = 0; i < tokens->count(); ++i)
                            items << tokens->itemText(i);
                        EXPECT_EQ(tokens->itemData(0).toULongLong(), 0xFFFFFFFFull);
                        wnd->findChild<QToolButton*>("TokenTB")->click();
                        Script::Press(wnd, QDialogButtonBox::Ok);
                    },
                    Script::Cancel()};
    EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
    EXPECT_EQ(items, QStringList{Catalogue(0x602BA)});
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_TRUE(script.Shows(0, 0x602AC, 0x602AD));
}

// The remembered values: one sub-key per access id, read "Card" first,
// written and deleted by kind; a missing value deletes fine, a missing key
// does not.
TEST_F(OpenWndTest, LastKasStore) {
    uint8_t id[16];
    memset(id, 0x42, sizeof id);
    uint32_t found = 9;
    WCHAR* value = nullptr;
    EXPECT_EQ(openwnd::ReadLastKas(id, 0, &found, &value), E_FILE_NOT_FOUND);
    EXPECT_EQ(openwnd::DeleteLastKas(id, 1), E_FILE_NOT_FOUND);
    ASSERT_EQ(openwnd::WriteLastKas(id, 1, L"alice"), S_OK);
    ASSERT_EQ(openwnd::WriteLastKas(id, 2, L"/keys/alice.p12"), S_OK);
    ASSERT_EQ(openwnd::WriteLastKas(id, 3, L"Alpha"), S_OK);
    const struct {
        uint32_t kind, found;
        const WCHAR* value;
    } reads[] = {{0, 3, L"Alpha"}, {1, 1, L"alice"}, {2, 2, L"/keys/alice.p12"}, {3, 3, L"Alpha"}};
    for (const auto& r : reads) {
        ASSERT_EQ(openwnd::ReadLastKas(id, r.kind, &found, &value), S_OK) << r.kind;
        EXPECT_EQ(found, r.found);
        EXPECT_EQ(std::wstring(value), r.value);
        free(value);
    }
    EXPECT_EQ(openwnd::DeleteLastKas(id, 3), S_OK);
    EXPECT_EQ(openwnd::DeleteLastKas(id, 3), S_OK); // already gone
    ASSERT_EQ(openwnd::ReadLastKas(id, 0, &found, &value), S_OK);
    EXPECT_EQ(found, 2u); // "KeyFile" before "Password"
    free(value);
    EXPECT_EQ(openwnd::ReadLastKas(id, 3, &found, &value), E_FILE_NOT_FOUND);
    // The sub-key's name is the braced upper-case id.
    RegKeyHandle key = 0;
    EXPECT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"LastKas", kRegRead), S_OK);
    RegKeyHandle sub = 0;
    EXPECT_EQ(RegKeyOpenIn(&sub, &key, L"{42424242-4242-4242-4242-424242424242}", kRegRead), S_OK);
    RegKeyClose(&sub);
    RegKeyClose(&key);
}

// A remembered login selects its access in the login list.
TEST_F(OpenWndTest, RememberedLoginIsSelected) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    const GUID bob = accesses.AddPassword(L"bob", L"Another one 7?");
    ASSERT_EQ(openwnd::WriteLastKas(reinterpret_cast<const uint8_t*>(&bob), 1, L"bob"), S_OK);
    Script script;
    QString current;
    script.steps = {[&](COpenWnd* wnd) {
        current = wnd->findChild<QComboBox*>("LoginCB")->currentText();
        EXPECT_EQ(wnd->SelectedKind(), 1u);
        Script::Cancel()(wnd);
    }};
    EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
    EXPECT_EQ(current, "bob");
}

// The rescue area: hidden with 0x2000; otherwise the rescue button opens it,
// and the rescue label runs the registered rescue (none yet: the idle timer
// starts again with the time-out less 20 s, and the prompt stays).
std::vector<uint32_t> g_seen;
uint32_t Record(uint32_t ms) {
    g_seen.push_back(ms);
    return ms;
}
HRESULT FakeRescue(QWidget*, IVQCA*, GUID* id, KEY_HANDLE* key) {
    memset(id, 0x77, sizeof *id);
    *key = 0xB0000077;
    return S_OK;
}

TEST_F(OpenWndTest, RescueArea) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    {
        Script script;
        bool hidden = false;
        script.steps = {[&](COpenWnd* wnd) {
            hidden = !wnd->findChild<QToolButton*>("SosTB")->isVisible();
            Script::Cancel()(wnd);
        }};
        EXPECT_EQ(Ask(accesses, script, kBaseFlags | 0x2000).hr, E_CANCEL);
        EXPECT_TRUE(hidden);
    }
    g_seen.clear();
    openwnd::SetIntervalFunctionForTesting(Record);
    Script script;
    bool areaShown = false;
    script.steps = {[&](COpenWnd* wnd) {
                        QToolButton* sos = wnd->findChild<QToolButton*>("SosTB");
                        EXPECT_TRUE(sos->isVisible());
                        sos->click();
                        areaShown = wnd->findChild<QWidget*>("SosWidget")->isVisible();
                        CVQClickableLabel* label =
                            wnd->findChild<CVQClickableLabel*>("SosClickableLabel");
                        EXPECT_EQ(label->text(), Catalogue(0x602BE));
                        emit label->clicked(); // no rescue registered: the prompt stays
                    },
                    [&](COpenWnd* wnd) {
                        RegisterOpenPromptRescue(FakeRescue);
                        emit wnd->findChild<CVQClickableLabel*>("SosClickableLabel")->clicked();
                    }};
    const Outcome out = Ask(accesses, script);
    RegisterOpenPromptRescue(nullptr);
    EXPECT_TRUE(areaShown);
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.key, 0xB0000077u);
    GUID expected;
    memset(&expected, 0x77, sizeof expected);
    EXPECT_TRUE(SameId(out.id, expected));
    // First interval, then the restart after the refused rescue.
    std::vector<uint32_t> idle;
    for (uint32_t ms : g_seen)
        if (ms != 1000)
            idle.push_back(ms);
    EXPECT_EQ(idle, (std::vector<uint32_t>{580000, 580000}));
}

// The kind labels' tooltips list the accesses shown, each line made from the
// table's format with the access's label, which is shown as text even when
// it looks like markup.
TEST_F(OpenWndTest, AccessTipsListTheShownAccesses) {
    SKIP_WITHOUT_OPENSSL();
    KeyFile alice(dir_, "alice");
    ASSERT_TRUE(alice.ok);
    AccessList accesses(service_.get());
    accesses.AddPassword(L"<b>bob</b>", L"Correct horse 9!");
    accesses.AddPassword(L"admin", L"Correct horse 9!", 0x2); // not shown without 0x100
    accesses.AddCertificate(alice.der, L"Alice");
    Script script;
    QString tip;
    script.steps = {[&](COpenWnd* wnd) {
        tip = wnd->findChild<QLabel*>("LoginLabel")->toolTip();
        Script::Cancel()(wnd);
    }};
    EXPECT_EQ(Ask(accesses, script, 0x200).hr, E_CANCEL);
    EXPECT_TRUE(tip.contains(Catalogue(0x602A1))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(Catalogue(0x602A2).replace("%ls", "&lt;b&gt;bob&lt;/b&gt;")))
        << tip.toStdString();
    EXPECT_TRUE(tip.contains(Catalogue(0x602A3).replace("%ls", "Alice"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains("admin")) << tip.toStdString();
    EXPECT_FALSE(tip.contains("<b>bob")) << tip.toStdString();
}

// ===================================================================
// The idle close, on a shortened clock
// ===================================================================

std::vector<uint32_t> g_intervals;
// Intervals shortened 50 times: the warning balloon stays up 36 ms.
uint32_t Shortened(uint32_t ms) {
    g_intervals.push_back(ms);
    return ms / 50;
}

TEST_F(OpenWndTest, UntouchedPromptClosesAfterTwoBalloons) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    const struct {
        unsigned timeout;
        std::vector<uint32_t> intervals; // idle, idle, balloon, balloon
    } cases[] = {
        {10000, {10000, 18000, 10000, 1800}}, // raised to the 30000 floor
        {60000, {40000, 18000, 10000, 1800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        g_intervals.clear();
        openwnd::SetIntervalFunctionForTesting(Shortened);
        Script script;
        std::vector<bool> infoSeen, warningSeen;
        // The prompt stays untouched (the responder comes back every 500 ms):
        // the script only looks at the balloons.
        for (int i = 0; i < 20; ++i)
            script.steps.push_back([](COpenWnd*) {});
        QPointer<COpenWnd> shown;
        script.onEveryPrompt = [&](COpenWnd* wnd) { shown = wnd; };
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (shown.isNull())
                return;
            const QString info = Catalogue(0x602C0), warning = Catalogue(0x602C2);
            for (QWidget* top : QApplication::topLevelWidgets()) {
                QLabel* title = top->findChild<QLabel*>("TitleLabel");
                if (title == nullptr || !top->isVisible())
                    continue;
                if (title->text() == info)
                    infoSeen.push_back(true);
                if (title->text() == warning)
                    warningSeen.push_back(true);
            }
        });
        watch.start(5);
        const Outcome out = Ask(accesses, script, kBaseFlags, c.timeout);
        watch.stop();
        EXPECT_EQ(out.hr, E_VQ_VQUI_USER_TIMEOUT);
        EXPECT_EQ(out.key, 0u);
        EXPECT_FALSE(infoSeen.empty());
        EXPECT_FALSE(warningSeen.empty());
        // The token poll (1000 ms) runs beside the idle sequence.
        std::vector<uint32_t> idle;
        for (uint32_t ms : g_intervals)
            if (ms != 1000)
                idle.push_back(ms);
        EXPECT_EQ(idle, c.intervals);
    }
}

// ===================================================================
// Option bits and the prepared prompt
// ===================================================================

// Each switch sets its bit exactly when the settings layer reads it as on
// (DisablePasswordAccess is an alias of DisablePasswordAccessForVyn in the
// shipped table, DisableCspAccess is on by default); opening a container
// (kind 1) reads the container's own password switch. The recovery bits need
// both lists.
TEST_F(OpenWndTest, FlagsFromTheSettings) {
    EXPECT_EQ(GetOpenWndFlags(1) & 0x300u, 0x300u);
    // changed: the setting the test writes; read: the one the bit follows.
    const struct {
        uint32_t changed, read;
        uint32_t kind;
        uint32_t bit;
    } switches[] = {
        {kSettingDisablePasswordAccessForVyn, kSettingDisablePasswordAccessForVyn, 1, 0x1},
        {kSettingDisablePasswordAccessForVyn, kSettingDisablePasswordAccessForVyn, 2, 0x1},
        {kSettingDisablePasswordAccessForVyn, kSettingDisablePasswordAccess, 0, 0x1},
        {kSettingDisableKeyFileAccess, kSettingDisableKeyFileAccess, 0, 0x2},
        {kSettingDisableTokenAccess, kSettingDisableTokenAccess, 1, 0x4},
        {kSettingDisableCspAccess, kSettingDisableCspAccess, 1, 0x8},
    };
    for (const auto& s : switches) {
        settings_.Unfix(s.changed);
        bool seen[2] = {false, false};
        for (BOOL value : {TRUE, FALSE}) {
            SCOPED_TRACE(testing::Message() << s.changed << " = " << value);
            ASSERT_EQ(settings_.SetBool(s.changed, value), S_OK);
            const bool on = GetPolicyBool(s.read) != FALSE;
            seen[on] = true;
            EXPECT_EQ(GetOpenWndFlags(s.kind) & s.bit, on ? s.bit : 0u);
            EXPECT_EQ(GetOpenWndFlags(s.kind) & 0x300u, 0x300u);
        }
        EXPECT_TRUE(seen[0] && seen[1]) << s.read << " never changed";
        settings_.Remove(s.changed);
    }
    const uint32_t allow = kSettingRestrictAllowRecoveryAccess;
    const uint32_t show = kSettingRestrictShowRecoveryAccess;
    const uint32_t mandatory = kSettingRestrictShowMandatory;
    for (uint32_t list : {allow, show, mandatory})
        settings_.Unfix(list);
    const struct {
        const WCHAR *allow, *show, *mandatory;
        uint32_t bits;
    } lists[] = {
        {L"", L"*", L"", 0x0},
        {L"*", L"", L"", 0x400},
        {L"all", L"*", L"", 0x1400},
        {L"", L"", L"*", 0x8000},
    };
    for (const auto& l : lists) {
        ASSERT_EQ(settings_.SetString(allow, l.allow), S_OK);
        ASSERT_EQ(settings_.SetString(show, l.show), S_OK);
        ASSERT_EQ(settings_.SetString(mandatory, l.mandatory), S_OK);
        EXPECT_EQ(GetOpenWndFlags(1) & 0x9400u, l.bits) << l.bits;
    }
}

TEST_F(OpenWndTest, PreparedPromptNeverOffersRescue) {
    ComRef<iOpenWnd> prompt;
    unsigned flags = 0;
    ASSERT_EQ(PrepareOpenWnd(service_.get(), L"name", L"title", prompt.put(), &flags), S_OK);
    EXPECT_EQ(flags & 0x2000u, 0x2000u);
    EXPECT_EQ(flags & ~0x2000u, GetOpenWndFlags(0) & ~0x2000u);
    // The prompt object answers its own interface and the null id only.
    void* out = nullptr;
    EXPECT_EQ(prompt->QueryInterface(IID_iOpenWnd, &out), S_OK);
    static_cast<iOpenWnd*>(out)->Release();
    EXPECT_EQ(prompt->QueryInterface(IID_IVQCA2, &out), E_NOINTERFACE);
    // Requests before Init.
    ComRef<iOpenWnd> fresh;
    ASSERT_EQ(CreateOpenWnd(fresh.put()), S_OK);
    EXPECT_EQ(fresh->SetWndTexts(L"t", L"n", nullptr, nullptr, FALSE), E_UNEXPECTED);
    EXPECT_EQ(fresh->Init(service_.get(), OpenPromptDefaultTexts, 45, 0), E_INVALIDARG);
    EXPECT_EQ(CreateOpenWnd(nullptr), E_INVALIDARG);
    // The engine's face: its presentation, when given, names table and header.
    ComRef<iKfsOpenPrompt> engine;
    ASSERT_EQ(CreateKfsOpenPrompt(engine.put()), S_OK);
    const OpenPromptPresentation shortTable = {OpenPromptDefaultTexts, 45, 0};
    EXPECT_EQ(engine->Initialize(service_.get(), &shortTable), E_INVALIDARG);
    EXPECT_EQ(engine->SetTexts(L"t", L"n", nullptr, nullptr, FALSE), E_UNEXPECTED);
    EXPECT_EQ(engine->Initialize(service_.get(), nullptr), S_OK);
    EXPECT_EQ(engine->SetTexts(L"t", L"n", L"third", L"second", FALSE), S_OK);
    EXPECT_EQ(OpenWndReportAccess(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              E_NOTIMPL);
}

// ===================================================================
// The two loops
// ===================================================================

TEST_F(OpenWndTest, AccessFileLoopCancelledLeavesNoKey) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    ComRef<iCtlWrapping> wrapping;
    ASSERT_EQ(accesses.wrappings()->GetAt(1, wrapping.put()), S_OK);
    const uint32_t before = KeyCount();
    for (bool right : {false, true}) {
        Script script;
        script.steps = {right ? Script::Password("alice", "Correct horse 9!") : Script::Cancel()};
        ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
        ComRef<iOpenWnd> prompt;
        unsigned flags = 0;
        ASSERT_EQ(PrepareOpenWnd(service_.get(), L"access.kaf", L"Unlock", prompt.put(), &flags),
                  S_OK);
        KEY_HANDLE key = 0x1234;
        const HRESULT hr =
            PromptKeyForAccessFile(service_.get(), wrapping.p, 0, flags, prompt.p, nullptr, &key);
        if (!right) {
            EXPECT_EQ(hr, E_CANCEL);
            EXPECT_EQ(key, 0u);
            EXPECT_EQ(KeyCount(), before); // the temporary key went too
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(Holds(key));
            service_->ReleaseKey(key);
        }
    }
}

// A key file of another key: the prompt itself refuses it and stays open;
// the certificate's own key file ends the loop with its key.
TEST_F(OpenWndTest, CertificateLoopRefusesAnotherKey) {
    SKIP_WITHOUT_OPENSSL();
    KeyFile alice(dir_, "alice"), other(dir_, "other");
    ASSERT_TRUE(alice.ok && other.ok);
    Script script;
    script.steps = {Script::File(QString::fromStdString(other.pfx), "secret"),
                    Script::File(QString::fromStdString(alice.pfx), "secret")};
    ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
    vyntest::Counted der(alice.der);
    KEY_HANDLE key = 0;
    const HRESULT hr = PromptKeyForCertificateVia(
        service_.get(), der.get(), nullptr,
        [](IVQCA* service, iOpenWnd** prompt, unsigned* flags) {
            return PrepareOpenWnd(service, L"Alice", L"Prove your key", prompt, flags);
        },
        nullptr, &key);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(script.prompts, 2);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_TRUE(script.Shows(0, 0x602B2, 0x602E5));
    uint8_t id[16];
    ASSERT_EQ(service_->GetKeyGuid(key, id), S_OK);
    AccessList expected(service_.get());
    const GUID aliceId = expected.AddCertificate(alice.der, L"Alice");
    EXPECT_EQ(Id(id), Id(reinterpret_cast<const uint8_t*>(&aliceId)));
    service_->ReleaseKey(key);

    // A cancel ends the loop with the prompt's status.
    Script cancel;
    ModalResponder second([&](QWidget* modal) { cancel.Answer(modal); });
    ComRef<iOpenWnd> prompt;
    unsigned flags = 0;
    ASSERT_EQ(PrepareOpenWnd(service_.get(), L"Alice", L"Prove", prompt.put(), &flags), S_OK);
    key = 7;
    EXPECT_EQ(
        PromptKeyForCertificate(service_.get(), der.get(), nullptr, flags, prompt.p, nullptr, &key),
        E_CANCEL);
    EXPECT_EQ(key, 0u);
}

// ===================================================================
// Tokens
// ===================================================================

uint32_t Fast(uint32_t ms) {
    return ms / 100;
}

// A SoftHSM token "Alpha" (PIN 1234) with a key and its certificate, named to
// a service of its own through the "Tokens" setting.
class TokenTest : public OpenWndTest {
protected:
    void SetUp() override {
        OpenWndTest::SetUp();
        missing_ = hsm_.Missing();
        if (!missing_.empty())
            return;
        vyntest::SoftHsm::Key key;
        if (hsm_.InitToken("Alpha", "1234") == 0 ||
            !hsm_.ImportKey("Alpha", "1234", "alpha key", "a1", "/CN=Alpha", &key, 2048,
                            {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                             "keyUsage=digitalSignature,keyEncipherment"})) {
            missing_ = "the SoftHSM token could not be made";
            return;
        }
        const std::string der = widgetstest::ReadFile(key.certificateDer);
        certificate_.assign(der.begin(), der.end());
        settings_.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L"");
        tokens_.reset(new vyntest::CryptoService());
        ASSERT_EQ(tokens_->status(), S_OK);
        askService_ = tokens_->get();
    }
    void TearDown() override {
        askService_ = nullptr;
        tokens_.reset();
        OpenWndTest::TearDown();
    }
    vyntest::SoftHsm hsm_;
    std::string missing_;
    std::vector<uint8_t> certificate_;
    std::unique_ptr<vyntest::CryptoService> tokens_;
};

#define SKIP_WITHOUT_SOFTHSM()                                                                     \
    do {                                                                                           \
        if (!missing_.empty())                                                                     \
            GTEST_SKIP() << missing_;                                                              \
    } while (0)

// A wrong PIN shows box 21/22 and counts nothing; the right one opens with
// the token's key and remembers the token; once the token is logged in its
// key is found without a dialog (S_FALSE).
TEST_F(TokenTest, PinWrongThenRightThenLoggedIn) {
    SKIP_WITHOUT_SOFTHSM();
    AccessList accesses(askService_);
    accesses.AddPassword(L"bob", L"Correct horse 9!");
    const GUID alpha = accesses.AddCertificate(certificate_, L"Alpha");
    Script script;
    QStringList listed;
    script.steps = {[&](COpenWnd* wnd) {
                        QComboBox* tokens = wnd->findChild<QComboBox*>("TokenCB");
                        for (int i = 0; i < tokens->count(); ++i)
                            listed << tokens->itemText(i);
                        Script::Token("Alpha", "9999")(wnd);
                    },
                    Script::Token("Alpha", "9999"), Script::Token("Alpha", "1234")};
    const Outcome out = Ask(accesses, script);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_TRUE(SameId(out.id, alpha));
    EXPECT_TRUE(listed.contains("Alpha")) << listed.join(",").toStdString();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_TRUE(script.Shows(0, 0x602AE, 0x602AF));
    EXPECT_TRUE(script.Shows(1, 0x602AE, 0x602AF));
    EXPECT_EQ(LastKas(reinterpret_cast<const uint8_t*>(&alpha), openwnd::kLastKasCard), L"Alpha");

    // A second service of the process sees the token logged in (the login
    // belongs to the library, shared by both) and finds its key without a
    // dialog, while the first still holds its own.
    vyntest::CryptoService second;
    ASSERT_EQ(second.status(), S_OK);
    askService_ = second.get();
    Script again;
    const Outcome found = Ask(accesses, again);
    EXPECT_EQ(found.hr, S_FALSE);
    EXPECT_TRUE(SameId(found.id, alpha));
    EXPECT_EQ(again.prompts, 0);
    if (SUCCEEDED(found.hr))
        second->ReleaseKey(found.key);
    askService_ = tokens_->get();
    tokens_->get()->ReleaseKey(out.key);
}

// A token made with softhsm2-util while the prompt is open shows up in the
// token list through the polling.
TEST_F(TokenTest, TokenMadeWhileThePromptIsOpenAppears) {
    SKIP_WITHOUT_SOFTHSM();
    AccessList accesses(askService_);
    accesses.AddCertificate(certificate_, L"Alpha");
    openwnd::SetIntervalFunctionForTesting(Fast);
    Script script;
    bool appeared = false;
    QTimer watch;
    QPointer<COpenWnd> shown;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (shown.isNull() || appeared)
            return;
        QComboBox* tokens = shown->findChild<QComboBox*>("TokenCB");
        if (tokens->findText("Late") >= 0) {
            appeared = true;
            Script::Cancel()(shown);
        }
    });
    script.steps = {[&](COpenWnd* wnd) {
        shown = wnd;
        EXPECT_EQ(wnd->SelectedKind(), 3u);
        EXPECT_NE(hsm_.InitToken("Late", "1111"), 0u);
        // SoftHSM learns of a token another process made only when it is
        // initialised again, as a library learns of a token plugged in:
        // the service reloads its libraries (new slot ids for every token).
        EXPECT_EQ(askService_->ReloadTokens(), S_OK);
        watch.start(10);
    }};
    for (int i = 0; i < 20; ++i)
        script.steps.push_back([](COpenWnd*) {}); // the responder looks in again
    EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
    EXPECT_TRUE(appeared);
}

// ===================================================================
// The container engine asks through the prompt
// ===================================================================

// A container made by the handle API with bob's password access, opened by
// the handle API on a worker thread with the GUI form registered: the engine
// shows the prompt on the GUI thread under the container's name and header
// image 68, a wrong password is refused there, the right one opens.
TEST_F(OpenWndTest, ContainerOpensThroughThePromptOnAWorker) {
    ASSERT_EQ(InitContainerApi(), S_OK);
    struct Api {
        ~Api() { ReleaseContainerApi(); }
    } api;
    vyntest::ScriptedKfsUser user; // new containers get bob's password access
    user.addWrappings =
        vyntest::ScriptedKfsUser::GenerateKeyWithPassword(L"bob", L"Correct horse 9!");
    const std::string path = dir_.file("figures.vyn");
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(Wide(path).c_str(), 0, nullptr, &handle), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    RegisterGuiUserInteraction(); // over the scripted form: the real prompt from now on

    Script script;
    QString title;
    script.steps = {Script::Password("bob", "wrong"), [&](COpenWnd* wnd) {
                        title = wnd->windowTitle();
                        Script::Password("bob", "Correct horse 9!")(wnd);
                    }};
    ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
    HRESULT hr = E_FAIL;
    bool onWorker = false;
    OnWorker([&] {
        onWorker = !CVQQtGuiThreadSafeBase::OnGuiThread();
        hr = OpenContainerHandle(Wide(path).c_str(), kOpenInteractive | kOpenPromptAllowed, nullptr,
                                 nullptr, nullptr, nullptr, &handle);
    });
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(script.prompts, 2);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_TRUE(script.Shows(0, 0x602A6, 0x602A7));
    EXPECT_EQ(title, "Open figures.vyn");
    GUID opening = {}, bob = {};
    uint32_t administrator = 0;
    EXPECT_EQ(GetContainerOpeningAccess(handle, &opening, &administrator), S_OK);
    ASSERT_EQ(ComputeNameGuid(L"bob", reinterpret_cast<uint8_t*>(&bob)), S_OK);
    EXPECT_TRUE(SameId(opening, bob));
    EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// The prompt of the access pages (UnlockAccessFile on a worker with the GUI
// form registered): the access file's own heading above the accesses and its
// own header image, the file's name as the title; the typed password opens
// the file's key.
TEST_F(OpenWndTest, AnAccessFileOpensThroughItsOwnPrompt) {
    ComRef<iAccessFile> file;
    ComRef<iCtlWrappings> wrappings;
    ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
    ASSERT_EQ(file->Initialize(nullptr), S_OK);
    ASSERT_EQ(file->SetName(L"Team access"), S_OK);
    ASSERT_EQ(file->GenerateKeys(service_.get()), S_OK);
    ASSERT_EQ(file->GetWrappings(wrappings.out()), S_OK);
    ASSERT_EQ(AddPasswordAccess(service_.get(), wrappings.p, file->GetKeyPtr(), L"anne", 0,
                                L"Correct horse 9!", nullptr, 0, nullptr),
              S_OK);
    file->GetKeyPtr()->ReleaseKeyHandle(service_.get());
    vyntest::ScriptedKfsUser user;
    RegisterGuiUserInteraction(); // over the scripted form: the real prompt

    WCHAR* headerPath = nullptr;
    ASSERT_EQ(GetResourcePath(186, &headerPath), S_OK);
    const QImage expectedHeader(QString::fromWCharArray(headerPath));
    free(headerPath);
    ASSERT_FALSE(expectedHeader.isNull());
    Script script;
    QString heading, title;
    QImage header;
    script.steps = {[&](COpenWnd* wnd) {
        heading = wnd->findChild<QLabel*>("AccessKeyLabel")->text();
        title = wnd->windowTitle();
        auto* frame = wnd->findChild<QWidget*>("HeaderFrame");
        header = frame->palette().brush(frame->backgroundRole()).textureImage();
        Script::Password("anne", "Correct horse 9!")(wnd);
    }};
    ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
    HRESULT hr = E_FAIL;
    OnWorker([&] {
        hr = UnlockAccessFile(service_.get(), file.p, nullptr, nullptr, L"text", 0, 0, nullptr,
                              nullptr);
    });
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(script.prompts, 1);
    EXPECT_EQ(heading.toStdString(), Catalogue(0xD0004).toStdString());
    EXPECT_EQ(title, "Team access");
    EXPECT_EQ(header.convertToFormat(QImage::Format_ARGB32),
              expectedHeader.convertToFormat(QImage::Format_ARGB32));
    EXPECT_TRUE(file->GetKeyPtr()->HasKeyHandle());
    file->GetKeyPtr()->ReleaseKeyHandle(service_.get());
}

// ===================================================================
// Texts
// ===================================================================

// The relative luminance of an sRGB colour and the contrast ratio of two
// colours, as WCAG 2 defines them.
double Luminance(QRgb colour) {
    auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) +
           0.0722 * linear(qBlue(colour));
}

double ContrastRatio(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The heading that names the container is readable: its text colour, as the
// label paints it, stands out (ratio 4.5 at least) from every pixel of the
// header drawn under the text, for a short and a long (elided) name.
TEST_F(OpenWndTest, HeadingStandsOutFromItsBackground) {
    AccessList accesses(service_.get());
    accesses.AddPassword(L"alice", L"Correct horse 9!");
    for (const WCHAR* name :
         {L"Quarterly figures.vyn", L"The quarterly figures of the board, with every annex and the "
                                    L"auditors' notes of the year.vyn"}) {
        SCOPED_TRACE(QString::fromWCharArray(name).toStdString());
        askName_ = name;
        Script script;
        double lowest = 0;
        QString shown;
        script.steps = {[&](COpenWnd* wnd) {
            auto* header = wnd->findChild<QWidget*>("HeaderFrame");
            auto* label = wnd->findChild<QLabel*>("VynNameLabel");
            ASSERT_TRUE(header != nullptr && label != nullptr);
            shown = label->text();
            // The text's colour: the one pixel colour the label adds on a
            // transparent ground.
            QImage text(label->size(), QImage::Format_ARGB32);
            text.fill(Qt::transparent);
            label->render(&text, QPoint(), QRegion(), QWidget::DrawChildren);
            QRgb ink = 0;
            int opaque = 0;
            for (int y = 0; y < text.height(); ++y)
                for (int x = 0; x < text.width(); ++x)
                    if (qAlpha(text.pixel(x, y)) == 255 && ++opaque == 1)
                        ink = text.pixel(x, y);
            ASSERT_GT(opaque, 0) << "the label paints no text";
            // The ground: the header without the label, under the text's box,
            // as the window draws it.
            label->hide();
            const QImage ground =
                wnd->grab(QRect(header->mapTo(wnd, QPoint(0, 0)), header->size())).toImage();
            label->show();
            const QFontMetrics metrics(label->font());
            const int width = std::min(label->width(), metrics.horizontalAdvance(label->text()));
            const QRect box(label->x(), label->y() + (label->height() - metrics.height()) / 2,
                            width, metrics.height());
            lowest = 1e9;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    lowest = std::min(lowest, ContrastRatio(ink, ground.pixel(x, y)));
            Script::Press(wnd, QDialogButtonBox::Cancel);
        }};
        EXPECT_EQ(Ask(accesses, script).hr, E_CANCEL);
        EXPECT_FALSE(shown.isEmpty());
        EXPECT_GE(lowest, 4.5);
    }
}

// The default table's texts exist, and each printf-style one formats with the
// arguments its callers pass.
TEST_F(OpenWndTest, DefaultTextsExistAndFormat) {
    std::vector<uint32_t> ids(OpenPromptDefaultTexts, OpenPromptDefaultTexts + 46);
    for (uint32_t id :
         {0x60118u, 0x60119u, 0x60181u, 0x602C6u, 0x602B3u, 0x602B5u, 0x602B7u, 0x602B9u})
        ids.push_back(id);
    for (uint32_t id : ids) {
        const QString text = Catalogue(id);
        EXPECT_FALSE(text.startsWith("[RESID")) << std::hex << id;
        const int arguments = text.count('%');
        const bool formatted = id == 0x602A2 || id == 0x602A3 || id == 0x602C5 || id == 0x60181;
        EXPECT_EQ(arguments, formatted ? 1 : 0) << std::hex << id;
    }
    auto format = [](uint32_t id, auto argument) {
        WCHAR* text = FormatCatalogString(id, argument);
        const std::wstring out = text;
        FreeCatalogString(text);
        return out;
    };
    EXPECT_NE(format(0x602A2, L"alice").find(L"alice"), std::wstring::npos);
    EXPECT_NE(format(0x602A3, L"Alice <a@b>").find(L"Alice <a@b>"), std::wstring::npos);
    EXPECT_NE(format(0x602C5, L"Wrong password.").find(L"Wrong password."), std::wstring::npos);
    EXPECT_NE(format(0x60181, 0x807A0057u).find(L"807A0057"), std::wstring::npos);
}

// The images the prompt names are there and decode.
TEST_F(OpenWndTest, ImagesDecode) {
    for (int id : {68, 0xA5, 0xA6, 0xAD, 175, 182, 186, 187, 188}) {
        WCHAR* path = nullptr;
        ASSERT_EQ(GetResourcePath(id, &path), S_OK) << id;
        QPixmap image(QString::fromWCharArray(path));
        free(path);
        EXPECT_FALSE(image.isNull()) << id;
    }
}

} // namespace
