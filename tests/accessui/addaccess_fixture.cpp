/*
 * Builds what the add-access tests share: a PKI made once for the whole program, catalogue text
 * lookups, a responder that answers message boxes, a callback double, and a fixture that sets up
 * the engine around each test. The global environment fills g_pki before any test runs, and ThePki
 * and SetUp read it from there. Callbacks::Request hands the static On* functions the Callbacks
 * object as their context; each function records what it was given and answers by name. SetUp
 * creates hives, settings, the crypto service, the certificate store root and the catalogue, and
 * TearDown releases them in reverse order.
 */
#include "tests/accessui/addaccess_fixture.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QMessageBox>
#include <QTimer>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "pki/certapi.h"
#include "pki/certstoreroot.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/startup.h"

namespace addaccesstest {

// Build prefixes it with "pass:" to make openssl's -passout argument, so every PKCS#12 file made
// here opens with it.
const char kKeyFilePassword[] = "Key-File-9";

namespace {

// SetUp adds it as the one allowed extended key usage, and it matches the
// extendedKeyUsage=emailProtection that UserCert gives every user certificate.
const char kEmailProtection[] = "1.3.6.1.5.5.7.3.4";

// The usage string replaces the whole keyUsage list. For example, "signer" passes
// "digitalSignature" and gets keyUsage=critical,digitalSignature without keyEncipherment.
vyntest::PkiCertOptions UserCert(const std::string& commonName = std::string(),
                                 const std::string& usage = "keyEncipherment,digitalSignature") {
    vyntest::PkiCertOptions options;
    options.commonName = commonName;
    options.extensions = {"basicConstraints=critical,CA:FALSE", "keyUsage=critical," + usage,
                          "extendedKeyUsage=emailProtection", "subjectKeyIdentifier=hash"};
    return options;
}

// argv must have at least three entries, because the failure message names argv[1] and argv[2]
// (for example "pkcs12 -export") followed by the program's output.
void Run(const std::vector<std::string>& argv) {
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[1] << " " << argv[2] << ": " << result.output;
}

// Set by the environment below before the first test; SetUp asserts it is non-null.
Pki* g_pki = nullptr;

// Registered during static initialisation; googletest takes ownership of the environment object.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new vyntest::StartedPkiEnvironment<Pki>(&g_pki));

std::string Narrow(const QString& text) {
    return text.toStdString();
}

// A name with no entry in answers gets S_OK, so by default every callback accepts.
HRESULT Answer(const Callbacks* callbacks, const std::string& name) {
    const auto found = callbacks->answers.find(name);
    return found != callbacks->answers.end() ? found->second : S_OK;
}

// A null string gives an empty result. The length comes from CountedStringLen, so the conversion
// does not depend on a terminator.
std::string CountedUtf8(CountedString text) {
    return text != nullptr ? Narrow(QString::fromWCharArray(text, CountedStringLen(text)))
                           : std::string();
}

// Records "login:password" and answers by login. For example, login "dave" with answers
// {{"dave",1}} records "dave:..." and returns 1.
HRESULT OnPassword(void* context, CountedString login, void* reserved, CountedString password) {
    auto* callbacks = static_cast<Callbacks*>(context);
    EXPECT_EQ(reserved, nullptr);
    const std::string name = CountedUtf8(login);
    callbacks->passwords.push_back(name + ":" + CountedUtf8(password));
    return Answer(callbacks, name);
}

// The subject display name becomes the recording and answer key. It is converted before
// CountedStringFree releases it, so the name outlives the engine's string.
HRESULT OnCertificate(void* context, iCertApi* certificate, CountedString der, BOOL flag) {
    auto* callbacks = static_cast<Callbacks*>(context);
    EXPECT_FALSE(flag);
    EXPECT_NE(der, nullptr);
    CountedString subject = nullptr;
    EXPECT_EQ(certificate->GetSubjectDisplayName(&subject), S_OK);
    const std::string name = CountedUtf8(subject);
    CountedStringFree(subject);
    // The DER handed on is the certificate's (the object keeps its copy).
    EXPECT_EQ(vyntest::BytesOf(certificate->GetEncodedCopy()), vyntest::BytesOf(der)) << name;
    callbacks->certificates.push_back(name);
    return Answer(callbacks, name);
}

// Records "name|path", but the answer is looked up by the access file's name only.
HRESULT OnAccessFile(void* context, iAccessFile* file, CountedString name, CountedString path,
                     BOOL flag) {
    auto* callbacks = static_cast<Callbacks*>(context);
    EXPECT_FALSE(flag);
    EXPECT_NE(file, nullptr);
    callbacks->accessFiles.push_back(CountedUtf8(name) + "|" + CountedUtf8(path));
    return Answer(callbacks, CountedUtf8(name));
}

} // namespace

// Order matters: root has an empty issuer, sub is issued by root, and the users are issued by sub,
// so each issuer exists before it signs.
void Pki::Build() {
    vyntest::PkiCertOptions ca;
    ca.extensions = vyntest::TestPki::CaExtensions();
    for (const auto& [name, issuer] :
         std::vector<std::pair<std::string, std::string>>{{"root", ""}, {"sub", "root"}}) {
        der[name] = pki.Make(name, issuer, ca);
        ASSERT_FALSE(der[name].empty()) << name;
    }
    // "markup" carries HTML-like characters in its common name, and "signer" lacks
    // keyEncipherment.
    const std::pair<std::string, vyntest::PkiCertOptions> users[] = {
        {"alice", UserCert("Alice")},
        {"bob", UserCert("Bob")},
        {"carol", UserCert("Carol")},
        {"markup", UserCert("<b>Bold & co")},
        {"signer", UserCert("Signer", "digitalSignature")},
    };
    for (const auto& [name, options] : users) {
        der[name] = pki.Make(name, "sub", options);
        ASSERT_FALSE(der[name].empty()) << name;
    }
    // The two crl2pkcs7 runs bundle alice with sub as PKCS#7, once as PEM and once as DER. The
    // three pkcs12 runs write key files with explicit SHA-1/3DES bags, openssl's default, and
    // -legacy for bob.
    const std::string pass = std::string("pass:") + kKeyFilePassword;
    Run({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki.pem("alice"), "-certfile",
         pki.pem("sub"), "-out", file("alice-sub.p7b")});
    Run({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki.pem("alice"), "-certfile",
         pki.pem("sub"), "-outform", "DER", "-out", file("alice-sub-der.p7b")});
    // The key file in the forms the crypto service reads (SHA-1 and
    // triple-DES bags), and in openssl's own default (PBES2 with AES).
    Run({"openssl", "pkcs12", "-export", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES",
         "-macalg", "sha1", "-inkey", pki.key("alice"), "-in", pki.pem("alice"), "-certfile",
         pki.pem("sub"), "-passout", pass, "-out", file("alice.p12")});
    Run({"openssl", "pkcs12", "-export", "-inkey", pki.key("alice"), "-in", pki.pem("alice"),
         "-certfile", pki.pem("sub"), "-passout", pass, "-out", file("alice-aes.p12")});
    Run({"openssl", "pkcs12", "-export", "-legacy", "-inkey", pki.key("bob"), "-in", pki.pem("bob"),
         "-certfile", pki.pem("sub"), "-passout", pass, "-out", file("bob-legacy.p12")});
    // A file that holds no certificate.
    vyntest::WriteFile(file("notes.txt"), std::string("Nothing a certificate reader knows.\n"));
}

// Dereferences g_pki without a check, so it is valid only once the environment has built the PKI.
const Pki& ThePki() {
    return *g_pki;
}

// Sixteen consecutive ids, matching textCount 16 in Options.
const AddAccessTexts kAccessFileTexts = {{0x6004C, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051,
                                          0x60052, 0x60053, 0x60054, 0x60055, 0x60056, 0x60057,
                                          0x60058, 0x60059, 0x6005A, 0x6005B}};

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// The fallback catalogue string is the format FormatErrorMessage falls back on. Both strings are
// freed, message first, after their text has been copied into the QString.
QString ErrorText(HRESULT status, uint32_t fallbackId) {
    WCHAR* fallback = LoadCatalogString(fallbackId);
    WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(status), fallback);
    const QString text = QString::fromWCharArray(message);
    FreeErrorMessage(message);
    FreeCatalogString(fallback);
    return text;
}

// Message boxes are recorded as (title, text) and answered with OK; any other modal window goes to
// other_ when it is set.
Boxes::Boxes(std::function<void(QWidget*)> other)
    : other_(std::move(other)), responder_([this](QWidget* modal) {
          if (auto* box = qobject_cast<QMessageBox*>(modal)) {
              seen.emplace_back(box->windowTitle(), box->text());
              QAbstractButton* ok = box->button(QMessageBox::Ok);
              // The zero-delay timer clicks OK once the box's own event loop is running. With ok
              // as the context object, the call is dropped if the button is destroyed first.
              QTimer::singleShot(0, ok, &QAbstractButton::click);
              return;
          }
          if (other_)
              other_(modal);
      }) {}

// Passing this as the context is what lets the On* functions cast back to Callbacks.
AddAccessRequest Callbacks::Request(AddAccessOptions* options) {
    return AddAccessRequest{options, OnPassword, OnCertificate, OnAccessFile, this};
}

void AddAccessTest::SetUp() {
    widgetstest::EnsureApp();
    ASSERT_NE(g_pki, nullptr);
    hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.path());
    ASSERT_TRUE(hives_->ok());
    settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
    ASSERT_EQ(settings_->status(), S_OK);
    service_ = std::make_unique<vyntest::CryptoService>();
    ASSERT_EQ(service_->status(), S_OK);
    // Each setting is unfixed before the steps below assign it.
    for (uint32_t index :
         {kSettingTrustedCertificates, kSettingRelaxCertChainErrors,
          kSettingRestrictCertExtendedKeyUsage, kSettingDisableCertChainControl,
          kSettingPBxIterationCount, kSettingVynPwdLengthMalus, kSettingPasswordsAttempts})
        ASSERT_EQ(settings_->Unfix(index), S_OK);
    // The administrator trusts the root and wants certificates for mail
    // encryption; the password rules leave room for a medium password.
    const vyntest::Bytes& root = g_pki->der.at("root");
    // The root's DER is base64-encoded and stored as a trusted list item in the form
    // {content=...}.
    const QByteArray base64 =
        QByteArray(reinterpret_cast<const char*>(root.data()), static_cast<int>(root.size()))
            .toBase64();
    ASSERT_EQ(settings_->AddListItem(
                  kSettingTrustedCertificates, L"root",
                  (L"{content=" + widgetstest::Wide(base64.toStdString()) + L"}").c_str()),
              S_OK);
    ASSERT_EQ(settings_->SetBool(kSettingRelaxCertChainErrors, FALSE), S_OK);
    ASSERT_EQ(settings_->AddListItem(kSettingRestrictCertExtendedKeyUsage,
                                     widgetstest::Wide(kEmailProtection).c_str(), L""),
              S_OK);
    // 1000 iterations for password-based keys; the other two settings give a length malus of 10
    // and 3 password attempts.
    ASSERT_EQ(settings_->SetDword(kSettingPBxIterationCount, 1000), S_OK);
    ASSERT_EQ(settings_->SetDword(kSettingVynPwdLengthMalus, 10), S_OK);
    ASSERT_EQ(settings_->SetDword(kSettingPasswordsAttempts, 3), S_OK);
    // The store lives under storeDir_ and is freed in TearDown before the other objects go.
    ASSERT_EQ(InitCertStoreRoot(widgetstest::Wide(storeDir_.path()).c_str(), L"x"), S_OK);
    catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
}

void AddAccessTest::TearDown() {
    // Deferred deletions run first, so widgets queued with deleteLater are destroyed while the
    // catalogue, service and settings still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FreeCertStoreRoot();
    catalogue_.reset();
    service_.reset();
    settings_.reset();
    hives_.reset();
}

// title and headerArgument point at string literals and are cast to non-const only to fit the
// fields' type. textCount 16 matches kAccessFileTexts.
AddAccessOptions AddAccessTest::Options(bool password, bool files, bool store, bool directory) {
    AddAccessOptions options = {};
    options.title = const_cast<WCHAR*>(L"Accesses of the file");
    options.headerArgument = const_cast<WCHAR*>(L"team.kaf");
    options.cryptoService = service_->get();
    options.texts = &kAccessFileTexts;
    options.textCount = 16;
    options.keyName = L"(common)";
    options.allowPassword = password;
    options.allowCertificateFiles = files;
    options.allowCertificateStore = store;
    options.allowDirectory = directory;
    options.trustMode = kAddAccessTrustAccessFile;
    options.passwordPolicyBaseId = 84;
    return options;
}

// Creates, initialises and names an access file, generates its keys, adds a password access for
// "owner", then saves the file to path.
void AddAccessTest::SaveAccessFile(const std::string& path, const wchar_t* name) {
    IVQCA* service = service_->get();
    iAccessFile* file = nullptr;
    ASSERT_EQ(CreateAccessFile(&file), S_OK);
    EXPECT_EQ(file->Initialize(nullptr), S_OK);
    EXPECT_EQ(file->SetName(name), S_OK);
    EXPECT_EQ(file->GenerateKeys(service), S_OK);
    iCtlWrappings* wrappings = nullptr;
    EXPECT_EQ(file->GetWrappings(&wrappings), S_OK);
    GUID access = {};
    EXPECT_EQ(AddPasswordAccess(service, wrappings, file->GetKeyPtr(), L"owner", 0,
                                L"owner's password", nullptr, 0, &access),
              S_OK);
    // GetWrappings may leave wrappings null on failure, so Release is called only on a non-null
    // pointer.
    if (wrappings != nullptr)
        wrappings->Release();
    // The key handle is released before saving, once the password access has been added.
    file->GetKeyPtr()->ReleaseKeyHandle(service);
    EXPECT_EQ(file->SaveToPath(widgetstest::Wide(path).c_str()), S_OK);
    file->Release();
}

} // namespace addaccesstest
