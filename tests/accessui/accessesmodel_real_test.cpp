// The accesses model over real access data: a container made through the
// handle API on the started system, its accesses added through the access
// operations (an administrator password, recovery, mandatory and hidden
// passwords, a certificate from a PKCS #12 file that openssl wrote, which
// opens the container again, the certificate of a key on a SoftHSM token, and
// indirect accesses to two access files that name each other and to one that
// is nowhere), read back after reopening and walked from the access files'
// folder. The model runs under Qt's model tester.
#include <QAbstractItemModelTester>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "accessui/AccessesModel.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "tests/accessui/accessesmodel_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/certs.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/startup.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace modeltest {
namespace {

constexpr WCHAR kOwner[] = L"owner";
constexpr WCHAR kOwnerPassword[] = L"Correct horse 9!";
// Must equal the -passout value that MakeKeyFile gives openssl, or opening with the key file
// fails.
constexpr WCHAR kKeyFilePassword[] = L"secret";

// Frees the modulus and exponent strings on every return path of AddCertificate, including after a
// failed call.
struct CountedHolder {
    CountedString p = nullptr;
    ~CountedHolder() { CountedStringFree(p); }
};

// A certificate access for DER bytes, labelled as given.
HRESULT AddCertificate(IVQCA* service, iCtlWrappings* w, iEncryptionKey* key,
                       const vyntest::Bytes& der, const WCHAR* label) {
    // Decodes the DER bytes to get the RSA public key, then adds an RSA access whose blob is the
    // whole certificate. The HRESULT of the first failing step is returned, and the steps after it
    // are skipped.
    ComRef<iCertApi> cert;
    HRESULT hr = CreateCertApi(cert.out());
    if (FAILED(hr))
        return hr;
    // This temporary counted copy is freed whether or not SetEncodedCopy succeeds.
    CountedString copy = CountedStringAllocBytes(der.data(), der.size());
    hr = cert->SetEncodedCopy(&copy);
    CountedStringFree(copy);
    if (SUCCEEDED(hr))
        hr = cert->Decode();
    CountedHolder modulus, exponent;
    if (SUCCEEDED(hr))
        hr = cert->GetRsaPublicKey(&modulus.p, &exponent.p);
    vyntest::Counted blob(der);
    if (SUCCEEDED(hr))
        hr = AddRsaAccess(service, w, key, modulus.p, exponent.p, blob.get(), label, 0, nullptr);
    return hr;
}

// A new access file with its keys and one password access of login.
iAccessFile* NewAccessFile(IVQCA* service, const WCHAR* name, const WCHAR* login) {
    // Failures are recorded with EXPECT, so a pointer is still returned. The caller owns the
    // reference that CreateAccessFile handed out.
    iAccessFile* file = nullptr;
    EXPECT_EQ(CreateAccessFile(&file), S_OK);
    EXPECT_EQ(file->Initialize(nullptr), S_OK);
    EXPECT_EQ(file->SetName(name), S_OK);
    // The keys are generated before the password access is added, because that access wraps the
    // key from GetKeyPtr.
    EXPECT_EQ(file->GenerateKeys(service), S_OK);
    ComRef<iCtlWrappings> w;
    EXPECT_EQ(file->GetWrappings(w.out()), S_OK);
    EXPECT_EQ(
        AddPasswordAccess(service, w.p, file->GetKeyPtr(), login, 0, L"pw", nullptr, 0, nullptr),
        S_OK);
    return file;
}

class RealAccessesTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        if (!hsm_.Missing().empty())
            GTEST_SKIP() << hsm_.Missing();
        ASSERT_TRUE(hives_.ok());
        // The iteration count is unfixed first so it can be overridden, then set to 1000 for the
        // password accesses made below.
        ASSERT_EQ(settings_.Unfix(kSettingPBxIterationCount), S_OK);
        ASSERT_EQ(settings_.SetDword(kSettingPBxIterationCount, 1000), S_OK);
        started_ = std::make_unique<vyntest::StartedVyn>();
        ASSERT_EQ(started_->status(), S_OK);
        // New containers get a fresh key and the owner's administrator password.
        started_->user().addWrappings = [](IVQCA* service, iEncryptionKey* key,
                                           iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, wrappings, key, kOwner, 0, kOwnerPassword, nullptr,
                                       kAccessFlagAdministrator, nullptr);
            return hr;
        };
    }
    void TearDown() override {
        if (wrappings_)
            DetachAccessTree(wrappings_.p);
        wrappings_.reset();
        if (handle_ != nullptr)
            CloseContainerHandle(handle_, nullptr, nullptr);
        started_.reset();
        ModelTest::TearDown();
    }

    std::wstring W(const std::string& text) const { return vyntest::Wide(text); }

    // The PKCS #12 file of a fresh certificate for /CN=Alice, as openssl writes it.
    vyntest::Bytes MakeKeyFile() {
        // Writes alice.key and alice.der into the temp dir. The DER is converted to PEM because
        // the pkcs12 export reads the certificate from alice.pem.
        const vyntest::Bytes der = vyntest::MakeSelfSignedCertificate(
            dir_, "alice", "/CN=Alice",
            {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
             "keyUsage=critical,keyEncipherment,digitalSignature"});
        EXPECT_FALSE(der.empty());
        EXPECT_EQ(vyntest::RunProgram({"openssl", "x509", "-inform", "DER", "-in",
                                       dir_.file("alice.der"), "-out", dir_.file("alice.pem")})
                      .exitCode,
                  0);
        // -legacy selects the older PKCS #12 encryption. The pass:secret password is the one later
        // given as kKeyFilePassword.
        EXPECT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                       dir_.file("alice.key"), "-in", dir_.file("alice.pem"),
                                       "-name", "Alice", "-passout", "pass:secret", "-out",
                                       dir_.file("alice.p12")})
                      .exitCode,
                  0);
        return der;
    }

    // The certificate of a key imported into a SoftHSM token.
    vyntest::Bytes MakeTokenCertificate() {
        // A zero result counts as failure.
        EXPECT_NE(hsm_.InitToken("Model token", "1234"), 0u);
        vyntest::SoftHsm::Key key;
        EXPECT_TRUE(hsm_.ImportKey("Model token", "1234", "token key", "01", "/CN=Token User", &key,
                                   2048,
                                   {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                                    "keyUsage=digitalSignature,keyEncipherment"}));
        // Returns the bytes of the certificate file that the import wrote.
        return vyntest::ReadFileBytes(key.certificateDer);
    }

    // Builds the container with every kind of access, closes it, reopens it
    // with the owner's password and loads the access files of its indirect
    // accesses from their folder into wrappings_.
    void BuildContainer() {
        const vyntest::Bytes alice = MakeKeyFile();
        const vyntest::Bytes token = MakeTokenCertificate();
        const std::string folder = dir_.file("kaf");
        // The access files get their own folder, which WalkAccessTree searches at the end.
        ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", folder}).exitCode, 0);
        path_ = W(dir_.file("accesses.vyn"));

        // New containers get the owner's administrator access through the addWrappings hook set in
        // SetUp.
        ASSERT_EQ(CreateContainerHandle(path_.c_str(), 0, nullptr, &handle_), S_OK);
        ComRef<IVQCA> service;
        ASSERT_EQ(GetContainerCryptoApi(handle_, service.out()), S_OK);
        ComRef<iEncryptionKey> key;
        ASSERT_EQ(GetContainerKey(handle_, key.out()), S_OK);
        // The key handle is needed to wrap the container key into each access added below.
        ASSERT_TRUE(key->HasKeyHandle());
        ComRef<iCtlWrappings> w;
        ASSERT_EQ(GetContainerWrappings(handle_, w.out()), S_OK);

        struct Password {
            const WCHAR* login;
            uint32_t flags;
        } passwords[] = {{L"helpdesk", kAccessFlagRecovery},
                         {L"policy", kAccessFlagMandatory},
                         {L"hidden", 0x10}};
        // Recovery and mandatory accesses are listed only under the matching options. The access
        // with flags 0x10 is expected in no list.
        for (const Password& p : passwords)
            ASSERT_EQ(AddPasswordAccess(service.p, w.p, key.p, p.login, 0, L"pw", nullptr, p.flags,
                                        nullptr),
                      S_OK);
        ASSERT_EQ(AddCertificate(service.p, w.p, key.p, alice, L"Alice"), S_OK);
        ASSERT_EQ(AddCertificate(service.p, w.p, key.p, token, L"Token User"), S_OK);

        // A and B name each other; ghost is never saved.
        ComRef<iAccessFile> a(NewAccessFile(service.p, L"A", L"anne"));
        ComRef<iAccessFile> b(NewAccessFile(service.p, L"B", L"bert"));
        ComRef<iAccessFile> ghost(NewAccessFile(service.p, L"ghost", L"gus"));
        ComRef<iCtlWrappings> wa, wb;
        ASSERT_EQ(a->GetWrappings(wa.out()), S_OK);
        ASSERT_EQ(b->GetWrappings(wb.out()), S_OK);
        // A and B each hold an indirect access to the other, a cycle the model's tree has to cut.
        ASSERT_EQ(
            AddAccessFileAccess(service.p, wa.p, a->GetKeyPtr(), b.p, L"B.kaf", 0, nullptr, a.p),
            S_OK);
        ASSERT_EQ(
            AddAccessFileAccess(service.p, wb.p, b->GetKeyPtr(), a.p, L"A.kaf", 0, nullptr, b.p),
            S_OK);
        // Only A and B are saved into the folder, so ghost.kaf is never there.
        ASSERT_EQ(a->SaveToPath(W(folder + "/A.kaf").c_str()), S_OK);
        ASSERT_EQ(b->SaveToPath(W(folder + "/B.kaf").c_str()), S_OK);
        ASSERT_EQ(AddAccessFileAccess(service.p, w.p, key.p, a.p, L"A.kaf", 0, nullptr, nullptr),
                  S_OK);
        // The container's B access carries kAccessFlagIndirectNotAdmin. The expected rows show
        // this as tile 37, not green, with the no-administrator tip.
        ASSERT_EQ(AddAccessFileAccess(service.p, w.p, key.p, b.p, L"B.kaf",
                                      kAccessFlagIndirectNotAdmin, nullptr, nullptr),
                  S_OK);
        ASSERT_EQ(
            AddAccessFileAccess(service.p, w.p, key.p, ghost.p, L"ghost.kaf", 0, nullptr, nullptr),
            S_OK);
        // The three files' key handles are released once every access to them has been added.
        for (iAccessFile* file : {a.p, b.p, ghost.p})
            file->GetKeyPtr()->ReleaseKeyHandle(service.p);
        // The new list is written before closing. handle_ is cleared so TearDown does not close it
        // a second time.
        ASSERT_EQ(SetContainerWrappings(handle_, w.p), S_OK);
        ASSERT_EQ(CloseContainerHandle(handle_, nullptr, nullptr), S_OK);
        handle_ = nullptr;

        // The PKCS #12 access opens the container.
        ASSERT_EQ(OpenContainerHandle(path_.c_str(), kOpenWithKey,
                                      W(dir_.file("alice.p12")).c_str(), kKeyFilePassword, nullptr,
                                      nullptr, &handle_),
                  S_OK);
        ASSERT_EQ(CloseContainerHandle(handle_, nullptr, nullptr), S_OK);
        handle_ = nullptr;

        ASSERT_EQ(OpenContainerHandle(path_.c_str(), kOpenWithPassword, kOwner, kOwnerPassword,
                                      nullptr, nullptr, &handle_),
                  S_OK);
        // wrappings_ holds the reopened list. TearDown detaches its access tree before releasing
        // it.
        ASSERT_EQ(GetContainerWrappings(handle_, wrappings_.out()), S_OK);
        const std::wstring wideFolder = W(folder);
        // Loads the files named by indirect accesses from the folder. A and B get their files;
        // ghost stays missing.
        ASSERT_EQ(WalkAccessTree(wrappings_.p, nullptr,
                                 kAfLoadSourcesOnly | kAfLoadNoCacheCopy | kAfLoadQuiet,
                                 wideFolder.c_str(), kAfSourceFolder),
                  S_OK);
        folder_ = folder;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::SoftHsm hsm_;
    std::unique_ptr<vyntest::StartedVyn> started_;
    ContainerHandle handle_ = nullptr;
    std::wstring path_;
    std::string folder_;
    ComRef<iCtlWrappings> wrappings_;
};

TEST_F(RealAccessesTest, ContainerAccessesAsTheListShowsThem) {
    BuildContainer();
    // A fatal failure inside BuildContainer returns only from the helper, so the test has to stop
    // here itself.
    if (HasFatalFailure())
        return;
    const QString a = QString::fromStdString(folder_ + "/A.kaf");
    const QString b = QString::fromStdString(folder_ + "/B.kaf");
    const QString password = Text(kTextTipPassword), certificate = Text(kTextTipCertificate);
    const QString missing = Format(kTextAccessFileMissing, "ghost.kaf");
    struct Expected {
        int depth;
        QString name;
        int tile;
        bool green;
        QStringList tipStart; // the lines before the date line
        int dateLines;
    };
    // Rows are in pre-order, with the top row at depth 1. Under direct A, the nested B lists only
    // bert and not A again, so the A-B cycle stops after one level. The 0x10 password appears
    // nowhere, and ghost comes last as the missing-file text.
    const std::vector<Expected> all = {
        {1, Text(kTextAccessList), 3, false, {}, 0},
        {2, "owner", 6, true, {password, Text(kTextTipAdministrator)}, 1},
        {2, "helpdesk", 8, true, {password, Text(kTextTipRecovery)}, 1},
        {2, "policy", 4, false, {password}, 1},
        {2, "Alice", 5, false, {certificate}, 1},
        {2, "Token User", 5, false, {certificate}, 1},
        {2, "A", 3, true, {a, Text(kTextTipIndirectAdmin)}, 1},
        {3, "anne", 4, false, {password}, 1},
        {3, "B", 3, true, {b, Text(kTextTipIndirectAdmin)}, 1},
        {4, "bert", 4, false, {password}, 1},
        {2, "B", 37, false, {b, Text(kTextTipIndirectNoAdmin)}, 1},
        {3, "bert", 4, false, {password}, 1},
        {3, "A", 3, true, {a, Text(kTextTipIndirectAdmin)}, 1},
        {4, "anne", 4, false, {password}, 1},
        {2, missing, 32, true, {}, 0},
    };

    struct Case {
        const char* what;
        uint32_t options;
        std::vector<QString> absent; // direct rows the options leave out
    } cases[] = {
        {"recovery and mandatory accesses shown",
         eAccessCtlShowRecovery | eAccessCtlShowMandatory,
         {}},
        {"plain list", 0, {"helpdesk", "policy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlStandIn control;
        CAccessesModel model(&control, c.options, wrappings_.p);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        const std::vector<Row> rows = ReadRows(&model);
        std::vector<Expected> expected;
        // Only direct rows (depth 2) are dropped by name. The nested anne and bert rows stay.
        for (const Expected& e : all)
            if (e.depth != 2 ||
                std::find(c.absent.begin(), c.absent.end(), e.name) == c.absent.end())
                expected.push_back(e);
        std::string wanted;
        // The expected outline is built the way Outline builds it, so the tree's shape is checked
        // before any single row.
        for (const Expected& e : expected)
            wanted += std::string(2 * (e.depth - 1), ' ') + e.name.toStdString() + "\n";
        // ASSERT ends the case when the shapes differ, so expected[i] below never runs past its
        // end.
        ASSERT_EQ(Outline(rows), wanted);
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const Expected& e = expected[i];
            SCOPED_TRACE(row.name.toStdString());
            EXPECT_EQ(row.icon, TileImage(e.tile)) << "tile " << e.tile;
            EXPECT_EQ(row.green, e.green);
            // An empty tip would split into one empty line, so it is counted as no lines.
            QStringList lines = row.tip.isEmpty() ? QStringList() : row.tip.split('\n');
            // Only the lines before the dates are compared. The date text depends on when the
            // accesses were made, so only the number of date lines is checked.
            ASSERT_EQ(lines.size(), e.tipStart.size() + e.dateLines);
            EXPECT_EQ(lines.mid(0, e.tipStart.size()), e.tipStart);
        }
    }
}

} // namespace
} // namespace modeltest
