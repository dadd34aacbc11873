// The accesses control on Qt's offscreen platform. Every action is checked
// where it counts: the control's result is stored in a real container (made
// by the engine, certificates and key files by openssl), which then opens
// with each added access and refuses each removed one. The context menu's
// entries follow the row and the options; the remove question, the flags of
// new accesses and duplicates; and a read-only control refuses every change
// by every path (methods, slots, menu, keyboard, dialog callbacks) with the
// collection left byte for byte as it was. Dialogs are answered by a responder.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "access/ctlobject.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "accessui/AccessesCtrl.h"
#include "accessui/AccessesTreeView.h"
#include "accessui/AddAccessDialog.h"
#include "accessui/CertificateTable.h"
#include "accessui/PanelCertificate.h"
#include "accessui/PanelPassword.h"
#include "container/kfsapi.h"
#include "pki/certapi.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/accessui/addaccess_fixture.h"
#include "tests/support/kfs_user.h"
#include "tests/support/modal_script.h"
#include "widgets/FindKafDlg.h"
#include "widgets/ReplacePwdDlg.h"

namespace {

using addaccesstest::AddAccessTest;
using addaccesstest::kKeyFilePassword;
using addaccesstest::Text;
using addaccesstest::ThePki;

// bob and his password are the access SetUp gives every new container, and the password shared by
// all of MakeMemoryControl's password accesses.
const WCHAR kBob[] = L"bob";
const WCHAR kBobPassword[] = L"Bob's-Pa55word!";
// kStrong is typed for carol and dave, and kStrongToo then replaces carol's, so the container
// opens for carol with kStrongToo and not with kStrong.
const char kStrong[] = "Tr0ub4dor&3-Horse";
const char kStrongToo[] = "C0rrect-H0rse-Battery";

// The container accesses dialog's texts.
const AddAccessTexts kContainerTexts = {{0x110121, 0x6004D, 0x6004E, 0x6004F, 0x60050, 0x60051,
                                         0x60052, 0x110128, 0x110129, 0x11012A, 0x11012B, 0x60057,
                                         0x60058, 0x11012E, 0x11012F, 0x6005B}};

// Everything the menus and the owner's buttons could offer.
constexpr AccessListOptions kAllOptions =
    eAccessCtlAdd | eAccessCtlRemove | eAccessCtlReplacePassword | eAccessCtlReplaceRsa |
    eAccessCtlShowRecovery | eAccessCtlShowMandatory | eAccessCtlChangeRecovery |
    eAccessCtlChangeMandatory | eAccessCtlRoles;

// Looks up a child by object name; a missing child fails the test without stopping it, and the
// null is handed back to the caller.
template <class T> T* Child(QObject* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// A null text becomes an empty string, so a wrapping without a name maps to "".
std::string Utf8(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text).toStdString() : std::string();
}

// The collection's record form: what is stored.
std::vector<uint8_t> Encoded(iCtlWrappings* wrappings) {
    // Compared byte for byte to tell whether the control changed anything at all, flags included.
    ComRef<iCtlEncoderDecoder> encoder;
    EXPECT_EQ(
        wrappings->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(encoder.out())),
        S_OK);
    BYTE* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(encoder->Encode(&bytes, &size), S_OK);
    std::vector<uint8_t> out(bytes, bytes + size);
    free(bytes);
    return out;
}

// name -> flags of every wrapping.
std::map<std::string, uint32_t> Flags(iCtlWrappings* wrappings) {
    // Visits positions 1 to GetCount; if two wrappings shared a name, only the later one's flags
    // would be kept.
    std::map<std::string, uint32_t> out;
    for (uint32_t i = 1; i <= wrappings->GetCount(); ++i) {
        ComRef<iCtlWrapping> wrapping;
        EXPECT_EQ(wrappings->GetAt(i, wrapping.out()), S_OK);
        CountedString name = nullptr;
        wrapping->GetName(&name);
        out[Utf8(name)] = wrapping->GetFlags();
        // The name is freed here because GetName hands out a string for the caller to free.
        CountedStringFree(name);
    }
    return out;
}

// The owner as a test double: the container key (a copy per request, its
// handle given on demand, owned by the key's holder) and what it was told.
class Owner : public iVQUI_AccessCtlCB {
public:
    // Answers only for the callback interface and IUnknown; any other interface gets
    // E_NOINTERFACE.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!IsEqualIID(iid, IID_iVQUI_AccessCtlCB) && !IsEqualIID(iid, IID_IUnknown))
            return E_NOINTERFACE;
        *out = static_cast<iVQUI_AccessCtlCB*>(this);
        return S_OK;
    }
    // Reference counts are only tracked; the owner lives in the fixture and is never deleted
    // through Release.
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }

    // Keeps only the last state the control asked for, in the order add, remove, properties.
    HRESULT EnableButtons(int add, int remove, int properties) override {
        buttons = {add != 0, remove != 0, properties != 0};
        return S_OK;
    }
    // Counts each report of a change and runs onApply, which lets a test act in the middle of the
    // control's own work.
    HRESULT EnableApply() override {
        ++applies;
        if (onApply)
            onApply();
        return S_OK;
    }
    // Records whether each request asked for administrator rights; the handle stays owned by key
    // (owned set to 0), and without a key the request fails with E_UNEXPECTED.
    HRESULT GetKeyHandle(int needAdmin, int, KEY_HANDLE* handle, int* owned) override {
        handleRequests.push_back(needAdmin != 0);
        if (key == nullptr)
            return E_UNEXPECTED;
        *handle = key->GetKeyHandle();
        *owned = 0;
        return S_OK;
    }
    // Each request gets its own clone of key, or E_UNEXPECTED when there is no key.
    HRESULT GetContainerKey(iEncryptionKey** out) override {
        ++keyRequests;
        return key != nullptr ? key->Clone(out) : E_UNEXPECTED;
    }
    HRESULT RescueOperation() override { return E_NOTIMPL; }
    // Records the id and reports result 0 without touching the collection; the checks tie the call
    // to container mode and a given key.
    HRESULT ReplaceRsaAccess(QWidget*, IVQCA*, int mode, iCtlWrappings*, iEncryptionKey* given,
                             const GUID* id, int* result) override {
        rsaReplacements.push_back(*id);
        EXPECT_EQ(mode, kAccessCtlModeContainer);
        EXPECT_NE(given, nullptr);
        *result = 0;
        return S_OK;
    }
    // Records the path instead of showing anything.
    HRESULT ShowAccessFile(const WCHAR* path) override {
        shownFiles.push_back(Utf8(path));
        return S_OK;
    }

    // Set by each test before the control is built; the test's own ComRef keeps the key alive.
    iEncryptionKey* key = nullptr; // not owned
    std::function<void()> onApply;
    uint32_t references = 0;
    std::vector<bool> buttons;
    int applies = 0;
    int keyRequests = 0;
    // One entry per GetKeyHandle call: true when administrator rights were asked for.
    std::vector<bool> handleRequests;
    std::vector<GUID> rsaReplacements;
    std::vector<std::string> shownFiles;
};

using Script = vyntest::ModalScript;

// Presses the Ok button of the dialog's button box named ButtonBox.
void ClickOk(QWidget* dialog) {
    Child<QDialogButtonBox>(dialog, "ButtonBox")->button(QDialogButtonBox::Ok)->click();
}

// A script step for the add dialog: it opens the password tab, types the login and the same
// password into both fields, and presses Ok.
Script::Step TypePassword(const char* login, const char* password) {
    return {"CAddAccessDialog", [login, password](QWidget* modal) {
                auto* dialog = qobject_cast<CAddAccessDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                QWidget* panel = dialog->passwordPanel();
                Child<QTabWidget>(dialog, "tabWidget")->setCurrentWidget(panel);
                Child<QLineEdit>(panel, "LoginLE")->setText(QString::fromUtf8(login));
                Child<QLineEdit>(panel, "PasswordLE1")->setText(QString::fromUtf8(password));
                Child<QLineEdit>(panel, "PasswordLE2")->setText(QString::fromUtf8(password));
                ClickOk(dialog);
            }};
}

// A script step for the add dialog: it opens the certificate tab, adds the files, checks every row
// of the table, and presses Ok.
Script::Step CheckFiles(std::vector<std::string> files) {
    return {"CAddAccessDialog", [files](QWidget* modal) {
                auto* dialog = qobject_cast<CAddAccessDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                CPanelCertificate* panel = dialog->certificatePanel();
                Child<QTabWidget>(dialog, "tabWidget")->setCurrentWidget(panel);
                QStringList paths;
                for (const std::string& file : files)
                    paths << QString::fromStdString(file);
                panel->AddFiles(paths);
                panel->table()->_checkAll();
                ClickOk(dialog);
            }};
}

// A script step for the password replacement dialog: the old password, the new one twice, then Ok.
Script::Step ReplacePassword(const char* old, const char* now) {
    return {"CReplacePwdDlg", [old, now](QWidget* modal) {
                ASSERT_NE(qobject_cast<CReplacePwdDlg*>(modal), nullptr);
                Child<QLineEdit>(modal, "OldPwdLE")->setText(QString::fromUtf8(old));
                Child<QLineEdit>(modal, "NewPwdLE1")->setText(QString::fromUtf8(now));
                Child<QLineEdit>(modal, "NewPwdLE2")->setText(QString::fromUtf8(now));
                ClickOk(modal);
            }};
}

// A script step that answers the next message box with the given button.
Script::Step Answer(QMessageBox::StandardButton button) {
    return {"QMessageBox", [button](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                ASSERT_NE(box, nullptr);
                box->button(button)->click();
            }};
}

class AccessesCtrlTest : public AddAccessTest {
protected:
    // Nothing else is set up when the base fixture has already failed fatally.
    void SetUp() override {
        AddAccessTest::SetUp();
        if (HasFatalFailure())
            return;
        // New containers get bob's administrator password access.
        user_.addWrappings = [](IVQCA* service, iEncryptionKey* key, iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(service, TRUE);
            if (SUCCEEDED(hr))
                hr = AddPasswordAccess(service, wrappings, key, kBob, 0, kBobPassword, nullptr, 0x2,
                                       nullptr);
            return hr;
        };
        // Every control is created inside this host, which is given a vertical layout.
        host_ = std::make_unique<QWidget>();
        new QVBoxLayout(host_.get());
    }
    // The control goes first, while the key handle, container and host it was built on still
    // exist; then the memory key's handle is released and the container is closed.
    void TearDown() override {
        ReleaseControl();
        if (memoryKey_)
            memoryKey_->ReleaseKeyHandle(service_->get());
        if (handle_ != nullptr)
            CloseContainerHandle(handle_, nullptr, nullptr);
        handle_ = nullptr;
        host_.reset();
        AddAccessTest::TearDown();
    }
    void ReleaseControl() {
        if (control_ != nullptr)
            control_->Release();
        control_ = nullptr;
    }

    std::wstring W(const std::string& text) const { return widgetstest::Wide(text); }

    // A new container, closed; its path.
    std::string MakeContainer() {
        // The engine runs user_.addWrappings while creating, so the closed container then opens
        // with bob's password.
        const std::string path = dir_.file("box.vyn");
        ContainerHandle made = nullptr;
        EXPECT_EQ(CreateContainerHandle(W(path).c_str(), 0, nullptr, &made), S_OK);
        EXPECT_EQ(CloseContainerHandle(made, nullptr, nullptr), S_OK);
        return path;
    }
    // Opens the container and closes it at once, so the result tells only whether the credentials
    // were accepted.
    HRESULT Open(const std::string& path, uint32_t flags, const WCHAR* first, const WCHAR* second) {
        ContainerHandle handle = nullptr;
        const HRESULT hr =
            OpenContainerHandle(W(path).c_str(), flags, first, second, nullptr, nullptr, &handle);
        if (SUCCEEDED(hr))
            CloseContainerHandle(handle, nullptr, nullptr);
        return hr;
    }

    // The control over the wrappings (a control of the container accesses
    // dialog unless the mode says otherwise), built in the host.
    void MakeControl(iCtlWrappings* wrappings, IVQCA* service, AccessListOptions options,
                     int threshold = 0, int adminForAll = 0) {
        // A control left from an earlier call is released first.
        ReleaseControl();
        ASSERT_EQ(CreateAccessesCtrl(&control_), S_OK);
        ctrl_ = dynamic_cast<CAccessesCtrl*>(control_);
        ASSERT_NE(ctrl_, nullptr);
        // Container mode with the given options and administrators-for-all value, a fixed path, no
        // filter folder and owner_ as the callback.
        ASSERT_EQ(control_->Init(service, wrappings, nullptr, nullptr, kAccessCtlModeContainer,
                                 options, 0, nullptr, 0, L"/tmp/box.vyn", &owner_, 0, adminForAll),
                  S_OK);
        addOptions_ = Options(true, true, false, false);
        addOptions_.texts = &kContainerTexts;
        addOptions_.keyName = L"KEP";
        addOptions_.trustMode = kAddAccessTrustContainer;
        ASSERT_EQ(control_->SetAddOptions(&addOptions_, threshold), S_OK);
        AccessCtlParams params = {};
        params.title = const_cast<WCHAR*>(L"Replace");
        params.header = const_cast<WCHAR*>(L"New password for %ls");
        params.oldAttempts = 3;
        params.policyBase = 84;
        ASSERT_EQ(control_->SetPasswordParams(&params), S_OK);
        // Create comes last, after the add options and password parameters are set.
        ASSERT_EQ(control_->Create(host_.get()), S_OK);
    }

    // Selects the row of the wrapping named so (the top row for "").
    CAccessItem* Select(const std::string& name) {
        CAccessesModel* model = ctrl_->accessesModel();
        CAccessItem* found = nullptr;
        // Depth-first over the model, searching a row's children right after the row; the first
        // hit ends the walk. An empty name matches the top-level row, while a given name matches
        // only direct-access rows, so the accesses inside a file are never picked.
        std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
            for (int r = 0; r < model->rowCount(parent) && found == nullptr; ++r) {
                const QModelIndex index = model->index(r, 0, parent);
                CAccessItem* row = nullptr;
                model->ItemFromIndex(index, &row);
                CountedString text = nullptr;
                // Rows without a wrapping leave text null, which compares as "".
                if (row->GetWrapping() != nullptr)
                    row->GetWrapping()->GetName(&text);
                const bool hit = name.empty() ? row->IsTopLevel()
                                              : (row->IsDirectAccess() && Utf8(text) == name);
                CountedStringFree(text);
                if (hit) {
                    found = row;
                    // The slots and methods the tests call act on the current row.
                    ctrl_->treeView()->setCurrentIndex(index);
                    return;
                }
                walk(index);
            }
        };
        walk(QModelIndex());
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    ComRef<iCtlWrappings> Result() {
        ComRef<iCtlWrappings> result;
        // The working copy as the control hands it out; the other outputs are not requested.
        EXPECT_EQ(control_->GetResult(result.out(), nullptr, nullptr, nullptr), S_OK);
        return result;
    }

    // Fills a fresh menu for the row and writes each action as its text plus markers; for example,
    // a checked, disabled entry X becomes "X [x] (off)", and a separator becomes "-".
    std::vector<std::string> MenuTexts(CAccessItem* row) {
        QMenu menu;
        ctrl_->treeView()->FillContextMenu(&menu, row);
        std::vector<std::string> out;
        for (QAction* action : menu.actions()) {
            std::string entry = action->isSeparator() ? "-" : action->text().toStdString();
            if (action->isCheckable())
                entry += action->isChecked() ? " [x]" : " [ ]";
            if (!action->isEnabled())
                entry += " (off)";
            out.push_back(entry);
        }
        return out;
    }

    // A collection in memory under a generated key: bob (administrator), rec
    // (recovery), mand (mandatory), hidden, Alice's certificate, the access
    // file "team" (team.kaf, found in the filter's folder, ignore-administrator set)
    // and "lost" (lost.kaf, found nowhere). The control's filter names that folder.
    void MakeMemoryControl(AccessListOptions options, int threshold = 0, int adminForAll = 0) {
        IVQCA* service = service_->get();
        // The collection is built once per test and reused by every later call, so all the cases
        // in a loop start from the same stored accesses.
        if (!memory_) {
            ASSERT_EQ(CreateEncKey(memoryKey_.out()), S_OK);
            memoryKey_->SetId(nullptr);
            ASSERT_EQ(memoryKey_->Generate(service, TRUE), S_OK);
            ASSERT_EQ(CreateWrappings(memory_.out()), S_OK);
            // bob 0x2, rec 0x1, mand 0x4 and hidden 0x10, all with bob's password.
            const std::pair<const WCHAR*, uint32_t> passwords[] = {
                {kBob, 0x2}, {L"rec", 0x1}, {L"mand", 0x4}, {L"hidden", 0x10}};
            for (const auto& [login, flags] : passwords)
                ASSERT_EQ(AddPasswordAccess(service, memory_.p, memoryKey_.p, login, 0,
                                            kBobPassword, nullptr, flags, nullptr),
                          S_OK);
            ComRef<iCertApi> alice;
            ASSERT_EQ(CreateCertApi(alice.out()), S_OK);
            // Alice's certificate is added with the modulus and exponent read from it and with its
            // own encoded bytes.
            const vyntest::Bytes& der = ThePki().der.at("alice");
            CountedString encoded = CountedStringAllocBytes(der.data(), der.size());
            ASSERT_EQ(alice->SetEncodedCopy(&encoded), S_OK);
            ASSERT_EQ(alice->Decode(), S_OK);
            CountedString modulus = nullptr, exponent = nullptr;
            ASSERT_EQ(alice->GetRsaPublicKey(&modulus, &exponent), S_OK);
            EXPECT_EQ(AddRsaAccess(service, memory_.p, memoryKey_.p, modulus, exponent, encoded,
                                   L"Alice", 0, nullptr),
                      S_OK);
            CountedStringFree(modulus);
            CountedStringFree(exponent);
            CountedStringFree(encoded);
            // team.kaf sits in filesDir_, the folder the control is given below, so it is found,
            // while lost.kaf sits in lostDir_ and is not; team carries 0x80.
            const std::pair<std::string, uint32_t> files[] = {{filesDir_.file("team.kaf"), 0x80},
                                                              {lostDir_.file("lost.kaf"), 0}};
            for (const auto& [path, flags] : files) {
                // The file name and its stem without the last four characters: ".../team.kaf"
                // gives "team.kaf" and "team".
                const std::string name = path.substr(path.rfind('/') + 1);
                SaveAccessFile(path, W(name.substr(0, name.size() - 4)).c_str());
                ComRef<iAccessFile> file;
                ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
                ASSERT_EQ(file->LoadFromPath(W(path).c_str(), 6), S_OK);
                GUID id = {};
                ASSERT_EQ(AddAccessFileAccess(service, memory_.p, memoryKey_.p, file.p,
                                              W(name).c_str(), flags, &id, nullptr),
                          S_OK);
            }
        }
        // Every control built here uses the memory key.
        owner_.key = memoryKey_.p;
        ReleaseControl();
        ASSERT_EQ(CreateAccessesCtrl(&control_), S_OK);
        ctrl_ = dynamic_cast<CAccessesCtrl*>(control_);
        const std::wstring folder = W(filesDir_.path());
        // Access files are looked up only in the source given (filesDir_, as a folder) and with no
        // cache copy.
        ASSERT_EQ(control_->Init(service, memory_.p, nullptr, nullptr, kAccessCtlModeContainer,
                                 options, kAfLoadSourcesOnly | kAfLoadNoCacheCopy, folder.c_str(),
                                 kAfSourceFolder, nullptr, &owner_, 0, adminForAll),
                  S_OK);
        addOptions_ = Options(true, false, false, false);
        ASSERT_EQ(control_->SetAddOptions(&addOptions_, threshold), S_OK);
        AccessCtlParams params = {};
        params.header = const_cast<WCHAR*>(L"%ls");
        params.oldAttempts = 3;
        params.policyBase = 84;
        ASSERT_EQ(control_->SetPasswordParams(&params), S_OK);
        ASSERT_EQ(control_->Create(host_.get()), S_OK);
    }

    // filesDir_ holds team.kaf and lostDir_ holds lost.kaf.
    vyntest::TempDir filesDir_, lostDir_;
    ComRef<iEncryptionKey> memoryKey_;
    ComRef<iCtlWrappings> memory_;
    // Its addWrappings is set in SetUp.
    vyntest::ScriptedKfsUser user_;
    std::unique_ptr<QWidget> host_;
    Owner owner_;
    AddAccessOptions addOptions_ = {};
    // The test's one reference to the control, dropped by ReleaseControl; ctrl_ points to the same
    // object.
    iVQUIAccessCtl* control_ = nullptr;
    CAccessesCtrl* ctrl_ = nullptr;
    // Set only by the test that opens a real container, and closed in TearDown if it is still
    // open.
    ContainerHandle handle_ = nullptr;
};

// Adds, removes, toggles and replaces through the dialogs and slots; the
// result is stored in the container, which then opens with each added access
// (the new password, the key file of the added certificate) and refuses each
// removed or replaced credential.
TEST_F(AccessesCtrlTest, EveryActionReachesTheContainer) {
    const std::string path = MakeContainer();
    // Opened with bob's password; the handle yields the engine, the container key and the stored
    // accesses that the control edits.
    ASSERT_EQ(OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kBob, kBobPassword, nullptr,
                                  nullptr, &handle_),
              S_OK);
    ComRef<IVQCA> service;
    ComRef<iEncryptionKey> key;
    ComRef<iCtlWrappings> stored;
    ASSERT_EQ(GetContainerCryptoApi(handle_, service.out()), S_OK);
    ASSERT_EQ(GetContainerKey(handle_, key.out()), S_OK);
    ASSERT_EQ(GetContainerWrappings(handle_, stored.out()), S_OK);
    owner_.key = key.p;
    MakeControl(stored.p, service.p, kAllOptions);
    ASSERT_FALSE(HasFatalFailure());
    // Untouched, the result is the collection given.
    EXPECT_EQ(Encoded(Result().p), Encoded(stored.p));

    Script script;
    // The steps answer in order: carol's password, Alice's certificate file, dave's password, Yes
    // to removing dave, Yes to removing bob, and carol's replacement from kStrong to kStrongToo.
    script.steps = {TypePassword("carol", kStrong), CheckFiles({ThePki().pki.pem("alice")}),
                    TypePassword("dave", kStrong),  Answer(QMessageBox::Yes),
                    Answer(QMessageBox::Yes),       ReplacePassword(kStrong, kStrongToo)};
    // The top row is current while adding.
    Select("");
    EXPECT_EQ(control_->AddAccess(), S_OK); // carol
    EXPECT_EQ(control_->AddAccess(), S_OK); // Alice's certificate
    EXPECT_EQ(control_->AddAccess(), S_OK); // dave
    Select("dave");
    EXPECT_EQ(control_->RemoveSelectedAccess(), S_OK);
    // bob, the access the container was opened with, is removed as well.
    Select("bob");
    EXPECT_EQ(control_->RemoveSelectedAccess(), S_OK);
    Select("carol");
    // carol becomes administrator (0x2), and Alice then takes 0x1.
    ctrl_->_toggleAdminSelectedAccess();
    Select("Alice");
    ctrl_->_toggleRecoverySelectedAccess();
    Select("carol");
    ctrl_->_replacePasswordAccess();
    EXPECT_EQ(script.windows,
              (std::vector<std::string>{"CAddAccessDialog", "CAddAccessDialog", "CAddAccessDialog",
                                        "QMessageBox", "QMessageBox", "CReplacePwdDlg"}));
    EXPECT_TRUE(script.steps.empty());
    EXPECT_TRUE(script.boxes.size() == 2) << ::testing::PrintToString(script.boxes);
    EXPECT_EQ(control_->IsModified(), 1);
    // Every key handle the control asked for was requested with administrator rights.
    EXPECT_TRUE(std::all_of(owner_.handleRequests.begin(), owner_.handleRequests.end(),
                            [](bool admin) { return admin; }));

    ComRef<iCtlWrappings> result = Result();
    // Only carol and Alice remain, with the roles just toggled.
    EXPECT_EQ(Flags(result.p), (std::map<std::string, uint32_t>{{"carol", 0x2}, {"Alice", 0x1}}));
    // The result is stored in the container, and both the container and the control are let go
    // before the opening checks.
    ASSERT_EQ(SetContainerWrappings(handle_, result.p), S_OK);
    ASSERT_EQ(CloseContainerHandle(handle_, nullptr, nullptr), S_OK);
    handle_ = nullptr;
    ReleaseControl();

    const std::wstring newPassword = W(kStrongToo), oldPassword = W(kStrong);
    const std::wstring keyFile = W(ThePki().file("alice.p12")), keyPassword = W(kKeyFilePassword);
    struct Case {
        const char* what;
        uint32_t flags;
        const WCHAR* first;
        const WCHAR* second;
        bool opens;
    } cases[] = {
        {"carol's new password", kOpenWithPassword, L"carol", newPassword.c_str(), true},
        {"carol's replaced password", kOpenWithPassword, L"carol", oldPassword.c_str(), false},
        {"Alice's key file", kOpenWithKey, keyFile.c_str(), keyPassword.c_str(), true},
        {"bob, removed", kOpenWithPassword, kBob, kBobPassword, false},
        {"dave, removed", kOpenWithPassword, L"dave", oldPassword.c_str(), false},
    };
    // Each credential is tried on the stored container: the new password and Alice's key file open
    // it, while the replaced password and both removed logins do not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HRESULT hr = Open(path, c.flags, c.first, c.second);
        EXPECT_EQ(SUCCEEDED(hr), c.opens) << std::hex << hr;
    }
}

// The entries of the context menu by row, options and read-only state (text,
// [x] checked, (off) disabled, "-" a separator).
TEST_F(AccessesCtrlTest, ContextMenuFollowsRowAndOptions) {
    // The menu texts come from the catalogue, so the expectations use the same strings the control
    // shows.
    const std::string admin = Text(393250).toStdString(), recovery = Text(393251).toStdString(),
                      ignore = Text(393254).toStdString(), remove = Text(393246).toStdString(),
                      password = Text(393248).toStdString(), rsa = Text(393270).toStdString(),
                      properties = Text(393249).toStdString(), search = Text(393244).toStdString(),
                      add = Text(393245).toStdString();
    using Entries = std::vector<std::string>;
    struct Case {
        AccessListOptions options;
        bool readOnly;
        std::string row;
        Entries entries;
    } cases[] = {
        {kAllOptions, false, "", {add}},
        {kAllOptions,
         false,
         "bob",
         {admin + " [x]", recovery + " [ ] (off)", "-", remove, "-", password}},
        {kAllOptions,
         false,
         "rec",
         {admin + " [ ] (off)", recovery + " [x]", "-", remove, "-", password}},
        {kAllOptions,
         false,
         "Alice",
         {admin + " [ ]", recovery + " [ ]", "-", remove, "-", rsa, "-", properties}},
        {kAllOptions, false, "team", {ignore + " [x]", "-", remove, "-", properties}},
        {kAllOptions, false, "lost", {ignore + " [ ]", "-", search, "-", remove, "-", properties}},
        {kAllOptions | eAccessCtlNoRecoveryRole | eAccessCtlNoIndirectProperties,
         false,
         "team",
         {ignore + " [x]", "-", remove}},
        {kAllOptions | eAccessCtlNoRecoveryRole,
         false,
         "Alice",
         {admin + " [ ]", "-", remove, "-", rsa, "-", properties}},
        // Recovery and mandatory accesses are changed only when the options say so.
        {eAccessCtlShowRecovery | eAccessCtlShowMandatory | eAccessCtlRemove |
             eAccessCtlReplacePassword,
         false,
         "rec",
         {}},
        {eAccessCtlShowRecovery | eAccessCtlShowMandatory | eAccessCtlRemove |
             eAccessCtlReplacePassword,
         false,
         "mand",
         {}},
        {eAccessCtlShowMandatory | eAccessCtlChangeMandatory | eAccessCtlRemove,
         false,
         "mand",
         {remove}},
        // Read-only: only what changes nothing.
        {kAllOptions, true, "", {}},
        {kAllOptions, true, "bob", {}},
        {kAllOptions, true, "Alice", {properties}},
        {kAllOptions, true, "lost", {search, "-", properties}},
    };
    // bob (0x2) shows administrator checked and recovery disabled, and rec shows the reverse;
    // Alice, holding neither role, has both enabled plus replace and properties; lost, not found
    // in the filter folder, gets the search entry that team does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row + (c.readOnly ? " read-only" : "") + " options " +
                     std::to_string(c.options));
        // Each case builds a new control over the same stored accesses and sets read-only before
        // selecting the row.
        MakeMemoryControl(c.options);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(SetAccessesCtrlReadOnly(control_, c.readOnly), S_OK);
        EXPECT_EQ(MenuTexts(Select(c.row)), c.entries);
    }
}

// The changes of the working copy through the slots and methods: the role
// toggles (administrator and recovery never together, even through the slot
// on a row whose menu entry is disabled), the remove question and its
// answers, and what the owner is told.
TEST_F(AccessesCtrlTest, ChangesOfTheWorkingCopy) {
    using Flagged = std::map<std::string, uint32_t>;
    // The flags of the stored collection; each case's expectation is this map with the case's
    // changes applied.
    const Flagged base = {{"bob", 0x2}, {"rec", 0x1},   {"mand", 0x4}, {"hidden", 0x10},
                          {"Alice", 0}, {"team", 0x80}, {"lost", 0}};
    struct Case {
        const char* what;
        AccessListOptions options;
        std::string row;
        std::function<void(CAccessesCtrl*)> act;
        std::vector<Script::Step> steps;
        Flagged changed; // name -> flags; ~0u: removed
        std::vector<std::string> windows;
    };
    // The slots are called directly, so a disabled menu entry does not stand between the call and
    // the change.
    auto admin = [](CAccessesCtrl* c) { c->_toggleAdminSelectedAccess(); };
    auto recovery = [](CAccessesCtrl* c) { c->_toggleRecoverySelectedAccess(); };
    auto ignore = [](CAccessesCtrl* c) { c->_toggleIgnoreAdminSelectedAccess(); };
    auto removal = [](CAccessesCtrl* c) { c->_removeSelectedAccess(); };
    const std::vector<std::string> question = {"QMessageBox"};
    // Toggling administrator on rec replaces its 0x1 with 0x2, and recovery on bob replaces 0x2
    // with 0x1, so the two roles never coexist; the ignore toggle takes 0x80 off team.
    const Case cases[] = {
        {"administrator off", kAllOptions, "bob", admin, {}, {{"bob", 0}}, {}},
        {"administrator on a recovery access", kAllOptions, "rec", admin, {}, {{"rec", 0x2}}, {}},
        {"recovery on an administrator", kAllOptions, "bob", recovery, {}, {{"bob", 0x1}}, {}},
        {"recovery without its option",
         kAllOptions & ~eAccessCtlShowRecovery,
         "Alice",
         recovery,
         {},
         {},
         {}},
        {"roles without their option", kAllOptions & ~eAccessCtlRoles, "Alice", admin, {}, {}, {}},
        {"ignore administrator", kAllOptions, "team", ignore, {}, {{"team", 0}}, {}},
        {"administrator on an indirect access", kAllOptions, "team", admin, {}, {}, {}},
        {"remove, answered No",
         kAllOptions,
         "Alice",
         removal,
         {Answer(QMessageBox::No)},
         {},
         question},
        {"remove, answered Yes",
         kAllOptions,
         "Alice",
         removal,
         {Answer(QMessageBox::Yes)},
         {{"Alice", ~0u}},
         question},
        {"remove unasked",
         kAllOptions | eAccessCtlNoRemoveConfirm,
         "Alice",
         removal,
         {},
         {{"Alice", ~0u}},
         {}},
        {"remove a recovery access without its option",
         kAllOptions & ~eAccessCtlChangeRecovery,
         "rec",
         removal,
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeMemoryControl(c.options);
        ASSERT_FALSE(HasFatalFailure());
        // Reset so that only this case's reports are counted.
        owner_.applies = 0;
        Select(c.row);
        Script script;
        script.steps = c.steps;
        c.act(ctrl_);
        EXPECT_EQ(script.windows, c.windows);
        Flagged expected = base;
        // ~0u removes the name; any other value replaces its flags.
        for (const auto& [name, flags] : c.changed) {
            if (flags == ~0u)
                expected.erase(name);
            else
                expected[name] = flags;
        }
        const bool changed = !c.changed.empty();
        ComRef<iCtlWrappings> result = Result();
        Flagged flags = Flags(result.p);
        EXPECT_EQ(flags, expected);
        // The owner hears of a change exactly once when something changed, and not at all
        // otherwise.
        EXPECT_EQ(owner_.applies, changed ? 1 : 0);
        EXPECT_EQ(control_->IsModified(), changed ? 1 : 0);
        // The top row tells that the list was changed.
        const QString top = ctrl_->accessesModel()->index(0, 0).data().toString();
        EXPECT_EQ(top.endsWith(QStringLiteral(" *")), changed) << top.toStdString();
        // The control never changes memory_: the result differs from it only when the case changed
        // something, and the next case starts from the same base.
        if (changed)
            EXPECT_NE(Encoded(result.p), Encoded(memory_.p));
        else
            EXPECT_EQ(Encoded(result.p), Encoded(memory_.p));
    }
}

// The flags of a new access by the threshold and the administrators-for-all
// int; an existing login leaves the list unchanged and the dialog says so.
TEST_F(AccessesCtrlTest, NewAccessFlagsAndDuplicates) {
    struct Case {
        const char* what;
        int threshold, adminForAll;
        const char* login;
        uint32_t flags; // ~0u: not added
    } cases[] = {
        {"threshold 0", 0, 0, "carol", 0},
        {"administrators for all", 0, 1, "carol", 0x2},
        {"below the threshold", 5, 0, "carol", 0x2},
        {"at the threshold (bob and rec hold roles)", 2, 0, "carol", 0},
        {"an existing login", 5, 0, "rec", ~0u},
    };
    // bob (0x2) and rec (0x1) hold roles, two in all. A threshold of 5 is above that, so the new
    // access gets 0x2; a threshold of 2 is reached, so it gets 0; a threshold of 0 gives nothing
    // unless administrators for all is set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeMemoryControl(kAllOptions, c.threshold, c.adminForAll);
        ASSERT_FALSE(HasFatalFailure());
        Select("");
        Script script;
        script.steps = {TypePassword(c.login, kStrong)};
        EXPECT_EQ(control_->AddAccess(), S_OK);
        ComRef<iCtlWrappings> result = Result();
        // rec already exists: the collection is unchanged, one message box with that catalogue
        // text is shown, and nothing is marked modified.
        if (c.flags == ~0u) {
            EXPECT_EQ(Encoded(result.p), Encoded(memory_.p));
            EXPECT_EQ(script.boxes, std::vector<std::string>{Text(0x60066).toStdString()});
            EXPECT_EQ(control_->IsModified(), 0);
        } else {
            EXPECT_EQ(Flags(result.p).at(c.login), c.flags);
            // Exactly one access was added, on top of the seven stored ones.
            EXPECT_EQ(result->GetCount(), memory_->GetCount() + 1);
            // The new row is listed at the end of the top row.
            CAccessesModel* model = ctrl_->accessesModel();
            const QModelIndex top = model->index(0, 0);
            EXPECT_EQ(model->index(model->rowCount(top) - 1, 0, top).data().toString(),
                      QString::fromUtf8(c.login));
        }
    }
}

// A read-only control refuses every change, whatever the path: the methods,
// every slot on every row, the keyboard's menu, and the add dialog's callback
// when the control became read-only while the dialog was up. The collection
// stays byte for byte as it was and no window is shown; the owner's buttons
// offer neither add nor remove. Each slot does change the list once the
// control is editable again (the path is live).
TEST_F(AccessesCtrlTest, ReadOnlyRefusesEveryPath) {
    // No remove question is asked, so any remove that got through would change the list at once
    // instead of stopping at a box.
    MakeMemoryControl(kAllOptions | eAccessCtlNoRemoveConfirm);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> before = Encoded(memory_.p);
    ASSERT_EQ(SetAccessesCtrlReadOnly(control_, TRUE), S_OK);
    ASSERT_EQ(SetAccessesCtrlReadOnly(nullptr, TRUE), E_INVALIDARG);
    Script script;
    owner_.applies = 0;

    Select("bob");
    // With read-only on, bob's row offers no button and Alice's offers only properties.
    EXPECT_EQ(owner_.buttons, (std::vector<bool>{false, false, false}));
    Select("Alice");
    EXPECT_EQ(owner_.buttons, (std::vector<bool>{false, false, true}));
    // Both methods refuse with E_DENIED before any dialog is shown.
    EXPECT_EQ(control_->AddAccess(), E_DENIED);
    EXPECT_EQ(control_->RemoveSelectedAccess(), E_DENIED);

    using Slot = void (CAccessesCtrl::*)();
    const std::pair<const char*, Slot> paths[] = {
        {"add", &CAccessesCtrl::_addAccess},
        {"remove", &CAccessesCtrl::_removeSelectedAccess},
        {"administrator", &CAccessesCtrl::_toggleAdminSelectedAccess},
        {"recovery", &CAccessesCtrl::_toggleRecoverySelectedAccess},
        {"ignore administrator", &CAccessesCtrl::_toggleIgnoreAdminSelectedAccess},
        {"replace password", &CAccessesCtrl::_replacePasswordAccess},
        {"replace RSA key", &CAccessesCtrl::_replaceRSAAccess},
    };
    const char* rows[] = {"", "bob", "rec", "Alice", "team", "lost"};
    // Seven slots on six rows, 42 calls in all, and the record is the same after each one.
    for (const char* row : rows) {
        for (const auto& [name, slot] : paths) {
            SCOPED_TRACE(std::string(name) + " on '" + row + "'");
            Select(row);
            (ctrl_->*slot)();
            EXPECT_EQ(Encoded(Result().p), before);
        }
    }
    // The menu key: the menu of the current row holds no change.
    Select("Alice");
    std::vector<std::string> shown;
    // The keyboard's menu runs modally inside sendEvent; the zero-time timer fires inside that
    // loop, reads the menu's entries and closes it, so that sendEvent returns.
    QTimer::singleShot(0, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions())
                shown.push_back(action->text().toStdString());
            menu->close();
        }
    });
    CAccessesTreeView* view = ctrl_->treeView();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(1, 1),
                          view->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(view, &key);
    // Only the properties entry is offered.
    EXPECT_EQ(shown, std::vector<std::string>{Text(393249).toStdString()});

    // Nothing above showed a dialog or a box, told the owner of a change, or started an RSA
    // replacement.
    EXPECT_TRUE(script.windows.empty()) << ::testing::PrintToString(script.windows);
    EXPECT_EQ(owner_.applies, 0);
    EXPECT_EQ(owner_.rsaReplacements.size(), 0u);
    EXPECT_EQ(control_->IsModified(), 0);
    EXPECT_EQ(Encoded(Result().p), before);

    // The add dialog's callback, when the control turned read-only while the
    // dialog was up: refused, the dialog stays open and is cancelled.
    ASSERT_EQ(SetAccessesCtrlReadOnly(control_, FALSE), S_OK);
    Select("");
    // The step makes the control read-only while the dialog is up and then submits carol; the
    // refused dialog stays visible and is rejected, so AddAccess returns E_CANCEL.
    script.steps = {{"CAddAccessDialog", [this](QWidget* modal) {
                         SetAccessesCtrlReadOnly(control_, TRUE);
                         TypePassword("carol", kStrong).act(modal);
                         EXPECT_TRUE(modal->isVisible());
                         qobject_cast<QDialog*>(modal)->reject();
                     }}};
    EXPECT_EQ(control_->AddAccess(), E_CANCEL);
    EXPECT_EQ(Encoded(Result().p), before);

    // Editable again, the same slots change the list.
    ASSERT_EQ(SetAccessesCtrlReadOnly(control_, FALSE), S_OK);
    const std::pair<const char*, Slot> live[] = {
        {"bob", &CAccessesCtrl::_toggleAdminSelectedAccess},
        {"Alice", &CAccessesCtrl::_toggleRecoverySelectedAccess},
        {"team", &CAccessesCtrl::_toggleIgnoreAdminSelectedAccess},
        {"rec", &CAccessesCtrl::_removeSelectedAccess},
    };
    for (const auto& [row, slot] : live) {
        SCOPED_TRACE(row);
        // Each slot is compared with the state just before it, since the earlier slots have
        // already changed the list.
        const std::vector<uint8_t> earlier = Encoded(Result().p);
        Select(row);
        (ctrl_->*slot)();
        EXPECT_NE(Encoded(Result().p), earlier);
    }
}

// The actions that change nothing by themselves or leave the change to the
// owner: properties of a certificate (its dialog) and of an access file (the
// owner shows it), the RSA replacement (the owner's, then the list reloaded),
// and the search for a missing access file, which attaches the chosen file to
// its access so that the row shows the file's accesses.
TEST_F(AccessesCtrlTest, PropertiesReplacementAndSearch) {
    MakeMemoryControl(kAllOptions);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> before = Encoded(memory_.p);
    Script script;

    Select("Alice");
    // Alice's properties open the certificate dialog; no step is scripted for it.
    EXPECT_EQ(control_->ShowProperties(), S_OK);
    EXPECT_EQ(script.windows, std::vector<std::string>{"CCertPropertiesDlg"});
    Select("team");
    EXPECT_EQ(control_->ShowProperties(), S_OK);
    // For team, the owner is asked to show the file by the path it was found under in filesDir_.
    EXPECT_EQ(owner_.shownFiles, std::vector<std::string>{filesDir_.file("team.kaf")});
    Select("bob");
    EXPECT_EQ(control_->ShowProperties(), S_FALSE); // a password access has none
    EXPECT_EQ(Encoded(Result().p), before);
    EXPECT_EQ(owner_.applies, 0);

    Select("Alice");
    ctrl_->_replaceRSAAccess();
    ASSERT_EQ(owner_.rsaReplacements.size(), 1u);
    ComRef<iCtlWrapping> alice;
    // Alice is the fifth access added to memory_, after the four passwords, so she is at position
    // 5.
    ASSERT_EQ(memory_->GetAt(5, alice.out()), S_OK);
    GUID aliceId = {};
    alice->GetId(&aliceId);
    EXPECT_EQ(memcmp(&owner_.rsaReplacements[0], &aliceId, sizeof aliceId), 0);
    // The owner is told of a change once, although the test double's ReplaceRsaAccess changed
    // nothing.
    EXPECT_EQ(owner_.applies, 1);

    // The search: the file dialog is answered with the missing file.
    const QString lost = QString::fromStdString(lostDir_.file("lost.kaf"));
    // The step types the lost file's path into the dialog and accepts; if the dialog is still
    // shown it is rejected, so it never stays open.
    script.steps = {{"CFindKafDlg", [lost](QWidget* modal) {
                         auto* dialog = qobject_cast<CFindKafDlg*>(modal);
                         ASSERT_NE(dialog, nullptr);
                         // The file name typed in the dialog's own field.
                         auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                         ASSERT_NE(name, nullptr);
                         name->setText(lost);
                         dialog->accept();
                         if (dialog->isVisible())
                             dialog->reject();
                     }}};
    CAccessItem* row = Select("lost");
    ASSERT_NE(row, nullptr);
    // Before the search, the row can be searched; afterwards it cannot, since its file is now
    // attached.
    EXPECT_TRUE(ctrl_->treeView()->CanSearch(row));
    ctrl_->_searchSelectedAccess();
    EXPECT_TRUE(script.steps.empty());
    // The row is looked up again after the search rather than reusing the earlier pointer.
    row = Select("lost");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(ctrl_->treeView()->CanSearch(row));
    // The file's own password access now shows below the row.
    QModelIndex index;
    ASSERT_EQ(row->GetIndex(&index), S_OK);
    // The row has one child: the file's own access, named owner.
    ASSERT_EQ(ctrl_->accessesModel()->rowCount(index), 1);
    EXPECT_EQ(ctrl_->accessesModel()->index(0, 0, index).data().toString(),
              QStringLiteral("owner"));
}

// A dialog run that added one access and then failed (here: the control
// turned read-only after the first certificate, so the second is refused and
// the dialog stays open) and was cancelled: the access added stays in the
// working copy, and the list shows it.
TEST_F(AccessesCtrlTest, CancelAfterPartialAddShowsWhatWasAdded) {
    MakeMemoryControl(kAllOptions);
    ASSERT_FALSE(HasFatalFailure());
    // The add options are set again after the control is built, with texts, key name and trust
    // mode as in MakeControl.
    addOptions_ = Options(false, true, false, false);
    addOptions_.texts = &kContainerTexts;
    addOptions_.keyName = L"KEP";
    addOptions_.trustMode = kAddAccessTrustContainer;
    ASSERT_EQ(control_->SetAddOptions(&addOptions_, 0), S_OK);
    // The first change report, after Bob's certificate is added, makes the control read-only, so
    // Carol's is refused.
    owner_.onApply = [this] { SetAccessesCtrlReadOnly(control_, TRUE); };
    Select("");
    Script script;
    script.steps = {
        {"CAddAccessDialog", [](QWidget* modal) {
             CheckFiles({ThePki().pki.pem("bob"), ThePki().pki.pem("carol")}).act(modal);
             EXPECT_TRUE(modal->isVisible());
             qobject_cast<QDialog*>(modal)->reject();
         }}};
    // Cancelling the dialog gives E_CANCEL even though one access went in.
    EXPECT_EQ(control_->AddAccess(), E_CANCEL);
    owner_.onApply = nullptr;
    EXPECT_EQ(script.windows, std::vector<std::string>{"CAddAccessDialog"});
    ComRef<iCtlWrappings> result = Result();
    const auto flags = Flags(result.p);
    // Bob's access stays in the working copy; Carol's was never added.
    EXPECT_EQ(flags.count("Bob"), 1u);
    EXPECT_EQ(flags.count("Carol"), 0u);
    CAccessesModel* model = ctrl_->accessesModel();
    const QModelIndex top = model->index(0, 0);
    // hidden (0x10) has no row, so the top row has one child fewer than the collection has
    // wrappings.
    EXPECT_EQ(model->rowCount(top), static_cast<int>(result->GetCount()) - 1); // hidden
    EXPECT_EQ(model->index(model->rowCount(top) - 1, 0, top).data().toString(),
              QStringLiteral("Bob"));
    // The top row carries the modified mark.
    EXPECT_TRUE(model->index(0, 0).data().toString().endsWith(QStringLiteral(" *")));
}

} // namespace
