// The rescue wizard end to end on a personal access file made by the
// personal-access code, with a real crypto service, under a private X
// server: the rescue password a helpdesk would dictate (its control number
// checked against python's SHA-1), a one-time response made by a helpdesk
// stand-in written in python (sos_helpdesk.py), the new password written to
// the file, the mode page under every rescue policy, the wrong-password
// counter, single sign-on refused before anything is written, and every key
// closed again however the wizard ends.
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QRadioButton>
#include <QTimer>
#include <QWizard>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessops.h"
#include "access/rescueaccess.h"
#include "config/settings.h"
#include "personal/PersonalAccessFile.h"
#include "runtime/catalogue.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "tests/wizards/wizard_fixture.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/PasswordTries.h"
#include "wizards/WPgOtaEnterPwd.h"
#include "wizards/WPgSosEnterPwd.h"
#include "wizards/WPgSosNewPwd.h"
#include "wizards/WizSosHelp.h"

using wizardtest::Click;
using wizardtest::ExpectReadable;

namespace {

// Carol's password, the one her file is created with in SetUp. OpensWith(kUserPassword) still
// giving S_OK after a run shows the file was not rewritten.
const WCHAR kUserPassword[] = L"Secret-1";
// Kept as narrow ASCII so the first test can widen it byte by byte into a std::wstring. Its second
// use shows a password the new-password page accepts, against "abc", which it refuses.
const char kNewPassword[] = "Tr0ub4dor&3-Correct-Horse-Battery";

// Two lowercase hex digits per byte, high nibble first: 0x3C gives "3c", and {0x00, 0xFF} gives
// "00ff". Bytes are taken in memory order, so a GUID passes as its raw in-memory layout.
std::string Hex(const void* data, size_t length) {
    // Indexed by a nibble, 0 to 15, so each lookup stays inside the 16 digits.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = static_cast<const uint8_t*>(data)[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Keeps the low byte of each wide character, so only ASCII text, such as the file path and the
// rescue password, comes back unchanged.
std::string Narrow(const WCHAR* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += static_cast<char>(text[i]);
    return out;
}

// EnumKeys with a null buffer is asked only for the count. Tests take it before and after a run to
// prove that every key the wizard opened and did not hand out was closed.
uint32_t KeyCount(IVQCA* service) {
    uint32_t count = 0;
    EXPECT_EQ(service->EnumKeys(nullptr, &count), S_OK);
    return count;
}

// Filled by the pause hook that SetUp installs, so a test can check which pauses the wizard asked
// for without really waiting. SetUp clears it.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

// Null when no modal widget is up, or when the modal widget is not a wizard. Scripts use it after
// a click to tell whether the wizard closed itself.
QWizard* ActiveWizard() {
    return qobject_cast<QWizard*>(QApplication::activeModalWidget());
}

// Searches only the current page by object name. A widget on a page not shown yet gives null, and
// so does a wizard with no current page.
template <class T> T* Child(QWizard* wizard, const char* name) {
    return wizard->currentPage() != nullptr
               ? wizard->currentPage()->findChild<T*>(QString::fromLatin1(name))
               : nullptr;
}

// What a run of the wizard gave.
struct Outcome {
    // Starts as E_UNEXPECTED so a run that never reaches ShowWizSosHelp's return cannot pass as a
    // success.
    HRESULT status = E_UNEXPECTED;
    // Stays 0 when the caller passed no key pointer or the wizard handed out no key.
    KEY_HANDLE key = 0;
    // The identity of the access that opened the file: carol's user id after a new password, the
    // rescue access's name GUID after a one-time response.
    GUID accessId{};
    // Each page id appears once per visit, so Back followed by Next records the page left and the
    // page reached again.
    std::vector<int> pages;            // the pages shown, in order
    std::vector<std::string> messages; // the texts of the boxes shown
};

// Each test gets a fresh temporary directory, private hives, overridden settings, a crypto service
// and a newly created personal access file for carol with its rescue access.
class RescueTest : public ::testing::Test {
protected:
    // The settings are all written before the file is created, so the file is made under the same
    // policy the wizard later reads.
    void SetUp() override {
        wizardtest::EnsureApp();
        catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
        ASSERT_TRUE(hives_.ok());
        ASSERT_EQ(service_.status(), S_OK);
        // The personal file is enabled and may be created, and single sign-on starts off; one test
        // turns it on.
        const std::pair<uint32_t, BOOL> bools[] = {
            {kSettingDisablePersonalAccessFile, FALSE},
            {kSettingDisallowPersonalAccessFileCreation, FALSE},
            {kSettingUseWindowsSsoLogin, FALSE}};
        for (const auto& b : bools) {
            // Each setting is unfixed before it is written, the same pattern used for the strings
            // and dwords below.
            settings_.Unfix(b.first);
            ASSERT_EQ(settings_.SetBool(b.first, b.second), S_OK);
        }
        // The locations point inside the temporary directory. Non-empty helpdesk data makes the
        // mode page preselect the one-time response way under policy 0, as the policy table test
        // shows.
        const std::pair<uint32_t, std::string> strings[] = {
            {kSettingPersonalAccessFileName, "OTHER=carol"},
            {kSettingPersonalBackupLocation, dir_.file("backup")},
            {kSettingAccessFilesLocation, dir_.file("shared")},
            {kSettingSosHelpInfo, "name=Helpdesk;tel=+33 1 00 00 00 00"}};
        for (const auto& s : strings) {
            settings_.Unfix(s.first);
            ASSERT_EQ(settings_.SetString(s.first, widgetstest::Wide(s.second).c_str()), S_OK);
        }
        // Rescue policy 0 shows both ways. Five attempts are allowed; the attempts test lowers
        // this to 2.
        const std::pair<uint32_t, uint32_t> dwords[] = {{kSettingPBxIterationCount, 1000},
                                                        {kSettingDisableSosAccess, 0},
                                                        {kSettingPasswordsAttempts, 5}};
        for (const auto& d : dwords) {
            settings_.Unfix(d.first);
            ASSERT_EQ(settings_.SetDword(d.first, d.second), S_OK);
        }
        SetWizPauseForTesting(RecordPause);
        g_pauses.clear();

        // carol's personal access file, with its rescue access.
        const KEY_HANDLE key = PasswordKey(kUserPassword);
        // The created file's path is narrowed into path_ and the counted string freed. The test's
        // own key is then released, so key counts taken later start without it.
        CountedString path = nullptr;
        ASSERT_EQ(CreatePersonalAccessFile(service(), nullptr, key, 0, &path, nullptr), S_OK);
        path_ = Narrow(path, CountedStringLen(path));
        CountedStringFree(path);
        service()->ReleaseKey(key);
    }
    // Removes the hook so pauses after this test go back to the wizard's own behaviour.
    void TearDown() override { SetWizPauseForTesting(nullptr); }

    IVQCA* service() const { return service_.get(); }

    // Opens a password key under the label "carol". EXPECT rather than ASSERT, so a failure
    // returns 0 and the test continues.
    KEY_HANDLE PasswordKey(const WCHAR* password) {
        KEY_HANDLE key = 0;
        EXPECT_EQ(service()->OpenPasswordKey(L"carol", password, 1, 0, nullptr, nullptr, 0, nullptr,
                                             &key),
                  S_OK);
        return key;
    }

    // The file as it is on disk now, with carol's access id.
    struct Loaded {
        ComRef<iVQUserAccessFile> object;
        ComRef<iAccessFile> copy;
        ComRef<iCtlWrappings> wrappings;
        ComRef<iEncryptionKey> key;
        GUID userId{};
    };
    // Reads the file afresh through CreatePAF and Init each time, so it sees what the wizard
    // wrote. An ASSERT failing here returns from Load only, not from the test.
    void Load(Loaded* file) {
        ASSERT_EQ(CreatePAF(nullptr, file->object.out()), S_OK);
        ASSERT_EQ(file->object->Init(), S_OK);
        ASSERT_EQ(file->object->GetKeyIdentity(nullptr, &file->userId), S_OK);
        ASSERT_EQ(file->object->GetAccessFile(nullptr, file->copy.out()), S_OK);
        ASSERT_EQ(file->copy->GetWrappings(file->wrappings.out()), S_OK);
        ASSERT_EQ(file->copy->GetKey(file->key.out()), S_OK);
    }

    // Whether carol's access in the file on disk opens with the password.
    HRESULT OpensWith(const WCHAR* password) {
        Loaded file;
        Load(&file);
        const KEY_HANDLE key = PasswordKey(password);
        const HRESULT hr = UnwrapContainerKey(service(), file.wrappings.get(), file.key.get(),
                                              &file.userId, key, 0, 0, nullptr);
        file.key->ReleaseKeyHandle(service());
        service()->ReleaseKey(key);
        return hr;
    }

    // The helpdesk's knowledge: the rescue password, read with carol's key.
    std::string RescuePassword() {
        Loaded file;
        Load(&file);
        const KEY_HANDLE key = PasswordKey(kUserPassword);
        EXPECT_EQ(UnwrapContainerKey(service(), file.wrappings.get(), file.key.get(), &file.userId,
                                     key, 0, 0, nullptr),
                  S_OK);
        ComRef<iCtlSos> sos;
        EXPECT_EQ(file.copy->GetSos(sos.out()), S_OK);
        CountedString password = nullptr;
        EXPECT_EQ(GetSosPassword(service(), file.wrappings.get(), sos.get(), file.key.get(),
                                 nullptr, &password),
                  S_OK);
        file.key->ReleaseKeyHandle(service());
        service()->ReleaseKey(key);
        // A null result becomes an empty string. CountedStringFree is then called on it either
        // way.
        const std::string text =
            password != nullptr ? Narrow(password, CountedStringLen(password)) : "";
        CountedStringFree(password);
        return text;
    }

    // The python helpdesk's response to the ticket shown.
    std::string HelpdeskResponse(const std::string& ticketHex) {
        if (rescue_.empty())
            rescue_ = RescuePassword();
        Loaded file;
        Load(&file);
        GUID fileId{};
        EXPECT_EQ(file.copy->GetId(&fileId), S_OK);
        GUID sosId{};
        EXPECT_EQ(service()->MakeNameGuid(kSosLabel, reinterpret_cast<uint8_t*>(&sosId)), S_OK);
        ComRef<iCtlWrapping> wrapping;
        EXPECT_EQ(file.wrappings->Find(&sosId, wrapping.out(), nullptr), S_OK);
        ComRef<iCtlWrappingPwd> pwd;
        EXPECT_EQ(
            wrapping->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(pwd.out())),
            S_OK);
        uint32_t mechanism = 0, iterations = 0;
        CountedString salt = nullptr;
        EXPECT_EQ(pwd->GetKeyDerivation(&mechanism, &salt, &iterations), S_OK);
        // Only the salt's byte length is passed on; the salt itself is freed at once.
        const uint32_t saltLength = CountedStringByteLen(salt);
        CountedStringFree(salt);
        // Argument order: rescue password, ticket hex, file id hex, mechanism, salt length,
        // iterations, algorithm, key size. A non-zero exit fails the test but still returns the
        // output.
        const vyntest::ProcessResult answer = vyntest::RunProgram(
            {"python3", VYN_SOURCE_DIR "/tests/wizards/sos_helpdesk.py", rescue_, ticketHex,
             Hex(&fileId, sizeof fileId), std::to_string(mechanism), std::to_string(saltLength),
             std::to_string(iterations), std::to_string(file.key->GetAlgorithm()),
             std::to_string(file.key->GetKeySize())});
        EXPECT_EQ(answer.exitCode, 0);
        std::string text = answer.output;
        // Strips trailing CR and LF, so the typed response ends at its last real character.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    // Runs the wizard on the GUI thread; `script` drives it once it shows and
    // is left with the wizard still open only on a failure, which cancels it.
    Outcome Run(std::function<void(QWizard*, Outcome*)> script, BOOL offer = TRUE,
                bool wantKey = true, const WCHAR* path = nullptr) {
        Outcome outcome;
        // Every message box shown during the run is accepted at once and its text recorded, so
        // failures inside the wizard never block the test.
        vyntest::ModalResponder boxes([&outcome](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                outcome.messages.push_back(box->text().toStdString());
                box->accept();
            }
        });
        // The script dies with this run when no wizard showed.
        QObject scope;
        // The timer uses scope as its context. If Run returns before the loop runs it, the
        // callback is dropped with scope.
        QTimer::singleShot(0, &scope, [&] {
            QWizard* wizard = ActiveWizard();
            if (wizard == nullptr)
                return;
            // The first page is pushed by hand because it was already current before the
            // connection existed. Later changes, Back included, come from the signal.
            QObject::connect(wizard, &QWizard::currentIdChanged,
                             [&outcome](int id) { outcome.pages.push_back(id); });
            outcome.pages.push_back(wizard->currentId());
            script(wizard, &outcome);
            // A wizard still open after the script is rejected, so the run ends with a cancel
            // status, as the policy table test expects.
            if (ActiveWizard() == wizard)
                wizard->reject();
        });
        // Flags 0 here; the worker-thread test sets bit 2 to have failures shown.
        const VQUI_Settings settings = {nullptr, nullptr, 0};
        // When wantKey is false a null key pointer is passed, and the wizard must close every key
        // it opened.
        outcome.status = ShowWizSosHelp(&settings, service(), path, offer,
                                        wantKey ? &outcome.key : nullptr, &outcome.accessId);
        return outcome;
    }

    // dir_ is declared first, so the hives can use its path. Members are destroyed in reverse
    // order, so the directory outlives everything kept inside it.
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    std::string path_;
    std::string rescue_; // the helpdesk's copy of the rescue password, once read
};

// The control number a helpdesk computes over the same text.
int PythonControlNumber(const std::string& text) {
    const vyntest::ProcessResult r = vyntest::RunProgram(
        {"python3", "-c",
         "import sys, hashlib; t = sys.argv[1]; print(int.from_bytes(hashlib.sha1("
         "t.encode('utf-16-le')).digest()[:4], 'little') % 99 + 1)",
         text});
    EXPECT_EQ(r.exitCode, 0);
    return std::atoi(r.output.c_str());
}

// An ASSERT failing here returns from Type only. The caller's script goes on, and the wizard is
// rejected at its end.
void Type(QWizard* wizard, const char* edit, const std::string& text) {
    QLineEdit* line = Child<QLineEdit>(wizard, edit);
    ASSERT_NE(line, nullptr) << edit;
    line->setText(QString::fromStdString(text));
}

// From the mode page through the rescue password: Next then lands on the
// new-password page when the password is right.
void EnterRescuePassword(QWizard* wizard, const std::string& rescue) {
    Click(wizard, QWizard::NextButton);
    Child<QRadioButton>(wizard, "sosRB")->setChecked(true);
    Click(wizard, QWizard::NextButton);
    Type(wizard, "pwdLE", rescue);
    Click(wizard, QWizard::NextButton);
}

// The new password typed twice on the new-password page, then Next.
void TypeNewPassword(QWizard* wizard) {
    // The same text goes in both fields, so only the strength rule can keep the page.
    Type(wizard, "pwdLE1", kNewPassword);
    Type(wizard, "pwdLE2", kNewPassword);
    Click(wizard, QWizard::NextButton);
}

// -1 means no label on the current page. It differs from the 0 the page shows while the field is
// empty.
int ShownControlNumber(QWizard* wizard) {
    QLabel* label = Child<QLabel>(wizard, "ctlValueLbl");
    return label != nullptr ? label->text().toInt() : -1;
}

// The ticket's bytes, read back from its text.
std::string TicketHex(QWizard* wizard) {
    QLabel* label = Child<QLabel>(wizard, "ticketLbl");
    if (label == nullptr)
        return std::string();
    std::string hex;
    for (QChar c : label->text())
        if (c.isLetterOrNumber())
            hex += static_cast<char>(c.toLower().toLatin1());
    return hex;
}

// ===================================================================
// End to end
// ===================================================================

// The rescue password the helpdesk dictates opens the file and a new password
// is written; a screen reader reads each page on the way with every field and
// button named.
TEST_F(RescueTest, TheDictatedRescuePasswordOpensAndThenANewPasswordIsWritten) {
    // The control number is checked against the script's result, so without python3 the test is
    // skipped rather than failed.
    if (!vyntest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string rescue = RescuePassword();
    ASSERT_EQ(rescue.size(), 24u);
    Loaded before;
    Load(&before);
    const GUID userId = before.userId;
    // Baseline key count, taken after SetUp released its own key.
    const uint32_t keys = KeyCount(service());
    int shownNumber = -1;

    std::string intro, conclusion;
    std::vector<int> read;
    const Outcome outcome = Run([&](QWizard* w, Outcome*) {
        // The first page's label is read before any click; the test later expects it to name
        // carol.
        intro = Child<QLabel>(w, "IntroLabel")->text().toStdString();
        ExpectReadable(w, &read);
        Click(w, QWizard::NextButton); // 200 -> 218
        ExpectReadable(w, &read);
        QRadioButton* sos = Child<QRadioButton>(w, "sosRB");
        ASSERT_NE(sos, nullptr);
        sos->setChecked(true);
        Click(w, QWizard::NextButton); // -> 216
        ASSERT_EQ(w->currentId(), 216);
        ExpectReadable(w, &read);
        // The page starts with Next disabled and a control number of 0, below the 1 to 99 a typed
        // text can give.
        EXPECT_FALSE(w->button(QWizard::NextButton)->isEnabled()); // nothing typed
        EXPECT_EQ(ShownControlNumber(w), 0);
        Type(w, "pwdLE", rescue);
        shownNumber = ShownControlNumber(w);
        Click(w, QWizard::NextButton); // -> 217
        ASSERT_EQ(w->currentId(), 217);
        ExpectReadable(w, &read);
        Type(w, "pwdLE1", kNewPassword);
        Type(w, "pwdLE2", kNewPassword);
        Click(w, QWizard::NextButton); // -> 201
        ASSERT_EQ(w->currentId(), 201);
        ExpectReadable(w, &read);
        conclusion = Child<QLabel>(w, "IntroLabel")->text().toStdString();
        Click(w, QWizard::FinishButton);
    });
    EXPECT_EQ(outcome.status, S_OK);
    // offer is TRUE here, so the new-password page 217 comes between the rescue password and the
    // conclusion.
    EXPECT_EQ(outcome.pages, (std::vector<int>{200, 218, 216, 217, 201}));
    // ExpectReadable appended one id per page it checked, so equal lists mean every page shown was
    // checked.
    EXPECT_EQ(read, outcome.pages);
    EXPECT_NE(intro.find("carol"), std::string::npos) << intro;
    EXPECT_NE(conclusion.find("helpdesk dictated"), std::string::npos) << conclusion;
    EXPECT_NE(conclusion.find("new password"), std::string::npos) << conclusion;
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_EQ(shownNumber, PythonControlNumber(rescue));
    // The access handed out is carol's own, since the new password rewraps her access rather than
    // the rescue one.
    EXPECT_EQ(memcmp(&outcome.accessId, &userId, sizeof userId), 0);

    // The key handed out is the new password's; the rescue keys are gone.
    ASSERT_NE(outcome.key, 0u);
    // Exactly one key more than before: the handed-out key. The keys opened by the rescue password
    // were all closed.
    EXPECT_EQ(KeyCount(service()), keys + 1);
    service()->ReleaseKey(outcome.key);
    // Byte-by-byte widening works because kNewPassword is ASCII. The sizeof minus 1 leaves out the
    // terminating zero.
    const std::wstring newPassword(kNewPassword, kNewPassword + sizeof kNewPassword - 1);
    EXPECT_EQ(OpensWith(newPassword.c_str()), S_OK);
    // The old password no longer opens carol's access, which proves the file was rewritten.
    EXPECT_EQ(OpensWith(kUserPassword), E_VQ_CHECK_VECTOR_FAILED);
}

// The access-file page's call: its own file is rescued and rewritten, the
// personal access file stays as it was.
TEST_F(RescueTest, ANamedAccessFileIsTheOneRewritten) {
    // A byte-for-byte copy of carol's file, so the rescue password read from the original also
    // opens it.
    const std::string other = dir_.file("other.kaf");
    const std::string content = widgetstest::ReadFile(path_);
    {
        std::ofstream copy(other, std::ios::binary);
        copy << content;
    }
    const std::string rescue = RescuePassword(); // the copy holds the same rescue access
    const Outcome outcome = Run(
        [&](QWizard* w, Outcome*) {
            EnterRescuePassword(w, rescue);
            ASSERT_EQ(w->currentId(), 217);
            TypeNewPassword(w);
            Click(w, QWizard::FinishButton);
        },
        TRUE, false, widgetstest::Wide(other).c_str());
    EXPECT_EQ(outcome.status, S_OK);
    // The original file is untouched and still opens with carol's old password, while the named
    // copy changed.
    EXPECT_EQ(widgetstest::ReadFile(path_), content);
    EXPECT_NE(widgetstest::ReadFile(other), content);
    EXPECT_EQ(OpensWith(kUserPassword), S_OK);
}

// The helpdesk's one-time response to the ticket opens the file (the ticket
// page read by a screen reader with every field named).
TEST_F(RescueTest, TheHelpdesksOneTimeResponseOpensTheFile) {
    if (!vyntest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const uint32_t keys = KeyCount(service());
    std::string ticketText, firstTicket, response;
    int shownNumber = -1;
    const Outcome outcome = Run(
        [&](QWizard* w, Outcome*) {
            // offer FALSE below, so a correct response goes straight to the conclusion page 201.
            Click(w, QWizard::NextButton); // 200 -> 218
            QRadioButton* ota = Child<QRadioButton>(w, "otaRB");
            ASSERT_NE(ota, nullptr);
            // Helpdesk contact data is set in SetUp, so the one-time response way is preselected.
            EXPECT_TRUE(ota->isChecked()); // the helpdesk has contact data
            Click(w, QWizard::NextButton); // -> 215
            ASSERT_EQ(w->currentId(), 215);
            firstTicket = TicketHex(w);
            // Back and Next again: a new ticket, and the old one is no good.
            Click(w, QWizard::BackButton);
            Click(w, QWizard::NextButton);
            ASSERT_EQ(w->currentId(), 215);
            ExpectReadable(w);
            // A six-byte ticket shows as 28 characters: 4 per byte plus "- " after bytes 2 and 4.
            ticketText = Child<QLabel>(w, "ticketLbl")->text().toStdString();
            const std::string ticket = TicketHex(w);
            EXPECT_NE(ticket, firstTicket);
            // Not Base64 at all: the wrong-response message, the page stays.
            Type(w, "otaLE", "not base64 !");
            Click(w, QWizard::NextButton);
            EXPECT_EQ(w->currentId(), 215);
            // A response to the first ticket does not fit the second.
            Type(w, "otaLE", HelpdeskResponse(firstTicket));
            Click(w, QWizard::NextButton);
            EXPECT_EQ(w->currentId(), 215);
            response = HelpdeskResponse(ticket);
            Type(w, "otaLE", response);
            shownNumber = ShownControlNumber(w);
            Click(w, QWizard::NextButton); // -> 201 (no new password offered)
            ASSERT_EQ(w->currentId(), 201);
            Click(w, QWizard::FinishButton);
        },
        FALSE);
    EXPECT_EQ(outcome.status, S_OK);
    EXPECT_EQ(outcome.pages, (std::vector<int>{200, 218, 215, 218, 215, 201}));
    EXPECT_EQ(ticketText.size(), 28u);
    EXPECT_EQ(shownNumber, PythonControlNumber(response));
    // One box for the non-Base64 text and one for the stale response, both with the same wording.
    ASSERT_EQ(outcome.messages.size(), 2u);
    for (const std::string& message : outcome.messages)
        EXPECT_NE(message.find("response does not open"), std::string::npos) << message;

    // The rescue key and the rescue access's id are handed out.
    GUID sosId{};
    ASSERT_EQ(service()->MakeNameGuid(kSosLabel, reinterpret_cast<uint8_t*>(&sosId)), S_OK);
    // After a one-time response the access handed out is the rescue access, whose id is the name
    // GUID of kSosLabel.
    EXPECT_EQ(memcmp(&outcome.accessId, &sosId, sizeof sosId), 0);
    ASSERT_NE(outcome.key, 0u);
    EXPECT_EQ(KeyCount(service()), keys + 1);
    service()->ReleaseKey(outcome.key);
    // A one-time response only opens the file; carol's password still works.
    EXPECT_EQ(OpensWith(kUserPassword), S_OK); // nothing was rewritten
}

TEST_F(RescueTest, TheTicketTextHasTwoDigitsABlankEachAndADashEveryTwoBytes) {
    // Each byte becomes two uppercase hex digits, each followed by a blank. "- " follows every
    // second byte except the last one.
    const uint8_t bytes[] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
    EXPECT_EQ(FormatOtaTicketText(bytes, 6).toStdString(), "1 A 2 B - 3 C 4 D - 5 E 6 F ");
    const uint8_t three[] = {0x00, 0xFF, 0x09};
    // For three bytes the dash follows only the second byte. Zero and 0xFF keep their two digits
    // each.
    EXPECT_EQ(FormatOtaTicketText(three, 3).toStdString(), "0 0 F F - 0 9 ");
}

// ===================================================================
// The mode page under the rescue policies
// ===================================================================

TEST_F(RescueTest, TheModePageShowsWhatThePolicyOffersAndPreselectsAShownWay) {
    // Per case: the rescue policy, whether helpdesk data is set, which radio buttons are visible,
    // which is checked, and the page Next leads to.
    struct Case {
        uint32_t policy;
        bool helpdesk;
        bool otaShown, sosShown;
        const char* preselected;
        int next;
    };
    // Policy 2 hides the one-time way, policy 3 hides the rescue-password way. Policies 0 and 4
    // show both. Without helpdesk data, policy 0 and policy 4 preselect the rescue password.
    const Case cases[] = {
        {0, true, true, true, "otaRB", 215},   {0, false, true, true, "sosRB", 216},
        {2, true, false, true, "sosRB", 216},  {3, true, true, false, "otaRB", 215},
        {3, false, true, false, "otaRB", 215}, // once the hidden sosRB
        {4, false, true, true, "sosRB", 216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << c.policy << " helpdesk " << c.helpdesk);
        ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, c.policy), S_OK);
        // An empty string clears the helpdesk data; a non-empty one sets it.
        ASSERT_EQ(
            settings_.SetString(kSettingSosHelpInfo, c.helpdesk ? L"mail=help@example.org" : L""),
            S_OK);
        int next = 0;
        const Outcome outcome = Run([&](QWizard* w, Outcome*) {
            Click(w, QWizard::NextButton);
            QRadioButton* ota = Child<QRadioButton>(w, "otaRB");
            QRadioButton* sos = Child<QRadioButton>(w, "sosRB");
            ASSERT_TRUE(ota != nullptr && sos != nullptr);
            EXPECT_EQ(!ota->isHidden(), c.otaShown);
            EXPECT_EQ(!sos->isHidden(), c.sosShown);
            EXPECT_TRUE(Child<QRadioButton>(w, c.preselected)->isChecked());
            Click(w, QWizard::NextButton);
            next = w->currentId();
        });
        // Each script leaves the wizard open, so Run cancels it and the status is always E_CANCEL.
        EXPECT_EQ(outcome.status, E_CANCEL);
        EXPECT_EQ(next, c.next);
    }
}

TEST_F(RescueTest, AHiddenWayIsNeverAccepted) {
    // Policy 3 hides the rescue-password radio button.
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 3), S_OK);
    int stayed = 0;
    const Outcome outcome = Run([&](QWizard* w, Outcome*) {
        Click(w, QWizard::NextButton);
        QRadioButton* sos = Child<QRadioButton>(w, "sosRB");
        ASSERT_NE(sos, nullptr);
        sos->setChecked(true); // checked although hidden
        Click(w, QWizard::NextButton);
        stayed = w->currentId();
    });
    EXPECT_EQ(outcome.status, E_CANCEL);
    // Next from the mode page is refused and the wizard stays on 218, even though the hidden
    // button is checked.
    EXPECT_EQ(stayed, 218);
}

// ===================================================================
// Refusals, tries and keys
// ===================================================================

// From a worker thread the runner blocks until the wizard, run on the GUI
// thread, has closed; flags bit 2 shows failures but never a cancellation.
TEST_F(RescueTest, AWorkersRunnerWaitsForTheWizardAndShowsOnlyFailures) {
    struct Case {
        uint32_t policy;
        HRESULT status;
        size_t boxes;
    };
    // Policy 0 shows the wizard, which the responder rejects, so no box appears. Policy 1 refuses
    // before any wizard, and bit 2 makes that failure show one box.
    const Case cases[] = {{0, E_CANCEL, 0}, {1, E_VQ_VQUI_SOS_ACCESS_DISABLED, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, c.policy), S_OK);
        std::vector<std::string> messages;
        bool shownOnGuiThread = false;
        vyntest::ModalResponder responder([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                messages.push_back(box->text().toStdString());
                box->accept();
            } else if (auto* wizard = qobject_cast<QWizard*>(modal)) {
                // Records whether the wizard lives on the GUI thread, not the worker that called
                // the runner.
                shownOnGuiThread = wizard->thread() == QApplication::instance()->thread();
                wizard->reject();
            }
        });
        HRESULT status = E_UNEXPECTED;
        std::atomic<bool> done{false};
        // status is written by the worker and read only after join. The join orders the two
        // accesses.
        std::thread worker([&] {
            const VQUI_Settings settings = {nullptr, nullptr, 0x4};
            KEY_HANDLE key = 0;
            GUID id{};
            status = ShowWizSosHelp(&settings, service(), nullptr, TRUE, &key, &id);
            done = true;
        });
        // The GUI thread pumps events in 10 ms slices until the worker is done, so the wizard and
        // box sent to it can show and be answered.
        while (!done)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        worker.join();
        EXPECT_EQ(status, c.status);
        // A wizard is seen only in the cancel case; the refusal never creates one.
        EXPECT_EQ(shownOnGuiThread, c.status == E_CANCEL);
        EXPECT_EQ(messages.size(), c.boxes);
    }
}

TEST_F(RescueTest, TheRescueImagesLoad) {
    const int images[] = {kResImageNewPwd, kResImageSosOta, kResImageSosPassword,
                          kResImageSosBullet};
    for (int id : images) {
        BYTE* data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(LoadResourceData(id, &data, &size), S_OK) << id;
        QPixmap pixmap;
        EXPECT_TRUE(pixmap.loadFromData(data, size)) << id;
        // The resource buffer is released with free.
        free(data);
    }
    QIcon icon;
    EXPECT_EQ(LoadIconFromResource(kResIconWizSosHelp, &icon), S_OK);
}

TEST_F(RescueTest, TheRunnerRefusesWhenRescueIsOffOrTheFileIsMissing) {
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 1), S_OK);
    // No wizard shows, so the timer finds no active wizard and the script never runs. ADD_FAILURE
    // fires only if one does.
    Outcome outcome = Run([](QWizard*, Outcome*) { ADD_FAILURE() << "no wizard expected"; });
    EXPECT_EQ(outcome.status, E_VQ_VQUI_SOS_ACCESS_DISABLED);
    EXPECT_TRUE(outcome.pages.empty());

    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 0), S_OK);
    // With the personal file deleted, the runner returns E_UNEXPECTED without showing a wizard.
    ASSERT_EQ(remove(path_.c_str()), 0);
    outcome = Run([](QWizard*, Outcome*) { ADD_FAILURE() << "no wizard expected"; });
    EXPECT_EQ(outcome.status, E_UNEXPECTED);
}

TEST_F(RescueTest, WrongRescuePasswordsCountAgainstTheAttemptsPolicy) {
    ASSERT_EQ(settings_.SetDword(kSettingPasswordsAttempts, 2), S_OK);
    // Policy 2 hides the one-time way and preselects the rescue password, so two Nexts reach 216.
    ASSERT_EQ(settings_.SetDword(kSettingDisableSosAccess, 2), S_OK);
    const uint32_t keys = KeyCount(service());
    std::vector<int> after;
    const Outcome outcome = Run([&](QWizard* w, Outcome*) {
        Click(w, QWizard::NextButton);
        Click(w, QWizard::NextButton); // -> 216
        ASSERT_EQ(w->currentId(), 216);
        // The loop stops early once the wizard closes itself. after then records 0 for that try.
        for (int i = 0; i < 3 && ActiveWizard() == w; ++i) {
            Type(w, "pwdLE", "AAAAAAAAAAAAAAAAAAAAAAAA");
            Click(w, QWizard::NextButton);
            after.push_back(ActiveWizard() == w ? w->currentId() : 0);
        }
    });
    EXPECT_EQ(outcome.status, E_VQ_PASSWORD_LIMIT);
    // The first two wrong passwords keep the page, each with a box. The third ends the run with
    // E_VQ_PASSWORD_LIMIT after a single recorded pause of kPasswordLimitPauseMs.
    EXPECT_EQ(after, (std::vector<int>{216, 216, 0}));
    EXPECT_EQ(outcome.messages.size(), 2u);
    EXPECT_EQ(g_pauses, (std::vector<uint32_t>{kPasswordLimitPauseMs}));
    EXPECT_EQ(outcome.key, 0u);
    // No key is handed out, and the count is back to the baseline.
    EXPECT_EQ(KeyCount(service()), keys);
}

TEST_F(RescueTest, SingleSignOnIsRefusedBeforeTheFileIsWritten) {
    // Turning on single sign-on makes the new-password step end the run with E_NOTIMPL.
    ASSERT_EQ(settings_.SetBool(kSettingUseWindowsSsoLogin, TRUE), S_OK);
    const std::string rescue = RescuePassword();
    const std::string before = widgetstest::ReadFile(path_);
    const uint32_t keys = KeyCount(service());
    const Outcome outcome = Run([&](QWizard* w, Outcome*) {
        EnterRescuePassword(w, rescue);
        ASSERT_EQ(w->currentId(), 217);
        TypeNewPassword(w);
    });
    EXPECT_EQ(outcome.status, E_NOTIMPL);
    EXPECT_EQ(outcome.key, 0u);
    // The file is byte-identical and carol's old password still opens it, so the refusal came
    // before anything was written.
    EXPECT_EQ(widgetstest::ReadFile(path_), before);
    EXPECT_EQ(OpensWith(kUserPassword), S_OK);
    EXPECT_EQ(KeyCount(service()), keys);
}

// Keys opened on the way are closed however the wizard ends: Cancel after
// each page that opens some, a finished run whose caller takes no key, and a
// rescue key an earlier run left loaded.
TEST_F(RescueTest, EveryKeyNotHandedOutIsClosed) {
    const std::string rescue = RescuePassword();
    const uint32_t keys = KeyCount(service());
    // Cancel on the new-password page, after the rescue password opened its keys.
    Outcome outcome = Run([&](QWizard* w, Outcome*) {
        EnterRescuePassword(w, rescue);
        EXPECT_EQ(w->currentId(), 217);
    });
    EXPECT_EQ(outcome.status, E_CANCEL);
    EXPECT_EQ(KeyCount(service()), keys);

    // Typing after a validation drops the keys; Next opens them again.
    outcome = Run(
        [&](QWizard* w, Outcome*) {
            EnterRescuePassword(w, rescue);
            // offer FALSE, so a correct rescue password leads straight to 201.
            ASSERT_EQ(w->currentId(), 201); // no new password offered
            Click(w, QWizard::BackButton);
            // Changing the text after a validation drops its keys. Typing the right password back
            // and clicking Next opens them again, and the count still ends at the baseline.
            Type(w, "pwdLE", rescue + "x");
            Type(w, "pwdLE", rescue);
            Click(w, QWizard::NextButton);
            ASSERT_EQ(w->currentId(), 201);
            Click(w, QWizard::FinishButton);
        },
        FALSE, false);
    EXPECT_EQ(outcome.status, S_OK);
    EXPECT_EQ(outcome.key, 0u);
    EXPECT_EQ(KeyCount(service()), keys);

    // A new password written, the caller wants no key.
    const std::string rescueNow = RescuePassword();
    outcome = Run(
        [&](QWizard* w, Outcome*) {
            EnterRescuePassword(w, rescueNow);
            TypeNewPassword(w);
            Click(w, QWizard::FinishButton);
        },
        TRUE, false);
    EXPECT_EQ(outcome.status, S_OK);
    EXPECT_EQ(KeyCount(service()), keys);

    // A rescue key left loaded is closed when the wizard starts.
    KEY_HANDLE stale = 0;
    // A key opened under the rescue label and left loaded. The next run's start closes it,
    // bringing the count back to the baseline.
    ASSERT_EQ(service()->OpenPasswordKey(kSosLabel, L"whatever", 1, 0, nullptr, nullptr, 0, nullptr,
                                         &stale),
              S_OK);
    EXPECT_EQ(KeyCount(service()), keys + 1);
    // An empty script leaves the wizard open at its first page, so Run cancels it.
    outcome = Run([](QWizard*, Outcome*) {});
    EXPECT_EQ(outcome.status, E_CANCEL);
    EXPECT_EQ(KeyCount(service()), keys);
}

TEST_F(RescueTest, NewPasswordsThatDifferOrAreWeakKeepTheUserOnThePage) {
    const std::string rescue = RescuePassword();
    struct Case {
        const char* first;
        const char* second;
    };
    // The first case differs only by the last character. The second matches but is short.
    const Case cases[] = {{kNewPassword, "Tr0ub4dor&3-Correct-Horse-Batter"}, {"abc", "abc"}};
    std::vector<bool> nextEnabled;
    const Outcome outcome = Run([&](QWizard* w, Outcome*) {
        EnterRescuePassword(w, rescue);
        ASSERT_EQ(w->currentId(), 217);
        for (const Case& c : cases) {
            Type(w, "pwdLE1", c.first);
            Type(w, "pwdLE2", c.second);
            nextEnabled.push_back(w->button(QWizard::NextButton)->isEnabled());
            // validatePage is called directly, since Next is disabled in the first case. Each call
            // shows one box and leaves the page on 217.
            w->currentPage()->validatePage();
            EXPECT_EQ(w->currentId(), 217);
        }
    });
    EXPECT_EQ(outcome.status, E_CANCEL);
    // Mismatched fields disable Next. Matching weak ones enable it, and only validation refuses
    // them.
    EXPECT_EQ(nextEnabled, (std::vector<bool>{false, true}));
    EXPECT_EQ(outcome.messages.size(), 2u);
    // Neither refusal wrote the file, so carol's password still opens it.
    EXPECT_EQ(OpensWith(kUserPassword), S_OK);
}

} // namespace
