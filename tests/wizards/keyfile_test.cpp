// The key-file page and the personal-key wizard on the real crypto service,
// trust engine and personal key store. Key files are written by the openssl
// CLI (AES and -legacy, one key each) from certificates of a PKI made with
// `openssl ca`; files with several keys join openssl's files with
// p12_merge.py, and `openssl pkcs12 -info` checks that they are sound. The
// verdicts the page shows are checked against `openssl verify -purpose
// smimeencrypt` on the same chains (the engine answers level 2 at best, as
// revocation is never checked). The wizard makes a password key and a
// key-file key the personal key in turn; a container created afterwards
// carries it and opens with it through the container handle API.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "personal/PersonalKey.h"
#include "pki/certstoreroot.h"
#include "pki/trust.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/pfx_files.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "tests/wizards/wizard_fixture.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/PasswordTries.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WizAutoKey.h"
#include "wizards/WizardPageTables.h"

using vyntest::Bytes;
using vyntest::PkiCertOptions;
using vyntest::TestPki;
using widgetstest::Wide;
using wizardtest::Boxes;
using wizardtest::Catalogue;
using wizardtest::ChildOf;
using wizardtest::Click;
using wizardtest::KeyCount;
using wizardtest::WhenShown;

namespace {

const char kPassword[] = "pässword";
const wchar_t kWidePassword[] = L"pässword";
const char kEmailProtection[] = "1.3.6.1.5.5.7.3.4";

// ===================================================================
// Certificates and key files, made once for the program
// ===================================================================

PkiCertOptions EndCert(const std::string& commonName, const std::string& eku = "emailProtection") {
    PkiCertOptions options;
    options.commonName = commonName;
    options.extensions = {"basicConstraints=critical,CA:FALSE",
                          "keyUsage=critical,keyEncipherment,digitalSignature",
                          "extendedKeyUsage=" + eku};
    return options;
}

struct Files {
    vyntest::TempDir dir;
    TestPki pki{dir};
    std::map<std::string, Bytes> der;
    bool ok = true;

    void Cert(const std::string& name, const std::string& issuer, PkiCertOptions options) {
        der[name] = pki.Make(name, issuer, options);
        ok = ok && !der[name].empty();
    }
    // name.p12 (AES, openssl's default) and name-legacy.p12 (RC2/3DES, SHA-1).
    void Pfx(const std::string& name) {
        for (bool legacy : {false, true}) {
            std::vector<std::string> argv = {"openssl", "pkcs12", "-export"};
            if (legacy)
                argv.push_back("-legacy");
            for (const std::string& arg :
                 {std::string("-inkey"), pki.key(name), std::string("-in"), pki.pem(name),
                  std::string("-name"), name, std::string("-passout"),
                  std::string("pass:") + kPassword, std::string("-out"),
                  P12(legacy ? name + "-legacy" : name)})
                argv.push_back(arg);
            ok = ok && vyntest::RunProgram(argv).exitCode == 0;
        }
    }
    void Merge(const std::string& out, const std::vector<std::string>& names) {
        std::vector<std::string> argv = {
            vyntest::kPython, VYN_SOURCE_DIR "/tests/wizards/p12_merge.py", P12(out), kPassword};
        for (const std::string& name : names)
            argv.push_back(P12(name));
        ok = ok && vyntest::RunProgram(argv).exitCode == 0;
        ok = ok &&
             vyntest::RunProgram({"openssl", "pkcs12", "-legacy", "-info", "-noout", "-nokeys",
                                  "-in", P12(out), "-passin", std::string("pass:") + kPassword})
                     .exitCode == 0;
    }
    std::string P12(const std::string& name) const { return dir.file(name + ".p12"); }

    void Build() {
        PkiCertOptions ca;
        ca.extensions = TestPki::CaExtensions();
        Cert("root", "", ca);
        Cert("foreign-root", "", ca);
        Cert("alice", "root", EndCert("Alice"));
        Cert("bob", "root", EndCert("Bob"));
        Cert("noeku", "root", EndCert("Nora", "serverAuth"));
        Cert("foreign", "foreign-root", EndCert("Frank"));
        PkiCertOptions expired = EndCert("Eve");
        expired.notBefore = "20190101000000Z";
        expired.notAfter = "20200101000000Z";
        Cert("expired", "root", expired);
        for (const char* name : {"alice", "bob", "noeku", "foreign", "expired"})
            Pfx(name);
        Merge("three", {"noeku-legacy", "alice-legacy", "foreign-legacy"});
        Merge("pair", {"alice-legacy", "bob-legacy"});
        // alice-legacy with its outer content type damaged.
        const std::vector<vyntest::PfxMutant> mutants =
            vyntest::PfxMutants(vyntest::ReadFileBytes(P12("alice-legacy")), true);
        ok = ok && !mutants.empty();
        if (!mutants.empty())
            vyntest::WriteFile(P12("alice-damaged"), mutants[0].file);
        vyntest::WriteFile(dir.file("notes.txt"), std::string("not a key file\n"));
        ok = ok && mkdir(dir.file("folder").c_str(), 0700) == 0;
    }
};

Files* g_files = nullptr;

class FilesEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!vyntest::HaveProgram("openssl"))
            return;
        g_files = new Files;
        g_files->Build();
    }
    void TearDown() override {
        delete g_files;
        g_files = nullptr;
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FilesEnvironment);

std::wstring P12(const std::string& name) {
    return Wide(g_files->P12(name));
}

// ===================================================================
// Observations
// ===================================================================

QString ErrorText(HRESULT status) {
    WCHAR* fallback = LoadCatalogString(393498);
    WCHAR* text =
        FormatErrorMessage(static_cast<uint32_t>(status), fallback, static_cast<uint32_t>(status));
    const QString copy = QString::fromWCharArray(text);
    FreeErrorMessage(text);
    FreeCatalogString(fallback);
    return copy;
}

// The certificate of a loaded key, by its name in the PKI.
std::string CertName(IVQCA* service, KEY_HANDLE key) {
    KeyInfoRecord info{};
    if (FAILED(service->GetKeyInfo(key, &info)))
        return "(no key)";
    const Bytes bytes = info.keyBlob != nullptr ? vyntest::BytesOf(info.keyBlob) : Bytes();
    ClearKeyInfo(&info);
    for (const auto& [name, der] : g_files->der)
        if (der == bytes)
            return name;
    return "(unknown)";
}

std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

// ===================================================================
// The fixture: private hives and settings, the system started with the real
// personal access, the trust policies of an administrator who trusts one root
// and wants keys for mail encryption, and a crypto service.
// ===================================================================

class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_files == nullptr)
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        ASSERT_TRUE(g_files->ok) << "openssl could not make the key files";
        wizardtest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index :
             {kSettingTrustedCertificates, kSettingRelaxCertChainErrors,
              kSettingRestrictCertExtendedKeyUsage, kSettingDisableCertChainControl,
              kSettingAllowPersonalKeyMode, kSettingDisablePasswordAccessForVyn,
              kSettingDisableKeyFileAccess, kSettingDisableTokenAccess, kSettingPasswordsAttempts,
              kSettingPBxIterationCount})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        const Bytes& root = g_files->der.at("root");
        const QByteArray base64 =
            QByteArray(reinterpret_cast<const char*>(root.data()), static_cast<int>(root.size()))
                .toBase64();
        ASSERT_EQ(settings_.AddListItem(kSettingTrustedCertificates, L"root",
                                        (L"{content=" + Wide(base64.toStdString()) + L"}").c_str()),
                  S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingRelaxCertChainErrors, FALSE), S_OK);
        ASSERT_EQ(settings_.AddListItem(kSettingRestrictCertExtendedKeyUsage,
                                        Wide(kEmailProtection).c_str(), L""),
                  S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingAllowPersonalKeyMode, TRUE), S_OK);
        ASSERT_EQ(settings_.SetDword(kSettingPBxIterationCount, 1000), S_OK);
        ASSERT_EQ(InitCertStoreRoot(Wide(storeDir_.path()).c_str(), L"x"), S_OK);
        ASSERT_TRUE(wizardtest::StartWithPersonal(&realPersonal_, &started_, &service_));
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
        SetWizPauseForTesting(RecordPause);
        g_pauses.clear();
    }
    void TearDown() override {
        SetWizPauseForTesting(nullptr);
        catalogue_.reset();
        service_.reset();
        started_.reset();
        FreeCertStoreRoot();
    }
    IVQCA* service() const { return service_->get(); }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir storeDir_;
    KfsPersonalServices realPersonal_ = {};
    std::unique_ptr<vyntest::StartedVyn> started_;
    std::unique_ptr<vyntest::CryptoService> service_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
};

// ===================================================================
// The page in a wizard of two pages: the key-file page (100), then 101
// ===================================================================

const VQWizPageEntry kKeyFileTable[] = {
    {100, CreateKeyFilePage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {101, CreateIntroPage, nullptr, 101, kWizOptBack | kWizOptFinal},
};

class CKeyFileWizard : public CVQWizardSheetTpl<CKeyFileWizard, 0, 393401, 0>,
                       public virtual CVQInternalComRootTpl<CKeyFileWizard> {
public:
    VQ_COM_ROOT_IUNKNOWN(CKeyFileWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override {
        return BuildWizPageTable(kKeyFileTable, 2, &m_pages, &m_count);
    }
    // The record is filled once, before the page is first shown.
    HRESULT OnPageInit(int32_t id) override {
        if (id == 100 && !filled && fill) {
            filled = true;
            fill(Datas());
        }
        return S_OK;
    }
    CVQUI_WPG_KeyFile_Datas* Datas() {
        return static_cast<CVQUI_WPG_KeyFile_Datas*>(FindEntry(100)->page->GetDatas());
    }

    bool filled = false;
    std::function<void(CVQUI_WPG_KeyFile_Datas*)> fill;
};

struct Wizard {
    ComRef<iVQWizSheet> sheet;
    CKeyFileWizard* w = nullptr;
    // The record gets the service, the chain-check switch and the excluded
    // certificate (copied) before the page is built.
    explicit Wizard(IVQCA* service, uint32_t chainCheckOff = 0, CountedString excluded = nullptr) {
        void* out = nullptr;
        EXPECT_EQ(CVQInternalComRootTpl<CKeyFileWizard>::CreateInstance(IID_iVQWizSheet, &out),
                  S_OK);
        sheet.p = static_cast<iVQWizSheet*>(out);
        w = dynamic_cast<CKeyFileWizard*>(sheet.p);
        w->fill = [=](CVQUI_WPG_KeyFile_Datas* datas) {
            datas->SetCryptoService(service);
            datas->chainCheckOff = chainCheckOff;
            EXPECT_EQ(datas->SetExcludedCertificate(excluded), S_OK);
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
    QComboBox* Keys() const { return Child<QComboBox>("AvailableKeyCB"); }
    // Types the path and password and presses Next.
    void Load(const std::wstring& path, const wchar_t* password = kWidePassword) const {
        Child<QLineEdit>("KeyFileLE")->setText(QString::fromStdWString(path));
        Child<QLineEdit>("KeyFilePWDLE")->setText(QString::fromWCharArray(password));
        Click(w, QWizard::NextButton);
    }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (int i = 0; i < Keys()->count(); ++i)
            items.push_back(Keys()->itemText(i).toStdString());
        return items;
    }
};

std::string ItemText(const char* subject, const std::string& cert) {
    // The end of validity as the page's date format gives it.
    ComRef<iCertApi> object;
    vyntest::Counted der(g_files->der.at(cert));
    CountedString copy = der.get();
    uint64_t notAfter = 0;
    EXPECT_EQ(CreateCertApi(object.out()), S_OK);
    EXPECT_EQ(object->SetEncodedRef(&copy), S_OK);
    EXPECT_EQ(object->Decode(), S_OK);
    EXPECT_EQ(object->GetValidity(nullptr, &notAfter), S_OK);
    WCHAR* text = FormatCatalogString(393484, Wide(subject).c_str(), FormatDateStatic(&notAfter));
    const std::string out = QString::fromWCharArray(text).toStdString();
    FreeCatalogString(text);
    return out;
}

// ===================================================================
// The page
// ===================================================================

// One key per file, AES and legacy: the verdict shown for it agrees with
// openssl's on the same chain, Next is offered only for a key judged usable,
// and accepting it hands over its handle and the path typed.
TEST_F(KeyFileTest, VerdictsAgreeWithOpenssl) {
    const struct {
        const char* file;
        const char* cert;
        const char* subject;
    } rows[] = {
        {"alice-legacy", "alice", "Alice"},
        {"noeku-legacy", "noeku", "Nora"},
        {"foreign-legacy", "foreign", "Frank"},
        {"bob-legacy", "bob", "Bob"},
    };
    ComRef<iVQTrust> trust;
    ASSERT_EQ(CreateConfiguredTrust(trust.out(), 256, kSettingRestrictCertExtendedKeyUsage), S_OK);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const vyntest::ProcessResult openssl =
            vyntest::RunProgram({"openssl", "verify", "-CAfile", g_files->pki.pem("root"),
                                 "-purpose", "smimeencrypt", g_files->pki.pem(row.cert)});
        const bool trusted = openssl.exitCode == 0;
        // The engine's own description of the certificate, shown by the page.
        vyntest::Counted der(g_files->der.at(row.cert));
        ComRef<iVQTrustResult> result;
        ASSERT_EQ(trust->Evaluate(der.get(), nullptr, result.out(), TRUE), S_OK);
        WCHAR* shortText = nullptr;
        result->GetText(&shortText, FALSE);
        const QString description = QString::fromWCharArray(shortText) + QLatin1Char('.');
        FreeCatalogString(shortText);

        const uint32_t before = KeyCount(service());
        Wizard h(service());
        std::string subjectShown;
        WhenShown(h.w, [&] {
            h.Load(P12(row.file));
            ASSERT_EQ(h.w->currentId(), 100); // a trust engine: the verdict is shown first
            EXPECT_EQ(h.Items(), std::vector<std::string>{ItemText(row.subject, row.cert)});
            EXPECT_FALSE(h.Child<QLineEdit>("KeyFilePWDLE")->isEnabled());
            EXPECT_EQ(h.Child<QLabel>("InformativeLabelTitle")->text(),
                      Catalogue(trusted ? 393487 : 393488));
            EXPECT_EQ(h.Child<QLabel>("InformativeLabelText")->text(), description);
            EXPECT_TRUE(h.Child<QWidget>("InformativeIcon")->isVisible());
            EXPECT_EQ(h.Page()->isComplete(), trusted);
            EXPECT_EQ(KeyCount(service()), before + 1);
            if (trusted) {
                Click(h.w, QWizard::NextButton);
                EXPECT_EQ(h.w->currentId(), 101);
            }
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        CVQUI_WPG_KeyFile_Datas* datas = h.w->Datas();
        if (trusted) {
            EXPECT_EQ(CertName(service(), datas->chosenKey), row.cert);
            ASSERT_NE(datas->keyFilePath, nullptr);
            EXPECT_EQ(std::wstring(datas->keyFilePath), P12(row.file));
        } else {
            EXPECT_EQ(datas->chosenKey, 0u);
        }
        h.Close();
        EXPECT_EQ(KeyCount(service()), before) << "a key outlived the page";
    }
}

// A file of three keys: listed in the file's order, and as the verdicts come
// in the selection moves off the refused first key to the usable one, which
// Next accepts. Without a trust engine all three are usable at once and the
// user chooses; a single key then is accepted by the first Next.
TEST_F(KeyFileTest, SeveralKeysAndTheSelection) {
    {
        Wizard h(service());
        WhenShown(h.w, [&] {
            h.Load(P12("three"));
            EXPECT_EQ(h.Items(), (std::vector<std::string>{ItemText("Nora", "noeku"),
                                                           ItemText("Alice", "alice"),
                                                           ItemText("Frank", "foreign")}));
            EXPECT_EQ(h.Keys()->currentIndex(), 1);
            EXPECT_TRUE(h.Page()->isComplete());
            Click(h.w, QWizard::NextButton);
            EXPECT_EQ(h.w->currentId(), 101);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        EXPECT_EQ(CertName(service(), h.w->Datas()->chosenKey), "alice");
    }
    {
        Wizard h(service(), 1);
        WhenShown(h.w, [&] {
            h.Load(P12("three"));
            EXPECT_EQ(h.w->currentId(), 100);
            EXPECT_EQ(h.Keys()->count(), 3);
            EXPECT_EQ(h.Keys()->currentIndex(), 0);
            EXPECT_TRUE(h.Page()->isComplete());
            h.Keys()->setCurrentIndex(2); // chosen by hand
            Click(h.w, QWizard::NextButton);
            EXPECT_EQ(h.w->currentId(), 101);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        EXPECT_EQ(CertName(service(), h.w->Datas()->chosenKey), "foreign");
    }
    {
        Wizard h(service(), 1);
        WhenShown(h.w, [&] {
            h.Load(P12("noeku-legacy"));
            EXPECT_EQ(h.w->currentId(), 101);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        EXPECT_EQ(CertName(service(), h.w->Datas()->chosenKey), "noeku");
    }
}

// Wrong passwords: a box for each of the first four, and the fifth (the
// default PasswordsAttempts) ends the wizard with 0x807A0057 after the pause.
TEST_F(KeyFileTest, FiveWrongPasswordsEndTheWizard) {
    Boxes boxes;
    Wizard h(service());
    int tries = 0;
    WhenShown(h.w, [&] {
        for (; tries < 5 && h.w->isVisible(); ++tries)
            h.Load(P12("alice-legacy"), L"wrong");
    });
    EXPECT_EQ(h.w->Run(), E_VQ_PASSWORD_LIMIT);
    EXPECT_EQ(tries, 5);
    ASSERT_EQ(boxes.seen.size(), 4u);
    for (const auto& box : boxes.seen)
        EXPECT_EQ(box, std::make_pair(Catalogue(393499), Catalogue(393500)));
    EXPECT_EQ(g_pauses, std::vector<uint32_t>{kPasswordLimitPauseMs});
}

// What Next refuses with a box, the page staying: an empty path, a folder, a
// file that is not there, a file that is no key file, a key file whose only
// key is the one the wizard must not reuse, and one whose key is expired.
// No key is left behind by any of them.
TEST_F(KeyFileTest, BadInputKeepsThePage) {
    const struct {
        std::string path;
        const char* excluded; // certificate the record refuses
        QString caption, text;
    } rows[] = {
        {"", nullptr, Catalogue(393496), Catalogue(393497)},
        {g_files->dir.file("folder"), nullptr, Catalogue(393496), Catalogue(393497)},
        {g_files->dir.file("missing.p12"), nullptr, Catalogue(393496), Catalogue(393497)},
        {g_files->dir.file("notes.txt"), nullptr, Catalogue(393498),
         ErrorText(E_VQ_KEYFILE_NOT_KEYFILE)},
        {g_files->P12("bob-legacy"), "bob", Catalogue(393498), ErrorText(E_VQ_SAME_KEYS)},
        {g_files->P12("expired-legacy"), nullptr, Catalogue(393501), Catalogue(393502)},
    };
    const uint32_t before = KeyCount(service());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        Boxes boxes;
        std::unique_ptr<vyntest::Counted> excluded;
        if (row.excluded != nullptr)
            excluded.reset(new vyntest::Counted(g_files->der.at(row.excluded)));
        Wizard h(service(), 1, excluded ? excluded->get() : nullptr);
        WhenShown(h.w, [&] {
            h.Load(Wide(row.path));
            EXPECT_EQ(h.w->currentId(), 100);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].first, row.caption);
        EXPECT_EQ(boxes.seen[0].second, row.text);
        EXPECT_EQ(h.w->Datas()->chosenKey, 0u);
        h.Close();
        EXPECT_EQ(KeyCount(service()), before);
    }
}

// A screen reader names the file, password and key fields by the labels
// above them, and finds them walking down from the wizard.
TEST_F(KeyFileTest, FieldsAreNamedByTheirLabels) {
    Wizard h(service());
    WhenShown(h.w, [&] {
        const std::pair<const char*, uint32_t> fields[] = {
            {"KeyFileLE", kWPgKeyFileLabel},
            {"KeyFilePWDLE", kWPgKeyFilePasswordLabel},
            {"AvailableKeyCB", kWPgKeyFileKeysLabel},
        };
        for (const auto& field : fields) {
            SCOPED_TRACE(field.first);
            QWidget* widget = h.Child<QWidget>(field.first);
            ASSERT_NE(widget, nullptr);
            ASSERT_FALSE(Catalogue(field.second).isEmpty());
            EXPECT_EQ(vyntest::AccessibleName(widget), Catalogue(field.second).toStdString());
            EXPECT_TRUE(vyntest::AccessiblyReached(widget, h.w));
        }
        Click(h.w, QWizard::CancelButton);
    });
    EXPECT_EQ(h.w->Run(), E_CANCEL);
}

// Every listed key is closed when the list goes: an edit of the path or the
// password, another file, Cancel. The key handed out is closed with the page
// unless the wizard took it out of the record.
TEST_F(KeyFileTest, ListedKeysAreClosed) {
    const uint32_t before = KeyCount(service());
    std::vector<uint32_t> counts;
    KEY_HANDLE taken = 0;
    {
        Wizard h(service());
        WhenShown(h.w, [&] {
            h.Load(P12("three"));
            counts.push_back(KeyCount(service()) - before);
            h.Child<QLineEdit>("KeyFileLE")->setText(QString::fromStdWString(P12("pair")));
            EXPECT_FALSE(h.Keys()->isVisible());
            EXPECT_TRUE(h.Child<QLineEdit>("KeyFilePWDLE")->isEnabled());
            counts.push_back(KeyCount(service()) - before);
            h.Load(P12("pair"));
            counts.push_back(KeyCount(service()) - before);
            Click(h.w, QWizard::NextButton); // accepts Alice
            counts.push_back(KeyCount(service()) - before);
            Click(h.w, QWizard::BackButton);
            h.Child<QLineEdit>("KeyFilePWDLE")->setEnabled(true);
            h.Child<QLineEdit>("KeyFilePWDLE")->setText(QStringLiteral("x"));
            EXPECT_EQ(h.w->Datas()->chosenKey, 0u); // the edit took the accepted key back
            counts.push_back(KeyCount(service()) - before);
            h.Load(P12("pair"));
            Click(h.w, QWizard::NextButton);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        // A wizard takes the key out of the record; the page leaves it open.
        taken = h.w->Datas()->chosenKey;
        h.w->Datas()->chosenKey = 0;
        h.Close();
    }
    EXPECT_EQ(counts, (std::vector<uint32_t>{3, 0, 2, 2, 0}));
    EXPECT_EQ(CertName(service(), taken), "alice");
    EXPECT_EQ(KeyCount(service()), before + 1);
    service()->ReleaseKey(taken);
    {
        Wizard h(service());
        WhenShown(h.w, [&] {
            h.Load(P12("pair"));
            Click(h.w, QWizard::NextButton);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        EXPECT_NE(h.w->Datas()->chosenKey, 0u);
        h.Close(); // the key accepted but never taken goes with the page
    }
    EXPECT_EQ(KeyCount(service()), before);
}

// ===================================================================
// The personal-key wizard
// ===================================================================

using wizardtest::OnWizard;

QString IntroText(QWizard* wizard) {
    QLabel* label = ChildOf<QLabel>(wizard, "IntroLabel");
    return label != nullptr ? label->text() : QString();
}

// What the closing page shows: its headings, its text, and whether Return
// (the key a user presses to accept) is what ended the wizard there.
struct Closing {
    QString title, subtitle, text;
    bool finishIsDefault = false;
    bool returnFinished = false;
};

// Reads the closing page, then presses Return where the keyboard is; Finish
// ends a wizard that Return left open, so that the run still ends.
void CloseWithReturn(QWizard* wizard, Closing* seen) {
    seen->title = wizard->currentPage()->title();
    seen->subtitle = wizard->currentPage()->subTitle();
    seen->text = IntroText(wizard);
    auto* finish = qobject_cast<QPushButton*>(wizard->button(QWizard::FinishButton));
    seen->finishIsDefault = finish != nullptr && finish->isVisible() && finish->isDefault();
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus != nullptr ? focus : wizard, Qt::Key_Return);
    seen->returnFinished = !wizard->isVisible();
    if (!seen->returnFinished)
        Click(wizard, QWizard::FinishButton);
}

// The closing text the wizard must show for a key described by text id
// describeId with the argument.
QString ClosingText(uint32_t describeId, const WCHAR* argument) {
    WCHAR* key = argument != nullptr ? FormatCatalogString(describeId, argument)
                                     : LoadCatalogString(describeId);
    WCHAR* text = FormatCatalogString(393405, key);
    const QString out = QString::fromWCharArray(text);
    FreeCatalogString(text);
    FreeCatalogString(key);
    return out;
}

void ExpectClosing(const Closing& seen, const QString& text) {
    EXPECT_EQ(seen.title.toStdString(), Catalogue(kWizAutoKeyHeading).toStdString());
    EXPECT_EQ(seen.subtitle.toStdString(), Catalogue(kWizAutoKeySubheading).toStdString());
    EXPECT_EQ(seen.text.toStdString(), text.toStdString());
    EXPECT_TRUE(seen.finishIsDefault);
    EXPECT_TRUE(seen.returnFinished);
}

// Which pages the policies leave, and the refusals before any window (also
// for a caller on a worker thread).
TEST_F(KeyFileTest, PoliciesChooseThePages) {
    const struct {
        BOOL allowed, noPassword, noKeyFile, noToken;
        HRESULT status;
        std::vector<int> pages; // seen before Cancel
    } rows[] = {
        {TRUE, FALSE, TRUE, TRUE, E_CANCEL, {200, 202}},
        {TRUE, TRUE, FALSE, TRUE, E_CANCEL, {200, 203}},
        {TRUE, FALSE, FALSE, TRUE, E_CANCEL, {200, 201}},
        {TRUE, TRUE, TRUE, TRUE, E_VQ_NO_ACCESS_MODE_AVAILABLE, {}},
        {FALSE, FALSE, FALSE, FALSE, E_VQ_VQUA_PERSONAL_KEY_MODE_DISABLED, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.allowed << row.noPassword << row.noKeyFile << row.noToken);
        settings_.SetBool(kSettingAllowPersonalKeyMode, row.allowed);
        settings_.SetBool(kSettingDisablePasswordAccessForVyn, row.noPassword);
        settings_.SetBool(kSettingDisableKeyFileAccess, row.noKeyFile);
        settings_.SetBool(kSettingDisableTokenAccess, row.noToken);
        std::vector<int> pages;
        QString intro;
        OnWizard driver([&](QWizard* w) {
            pages.push_back(w->currentId());
            intro = IntroText(w);
            Click(w, QWizard::NextButton);
            pages.push_back(w->currentId());
            Click(w, QWizard::CancelButton);
        });
        KEY_HANDLE key = 0;
        EXPECT_EQ(ShowWizAutoKey(nullptr, service(), &key, nullptr), row.status);
        EXPECT_EQ(pages, row.pages);
        EXPECT_EQ(key, 0u);
        if (!pages.empty()) {
            EXPECT_EQ(intro, Catalogue(393404));
        } else {
            // The same refusal for a caller on another thread.
            HRESULT fromWorker = S_OK;
            widgetstest::OnWorker(
                [&] { fromWorker = ShowWizAutoKey(nullptr, service(), &key, nullptr); });
            EXPECT_EQ(fromWorker, row.status);
        }
    }
}

// A password, then a key from a key file, become the personal key in turn:
// the store holds each, a container created afterwards carries it, and it
// opens with that key. The wizard runs on the container layer's own crypto
// service, as the application runs it, so that the password key it hands
// out is the one the new container's access is made with. Without a key
// asked for, the wizard leaves no key behind; keys listed on the key-file
// page before the user went Back are closed too. Each time the closing page
// carries the wizard's own headings, names the chosen key as a key, and
// Return finishes there. On every page a screen reader finds each field and
// button named and no description in markup.
TEST_F(KeyFileTest, PasswordThenKeyFileBecomeThePersonalKey) {
    ComRef<IVQCA> shared;
    ASSERT_EQ(AcquireContainerCryptoService(shared.out()), S_OK);
    uint32_t before = KeyCount(shared.get());
    // ---- a password, after a detour through the key-file page ----
    QString intro;
    Closing closing;
    std::vector<int> read;
    auto readable = [&](QWizard* w) { wizardtest::ExpectReadable(w, &read); };
    OnWizard password([&](QWizard* w) {
        intro = IntroText(w);
        readable(w);
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 201);
        readable(w);
        ChildOf<QRadioButton>(w, "KeyFileRB")->click();
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 203);
        readable(w);
        ChildOf<QLineEdit>(w, "KeyFileLE")->setText(QString::fromStdWString(P12("three")));
        ChildOf<QLineEdit>(w, "KeyFilePWDLE")->setText(QString::fromWCharArray(kWidePassword));
        Click(w, QWizard::NextButton);
        EXPECT_EQ(ChildOf<QComboBox>(w, "AvailableKeyCB")->count(), 3);
        Click(w, QWizard::BackButton);
        ChildOf<QRadioButton>(w, "PasswordRB")->click();
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 202);
        readable(w);
        ChildOf<QLineEdit>(w, "LoginLE")->setText(QStringLiteral("carol"));
        ChildOf<QLineEdit>(w, "PasswordLE1")->setText(QStringLiteral("Tr0ub4dor&3-Horse"));
        ChildOf<QLineEdit>(w, "PasswordLE2")->setText(QStringLiteral("Tr0ub4dor&3-Horse"));
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 220);
        readable(w);
        CloseWithReturn(w, &closing);
    });
    KEY_HANDLE key = 0;
    ASSERT_EQ(ShowWizAutoKey(nullptr, shared.get(), &key, L"Choose your key."), S_OK);
    EXPECT_TRUE(password.ran());
    EXPECT_EQ(intro, QStringLiteral("Choose your key."));
    ASSERT_NE(key, 0u);
    EXPECT_EQ(KeyCount(shared.get()), before + 1) << "only the key handed out stays";
    EXPECT_EQ(read, (std::vector<int>{200, 201, 203, 202, 220}));
    // The password is named by its kind: neither the login nor the password
    // stands in for the key.
    ExpectClosing(closing, ClosingText(kWizAutoKeyNewPassword, nullptr));
    EXPECT_FALSE(closing.text.contains(QStringLiteral("carol"))) << closing.text.toStdString();
    EXPECT_FALSE(closing.text.contains(QStringLiteral("Tr0ub4dor"))) << closing.text.toStdString();
    {
        ComRef<iVQUserAccess> pak;
        ASSERT_EQ(CreatePAK(pak.out(), nullptr), S_OK);
        ASSERT_EQ(pak->Init(), S_OK);
        EXPECT_EQ(pak->GetKeyKind(), kPersonalKeyPassword);
    }
    const std::wstring first = Wide(dir_.file("first.vyn"));
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(first.c_str(), 0, nullptr, &handle), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    shared->ReleaseKey(key);
    ASSERT_EQ(OpenContainerHandle(first.c_str(), kOpenWithPassword, L"carol", L"Tr0ub4dor&3-Horse",
                                  nullptr, nullptr, &handle),
              S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    EXPECT_NE(OpenContainerHandle(first.c_str(), kOpenWithPassword, L"carol", L"another one",
                                  nullptr, nullptr, &handle),
              S_OK);

    // ---- then a key from a key file, no key asked for ----
    before = KeyCount(shared.get());
    OnWizard keyFile([&](QWizard* w) {
        Click(w, QWizard::NextButton);
        ChildOf<QRadioButton>(w, "KeyFileRB")->click();
        Click(w, QWizard::NextButton);
        ChildOf<QLineEdit>(w, "KeyFileLE")->setText(QString::fromStdWString(P12("alice-legacy")));
        ChildOf<QLineEdit>(w, "KeyFilePWDLE")->setText(QString::fromWCharArray(kWidePassword));
        Click(w, QWizard::NextButton);
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 220);
        CloseWithReturn(w, &closing);
    });
    ASSERT_EQ(ShowWizAutoKey(nullptr, shared.get(), nullptr, nullptr), S_OK);
    EXPECT_TRUE(keyFile.ran());
    ExpectClosing(closing, ClosingText(kWizAutoKeyKeyFileKeyNamed, L"Alice"));
    EXPECT_EQ(KeyCount(shared.get()), before);
    {
        ComRef<iVQUserAccess> pak;
        ASSERT_EQ(CreatePAK(pak.out(), nullptr), S_OK);
        ASSERT_EQ(pak->Init(), S_OK);
        EXPECT_EQ(pak->GetKeyKind(), kPersonalKeyCertificate);
        CountedString der = nullptr;
        ASSERT_EQ(pak->GetCertificate(&der, nullptr), S_OK);
        EXPECT_EQ(vyntest::BytesOf(der), g_files->der.at("alice"));
        CountedStringFree(der);
    }
    const std::wstring second = Wide(dir_.file("second.vyn"));
    ASSERT_EQ(CreateContainerHandle(second.c_str(), 0, nullptr, &handle), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    ASSERT_EQ(OpenContainerHandle(second.c_str(), kOpenWithKey, P12("alice-legacy").c_str(),
                                  kWidePassword, nullptr, nullptr, &handle),
              S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    // Another key does not open it.
    EXPECT_NE(OpenContainerHandle(second.c_str(), kOpenWithKey, P12("bob-legacy").c_str(),
                                  kWidePassword, nullptr, nullptr, &handle),
              S_OK);
}

// A file the crypto service cannot read, of a form it does not take
// (openssl's default AES form: E_VQASN_UNSUPPORTED_ALGORITHM) or damaged
// (E_VQASN_INVALID_FILE), keeps the wizard on the page with a box that names
// the reason, what the user typed still there and no key open; the user then
// names the right file and goes on.
TEST_F(KeyFileTest, AFileTheServiceRefusesKeepsThePage) {
    const struct {
        const char* file;
        HRESULT status;
    } rows[] = {
        {"alice", E_VQASN_UNSUPPORTED_ALGORITHM},
        {"alice-damaged", E_VQASN_INVALID_FILE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const uint32_t before = KeyCount(service());
        Boxes boxes;
        Wizard h(service(), 1);
        WhenShown(h.w, [&] {
            h.Load(P12(row.file));
            ASSERT_TRUE(h.w->isVisible());
            EXPECT_EQ(h.w->currentId(), 100);
            EXPECT_EQ(h.Child<QLineEdit>("KeyFileLE")->text().toStdWString(), P12(row.file));
            EXPECT_TRUE(h.Child<QLineEdit>("KeyFilePWDLE")->isEnabled());
            EXPECT_EQ(KeyCount(service()), before);
            h.Load(P12("alice-legacy"));
            EXPECT_EQ(h.w->currentId(), 101);
            Click(h.w, QWizard::CancelButton);
        });
        EXPECT_EQ(h.w->Run(), E_CANCEL);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].first, Catalogue(393498));
        EXPECT_EQ(boxes.seen[0].second, ErrorText(row.status));
        EXPECT_EQ(CertName(service(), h.w->Datas()->chosenKey), "alice");
        h.Close();
        EXPECT_EQ(KeyCount(service()), before);
    }
}

// Cancel on the key-file page with keys listed, and Finish on another
// wizard: no key stays in the service.
TEST_F(KeyFileTest, CancelLeavesNoKey) {
    const uint32_t before = KeyCount(service());
    settings_.SetBool(kSettingDisablePasswordAccessForVyn, TRUE);
    settings_.SetBool(kSettingDisableTokenAccess, TRUE);
    OnWizard driver([&](QWizard* w) {
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 203);
        ChildOf<QLineEdit>(w, "KeyFileLE")->setText(QString::fromStdWString(P12("pair")));
        ChildOf<QLineEdit>(w, "KeyFilePWDLE")->setText(QString::fromWCharArray(kWidePassword));
        Click(w, QWizard::NextButton);
        Click(w, QWizard::NextButton);
        ASSERT_EQ(w->currentId(), 220);
        Click(w, QWizard::BackButton);
        Click(w, QWizard::CancelButton);
    });
    KEY_HANDLE key = 0;
    EXPECT_EQ(ShowWizAutoKey(nullptr, service(), &key, nullptr), E_CANCEL);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(KeyCount(service()), before);
}

} // namespace
