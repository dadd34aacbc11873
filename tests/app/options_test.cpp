// The options dialog's advanced page on Qt's offscreen platform, over the
// shipped forms and catalogue, with a private HOME whose user hive is read
// back with python's xml.etree (tests/net/hive_values.py) and a machine policy
// file in the private /etc/tolva: OK and Apply write the user's own values,
// Cancel, Escape and closing leave the hive byte-identical (cmp), options the
// policy forces are locked against every control, shortcut and Apply and are
// never written, the inactivity and open-mode controls follow the policy, the
// folder for edited files is chosen through the real folder dialog (149
// characters accepted, 150 refused), and the reset to defaults asks first.
#include "app/OptionsDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/internal/OptionsPages.h"
#include "config/policies.h"
#include "config/registry.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/accessibility.h"
#include "tests/support/modal_responder.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

namespace {

using widgetstest::Wide;

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// One value of the hive as python read it: element and text.
struct HiveValue {
    std::string element;
    std::string text;
    bool operator==(const HiveValue& o) const { return element == o.element && text == o.text; }
};
std::ostream& operator<<(std::ostream& out, const HiveValue& v) {
    return out << v.element << ":" << v.text;
}
using HiveValues = std::map<std::string, HiveValue>;

HiveValue Dword(uint32_t value) {
    return {"regdword", std::to_string(value)};
}

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        env_.Set("TMP", temp_.path().c_str());
        env_.Set("TMPDIR", temp_.path().c_str());
        catalogue_ =
            std::make_unique<widgetstest::CatalogueOver>(vyntest::SourceDir() + "/resources");
        // The product fixes the options setting; an administrator's table
        // leaves it to the machine policy file.
        records_.assign(kShippedSettingRecords, kShippedSettingRecords + kShippedSettingCount);
        records_[kSettingVynOptions].flags &= ~eSettingFixed;
    }

    void TearDown() override {
        responder_.reset();
        SettingsTerm();
        catalogue_.reset();
    }

    // The settings as the program reads them: the machine policy file in the
    // machine configuration directory (the private /etc/tolva), the user's
    // beside the user's hive. An empty text writes no file.
    void StartSettings(const std::string& options) {
        if (!options.empty()) {
            std::ofstream(PolicyPath(), std::ios::binary)
                << "<?xml version=\"1.0\"?>\n<root><policies><policy id=\"VynOptions\"><sz>"
                << options << "</sz></policy></policies></root>\n";
        }
        ASSERT_EQ(SettingsInit(Wide(PolicyPath()).c_str(),
                               Wide(hives_.home() + "/.tolva/vyn_free-userpolicies.xml").c_str(),
                               L"vyn_free", nullptr, kShippedPolicyDescriptors, records_.data(),
                               kShippedSettingCount, kShippedReservedNames, nullptr),
                  S_OK);
    }
    std::string PolicyPath() const { return hives_.etc() + "/vyn_free-policies.xml"; }

    // The values of "KEP" in the user's hive, read by python.
    HiveValues UserValues() {
        HiveValues values;
        struct stat info;
        if (stat(hives_.userHive().c_str(), &info) != 0)
            return values;
        const vyntest::ProcessResult result = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/net/hive_values.py",
             hives_.userHive(), "KEP"});
        if (result.exitCode == 3)
            return values;
        EXPECT_EQ(result.exitCode, 0);
        std::istringstream lines(result.output);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t first = line.find('\t');
            const size_t second = line.find('\t', first + 1);
            values[line.substr(0, first)] = {line.substr(first + 1, second - first - 1),
                                             line.substr(second + 1)};
        }
        return values;
    }

    // Byte-for-byte comparison with cmp.
    static bool SameBytes(const std::string& a, const std::string& b) {
        return vyntest::RunProgram({"cmp", "-s", a, b}).exitCode == 0;
    }
    std::string KeepCopy(const std::string& path, const std::string& name) {
        const std::string copy = temp_.file(name);
        EXPECT_EQ(vyntest::RunProgram({"cp", "-p", path, copy}).exitCode, 0);
        return copy;
    }

    // Runs the dialog with the advanced page; `act` runs once it is shown and
    // active. A dialog still open afterwards is cancelled.
    void RunAdvanced(const std::function<void(COptionsDialog*)>& act) {
        iOptionsDialog* dialog = nullptr;
        ASSERT_EQ(CreateOptionsDialog(&dialog), S_OK);
        auto* widget = dynamic_cast<COptionsDialog*>(dialog);
        ASSERT_NE(widget, nullptr);
        ASSERT_EQ(dialog->Init(nullptr), S_OK);
        ASSERT_EQ(dialog->AddAdvancedPage(), S_OK);
        bool ran = false;
        QTimer::singleShot(0, widget, [&] {
            widget->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(widget));
            act(widget);
            ran = true;
            if (widget->isVisible())
                widget->reject();
        });
        EXPECT_EQ(dialog->Exec(), S_OK);
        EXPECT_TRUE(ran);
        dialog->Release();
    }

    // Answers the boxes and folder dialogs the page opens (never the options
    // dialog itself): a box by the button `boxAnswer`, a folder dialog with
    // the next of `folders_`.
    void Answer(QMessageBox::StandardButton boxAnswer) {
        responder_ = std::make_unique<vyntest::ModalResponder>([this, boxAnswer](QWidget* modal) {
            if (qobject_cast<COptionsDialog*>(modal) != nullptr)
                return;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes_.push_back(box->windowTitle());
                QAbstractButton* button = box->button(boxAnswer);
                if (button == nullptr)
                    button = box->buttons().value(0);
                button->click();
                return;
            }
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                folderDialogs_.push_back(dialog->directory().absolutePath());
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (folders_.empty() || edit == nullptr) {
                    dialog->reject();
                    return;
                }
                edit->setText(folders_.front());
                folders_.erase(folders_.begin());
                QMetaObject::invokeMethod(dialog, "accept");
                return;
            }
            modal->close();
        });
    }

    template <typename T> static T* Child(QWidget* dialog, const char* name) {
        T* child = dialog->findChild<T*>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    static void Click(COptionsDialog* dialog, QDialogButtonBox::StandardButton which) {
        auto* box = Child<QDialogButtonBox>(dialog, "DialogButtonBox");
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->button(which), Qt::LeftButton);
    }

    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    vyntest::TempDir temp_;
    vyntest::ScopedEnv env_;
    std::vector<SettingRecord> records_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    std::unique_ptr<vyntest::ModalResponder> responder_;
    std::vector<QString> boxes_;
    std::vector<QString> folderDialogs_;
    std::vector<QString> folders_;
};

// Every control of the page set away from the defaults.
void ChangeEverything(COptionsDialog* dialog, int minutes) {
    for (const char* name : {"DisableWatermarkCheckBox", "DisableWorkfileCheckBox",
                             "CheckForUpdateCheckBox", "NotifyUserBeforeReintegrationCheckBox"}) {
        auto* box = dialog->findChild<QCheckBox*>(QLatin1String(name));
        ASSERT_NE(box, nullptr) << name;
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(4, box->height() / 2));
    }
    auto* timer = dialog->findChild<QSpinBox*>(QStringLiteral("InactivityTimerSpinBox"));
    ASSERT_NE(timer, nullptr);
    timer->setValue(minutes);
    auto* modify = dialog->findChild<QRadioButton*>(QStringLiteral("OpenModeModifyRadioButton"));
    ASSERT_NE(modify, nullptr);
    QTest::mouseClick(modify, Qt::LeftButton, Qt::NoModifier, QPoint(4, modify->height() / 2));
}

// ---- The dialog object ----

TEST_F(OptionsTest, TheDialogAnswersItsOwnInterfaceOnly) {
    StartSettings("");
    iOptionsDialog* dialog = nullptr;
    ASSERT_EQ(CreateOptionsDialog(&dialog), S_OK);
    void* out = nullptr;
    ASSERT_EQ(dialog->QueryInterface(IID_iOptionsDialog, &out), S_OK);
    static_cast<iOptionsDialog*>(out)->Release();
    ASSERT_EQ(dialog->QueryInterface(IID_IUnknown, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(dialog->QueryInterface(IID_iVQQtLicensesDialog, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(dialog->Init(nullptr), S_OK);
    ASSERT_EQ(dialog->AddAdvancedPage(), S_OK);
    auto* widget = dynamic_cast<COptionsDialog*>(dialog);
    EXPECT_EQ(widget->windowTitle(), Text(0x110140));
    EXPECT_FALSE(widget->windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_NE(widget->GetAdvancedPage(), nullptr);
    EXPECT_EQ(widget->GetPersonalAccessPage(), nullptr);
    dialog->Release();
    EXPECT_EQ(CreateOptionsDialog(nullptr), E_INVALIDARG);
    EXPECT_EQ(ShowOptionsDialog(nullptr, 2), E_INVALIDARG);
}

// ---- What OK, Apply and Cancel write ----

TEST_F(OptionsTest, OkAndApplyWriteTheUsersOwnValues) {
    StartSettings("");
    Answer(QMessageBox::Ok);
    RunAdvanced([&](COptionsDialog* dialog) {
        // The page shows the defaults.
        EXPECT_FALSE(Child<QCheckBox>(dialog, "DisableWatermarkCheckBox")->isChecked());
        auto* update = Child<QCheckBox>(dialog, "CheckForUpdateCheckBox");
        EXPECT_FALSE(update->isChecked());
        EXPECT_TRUE(Child<QRadioButton>(dialog, "OpenModeReadOnlyRadioButton")->isChecked());
        // The mnemonics reach the controls (the locked page's test relies on
        // it); a mnemonic clicks its button after a short animation.
        QTest::keyClick(dialog, Qt::Key_V, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return update->isChecked(); }, 2000));
        QTest::keyClick(dialog, Qt::Key_V, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !update->isChecked(); }, 2000));
        EXPECT_FALSE(update->isChecked());
        EXPECT_FALSE(Child<QCheckBox>(dialog, "EnablePastePwdCheckBox")->isVisible());
        EXPECT_FALSE(Child<QLineEdit>(dialog, "EditFileTrackerLocationLineEdit")->isEnabled());
        ChangeEverything(dialog, 17);
        EXPECT_TRUE(UserValues().empty());
        Click(dialog, QDialogButtonBox::Apply);
        EXPECT_TRUE(dialog->isVisible());
        const std::string folder =
            Child<QLineEdit>(dialog, "EditFileTrackerLocationLineEdit")->text().toStdString();
        EXPECT_EQ(UserValues(), (HiveValues{
                                    {"DisableWatermark", Dword(1)},
                                    {"DisableWorkfile", Dword(1)},
                                    {"DisableInactivity", Dword(0)},
                                    {"InactivityTimer", Dword(17)},
                                    {"CheckForUpdateAtLaunch", Dword(1)},
                                    {"EditFlags", Dword(1)},
                                    {"EditFolder", {"regsz", folder}},
                                    {"NotifyUserOnReintegration", Dword(0)},
                                }));
        Child<QSpinBox>(dialog, "InactivityTimerSpinBox")->setValue(42);
        Click(dialog, QDialogButtonBox::Ok);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
    });
    EXPECT_EQ(UserValues()["InactivityTimer"], Dword(42));
    EXPECT_TRUE(boxes_.empty());
    // Nothing was written beside the user's hive: no machine policy, no machine hive.
    EXPECT_TRUE(QDir(QString::fromStdString(hives_.etc())).isEmpty());

    // The next dialog shows what was saved.
    RunAdvanced([&](COptionsDialog* dialog) {
        EXPECT_TRUE(Child<QCheckBox>(dialog, "DisableWatermarkCheckBox")->isChecked());
        EXPECT_EQ(Child<QSpinBox>(dialog, "InactivityTimerSpinBox")->value(), 42);
        EXPECT_TRUE(Child<QRadioButton>(dialog, "OpenModeModifyRadioButton")->isChecked());
        EXPECT_TRUE(Child<QCheckBox>(dialog, "CheckForUpdateCheckBox")->isChecked());
    });
}

TEST_F(OptionsTest, EveryOtherWayOutLeavesTheHiveByteIdentical) {
    StartSettings("");
    Answer(QMessageBox::Ok);
    // A hive with the user's values in it first.
    RunAdvanced([&](COptionsDialog* dialog) { Click(dialog, QDialogButtonBox::Ok); });
    ASSERT_FALSE(UserValues().empty());
    const std::string before = KeepCopy(hives_.userHive(), "hive-before");

    const struct {
        const char* what;
        std::function<void(COptionsDialog*)> leave;
    } ways[] = {
        {"Cancel", [](COptionsDialog* d) { Click(d, QDialogButtonBox::Cancel); }},
        {"Escape", [](COptionsDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"the window's close", [](COptionsDialog* d) { d->close(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        RunAdvanced([&](COptionsDialog* dialog) {
            ChangeEverything(dialog, 99);
            way.leave(dialog);
            EXPECT_FALSE(dialog->isVisible());
            EXPECT_EQ(dialog->result(), QDialog::Rejected);
        });
        EXPECT_TRUE(SameBytes(before, hives_.userHive()));
    }
}

// ---- Options the machine policy forces ----

TEST_F(OptionsTest, ForcedOptionsAreLockedAndNeverWritten) {
    const std::string forcedFolder = temp_.file("edit-forced");
    StartSettings("DisableWatermark={Value=1;Forced=1};DisableWorkFile={Value=0;Forced=1};"
                  "DisableInactivity={Value=1;Forced=1};InactivityTimer={Value=10;Forced=1};"
                  "OpenMode={Value=Modify;Forced=1};Location={Value=" +
                  forcedFolder + ";Forced=1};NotifyUserOfReintegration={Value=0;Forced=1}");
    // Values the user had before the policy came.
    for (const WCHAR* name :
         {L"DisableWatermark", L"DisableWorkfile", L"NotifyUserOnReintegration"})
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"KEP", name, 1), S_OK);
    const std::string policy = KeepCopy(PolicyPath(), "policy-before");
    Answer(QMessageBox::Ok);

    const char* const locked[] = {
        "DisableWatermarkCheckBox",
        "DisableWorkfileCheckBox",
        "DisableInactivityTimerCheckBox",
        "InactivityTimerSpinBox",
        "OpenModeReadOnlyRadioButton",
        "OpenModeModifyRadioButton",
        "OpenModeLabel",
        "FileTrackerTitleLabel",
        "NotifyUserBeforeReintegrationCheckBox",
        "EditFileTrackerLocationLabel",
        "EditFileTrackerLocationButton",
        "EditFileTrackerLocationLineEdit",
    };
    auto checkShown = [&](COptionsDialog* dialog) {
        for (const char* name : locked)
            EXPECT_FALSE(Child<QWidget>(dialog, name)->isEnabled()) << name;
        EXPECT_TRUE(Child<QCheckBox>(dialog, "CheckForUpdateCheckBox")->isEnabled());
        EXPECT_TRUE(Child<QCheckBox>(dialog, "DisableWatermarkCheckBox")->isChecked());
        EXPECT_FALSE(Child<QCheckBox>(dialog, "DisableWorkfileCheckBox")->isChecked());
        EXPECT_TRUE(Child<QCheckBox>(dialog, "DisableInactivityTimerCheckBox")->isChecked());
        EXPECT_EQ(Child<QSpinBox>(dialog, "InactivityTimerSpinBox")->value(), 10);
        EXPECT_TRUE(Child<QRadioButton>(dialog, "OpenModeModifyRadioButton")->isChecked());
        EXPECT_FALSE(
            Child<QCheckBox>(dialog, "NotifyUserBeforeReintegrationCheckBox")->isChecked());
        EXPECT_EQ(Child<QLineEdit>(dialog, "EditFileTrackerLocationLineEdit")->text().toStdString(),
                  forcedFolder);
    };
    RunAdvanced([&](COptionsDialog* dialog) {
        checkShown(dialog);
        // Mouse, keyboard focus with space, every mnemonic of the page.
        for (const char* name : locked) {
            QWidget* control = Child<QWidget>(dialog, name);
            QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier,
                              QPoint(4, control->height() / 2));
            control->setFocus();
            QTest::keyClick(control, Qt::Key_Space);
            QTest::keyClick(control, Qt::Key_Up);
        }
        for (Qt::Key key : {Qt::Key_W, Qt::Key_S, Qt::Key_R, Qt::Key_E, Qt::Key_A})
            QTest::keyClick(dialog, key, Qt::AltModifier);
        // Longer than the click animation a mnemonic would start.
        QTest::qWait(300);
        checkShown(dialog);
        Click(dialog, QDialogButtonBox::Apply);
        checkShown(dialog);
        Click(dialog, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(folderDialogs_.empty());
    // Only the option the policy leaves free was written; the user's earlier
    // values of forced options are gone; the policy file is as it was.
    const HiveValues values = UserValues();
    EXPECT_EQ(values.size(), 1u);
    EXPECT_EQ(values.count("CheckForUpdateAtLaunch"), 1u);
    EXPECT_TRUE(SameBytes(policy, PolicyPath()));
    struct stat before, after;
    ASSERT_EQ(stat(policy.c_str(), &before), 0);
    ASSERT_EQ(stat(PolicyPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(OptionsTest, TheInactivityControlsFollowThePolicy) {
    const struct {
        const char* policy;
        bool switchOn;
        bool switchEnabled;
        bool timerEnabled;
        bool timerFollowsSwitch; // unchecking the switch enables the timer
    } cases[] = {
        {"", false, true, true, true},
        {"DisableInactivity={Value=1;Forced=0}", true, true, false, true},
        {"DisableInactivity={Value=1;Forced=1}", true, false, false, false},
        {"DisableInactivity={Value=0;Forced=1}", false, false, true, false},
        {"DisableInactivity={Value=0;Forced=1};InactivityTimer={Value=9;Forced=1}", false, false,
         false, false},
        {"InactivityTimer={Value=9;Forced=1}", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        StartSettings(c.policy);
        RunAdvanced([&](COptionsDialog* dialog) {
            auto* box = Child<QCheckBox>(dialog, "DisableInactivityTimerCheckBox");
            auto* timer = Child<QSpinBox>(dialog, "InactivityTimerSpinBox");
            EXPECT_EQ(box->isChecked(), c.switchOn);
            EXPECT_EQ(box->isEnabled(), c.switchEnabled);
            EXPECT_EQ(timer->isEnabled(), c.timerEnabled);
            // The switch's own change (also as a program sets it).
            box->setChecked(false);
            EXPECT_EQ(timer->isEnabled(), c.timerFollowsSwitch || c.timerEnabled);
            box->setChecked(true);
            EXPECT_EQ(timer->isEnabled(), !c.timerFollowsSwitch && c.timerEnabled);
        });
        SettingsTerm();
        QFile::remove(QString::fromStdString(PolicyPath()));
    }
    StartSettings("");
}

TEST_F(OptionsTest, TheOpenModeControlsFollowThePolicy) {
    const struct {
        const char* policy;
        bool readOnly;
        bool locked;
    } cases[] = {
        {"", true, false},
        {"OpenMode={Value=Modify;Forced=0}", false, false},
        {"OpenMode={Value=OpenOnly;Forced=0}", true, true},
        {"OpenMode={Value=ModifyOnly;Forced=0}", false, true},
        {"OpenMode={Value=Open;Forced=1}", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        StartSettings(c.policy);
        RunAdvanced([&](COptionsDialog* dialog) {
            EXPECT_EQ(Child<QRadioButton>(dialog, "OpenModeReadOnlyRadioButton")->isChecked(),
                      c.readOnly);
            EXPECT_EQ(Child<QRadioButton>(dialog, "OpenModeModifyRadioButton")->isChecked(),
                      !c.readOnly);
            for (const char* name : {"OpenModeReadOnlyRadioButton", "OpenModeModifyRadioButton",
                                     "OpenModeLabel", "FileTrackerTitleLabel"})
                EXPECT_EQ(Child<QWidget>(dialog, name)->isEnabled(), !c.locked) << name;
            Click(dialog, QDialogButtonBox::Ok);
        });
        // A locked mode is not written; a free one is.
        EXPECT_EQ(UserValues().count("EditFlags"), c.locked ? 0u : 1u);
        RegDeleteValueAt(kRegRootUserProduct, L"KEP", L"EditFlags");
        SettingsTerm();
        QFile::remove(QString::fromStdString(PolicyPath()));
    }
    StartSettings("");
}

// ---- The folder for edited files ----

TEST_F(OptionsTest, TheFolderForEditedFilesIsChosenAndSavedOnlyWithOk) {
    StartSettings("");
    // Folders whose absolute paths have exactly 149 and 150 characters.
    const std::string base = temp_.path() + "/";
    ASSERT_LT(base.size(), 140u);
    const std::string fits = base + std::string(149 - base.size(), 'a');
    const std::string tooLong = base + std::string(150 - base.size(), 'b');
    ASSERT_EQ(fits.size(), 149u);
    ASSERT_EQ(tooLong.size(), 150u);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(fits)));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(tooLong)));
    folders_ = {QString::fromStdString(fits), QString::fromStdString(fits),
                QString::fromStdString(tooLong)};
    Answer(QMessageBox::Ok);
    const QString changedCaption = Text(0x110157);
    const QString tooLongCaption = Text(0x11015C);

    RunAdvanced([&](COptionsDialog* dialog) {
        auto* edit = Child<QLineEdit>(dialog, "EditFileTrackerLocationLineEdit");
        auto* button = Child<QPushButton>(dialog, "EditFileTrackerLocationButton");
        const QString start = edit->text();
        EXPECT_FALSE(start.isEmpty());

        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(folderDialogs_.size(), 1u);
        EXPECT_EQ(folderDialogs_[0], start);
        EXPECT_EQ(edit->text().toStdString(), fits);
        EXPECT_EQ(boxes_, std::vector<QString>{changedCaption});

        // The same folder again: no notice.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(boxes_.size(), 1u);

        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(edit->text().toStdString(), fits);
        EXPECT_EQ(boxes_, (std::vector<QString>{changedCaption, tooLongCaption}));

        // A cancelled folder dialog changes nothing.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(edit->text().toStdString(), fits);
        EXPECT_EQ(boxes_.size(), 2u);

        EXPECT_EQ(UserValues().count("EditFolder"), 0u);
        Click(dialog, QDialogButtonBox::Ok);
    });
    EXPECT_EQ(folderDialogs_.size(), 4u);
    EXPECT_EQ(UserValues()["EditFolder"], (HiveValue{"regsz", fits}));
}

// ---- What a screen reader reads ----

// The page as a screen reader walks it from the dialog: every field, box,
// button and spin box named (the timer and the folder's edit by the labels
// before them), and no description in markup.
TEST_F(OptionsTest, EveryControlOfThePageIsNamed) {
    StartSettings("");
    RunAdvanced([&](COptionsDialog* dialog) {
        EXPECT_EQ(vyntest::UnreadableWidgets(dialog), std::vector<std::string>{});
        const std::pair<const char*, uint32_t> fields[] = {
            {"InactivityTimerSpinBox", 0x110149}, {"EditFileTrackerLocationLineEdit", 0x110154}};
        for (const auto& field : fields) {
            SCOPED_TRACE(field.first);
            ASSERT_FALSE(Text(field.second).isEmpty());
            EXPECT_EQ(vyntest::AccessibleName(Child<QWidget>(dialog, field.first)),
                      Text(field.second).toStdString());
        }
    });
}

// ---- Restoring the defaults ----

TEST_F(OptionsTest, RestoringTheDefaultsAsksFirst) {
    StartSettings("");
    Answer(QMessageBox::Ok);
    RunAdvanced([&](COptionsDialog* dialog) {
        ChangeEverything(dialog, 33);
        Click(dialog, QDialogButtonBox::Ok);
    });
    const std::string saved = KeepCopy(hives_.userHive(), "hive-saved");
    const QString caption = Text(0x11015A);

    // No: nothing changes, on the page or in the hive.
    Answer(QMessageBox::No);
    RunAdvanced([&](COptionsDialog* dialog) {
        QTest::mouseClick(Child<QPushButton>(dialog, "RestoreDefaultSettingsButton"),
                          Qt::LeftButton);
        EXPECT_EQ(boxes_, std::vector<QString>{caption});
        EXPECT_EQ(Child<QSpinBox>(dialog, "InactivityTimerSpinBox")->value(), 33);
        EXPECT_TRUE(Child<QCheckBox>(dialog, "DisableWatermarkCheckBox")->isChecked());
    });
    EXPECT_TRUE(SameBytes(saved, hives_.userHive()));

    // Yes: the user's values go at once and the page shows the defaults; the
    // buttons stay connected once (one question per click).
    boxes_.clear();
    Answer(QMessageBox::Yes);
    RunAdvanced([&](COptionsDialog* dialog) {
        auto* restore = Child<QPushButton>(dialog, "RestoreDefaultSettingsButton");
        QTest::mouseClick(restore, Qt::LeftButton);
        EXPECT_TRUE(UserValues().empty());
        EXPECT_EQ(Child<QSpinBox>(dialog, "InactivityTimerSpinBox")->value(), 5);
        EXPECT_FALSE(Child<QCheckBox>(dialog, "DisableWatermarkCheckBox")->isChecked());
        EXPECT_TRUE(Child<QRadioButton>(dialog, "OpenModeReadOnlyRadioButton")->isChecked());
        QTest::mouseClick(restore, Qt::LeftButton);
        EXPECT_EQ(boxes_.size(), 2u);
        // Its folder button still opens one folder dialog.
        QTest::mouseClick(Child<QPushButton>(dialog, "EditFileTrackerLocationButton"),
                          Qt::LeftButton);
        EXPECT_EQ(folderDialogs_.size(), 1u);
    });
}

} // namespace
