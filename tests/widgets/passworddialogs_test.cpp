// The authentication dialog and the password dialogs on Qt's offscreen
// platform, answered by a modal responder: the same answer from the GUI
// thread and from a worker, cancels that leave nothing in the field, key
// files written by openssl opened through the crypto service with the
// attempt limit and the password-failure lockout, the replacement dialog's
// refusals and callbacks, and the access-file finder over a folder tree made
// by a script (5,000 files, links in and out of the tree, unreadable folders).
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/modal_responder.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/FindKafDlg.h"
#include "widgets/PfxPwdDialog.h"
#include "widgets/ReplacePwdDlg.h"
#include "widgets/SimpleAuthenticationDialog.h"

namespace {

using vyntest::ModalResponder;
using widgetstest::OnWorker;

// Wraps LoadResQString so a catalogue entry can be used inline in an expectation. The tests
// compare dialog texts against these lookups rather than against literal strings.
QString Catalogue(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// Builds the error text a dialog is expected to show for a code. The code is formatted with the
// catalogue entry as the fallback text. The result is copied into a QString before both wide
// buffers are handed back to their free functions.
QString ErrorText(HRESULT code, uint32_t fallbackId) {
    WCHAR* fallback = LoadCatalogString(fallbackId);
    WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(code), fallback);
    QString text = QString::fromWCharArray(message);
    FreeErrorMessage(message);
    FreeCatalogString(fallback);
    return text;
}

// Makes a heap copy of a literal for the WCHAR** in/out parameters of the functions under test.
// EXPECT_EQ is used because gtest's ASSERT macros can only be used in functions returning void.
WCHAR* Dup(const wchar_t* text) {
    WCHAR* copy = nullptr;
    EXPECT_EQ(WideStrDup(text, &copy), S_OK);
    return copy;
}

// What the user does with each window that comes up (the next step for
// anything but a message box), and the boxes shown, each answered with OK.
struct Script {
    // The title and text of one message box, kept so that tests can compare them after the run.
    struct Box {
        QString title, text;
    };
    // Consumed front first, one step for each window that is not a message box.
    std::deque<std::function<void(QWidget*)>> steps;
    // Every message box passed to Answer, in the order shown.
    std::vector<Box> boxes;
    // Counts only windows that are not message boxes, including those rejected because no step was
    // left.
    int windows = 0;

    // Called by the responder for each modal that comes up. Each action is deferred with a
    // zero-delay single-shot timer whose context is the modal. The action therefore runs once the
    // modal's own event loop is running, and Qt drops it if that widget is destroyed first.
    void Answer(QWidget* modal) {
        // Message boxes neither consume a step nor count as windows.
        if (QMessageBox* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back({box->windowTitle(), box->text()});
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            // Clicking OK from the timer lets the box's exec() start before it is answered.
            QTimer::singleShot(0, ok, &QAbstractButton::click);
            return;
        }
        ++windows;
        // An unexpected extra window is rejected rather than left open. The test then sees a
        // cancel, plus a window count above the one it expected, instead of blocking.
        if (steps.empty()) {
            QTimer::singleShot(0, modal, [modal] {
                if (auto* dialog = qobject_cast<QDialog*>(modal))
                    dialog->reject();
            });
            return;
        }
        // The step is copied out before popping, so the deferred lambda owns its own copy.
        auto step = steps.front();
        steps.pop_front();
        QTimer::singleShot(0, modal, [step, modal] { step(modal); });
    }
};

// Base fixture for every dialog test: a QApplication, the catalogue from the source resources,
// overridden settings, a crypto service and a temporary directory.
class PasswordDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        // Every test needs a working crypto service, so a failure here stops the test before any
        // dialog is shown.
        ASSERT_EQ(service_.status(), S_OK);
    }
    void TearDown() override {
        // Dialogs released with deleteLater are destroyed here, before the fixture's members (temp
        // dir, settings, service) go away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    widgetstest::CatalogueOver catalogue_{VYN_SOURCE_DIR "/resources"};
    vyntest::ScopedSettingsOverride settings_;
    vyntest::CryptoService service_;
    vyntest::TempDir dir_;
};

// ===================================================================
// The authentication dialog
// ===================================================================

struct AuthAnswer {
    // E_FAIL stays only if the prompt call never stores a result.
    HRESULT hr = E_FAIL;
    std::wstring user, password;
    BOOL remember = 2;
};

// Sets all three fields before clicking, so the accept button's enabled state already reflects the
// typed text.
void TypeAndAccept(QWidget* modal, const QString& user, const QString& password, bool remember) {
    modal->findChild<QLineEdit*>("_leUserName_")->setText(user);
    modal->findChild<QLineEdit*>("_lePassword_")->setText(password);
    modal->findChild<QCheckBox*>("_cbRememberPwd_")->setChecked(remember);
    modal->findChild<QPushButton*>("_AcceptBtn_")->click();
}

// Runs PromptSimpleAuthentication with the user preset to "preset", the password to "old secret"
// and remember to TRUE. A test can thus tell which values the prompt replaced. A null pointer
// coming back is recorded as "<null>" so it differs from an empty string. The responder is created
// before either path and lives until Ask returns, so a dialog raised during the call is answered
// from the script whichever thread asks.
AuthAnswer Ask(bool onWorker, Script& script, BOOL showRemember,
               const stVQQtSimpleAuthDlgParams* params = nullptr) {
    AuthAnswer answer;
    ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
    auto ask = [&] {
        WCHAR* user = Dup(L"preset");
        WCHAR* password = Dup(L"old secret");
        BOOL remember = TRUE;
        answer.hr =
            PromptSimpleAuthentication(&user, &password, &remember, showRemember, nullptr, params);
        answer.user = user != nullptr ? user : L"<null>";
        answer.password = password != nullptr ? password : L"<null>";
        answer.remember = remember;
        free(user);
        free(password);
    };
    if (onWorker)
        OnWorker(ask);
    else
        ask();
    return answer;
}

// Runs the same script once on the GUI thread and once on a worker, and expects identical results.
// The password mixes accented letters with a character outside the Basic Multilingual Plane, to
// check the text survives the trip to wide strings.
TEST_F(PasswordDialogsTest, AuthenticationGivesTheSameAnswerFromTheGuiThreadAndAWorker) {
    for (bool worker : {false, true}) {
        Script script;
        QString seenUser;
        script.steps.push_back([&](QWidget* modal) {
            // The caller's values are preset; the password field is a
            // password field.
            seenUser = modal->findChild<QLineEdit*>("_leUserName_")->text();
            EXPECT_EQ(modal->findChild<QLineEdit*>("_lePassword_")->echoMode(),
                      QLineEdit::Password);
            TypeAndAccept(modal, QStringLiteral("alice"), QStringLiteral("pässwörd \U0001F511"),
                          false);
        });
        // The remember box is shown and left unchecked, so FALSE must come back in place of the
        // preset TRUE.
        const AuthAnswer answer = Ask(worker, script, TRUE);
        EXPECT_EQ(answer.hr, S_OK) << worker;
        EXPECT_EQ(seenUser, QStringLiteral("preset"));
        EXPECT_EQ(answer.user, L"alice");
        EXPECT_EQ(answer.password, L"pässwörd \U0001F511");
        EXPECT_EQ(answer.remember, FALSE);
        EXPECT_EQ(script.windows, 1);
    }
}

// The textChanged connection records every change of the password field until the dialog goes. The
// last recorded text being empty shows the field was set to empty after the typed text.
TEST_F(PasswordDialogsTest, AuthenticationCancelledLeavesTheCallerAloneAndTheFieldEmpty) {
    for (bool worker : {false, true}) {
        Script script;
        QString lastText;
        script.steps.push_back([&](QWidget* modal) {
            QLineEdit* field = modal->findChild<QLineEdit*>("_lePassword_");
            QObject::connect(field, &QLineEdit::textChanged,
                             [&](const QString& text) { lastText = text; });
            field->setText(QStringLiteral("typed but cancelled"));
            EXPECT_EQ(lastText, QStringLiteral("typed but cancelled"));
            modal->findChild<QPushButton*>("_RejectBtn_")->click();
        });
        const AuthAnswer answer = Ask(worker, script, FALSE);
        // A cancel leaves both preset values exactly as the caller passed them.
        EXPECT_EQ(answer.hr, E_CANCEL) << worker;
        EXPECT_EQ(answer.user, L"preset");
        EXPECT_EQ(answer.password, L"old secret");
        // The field was emptied when the dialog closed.
        EXPECT_TRUE(lastText.isEmpty()) << lastText.toStdString();
    }
}

// Records whether accept is enabled at three points: empty password, user name only, then one
// password character. The expected sequence is false, false, true.
TEST_F(PasswordDialogsTest, AuthenticationAcceptButtonFollowsThePassword) {
    Script script;
    std::vector<bool> states;
    script.steps.push_back([&](QWidget* modal) {
        auto* accept = modal->findChild<QPushButton*>("_AcceptBtn_");
        auto* password = modal->findChild<QLineEdit*>("_lePassword_");
        // Cleared first so the first reading is taken with an empty password, whatever the field
        // held when shown.
        password->clear();
        states.push_back(accept->isEnabled());
        modal->findChild<QLineEdit*>("_leUserName_")->setText(QStringLiteral("bob"));
        states.push_back(accept->isEnabled()); // a user name alone does not do
        password->setText(QStringLiteral("x"));
        states.push_back(accept->isEnabled());
        accept->click();
    });
    const AuthAnswer answer = Ask(false, script, FALSE);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(states, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(answer.password, L"x");
    // Without the box the flag is always set.
    EXPECT_EQ(answer.remember, TRUE);
}

// Each case gives the parameters and the texts expected on screen. In the first case every field
// is zero, and the title and subtitle match the entries also expected for the two error cases. The
// second case gives its own two entries and expects them as title and subtitle. Success codes
// (S_OK, S_FALSE) leave the error line hidden, and the two failure codes show it.
TEST_F(PasswordDialogsTest, AuthenticationTextsAndErrorLine) {
    struct Case {
        stVQQtSimpleAuthDlgParams params;
        QString title, subtitle;
        bool errorShown;
        QString error;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, S_OK}, Catalogue(0x6000A), Catalogue(0x6000C), false, QString()},
        {{0x60080, 0x60081, 0, 0, S_FALSE},
         Catalogue(0x60080),
         Catalogue(0x60081),
         false,
         QString()},
        {{0, 0, 0, 0, E_VQ_PASSWORD_LIMIT},
         Catalogue(0x6000A),
         Catalogue(0x6000C),
         true,
         ErrorText(E_VQ_PASSWORD_LIMIT, 0xC0010)},
        // A code without a message of its own: the fallback with the code.
        {{0, 0, 0, 0, static_cast<HRESULT>(0x80ABCDEF)},
         Catalogue(0x6000A),
         Catalogue(0x6000C),
         true,
         Catalogue(0xC0010)
             .replace(QStringLiteral("%08X"), QStringLiteral("80ABCDEF"))
             .replace(QStringLiteral("%"), QString())},
    };
    // Each case has its own script. Its single step checks the window and rejects it, so every
    // case must end in E_CANCEL after exactly one window.
    for (const Case& c : cases) {
        Script script;
        // The step captures the case by reference. It only runs inside the Ask call of the same
        // loop pass.
        script.steps.push_back([&](QWidget* modal) {
            EXPECT_EQ(modal->windowTitle(), c.title);
            EXPECT_EQ(modal->findChild<QLabel*>("_SubTitleLbl_")->text(), c.subtitle);
            QLabel* error = modal->findChild<QLabel*>("_ErrorLbl_");
            EXPECT_EQ(!error->isHidden(), c.errorShown) << c.title.toStdString();
            if (c.errorShown) {
                EXPECT_EQ(error->text(), c.error);
            }
            EXPECT_EQ(modal->findChild<QLineEdit*>("_leUserName_")->placeholderText(),
                      Catalogue(0x6000D));
            // Ask is given showRemember FALSE here, so the remember box must stay hidden in every
            // case.
            EXPECT_TRUE(modal->findChild<QCheckBox*>("_cbRememberPwd_")->isHidden());
            static_cast<QDialog*>(modal)->reject();
        });
        EXPECT_EQ(Ask(false, script, FALSE, &c.params).hr, E_CANCEL);
        EXPECT_EQ(script.windows, 1);
    }
}

// A wrapper that was never initialised refuses both reading its answers and running. A second Init
// is refused as well. A null user pointer makes the one-call prompt return E_INVALIDARG.
TEST_F(PasswordDialogsTest, AuthenticationRequestsBeforeInitAndASecondInitAreRefused) {
    CThreadSafeSimpleAuthenticationDialog wrapper;
    WCHAR* user = nullptr;
    EXPECT_EQ(wrapper.GetInfos(&user, nullptr, nullptr), E_NOT_INITIALIZED);
    EXPECT_EQ(wrapper.Exec(), E_NOT_INITIALIZED);
    EXPECT_EQ(wrapper.Init(nullptr, FALSE, nullptr), S_OK);
    EXPECT_EQ(wrapper.Init(nullptr, FALSE, nullptr), E_ALREADY_INITIALIZED);
    WCHAR* password = nullptr;
    EXPECT_EQ(PromptSimpleAuthentication(nullptr, &password, nullptr, FALSE, nullptr, nullptr),
              E_INVALIDARG);
}

// ===================================================================
// The key-file password dialog
// ===================================================================

// A key file of a fresh key and self-signed certificate written by openssl
// (legacy PKCS #12, or openssl's own default of PBES2 with AES; password
// "secret"), and the certificate in DER.
struct OpensslKeyFile {
    // The PKCS #12 file written by openssl, protected with "secret".
    std::string path;
    // The certificate in DER, to compare byte for byte with what the dialog hands out.
    std::vector<uint8_t> der;
    // True only if the key generation and the export both exited with 0. The DER conversion is not
    // checked, and an empty der fails the later comparison instead.
    bool ok = false;
    // Runs openssl three times. The first run makes a key and a self-signed certificate as PEM,
    // the second packs them into the password-protected file, and the third converts the
    // certificate to DER.
    OpensslKeyFile(const vyntest::TempDir& dir, const std::string& name, bool legacy = true) {
        const std::string key = dir.file(name + ".key"), pem = dir.file(name + ".pem");
        path = dir.file(name);
        ok = vyntest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-keyout", key, "-out", pem, "-subj", "/CN=Key file test",
                                  "-days", "30", "-addext", "keyUsage=keyEncipherment"})
                     .exitCode == 0 &&
             vyntest::RunProgram(Export(legacy, {"-inkey", key, "-in", pem, "-passout",
                                                 "pass:secret", "-out", path}))
                     .exitCode == 0;
        // The process output of this third run is taken as the raw DER bytes.
        const vyntest::ProcessResult out =
            vyntest::RunProgram({"openssl", "x509", "-in", pem, "-outform", "DER"});
        der.assign(out.output.begin(), out.output.end());
    }
    // Puts "-legacy" right after "-export" when asked, before the caller's arguments. Without it
    // openssl writes its default protection.
    static std::vector<std::string> Export(bool legacy, const std::vector<std::string>& rest) {
        std::vector<std::string> argv = {"openssl", "pkcs12", "-export"};
        if (legacy)
            argv.push_back("-legacy");
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }
};

// Returns a step that types the password and clicks OK in the key-file dialog.
std::function<void(QWidget*)> TypePfx(const QString& password) {
    return [=](QWidget* modal) {
        auto* edit = modal->findChild<QLineEdit*>("PasswordLE");
        edit->setText(password);
        modal->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    };
}

// The fixture skips every test when openssl is missing. The file name holds markup characters and
// a space, so the tests can check that the name is shown as plain text.
class PfxDialogTest : public PasswordDialogsTest {
protected:
    void SetUp() override {
        PasswordDialogsTest::SetUp();
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        file_.reset(new OpensslKeyFile(dir_, "<b>key<i> file.p12"));
        ASSERT_TRUE(file_->ok);
    }
    // The results land in data_ and count_, which TearDown frees however the test ended.
    HRESULT Run(Script& script, uint32_t attempts) {
        ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
        const std::wstring path = QString::fromStdString(file_->path).toStdWString();
        return ExecPfxPwdDialog(nullptr, TRUE, path.c_str(), service_.get(), 0, attempts, &data_,
                                &count_, 84);
    }
    void TearDown() override {
        // Frees each handed-out string, then the array. When nothing was handed out, count_ is 0
        // and free gets a null pointer, which does nothing.
        for (uint32_t i = 0; i < count_; ++i)
            CountedStringFree(data_[i]);
        free(data_);
        PasswordDialogsTest::TearDown();
    }
    std::unique_ptr<OpensslKeyFile> file_;
    CountedString* data_ = nullptr;
    uint32_t count_ = 0;
};

// OK must start disabled with an empty field. The right password must hand out exactly one
// certificate, equal to openssl's DER, without any message box.
TEST_F(PfxDialogTest, RightPasswordHandsOutTheCertificateOpensslWrote) {
    Script script;
    QString label;
    script.steps.push_back([&](QWidget* modal) {
        auto* ok = modal->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
        EXPECT_FALSE(ok->isEnabled());
        label = modal->findChild<QLabel*>("PfxLabel")->text();
        EXPECT_EQ(modal->findChild<QLabel*>("PfxLabel")->textFormat(), Qt::PlainText);
        TypePfx(QStringLiteral("secret"))(modal);
    });
    // An attempt count of 0 still allows one try: the limit test expects a single wrong password
    // to end the dialog in that case too.
    ASSERT_EQ(Run(script, 0), S_OK);
    // The file's name, markup and all, shown as text.
    EXPECT_TRUE(label.contains(QStringLiteral("<b>key<i> file.p12"))) << label.toStdString();
    ASSERT_EQ(count_, 1u);
    EXPECT_EQ(vyntest::BytesOf(data_[0]), file_->der);
    EXPECT_TRUE(script.boxes.empty());
}

// The certificate tab of the add-access dialog asks the key file's password
// here: a screen reader names the password field by the label above it, and
// finds nothing else unnamed.
TEST_F(PfxDialogTest, ThePasswordFieldIsNamedByItsLabel) {
    // Opens the dialog, checks that no widget lacks an accessible name and that the field is named
    // by the label text and reachable, then rejects.
    Script script;
    bool checked = false;
    script.steps.push_back([&](QWidget* modal) {
        auto* edit = modal->findChild<QLineEdit*>("PasswordLE");
        auto* label = modal->findChild<QLabel*>("PfxLabel");
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(vyntest::UnreadableWidgets(modal), std::vector<std::string>{});
        EXPECT_EQ(vyntest::AccessibleName(edit), label->text().toStdString());
        EXPECT_TRUE(vyntest::AccessiblyReached(edit, modal));
        checked = true;
        static_cast<QDialog*>(modal)->reject();
    });
    EXPECT_EQ(Run(script, 0), E_CANCEL);
    EXPECT_TRUE(checked);
}

// For each attempt count, types warnings+1 wrong passwords. For 0 or 1 this is one wrong password
// and then the limit box. For 3 it is two wrong-password boxes and then the limit box, three boxes
// in all. The last step only runs if the dialog is still up afterwards.
TEST_F(PfxDialogTest, AttemptLimit) {
    struct Case {
        uint32_t attempts;
        size_t warnings; // wrong-password boxes before the final one
    };
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{3, 2}}) {
        Script script;
        for (size_t i = 0; i <= c.warnings; ++i)
            script.steps.push_back(TypePfx(QStringLiteral("wrong")));
        // After the last wrong password's box the dialog closes by itself:
        // a dialog still up then is a fault, and is closed here.
        bool stayed = false;
        // The sentinel: reaching it means the dialog was still shown after the final box.
        script.steps.push_back([&](QWidget* modal) {
            stayed = true;
            static_cast<QDialog*>(modal)->reject();
        });
        // The steps after the first run on the same dialog window.
        std::deque<std::function<void(QWidget*)>> steps = script.steps;
        // The steps move into a local deque. The same dialog window reaches the responder again
        // after each box, and every such call takes the next step.
        script.steps.clear();
        Script driver;
        // Unlike Script::Answer, this responder does nothing when the steps run out. It also keeps
        // no window count. The driver has no steps and only records and answers boxes.
        ModalResponder responder([&](QWidget* modal) {
            if (qobject_cast<QMessageBox*>(modal) != nullptr) {
                driver.Answer(modal);
                return;
            }
            if (steps.empty())
                return;
            auto step = steps.front();
            steps.pop_front();
            QTimer::singleShot(0, modal, [step, modal] { step(modal); });
        });
        const std::wstring path = QString::fromStdString(file_->path).toStdWString();
        EXPECT_EQ(ExecPfxPwdDialog(nullptr, TRUE, path.c_str(), service_.get(), 0, c.attempts,
                                   &data_, &count_, 84),
                  E_VQ_PASSWORD_LIMIT)
            << c.attempts;
        EXPECT_FALSE(stayed) << "the dialog stayed after the last wrong password";
        ASSERT_EQ(driver.boxes.size(), c.warnings + 1) << c.attempts;
        for (size_t i = 0; i < c.warnings; ++i) {
            EXPECT_EQ(driver.boxes[i].title, Catalogue(0x60082));
            EXPECT_EQ(driver.boxes[i].text, Catalogue(0x60083));
        }
        EXPECT_EQ(driver.boxes.back().title, Catalogue(0x60084));
        EXPECT_EQ(driver.boxes.back().text, ErrorText(E_VQ_PASSWORD_LIMIT, 0x60085));
        EXPECT_EQ(count_, 0u);
    }
}

// Turns the lockout on and sets its policy. Five wrong passwords follow, each answered by the
// wrong-password box, and then the right password is refused with the lockout's status. Ten
// attempts are allowed, so the six tries stay under the attempt limit and the lockout decides.
TEST_F(PfxDialogTest, FiveWrongPasswordsGiveTheLockoutsStatus) {
    ASSERT_EQ(settings_.SetReserved(kReservedPasswordLockout, L"yes"), S_OK);
    ASSERT_EQ(
        settings_.SetReserved(kReservedPasswordLockoutPolicy, L"MaxFailure=4;Period=10;MinLock=60"),
        S_OK);
    std::deque<std::function<void(QWidget*)>> steps;
    for (int i = 0; i < 5; ++i)
        steps.push_back(TypePfx(QStringLiteral("wrong")));
    // Even the right password is refused now; the dialog then closes by
    // itself (one that stayed is closed by the last step).
    steps.push_back(TypePfx(QStringLiteral("secret")));
    bool stayed = false;
    steps.push_back([&](QWidget* modal) {
        stayed = true;
        static_cast<QDialog*>(modal)->reject();
    });
    Script boxes;
    // Boxes go to the Script, and the dialog windows take the deque's steps. Nothing is done once
    // the steps are gone.
    ModalResponder responder([&](QWidget* modal) {
        if (qobject_cast<QMessageBox*>(modal) != nullptr) {
            boxes.Answer(modal);
        } else if (!steps.empty()) {
            auto step = steps.front();
            steps.pop_front();
            QTimer::singleShot(0, modal, [step, modal] { step(modal); });
        }
    });
    const std::wstring path = QString::fromStdString(file_->path).toStdWString();
    const HRESULT hr =
        ExecPfxPwdDialog(nullptr, TRUE, path.c_str(), service_.get(), 0, 10, &data_, &count_, 84);
    // The lockout stays in the private machine hive; switched off it counts nothing.
    settings_.SetReserved(kReservedPasswordLockout, L"no");
    EXPECT_EQ(hr, E_VQ_PASSWORD_LOCKOUT);
    EXPECT_FALSE(stayed) << "the dialog stayed after the lockout's refusal";
    // Six boxes in all: one for each of the five wrong passwords, plus the final refusal.
    ASSERT_EQ(boxes.boxes.size(), 6u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(boxes.boxes[i].text, Catalogue(0x60083)) << i;
    EXPECT_EQ(boxes.boxes[5].title, Catalogue(0x60084));
    EXPECT_EQ(boxes.boxes[5].text, ErrorText(E_VQ_PASSWORD_LOCKOUT, 0x60085));
    EXPECT_EQ(count_, 0u);
}

// openssl's own default key file (PBES2 with AES) is one the crypto service
// refuses: after the box that says so, the dialog closes by itself and hands
// the refusal back, the page behind it usable again. Cancel stays a cancel.
TEST_F(PfxDialogTest, ARefusedKeyFileClosesTheDialogAfterItsBox) {
    // A file in openssl's default format, written beside the fixture's legacy one.
    OpensslKeyFile modern(dir_, "modern.p12", false);
    ASSERT_TRUE(modern.ok);
    const std::wstring path = QString::fromStdString(modern.path).toStdWString();
    Script script;
    script.steps.push_back(TypePfx(QStringLiteral("secret")));
    HRESULT hr = S_OK;
    {
        // The responder sits in its own block, so it is gone before the cancel run below installs
        // another.
        ModalResponder responder([&](QWidget* modal) { script.Answer(modal); });
        hr = ExecPfxPwdDialog(nullptr, TRUE, path.c_str(), service_.get(), 0, 3, &data_, &count_,
                              84);
    }
    // A dialog still up after the box would be cancelled by the script, its
    // result E_CANCEL.
    EXPECT_EQ(hr, E_VQASN_UNSUPPORTED_ALGORITHM);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].title, Catalogue(0x60084));
    EXPECT_EQ(script.boxes[0].text, ErrorText(E_VQASN_UNSUPPORTED_ALGORITHM, 0x60085));
    EXPECT_EQ(count_, 0u);
    // No modal may remain after the refusal.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // A Script without steps rejects the dialog as soon as it shows. Nothing is typed, so no box
    // may appear.
    Script cancel;
    ModalResponder responder([&](QWidget* modal) { cancel.Answer(modal); });
    EXPECT_EQ(
        ExecPfxPwdDialog(nullptr, TRUE, path.c_str(), service_.get(), 0, 3, &data_, &count_, 84),
        E_CANCEL);
    EXPECT_TRUE(cancel.boxes.empty());
}

// Each call leaves one required argument null: the path, the crypto service, or the output array.
// Each must be refused with E_INVALIDARG.
TEST_F(PfxDialogTest, ArgumentsAreRequired) {
    EXPECT_EQ(ExecPfxPwdDialog(nullptr, TRUE, nullptr, service_.get(), 0, 1, &data_, &count_, 84),
              E_INVALIDARG);
    EXPECT_EQ(ExecPfxPwdDialog(nullptr, TRUE, L"x", nullptr, 0, 1, &data_, &count_, 84),
              E_INVALIDARG);
    EXPECT_EQ(ExecPfxPwdDialog(nullptr, TRUE, L"x", service_.get(), 0, 1, nullptr, &count_, 84),
              E_INVALIDARG);
}

// ===================================================================
// The replacement dialog
// ===================================================================

constexpr wchar_t kOld[] = L"Old-Pa55word!x";
// A new password the tests expect to pass the strength rule. The mismatch case appends one
// character to it for the confirmation.
constexpr char kStrong[] = "Tr0ub4dor&3-Horse#Staple";

// Callbacks handed to the replacement dialog, with this object as their context, counting how
// often each is called.
struct Callbacks {
    int checks = 0, applies = 0;
    std::wstring applied;
    HRESULT applyAnswer = S_OK;
    // Returns 0 only for a password equal to kOld, and 1 for anything else, including null.
    static HRESULT Check(void* context, uint32_t, CountedString password) {
        auto* self = static_cast<Callbacks*>(context);
        ++self->checks;
        return password != nullptr && std::wstring(password) == kOld ? 0 : 1;
    }
    // Keeps the applied password (empty for null) and returns whatever status the test put in
    // applyAnswer.
    static HRESULT Apply(void* context, uint32_t, CountedString password) {
        auto* self = static_cast<Callbacks*>(context);
        ++self->applies;
        self->applied = password != nullptr ? password : L"";
        return self->applyAnswer;
    }
};

// Returns a step that fills the old password, the new one and its confirmation, then clicks OK.
std::function<void(QWidget*)> Fill(const QString& old, const QString& fresh,
                                   const QString& confirm) {
    return [=](QWidget* modal) {
        modal->findChild<QLineEdit*>("OldPwdLE")->setText(old);
        modal->findChild<QLineEdit*>("NewPwdLE1")->setText(fresh);
        modal->findChild<QLineEdit*>("NewPwdLE2")->setText(confirm);
        modal->findChild<QDialogButtonBox*>("ButtonBox")->button(QDialogButtonBox::Ok)->click();
    };
}

// Builds the parameters with a title, an optional header, the allowed number of old-password
// attempts and 84 as the policy base. It then runs the dialog with Check and Apply as callbacks
// and this object as their context. The steps are taken by value so the responder consumes its own
// copy. No window is rejected once the steps run out, so each test ends its steps with Cancel or
// an accepted change. The parameters are freed after the call whatever it returned.
HRESULT RunReplace(std::deque<std::function<void(QWidget*)>> steps, Callbacks* callbacks,
                   uint32_t attempts, Script* boxes, const wchar_t* header = nullptr) {
    AccessCtlParams params = {};
    params.title = Dup(L"Replace");
    params.header = header != nullptr ? Dup(header) : nullptr;
    params.oldAttempts = attempts;
    params.policyBase = 84;
    ReplacePwdRequest request = {&params,          0, Callbacks::Check, nullptr,
                                 Callbacks::Apply, 0, callbacks};
    ModalResponder responder([&](QWidget* modal) {
        if (qobject_cast<QMessageBox*>(modal) != nullptr) {
            boxes->Answer(modal);
        } else if (!steps.empty()) {
            auto step = steps.front();
            steps.pop_front();
            QTimer::singleShot(0, modal, [step, modal] { step(modal); });
        }
    });
    const HRESULT hr = ExecReplacePwdDlg(nullptr, &request);
    AccessCtlParamsFree(&params);
    return hr;
}

// Returns a step that rejects the dialog.
std::function<void(QWidget*)> Cancel() {
    return [](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); };
}

// Each case fills a correct old password with a new one that must be refused before any callback
// runs. The cases are: both new fields empty, a weak password, a confirmation that differs, and
// the old password again. A refusal shows one box naming its status, and the following Cancel ends
// the run with E_CANCEL.
TEST_F(PasswordDialogsTest, ReplacementRefusesBeforeItAsksTheCallbacks) {
    const QString old = QString::fromWCharArray(kOld), strong = QString::fromUtf8(kStrong);
    struct Case {
        const char* what;
        QString fresh, confirm;
        HRESULT shown;
    };
    const Case cases[] = {
        {"untouched", QString(), QString(), E_VQ_WEAK_PASSWORD},
        {"weak", QStringLiteral("abc"), QStringLiteral("abc"), E_VQ_WEAK_PASSWORD},
        {"mismatch", strong, strong + QStringLiteral("x"), E_VQ_PASSWORD_DOUBLE_INPUT_ERROR},
        {"same as old", old, old, E_VQ_PASSWORD_NEW_EQUALS_OLD},
    };
    for (const Case& c : cases) {
        Callbacks callbacks;
        Script boxes;
        const HRESULT hr =
            RunReplace({Fill(old, c.fresh, c.confirm), Cancel()}, &callbacks, 3, &boxes);
        EXPECT_EQ(hr, E_CANCEL) << c.what;
        EXPECT_EQ(callbacks.checks + callbacks.applies, 0) << c.what;
        ASSERT_EQ(boxes.boxes.size(), 1u) << c.what;
        EXPECT_EQ(boxes.boxes[0].title.endsWith(Catalogue(0x6008B)), true) << c.what;
        EXPECT_EQ(boxes.boxes[0].text, ErrorText(c.shown, 0x6008C)) << c.what;
    }
}

// The first OK has a wrong old password. Check answers 1 and the one box appears. The second OK
// has kOld, so Check answers 0 and Apply receives the new password. That makes two checks, one
// apply and S_OK, with no box for the success. The header is given with markup and must come back
// as the same literal text.
TEST_F(PasswordDialogsTest, ReplacementAppliesTheNewPasswordAfterTheOldOneProvedRight) {
    const QString strong = QString::fromUtf8(kStrong);
    Callbacks callbacks;
    Script boxes;
    QString header;
    auto look = [&](QWidget* modal) {
        header = modal->findChild<QLabel*>("HeaderLabel")->text();
        Fill(QStringLiteral("not it"), strong, strong)(modal);
    };
    const HRESULT hr = RunReplace({look, Fill(QString::fromWCharArray(kOld), strong, strong)},
                                  &callbacks, 3, &boxes, L"<i>Alice</i>'s access");
    EXPECT_EQ(hr, S_OK);
    // The label of an access is text, not markup.
    EXPECT_EQ(header, QStringLiteral("<i>Alice</i>'s access"));
    EXPECT_EQ(callbacks.checks, 2);
    EXPECT_EQ(callbacks.applies, 1);
    EXPECT_EQ(callbacks.applied, QString::fromUtf8(kStrong).toStdWString());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, Catalogue(0x6008E));
}

// Two attempts allowed. "a" and then "b" are refused by Check, each followed by a box, the first
// with the same text as the single wrong-old box above. After the second refusal OK must be
// disabled, so the last step records that and cancels. Apply is never reached.
TEST_F(PasswordDialogsTest, ReplacementWrongOldPasswordsReachTheLimit) {
    const QString strong = QString::fromUtf8(kStrong);
    Callbacks callbacks;
    Script boxes;
    bool okEnabled = true;
    const HRESULT hr = RunReplace({Fill(QStringLiteral("a"), strong, strong),
                                   Fill(QStringLiteral("b"), strong, strong),
                                   [&](QWidget* modal) {
                                       okEnabled = modal->findChild<QDialogButtonBox*>("ButtonBox")
                                                       ->button(QDialogButtonBox::Ok)
                                                       ->isEnabled();
                                       Cancel()(modal);
                                   }},
                                  &callbacks, 2, &boxes);
    EXPECT_EQ(hr, E_CANCEL);
    EXPECT_FALSE(okEnabled);
    EXPECT_EQ(callbacks.applies, 0);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, Catalogue(0x6008E));
    // The status is said in the text, never as a code in the caption.
    EXPECT_FALSE(boxes.boxes[1].title.contains(QStringLiteral("807A0057")));
    EXPECT_FALSE(boxes.boxes[1].text.isEmpty());
}

// Fills every field with distinct values. The copy's string pointers must differ from the
// source's, while their contents match. The four small numbers 7, 2, 3 and 9 are checked at once
// through their sum, 21. Free clears the pointers and zeroes policyBase but leaves the struct
// itself, so the copy is released with free() afterwards.
TEST(AccessCtlParamsTest, CopyIsDeepAndFreeWipes) {
    AccessCtlParams source = {};
    source.title = Dup(L"Title");
    source.header = Dup(L"Header of %ls");
    source.further[2] = 0x1122334455667788ull;
    source.valueA = 7;
    source.flags = 2;
    source.oldAttempts = 3;
    source.valueB = 9;
    source.oldPassword = CountedStringAllocLen(L"old", 3);
    source.policyBase = 84;
    AccessCtlParams* copy = AccessCtlParamsCopy(&source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->title, source.title);
    EXPECT_STREQ(copy->title, L"Title");
    EXPECT_STREQ(copy->header, L"Header of %ls");
    EXPECT_EQ(copy->further[2], source.further[2]);
    EXPECT_EQ(copy->valueA + copy->flags + copy->oldAttempts + copy->valueB, 21u);
    ASSERT_NE(copy->oldPassword, source.oldPassword);
    EXPECT_EQ(std::wstring(copy->oldPassword), L"old");
    EXPECT_EQ(copy->policyBase, 84u);
    AccessCtlParamsFree(copy);
    EXPECT_EQ(copy->title, nullptr);
    EXPECT_EQ(copy->oldPassword, nullptr);
    EXPECT_EQ(copy->policyBase, 0u);
    free(copy);
    AccessCtlParamsFree(&source);
    // Copying a null pointer gives a null pointer.
    EXPECT_EQ(AccessCtlParamsCopy(nullptr), nullptr);
}

// ===================================================================
// The access-file finder
// ===================================================================

// The folder tree a user may browse: 5,000 files in 50 folders, two folders
// nobody may read, a link back up (a loop), a link to a folder outside the
// tree, a link inside the tree under the expected name that leads to a file
// of another name outside it, and a pipe under the expected name (reading it
// would wait for a writer forever).
constexpr char kTreeScript[] = R"(
import os, sys
root, outside = sys.argv[1], sys.argv[2]
for d in range(50):
    folder = os.path.join(root, "d%02d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "f%03d.kaf" % f), "wb") as out:
            out.write(b"not an access file %d %d" % (d, f))
for name in ("closed1", "closed2"):
    os.makedirs(os.path.join(root, name, "inner"))
    os.chmod(os.path.join(root, name), 0)
os.symlink("..", os.path.join(root, "d00", "loop"))
os.symlink(outside, os.path.join(root, "outside"))
os.symlink(os.path.join(outside, "Other.kaf"), os.path.join(root, "d07", "Expected.kaf"))
os.mkfifo(os.path.join(root, "d46", "Expected.kaf"))
)";

// Builds the tree with the script, then writes access files with Save. The wanted file sits under
// d42. Its id is reused for Other.kaf outside the tree and for the lower-case name under d43. d44
// gets a file with the right name and a fresh id, and d45 gets plain text under the right name.
class FindKafTest : public PasswordDialogsTest {
protected:
    void SetUp() override {
        PasswordDialogsTest::SetUp();
        // Password keys derived quickly.
        settings_.Unfix(kSettingPBxIterationCount);
        settings_.SetDword(kSettingPBxIterationCount, 1000);
        tree_ = dir_.file("tree");
        outside_ = dir_.file("outside");
        // Made before the script because Save writes Other.kaf here, the target of the d07 link.
        mkdir(outside_.c_str(), 0700);
        ASSERT_EQ(
            vyntest::RunProgram({vyntest::kPython, "-c", kTreeScript, tree_, outside_}).exitCode,
            0);
        // The wanted file's id becomes id_, which the dialog is told to expect and which Save
        // reuses.
        id_ = Save(tree_ + "/d42/Expected.kaf");
        Save(outside_ + "/Other.kaf", &id_);
        Save(tree_ + "/d43/expected.kaf", &id_);
        Save(tree_ + "/d44/Expected.kaf"); // the right name, another id
        vyntest::WriteFile(tree_ + "/d45/Expected.kaf", std::string("not an access file"));
    }
    void TearDown() override {
        // Restores the permissions of the folders the script set to 0. Without read, write and
        // search permission, their contents could not be removed with the temporary directory.
        for (const char* name : {"closed1", "closed2"})
            chmod((tree_ + "/" + name).c_str(), 0700);
        PasswordDialogsTest::TearDown();
    }
    // Writes an access file named "Expected" with one password access for "owner". A given id is
    // set after the keys are generated. The key handle and the wrappings are released before
    // saving. The returned id is read back from the saved file.
    GUID Save(const std::string& path, const GUID* id = nullptr) {
        iAccessFile* file = nullptr;
        EXPECT_EQ(CreateAccessFile(&file), S_OK);
        EXPECT_EQ(file->Initialize(id), S_OK);
        EXPECT_EQ(file->SetName(L"Expected"), S_OK);
        EXPECT_EQ(file->GenerateKeys(service_.get()), S_OK);
        if (id != nullptr) {
            EXPECT_EQ(file->SetId(id), S_OK);
        }
        iCtlWrappings* wrappings = nullptr;
        EXPECT_EQ(file->GetWrappings(&wrappings), S_OK);
        GUID access = {};
        EXPECT_EQ(AddPasswordAccess(service_.get(), wrappings, file->GetKeyPtr(), L"owner", 0,
                                    L"owner's password", nullptr, 0, &access),
                  S_OK);
        if (wrappings != nullptr)
            wrappings->Release();
        file->GetKeyPtr()->ReleaseKeyHandle(service_.get());
        EXPECT_EQ(file->SaveToPath(QString::fromStdString(path).toStdWString().c_str()), S_OK);
        GUID saved = {};
        file->GetId(&saved);
        file->Release();
        return saved;
    }
    // Chooses each path in turn in the dialog (which starts in the tree),
    // then cancels; the boxes shown are collected.
    HRESULT Choose(const std::vector<std::string>& paths, Script* boxes, std::wstring* chosen,
                   GUID* loadedId) {
        std::deque<std::string> left(paths.begin(), paths.end());
        // While a choice is pending, further calls for the dialog are ignored, so a reappearing
        // dialog does not start a second choice.
        bool busy = false; // a choice is being made; the responder waits
        ModalResponder responder([&](QWidget* modal) {
            if (qobject_cast<QMessageBox*>(modal) != nullptr) {
                boxes->Answer(modal);
                return;
            }
            auto* dialog = qobject_cast<CFindKafDlg*>(modal);
            if (dialog == nullptr || busy)
                return;
            if (left.empty()) {
                QTimer::singleShot(0, dialog, &QDialog::reject);
                return;
            }
            busy = true;
            const QString path = QString::fromStdString(left.front());
            left.pop_front();
            // The dialog lists its folder in the background: choose again
            // until the selection is the path, then accept.
            auto choose = std::make_shared<std::function<void()>>();
            auto tries = std::make_shared<int>(0);
            QPointer<CFindKafDlg> guarded(dialog);
            *choose = [guarded, path, choose, tries, &busy] {
                if (guarded.isNull())
                    return;
                if (path.isEmpty()) { // accept with nothing chosen
                    busy = false;
                    guarded->accept();
                    return;
                }
                guarded->setDirectory(QFileInfo(path).absolutePath());
                guarded->selectFile(path);
                // Retries every 20 ms until the selection is exactly the path. After 200 tries
                // (about four seconds) it accepts anyway, so a path the dialog never selects ends
                // in a refusal rather than a hang.
                if (guarded->selectedFiles() == QStringList{path} || ++*tries > 200) {
                    busy = false;
                    guarded->accept();
                } else {
                    QTimer::singleShot(20, guarded.data(), *choose);
                }
            };
            QTimer::singleShot(0, dialog, *choose);
        });
        WCHAR* path = nullptr;
        iAccessFile* file = nullptr;
        // The dialog is told the expected file name and id_. Any chosen path and loaded file come
        // back through the out parameters; the path is copied and freed, and the file's id is read
        // before it is released.
        const HRESULT hr =
            ExecFindKafDlg(nullptr, L"Find", L"Expected.kaf", &id_, FALSE, &path, &file);
        if (path != nullptr)
            *chosen = path;
        free(path);
        if (file != nullptr) {
            file->GetId(loadedId);
            file->Release();
        }
        return hr;
    }

    std::string tree_, outside_;
    GUID id_ = {};
};

// Seven choices are refused, each with a box, before the wanted file is accepted. The empty
// choice, the plain text and the pipe get the invalid-file error. The link out of the tree, the
// other case, the other id and the other name get the other catalogue text. The loaded file's id
// must equal id_.
TEST_F(FindKafTest, AcceptsOnlyTheExpectedFileInsideTheTree) {
    Script boxes;
    std::wstring chosen;
    GUID loaded = {};
    const std::string wanted = tree_ + "/d42/Expected.kaf";
    const HRESULT hr = Choose(
        {
            std::string(),               // nothing chosen
            tree_ + "/d07/Expected.kaf", // a link out of the tree to a file of another name
            tree_ + "/d43/expected.kaf", // the right id, the name in another case
            tree_ + "/d44/Expected.kaf", // the right name, another id
            tree_ + "/d01/f001.kaf",     // another name
            tree_ + "/d45/Expected.kaf", // the right name, not an access file
            tree_ + "/d46/Expected.kaf", // the right name, a pipe
            wanted,
        },
        &boxes, &chosen, &loaded);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(QString::fromStdWString(chosen).toStdString(), wanted);
    EXPECT_EQ(memcmp(&loaded, &id_, sizeof loaded), 0);
    ASSERT_EQ(boxes.boxes.size(), 7u);
    EXPECT_EQ(boxes.boxes[0].text, ErrorText(E_VQ_VQKI_ACCFILE_INVALID, 0x6004A));
    for (size_t i : {1, 2, 3, 4})
        EXPECT_EQ(boxes.boxes[i].text, Catalogue(0x6004B)) << i;
    for (size_t i : {5, 6})
        EXPECT_EQ(boxes.boxes[i].text, ErrorText(E_VQ_VQKI_ACCFILE_INVALID, 0x6004A)) << i;
}

// With no paths, the dialog is rejected at once: E_CANCEL, no path and no box.
TEST_F(FindKafTest, CancelAnswersCancel) {
    Script boxes;
    std::wstring chosen;
    GUID loaded = {};
    EXPECT_EQ(Choose({}, &boxes, &chosen, &loaded), E_CANCEL);
    EXPECT_TRUE(chosen.empty());
    EXPECT_TRUE(boxes.boxes.empty());
}

} // namespace
