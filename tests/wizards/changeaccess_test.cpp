// The change-personal-access wizard end to end on the real crypto service,
// the real personal access file and a SoftHSM token made by softhsm2-util
// (keys by openssl): a password access replaced by a token key and a token
// access replaced by a password, the personal access file read back through
// the access-file loader and opened with the new key but no longer with the
// old one, Finish pressed twice changing once, what the last page shows, a
// certificate proposed by the search for the user's certificate in a private
// slapd (its key in a PKCS #12 file made by openssl), and the process-wide
// re-wrap flag.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QWizard>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "accessui/UserCertFinder.h"
#include "config/settings.h"
#include "personal/PersonalAccessFile.h"
#include "personal/RewrapFlag.h"
#include "pki/certstoreroot.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/net/ldap_world.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/modal_script.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/slapd.h"
#include "tests/support/softhsm.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tests/widgets/gui_fixture.h"
#include "tests/wizards/wizard_fixture.h"
#include "wizards/WPgChangeAutoKey.h"
#include "wizards/WizReplaceAutoKey.h"

using widgetstest::Wide;
using wizardtest::ChildOf;
using wizardtest::Click;
using wizardtest::ExpectReadable;
using wizardtest::kEndCertificate;

namespace {

const char kPin[] = "1234";
const WCHAR kLogin[] = L"carol";
const WCHAR kOldPassword[] = L"Old-Secret-1";
const WCHAR kNewPassword[] = L"Tr0ub4dor&3-Horse-Staple";

QString LabelText(QWizard* wizard, const char* name) {
    auto* label = ChildOf<QLabel>(wizard, name);
    return label != nullptr ? label->text() : QString();
}

QString CatalogueText(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// What the callback was told.
struct CallbackLog {
    int calls = 0;
    GUID oldId{}, newId{};
    KEY_HANDLE key = 0;
};

HRESULT RecordChange(void* context, uint32_t customFinalPage, IVQCA*, const GUID* oldId,
                     const GUID* newId, KEY_HANDLE key, uint64_t, uintptr_t reserved) {
    auto* log = static_cast<CallbackLog*>(context);
    EXPECT_EQ(customFinalPage, 0u);
    EXPECT_EQ(reserved, 0u);
    ++log->calls;
    log->oldId = *oldId;
    log->newId = *newId;
    log->key = key;
    return S_OK;
}

// The user's personal access file (the personal access file switched on),
// a SoftHSM token "Alpha" with one key and its certificate named through the
// "Tokens" setting, the system started with the real personal access and
// the scripted prompt, and a crypto service.
class ChangeAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (withToken_)
            missing_ = hsm_.Missing();
        if (!missing_.empty())
            return;
        wizardtest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index : {kSettingDisableCertChainControl, kSettingDisablePersonalAccessFile,
                               kSettingPBxIterationCount})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, TRUE), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisablePersonalAccessFile, FALSE), S_OK);
        ASSERT_EQ(settings_.SetDword(kSettingPBxIterationCount, 1000), S_OK);
        // The personal access file "carol.kaf", its backups and the shared
        // folder inside the test's directory.
        for (uint32_t index :
             {kSettingDisallowPersonalAccessFileCreation, kSettingPersonalAccessFileName,
              kSettingPersonalBackupLocation, kSettingAccessFilesLocation})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisallowPersonalAccessFileCreation, FALSE), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileName, L"OTHER=carol"), S_OK);
        ASSERT_EQ(
            settings_.SetString(kSettingPersonalBackupLocation, Wide(dir_.file("backup")).c_str()),
            S_OK);
        ASSERT_EQ(
            settings_.SetString(kSettingAccessFilesLocation, Wide(dir_.file("shared")).c_str()),
            S_OK);
        if (withToken_) {
            ASSERT_EQ(
                settings_.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L""),
                S_OK);
            ASSERT_NE(hsm_.InitToken("Alpha", kPin), 0u);
            ASSERT_TRUE(hsm_.ImportKey("Alpha", kPin, "Alpha One", "10", "/CN=Alpha One", &key_,
                                       1024, kEndCertificate));
        }
        ASSERT_TRUE(wizardtest::StartWithPersonal(&realPersonal_, &started_, &service_));
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
    }
    void TearDown() override {
        catalogue_.reset();
        service_.reset();
        started_.reset();
    }
    IVQCA* service() const { return service_->get(); }
    vyntest::ScriptedKfsUser& user() { return started_->user(); }

    uint64_t TokenSlot() {
        TokenListRecord* tokens = nullptr;
        uint32_t count = 0;
        uint64_t id = 0;
        if (SUCCEEDED(service()->EnumTokens(&tokens, &count)))
            for (uint32_t i = 0; i < count; ++i)
                if (tokens[i].label != nullptr && std::wstring(L"Alpha") == tokens[i].label)
                    id = tokens[i].slotId;
        FreeTokenInfoArray(tokens, count);
        return id;
    }
    KEY_HANDLE PasswordKey(const WCHAR* password) {
        KEY_HANDLE key = 0;
        EXPECT_EQ(
            service()->OpenPasswordKey(kLogin, password, 1, 0, nullptr, nullptr, 0, nullptr, &key),
            S_OK);
        return key;
    }
    // A fresh handle of the token's key (the token logged in).
    KEY_HANDLE TokenKey() {
        const uint64_t slot = TokenSlot();
        EXPECT_NE(slot, 0u);
        service()->LoginToken(slot, Wide(kPin).c_str()); // a second login is refused
        KEY_HANDLE* handles = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(service()->LoadTokenKeys(slot, &handles, &count), S_OK);
        KEY_HANDLE key = count > 0 ? handles[0] : 0;
        for (uint32_t i = 1; i < count; ++i)
            service()->ReleaseKey(handles[i]);
        free(handles);
        return key;
    }
    // The personal access file for the key, at its default place.
    void CreatePersonalFile(KEY_HANDLE key) {
        CountedString path = nullptr;
        ASSERT_EQ(CreatePersonalAccessFile(service(), nullptr, key, 0, &path, nullptr), S_OK);
        path_ = std::wstring(path, CountedStringLen(path));
        CountedStringFree(path);
        ComRef<iVQUserAccess> access;
        ASSERT_EQ(CreateUserAccess(access.out()), S_OK);
        ASSERT_EQ(access->Init(), S_OK);
        ASSERT_EQ(access->GetKeyIdentity(nullptr, &fileAccessId_), S_OK);
    }
    // The prompt that opens the personal access file answers with the key.
    void ScriptPrompt(KEY_HANDLE key) {
        user().promptAccess = fileAccessId_;
        user().promptKey = key;
        user().promptResult = S_OK;
        user().prompts.clear();
    }

    // The personal access file as the access-file loader finds it, opened
    // with a password or the token's PIN.
    enum class Means { kOldPassword, kNewPassword, kToken, kKeyFile };
    HRESULT OpensWith(Means means) {
        ComRef<iAccessFile> file;
        CountedString found = nullptr;
        HRESULT hr = LoadAccessFileFromLocation(path_.c_str(), nullptr, 0, nullptr, nullptr,
                                                &file.p, &found, kAfSourceNone);
        CountedStringFree(found);
        if (FAILED(hr))
            return hr;
        ComRef<iCtlWrappings> wrappings;
        hr = file.p->GetWrappings(&wrappings.p);
        if (FAILED(hr))
            return hr;
        KEY_HANDLE opened = 0;
        if (means == Means::kToken)
            hr = UnwrapContainerKeyWithToken(service(), wrappings.p, file.p->GetKeyPtr(),
                                             TokenSlot(), Wide(kPin).c_str(), kUnwrapTestOnly,
                                             &opened);
        else if (means == Means::kKeyFile)
            hr = UnwrapContainerKeyWithKeyFile(service(), wrappings.p, file.p->GetKeyPtr(),
                                               Wide(keyFile_).c_str(), L"pw", nullptr,
                                               kUnwrapTestOnly, &opened);
        else
            hr = UnwrapContainerKeyWithPassword(service(), wrappings.p, file.p->GetKeyPtr(), kLogin,
                                                means == Means::kOldPassword ? kOldPassword
                                                                             : kNewPassword,
                                                nullptr, kUnwrapTestOnly, &opened);
        if (opened != 0)
            service()->ReleaseKey(opened);
        return hr;
    }

    bool withToken_ = true;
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
    std::wstring path_;
    GUID fileAccessId_{};
    std::string keyFile_; // a PKCS #12 file, password "pw"
};

#define SKIP_WITHOUT_SOFTHSM()                                                                     \
    do {                                                                                           \
        if (!missing_.empty())                                                                     \
            GTEST_SKIP() << missing_;                                                              \
    } while (0)

// What the user saw and did in one run.
struct Walk {
    std::vector<int> pages;
    QString oldLabel, newLabel, newExpiration, informative, finishText;
    bool oldExpirationShown = true, newExpirationShown = false;
    bool doneAfterFirst = false, openAfterFirst = false;
    QString doneText;
};

// On page 601: remembers what it shows, checks that a screen reader reads it,
// presses Finish (the change), then Finish again (the close).
void FinishTwice(QWizard* w, Walk* walk) {
    walk->pages.push_back(w->currentId());
    if (w->currentId() != 601) {
        Click(w, QWizard::CancelButton);
        return;
    }
    walk->oldLabel = LabelText(w, "OldAccessLabel");
    walk->newLabel = LabelText(w, "NewAccessLabel");
    walk->newExpiration = LabelText(w, "NewAccessExpiration");
    if (auto* label = ChildOf<QLabel>(w, "OldAccessExpiration"))
        walk->oldExpirationShown = label->isVisibleTo(w);
    if (auto* label = ChildOf<QLabel>(w, "NewAccessExpiration"))
        walk->newExpirationShown = label->isVisibleTo(w);
    walk->informative = LabelText(w, "InformativeLabel");
    ExpectReadable(w);
    Click(w, QWizard::FinishButton);
    walk->openAfterFirst = w->isVisible();
    auto* page = dynamic_cast<CWPgChangeAutoKeyImpl*>(w->currentPage());
    walk->doneAfterFirst = page != nullptr && page->Done() != 0;
    walk->doneText = LabelText(w, "InformativeLabel");
    walk->finishText = w->button(QWizard::FinishButton)->text();
    Click(w, QWizard::FinishButton);
}

// A password access replaced by the token's key: 200, the kind page, the
// token page, the last page. The old password (the prompt's key) opens the
// file for the change; afterwards the file that the loader finds opens
// with the token and no longer with the password.
TEST_F(ChangeAccessTest, PasswordToTokenKey) {
    SKIP_WITHOUT_SOFTHSM();
    const KEY_HANDLE old = PasswordKey(kOldPassword);
    CreatePersonalFile(old);
    ScriptPrompt(old); // the prompt's key goes to the personal access file
    ASSERT_EQ(OpensWith(Means::kOldPassword), S_OK);

    Walk walk;
    vyntest::ModalScript script;
    script.steps.push_back(
        {"QWizard", [&](QWidget* modal) {
             auto* w = qobject_cast<QWizard*>(modal);
             walk.pages.push_back(w->currentId());
             Click(w, QWizard::NextButton);
             walk.pages.push_back(w->currentId());
             if (auto* token = ChildOf<QRadioButton>(w, "TokenRB"))
                 token->click();
             Click(w, QWizard::NextButton);
             walk.pages.push_back(w->currentId());
             QComboBox* tokens = ChildOf<QComboBox>(w, "TokenCB");
             if (tokens != nullptr &&
                 QTest::qWaitFor(
                     [&] { return tokens->findText("Alpha (", Qt::MatchStartsWith) >= 0; },
                     10000)) {
                 tokens->setCurrentIndex(tokens->findText("Alpha (", Qt::MatchStartsWith));
                 QTest::keyClicks(ChildOf<QLineEdit>(w, "PinLE"), QString::fromLatin1(kPin));
                 Click(w, QWizard::NextButton);
             }
             FinishTwice(w, &walk);
         }});
    CallbackLog log;
    VQUI_stChangePersonalAccessParams params = {};
    params.callback = RecordChange;
    params.callbackContext = &log;
    KEY_HANDLE key = 0;
    WCHAR* keyFilePath = nullptr;
    ASSERT_EQ(ShowWizReplaceAutoKey(nullptr, service(), &key, &params, &keyFilePath), S_OK);
    EXPECT_EQ(walk.pages, (std::vector<int>{200, 201, 204, 601}));

    // The last page: the password on the old side, the certificate's holder
    // and end of validity on the new; the first Finish changes and stays.
    EXPECT_EQ(walk.oldLabel, QString::fromWCharArray(kLogin));
    EXPECT_FALSE(walk.oldExpirationShown);
    EXPECT_EQ(walk.newLabel, QStringLiteral("Alpha One"));
    EXPECT_TRUE(walk.newExpirationShown);
    EXPECT_FALSE(walk.newExpiration.isEmpty());
    EXPECT_EQ(walk.informative, CatalogueText(kWPgChangeAutoKeyInformative));
    EXPECT_TRUE(walk.openAfterFirst);
    EXPECT_TRUE(walk.doneAfterFirst);
    EXPECT_EQ(walk.doneText, CatalogueText(kWPgChangeAutoKeyDone));
    EXPECT_EQ(walk.finishText, CatalogueText(kWPgChangeAutoKeyFinish));

    // Changed once: one prompt, one callback, with the ids of both accesses.
    EXPECT_EQ(user().prompts.size(), 1u);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(memcmp(&log.oldId, &fileAccessId_, sizeof(GUID)), 0);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(log.key, key);
    KeyInfoRecord info{};
    ASSERT_EQ(service()->GetKeyInfo(key, &info), S_OK);
    EXPECT_EQ(info.kind, kAccessKindCertificate);
    EXPECT_EQ(memcmp(&log.newId, info.keyId, sizeof(GUID)), 0);
    ClearKeyInfo(&info);
    EXPECT_EQ(keyFilePath, nullptr); // not a key-file key

    EXPECT_EQ(OpensWith(Means::kToken), S_OK);
    EXPECT_TRUE(FAILED(OpensWith(Means::kOldPassword)));
    service()->ReleaseKey(key);
}

// A token access replaced by a password: the current access is a
// certificate, so the password kind leads to the new-password page (not the
// replacement page), which a screen reader reads; the token's key opens the
// file for the change.
TEST_F(ChangeAccessTest, TokenKeyToPassword) {
    SKIP_WITHOUT_SOFTHSM();
    const KEY_HANDLE old = TokenKey();
    ASSERT_NE(old, 0u);
    CreatePersonalFile(old);
    ASSERT_EQ(OpensWith(Means::kToken), S_OK);
    ScriptPrompt(TokenKey());

    Walk walk;
    vyntest::ModalScript script;
    script.steps.push_back({"QWizard", [&](QWidget* modal) {
                                auto* w = qobject_cast<QWizard*>(modal);
                                walk.pages.push_back(w->currentId());
                                Click(w, QWizard::NextButton);
                                walk.pages.push_back(w->currentId());
                                if (auto* password = ChildOf<QRadioButton>(w, "PasswordRB"))
                                    password->click();
                                Click(w, QWizard::NextButton);
                                walk.pages.push_back(w->currentId());
                                ExpectReadable(w);
                                if (auto* login = ChildOf<QLineEdit>(w, "LoginLE")) {
                                    login->clear();
                                    QTest::keyClicks(login, QString::fromWCharArray(kLogin));
                                }
                                QTest::keyClicks(ChildOf<QLineEdit>(w, "PasswordLE1"),
                                                 QString::fromWCharArray(kNewPassword));
                                QTest::keyClicks(ChildOf<QLineEdit>(w, "PasswordLE2"),
                                                 QString::fromWCharArray(kNewPassword));
                                Click(w, QWizard::NextButton);
                                FinishTwice(w, &walk);
                            }});
    CallbackLog log;
    VQUI_stChangePersonalAccessParams params = {};
    params.callback = RecordChange;
    params.callbackContext = &log;
    // Without a key out-argument the wizard closes the new key itself.
    ASSERT_EQ(ShowWizReplaceAutoKey(nullptr, service(), nullptr, &params, nullptr), S_OK);
    EXPECT_EQ(walk.pages, (std::vector<int>{200, 201, 202, 601}));
    EXPECT_EQ(walk.oldLabel, QStringLiteral("Alpha One"));
    EXPECT_TRUE(walk.oldExpirationShown);
    EXPECT_EQ(walk.newLabel, QString::fromWCharArray(kLogin));
    EXPECT_FALSE(walk.newExpirationShown);
    EXPECT_TRUE(walk.doneAfterFirst);
    EXPECT_EQ(user().prompts.size(), 1u);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(memcmp(&log.oldId, &fileAccessId_, sizeof(GUID)), 0);
    KeyInfoRecord info{};
    EXPECT_TRUE(FAILED(service()->GetKeyInfo(log.key, &info))); // closed
    ClearKeyInfo(&info);

    EXPECT_EQ(OpensWith(Means::kNewPassword), S_OK);
    EXPECT_TRUE(FAILED(OpensWith(Means::kToken)));
    service()->ReleaseKey(old);
}

// Cancelling the prompt that opens the personal access file changes
// nothing: the page stays as it was, Finish may be pressed again, and a
// cancel of the wizard then leaves the file as it was.
TEST_F(ChangeAccessTest, CancelledPromptChangesNothing) {
    SKIP_WITHOUT_SOFTHSM();
    const KEY_HANDLE old = PasswordKey(kOldPassword);
    CreatePersonalFile(old);
    service()->ReleaseKey(old);
    user().promptResult = E_CANCEL;
    user().prompts.clear();
    const std::string before = widgetstest::ReadFile(vyntest::Narrow(path_));

    bool stayed = false, notDone = false;
    vyntest::ModalScript script;
    script.steps.push_back(
        {"QWizard", [&](QWidget* modal) {
             auto* w = qobject_cast<QWizard*>(modal);
             Click(w, QWizard::NextButton);
             if (auto* token = ChildOf<QRadioButton>(w, "TokenRB"))
                 token->click();
             Click(w, QWizard::NextButton);
             QComboBox* tokens = ChildOf<QComboBox>(w, "TokenCB");
             if (tokens != nullptr &&
                 QTest::qWaitFor(
                     [&] { return tokens->findText("Alpha (", Qt::MatchStartsWith) >= 0; },
                     10000)) {
                 tokens->setCurrentIndex(tokens->findText("Alpha (", Qt::MatchStartsWith));
                 QTest::keyClicks(ChildOf<QLineEdit>(w, "PinLE"), QString::fromLatin1(kPin));
                 Click(w, QWizard::NextButton);
             }
             if (w->currentId() == 601) {
                 Click(w, QWizard::FinishButton);
                 stayed = w->isVisible() && w->currentId() == 601;
                 auto* page = dynamic_cast<CWPgChangeAutoKeyImpl*>(w->currentPage());
                 notDone = page != nullptr && page->Done() == 0;
             }
             Click(w, QWizard::CancelButton);
         }});
    CallbackLog log;
    VQUI_stChangePersonalAccessParams params = {};
    params.callback = RecordChange;
    params.callbackContext = &log;
    EXPECT_EQ(ShowWizReplaceAutoKey(nullptr, service(), nullptr, &params, nullptr), E_CANCEL);
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(notDone);
    EXPECT_EQ(user().prompts.size(), 1u);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(widgetstest::ReadFile(vyntest::Narrow(path_)), before);
    EXPECT_EQ(OpensWith(Means::kOldPassword), S_OK);
}

// The kinds the policies leave decide the way from page 200; with none left
// the wizard does not open. A screen reader reads both pages of each way (the
// introduction, then the kind, password-replacement, key-file or token page):
// every field, button and list named.
TEST_F(ChangeAccessTest, PoliciesChooseTheWay) {
    SKIP_WITHOUT_SOFTHSM();
    const KEY_HANDLE old = PasswordKey(kOldPassword);
    CreatePersonalFile(old);
    service()->ReleaseKey(old);
    // DisablePasswordAccess reads the value of DisablePasswordAccessForVyn.
    for (uint32_t index : {kSettingDisablePasswordAccessForVyn, kSettingDisableKeyFileAccess,
                           kSettingDisableTokenAccess})
        ASSERT_EQ(settings_.Unfix(index), S_OK);
    const struct {
        BOOL noPassword, noKeyFile, noToken;
        HRESULT result;
        int secondPage; // 0: no wizard
    } cases[] = {
        {FALSE, FALSE, FALSE, E_CANCEL, 201},
        // The password kind alone, over a password access: the replacement page.
        {FALSE, TRUE, TRUE, E_CANCEL, 206},
        {TRUE, FALSE, TRUE, E_CANCEL, 203},
        {TRUE, TRUE, FALSE, E_CANCEL, 204},
        {TRUE, TRUE, TRUE, E_VQ_NO_ACCESS_MODE_AVAILABLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondPage);
        ASSERT_EQ(settings_.SetBool(kSettingDisablePasswordAccessForVyn, c.noPassword), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, c.noKeyFile), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, c.noToken), S_OK);
        std::vector<int> pages;
        vyntest::ModalScript script;
        script.steps.push_back({"QWizard", [&](QWidget* modal) {
                                    auto* w = qobject_cast<QWizard*>(modal);
                                    ExpectReadable(w, &pages);
                                    Click(w, QWizard::NextButton);
                                    ExpectReadable(w, &pages);
                                    Click(w, QWizard::CancelButton);
                                }});
        EXPECT_EQ(ShowWizReplaceAutoKey(nullptr, service(), nullptr, nullptr, nullptr), c.result);
        if (c.secondPage == 0)
            EXPECT_TRUE(pages.empty());
        else
            EXPECT_EQ(pages, (std::vector<int>{200, c.secondPage}));
    }
}

// The runner from the GUI thread and from a worker: the same status, and a
// failure shown in an error box when the settings ask for it (flag 4).
TEST_F(ChangeAccessTest, RunnerFromAnyThreadReportsFailures) {
    SKIP_WITHOUT_SOFTHSM();
    const KEY_HANDLE old = PasswordKey(kOldPassword);
    CreatePersonalFile(old);
    service()->ReleaseKey(old);
    for (uint32_t index : {kSettingDisablePasswordAccessForVyn, kSettingDisableKeyFileAccess,
                           kSettingDisableTokenAccess}) {
        ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetBool(index, TRUE), S_OK);
    }
    const struct {
        bool worker;
        uint32_t flags;
        size_t boxes;
    } cases[] = {{false, 0, 0}, {false, 4, 1}, {true, 0, 0}, {true, 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.worker) + "/" + std::to_string(c.flags));
        vyntest::ModalScript script(vyntest::ModalScript::kBoxTitles);
        const VQUI_Settings settings = {nullptr, nullptr, c.flags};
        HRESULT result = S_OK;
        if (c.worker) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                result = ShowWizReplaceAutoKey(&settings, service(), nullptr, nullptr, nullptr);
                done = true;
            });
            EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
            worker.join();
        } else {
            result = ShowWizReplaceAutoKey(&settings, service(), nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(result, E_VQ_NO_ACCESS_MODE_AVAILABLE);
        ASSERT_EQ(script.boxes.size(), c.boxes);
        if (c.boxes != 0) {
            EXPECT_TRUE(QString::fromStdString(script.boxes[0])
                            .startsWith(CatalogueText(kWizReplaceAutoKeyErrorCaption) + " | "))
                << script.boxes[0];
        }
    }
}

// ---- A certificate proposed by the search for the user's certificate ----

// The user's certificate, issued by a root that policy trusts, is in a
// private slapd; the search of the settings asks it. Its key is in a PKCS
// #12 file made by openssl that the user has opened already, so the open
// window finds the key at hand.
class FoundCertificateTest : public ChangeAccessTest {
protected:
    FoundCertificateTest() { withToken_ = false; }
    void SetUp() override {
        ChangeAccessTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
        vyntest::PkiCertOptions ca;
        ca.extensions = vyntest::TestPki::CaExtensions();
        const vyntest::Bytes root = pki_.Make("root", "", ca);
        vyntest::PkiCertOptions end;
        end.extensions = {"basicConstraints=critical,CA:FALSE",
                          "keyUsage=critical,keyEncipherment,digitalSignature"};
        end.commonName = "Me Myself";
        const vyntest::Bytes me = pki_.Make("me", "root", end);
        ASSERT_FALSE(root.empty() || me.empty());
        meDer_.assign(me.begin(), me.end());
        keyFile_ = pkiDir_.file("me.p12");
        ASSERT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                       pki_.key("me"), "-in", pki_.pem("me"), "-name", "me",
                                       "-passout", "pass:pw", "-out", keyFile_})
                      .exitCode,
                  0);
        vyntest::SlapdOptions options;
        options.ldif = ldaptest::PersonLdif("me", "Me Myself", "me@example.org", {meDer_});
        slapd_.reset(new vyntest::Slapd(options));
        if (!slapd_->unavailable().empty())
            return;
        for (uint32_t index :
             {kSettingADCertificatesMode, kSettingUserCertSources, kSettingTrustedCertificates})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetDword(kSettingADCertificatesMode, 1), S_OK);
        ASSERT_EQ(settings_.AddListItem(
                      kSettingUserCertSources, L"me",
                      Wide("Label=s;Name=127.0.0.1;Port=" + std::to_string(slapd_->port()) +
                           ";BaseDN=ou=people,dc=example,dc=org;Timeout=5;Filter=(uid=me)")
                          .c_str()),
                  S_OK);
        const QByteArray base64 =
            QByteArray(reinterpret_cast<const char*>(root.data()), static_cast<int>(root.size()))
                .toBase64();
        ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"root",
                                        (L"{content=" + Wide(base64.toStdString()) + L"}").c_str()),
                  S_OK);
        ASSERT_EQ(InitCertStoreRoot(Wide(storeDir_.path()).c_str(), L"x"), S_OK);
        rootSet_ = true;
        RegisterUserCertFinder();
    }
    void TearDown() override {
        if (rootSet_)
            FreeCertStoreRoot();
        ChangeAccessTest::TearDown();
        slapd_.reset();
    }

    vyntest::TempDir pkiDir_;
    vyntest::TestPki pki_{pkiDir_};
    vyntest::TempDir storeDir_;
    std::unique_ptr<vyntest::Slapd> slapd_;
    std::string meDer_;
    bool rootSet_ = false;
};

// The wizard proposes the certificate found (its introduction names it),
// goes from 200 straight to the last page once its key is open, and Finish
// makes it the personal access: the file then opens with the key file and
// no longer with the old password.
TEST_F(FoundCertificateTest, ProposedCertificateBecomesThePersonalAccess) {
    if (slapd_ && !slapd_->unavailable().empty())
        GTEST_SKIP() << slapd_->unavailable();
    const KEY_HANDLE old = PasswordKey(kOldPassword);
    CreatePersonalFile(old);
    ScriptPrompt(old);
    KEY_HANDLE* held = nullptr;
    uint32_t heldCount = 0;
    ASSERT_EQ(service()->LoadKeyFile(Wide(keyFile_).c_str(), L"pw", &held, &heldCount), S_OK);
    ASSERT_EQ(heldCount, 1u);
    const KEY_HANDLE heldKey = held[0];
    free(held);

    Walk walk;
    QString intro;
    bool ran = false;
    // The search's own wait window, when it shows, ends by itself.
    vyntest::ModalResponder responder([&](QWidget* modal) {
        auto* w = qobject_cast<QWizard*>(modal);
        if (w == nullptr || ran)
            return;
        ran = true;
        walk.pages.push_back(w->currentId());
        intro = LabelText(w, "IntroLabel");
        Click(w, QWizard::NextButton);
        FinishTwice(w, &walk);
    });
    CallbackLog log;
    VQUI_stChangePersonalAccessParams params = {};
    params.callback = RecordChange;
    params.callbackContext = &log;
    KEY_HANDLE key = 0;
    ASSERT_EQ(ShowWizReplaceAutoKey(nullptr, service(), &key, &params, nullptr), S_OK);
    EXPECT_EQ(walk.pages, (std::vector<int>{200, 601}));
    EXPECT_TRUE(intro.contains(QStringLiteral("Me Myself"))) << intro.toStdString();
    EXPECT_EQ(walk.newLabel, QStringLiteral("Me Myself"));
    EXPECT_TRUE(walk.doneAfterFirst);
    EXPECT_EQ(log.calls, 1);
    ASSERT_NE(key, 0u);
    KeyInfoRecord info{};
    ASSERT_EQ(service()->GetKeyInfo(key, &info), S_OK);
    ASSERT_NE(info.keyBlob, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.keyBlob),
                          CountedStringByteLen(info.keyBlob)),
              meDer_);
    ClearKeyInfo(&info);
    EXPECT_EQ(OpensWith(Means::kKeyFile), S_OK);
    EXPECT_TRUE(FAILED(OpensWith(Means::kOldPassword)));
    service()->ReleaseKey(key);
    service()->ReleaseKey(heldKey);
}

// The flag the replacements read is 0 in a process where nothing set it,
// and keeps what is set.
TEST(RewrapFlag, ReadsZeroUntilSet) {
    EXPECT_EQ(GetRewrapFlag(), 0);
    SetRewrapFlag(1);
    EXPECT_EQ(GetRewrapFlag(), 1);
    SetRewrapFlag(0);
    EXPECT_EQ(GetRewrapFlag(), 0);
}

} // namespace
