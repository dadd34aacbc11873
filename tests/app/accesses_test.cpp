// The accesses dialog behind the container tab's accesses button, on Qt's
// offscreen platform, over real containers made by the engine and opened in
// the container tabs with bob's key held by the crypto service. What Apply
// stores is checked where it counts: once the tab is closed, the engine opens
// the container file with each added access and refuses each removed one.
// Cancel, refused changes and a read-only container leave the file byte for
// byte as it was (sha256sum). Every window is answered by a script.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QWizard>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "access/accesschecks.h"
#include "access/accessops.h"
#include "accessui/AccessesCtrl.h"
#include "accessui/AccessesDialog.h"
#include "accessui/AccessesTreeView.h"
#include "accessui/AddAccessDialog.h"
#include "accessui/PanelPassword.h"
#include "app/ContainerTabDialogs.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "pki/certapi.h"
#include "tests/app/tabs_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/certs.h"
#include "tests/support/modal_responder.h"
#include "tests/support/modal_script.h"
#include "wizards/WizardHooks.h"

namespace apptest {
namespace {

const WCHAR kBobPassword[] = L"Correct horse 9!";
const char kDavePassword[] = "C0rrect-H0rse-Battery-Staple!";
const WCHAR kCarolPassword[] = L"Carol's other 7 secret";

template <class T> T* Child(QObject* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

std::string Utf8(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text).toStdString() : std::string();
}

std::string Sha256(const std::string& path) {
    const vyntest::ProcessResult result = vyntest::RunProgram({"sha256sum", path});
    EXPECT_EQ(result.exitCode, 0) << path;
    return result.output.substr(0, 64);
}

// The modal windows' script; every box recorded with its title.
class Script : public vyntest::ModalScript {
public:
    Script() : ModalScript(kBoxTitles) {}
};

QAbstractButton* BoxButton(QWidget* dialog, QDialogButtonBox::StandardButton which) {
    QDialogButtonBox* box = Child<QDialogButtonBox>(dialog, "ButtonBox");
    return box != nullptr ? box->button(which) : nullptr;
}

Script::Step TypePassword(const char* login, const char* password) {
    return {"CAddAccessDialog", [login, password](QWidget* modal) {
                auto* dialog = qobject_cast<CAddAccessDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                QWidget* panel = dialog->passwordPanel();
                ASSERT_NE(panel, nullptr);
                Child<QTabWidget>(dialog, "tabWidget")->setCurrentWidget(panel);
                Child<QLineEdit>(panel, "LoginLE")->setText(QString::fromUtf8(login));
                Child<QLineEdit>(panel, "PasswordLE1")->setText(QString::fromUtf8(password));
                Child<QLineEdit>(panel, "PasswordLE2")->setText(QString::fromUtf8(password));
                BoxButton(dialog, QDialogButtonBox::Ok)->click();
            }};
}

struct Access {
    const WCHAR* login;
    const WCHAR* password;
    uint32_t flags;
};

class AccessesDialogTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!vyntest::HaveProgram("sha256sum"))
            GTEST_SKIP() << "sha256sum is not installed (coreutils)";
        RegisterAppContainerTabDialogs();
    }
    void TearDown() override {
        RegisterContainerTabDialogs(nullptr);
        AppTest::TearDown();
    }

    // A closed container at dir_/<name> whose accesses are the given password
    // accesses, made by the engine; its path.
    std::string MakeWith(const std::string& name, std::vector<Access> accesses) {
        user_.addWrappings = [accesses](IVQCA* service, iEncryptionKey* key,
                                        iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            for (const Access& access : accesses)
                if (SUCCEEDED(hr))
                    hr = AddPasswordAccess(service, wrappings, key, access.login, 0,
                                           access.password, nullptr, access.flags, nullptr);
            return hr;
        };
        return MakeClosed(name);
    }

    // Closes the tab as its close button does, so that the working copy goes
    // back over the file.
    void CloseTab() {
        ASSERT_EQ(ContainerTabs(), 1);
        ASSERT_TRUE(
            QMetaObject::invokeMethod(tabs_, "_on_tabCloseRequested_triggered", Q_ARG(int, 0)));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(ContainerTabs(), 0);
    }

    // How the engine answers an opening of the file with these credentials.
    HRESULT OpenWith(const std::string& path, const WCHAR* login, const WCHAR* password) {
        ContainerHandle handle = nullptr;
        const HRESULT hr = OpenContainerHandle(W(path).c_str(), kOpenWithPassword, login, password,
                                               nullptr, nullptr, &handle);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
        return hr;
    }

    // Presses the first tab's accesses button; `act` gets the dialog once it is
    // up (and must close it). The dialogs seen.
    int RunDialog(Script* script, std::function<void(CAccessesDialog*)> act) {
        int seen = 0;
        script->steps.insert(script->steps.begin(),
                             {"CAccessesDialog", [act, &seen](QWidget* modal) {
                                  ++seen;
                                  auto* dialog = qobject_cast<CAccessesDialog*>(modal);
                                  ASSERT_NE(dialog, nullptr);
                                  act(dialog);
                                  // Whatever the checks left open is cancelled.
                                  if (dialog->isVisible())
                                      dialog->reject();
                              }});
        CContainerActionsWidget* tab = Page(0);
        EXPECT_NE(tab, nullptr);
        if (tab != nullptr)
            Child<QAbstractButton>(tab, "accessListButton")->click();
        return seen;
    }

    static CAccessesCtrl* Control(CAccessesDialog* dialog) {
        auto* control = dynamic_cast<CAccessesCtrl*>(dialog->control());
        EXPECT_NE(control, nullptr);
        return control;
    }

    // Selects the row of the access named so.
    static bool Select(CAccessesDialog* dialog, const std::string& name) {
        CAccessesCtrl* control = Control(dialog);
        if (control == nullptr)
            return false;
        CAccessesModel* model = control->accessesModel();
        bool found = false;
        std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
            for (int r = 0; r < model->rowCount(parent) && !found; ++r) {
                const QModelIndex index = model->index(r, 0, parent);
                CAccessItem* row = nullptr;
                model->ItemFromIndex(index, &row);
                CountedString text = nullptr;
                if (row != nullptr && row->GetWrapping() != nullptr)
                    row->GetWrapping()->GetName(&text);
                if (row != nullptr && row->IsDirectAccess() && Utf8(text) == name) {
                    found = true;
                    control->treeView()->setCurrentIndex(index);
                }
                CountedStringFree(text);
                if (!found)
                    walk(index);
            }
        };
        walk(QModelIndex());
        EXPECT_TRUE(found) << name;
        return found;
    }

    static void Press(CAccessesDialog* dialog, const char* name) {
        QPushButton* button = Child<QPushButton>(dialog, name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
    }

    static bool ApplyEnabled(CAccessesDialog* dialog) {
        QAbstractButton* apply = BoxButton(dialog, QDialogButtonBox::Apply);
        return apply != nullptr && apply->isEnabled();
    }

    // The names in the dialog's edited list.
    static std::vector<std::string> Names(CAccessesDialog* dialog) {
        std::vector<std::string> names;
        ComRef<iCtlWrappings> edited;
        EXPECT_EQ(dialog->control()->GetResult(edited.out(), nullptr, nullptr, nullptr), S_OK);
        for (uint32_t i = 1; edited && i <= edited->GetCount(); ++i) {
            ComRef<iCtlWrapping> wrapping;
            EXPECT_EQ(edited->GetAt(i, wrapping.out()), S_OK);
            CountedString name = nullptr;
            wrapping->GetName(&name);
            names.push_back(Utf8(name));
            CountedStringFree(name);
        }
        return names;
    }
};

// Apply stores the edited list in the container: carol removed, dave added;
// the Apply button goes off until the next change, and a second Apply in the
// same run (bob made no longer an administrator, dave made one) replaces the
// whole list again. The file on disk then opens with bob and dave and refuses
// carol; its accesses carry the roles given.
TEST_F(AccessesDialogTest, ApplyStoresEachChangeInTheContainerFile) {
    const std::string path =
        MakeWith("apply.vyn", {{L"bob", kBobPassword, 0x2}, {L"carol", kCarolPassword, 0}});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);

    Script script;
    const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
        EXPECT_FALSE(dialog->IsContainerReadOnly());
        EXPECT_FALSE(ApplyEnabled(dialog));
        ASSERT_TRUE(Select(dialog, "carol"));
        Press(dialog, "RemovePB"); // the question is answered Yes
        EXPECT_TRUE(ApplyEnabled(dialog));
        script.steps.push_back(TypePassword("dave", kDavePassword));
        Press(dialog, "AddPB");
        EXPECT_EQ(Names(dialog), (std::vector<std::string>{"bob", "dave"}));
        BoxButton(dialog, QDialogButtonBox::Apply)->click();
        EXPECT_FALSE(ApplyEnabled(dialog));
        EXPECT_EQ(Control(dialog)->IsModified(), 0);
        EXPECT_TRUE(dialog->isVisible());

        // Roles: dave gains the administrator role, bob loses it.
        ASSERT_TRUE(Select(dialog, "dave"));
        Control(dialog)->_toggleAdminSelectedAccess();
        ASSERT_TRUE(Select(dialog, "bob"));
        Control(dialog)->_toggleAdminSelectedAccess();
        EXPECT_TRUE(ApplyEnabled(dialog));
        BoxButton(dialog, QDialogButtonBox::Ok)->click();
        EXPECT_FALSE(dialog->isVisible());
    });
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(script.boxes.size() == 1) << ::testing::PrintToString(script.boxes);
    EXPECT_TRUE(script.steps.empty());

    CloseTab();
    EXPECT_EQ(OpenWith(path, L"bob", kBobPassword), S_OK);
    EXPECT_EQ(OpenWith(path, L"dave", W(kDavePassword).c_str()), S_OK);
    EXPECT_TRUE(FAILED(OpenWith(path, L"carol", kCarolPassword)));

    // The roles as stored.
    ContainerHandle handle = nullptr;
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, L"dave",
                                  W(kDavePassword).c_str(), nullptr, nullptr, &handle),
              S_OK);
    ComRef<iCtlWrappings> stored;
    ASSERT_EQ(GetContainerWrappings(handle, stored.out()), S_OK);
    std::vector<std::pair<std::string, uint32_t>> roles;
    for (uint32_t i = 1; i <= stored->GetCount(); ++i) {
        ComRef<iCtlWrapping> wrapping;
        ASSERT_EQ(stored->GetAt(i, wrapping.out()), S_OK);
        CountedString name = nullptr;
        wrapping->GetName(&name);
        roles.emplace_back(Utf8(name), wrapping->GetFlags() & 0x3);
        CountedStringFree(name);
    }
    EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(roles, (std::vector<std::pair<std::string, uint32_t>>{{"bob", 0}, {"dave", 0x2}}));
}

// Changes that are refused or cancelled never reach the file: removing every
// access (OK), clearing the last administrator (Apply) and giving up with
// Cancel. A refusal is shown with its status and keeps the dialog open with
// the edited list; the file keeps its bytes and its accesses.
TEST_F(AccessesDialogTest, RefusedAndCancelledChangesLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        std::function<void(CAccessesDialog*)> edit;
        QDialogButtonBox::StandardButton press;
        HRESULT refusal; // S_OK: nothing refused, the press is Cancel
    };
    const Case cases[] = {
        {"every access removed",
         [](CAccessesDialog* dialog) {
             for (const char* name : {"carol", "bob"}) {
                 ASSERT_TRUE(Select(dialog, name));
                 Press(dialog, "RemovePB");
             }
             EXPECT_TRUE(Names(dialog).empty());
         },
         QDialogButtonBox::Ok, E_VQ_KFS_NO_ACCESS_LEFT},
        {"last administrator cleared",
         [](CAccessesDialog* dialog) {
             ASSERT_TRUE(Select(dialog, "bob"));
             Control(dialog)->_toggleAdminSelectedAccess();
         },
         QDialogButtonBox::Apply, E_VQ_VQKI_ADMIN_ACCESS_MISSING},
        {"changes cancelled",
         [](CAccessesDialog* dialog) {
             ASSERT_TRUE(Select(dialog, "carol"));
             Press(dialog, "RemovePB");
             ASSERT_TRUE(Select(dialog, "bob"));
             Control(dialog)->_toggleAdminSelectedAccess();
         },
         QDialogButtonBox::Cancel, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            MakeWith(std::string(c.name) + ".vyn",
                     {{L"bob", kBobPassword, 0x2}, {L"carol", kCarolPassword, 0}});
        ASSERT_FALSE(path.empty());
        const std::string before = Sha256(path);
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(ContainerTabs(), 1);

        Script script;
        std::vector<std::string> kept;
        const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
            c.edit(dialog);
            const std::vector<std::string> edited = Names(dialog);
            const size_t boxes = script.boxes.size();
            BoxButton(dialog, c.press)->click();
            if (c.refusal == S_OK) {
                EXPECT_FALSE(dialog->isVisible());
                return;
            }
            // One error box with the status; the dialog and the list stay.
            ASSERT_EQ(script.boxes.size(), boxes + 1);
            const std::string& box = script.boxes.back();
            EXPECT_EQ(browsertest::StatusSaid(box.substr(0, box.find(" | ")), box, c.refusal), "");
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_TRUE(ApplyEnabled(dialog));
            EXPECT_EQ(Names(dialog), edited);
            kept = edited;
            BoxButton(dialog, QDialogButtonBox::Cancel)->click();
        });
        EXPECT_EQ(seen, 1);
        CloseTab();
        EXPECT_EQ(Sha256(path), before);
        EXPECT_EQ(OpenWith(path, L"carol", kCarolPassword), S_OK);
        EXPECT_EQ(OpenWith(path, L"bob", kBobPassword), S_OK);
    }
}

// A container opened read-only (its file is 0400) shows its list with Add and
// The dialog as a screen reader finds it: the list of accesses named by the
// title above it, which says whom it lists, every button named, and no
// description in markup.
TEST_F(AccessesDialogTest, TheListAndEveryButtonAreNamed) {
    const std::string path = MakeWith("named.vyn", {{L"bob", kBobPassword, 0x2}});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    Script script;
    const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
        EXPECT_EQ(vyntest::UnreadableWidgets(dialog), std::vector<std::string>{});
        QWidget* list = Control(dialog)->treeView();
        ASSERT_FALSE(Text(0x11011D).empty());
        EXPECT_EQ(vyntest::AccessibleName(list), Text(0x11011D));
        EXPECT_TRUE(vyntest::AccessiblyReached(list, dialog));
    });
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(script.boxes.empty()) << ::testing::PrintToString(script.boxes);
}

// Remove off whatever the row, and OK stores nothing: the refusal is shown
// and the file keeps its bytes.
TEST_F(AccessesDialogTest, AReadOnlyContainerIsNeverChanged) {
    const std::string path =
        MakeWith("readonly.vyn", {{L"bob", kBobPassword, 0x2}, {L"carol", kCarolPassword, 0}});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    const std::string before = Sha256(path);
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);

    Script script;
    const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
        EXPECT_TRUE(dialog->IsContainerReadOnly());
        for (const char* name : {"bob", "carol"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(Select(dialog, name));
            EXPECT_FALSE(Child<QPushButton>(dialog, "AddPB")->isEnabled());
            EXPECT_FALSE(Child<QPushButton>(dialog, "RemovePB")->isEnabled());
            // The control's own paths refuse as well.
            EXPECT_TRUE(FAILED(dialog->control()->RemoveSelectedAccess()));
            Control(dialog)->_toggleAdminSelectedAccess();
        }
        EXPECT_EQ(Names(dialog), (std::vector<std::string>{"bob", "carol"}));
        EXPECT_FALSE(ApplyEnabled(dialog));
        BoxButton(dialog, QDialogButtonBox::Ok)->click();
        ASSERT_EQ(script.boxes.size(), 1u);
        const std::string& box = script.boxes.back();
        EXPECT_EQ(browsertest::StatusSaid(box.substr(0, box.find(" | ")), box, E_DENIED), "");
        EXPECT_TRUE(dialog->isVisible());
    });
    EXPECT_EQ(seen, 1);
    CloseTab();
    EXPECT_EQ(Sha256(path), before);
}

// Opened with an access that is no administrator, the container refuses the
// changes that need one: adding is stopped with 0x807B1224 before the add
// dialog appears, and the list stays as it was.
TEST_F(AccessesDialogTest, AddingNeedsTheContainerOpenedAsAdministrator) {
    const std::string path =
        MakeWith("user.vyn", {{L"bob", kBobPassword, 0}, {L"carol", kCarolPassword, 0x2}});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);

    Script script;
    const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
        ASSERT_TRUE(Select(dialog, "carol"));
        Press(dialog, "AddPB");
        ASSERT_EQ(script.boxes.size(), 1u);
        const std::string& box = script.boxes.back();
        EXPECT_EQ(browsertest::StatusSaid(box.substr(0, box.find(" | ")), box,
                                          static_cast<HRESULT>(0x807B1224)),
                  "");
        EXPECT_EQ(Names(dialog), (std::vector<std::string>{"bob", "carol"}));
        EXPECT_FALSE(ApplyEnabled(dialog));
    });
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(std::count(script.windows.begin(), script.windows.end(), "CAddAccessDialog"), 0);
}

// The tab works on the container's hidden working copy, but the add dialog
// names the container file: in its title and in its header.
TEST_F(AccessesDialogTest, TheAddDialogNamesTheContainerNotItsWorkingCopy) {
    const std::string path = MakeWith("named.vyn", {{L"bob", kBobPassword, 0x2}});
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(Open(path), S_OK);
    ASSERT_EQ(ContainerTabs(), 1);
    struct stat info = {};
    ASSERT_EQ(stat(dir_.file(".named.vyn.tmp").c_str(), &info), 0) << "no working copy in use";

    Script script;
    QString title, header;
    const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
        script.steps.push_back({"CAddAccessDialog", [&](QWidget* modal) {
                                    title = modal->windowTitle();
                                    QLabel* label = Child<QLabel>(modal, "HeaderLabel");
                                    if (label != nullptr)
                                        header = label->text();
                                    qobject_cast<QDialog*>(modal)->reject();
                                }});
        Press(dialog, "AddPB");
    });
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(script.steps.empty());
    std::string expected = Text(0x11011E); // "Add access to %ls"
    ASSERT_NE(expected.find("%ls"), std::string::npos);
    expected.replace(expected.find("%ls"), 3, "named.vyn");
    EXPECT_EQ(title.toStdString(), expected);
    EXPECT_TRUE(header.contains(QStringLiteral("named.vyn"))) << header.toStdString();
    for (const QString& text : {title, header})
        EXPECT_FALSE(text.contains(QStringLiteral(".tmp"))) << text.toStdString();
}

// Without a current container the dialog cannot be prepared: the button shows
// nothing, and the sequence's Init fails without a window.
TEST_F(AccessesDialogTest, NothingIsShownWithoutACurrentContainer) {
    ComRef<iSyncDialog> dialog;
    ASSERT_EQ(CreateAccessesDialog(dialog.out()), S_OK);
    EXPECT_EQ(CreateAccessesDialog(nullptr), E_INVALIDARG);
    Script script;
    EXPECT_TRUE(FAILED(dialog->Init(window_.get())));
    EXPECT_TRUE(script.windows.empty());
}

// The RSA-key replacement reaches the wizard registered by the start-up, with
// the dialog's two settings; a positive answer of the wizard is a success.
// Without a wizard the replacement is not available.
TEST_F(AccessesDialogTest, TheRsaKeyReplacementRunsTheRegisteredWizard) {
    struct Call {
        QWidget* parent = nullptr;
        int mode = 0;
        GUID id = {};
        int keyUsage = 0, passwordRules = 0;
    };
    static Call call;
    static HRESULT answer = S_OK;
    struct Unregister {
        ~Unregister() { RegisterReplaceRsaKeyWizard(nullptr); }
    } unregister;
    ComRef<iSyncDialog> dialog;
    ASSERT_EQ(CreateAccessesDialog(dialog.out()), S_OK);
    ComRef<iVQUI_AccessCtlCB> owner;
    ASSERT_EQ(dialog->QueryInterface(IID_iVQUI_AccessCtlCB, reinterpret_cast<void**>(owner.out())),
              S_OK);
    const GUID id = containertest::NameId(L"alice");
    int result = -1;
    EXPECT_EQ(owner->ReplaceRsaAccess(window_.get(), nullptr, kAccessCtlModeContainer, nullptr,
                                      nullptr, &id, &result),
              E_NOTIMPL);

    RegisterReplaceRsaKeyWizard([](QWidget* parent, IVQCA*, int mode, iCtlWrappings*,
                                   iEncryptionKey*, const GUID* accessId, int* out, int keyUsage,
                                   int passwordRules) {
        call = {parent, mode, *accessId, keyUsage, passwordRules};
        *out = 7;
        return answer;
    });
    const struct {
        HRESULT wizard, expected;
    } cases[] = {{S_OK, S_OK}, {S_FALSE, S_OK}, {E_CANCEL, E_CANCEL}, {E_FAIL, E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wizard);
        answer = c.wizard;
        call = Call();
        EXPECT_EQ(owner->ReplaceRsaAccess(window_.get(), nullptr, kAccessCtlModeContainer, nullptr,
                                          nullptr, &id, &result),
                  c.expected);
        EXPECT_EQ(call.parent, window_.get());
        EXPECT_EQ(call.mode, kAccessCtlModeContainer);
        EXPECT_EQ(memcmp(&call.id, &id, sizeof id), 0);
        EXPECT_EQ(call.keyUsage, 38);
        EXPECT_EQ(call.passwordRules, 98);
        EXPECT_EQ(result, 7);
    }
}

// The replace entry of an RSA access is offered only once a wizard is
// registered (without one it does nothing); here it is the wizard as the
// start-up registers it. The old access is a key file's (made by openssl),
// the new key another key file. With the old key held by the service the
// proof needs no window and leaves that key to its holder; the list then
// names the new access, and OK stores it: once the tab is closed the
// container opens with the new key file and refuses the old one. With the
// proof prompt cancelled the wizard stays, Cancel ends it, the list is
// unchanged and Cancel leaves the file byte for byte as it was.
TEST_F(AccessesDialogTest, TheReplaceEntryRunsTheRsaKeyWizardEndToEnd) {
    struct Unregister {
        ~Unregister() { RegisterReplaceRsaKeyWizard(nullptr); }
    } unregister;
    const std::vector<std::string> end = {"-addext", "basicConstraints=critical,CA:FALSE",
                                          "-addext", "keyUsage=digitalSignature,keyEncipherment"};
    const std::string password = "Key file 4 pass";
    for (const char* name : {"oldkey", "newkey"}) {
        ASSERT_FALSE(
            vyntest::MakeSelfSignedCertificate(
                dir_, name, std::string("/CN=") + (name[0] == 'o' ? "Old" : "New") + " Key", end)
                .empty());
        ASSERT_TRUE(vyntest::WritePkcs12(dir_.file(std::string(name) + ".key"),
                                         dir_.file(std::string(name) + ".der"), password,
                                         dir_.file(std::string(name) + ".p12")));
    }
    const std::string oldDer = vyntest::ReadFile(dir_.file("oldkey.der"));
    // Self-signed keys, taken without a chain check.
    ASSERT_EQ(settings_.Unfix(kSettingDisableCertChainControl), S_OK);
    ASSERT_EQ(settings_.SetBool(kSettingDisableCertChainControl, TRUE), S_OK);

    const struct {
        const char* name;
        bool registered, proof;
    } cases[] = {{"no wizard registered", false, false},
                 {"the old key proven", true, true},
                 {"the proof prompt cancelled", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.registered)
            RegisterAccessesReplaceRsaKeyWizard();
        else
            RegisterReplaceRsaKeyWizard(nullptr);
        user_.addWrappings = [oldDer](IVQCA* service, iEncryptionKey* key,
                                      iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, wrappings, key, L"bob", 0, kBobPassword, nullptr,
                                       0x2, nullptr);
            CountedString der = CountedStringAllocBytes(oldDer.data(), oldDer.size());
            ComRef<iCertApi> cert;
            CountedString modulus = nullptr, exponent = nullptr;
            if (SUCCEEDED(hr))
                hr = CreateCertApi(cert.out());
            if (SUCCEEDED(hr))
                hr = cert->SetEncodedCopy(&der);
            if (SUCCEEDED(hr))
                hr = cert->Decode();
            if (SUCCEEDED(hr))
                hr = cert->GetRsaPublicKey(&modulus, &exponent);
            if (SUCCEEDED(hr))
                hr = AddRsaAccess(service, wrappings, key, modulus, exponent, der, L"Old Key", 0x2,
                                  nullptr);
            for (CountedString owned : {der, modulus, exponent})
                CountedStringFree(owned);
            return hr;
        };
        const std::string path = MakeClosed(std::to_string(&c - cases) + ".vyn");
        ASSERT_FALSE(path.empty());
        const std::string before = Sha256(path);
        ASSERT_EQ(Open(path), S_OK);
        ASSERT_EQ(ContainerTabs(), 1);
        // The old key held by the service, as after an opening with it.
        KEY_HANDLE* held = nullptr;
        uint32_t heldCount = 0;
        if (c.proof) {
            ASSERT_EQ((*crypto_)->LoadKeyFile(W(dir_.file("oldkey.p12")).c_str(),
                                              W(password).c_str(), &held, &heldCount),
                      S_OK);
        }

        Script script;
        bool offered = false;
        std::vector<std::string> names;
        const int seen = RunDialog(&script, [&](CAccessesDialog* dialog) {
            ASSERT_TRUE(Select(dialog, "Old Key"));
            CAccessesCtrl* control = Control(dialog);
            offered = control->treeView()->CanReplaceRsa(control->treeView()->GetSelectedItem());
            if (c.registered)
                script.steps.push_back(
                    {"QWizard", [&](QWidget* modal) {
                         auto* w = qobject_cast<QWizard*>(modal);
                         ASSERT_NE(w, nullptr);
                         w->next();
                         w->findChild<QRadioButton*>("KeyFileRB")->click();
                         w->next();
                         ASSERT_EQ(w->currentId(), 203);
                         w->currentPage()
                             ->findChild<QLineEdit*>("KeyFileLE")
                             ->setText(QString::fromStdString(dir_.file("newkey.p12")));
                         w->currentPage()
                             ->findChild<QLineEdit*>("KeyFilePWDLE")
                             ->setText(QString::fromStdString(password));
                         for (int i = 0; i < 3 && w->currentId() == 203; ++i)
                             w->next();
                         ASSERT_EQ(w->currentId(), 205);
                         w->button(QWizard::FinishButton)->click();
                         // Proven: Finish alone closes; else Cancel.
                         w->button(c.proof ? QWizard::FinishButton : QWizard::CancelButton)
                             ->click();
                     }});
            control->_replaceRSAAccess();
            names = Names(dialog);
            EXPECT_EQ(ApplyEnabled(dialog), c.proof);
            BoxButton(dialog, c.proof ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(offered, c.registered);
        EXPECT_TRUE(script.steps.empty());
        EXPECT_EQ(std::count(script.windows.begin(), script.windows.end(), "QWizard"),
                  c.registered ? 1 : 0);
        EXPECT_EQ(std::count(script.windows.begin(), script.windows.end(), "COpenWnd"),
                  c.registered && !c.proof ? 1 : 0);
        EXPECT_EQ(names, (std::vector<std::string>{"bob", c.proof ? "New Key" : "Old Key"}));
        // The held key proved the old access; it is still the holder's.
        for (uint32_t i = 0; i < heldCount; ++i)
            EXPECT_EQ((*crypto_)->ReleaseKey(held[i]), S_OK);
        free(held);
        CloseTab();

        ContainerHandle handle = nullptr;
        const HRESULT withNew =
            OpenContainerHandle(W(path).c_str(), kOpenWithKey, W(dir_.file("newkey.p12")).c_str(),
                                W(password).c_str(), nullptr, nullptr, &handle);
        if (SUCCEEDED(withNew)) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
        const HRESULT withOld =
            OpenContainerHandle(W(path).c_str(), kOpenWithKey, W(dir_.file("oldkey.p12")).c_str(),
                                W(password).c_str(), nullptr, nullptr, &handle);
        if (SUCCEEDED(withOld)) {
            EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
        if (c.proof) {
            EXPECT_EQ(withNew, S_OK);
            EXPECT_TRUE(FAILED(withOld));
        } else {
            EXPECT_EQ(Sha256(path), before);
            EXPECT_TRUE(FAILED(withNew));
            EXPECT_EQ(withOld, S_OK);
        }
    }
}

} // namespace
} // namespace apptest
