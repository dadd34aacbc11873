// The options dialog's personal access page on Qt's offscreen platform over
// the shipped forms and catalogue, with the real crypto service: what the page
// shows for the personal keys the personal-key layer stores (none, a password,
// a certificate made by openssl), the certificate shown on a click, and the
// create, change and re-initialise buttons around the personal-key wizard
// (the real wizard cancelled, and a stand-in that stores a key the way the
// wizard does, or fails).
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/OptionsDialog.h"
#include "app/internal/OptionsPages.h"
#include "config/product.h"
#include "config/settings.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "personal/PersonalKey.h"
#include "pki/certstoreresources.h"
#include "pki/certstoreroot.h"
#include "pki/certstoresetup.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/accessibility.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/modal_script.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/VQClickableLabel.h"
#include "wizards/WizAutoKey.h"
#include "wizards/WizReplaceAutoKey.h"

namespace {

using widgetstest::Wide;

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// What the wizard's stand-in was handed, and what it does.
struct WizardCall {
    uint32_t flags;
    bool hasService;
    QString introText;
};
std::vector<WizardCall> g_calls;
HRESULT g_wizardResult = S_OK;
std::wstring g_storeName; // a password key of that name is stored, when set

HRESULT StoreAsTheWizardDoes(IVQCA* service, const wchar_t* name) {
    KEY_HANDLE key = 0;
    HRESULT hr =
        service->OpenPasswordKey(name, L"Secret-1", 1, 0, nullptr, nullptr, 0, nullptr, &key);
    if (FAILED(hr))
        return hr;
    ComRef<iVQUserAccessKey> personal;
    hr = CreatePAK(nullptr, &personal.p);
    if (SUCCEEDED(hr)) {
        personal->Init();
        hr = personal->ReplaceKey(service, key, nullptr, 0, FALSE);
    }
    service->ReleaseKey(key);
    return hr;
}

HRESULT WizardStandIn(const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                      const WCHAR* introText) {
    EXPECT_EQ(key, nullptr);
    g_calls.push_back({settings->flags, service != nullptr,
                       introText ? QString::fromWCharArray(introText) : QString()});
    if (SUCCEEDED(g_wizardResult) && !g_storeName.empty())
        return StoreAsTheWizardDoes(service, g_storeName.c_str());
    return g_wizardResult;
}

// The change wizard's stand-in: stores a key as the wizard does and keeps
// the callback it was handed.
ChangePersonalAccessCallback g_changeCallback = nullptr;
HRESULT ChangeWizardStandIn(const VQUI_Settings* settings, IVQCA* service, KEY_HANDLE* key,
                            const VQUI_stChangePersonalAccessParams* params, WCHAR** keyFilePath) {
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(keyFilePath, nullptr);
    g_calls.push_back({settings->flags, service != nullptr, QString()});
    g_changeCallback = params != nullptr ? params->callback : nullptr;
    if (SUCCEEDED(g_wizardResult) && !g_storeName.empty())
        return StoreAsTheWizardDoes(service, g_storeName.c_str());
    return g_wizardResult;
}

class PersonalAccessPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.Unfix(kSettingAllowPersonalKeyMode), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE), S_OK);
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        ASSERT_EQ(service_.status(), S_OK);
        catalogue_ =
            std::make_unique<widgetstest::CatalogueOver>(vyntest::SourceDir() + "/resources");
        g_calls.clear();
        g_wizardResult = S_OK;
        g_storeName.clear();
        responder_ = std::make_unique<vyntest::ModalResponder>([this](QWidget* modal) {
            if (qobject_cast<COptionsDialog*>(modal) != nullptr)
                return;
            QString texts;
            for (QLabel* label : modal->findChildren<QLabel*>())
                texts += label->text() + QLatin1Char('\n');
            seen_.push_back({modal->metaObject()->className(), modal->windowTitle(), texts});
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                QAbstractButton* button = box->button(boxAnswer_);
                (button != nullptr ? button : box->buttons().value(0))->click();
                return;
            }
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        });
    }
    void TearDown() override {
        responder_.reset();
        SetPersonalKeyWizardForTesting(nullptr);
        SetChangeAccessWizardForTesting(nullptr);
        dialog_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ReleaseContainerCryptoService();
        catalogue_.reset();
    }

    // The dialog with the personal access page, shown but not run.
    CPersonalAccessPage* Page() {
        iOptionsDialog* dialog = nullptr;
        EXPECT_EQ(CreateOptionsDialog(&dialog), S_OK);
        dialog_.reset(dialog);
        EXPECT_EQ(dialog->Init(nullptr), S_OK);
        EXPECT_EQ(dialog->AddPersonalAccessPage(), S_OK);
        auto* widget = dynamic_cast<COptionsDialog*>(dialog);
        EXPECT_EQ(widget->windowTitle(), Text(0x11013A));
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget));
        return widget->GetPersonalAccessPage();
    }

    // Which of the three displays the page shows, and its texts.
    struct Shown {
        std::string display; // "none", "password", "certificate" or "mixed"
        QString label;       // the identity or certificate label's text
        QString info;
        QString reinit;
    };
    static Shown Display(CPersonalAccessPage* page) {
        auto shown = [page](const char* name) {
            auto* label = page->findChild<QLabel*>(QLatin1String(name));
            EXPECT_NE(label, nullptr) << name;
            return label != nullptr && !label->isHidden();
        };
        const bool noAccess =
            shown("LabelIntroNoAccess") && !shown("LabelIntro") && !shown("LabelInfo") &&
            !shown("IconAccessLabel") && !page->GetCreateButton()->isHidden() &&
            page->GetChangeButton()->isHidden() && page->GetReinitButton()->isHidden();
        const bool access =
            !shown("LabelIntroNoAccess") && shown("LabelIntro") && shown("LabelInfo") &&
            shown("IconAccessLabel") && page->GetCreateButton()->isHidden() &&
            !page->GetChangeButton()->isHidden() && !page->GetReinitButton()->isHidden();
        const bool identity = !page->GetIdentityLabel()->isHidden();
        const bool certificate = !page->GetCertificateLabel()->isHidden();
        Shown result;
        if (noAccess && !identity && !certificate)
            result.display = "none";
        else if (access && identity && !certificate)
            result.display = "password";
        else if (access && !identity && certificate)
            result.display = "certificate";
        else
            result.display = "mixed";
        result.label = identity      ? page->GetIdentityLabel()->text()
                       : certificate ? page->GetCertificateLabel()->text()
                                     : QString();
        result.info = page->findChild<QLabel*>(QStringLiteral("LabelInfo"))->text();
        result.reinit = page->GetReinitButton()->text();
        return result;
    }

    // The label the personal-key layer gives the stored key.
    static QString StoredLabel() {
        ComRef<iVQUserAccessKey> key;
        EXPECT_EQ(CreatePAK(nullptr, &key.p), S_OK);
        key->Init();
        CountedString name = nullptr;
        EXPECT_EQ(key->GetKeyIdentity(&name, nullptr), S_OK);
        const QString label =
            QString::fromWCharArray(name, static_cast<int>(CountedStringLen(name)));
        CountedStringFree(name);
        return label;
    }

    // A certificate personal key: an RSA key and certificate made by openssl
    // in a PKCS #12 file (password "pw"), stored by the personal-key layer.
    // Returns the certificate's DER bytes (empty when openssl failed).
    std::string StoreCertificateKey(const std::string& subject) {
        const vyntest::Bytes der = vyntest::MakeSelfSignedCertificate(
            certs_, "alice", subject,
            {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
             "keyUsage=critical,keyEncipherment,digitalSignature"});
        if (der.empty())
            return std::string();
        const std::string pfx = certs_.file("alice.p12");
        if (vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in",
                                 certs_.file("alice.der"), "-out", certs_.file("alice.pem")})
                    .exitCode != 0 ||
            vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                 certs_.file("alice.key"), "-in", certs_.file("alice.pem"), "-name",
                                 "alice", "-passout", "pass:pw", "-out", pfx})
                    .exitCode != 0)
            return std::string();
        KEY_HANDLE* handles = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(service_->LoadKeyFile(Wide(pfx).c_str(), L"pw", &handles, &count), S_OK);
        if (count != 1)
            return std::string();
        const KEY_HANDLE handle = handles[0];
        free(handles);
        ComRef<iVQUserAccessKey> key;
        EXPECT_EQ(CreatePAK(nullptr, &key.p), S_OK);
        key->Init();
        EXPECT_EQ(key->ReplaceKey(service_.get(), handle, nullptr, 0, FALSE), S_OK);
        service_->ReleaseKey(handle);
        return std::string(der.begin(), der.end());
    }

    struct Released {
        void operator()(iOptionsDialog* d) const { d->Release(); }
    };
    struct Seen {
        std::string className;
        QString title;
        QString texts; // of its labels
    };

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    vyntest::TempDir certs_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    std::unique_ptr<vyntest::ModalResponder> responder_;
    std::unique_ptr<iOptionsDialog, Released> dialog_;
    std::vector<Seen> seen_;
    QMessageBox::StandardButton boxAnswer_ = QMessageBox::Ok;
};

// ---- What the page shows ----

// Each display of the page, and in each a screen reader finds every field and
// button of the dialog named and no description in markup.
TEST_F(PersonalAccessPageTest, ThePageShowsTheStoredPersonalKey) {
    ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
    const struct {
        const char* what;
        std::function<void()> store;
        Shown expected; // label filled from the personal-key layer when not "none"
    } cases[] = {
        {"no personal key", [] {}, {"none", QString(), QString(), QString()}},
        {"a password",
         [this] { ASSERT_EQ(StoreAsTheWizardDoes(service_.get(), L"carol <c&d>"), S_OK); },
         {"password", QString(), Text(0x110139), Text(0x11013C)}},
        {"a certificate",
         [this] { ASSERT_FALSE(StoreCertificateKey("/CN=Alice Example").empty()); },
         {"certificate", QString(), Text(0x110138), Text(0x11013D)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.store();
        CPersonalAccessPage* page = Page();
        ASSERT_NE(page, nullptr);
        const Shown shown = Display(page);
        EXPECT_EQ(shown.display, c.expected.display);
        EXPECT_EQ(vyntest::UnreadableWidgets(page->window()), std::vector<std::string>{});
        if (c.expected.display == "none") {
            EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("LabelIntroNoAccess"))->text(),
                      Text(0x110136));
            EXPECT_EQ(page->GetCreateButton()->text(), Text(0x110131));
            continue;
        }
        // The icon of the kind, drawn from the resource folder.
        EXPECT_FALSE(page->findChild<QLabel*>(QStringLiteral("IconAccessLabel"))
                         ->pixmap(Qt::ReturnByValue)
                         .isNull());
        EXPECT_EQ(shown.label, StoredLabel());
        EXPECT_FALSE(shown.label.isEmpty());
        EXPECT_EQ(shown.info, c.expected.info);
        EXPECT_EQ(shown.reinit, c.expected.reinit);
        EXPECT_EQ(page->GetChangeButton()->text(), Text(0x110134));
        EXPECT_EQ(page->GetIdentityLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(page->GetCertificateLabel()->textFormat(), Qt::PlainText);
    }
}

TEST_F(PersonalAccessPageTest, ACertificateIsShownWhenItsLabelIsClicked) {
    ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
    ASSERT_FALSE(StoreCertificateKey("/CN=Alice Example").empty());
    CPersonalAccessPage* page = Page();
    ASSERT_EQ(Display(page).display, "certificate");
    QTest::mouseClick(page->GetCertificateLabel(), Qt::LeftButton);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].className, "CCertPropertiesDlg");
    // The certificate openssl made, not another.
    EXPECT_TRUE(seen_[0].texts.contains(QStringLiteral("Alice Example")))
        << seen_[0].texts.toStdString();
}

// ---- The wizard behind the buttons ----

TEST_F(PersonalAccessPageTest, CancellingTheRealWizardChangesNothing) {
    CPersonalAccessPage* page = Page();
    ASSERT_EQ(Display(page).display, "none");
    QTest::mouseClick(page->GetCreateButton(), Qt::LeftButton);
    // The wizard came up and was cancelled: no message, the same display.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].className, "QWizard");
    EXPECT_EQ(seen_[0].title, Text(kWizAutoKeyTitle));
    EXPECT_EQ(Display(page).display, "none");
}

TEST_F(PersonalAccessPageTest, TheButtonsRunTheWizardAndShowTheNewState) {
    SetPersonalKeyWizardForTesting(WizardStandIn);
    SetChangeAccessWizardForTesting(ChangeWizardStandIn);
    g_changeCallback = nullptr;
    CPersonalAccessPage* page = Page();
    ASSERT_EQ(Display(page).display, "none");

    // Create: the wizard gets the page's service, the application's title and
    // may prompt; the page then shows the stored key.
    g_storeName = L"dave";
    QTest::mouseClick(page->GetCreateButton(), Qt::LeftButton);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(g_calls[0].hasService);
    EXPECT_EQ(g_calls[0].flags, 6u);
    EXPECT_EQ(g_calls[0].introText, Text(GetAppTitleTextId()));
    EXPECT_EQ(Display(page).display, "password");
    EXPECT_EQ(Display(page).label, "dave");
    EXPECT_TRUE(seen_.empty());

    // Change: the change wizard runs without flags, with the re-wrapping of
    // the certificate store as its callback; the key it stores replaces the
    // shown one.
    g_storeName = L"erin";
    QTest::mouseClick(page->GetChangeButton(), Qt::LeftButton);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].flags, 0u);
    EXPECT_TRUE(g_calls[1].hasService);
    EXPECT_EQ(g_changeCallback, RewrapSafeStoreCallback);
    EXPECT_EQ(Display(page).label, "erin");

    // Re-initialise asks first: Cancel runs nothing, OK runs the wizard.
    boxAnswer_ = QMessageBox::Cancel;
    g_storeName = L"frank";
    QTest::mouseClick(page->GetReinitButton(), Qt::LeftButton);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].title, Text(0x11013E));
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(Display(page).label, "erin");
    boxAnswer_ = QMessageBox::Ok;
    QTest::mouseClick(page->GetReinitButton(), Qt::LeftButton);
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(Display(page).label, "frank");
}

TEST_F(PersonalAccessPageTest, AWizardFailureIsToldUnlessCancelled) {
    SetPersonalKeyWizardForTesting(WizardStandIn);
    const struct {
        HRESULT result;
        size_t boxes;
    } cases[] = {
        {E_CANCEL, 0},
        {E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED, 1},
        {E_OUTOFMEMORY, 1},
    };
    CPersonalAccessPage* page = Page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        seen_.clear();
        g_wizardResult = c.result;
        QTest::mouseClick(page->GetCreateButton(), Qt::LeftButton);
        ASSERT_EQ(seen_.size(), c.boxes);
        if (c.boxes != 0) {
            EXPECT_EQ(seen_[0].className, "CMessageBox");
            EXPECT_EQ(seen_[0].title, Text(0x11013A));
        }
        EXPECT_EQ(Display(page).display, "none");
    }
}

// ---- The change button with the real change wizard ----

// A password personal key, the system started with the real personal access
// (new containers get the personal key's access) and the certificate-store
// root with its container-backed "safe" store, made while the old password
// was at hand.
class ChangeButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.Unfix(kSettingAllowPersonalKeyMode), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE), S_OK);
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        catalogue_ =
            std::make_unique<widgetstest::CatalogueOver>(vyntest::SourceDir() + "/resources");
        VynStartOptions options = vyntest::StartedVyn::TestOptions();
        options.personalServices = &realPersonal_;
        started_.reset(new vyntest::StartedVyn(options));
        ASSERT_EQ(started_->status(), S_OK);
        ASSERT_EQ(AcquireContainerCryptoService(service_.out()), S_OK);
        ASSERT_EQ(InitCertStoreRoot(Wide(dir_.path()).c_str(), L"x"), S_OK);
        rootSet_ = true;

        const KEY_HANDLE old = PasswordKey(L"Old-Secret-1");
        ComRef<iVQUserAccessKey> personal;
        ASSERT_EQ(CreatePAK(nullptr, &personal.p), S_OK);
        personal->Init();
        ASSERT_EQ(personal->ReplaceKey(service_.get(), old, nullptr, 0, FALSE), S_OK);
        ComRef<iCertStoreResources> resources;
        ASSERT_EQ(CreateCertStoreResources(resources.put()), S_OK);
        ASSERT_EQ(resources->Init(kCertStoreKindContainer), S_OK);
        ASSERT_EQ(CreateWorkingSafeStore(resources.p), S_OK);
        ASSERT_EQ(resources->CloseStore(), S_OK);
        service_->ReleaseKey(old);
        safe_ = dir_.file("certstores/safe");
        ASSERT_EQ(OpensSafe(L"Old-Secret-1"), S_OK);
    }
    void TearDown() override {
        dialog_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (rootSet_)
            FreeCertStoreRoot();
        service_.reset();
        ReleaseContainerCryptoService();
        started_.reset();
        catalogue_.reset();
    }
    KEY_HANDLE PasswordKey(const WCHAR* password) {
        KEY_HANDLE key = 0;
        EXPECT_EQ(
            service_->OpenPasswordKey(L"carol", password, 1, 0, nullptr, nullptr, 0, nullptr, &key),
            S_OK);
        return key;
    }
    HRESULT OpensSafe(const WCHAR* password) {
        ContainerHandle handle = nullptr;
        HRESULT hr = OpenContainerHandle(Wide(safe_).c_str(), kOpenWithPassword, L"carol", password,
                                         nullptr, nullptr, &handle);
        if (SUCCEEDED(hr))
            CloseContainerHandle(handle, nullptr, nullptr);
        return hr;
    }
    CPersonalAccessPage* Page() {
        iOptionsDialog* dialog = nullptr;
        EXPECT_EQ(CreateOptionsDialog(&dialog), S_OK);
        dialog_.reset(dialog);
        EXPECT_EQ(dialog->Init(nullptr), S_OK);
        EXPECT_EQ(dialog->AddPersonalAccessPage(), S_OK);
        auto* widget = dynamic_cast<COptionsDialog*>(dialog);
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget));
        return widget->GetPersonalAccessPage();
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    KfsPersonalServices realPersonal_ = {};
    std::unique_ptr<vyntest::StartedVyn> started_;
    ComRef<IVQCA> service_;
    bool rootSet_ = false;
    std::string safe_;
    struct Released {
        void operator()(iOptionsDialog* d) const { d->Release(); }
    };
    std::unique_ptr<iOptionsDialog, Released> dialog_;
};

// The user changes his password with the change wizard (the replacement
// page, since the current access is a password); Finish changes the
// personal key, and the page's callback wraps the "safe" store again: it
// opens with the new password and no longer with the old one, and the page
// shows the key.
TEST_F(ChangeButtonTest, ChangedPasswordRewrapsTheSafeStore) {
    CPersonalAccessPage* page = Page();
    std::vector<int> pages;
    vyntest::ModalScript script;
    script.steps.push_back(
        {"QWizard", [&](QWidget* modal) {
             auto* w = qobject_cast<QWizard*>(modal);
             auto child = [w](const char* name) {
                 return w->currentPage()->findChild<QLineEdit*>(QString::fromLatin1(name));
             };
             pages.push_back(w->currentId());
             w->next();
             pages.push_back(w->currentId());
             if (auto* password =
                     w->currentPage()->findChild<QAbstractButton*>(QStringLiteral("PasswordRB")))
                 password->click();
             w->next();
             pages.push_back(w->currentId());
             if (w->currentId() == 206) {
                 QTest::keyClicks(child("OldPwdLE"), "Old-Secret-1");
                 QTest::keyClicks(child("NewPwdLE1"), "Tr0ub4dor&3-Horse-Staple");
                 QTest::keyClicks(child("NewPwdLE2"), "Tr0ub4dor&3-Horse-Staple");
                 w->next();
             }
             pages.push_back(w->currentId());
             if (w->currentId() == 601) {
                 w->button(QWizard::FinishButton)->click();
                 w->button(QWizard::FinishButton)->click();
             } else {
                 w->reject();
             }
         }});
    QTest::mouseClick(page->GetChangeButton(), Qt::LeftButton);
    EXPECT_EQ(pages, (std::vector<int>{200, 201, 206, 601}));
    // No message box: the change and the re-wrapping went through.
    ASSERT_FALSE(script.windows.empty());
    EXPECT_EQ(script.windows.front(), "QWizard");
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_EQ(OpensSafe(L"Tr0ub4dor&3-Horse-Staple"), S_OK);
    EXPECT_TRUE(FAILED(OpensSafe(L"Old-Secret-1")));
    ComRef<iVQUserAccessKey> personal;
    ASSERT_EQ(CreatePAK(nullptr, &personal.p), S_OK);
    ASSERT_EQ(personal->Init(), S_OK);
    KEY_HANDLE key = 0;
    EXPECT_EQ(
        personal->OpenWithPassword(service_.get(), L"Tr0ub4dor&3-Horse-Staple", nullptr, 0, &key),
        S_OK);
    if (key != 0)
        service_->ReleaseKey(key);
    EXPECT_TRUE(
        FAILED(personal->OpenWithPassword(service_.get(), L"Old-Secret-1", nullptr, 0, &key)));
    EXPECT_EQ(page->GetIdentityLabel()->text(), QStringLiteral("carol"));
}

} // namespace
