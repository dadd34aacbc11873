// The personal-access-file wizard end to end, on the real crypto service and
// the real personal access, under a private X server (offscreen without one):
// for a new password, a key in a PKCS #12 file written by the openssl CLI and
// a key on a SoftHSM token (made by softhsm2-util, the key by openssl), the
// file the wizard writes is loaded again through the access-file loader and
// opens with the chosen key and not with another. Finish creates once (also
// when pressed while the creation runs), the path handed out is the one
// written and nothing else lands in its folder, Cancel writes nothing, and an
// unwritable folder gives an error box and leaves nothing behind.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "access/enckey.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/PersonalAccessFile.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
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
#include "wizards/WPgGenPaf.h"
#include "wizards/WizGenPaf.h"

using widgetstest::Wide;
using wizardtest::Boxes;
using wizardtest::ButtonRow;
using wizardtest::Catalogue;
using wizardtest::ChildOf;
using wizardtest::Click;
using wizardtest::ExpectReadable;
using wizardtest::KeyCount;
using wizardtest::OnWizard;

namespace {

const char kPassword[] = "pässword";
const wchar_t kWidePassword[] = L"pässword";
const char kLogin[] = "carol";
const char kUserPassword[] = "Tr0ub4dor&3-Horse";
const char kPin[] = "1234";

// ===================================================================
// Observations
// ===================================================================

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    const vyntest::ProcessResult r = vyntest::RunProgram({"ls", "-1A", dir});
    size_t start = 0;
    while (start < r.output.size()) {
        const size_t end = r.output.find('\n', start);
        const std::string line = r.output.substr(start, end - start);
        if (!line.empty())
            names.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

DWORD PersonalFileCreated() {
    RegKeyHandle handle;
    RegKeyInit(&handle);
    DWORD value = 0;
    if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, L"Misc", kRegRead)))
        RegValueGetDword(&handle, L"PersonalKafCreated", &value);
    RegKeyClose(&handle);
    return value;
}

std::string Narrow(CountedString text) {
    return text != nullptr ? QString::fromWCharArray(text, CountedStringLen(text)).toStdString()
                           : std::string();
}

// What page 211 showed before and after the first Finish, and the pages a
// screen reader read on the way there (ExpectReadable).
struct Summary {
    QString key, keyTip, file, fileTip, conclusion;
    std::string row;
    std::vector<int> read;
    void Read(QWizard* w) {
        key = ChildOf<QLabel>(w, "KeyLabel")->text();
        keyTip = ChildOf<QLabel>(w, "KeyLabel")->toolTip();
        file = ChildOf<QLabel>(w, "PafLabel")->text();
        fileTip = ChildOf<QLabel>(w, "PafLabel")->toolTip();
        conclusion = ChildOf<QLabel>(w, "ConclusionLabel")->text();
        row = ButtonRow(w);
    }
};

// ===================================================================
// The fixture: private hives and settings, the system started with the real
// personal access, a key file of Alice and one of Bob written by openssl,
// and, for the token test, a SoftHSM token with one key.
// ===================================================================

enum Kind { kPasswordKind = 1, kKeyFileKind = 2, kTokenKind = 3 };

class GenPafTest : public ::testing::Test {
protected:
    void SetUp() override {
        wizardtest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(settings_.status(), S_OK);
        for (uint32_t index :
             {kSettingDisablePersonalAccessFile, kSettingDisallowPersonalAccessFileCreation,
              kSettingPersonalAccessFileName, kSettingPersonalBackupLocation,
              kSettingAccessFilesLocation, kSettingPBxIterationCount,
              kSettingDisableCertChainControl, kSettingDisablePasswordAccessForVyn,
              kSettingDisableKeyFileAccess, kSettingDisableTokenAccess, kSettingTokens})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisablePersonalAccessFile, FALSE), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisallowPersonalAccessFileCreation, FALSE), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileName, L"OTHER=carol"), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingPersonalBackupLocation, Wide(backups()).c_str()),
                  S_OK);
        ASSERT_EQ(
            settings_.SetString(kSettingAccessFilesLocation, Wide(dir_.file("shared")).c_str()),
            S_OK);
        ASSERT_EQ(settings_.SetDword(kSettingPBxIterationCount, 1000), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, TRUE), S_OK);
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
    }
    void TearDown() override {
        catalogue_.reset();
        service_.reset();
        started_.reset();
    }

    // Starts the system and the service (after the tokens are made).
    void Start() {
        ASSERT_TRUE(wizardtest::StartWithPersonal(&realPersonal_, &started_, &service_));
    }
    IVQCA* service() const { return service_->get(); }
    std::string personalFolder() const { return hives_.home() + "/.tolva/personalaccess"; }
    std::string backups() const { return dir_.file("backup"); }
    // A folder of its own for the file, made empty.
    std::string Folder(const std::string& name) const {
        const std::string folder = dir_.file(name);
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        return folder;
    }

    // Writes name.p12 (legacy form, which the service reads) for a new key.
    std::string KeyFile(const std::string& name, const std::string& commonName) {
        const std::string key = dir_.file(name + ".pem"), cert = dir_.file(name + ".crt"),
                          p12 = dir_.file(name + ".p12");
        EXPECT_EQ(
            vyntest::RunProgram({"openssl",  "req",
                                 "-x509",    "-newkey",
                                 "rsa:2048", "-nodes",
                                 "-keyout",  key,
                                 "-out",     cert,
                                 "-days",    "365",
                                 "-subj",    "/CN=" + commonName,
                                 "-addext",  "basicConstraints=critical,CA:FALSE",
                                 "-addext",  "keyUsage=critical,keyEncipherment,digitalSignature",
                                 "-addext",  "extendedKeyUsage=emailProtection"})
                .exitCode,
            0);
        EXPECT_EQ(vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey", key,
                                       "-in", cert, "-name", commonName, "-passout",
                                       std::string("pass:") + kPassword, "-out", p12})
                      .exitCode,
                  0);
        return p12;
    }

    // The pages for one kind of key, from the introduction to page 211, each
    // checked as a screen reader reads it; the summary is read there, then
    // `at211` runs.
    std::function<void(QWizard*)> Walk(Kind kind, Summary* summary,
                                       std::function<void(QWizard*)> at211) {
        return [=](QWizard* w) {
            ExpectReadable(w, &summary->read);
            Click(w, QWizard::NextButton);
            ExpectReadable(w, &summary->read);
            if (w->currentId() == 201) {
                const char* choice = kind == kPasswordKind  ? "PasswordRB"
                                     : kind == kKeyFileKind ? "KeyFileRB"
                                                            : "TokenRB";
                ChildOf<QRadioButton>(w, choice)->click();
                Click(w, QWizard::NextButton);
                ExpectReadable(w, &summary->read);
            }
            if (kind == kPasswordKind && w->currentId() == 202) {
                ChildOf<QLineEdit>(w, "LoginLE")->setText(QString::fromLatin1(kLogin));
                ChildOf<QLineEdit>(w, "PasswordLE1")->setText(QString::fromLatin1(kUserPassword));
                ChildOf<QLineEdit>(w, "PasswordLE2")->setText(QString::fromLatin1(kUserPassword));
                Click(w, QWizard::NextButton);
            } else if (kind == kKeyFileKind && w->currentId() == 203) {
                ChildOf<QLineEdit>(w, "KeyFileLE")->setText(QString::fromStdString(alice_));
                ChildOf<QLineEdit>(w, "KeyFilePWDLE")
                    ->setText(QString::fromWCharArray(kWidePassword));
                Click(w, QWizard::NextButton);
                if (w->currentId() == 203) // the key listed, not yet taken
                    Click(w, QWizard::NextButton);
            } else if (kind == kTokenKind && w->currentId() == 204) {
                QComboBox* tokens = ChildOf<QComboBox>(w, "TokenCB");
                if (tokens != nullptr &&
                    QTest::qWaitFor(
                        [&] { return tokens->findText("Alpha (", Qt::MatchStartsWith) >= 0; },
                        30000)) {
                    tokens->setCurrentIndex(tokens->findText("Alpha (", Qt::MatchStartsWith));
                    QTest::keyClicks(ChildOf<QLineEdit>(w, "PinLE"), QString::fromLatin1(kPin));
                    Click(w, QWizard::NextButton);
                }
            }
            if (w->currentId() != 211) {
                ADD_FAILURE() << "the wizard stays on page " << w->currentId();
                Click(w, QWizard::CancelButton);
                return;
            }
            ExpectReadable(w, &summary->read);
            summary->Read(w);
            at211(w);
        };
    }

    // Loads the file through the access-file loader and tries one unlock.
    HRESULT Unlock(const std::wstring& path,
                   const std::function<HRESULT(iCtlWrappings*, iEncryptionKey*)>& open) {
        ComRef<iAccessFile> file;
        HRESULT hr = LoadAccessFileFromLocation(path.c_str(), nullptr, 0x30000, nullptr, nullptr,
                                                file.out(), nullptr, kAfSourceNone);
        if (FAILED(hr))
            return hr;
        ComRef<iCtlWrappings> wrappings;
        hr = file->GetWrappings(wrappings.out());
        if (FAILED(hr))
            return hr;
        iEncryptionKey* key = file->GetKeyPtr();
        hr = open(wrappings.get(), key);
        const bool opened = key->HasKeyHandle() != FALSE;
        if (opened)
            key->ReleaseKeyHandle(service());
        return SUCCEEDED(hr) && !opened ? E_FAIL : hr;
    }
    HRESULT UnlockWithPassword(const std::wstring& path, const char* password) {
        return Unlock(path, [&](iCtlWrappings* wrappings, iEncryptionKey* key) {
            return UnwrapContainerKeyWithPassword(service(), wrappings, key, Wide(kLogin).c_str(),
                                                  Wide(password).c_str(), nullptr, 0, nullptr);
        });
    }
    HRESULT UnlockWithKeyFile(const std::wstring& path, const std::string& p12) {
        return Unlock(path, [&](iCtlWrappings* wrappings, iEncryptionKey* key) {
            return UnwrapContainerKeyWithKeyFile(service(), wrappings, key, Wide(p12).c_str(),
                                                 kWidePassword, nullptr, 0, nullptr);
        });
    }

    // One run of the wizard for a kind: the file at a path of its own folder,
    // the key asked for. Checks what every kind shares (every page on the way
    // read by a screen reader among them) and hands out the path.
    void CreateFor(Kind kind, std::wstring* path) {
        const std::string folder = Folder("kind" + std::to_string(kind));
        const std::wstring proposed = Wide(folder + "/carol.kaf");
        const uint32_t before = KeyCount(service());
        Summary summary, after;
        OnWizard driver(Walk(kind, &summary, [&](QWizard* w) {
            Click(w, QWizard::FinishButton);
            after.Read(w);
            Click(w, QWizard::FinishButton);
        }));
        CountedString written = nullptr;
        KEY_HANDLE key = 0;
        CountedString in = CountedStringDup(proposed.c_str());
        ASSERT_EQ(ShowWizGenPaf(nullptr, service(), in, &written, &key), S_OK);
        CountedStringFree(in);
        EXPECT_TRUE(driver.ran());
        *path = Wide(Narrow(written));
        CountedStringFree(written);
        EXPECT_EQ(*path, proposed);
        EXPECT_EQ(ListDir(folder), std::vector<std::string>{"carol.kaf"});
        EXPECT_EQ(summary.read, (std::vector<int>{200, 201, 201 + kind, 211}));
        EXPECT_EQ(summary.file, QStringLiteral("carol.kaf"));
        EXPECT_EQ(summary.fileTip.toStdWString(), proposed);
        EXPECT_EQ(summary.conclusion, Catalogue(kWPgGenPafReady));
        EXPECT_EQ(after.conclusion, Catalogue(kWPgGenPafCreated));
        EXPECT_EQ(after.row, "--F-");
        ASSERT_NE(key, 0u);
        CountedString name = nullptr;
        ASSERT_EQ(service()->GetKeyName(key, &name), S_OK);
        EXPECT_EQ(summary.key.toStdString(), Narrow(name));
        CountedStringFree(name);
        if (kind == kPasswordKind)
            EXPECT_EQ(summary.keyTip, Catalogue(kWPgGenPafPasswordTip));
        else
            EXPECT_FALSE(summary.keyTip.isEmpty());
        EXPECT_EQ(KeyCount(service()), before + 1) << "only the key handed out stays";
        service()->ReleaseKey(key);
        EXPECT_EQ(PersonalFileCreated(), 1u);
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::ScopedSettingsOverride settings_;
    KfsPersonalServices realPersonal_ = {};
    std::unique_ptr<vyntest::StartedVyn> started_;
    std::unique_ptr<vyntest::CryptoService> service_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    std::string alice_;
};

#define SKIP_WITHOUT_OPENSSL()                                                                     \
    do {                                                                                           \
        if (!vyntest::HaveProgram("openssl"))                                                      \
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";         \
    } while (0)

// ===================================================================
// Each kind of key
// ===================================================================

// A new password and a key from a key file: the file reloads through the
// loader and opens with that password or key file, not with another.
TEST_F(GenPafTest, PasswordAndKeyFileFilesOpenWithTheirKeyOnly) {
    SKIP_WITHOUT_OPENSSL();
    alice_ = KeyFile("alice", "Alice");
    const std::string bob = KeyFile("bob", "Bob");
    Start();
    {
        SCOPED_TRACE("password");
        std::wstring path;
        CreateFor(kPasswordKind, &path);
        EXPECT_EQ(UnlockWithPassword(path, kUserPassword), S_OK);
        EXPECT_TRUE(FAILED(UnlockWithPassword(path, "Another-Pa55word!")));
        EXPECT_TRUE(FAILED(UnlockWithKeyFile(path, bob)));
    }
    {
        SCOPED_TRACE("key file");
        std::wstring path;
        CreateFor(kKeyFileKind, &path);
        EXPECT_EQ(UnlockWithKeyFile(path, alice_), S_OK);
        EXPECT_TRUE(FAILED(UnlockWithKeyFile(path, bob)));
        EXPECT_TRUE(FAILED(UnlockWithPassword(path, kUserPassword)));
    }
}

// A key on a SoftHSM token: the file opens with that token key, not with a
// key from a key file.
TEST_F(GenPafTest, TokenFileOpensWithItsKeyOnly) {
    SKIP_WITHOUT_OPENSSL();
    vyntest::SoftHsm hsm;
    const std::string missing = hsm.Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const uint64_t slot = hsm.InitToken("Alpha", kPin);
    ASSERT_NE(slot, 0u);
    vyntest::SoftHsm::Key key;
    ASSERT_TRUE(hsm.ImportKey("Alpha", kPin, "Alpha One", "10", "/CN=Alpha One", &key, 2048,
                              {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                               "keyUsage=digitalSignature,keyEncipherment"}));
    ASSERT_EQ(settings_.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L""),
              S_OK);
    const std::string bob = KeyFile("bob", "Bob");
    Start();
    std::wstring path;
    CreateFor(kTokenKind, &path);
    uint64_t token = 0;
    TokenListRecord* tokens = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(service()->EnumTokens(&tokens, &count), S_OK);
    for (uint32_t i = 0; i < count; ++i)
        if (tokens[i].label != nullptr && std::wstring(L"Alpha") == tokens[i].label)
            token = tokens[i].slotId;
    FreeTokenInfoArray(tokens, count);
    ASSERT_NE(token, 0u);
    EXPECT_EQ(Unlock(path,
                     [&](iCtlWrappings* wrappings, iEncryptionKey* fileKey) {
                         KEY_HANDLE opened = 0;
                         const HRESULT hr = UnwrapContainerKeyWithToken(
                             service(), wrappings, fileKey, token, Wide(kPin).c_str(), 0, &opened);
                         if (opened != 0)
                             service()->ReleaseKey(opened);
                         return hr;
                     }),
              S_OK);
    EXPECT_TRUE(FAILED(UnlockWithKeyFile(path, bob)));
}

// ===================================================================
// Finish, Cancel and a folder that cannot be written
// ===================================================================

// Finish creates the file and keeps the page with Finish alone; a Finish that
// arrives while the creation runs is refused; the second Finish (or closing
// the window, which finishes once the file exists) ends the wizard with the
// file unchanged. The path handed out is the one written, the file is the only
// one in its folder, one backup was made, and a key not asked for is closed.
TEST_F(GenPafTest, FinishCreatesOnce) {
    ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, TRUE), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    Start();
    const struct {
        const char* name;
        bool proposed, keyWanted, escape;
    } rows[] = {
        {"proposed path, key wanted, Finish", true, true, false},
        {"default path, no key, Escape", false, false, true},
    };
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++run;
        const std::string folder =
            row.proposed ? Folder("run" + std::to_string(run)) : personalFolder();
        const std::wstring expected = Wide(folder + "/carol.kaf");
        const std::string backup = dir_.file("backup" + std::to_string(run));
        ASSERT_EQ(settings_.SetString(kSettingPersonalBackupLocation, Wide(backup).c_str()), S_OK);
        const uint32_t before = KeyCount(service());
        Summary summary, after;
        bool nestedRan = false, nestedAccepted = true;
        uint32_t nestedState = 0;
        std::string bytesAfterFirst;
        QString finishText;
        OnWizard driver(Walk(kPasswordKind, &summary, [&](QWizard* w) {
            QWizardPage* page = w->currentPage();
            QMetaObject::invokeMethod(
                w,
                [&, page] {
                    nestedRan = true;
                    nestedState = dynamic_cast<CWPgGenPafImpl*>(page)->CreationState();
                    nestedAccepted = page->validatePage();
                },
                Qt::QueuedConnection);
            Click(w, QWizard::FinishButton);
            after.Read(w);
            finishText = w->button(QWizard::FinishButton)->text();
            bytesAfterFirst = widgetstest::ReadFile(folder + "/carol.kaf");
            if (row.escape)
                QTest::keyClick(w, Qt::Key_Escape);
            else
                Click(w, QWizard::FinishButton);
        }));
        CountedString in = row.proposed ? CountedStringDup(expected.c_str()) : nullptr;
        CountedString written = nullptr;
        KEY_HANDLE key = 0;
        EXPECT_EQ(ShowWizGenPaf(nullptr, service(), in, &written, row.keyWanted ? &key : nullptr),
                  S_OK);
        CountedStringFree(in);
        EXPECT_TRUE(driver.ran());
        EXPECT_EQ(Wide(Narrow(written)), expected);
        CountedStringFree(written);
        EXPECT_EQ(summary.file, QStringLiteral("carol.kaf"));
        EXPECT_EQ(summary.fileTip.toStdWString(), expected);
        EXPECT_EQ(summary.row, "B-FC");
        EXPECT_TRUE(nestedRan);
        EXPECT_EQ(nestedState, 1u) << "a Finish during the creation found none running";
        EXPECT_FALSE(nestedAccepted) << "a Finish during the creation was taken";
        EXPECT_EQ(after.row, "--F-");
        EXPECT_EQ(after.fileTip.toStdWString(), expected);
        EXPECT_EQ(finishText, Catalogue(kWPgGenPafFinish));
        EXPECT_FALSE(bytesAfterFirst.empty());
        EXPECT_EQ(widgetstest::ReadFile(folder + "/carol.kaf"), bytesAfterFirst);
        EXPECT_EQ(ListDir(folder), std::vector<std::string>{"carol.kaf"});
        EXPECT_EQ(ListDir(backup).size(), 1u) << "one backup per creation";
        EXPECT_EQ(UnlockWithPassword(expected, kUserPassword), S_OK);
        EXPECT_EQ(KeyCount(service()), before + (row.keyWanted ? 1u : 0u));
        if (key != 0)
            service()->ReleaseKey(key);
    }
}

// Cancel on the last page, or closing the window there before Finish, writes
// nothing, shows nothing and leaves no key.
TEST_F(GenPafTest, CancelWritesNothing) {
    ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, TRUE), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    Start();
    const std::string folder = Folder("cancel");
    const std::wstring proposed = Wide(folder + "/carol.kaf");
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        const uint32_t before = KeyCount(service());
        Boxes boxes;
        Summary summary;
        OnWizard driver(Walk(kPasswordKind, &summary, [&](QWizard* w) {
            if (escape)
                QTest::keyClick(w, Qt::Key_Escape);
            else
                Click(w, QWizard::CancelButton);
        }));
        CountedString in = CountedStringDup(proposed.c_str());
        CountedString written = nullptr;
        KEY_HANDLE key = 0;
        EXPECT_EQ(ShowWizGenPaf(nullptr, service(), in, &written, &key), E_CANCEL);
        CountedStringFree(in);
        EXPECT_TRUE(driver.ran());
        EXPECT_EQ(written, nullptr);
        EXPECT_EQ(key, 0u);
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_TRUE(ListDir(folder).empty());
        EXPECT_TRUE(ListDir(personalFolder()).empty());
        EXPECT_EQ(PersonalFileCreated(), 0u);
        EXPECT_EQ(KeyCount(service()), before);
    }
}

// A folder that cannot take the file (a regular file in its place; a
// read-only folder when the tests do not run as root, who writes anyway):
// the wizard ends, the runner shows the status in its error box, and nothing
// is written anywhere, nor marked, nor left open.
TEST_F(GenPafTest, UnwritableFolderIsAnErrorBoxWithNothingWritten) {
    ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, TRUE), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    Start();
    const std::string notAFolder = dir_.write("plain", "not a folder\n");
    std::vector<std::pair<std::string, std::string>> rows = {{notAFolder, dir_.path()}};
    if (geteuid() != 0) {
        const std::string readOnly = Folder("readonly");
        ASSERT_EQ(chmod(readOnly.c_str(), 0500), 0);
        rows.emplace_back(readOnly, readOnly);
    } else {
        printf("running as root: the read-only folder is not tried\n");
    }
    for (const auto& [folder, watched] : rows) {
        SCOPED_TRACE(folder);
        const std::vector<std::string> watchedBefore = ListDir(watched);
        const uint32_t before = KeyCount(service());
        Boxes boxes;
        Summary summary;
        bool stayed = false;
        OnWizard driver(Walk(kPasswordKind, &summary, [&](QWizard* w) {
            Click(w, QWizard::FinishButton);
            stayed = w->isVisible();
        }));
        const std::wstring proposed = Wide(folder + "/carol.kaf");
        CountedString in = CountedStringDup(proposed.c_str());
        CountedString written = nullptr;
        KEY_HANDLE key = 0;
        const HRESULT hr = ShowWizGenPaf(nullptr, service(), in, &written, &key);
        CountedStringFree(in);
        EXPECT_TRUE(driver.ran());
        EXPECT_TRUE(FAILED(hr));
        EXPECT_NE(hr, E_CANCEL);
        EXPECT_FALSE(stayed) << "the failure did not end the wizard";
        EXPECT_EQ(written, nullptr);
        EXPECT_EQ(key, 0u);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].first, Catalogue(kWizGenPafErrorCaption));
        EXPECT_FALSE(boxes.seen[0].second.isEmpty());
        EXPECT_EQ(ListDir(watched), watchedBefore);
        EXPECT_TRUE(ListDir(personalFolder()).empty());
        EXPECT_TRUE(ListDir(backups()).empty());
        EXPECT_EQ(PersonalFileCreated(), 0u);
        EXPECT_EQ(KeyCount(service()), before);
    }
}

// The file is saved, then the creation fails (the copy of the key file into
// the personal folder meets a folder of that name): what this attempt wrote
// is removed, the error box shows, and no key stays open.
TEST_F(GenPafTest, AFailureAfterTheSaveRemovesTheFile) {
    SKIP_WITHOUT_OPENSSL();
    alice_ = KeyFile("alice", "Alice");
    ASSERT_EQ(settings_.SetBool(kSettingDisablePasswordAccessForVyn, TRUE), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    Start();
    ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", personalFolder() + "/alice.p12"}).exitCode, 0);
    const std::string folder = Folder("saved");
    const uint32_t before = KeyCount(service());
    Boxes boxes;
    Summary summary;
    OnWizard driver(
        Walk(kKeyFileKind, &summary, [&](QWizard* w) { Click(w, QWizard::FinishButton); }));
    CountedString in = CountedStringDup(Wide(folder + "/carol.kaf").c_str());
    CountedString written = nullptr;
    KEY_HANDLE key = 0;
    const HRESULT hr = ShowWizGenPaf(nullptr, service(), in, &written, &key);
    CountedStringFree(in);
    EXPECT_TRUE(driver.ran());
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(hr, E_CANCEL);
    EXPECT_EQ(written, nullptr);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(ListDir(folder).empty()) << "the saved file stayed";
    EXPECT_EQ(ListDir(personalFolder()), std::vector<std::string>{"alice.p12"});
    EXPECT_EQ(PersonalFileCreated(), 0u);
    EXPECT_EQ(KeyCount(service()), before);
}

// The personal access creates its file through this wizard once the hook is
// filled: the default path comes back with the file loaded, and the key the
// wizard made is closed (the hook asks for none).
TEST_F(GenPafTest, ThePersonalAccessRunsTheWizard) {
    ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, TRUE), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingDisableTokenAccess, TRUE), S_OK);
    Start();
    RegisterPersonalAccessFileWizard();
    const uint32_t before = KeyCount(service());
    Summary summary;
    OnWizard driver(Walk(kPasswordKind, &summary, [&](QWizard* w) {
        Click(w, QWizard::FinishButton);
        Click(w, QWizard::FinishButton);
    }));
    CountedString path = nullptr;
    ComRef<iAccessFile> file;
    ASSERT_EQ(
        CreatePersonalAccessFileInteractive(service(), nullptr, 0, nullptr, &path, file.out()),
        S_OK);
    EXPECT_TRUE(driver.ran());
    EXPECT_EQ(Narrow(path), personalFolder() + "/carol.kaf");
    CountedStringFree(path);
    EXPECT_NE(file.get(), nullptr);
    EXPECT_EQ(KeyCount(service()), before);
    EXPECT_EQ(UnlockWithPassword(Wide(personalFolder() + "/carol.kaf"), kUserPassword), S_OK);
}

// The policies that forbid personal access files, or leave no kind of key,
// refuse before any window, with the error box; a caller on a worker thread
// gets the same.
TEST_F(GenPafTest, PoliciesRefuseBeforeAnyWindow) {
    Start();
    const struct {
        uint32_t setting;
        HRESULT status;
    } rows[] = {
        {kSettingDisablePersonalAccessFile, E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED},
        {kSettingDisallowPersonalAccessFileCreation, E_VQ_VQUA_PERSONAL_FILE_MISSING_DISABLED},
        {0, E_VQ_NO_ACCESS_MODE_AVAILABLE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        if (row.setting != 0) {
            ASSERT_EQ(settings_.SetBool(row.setting, TRUE), S_OK);
        } else {
            for (uint32_t kind : {kSettingDisablePasswordAccessForVyn, kSettingDisableKeyFileAccess,
                                  kSettingDisableTokenAccess})
                ASSERT_EQ(settings_.SetBool(kind, TRUE), S_OK);
        }
        for (bool worker : {false, true}) {
            Boxes boxes;
            bool wizardSeen = false;
            OnWizard driver([&](QWizard* w) {
                wizardSeen = true;
                w->reject();
            });
            HRESULT hr = S_OK;
            if (worker)
                widgetstest::OnWorker(
                    [&] { hr = ShowWizGenPaf(nullptr, service(), nullptr, nullptr, nullptr); });
            else
                hr = ShowWizGenPaf(nullptr, service(), nullptr, nullptr, nullptr);
            EXPECT_EQ(hr, row.status) << worker;
            EXPECT_FALSE(wizardSeen);
            ASSERT_EQ(boxes.seen.size(), 1u) << worker;
            EXPECT_EQ(boxes.seen[0].first, Catalogue(kWizGenPafErrorCaption));
        }
        if (row.setting != 0) {
            ASSERT_EQ(settings_.SetBool(row.setting, FALSE), S_OK);
        }
    }
}

// Only the token kind allowed: page 201 is skipped; two kinds with a token
// present: page 201 preselects the token.
TEST_F(GenPafTest, PoliciesChooseThePages) {
    vyntest::SoftHsm hsm;
    const std::string missing = hsm.Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    ASSERT_NE(hsm.InitToken("Alpha", kPin), 0u);
    ASSERT_EQ(settings_.AddListItem(kSettingTokens, Wide(vyntest::kSoftHsmLibrary).c_str(), L""),
              S_OK);
    Start();
    const struct {
        BOOL noPassword, noKeyFile;
        int second;
        bool tokenChecked;
    } rows[] = {
        {TRUE, TRUE, 204, false},
        {FALSE, TRUE, 201, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.second);
        ASSERT_EQ(settings_.SetBool(kSettingDisablePasswordAccessForVyn, row.noPassword), S_OK);
        ASSERT_EQ(settings_.SetBool(kSettingDisableKeyFileAccess, row.noKeyFile), S_OK);
        int second = 0;
        bool tokenChecked = false;
        OnWizard driver([&](QWizard* w) {
            Click(w, QWizard::NextButton);
            second = w->currentId();
            if (auto* token = ChildOf<QRadioButton>(w, "TokenRB"))
                tokenChecked = token->isChecked();
            Click(w, QWizard::CancelButton);
        });
        EXPECT_EQ(ShowWizGenPaf(nullptr, service(), nullptr, nullptr, nullptr), E_CANCEL);
        EXPECT_EQ(second, row.second);
        EXPECT_EQ(tokenChecked, row.tokenChecked);
    }
}

} // namespace
