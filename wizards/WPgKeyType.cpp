/*
 * Builds the key-type page from its form and, on each entry, rebuilds the three choices from the
 * machine policies and the record. Each choice's radio button and icon are then shown or hidden,
 * and the first visible choice and the preselected one are checked. Toggling a button shows only
 * the checked choice's icon and writes its kind to chosenKind, and validatePage writes it again
 * from whichever button is checked when Next is pressed. If every child is found but every choice
 * is hidden, the page ends the wizard.
 */
#include "wizards/WPgKeyType.h"

#include <QRadioButton>
#include <QString>
#include <QWidget>

#include "config/settings.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Side of each square tile in kResImageKeyKinds; a choice's tile index picks which tile is shown
// in its icon.
constexpr int kTileSize = 25;

} // namespace

HRESULT VQUI_WPG_KeyTypeImpl::BuildPage() {
    const HRESULT hr = LoadUiById(kResFormWPgKeyType, this);
    if (FAILED(hr))
        return hr;
    return SetChildLabelTextById(kWPgKeyTypeChoicesText, this, "AvailabelKeyLabel", nullptr,
                                 Qt::ElideNone);
}

// The policies are read again each time the page is reached.
void VQUI_WPG_KeyTypeImpl::FillChoices() {
    // A non-zero ignorePolicies skips every policy read, so only hidePassword can still hide a
    // choice; with ignorePolicies 1 and hidePassword 0, all three kinds are offered.
    const bool policies = m_datas.ignorePolicies == 0;
    // The password choice is hidden by the policy or by the record, so hidePassword applies even
    // when policies are ignored.
    const int hidePassword = (policies && GetPolicyBool(kSettingDisablePasswordAccess) != 0) ||
                             m_datas.hidePassword != 0;
    const int hideKeyFile = policies && GetPolicyBool(kSettingDisableKeyFileAccess) != 0;
    const int hideToken = policies && GetPolicyBool(kSettingDisableTokenAccess) != 0;
    // This order is the order every loop walks, and so the order in which the first visible choice
    // is found and checked.
    m_choices[0] = {"PasswordRB", "PasswordIcon",  kWPgKeyTypePasswordText, 0,
                    hidePassword, kKeyKindPassword};
    m_choices[1] = {"KeyFileRB", "KeyFileIcon", kWPgKeyTypeKeyFileText,
                    1,           hideKeyFile,   kKeyKindKeyFile};
    m_choices[2] = {"TokenRB", "TokenIcon", kWPgKeyTypeTokenText, 2, hideToken, kKeyKindToken};
}

void VQUI_WPG_KeyTypeImpl::initializePage() {
    FillChoices();
    // complete stays true only if every button and icon is found; after a missing child the
    // no-choice check below is skipped.
    bool complete = true;
    bool anyVisible = false;
    for (const Choice& choice : m_choices) {
        QRadioButton* button = findChild<QRadioButton*>(QString::fromLatin1(choice.button));
        QWidget* icon = findChild<QWidget*>(QString::fromLatin1(choice.icon));
        if (button == nullptr || icon == nullptr) {
            complete = false; // a form without the child offers what came before it
            break;
        }
        SetChildButtonTextById(choice.textId, this, choice.button);
        // initializePage runs on every visit, so UniqueConnection keeps the slot from being
        // connected again each time.
        connect(button, &QRadioButton::toggled, this, &VQUI_WPG_KeyTypeImpl::_onRadioButton_clicked,
                Qt::UniqueConnection);
        SetBackgroundTile(kResImageKeyKinds, kTileSize, kTileSize, choice.tile, icon);
        // A hidden choice is hidden again on each visit, so a policy change takes effect on the
        // next entry; the icon of a shown choice is left to the toggled slot.
        if (choice.hidden != 0) {
            button->hide();
            icon->hide();
            continue;
        }
        button->show();
        // The first visible choice is checked, then the preselected one if it is offered; with
        // password hidden and preselectedKind 3, key file is checked first and then token.
        if (choice.kind == m_datas.preselectedKind || !anyVisible)
            button->setChecked(true);
        anyVisible = true;
    }
    // Ends the wizard before the base initialization runs.
    if (complete && !anyVisible) {
        EndWizard(E_VQ_NO_ACCESS_MODE_AVAILABLE);
        return;
    }
    QWizardPage::initializePage();
}

void VQUI_WPG_KeyTypeImpl::_onRadioButton_clicked() {
    // Stops at the first missing button and leaves at the first missing icon, so only the choices
    // before it are updated.
    for (const Choice& choice : m_choices) {
        QRadioButton* button = findChild<QRadioButton*>(QString::fromLatin1(choice.button));
        if (button == nullptr)
            break;
        QWidget* icon = findChild<QWidget*>(QString::fromLatin1(choice.icon));
        if (icon == nullptr)
            return;
        icon->setVisible(button->isChecked());
        if (button->isChecked())
            m_datas.chosenKind = choice.kind;
    }
}

bool VQUI_WPG_KeyTypeImpl::validatePage() {
    // With no button checked, chosenKind keeps its earlier value and Next is still allowed; a
    // missing child blocks Next.
    for (const Choice& choice : m_choices) {
        QRadioButton* button = findChild<QRadioButton*>(QString::fromLatin1(choice.button));
        QWidget* icon = findChild<QWidget*>(QString::fromLatin1(choice.icon));
        if (button == nullptr || icon == nullptr)
            return false;
        if (button->isChecked()) {
            m_datas.chosenKind = choice.kind;
            break;
        }
    }
    return true;
}

HRESULT CreateKeyTypePage(iVQWizPage** page) {
    return CreateWizPage<VQUI_WPG_KeyTypeImpl>(page);
}
