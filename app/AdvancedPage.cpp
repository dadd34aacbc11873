// The options dialog's advanced page (app/internal/OptionsPages.h).
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVariant>

#include <cstdlib>
#include <string>

#include "app/OptionsDialog.h"
#include "app/internal/OptionsPages.h"
#include "config/appsettings.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Catalogue text ids, loaded through Text and SetLabelTextById or shown by MessageBoxById.
constexpr uint32_t kTextChooseFolder = 0x110118;
constexpr uint32_t kTextAdvancedTitle = 0x110144;
constexpr uint32_t kTextWatermark = 0x110145;
constexpr uint32_t kTextWorkfile = 0x110146;
constexpr uint32_t kTextInactivityTitle = 0x110147;
constexpr uint32_t kTextDisableInactivity = 0x110148;
constexpr uint32_t kTextInactivityTimer = 0x110149;
constexpr uint32_t kTextInactivityMinutes = 0x11014A;
constexpr uint32_t kTextInactivityRestart = 0x11014B;
constexpr uint32_t kTextCheckForUpdate = 0x11014F;
constexpr uint32_t kTextFileTrackerTitle = 0x110150;
constexpr uint32_t kTextOpenMode = 0x110151;
constexpr uint32_t kTextOpenReadOnly = 0x110152;
constexpr uint32_t kTextOpenModify = 0x110153;
constexpr uint32_t kTextLocation = 0x110154;
constexpr uint32_t kTextLocationButton = 0x110155;
constexpr uint32_t kTextNotify = 0x110156;
constexpr uint32_t kTextLocationChangedCaption = 0x110157;
constexpr uint32_t kTextLocationChanged = 0x110158;
constexpr uint32_t kTextRestoreButton = 0x110159;
constexpr uint32_t kTextRestoreCaption = 0x11015A;
constexpr uint32_t kTextRestoreQuestion = 0x11015B;
constexpr uint32_t kTextPathTooLongCaption = 0x11015C;
constexpr uint32_t kTextPathTooLong = 0x11015D;

// Loads one catalogue text into a QString for the setText calls.
QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

// Any non-zero setting value shows as checked.
Qt::CheckState CheckStateOf(uint32_t on) {
    return on != 0 ? Qt::Checked : Qt::Unchecked;
}

// A check box counts as on unless it is unchecked.
uint32_t IsOn(const QCheckBox* box) {
    // A partially checked box counts as on: Qt::PartiallyChecked gives 1, just like Qt::Checked.
    return box->checkState() != Qt::Unchecked ? 1 : 0;
}

// True when the open mode may not be changed on this page: forced by policy, or set to one of the
// two only modes. Example: eOpenModeModifyOnly locks the radio buttons even when not forced.
// InitFileTrackerSection and Save both use it, so a locked mode is shown disabled and never
// written.
bool LocksOpenMode(const AppSettings* s) {
    const uint32_t mode = AppSettingsGetOpenMode(s);
    return AppSettingsIsOpenModeForced(s) != 0 || mode == eOpenModeOpenOnly ||
           mode == eOpenModeModifyOnly;
}

} // namespace

// Built without a parent; Init loads the form into it.
CAdvancedPage::CAdvancedPage() : QWidget(nullptr) {}

CAdvancedPage::~CAdvancedPage() = default;

// Loads the form into this widget, hides the restore labels and button, then fills the controls; a
// control missing from the form returns E_QT_OBJECT_NOT_FOUND before Fill is reached.
HRESULT CAdvancedPage::Init() {
    const HRESULT hr = LoadUiById(kResFormOptionsAdvanced, this);
    if (FAILED(hr))
        return hr;
    for (const char* name : {"RestoreTitleLabel", "RestoreLabel"}) {
        auto* label = findChild<QLabel*>(QLatin1String(name));
        if (label == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
        label->hide();
    }
    auto* restore = findChild<QPushButton*>(QStringLiteral("RestoreButton"));
    if (restore == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    restore->hide();
    return Fill();
}

// Every control from a freshly loaded record: Init's work after the form,
// and again after the reset to defaults.
HRESULT CAdvancedPage::Fill() {
    // A fresh record on each call, so after the reset to defaults the controls show the record as
    // it is now, not the values shown before.
    LoadedAppSettings settings;
    const AppSettings* s = &settings.record;
    // Without a loaded record no control is touched.
    if (!s->loaded)
        return E_UNEXPECTED;

    auto* title = findChild<QLabel*>(QStringLiteral("AdvancedTitleLabel"));
    if (title == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetLabelTextById(kTextAdvancedTitle, title, nullptr, Qt::ElideNone);
    title->setProperty("class", QStringLiteral("optionSectionLabel"));

    // Shared by the getters below; each control is enabled only when its getter reports the option
    // as not forced.
    uint32_t forced = 0;
    auto* watermark = findChild<QCheckBox*>(QStringLiteral("DisableWatermarkCheckBox"));
    if (watermark == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    watermark->setText(Text(kTextWatermark));
    watermark->setCheckState(CheckStateOf(AppSettingsGetDisableWatermark(s, &forced)));
    watermark->setEnabled(forced == 0);

    auto* paste = findChild<QCheckBox*>(QStringLiteral("EnablePastePwdCheckBox"));
    if (paste == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // The password-pasting box stays hidden, yet Save still writes its state whenever that option
    // is not forced.
    paste->hide();

    auto* update = findChild<QCheckBox*>(QStringLiteral("CheckForUpdateCheckBox"));
    if (update == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    update->setText(Text(kTextCheckForUpdate));
    update->setCheckState(CheckStateOf(AppSettingsGetCheckForUpdate(s)));
    // No forced state is read for this option, so the box is always enabled.
    update->setEnabled(true);

    auto* workfile = findChild<QCheckBox*>(QStringLiteral("DisableWorkfileCheckBox"));
    if (workfile == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    workfile->setText(Text(kTextWorkfile));
    workfile->setCheckState(CheckStateOf(AppSettingsGetDisableWorkfile(s, &forced)));
    workfile->setEnabled(forced == 0);

    auto* inactivityTitle = findChild<QLabel*>(QStringLiteral("InactivityTitleLabel"));
    if (inactivityTitle == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetLabelTextById(kTextInactivityTitle, inactivityTitle, nullptr, Qt::ElideNone);
    inactivityTitle->setProperty("class", QStringLiteral("optionSectionLabel"));

    auto* inactivity = findChild<QCheckBox*>(QStringLiteral("DisableInactivityTimerCheckBox"));
    if (inactivity == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    inactivity->setText(Text(kTextDisableInactivity));
    const uint32_t disabled = AppSettingsGetDisableInactivity(s, &forced);
    inactivity->setCheckState(CheckStateOf(disabled));
    inactivity->setEnabled(forced == 0);
    // UniqueConnection keeps a second Fill, after the reset to defaults, from adding a second
    // connection to the same slot.
    connect(inactivity, &QCheckBox::stateChanged, this,
            &CAdvancedPage::_on_InactivityCheckbox_changed, Qt::UniqueConnection);

    auto* timer = findChild<QSpinBox*>(QStringLiteral("InactivityTimerSpinBox"));
    if (timer == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    timer->setValue(static_cast<int>(AppSettingsGetInactivityTimer(s, &forced)));
    // The minutes box is disabled both when the timer option is forced and when the inactivity
    // timer is shown as disabled; the slot keeps the second condition current.
    timer->setEnabled(forced == 0 && disabled == 0);

    const struct {
        const char* name;
        uint32_t textId;
    } labels[] = {{"InactivityTimerLabel", kTextInactivityTimer},
                  {"InactivityTimerLabelTime", kTextInactivityMinutes},
                  {"InactivityRestartLabel", kTextInactivityRestart}};
    for (const auto& entry : labels) {
        auto* label = findChild<QLabel*>(QLatin1String(entry.name));
        if (label == nullptr)
            return E_QT_OBJECT_NOT_FOUND;
        SetLabelTextById(entry.textId, label, nullptr, Qt::ElideNone);
    }
    // This label was found in the loop just above, so findChild does not return null here.
    findChild<QLabel*>(QStringLiteral("InactivityRestartLabel"))
        ->setProperty("class", QStringLiteral("detailLabel"));

    // Returns without a status when its controls are missing, so Fill still succeeds without the
    // file tracker section.
    InitFileTrackerSection(s);

    auto* restoreDefaults = findChild<QPushButton*>(QStringLiteral("RestoreDefaultSettingsButton"));
    if (restoreDefaults == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    restoreDefaults->setText(Text(kTextRestoreButton));
    restoreDefaults->setProperty("class", QStringLiteral("darkButton"));
    connect(restoreDefaults, &QPushButton::clicked, this,
            &CAdvancedPage::_on_RestoreDefaultSettings_clicked, Qt::UniqueConnection);
    // A control missing midway leaves the earlier controls filled and the later ones as the form
    // loaded them.
    return S_OK;
}

void CAdvancedPage::InitFileTrackerSection(const AppSettings* s) {
    // The title, the mode label and both radio buttons follow this lock together.
    const bool modeLocked = LocksOpenMode(s);
    const uint32_t mode = AppSettingsGetOpenMode(s);

    auto* title = findChild<QLabel*>(QStringLiteral("FileTrackerTitleLabel"));
    auto* modeLabel = findChild<QLabel*>(QStringLiteral("OpenModeLabel"));
    auto* readOnly = findChild<QRadioButton*>(QStringLiteral("OpenModeReadOnlyRadioButton"));
    auto* modify = findChild<QRadioButton*>(QStringLiteral("OpenModeModifyRadioButton"));
    auto* notify = findChild<QCheckBox*>(QStringLiteral("NotifyUserBeforeReintegrationCheckBox"));
    auto* locationLabel = findChild<QLabel*>(QStringLiteral("EditFileTrackerLocationLabel"));
    auto* locationButton = findChild<QPushButton*>(QStringLiteral("EditFileTrackerLocationButton"));
    auto* location = findChild<QLineEdit*>(QStringLiteral("EditFileTrackerLocationLineEdit"));
    // All or nothing: one missing control leaves every control of the section untouched.
    if (title == nullptr || modeLabel == nullptr || readOnly == nullptr || modify == nullptr ||
        notify == nullptr || locationLabel == nullptr || locationButton == nullptr ||
        location == nullptr)
        return;

    SetLabelTextById(kTextFileTrackerTitle, title, nullptr, Qt::ElideNone);
    title->setProperty("class", QStringLiteral("optionSectionLabel"));
    title->setEnabled(!modeLocked);
    SetLabelTextById(kTextOpenMode, modeLabel, nullptr, Qt::ElideNone);
    modeLabel->setEnabled(!modeLocked);
    readOnly->setText(Text(kTextOpenReadOnly));
    // Example: eOpenModeOpenOnly checks the read-only button and, through LocksOpenMode, disables
    // both buttons; a mode outside the four named here leaves both buttons as the form had them.
    readOnly->setChecked(mode == eOpenModeOpen || mode == eOpenModeOpenOnly);
    readOnly->setEnabled(!modeLocked);
    modify->setText(Text(kTextOpenModify));
    modify->setChecked(mode == eOpenModeModify || mode == eOpenModeModifyOnly);
    modify->setEnabled(!modeLocked);

    notify->setText(Text(kTextNotify));
    notify->setCheckState(CheckStateOf(AppSettingsGetNotifyOnReintegration(s)));
    // Only the policy's forced state decides whether the box can be changed.
    notify->setEnabled(AppSettingsIsNotifyOnReintegrationForced(s) == 0);

    // A forced location disables both its label and its button, so the folder cannot be changed
    // from this page.
    const bool locationForced = AppSettingsIsLocationForced(s) != 0;
    SetLabelTextById(kTextLocation, locationLabel, nullptr, Qt::ElideNone);
    locationLabel->setEnabled(!locationForced);
    locationButton->setText(Text(kTextLocationButton));
    locationButton->setProperty("class", QStringLiteral("darkButton"));
    locationButton->setEnabled(!locationForced);
    connect(locationButton, &QPushButton::clicked, this,
            &CAdvancedPage::_on_ModifyFiletrackerCache_clicked, Qt::UniqueConnection);
    location->setProperty("class", QStringLiteral("FileTrackerLineEdit"));
    // A null location shows as an empty line.
    const WCHAR* folder = AppSettingsGetLocation(s);
    location->setText(folder != nullptr ? QString::fromWCharArray(folder) : QString());
    // It only shows the folder: the button chooses it.
    location->setEnabled(false);
}

// Reloads the settings to see whether either inactivity option is forced; when one is, the minutes
// box keeps the state Fill gave it.
void CAdvancedPage::_on_InactivityCheckbox_changed() {
    LoadedAppSettings settings;
    if (!settings.record.loaded)
        return;
    uint32_t disableForced = 0, timerForced = 0;
    AppSettingsGetDisableInactivity(&settings.record, &disableForced);
    AppSettingsGetInactivityTimer(&settings.record, &timerForced);
    if (disableForced != 0 || timerForced != 0)
        return;
    auto* inactivity = findChild<QCheckBox*>(QStringLiteral("DisableInactivityTimerCheckBox"));
    auto* timer = findChild<QSpinBox*>(QStringLiteral("InactivityTimerSpinBox"));
    if (inactivity == nullptr || timer == nullptr)
        return;
    // Editable only while the inactivity timer is not disabled.
    timer->setEnabled(inactivity->checkState() == Qt::Unchecked);
}

// Changes only the shown line; Save writes it when the location is not forced.
void CAdvancedPage::_on_ModifyFiletrackerCache_clicked() {
    auto* location = findChild<QLineEdit*>(QStringLiteral("EditFileTrackerLocationLineEdit"));
    if (location == nullptr)
        return;
    const QString caption = Text(kTextChooseFolder);
    const QString previous = location->text();
    QString folder;
    // A cancelled or failed dialog and an empty choice all leave the line unchanged, with no
    // message.
    if (FAILED(GetExistingDirectoryGuiThreadSafe(this, &caption, &previous, nullptr, &folder)) ||
        folder.isEmpty())
        return;
    // A folder longer than kMaxFileTrackerPathLength characters is refused with a message, and the
    // previous line stays.
    if (folder.size() > kMaxFileTrackerPathLength) {
        MessageBoxById(nullptr, kTextPathTooLong, kTextPathTooLongCaption, kMbOk);
        return;
    }
    location->setText(folder);
    // The message appears only when the new text differs from the previous one; choosing the same
    // folder again sets the line silently.
    if (folder != previous)
        MessageBoxById(nullptr, kTextLocationChanged, kTextLocationChangedCaption, kMbOk);
}

void CAdvancedPage::_on_RestoreDefaultSettings_clicked() {
    // Anything but Yes leaves the settings and the page untouched.
    if (MessageBoxById(nullptr, kTextRestoreQuestion, kTextRestoreCaption, kMbYesNo) != kIdYes)
        return;
    {
        // A scratch record is initialized, reset and freed within this scope, before Fill loads
        // its own fresh record.
        AppSettings s;
        AppSettingsInit(&s);
        AppSettingsReset(&s);
        AppSettingsFree(&s);
    }
    for (const char* name :
         {"RestoreButton", "EditFileTrackerLocationButton", "RestoreDefaultSettingsButton"}) {
        auto* button = findChild<QPushButton*>(QLatin1String(name));
        if (button == nullptr)
            return;
        // Drops every connection from these buttons to the page before Fill connects them again;
        // one missing button ends the handler before Fill, leaving the page as shown.
        disconnect(button, nullptr, this, nullptr);
    }
    // Fill's status is not checked, so a control missing after the reset leaves the page partly
    // refilled with no message.
    Fill();
}

// Every control is looked up first; the null checks come one by one in the write sequence below,
// so the options before a missing control are already written.
HRESULT CAdvancedPage::Save() {
    // Writes into a freshly loaded record, so the forced states checked below are the current
    // ones, not those Fill saw.
    LoadedAppSettings settings;
    AppSettings* s = &settings.record;
    if (!s->loaded)
        return E_UNEXPECTED;
    auto* watermark = findChild<QCheckBox*>(QStringLiteral("DisableWatermarkCheckBox"));
    auto* workfile = findChild<QCheckBox*>(QStringLiteral("DisableWorkfileCheckBox"));
    auto* inactivity = findChild<QCheckBox*>(QStringLiteral("DisableInactivityTimerCheckBox"));
    auto* timer = findChild<QSpinBox*>(QStringLiteral("InactivityTimerSpinBox"));
    auto* paste = findChild<QCheckBox*>(QStringLiteral("EnablePastePwdCheckBox"));
    auto* update = findChild<QCheckBox*>(QStringLiteral("CheckForUpdateCheckBox"));
    auto* readOnly = findChild<QRadioButton*>(QStringLiteral("OpenModeReadOnlyRadioButton"));
    auto* modify = findChild<QRadioButton*>(QStringLiteral("OpenModeModifyRadioButton"));
    auto* location = findChild<QLineEdit*>(QStringLiteral("EditFileTrackerLocationLineEdit"));
    auto* notify = findChild<QCheckBox*>(QStringLiteral("NotifyUserBeforeReintegrationCheckBox"));

    // In this order; the first failure or missing control ends the save. A
    // forced option is never written: a user value under it would only be
    // removed again at the next load.
    uint32_t forced = 0;
    HRESULT hr = S_OK;
    if (watermark == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    AppSettingsGetDisableWatermark(s, &forced);
    // hr is assigned inside the condition so that the failing setter's status is the one returned.
    if (!forced && FAILED(hr = AppSettingsSetDisableWatermark(s, IsOn(watermark))))
        return hr;
    if (workfile == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    AppSettingsGetDisableWorkfile(s, &forced);
    if (!forced && FAILED(hr = AppSettingsSetDisableWorkfile(s, IsOn(workfile))))
        return hr;
    if (inactivity == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    AppSettingsGetDisableInactivity(s, &forced);
    if (!forced && FAILED(hr = AppSettingsSetDisableInactivity(s, IsOn(inactivity))))
        return hr;
    if (timer == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    AppSettingsGetInactivityTimer(s, &forced);
    if (!forced &&
        FAILED(hr = AppSettingsSetInactivityTimer(s, static_cast<uint32_t>(timer->value()))))
        return hr;
    if (paste == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    AppSettingsGetPasswordPasting(s, &forced);
    if (!forced && FAILED(hr = AppSettingsSetPasswordPasting(s, IsOn(paste))))
        return hr;
    if (update == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Written with no forced check, matching the box Fill always enables.
    if (FAILED(hr = AppSettingsSetCheckForUpdate(s, IsOn(update))))
        return hr;
    if (readOnly == nullptr || modify == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // With a locked mode neither button is read. When neither is checked, no setter runs and hr
    // keeps the success status of the last setter above, so the save goes on.
    if (!LocksOpenMode(s)) {
        if (readOnly->isChecked())
            hr = AppSettingsSetOpenMode(s, eOpenModeOpen);
        else if (modify->isChecked())
            hr = AppSettingsSetOpenMode(s, eOpenModeModify);
        if (FAILED(hr))
            return hr;
    }
    if (location == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // The line's text is written whenever the location is not forced, changed or not, including an
    // empty line.
    if (AppSettingsIsLocationForced(s) == 0) {
        const std::wstring folder = location->text().toStdWString();
        if (FAILED(hr = AppSettingsSetLocation(s, folder.c_str())))
            return hr;
    }
    if (notify == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // The && stops at a forced option, so the setter is never called for it.
    if (AppSettingsIsNotifyOnReintegrationForced(s) == 0 &&
        FAILED(hr = AppSettingsSetNotifyOnReintegration(s, IsOn(notify))))
        return hr;
    return S_OK;
}
