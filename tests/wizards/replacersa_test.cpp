// The RSA key replacement wizard end to end, on the container layer's crypto
// service, over containers made by the engine: an access whose key lives on
// a SoftHSM token (token made by softhsm2-util, key by openssl, certificate
// written by pkcs11-tool) gives way to a key in a PKCS #12 file made by
// openssl; the changed wrappings go back into the container, which then opens
// with the new key file and no longer with the token key. The key of the
// replaced access refused as the new key (the same key exported by openssl),
// the proof prompt cancelled, the policies that leave one kind or none, and
// what the run leaves behind in the service and on the objects it was given.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QWizard>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessops.h"
#include "accessui/AccessesDialog.h"
#include "config/settings.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_script.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "tests/wizards/wizard_fixture.h"
#include "widgets/OpenWnd.h"
#include "wizards/WizReplaceRsaKey.h"

using widgetstest::Wide;
using wizardtest::ButtonRow;
using wizardtest::Catalogue;
using wizardtest::Click;
using wizardtest::ExpectReadable;
using wizardtest::kEndCertificate;
using wizardtest::KeyCount;

namespace {

const char kPin[] = "1234";
const char kP12Password[] = "Key-file pass 7";
const wchar_t kWideP12Password[] = L"Key-file pass 7";
const wchar_t kKeeperPassword[] = L"Keeper's own 9 secret";
constexpr uint32_t kAdministrator = 0x2;

template <class T> T* ChildOf(QWizard* wizard, const char* name) {
    return wizard->currentPage() != nullptr
               ? wizard->currentPage()->findChild<T*>(QString::fromLatin1(name))
               : nullptr;
}

QString LabelText(QWizard* wizard, const char* name) {
    QLabel* label = ChildOf<QLabel>(wizard, name);
    return label != nullptr ? label->text() : QStringLiteral("<none>");
}

// The references an object holds besides the caller's.
template <class T> uint32_t References(T* object) {
    object->AddRef();
    return object->Release();
}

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

std::vector<GUID> AccessIds(iCtlWrappings* wrappings) {
    std::vector<GUID> ids;
    for (uint32_t i = 1; i <= wrappings->GetCount(); ++i) {
        ComRef<iCtlWrapping> wrapping;
        GUID id = {};
        if (SUCCEEDED(wrappings->GetAt(i, wrapping.out())) && SUCCEEDED(wrapping->GetId(&id)))
            ids.push_back(id);
    }
    return ids;
}

// A counted string's bytes as a string, to compare with a file's.
std::string Text(CountedString bytes) {
    const std::vector<uint8_t> copy = vyntest::BytesOf(bytes);
    return std::string(copy.begin(), copy.end());
}

bool SameId(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Clicks Next until the wizard leaves the page (a key-file page lists its
// keys on the first press and takes the only one on the second).
void NextUntilLeft(QWizard* w, int page) {
    for (int i = 0; i < 3 && w->isVisible() && w->currentId() == page; ++i)
        Click(w, QWizard::NextButton);
}

// Private hives and settings, one SoftHSM token "Alpha" with one key, key
// files made by openssl, the system started with the scripted user, and the
// container layer's crypto service.
class ReplaceRsaKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        missing_ = hsm_.Missing();
        if (!missing_.empty())
            return;
        wizardtest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index : {kSettingDisableCertChainControl, kSettingDisableKeyFileAccess,
                               kSettingDisableTokenAccess})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, TRUE), S_OK);
        ASSERT_EQ(
            settings_.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L""),
            S_OK);
        ASSERT_NE(hsm_.InitToken("Alpha", kPin), 0u);
        ASSERT_TRUE(hsm_.ImportKey("Alpha", kPin, "Alpha One", "10", "/CN=Alpha One", &tokenKey_,
                                   1024, kEndCertificate));
        tokenDer_ = widgetstest::ReadFile(tokenKey_.certificateDer);
        ASSERT_FALSE(tokenDer_.empty());
        // The new key, and the token's own key exported into a key file.
        ASSERT_TRUE(MakeKeyFile("bravo", "/CN=Bravo", "", ""));
        ASSERT_TRUE(MakeKeyFile("charlie", "/CN=Charlie", "", ""));
        ASSERT_TRUE(MakeKeyFile("alpha-copy", "", tokenKey_.keyPem, tokenKey_.certificateDer));
        started_.reset(new vyntest::StartedVyn(vyntest::StartedVyn::TestOptions()));
        ASSERT_EQ(started_->status(), S_OK);
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
        ASSERT_EQ(AcquireContainerCryptoService(service_.out()), S_OK);
    }
    void TearDown() override {
        service_.reset();
        // The next test's service loads the next token store.
        ReleaseContainerCryptoService();
        catalogue_.reset();
        started_.reset();
    }

    // name.p12 of a new key with a self-signed end certificate of the
    // subject (name.der), or of the given key and DER certificate.
    bool MakeKeyFile(const std::string& name, const std::string& subject, std::string keyPem,
                     std::string certDer) {
        if (keyPem.empty()) {
            if (vyntest::MakeSelfSignedCertificate(dir_, name, subject, kEndCertificate).empty())
                return false;
            keyPem = dir_.file(name + ".key");
            certDer = dir_.file(name + ".der");
        }
        return vyntest::WritePkcs12(keyPem, certDer, kP12Password, P12(name));
    }
    std::string P12(const std::string& name) const { return dir_.file(name + ".p12"); }
    std::string Der(const std::string& name) const {
        return widgetstest::ReadFile(dir_.file(name + ".der"));
    }

    // A closed container with the password access "keeper" and an
    // administrator RSA access for the DER certificate, made by the engine;
    // its path, and the RSA access's id in *rsaId.
    std::wstring MakeContainer(const std::string& name, const std::string& der, GUID* rsaId) {
        started_->user().addWrappings = [der, rsaId](IVQCA* service, iEncryptionKey* key,
                                                     iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, wrappings, key, L"keeper", 0, kKeeperPassword,
                                       nullptr, kAdministrator, nullptr);
            CountedString bytes = CountedStringAllocBytes(der.data(), der.size());
            ComRef<iCertApi> cert;
            CountedString modulus = nullptr, exponent = nullptr, label = nullptr;
            if (SUCCEEDED(hr))
                hr = CreateCertApi(cert.out());
            if (SUCCEEDED(hr))
                hr = cert->SetEncodedCopy(&bytes);
            if (SUCCEEDED(hr))
                hr = cert->Decode();
            if (SUCCEEDED(hr))
                hr = cert->GetRsaPublicKey(&modulus, &exponent);
            if (SUCCEEDED(hr))
                hr = cert->GetSubjectDisplayName(&label);
            if (SUCCEEDED(hr))
                hr = AddRsaAccess(service, wrappings, key, modulus, exponent, bytes, label,
                                  kAdministrator, rsaId);
            for (CountedString owned : {bytes, modulus, exponent, label})
                CountedStringFree(owned);
            return hr;
        };
        const std::wstring path = Wide(dir_.file(name + ".vyn"));
        ContainerHandle handle = nullptr;
        EXPECT_EQ(CreateContainerHandle(path.c_str(), 0, nullptr, &handle), S_OK);
        if (handle != nullptr) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
        return path;
    }

    // The container opened with the keeper's password, its wrappings and a
    // copy of its key for the wizard, as the accesses dialog hands them over.
    struct Opened {
        ContainerHandle handle = nullptr;
        ComRef<iCtlWrappings> wrappings;
        ComRef<iEncryptionKey> key;
        ~Opened() {
            if (handle != nullptr)
                CloseContainerHandle(handle, nullptr, nullptr);
        }
    };
    void Open(const std::wstring& path, Opened* opened) {
        ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenWithPassword, L"keeper", kKeeperPassword,
                                      nullptr, nullptr, &opened->handle),
                  S_OK);
        ASSERT_EQ(GetContainerWrappings(opened->handle, opened->wrappings.out()), S_OK);
        ComRef<iEncryptionKey> own;
        ASSERT_EQ(GetContainerKey(opened->handle, own.out()), S_OK);
        ASSERT_EQ(own->Clone(opened->key.out()), S_OK);
    }

    // An opening without credentials, the token logged in and its key loaded
    // into the service (the scripted prompt cancels): its status, and the
    // access that opened.
    HRESULT OpenWithTokenKey(const std::wstring& path, GUID* opening) {
        KEY_HANDLE* loaded = nullptr;
        uint32_t count = 0;
        CountedString* certificates = nullptr;
        CountedString* names = nullptr;
        const uint64_t token = TokenId(service_.get(), "Alpha");
        // (A second login answers that the token is logged in already.)
        service_->LoginToken(token, Wide(kPin).c_str());
        HRESULT hr = service_->LoadTokenKeysEx(token, &loaded, &count, &certificates, &names);
        if (FAILED(hr))
            return hr;
        ContainerHandle handle = nullptr;
        hr = OpenContainerHandle(path.c_str(), kOpenInteractive, nullptr, nullptr, nullptr, nullptr,
                                 &handle);
        uint32_t administrator = 0;
        if (SUCCEEDED(hr)) {
            hr = GetContainerOpeningAccess(handle, opening, &administrator);
            CloseContainerHandle(handle, nullptr, nullptr);
        }
        for (uint32_t i = 0; i < count; ++i) {
            service_->ReleaseKey(loaded[i]);
            CountedStringFree(certificates[i]);
            CountedStringFree(names[i]);
        }
        free(loaded);
        free(certificates);
        free(names);
        return hr;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::SoftHsm hsm_;
    std::string missing_;
    vyntest::SoftHsm::Key tokenKey_;
    std::string tokenDer_;
    std::unique_ptr<vyntest::StartedVyn> started_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    ComRef<IVQCA> service_;
};

#define SKIP_WITHOUT_SOFTHSM()                                                                     \
    do {                                                                                           \
        if (!missing_.empty())                                                                     \
            GTEST_SKIP() << missing_;                                                              \
    } while (0)

// From the introduction to the summary page with the key file as new key;
// with `read`, each page on the way is checked as a screen reader reads it
// (ExpectReadable) and its id noted there.
void ToSummaryWithKeyFile(QWizard* w, const std::string& p12, std::vector<int>* read = nullptr) {
    ASSERT_EQ(w->currentId(), 200);
    if (read != nullptr)
        ExpectReadable(w, read);
    Click(w, QWizard::NextButton);
    ASSERT_EQ(w->currentId(), 201);
    if (read != nullptr)
        ExpectReadable(w, read);
    QRadioButton* keyFile = ChildOf<QRadioButton>(w, "KeyFileRB");
    ASSERT_NE(keyFile, nullptr);
    keyFile->click();
    Click(w, QWizard::NextButton);
    ASSERT_EQ(w->currentId(), 203);
    if (read != nullptr)
        ExpectReadable(w, read);
    ChildOf<QLineEdit>(w, "KeyFileLE")->setText(QString::fromStdString(p12));
    ChildOf<QLineEdit>(w, "KeyFilePWDLE")->setText(QString::fromWCharArray(kWideP12Password));
    NextUntilLeft(w, 203);
}

// The token access of a container becomes an access for the key file's key:
// the introduction names the old certificate, the token is preselected as
// the kind (a token is there) but the user, after a look at the token page,
// takes a key file; a screen reader reads every page on the way with each
// field, button and list named; the summary
// shows both accesses; Finish proves the token key (its token logged in, so
// the prompt finds the key without a window), replaces the access and
// leaves Finish alone, which closes the wizard with the new key handed out.
// Stored back, the container opens with the key file, its access keeps the
// administrator flag, and the token key no longer opens it. The run leaves
// in the service only the key it handed out, and no reference on the
// wrappings or the key object.
TEST_F(ReplaceRsaKeyTest, TokenAccessBecomesAKeyFileAccess) {
    SKIP_WITHOUT_SOFTHSM();
    GUID oldId = {};
    const std::wstring path = MakeContainer("token", tokenDer_, &oldId);
    GUID openedBy = {};
    ASSERT_EQ(OpenWithTokenKey(path, &openedBy), S_OK);
    ASSERT_TRUE(SameId(openedBy, oldId)) << "the token key opens it before";
    ContainerHandle before = nullptr;
    ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenWithKey, Wide(P12("alpha-copy")).c_str(),
                                  kWideP12Password, nullptr, nullptr, &before),
              S_OK)
        << "and so does its copy in a key file";
    ASSERT_EQ(CloseContainerHandle(before, nullptr, nullptr), S_OK);

    Opened opened;
    ASSERT_NO_FATAL_FAILURE(Open(path, &opened));
    const uint32_t keysBefore = KeyCount(service_.get());
    const uint32_t wrappingRefs = References(opened.wrappings.get());
    const uint32_t keyRefs = References(opened.key.get());

    QString intro, oldName, newName, oldExpiry, newExpiry, done;
    std::string rowBefore, rowAfter;
    bool tokenPreselected = false;
    std::vector<int> read;
    vyntest::ModalScript script(vyntest::ModalScript::kBoxTitles);
    script.steps.push_back({"QWizard", [&](QWidget* modal) {
                                auto* w = qobject_cast<QWizard*>(modal);
                                ASSERT_NE(w, nullptr);
                                intro = LabelText(w, "IntroLabel");
                                Click(w, QWizard::NextButton);
                                tokenPreselected = ChildOf<QRadioButton>(w, "TokenRB")->isChecked();
                                // The token page on the way, as a screen reader reads it.
                                Click(w, QWizard::NextButton);
                                if (w->currentId() == 204) {
                                    ExpectReadable(w, &read);
                                    Click(w, QWizard::BackButton);
                                }
                                Click(w, QWizard::BackButton);
                                ToSummaryWithKeyFile(w, P12("bravo"), &read);
                                ASSERT_EQ(w->currentId(), 205);
                                ExpectReadable(w, &read);
                                oldName = LabelText(w, "OldAccessLabel");
                                newName = LabelText(w, "NewAccessLabel");
                                oldExpiry = LabelText(w, "OldAccessExpiration");
                                newExpiry = LabelText(w, "NewAccessExpiration");
                                rowBefore = ButtonRow(w);
                                Click(w, QWizard::FinishButton);
                                done = LabelText(w, "InformativeLabel");
                                rowAfter = ButtonRow(w);
                                Click(w, QWizard::FinishButton);
                            }});
    KEY_HANDLE newKey = 0;
    ASSERT_EQ(RunReplaceRsaKeyWizard(nullptr, service_.get(), 5, opened.wrappings.get(),
                                     opened.key.get(), &oldId, &newKey, 38, 98),
              S_OK);
    EXPECT_TRUE(script.steps.empty());
    EXPECT_EQ(script.windows, std::vector<std::string>{"QWizard"}) << "no prompt, no box";
    EXPECT_TRUE(intro.contains(QStringLiteral("Alpha One"))) << intro.toStdString();
    EXPECT_TRUE(tokenPreselected);
    EXPECT_EQ(read, (std::vector<int>{204, 200, 201, 203, 205}));
    EXPECT_EQ(oldName, QStringLiteral("Alpha One"));
    EXPECT_EQ(newName, QStringLiteral("Bravo"));
    EXPECT_FALSE(oldExpiry.isEmpty());
    EXPECT_FALSE(newExpiry.isEmpty());
    EXPECT_EQ(rowBefore, "B-FC");
    EXPECT_EQ(done, Catalogue(kWPgReplaceRsaKeyDone));
    EXPECT_EQ(rowAfter, "--F-");

    // The new key is the key file's: its certificate is Bravo's.
    ASSERT_NE(newKey, 0u);
    KeyInfoRecord info = {};
    ASSERT_EQ(service_->GetKeyInfo(newKey, &info), S_OK);
    ASSERT_NE(info.keyBlob, nullptr);
    EXPECT_EQ(Text(info.keyBlob), Der("bravo"));
    ClearKeyInfo(&info);
    EXPECT_EQ(KeyCount(service_.get()), keysBefore + 1) << "only the key handed out stays";
    service_->ReleaseKey(newKey);
    EXPECT_EQ(References(opened.wrappings.get()), wrappingRefs);
    EXPECT_EQ(References(opened.key.get()), keyRefs);

    // The old access is gone from the wrappings; stored, the file follows.
    for (const GUID& id : AccessIds(opened.wrappings.get()))
        EXPECT_FALSE(SameId(id, oldId));
    ASSERT_EQ(SetContainerWrappings(opened.handle, opened.wrappings.get()), S_OK);
    ASSERT_EQ(CloseContainerHandle(opened.handle, nullptr, nullptr), S_OK);
    opened.handle = nullptr;

    ContainerHandle handle = nullptr;
    ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenWithKey, Wide(P12("bravo")).c_str(),
                                  kWideP12Password, nullptr, nullptr, &handle),
              S_OK);
    GUID opening = {};
    uint32_t administrator = 0;
    ASSERT_EQ(GetContainerOpeningAccess(handle, &opening, &administrator), S_OK);
    EXPECT_NE(administrator, 0u) << "the new access keeps the old one's flags";
    ContainerAccessInfo access = {};
    ASSERT_EQ(GetContainerAccessInfo(handle, &opening, &access), S_OK);
    EXPECT_EQ(access.kind, 2u);
    ASSERT_NE(access.certificate, nullptr);
    EXPECT_EQ(Text(access.certificate), Der("bravo"));
    FreeContainerAccessInfo(&access);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    // Without credentials it opens through another key at hand (the keeper's
    // password key the opening above left in the service), never through the
    // token key.
    const HRESULT withToken = OpenWithTokenKey(path, &openedBy);
    EXPECT_TRUE(FAILED(withToken) || !SameId(openedBy, oldId))
        << "the token key no longer opens it";
    // The old key, exported by openssl into a key file, is refused as well.
    EXPECT_TRUE(
        FAILED(OpenContainerHandle(path.c_str(), kOpenWithKey, Wide(P12("alpha-copy")).c_str(),
                                   kWideP12Password, nullptr, nullptr, &handle)));
}

std::string ErrorText(HRESULT status) {
    WCHAR* fallback = LoadCatalogString(393498);
    WCHAR* text =
        FormatErrorMessage(static_cast<uint32_t>(status), fallback, static_cast<uint32_t>(status));
    const std::string copy = QString::fromWCharArray(text).toStdString();
    FreeErrorMessage(text);
    FreeCatalogString(fallback);
    return copy;
}

// Ways of leaving the wizard without a replacement: the replaced access's own
// key refused as new key (exported by openssl into a key file, the key-file
// page shows E_VQ_SAME_KEYS and stays), the proof prompt cancelled on the
// summary page (the old access is Charlie's key file, which no one holds, so
// the prompt has to ask; the page stays as it was), and Cancel with a key
// listed and chosen. Each run ends with E_CANCEL; the wrappings keep their
// accesses, the service holds no key more than before and the wrappings and
// the container key object no reference more: the run let go of the pages
// and of itself.
TEST_F(ReplaceRsaKeyTest, RefusalsAndCancelsLeaveEverythingAsItWas) {
    SKIP_WITHOUT_SOFTHSM();
    QString informative;
    std::string row;
    struct Case {
        const char* name;
        const char* oldCertificate; // "token" or a key file's name
        std::function<void(QWizard*)> act;
        std::vector<std::string> windows;
        std::string box; // a box text that must be among those seen
    };
    const Case cases[] = {
        {"the same key as new key",
         "token",
         [&](QWizard* w) {
             ToSummaryWithKeyFile(w, P12("alpha-copy"));
             EXPECT_EQ(w->currentId(), 203);
         },
         {"QWizard", "CMessageBox"},
         ErrorText(E_VQ_SAME_KEYS)},
        {"the proof prompt cancelled",
         "charlie",
         [&](QWizard* w) {
             ToSummaryWithKeyFile(w, P12("bravo"));
             ASSERT_EQ(w->currentId(), 205);
             Click(w, QWizard::FinishButton); // the prompt comes and is cancelled
             EXPECT_EQ(w->currentId(), 205);
             informative = LabelText(w, "InformativeLabel");
             row = ButtonRow(w);
         },
         {"QWizard", "COpenWnd"},
         ""},
        {"cancelled with the new key chosen",
         "token",
         [&](QWizard* w) {
             ToSummaryWithKeyFile(w, P12("bravo"));
             EXPECT_EQ(w->currentId(), 205);
             Click(w, QWizard::BackButton);
         },
         {"QWizard"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GUID oldId = {};
        const std::string old = c.oldCertificate;
        const std::wstring path = MakeContainer("cancel-" + std::to_string(&c - cases),
                                                old == "token" ? tokenDer_ : Der(old), &oldId);
        Opened opened;
        ASSERT_NO_FATAL_FAILURE(Open(path, &opened));
        const std::vector<GUID> ids = AccessIds(opened.wrappings.get());
        const uint32_t keysBefore = KeyCount(service_.get());
        const uint32_t wrappingRefs = References(opened.wrappings.get());
        const uint32_t keyRefs = References(opened.key.get());
        informative.clear();
        row.clear();

        vyntest::ModalScript script;
        script.steps.push_back({"QWizard", [&](QWidget* modal) {
                                    auto* w = qobject_cast<QWizard*>(modal);
                                    ASSERT_NE(w, nullptr);
                                    c.act(w);
                                    if (w->isVisible())
                                        Click(w, QWizard::CancelButton);
                                }});
        KEY_HANDLE newKey = 0;
        EXPECT_EQ(RunReplaceRsaKeyWizard(nullptr, service_.get(), 5, opened.wrappings.get(),
                                         opened.key.get(), &oldId, &newKey, 38, 98),
                  E_CANCEL);
        EXPECT_EQ(newKey, 0u);
        std::vector<std::string> windows = script.windows;
        windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
        EXPECT_EQ(windows, c.windows);
        if (!c.box.empty()) {
            EXPECT_NE(std::find(script.boxes.begin(), script.boxes.end(), c.box),
                      script.boxes.end())
                << ::testing::PrintToString(script.boxes);
        }
        if (std::string(c.oldCertificate) == "charlie") {
            EXPECT_EQ(informative, Catalogue(kWPgReplaceRsaKeyBefore));
            EXPECT_EQ(row, "B-FC");
        }
        const std::vector<GUID> after = AccessIds(opened.wrappings.get());
        ASSERT_EQ(after.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_TRUE(SameId(after[i], ids[i]));
        EXPECT_EQ(KeyCount(service_.get()), keysBefore);
        EXPECT_EQ(References(opened.wrappings.get()), wrappingRefs);
        EXPECT_EQ(References(opened.key.get()), keyRefs);
    }
}

// What the policies leave: without tokens only the key-file choice is
// offered, without key files only the token choice; with neither, and for an
// access that cannot be replaced (unknown, or a password access without a
// certificate), the runner fails before anything is shown.
TEST_F(ReplaceRsaKeyTest, PoliciesAndUnreplaceableAccesses) {
    SKIP_WITHOUT_SOFTHSM();
    GUID rsaId = {};
    const std::wstring path = MakeContainer("policies", tokenDer_, &rsaId);
    Opened opened;
    ASSERT_NO_FATAL_FAILURE(Open(path, &opened));
    GUID passwordId = {};
    for (const GUID& id : AccessIds(opened.wrappings.get()))
        if (!SameId(id, rsaId))
            passwordId = id;
    const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* name;
        BOOL noKeyFile, noToken;
        const GUID* access;
        HRESULT expected;
        std::string offered; // the visible choices of page 201, "K" key file, "T" token
    };
    const Case cases[] = {
        {"tokens disabled", FALSE, TRUE, &rsaId, E_CANCEL, "K"},
        {"key files disabled", TRUE, FALSE, &rsaId, E_CANCEL, "T"},
        {"both allowed", FALSE, FALSE, &rsaId, E_CANCEL, "KT"},
        {"both disabled", TRUE, TRUE, &rsaId, E_VQ_NO_ACCESS_MODE_AVAILABLE, ""},
        {"unknown access", FALSE, FALSE, &unknown, E_NOTFOUND, ""},
        {"password access", FALSE, FALSE, &passwordId, E_UNEXPECTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, c.noKeyFile), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, c.noToken), S_OK);
        std::string offered;
        vyntest::ModalScript script;
        script.steps.push_back({"QWizard", [&](QWidget* modal) {
                                    auto* w = qobject_cast<QWizard*>(modal);
                                    ASSERT_NE(w, nullptr);
                                    Click(w, QWizard::NextButton);
                                    ASSERT_EQ(w->currentId(), 201);
                                    for (const char* name : {"PasswordRB", "KeyFileRB", "TokenRB"})
                                        if (ChildOf<QRadioButton>(w, name)->isVisible())
                                            offered += name[0];
                                    Click(w, QWizard::CancelButton);
                                }});
        EXPECT_EQ(RunReplaceRsaKeyWizard(nullptr, service_.get(), 5, opened.wrappings.get(),
                                         opened.key.get(), c.access, nullptr, 38, 98),
                  c.expected);
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(script.windows.empty(), c.offered.empty());
    }
}

// The hooks the start-up fills reach the two wizards: the accesses dialog's
// replacement runs this wizard (an unknown access: E_NOTFOUND before any
// window, and the dialog's result set to 0), and the container-open prompt's
// rescue runs the rescue wizard (with DisableSosAccess 1 it answers
// E_VQ_VQUI_SOS_ACCESS_DISABLED, before any window).
TEST_F(ReplaceRsaKeyTest, TheStartUpHooksRunTheWizards) {
    SKIP_WITHOUT_SOFTHSM();
    GUID rsaId = {};
    const std::wstring path = MakeContainer("hooks", tokenDer_, &rsaId);
    Opened opened;
    ASSERT_NO_FATAL_FAILURE(Open(path, &opened));
    const ReplaceRsaKeyWizardFunction replace = GetReplaceRsaKeyWizard();
    ASSERT_NE(replace, nullptr);
    const GUID unknown = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
    int result = -1;
    vyntest::ModalScript script;
    EXPECT_EQ(replace(nullptr, service_.get(), 5, opened.wrappings.get(), opened.key.get(),
                      &unknown, &result, 38, 98),
              E_NOTFOUND);
    EXPECT_EQ(result, 0);

    const OpenPromptRescueFunction rescue = GetOpenPromptRescue();
    ASSERT_NE(rescue, nullptr);
    ASSERT_EQ(settings_.Unfix(kSettingDisableSosAccess), S_OK);
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 1), S_OK);
    GUID accessId = {};
    KEY_HANDLE key = 0;
    EXPECT_EQ(rescue(nullptr, service_.get(), &accessId, &key), E_VQ_VQUI_SOS_ACCESS_DISABLED);
    EXPECT_EQ(key, 0u);
    EXPECT_TRUE(script.windows.empty());
}

} // namespace
