// The access-file property sheet on Qt's offscreen platform, over access
// files made and read back by the engine. What the sheet writes is checked
// where it counts: the saved file reloads through the engine's loader and
// opens with each added access; the digest line is compared with the SHA-256
// or SHA-512 that python computes over the file after checking its header;
// files it must not change keep their bytes and their modification time.
// Dialogs are answered by a responder; the unlock prompt is scripted.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "access/wrappings.h"
#include "accessui/AccessesCtrl.h"
#include "accessui/AccessesModel.h"
#include "accessui/AccessesTreeView.h"
#include "accessui/AddAccessDialog.h"
#include "accessui/AfPropSheet.h"
#include "accessui/PanelPassword.h"
#include "accessui/internal/AfPropSheet.h"
#include "config/settings.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/accessui/addaccess_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/bytes.h"
#include "tests/support/kfs_user.h"
#include "tests/support/modal_script.h"
#include "tests/support/process.h"

namespace {

using addaccesstest::AddAccessTest;
using addaccesstest::Text;

const char kStrong[] = "Tr0ub4dor&3-Horse";
const WCHAR kOwnerPassword[] = L"Owner's-Pa55word!";

constexpr uint32_t kEditOptions = eAfPageAdd | eAfPageRemove | eAfPageRoles |
                                  eAfPageReplacePassword | eAfPageAllowPassword |
                                  eAfPageShowMandatory | eAfPageShowRecovery;

// The digest of a file as python computes it, in the sheet's form (upper-case
// bytes separated by one blank), after checking the access-file header
// (size, magic at 256, version byte at 272); "not an access file" otherwise.
const char kPythonDigest[] = R"(
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
magic = bytes.fromhex('0733617193076592 1A2A077453475200'.replace(' ', ''))
if len(data) < 290 or data[256:272] != magic or data[272] != 1:
    print('not an access file')
else:
    h = hashlib.new(sys.argv[2], data).hexdigest().upper()
    print(' '.join(h[i:i + 2] for i in range(0, len(h), 2)))
)";

std::string PythonDigest(const std::string& path, const char* algorithm) {
    const vyntest::ProcessResult result =
        vyntest::RunProgram({vyntest::kPython, "-c", kPythonDigest, path, algorithm});
    EXPECT_EQ(result.exitCode, 0);
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string Utf8(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text).toStdString() : std::string();
}

// What a file looks like on disk: its bytes and its modification time.
struct Footprint {
    vyntest::Bytes bytes;
    int64_t seconds = 0, nanoseconds = 0;
    bool operator==(const Footprint& o) const {
        return bytes == o.bytes && seconds == o.seconds && nanoseconds == o.nanoseconds;
    }
};

Footprint FootprintOf(const std::string& path) {
    Footprint print;
    print.bytes = vyntest::ReadFileBytes(path);
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    print.seconds = info.st_mtim.tv_sec;
    print.nanoseconds = info.st_mtim.tv_nsec;
    return print;
}

// An old modification time, so that any write would show.
void Backdate(const std::string& path) {
    const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// The page's error box text for a status.
std::string PageError(HRESULT status) {
    const std::wstring description = addaccesstest::ErrorText(status, 852049).toStdWString();
    WCHAR* text = FormatCatalogString(852046, description.c_str());
    const std::string out = Utf8(text);
    FreeCatalogString(text);
    return out;
}

size_t CountOf(const std::vector<std::string>& boxes, const std::string& text) {
    return static_cast<size_t>(std::count(boxes.begin(), boxes.end(), text));
}

CVQAF_AfPage* PageOf(QWidget* modal) {
    auto* sheet = dynamic_cast<CVQAF_AfSheet*>(modal);
    return sheet != nullptr ? dynamic_cast<CVQAF_AfPage*>(sheet->page()) : nullptr;
}

QPushButton* SheetButton(QWidget* sheet, QDialogButtonBox::StandardButton which) {
    auto* box = sheet->findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"));
    return box != nullptr ? box->button(which) : nullptr;
}

// The modal windows' script; a dialog still up after its step is rejected.
class Script : public vyntest::ModalScript {
public:
    Script() : ModalScript(kRejectAfterStep) {}
};

Script::Step TypePassword(const char* login, const char* password) {
    return {
        "CAddAccessDialog", [login, password](QWidget* modal) {
            auto* dialog = qobject_cast<CAddAccessDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            QWidget* panel = dialog->passwordPanel();
            ASSERT_NE(panel, nullptr);
            dialog->findChild<QTabWidget*>(QStringLiteral("tabWidget"))->setCurrentWidget(panel);
            panel->findChild<QLineEdit*>(QStringLiteral("LoginLE"))
                ->setText(QString::fromUtf8(login));
            panel->findChild<QLineEdit*>(QStringLiteral("PasswordLE1"))
                ->setText(QString::fromUtf8(password));
            panel->findChild<QLineEdit*>(QStringLiteral("PasswordLE2"))
                ->setText(QString::fromUtf8(password));
            dialog->findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"))
                ->button(QDialogButtonBox::Ok)
                ->click();
        }};
}

class AfSheetTest : public AddAccessTest {
protected:
    void SetUp() override {
        AddAccessTest::SetUp();
        if (HasFatalFailure())
            return;
        if (access(vyntest::kPython, X_OK) != 0)
            GTEST_SKIP() << vyntest::kPython << " is missing (scripts/install-deps installs it)";
        for (uint32_t index : {kSettingMandatoryMembers, kSettingAccessFilesLocation,
                               kSettingAccessFilesCacheLocation, kSettingHashAlgorithm})
            ASSERT_EQ(settings_->Unfix(index), S_OK);
        mkdir(location_.c_str(), 0700);
        mkdir(copies_.c_str(), 0700);
        ASSERT_EQ(settings_->SetString(kSettingAccessFilesLocation, W(location_).c_str()), S_OK);
        ASSERT_EQ(settings_->SetString(kSettingAccessFilesCacheLocation, W(copies_).c_str()), S_OK);
        ASSERT_EQ(settings_->SetDword(kSettingHashAlgorithm, 3), S_OK);
        search_ = GetCertFileSearchFunction();
        RegisterAccessFileSearch();
    }
    void TearDown() override {
        if (search_ != nullptr)
            SetCertFileSearchFunction(search_);
        AddAccessTest::TearDown();
    }

    std::wstring W(const std::string& text) const { return widgetstest::Wide(text); }
    IVQCA* service() { return service_->get(); }

    struct Access {
        const WCHAR* login;
        const WCHAR* password;
        uint32_t flags;
    };
    // An access file saved by the engine, with the given mode; the id of its
    // first access.
    GUID MakeFile(const std::string& path, const WCHAR* name, const std::vector<Access>& accesses,
                  mode_t mode = 0600) {
        GUID first = {};
        ComRef<iAccessFile> file;
        EXPECT_EQ(CreateAccessFile(file.out()), S_OK);
        EXPECT_EQ(file->Initialize(nullptr), S_OK);
        EXPECT_EQ(file->SetName(name), S_OK);
        EXPECT_EQ(file->GenerateKeys(service()), S_OK);
        ComRef<iCtlWrappings> wrappings;
        EXPECT_EQ(file->GetWrappings(wrappings.out()), S_OK);
        for (size_t i = 0; i < accesses.size(); ++i) {
            GUID id = {};
            EXPECT_EQ(AddPasswordAccess(service(), wrappings.p, file->GetKeyPtr(),
                                        accesses[i].login, 0, accesses[i].password, nullptr,
                                        accesses[i].flags, &id),
                      S_OK);
            if (i == 0)
                first = id;
        }
        file->GetKeyPtr()->ReleaseKeyHandle(service());
        EXPECT_EQ(file->SaveToPath(W(path).c_str()), S_OK);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        Backdate(path);
        return first;
    }
    // The owner's file: one administrator password access.
    std::string OwnerFile(const std::string& name, mode_t mode = 0600) {
        const std::string path = dir_.file(name);
        ownerAccess_ = MakeFile(path, L"team", {{L"owner", kOwnerPassword, 0x2}}, mode);
        return path;
    }
    // The unlock prompt answers with the owner's password.
    void OwnerAnswersPrompt() {
        KEY_HANDLE key = 0;
        ASSERT_EQ(service()->OpenPasswordKey(L"owner", kOwnerPassword, 1, 0, nullptr, nullptr, 0,
                                             nullptr, &key),
                  S_OK);
        user_.promptAccess = ownerAccess_;
        user_.promptKey = key;
        user_.promptResult = S_OK;
    }

    // The engine's own load of the path (its status).
    HRESULT EngineLoad(const std::string& path, ComRef<iAccessFile>* out = nullptr) {
        ComRef<iAccessFile> file;
        EXPECT_EQ(CreateAccessFile(file.out()), S_OK);
        const HRESULT hr = file->LoadFromPath(W(path).c_str(), kAfLocationPath);
        if (out != nullptr)
            *out = std::move(file);
        return hr;
    }
    // Whether the file at path opens with the password access.
    HRESULT Opens(const std::string& path, const WCHAR* login, const WCHAR* password) {
        ComRef<iAccessFile> file;
        HRESULT hr = EngineLoad(path, &file);
        if (FAILED(hr))
            return hr;
        ComRef<iCtlWrappings> wrappings;
        file->GetWrappings(wrappings.out());
        hr = UnwrapContainerKeyWithPassword(service(), wrappings.p, file->GetKeyPtr(), login,
                                            password, nullptr, 0, nullptr);
        file->GetKeyPtr()->ReleaseKeyHandle(service());
        return hr;
    }
    // name -> flags of the wrappings of the file at path.
    std::map<std::string, uint32_t> Accesses(const std::string& path) {
        std::map<std::string, uint32_t> out;
        ComRef<iAccessFile> file;
        EXPECT_EQ(EngineLoad(path, &file), S_OK);
        if (!file)
            return out;
        ComRef<iCtlWrappings> wrappings;
        file->GetWrappings(wrappings.out());
        for (uint32_t i = 1; wrappings && i <= wrappings->GetCount(); ++i) {
            ComRef<iCtlWrapping> wrapping;
            EXPECT_EQ(wrappings->GetAt(i, wrapping.out()), S_OK);
            CountedString name = nullptr;
            wrapping->GetName(&name);
            out[name != nullptr ? Utf8(std::wstring(name, CountedStringLen(name)).c_str()) : ""] =
                wrapping->GetFlags();
            CountedStringFree(name);
        }
        return out;
    }

    // Runs the sheet on the path with the script; its status.
    HRESULT Show(const std::string& path, uint32_t options, int* changed = nullptr) {
        return ShowAccessFileProperties(nullptr, service(), W(path).c_str(), nullptr, options, 84,
                                        changed);
    }

    // Selects the row of the direct access named so in the page's control
    // ("*indirect*": the first indirect access).
    static void Select(CVQAF_AfPage* page, const std::string& name) {
        auto* control = dynamic_cast<CAccessesCtrl*>(page->accessesControl());
        ASSERT_NE(control, nullptr);
        CAccessesModel* model = control->accessesModel();
        std::function<bool(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
            for (int r = 0; r < model->rowCount(parent); ++r) {
                const QModelIndex index = model->index(r, 0, parent);
                CAccessItem* row = nullptr;
                model->ItemFromIndex(index, &row);
                CountedString text = nullptr;
                if (row->GetWrapping() != nullptr)
                    row->GetWrapping()->GetName(&text);
                const bool hit =
                    row->IsDirectAccess() &&
                    (name == "*indirect*"
                         ? row->GetWrapping()->GetType() == 4
                         : text != nullptr && QString::fromWCharArray(text, CountedStringLen(text))
                                                      .toStdString() == name);
                CountedStringFree(text);
                if (hit) {
                    control->treeView()->setCurrentIndex(index);
                    return true;
                }
                if (walk(index))
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(walk(QModelIndex())) << name;
    }

    std::string location_ = dir_.file("location");
    std::string copies_ = dir_.file("copies");
    GUID ownerAccess_ = {};
    vyntest::ScriptedKfsUser user_;
    CertFileSearchFunction search_ = nullptr;
};

// ---- Showing a file ----

// The digest line is the file's own digest of the kind the setting names
// (python's, over the bytes on disk); the combo lists SHA-512 only when that
// is the setting, and selects nothing for another value. Cancel answers
// E_CANCEL and leaves the file as it was.
TEST_F(AfSheetTest, DigestLineFollowsTheSettingAndMatchesPython) {
    struct Case {
        uint32_t setting;
        int items;
        const char* algorithm; // null: no selection, empty line
    };
    const Case cases[] = {{3, 1, "sha256"}, {4, 2, "sha512"}, {7, 1, nullptr}};
    const std::string path = OwnerFile("team.kaf");
    const Footprint before = FootprintOf(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_EQ(settings_->SetDword(kSettingHashAlgorithm, c.setting), S_OK);
        Script script;
        std::string line = "(sheet not shown)", description;
        int items = -1, current = -2;
        script.steps.push_back(
            {"CVQAF_AfSheet", [&](QWidget* sheet) {
                 auto* combo = sheet->findChild<QComboBox*>("HashCB");
                 items = combo->count();
                 current = combo->currentIndex();
                 line = sheet->findChild<QLabel*>("HashValueLbl")->text().toStdString();
                 description = sheet->findChild<QLabel*>("MainDescLbl")->text().toStdString();
                 SheetButton(sheet, QDialogButtonBox::Cancel)->click();
             }});
        EXPECT_EQ(Show(path, kEditOptions), E_CANCEL);
        EXPECT_EQ(items, c.items);
        if (c.algorithm != nullptr) {
            EXPECT_GE(current, 0);
            EXPECT_EQ(line, PythonDigest(path, c.algorithm));
        } else {
            EXPECT_EQ(current, -1);
            EXPECT_EQ(line, "");
        }
        WCHAR* expected = FormatCatalogString(852018, L"team");
        EXPECT_EQ(description, Utf8(expected));
        FreeCatalogString(expected);
        EXPECT_TRUE(FootprintOf(path) == before);
    }
}

// The owner's r-- bits, or a place in a policy copy folder, make the page
// read-only: the control is read-only and has no add, remove, role or
// password option; Apply refuses to write even when the control says it
// changed. A file the owner may write offers every change.
TEST_F(AfSheetTest, OwnerReadBitsAndPolicyFoldersMakeThePageReadOnly) {
    struct Case {
        const char* name;
        mode_t mode;
        bool policyFolder;
        bool readOnly;
    };
    const Case cases[] = {
        {"r400.kaf", 0400, false, true},  {"r440.kaf", 0440, false, true},
        {"r444.kaf", 0444, false, true},  {"rw600.kaf", 0600, false, false},
        {"policy.kaf", 0600, true, true},
    };
    constexpr AccessListOptions kChanges =
        eAccessCtlAdd | eAccessCtlRemove | eAccessCtlRoles | eAccessCtlReplacePassword;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.policyFolder ? copies_ + "/" + c.name : dir_.file(c.name);
        MakeFile(path, L"team", {{L"owner", kOwnerPassword, 0x2}}, c.mode);
        const Footprint before = FootprintOf(path);
        Script script;
        bool seen = false, readOnly = false, controlReadOnly = false, inPolicy = false;
        AccessListOptions options = 0;
        HRESULT forced = S_OK;
        std::string description;
        script.steps.push_back(
            {"CVQAF_AfSheet", [&](QWidget* sheet) {
                 CVQAF_AfPage* page = PageOf(sheet);
                 ASSERT_NE(page, nullptr);
                 seen = true;
                 readOnly = page->IsReadOnly();
                 inPolicy = page->IsInPolicyFolder();
                 options = page->ControlOptions();
                 auto* control = dynamic_cast<CAccessesCtrl*>(page->accessesControl());
                 ASSERT_NE(control, nullptr);
                 controlReadOnly = control->IsReadOnly();
                 description = sheet->findChild<QLabel*>("MainDescLbl")->text().toStdString();
                 if (readOnly) {
                     // Another road than the control's.
                     control->SetModified(1);
                     forced = page->Apply();
                 }
                 SheetButton(sheet, QDialogButtonBox::Cancel)->click();
             }});
        EXPECT_EQ(Show(path, kEditOptions), E_CANCEL);
        ASSERT_TRUE(seen);
        EXPECT_EQ(readOnly, c.readOnly);
        EXPECT_EQ(controlReadOnly, c.readOnly);
        EXPECT_EQ(inPolicy, c.policyFolder);
        EXPECT_EQ((options & kChanges) == 0, c.readOnly) << std::hex << options;
        EXPECT_EQ((options & 0x10000) != 0, c.readOnly) << std::hex << options;
        if (c.readOnly) {
            EXPECT_EQ(forced, E_DENIED);
            ASSERT_EQ(script.boxes.size(), 1u);
            EXPECT_EQ(script.boxes[0], PageError(E_DENIED));
        } else {
            EXPECT_TRUE(script.boxes.empty());
        }
        WCHAR* expected = FormatCatalogString(c.policyFolder ? 852020 : 852018, L"team");
        EXPECT_EQ(description, Utf8(expected));
        FreeCatalogString(expected);
        EXPECT_TRUE(FootprintOf(path) == before);
        chmod(path.c_str(), 0600);
    }
}

// Hidden add and remove buttons (the personal-access caller's form) and a
// hidden list; whatever shows is named for a screen reader.
TEST_F(AfSheetTest, OptionsHideTheButtonsOrTheList) {
    struct Case {
        uint32_t extra;
        bool list, buttons;
    };
    const Case cases[] = {
        {0, true, true}, {eAfPageHideAddRemove, true, false}, {eAfPageHideList, false, false}};
    const std::string path = OwnerFile("team.kaf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Script script;
        bool list = false, add = false, remove = false;
        std::vector<std::string> unreadable;
        script.steps.push_back({"CVQAF_AfSheet", [&](QWidget* sheet) {
                                    list = !sheet->findChild<QWidget*>("AccessListGB")->isHidden();
                                    add = !sheet->findChild<QWidget*>("AddPB")->isHidden();
                                    remove = !sheet->findChild<QWidget*>("RemovePB")->isHidden();
                                    unreadable = vyntest::UnreadableWidgets(sheet);
                                    SheetButton(sheet, QDialogButtonBox::Cancel)->click();
                                }});
        EXPECT_EQ(Show(path, kEditOptions | c.extra), E_CANCEL);
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(add, c.buttons);
        EXPECT_EQ(remove, c.buttons);
        // What shows, the list of accesses among it, is read by a screen reader.
        EXPECT_EQ(unreadable, std::vector<std::string>{});
    }
}

// ---- Changing a file ----

// An access added through the add dialog (after the owner unlocked the file)
// is saved by Apply: the digest line then shows the new file's digest, OK
// answers S_OK with the saved flag, and the file reloads through the engine's
// loader and opens with both passwords.
TEST_F(AfSheetTest, AddedAccessIsSavedAndTheFileReloads) {
    const std::string path = OwnerFile("team.kaf");
    OwnerAnswersPrompt();
    Script script;
    std::string line, applyEnabled;
    script.steps.push_back(
        {"CVQAF_AfSheet", [&](QWidget* sheet) {
             CVQAF_AfPage* page = PageOf(sheet);
             ASSERT_NE(page, nullptr);
             sheet->findChild<QPushButton*>("AddPB")->click();
             applyEnabled = SheetButton(sheet, QDialogButtonBox::Apply)->isEnabled() ? "on" : "off";
             SheetButton(sheet, QDialogButtonBox::Apply)->click();
             line = sheet->findChild<QLabel*>("HashValueLbl")->text().toStdString();
             SheetButton(sheet, QDialogButtonBox::Ok)->click();
         }});
    script.steps.push_back(TypePassword("bob", kStrong));
    int changed = 0;
    EXPECT_EQ(Show(path, kEditOptions, &changed), S_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(applyEnabled, "on");
    EXPECT_TRUE(script.boxes.empty()) << script.boxes.front();
    EXPECT_EQ(line, PythonDigest(path, "sha256"));
    const auto accesses = Accesses(path);
    EXPECT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses.count("bob"), 1u);
    EXPECT_EQ(Opens(path, L"bob", widgetstest::Wide(kStrong).c_str()), S_OK);
    EXPECT_EQ(Opens(path, L"owner", kOwnerPassword), S_OK);
}

// A refused Apply (the last administrator removed, or every access) shows
// its error; OK then keeps the sheet open with the edited list instead of
// closing and losing it. Cancel afterwards leaves the file untouched.
TEST_F(AfSheetTest, RefusedApplyKeepsTheSheetOpen) {
    struct Case {
        std::vector<std::string> removed;
        HRESULT status;
    };
    const Case cases[] = {{{"owner"}, static_cast<HRESULT>(0x807A0268)},
                          {{"owner", "carol"}, E_VQ_VQKI_WRAPPINGS_EMPTY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed.size());
        const std::string path = dir_.file("team.kaf");
        ownerAccess_ = MakeFile(
            path, L"team", {{L"owner", kOwnerPassword, 0x2}, {L"carol", L"Carol-Pa55word!", 0}});
        const Footprint before = FootprintOf(path);
        OwnerAnswersPrompt();
        Script script;
        HRESULT applied = S_OK;
        bool openAfterOk = false;
        int modified = 0;
        script.steps.push_back({"CVQAF_AfSheet", [&](QWidget* sheet) {
                                    CVQAF_AfPage* page = PageOf(sheet);
                                    ASSERT_NE(page, nullptr);
                                    for (const std::string& name : c.removed) {
                                        Select(page, name);
                                        ASSERT_EQ(page->accessesControl()->RemoveSelectedAccess(),
                                                  S_OK);
                                    }
                                    applied = page->Apply();
                                    SheetButton(sheet, QDialogButtonBox::Ok)->click();
                                    openAfterOk = sheet->isVisible();
                                    modified = page->accessesControl()->IsModified();
                                    SheetButton(sheet, QDialogButtonBox::Cancel)->click();
                                }});
        EXPECT_EQ(Show(path, kEditOptions), E_CANCEL);
        EXPECT_EQ(applied, c.status);
        EXPECT_TRUE(openAfterOk);
        EXPECT_EQ(modified, 1);
        // The error of the direct Apply and the one of OK.
        EXPECT_EQ(CountOf(script.boxes, PageError(c.status)), 2u);
        EXPECT_TRUE(FootprintOf(path) == before);
    }
}

// ---- The file behind an indirect access ----

// Properties on an indirect access open a second sheet over the access file
// it names (found in the first file's folder); closing it returns to the
// first, which stays as it was.
TEST_F(AfSheetTest, PropertiesOfAnIndirectAccessOpenItsFile) {
    const std::string inner = dir_.file("inner.kaf");
    MakeFile(inner, L"inner", {{L"desk", L"Desk-Pa55word!", 0x2}});
    ComRef<iAccessFile> innerFile;
    ASSERT_EQ(EngineLoad(inner, &innerFile), S_OK);
    const std::string outer = dir_.file("outer.kaf");
    {
        ComRef<iAccessFile> file;
        ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
        ASSERT_EQ(file->Initialize(nullptr), S_OK);
        ASSERT_EQ(file->SetName(L"outer"), S_OK);
        ASSERT_EQ(file->GenerateKeys(service()), S_OK);
        ComRef<iCtlWrappings> wrappings;
        ASSERT_EQ(file->GetWrappings(wrappings.out()), S_OK);
        ASSERT_EQ(AddPasswordAccess(service(), wrappings.p, file->GetKeyPtr(), L"owner", 0,
                                    kOwnerPassword, nullptr, 0x2, nullptr),
                  S_OK);
        ASSERT_EQ(AddAccessFileAccess(service(), wrappings.p, file->GetKeyPtr(), innerFile.p,
                                      L"inner.kaf", 0x80, nullptr, nullptr),
                  S_OK);
        file->GetKeyPtr()->ReleaseKeyHandle(service());
        ASSERT_EQ(file->SaveToPath(W(outer).c_str()), S_OK);
    }
    Backdate(outer);
    const Footprint before = FootprintOf(outer);
    Script script;
    std::string nestedTitle, nestedDescription;
    bool propertiesEnabled = false;
    script.steps.push_back({"CVQAF_AfSheet", [&](QWidget* sheet) {
                                CVQAF_AfPage* page = PageOf(sheet);
                                ASSERT_NE(page, nullptr);
                                Select(page, "*indirect*");
                                auto* properties = sheet->findChild<QPushButton*>("PropertyPB");
                                propertiesEnabled = properties->isEnabled();
                                properties->click();
                                SheetButton(sheet, QDialogButtonBox::Cancel)->click();
                            }});
    script.steps.push_back({"CVQAF_AfSheet", [&](QWidget* sheet) {
                                nestedTitle = sheet->windowTitle().toStdString();
                                nestedDescription =
                                    sheet->findChild<QLabel*>("MainDescLbl")->text().toStdString();
                                SheetButton(sheet, QDialogButtonBox::Cancel)->click();
                            }});
    EXPECT_EQ(Show(outer, kEditOptions), E_CANCEL);
    EXPECT_TRUE(propertiesEnabled);
    EXPECT_EQ(nestedTitle, inner);
    WCHAR* expected = FormatCatalogString(852018, L"inner");
    EXPECT_EQ(nestedDescription, Utf8(expected));
    FreeCatalogString(expected);
    EXPECT_TRUE(script.steps.empty());
    EXPECT_TRUE(FootprintOf(outer) == before);
}

// ---- New files ----

// A path that names no file prepares a new access file (page option 0x1):
// the policy's mandatory access file is in it; with an administrator added,
// OK writes it, and it reloads with both. Without the option the page fails
// with 0x807A0356, shown, and nothing is written.
TEST_F(AfSheetTest, NewPathPreparesMandatoryAccessesAndOkWritesIt) {
    // The mandatory access file, pinned by python's SHA-256 of it.
    const std::string mandatory = location_ + "/helpdesk.kaf";
    MakeFile(mandatory, L"helpdesk", {{L"desk", L"Desk-Pa55word!", 0x2}});
    std::string pin = PythonDigest(mandatory, "sha256");
    pin.erase(std::remove(pin.begin(), pin.end(), ' '), pin.end());
    ASSERT_EQ(settings_->AddListItem(kSettingMandatoryMembers, L"helpdesk.kaf",
                                     W("sha256=" + pin).c_str()),
              S_OK);

    {
        SCOPED_TRACE("without the option");
        const std::string path = dir_.file("refused.kaf");
        Script script;
        bool failed = false;
        script.steps.push_back({"CVQAF_AfSheet", [&](QWidget* sheet) {
                                    CVQAF_AfPage* page = PageOf(sheet);
                                    ASSERT_NE(page, nullptr);
                                    EXPECT_TRUE(
                                        QTest::qWaitFor([&] { return page->IsFailed(); }, 60000));
                                    failed = page->IsFailed();
                                    SheetButton(sheet, QDialogButtonBox::Ok)->click();
                                }});
        EXPECT_EQ(Show(path, kEditOptions), S_OK);
        EXPECT_TRUE(failed);
        ASSERT_EQ(script.boxes.size(), 1u);
        EXPECT_EQ(script.boxes[0], PageError(static_cast<HRESULT>(0x807A0356)));
        struct stat info = {};
        EXPECT_NE(stat(path.c_str(), &info), 0);
    }

    const std::string path = dir_.file("fresh.kaf");
    Script script;
    std::map<std::string, uint32_t> prepared;
    std::string name;
    script.steps.push_back(
        {"CVQAF_AfSheet", [&](QWidget* sheet) {
             CVQAF_AfPage* page = PageOf(sheet);
             ASSERT_NE(page, nullptr);
             ASSERT_TRUE(QTest::qWaitFor([&] { return page->accessFile() != nullptr; }, 60000));
             ComRef<iCtlWrappings> wrappings;
             page->accessFile()->GetWrappings(wrappings.out());
             for (uint32_t i = 1; i <= wrappings->GetCount(); ++i) {
                 ComRef<iCtlWrapping> wrapping;
                 wrappings->GetAt(i, wrapping.out());
                 CountedString text = nullptr;
                 wrapping->GetName(&text);
                 prepared[text != nullptr
                              ? QString::fromWCharArray(text, CountedStringLen(text)).toStdString()
                              : ""] = wrapping->GetFlags();
                 CountedStringFree(text);
             }
             CountedString fileName = nullptr;
             page->accessFile()->GetName(&fileName);
             name = QString::fromWCharArray(fileName, CountedStringLen(fileName)).toStdString();
             CountedStringFree(fileName);
             sheet->findChild<QPushButton*>("AddPB")->click();
             SheetButton(sheet, QDialogButtonBox::Ok)->click();
         }});
    script.steps.push_back(TypePassword("bob", kStrong));
    int changed = 0;
    // New accesses are administrators: the mandatory ones never count as such.
    EXPECT_EQ(Show(path, kEditOptions | eAfPageCreateNew | eAfPageAdminForAll, &changed), S_OK);
    EXPECT_TRUE(script.boxes.empty()) << script.boxes.front();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(name, "fresh");
    bool preparedMandatory = false;
    for (const auto& [access, flags] : prepared)
        if (access.find("helpdesk") != std::string::npos && (flags & 0x4) != 0)
            preparedMandatory = true;
    EXPECT_TRUE(preparedMandatory) << prepared.size();
    const auto accesses = Accesses(path);
    EXPECT_EQ(accesses.count("bob"), 1u);
    bool mandatoryKept = false;
    for (const auto& [access, flags] : accesses)
        if (access.find("helpdesk") != std::string::npos && (flags & 0x4) != 0)
            mandatoryKept = true;
    EXPECT_TRUE(mandatoryKept);
    EXPECT_EQ(Opens(path, L"bob", widgetstest::Wide(kStrong).c_str()), S_OK);
}

// ---- Bad input ----

// A file that is truncated, tampered with or no access file at all is
// refused with the engine's own load status, no window opens, and the file
// keeps its bytes and its time, even with the new-file option.
TEST_F(AfSheetTest, DamagedOrForeignFilesAreRefusedAndUntouched) {
    const std::string good = OwnerFile("good.kaf");
    const vyntest::Bytes bytes = vyntest::ReadFileBytes(good);
    ASSERT_GT(bytes.size(), 400u);
    struct Case {
        const char* name;
        std::function<vyntest::Bytes()> content; // null: no file
    };
    const auto flipped = [&](size_t offset) {
        return [&bytes, offset] {
            vyntest::Bytes copy = bytes;
            copy[offset] ^= 0x5A;
            return copy;
        };
    };
    const Case cases[] = {
        {"truncated.kaf", [&] { return vyntest::Bytes(bytes.begin(), bytes.begin() + 300); }},
        {"header-only.kaf", [&] { return vyntest::Bytes(bytes.begin(), bytes.begin() + 290); }},
        {"tail-cut.kaf", [&] { return vyntest::Bytes(bytes.begin(), bytes.end() - 100); }},
        {"magic.kaf", flipped(260)},
        {"version.kaf", flipped(272)},
        {"iv.kaf", flipped(280)},
        {"record.kaf", flipped(320)},
        {"notes.kaf", [] { return vyntest::Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }},
        {"photo.png",
         [] { return vyntest::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}; }},
        {"missing.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        if (c.content) {
            vyntest::WriteFile(path, c.content());
            Backdate(path);
        }
        const HRESULT engine = EngineLoad(path);
        if (c.content) {
            ASSERT_TRUE(FAILED(engine)) << "the loader takes it";
        }
        Script script;
        Footprint before;
        if (c.content)
            before = FootprintOf(path);
        const HRESULT shown = Show(path, kEditOptions | eAfPageCreateNew);
        EXPECT_TRUE(FAILED(shown)) << std::hex << shown;
        EXPECT_EQ(shown, c.content ? engine : E_VQ_VQKI_ACCFILE_INVALID)
            << std::hex << shown << " " << engine;
        EXPECT_TRUE(script.windows.empty());
        if (c.content)
            EXPECT_TRUE(FootprintOf(path) == before);
        else
            EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

// The enciphered payload carries no seal of its own: a byte changed deep in
// it may still load. The digest line is then the changed file's (python's),
// not the one the owner knows, and Cancel leaves the file as it is.
TEST_F(AfSheetTest, ChangeTheLoaderTakesShowsInTheDigestLine) {
    const std::string good = OwnerFile("good.kaf");
    const std::string known = PythonDigest(good, "sha256");
    vyntest::Bytes bytes = vyntest::ReadFileBytes(good);
    bytes[bytes.size() / 2] ^= 0x5A;
    const std::string path = dir_.file("changed.kaf");
    vyntest::WriteFile(path, bytes);
    Backdate(path);
    if (FAILED(EngineLoad(path)))
        GTEST_SKIP() << "the loader refuses this change; the damaged-file table covers it";
    const Footprint before = FootprintOf(path);
    Script script;
    std::string line;
    script.steps.push_back({"CVQAF_AfSheet", [&](QWidget* sheet) {
                                line =
                                    sheet->findChild<QLabel*>("HashValueLbl")->text().toStdString();
                                SheetButton(sheet, QDialogButtonBox::Cancel)->click();
                            }});
    EXPECT_EQ(Show(path, kEditOptions), E_CANCEL);
    EXPECT_EQ(line, PythonDigest(path, "sha256"));
    EXPECT_NE(line, known);
    EXPECT_TRUE(FootprintOf(path) == before);
}

} // namespace
