// The two pages of the options dialog.
//
// The personal access page shows one of three states of the user's personal
// access (none, a password, a certificate), recomputed from the personal
// access object after every wizard, with the buttons that create, change or
// re-initialise it and, for a certificate, a link that shows the certificate.
//
// The advanced page holds no values of its own: every operation loads a fresh
// application-settings record; the only lasting effects are Save (OK, Apply)
// and the reset to defaults. Controls of options the machine policy forces are
// disabled, and Save never writes a forced option.
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <QWidget>

#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "runtime/types.h"
#include "wizards/WizReplaceAutoKey.h"

class CVQClickableLabel;
class QLabel;
class QPushButton;

class CPersonalAccessPage : public QWidget {
    Q_OBJECT

public:
    CPersonalAccessPage();
    ~CPersonalAccessPage() override;

    // Fills the page from its form and shows the personal access's state;
    // stops at the first failure (E_QT_OBJECT_NOT_FOUND for a missing child).
    HRESULT Init();
    // Reloads the personal access object and shows its state.
    HRESULT Refresh();

    // For tests: the page's own widgets.
    QLabel* GetIdentityLabel() const { return m_identityLabel; }
    CVQClickableLabel* GetCertificateLabel() const { return m_certificateLabel; }
    QPushButton* GetCreateButton() const { return m_createButton; }
    QPushButton* GetChangeButton() const { return m_changeButton; }
    QPushButton* GetReinitButton() const { return m_reinitButton; }

private slots:
    void _on_createAccessLabel_clicked();
    void _on_changeAccessLabel_clicked();
    void _on_reinitAccessLabel_clicked();
    void _on_showAccessInfoLabel_clicked();

private:
    HRESULT ShowNoAccess();
    HRESULT ShowPasswordAccess(const QString& label);
    HRESULT ShowCertificateAccess(const QString& label);
    HRESULT CreateAccess();
    QPushButton* NewButton(uint32_t textId);

    IVQCA* m_cryptoService = nullptr;
    iVQUserAccess* m_userAccess = nullptr;
    QLabel* m_identityLabel = nullptr;
    QPushButton* m_createButton = nullptr;
    QPushButton* m_changeButton = nullptr;
    QPushButton* m_reinitButton = nullptr;
    CVQClickableLabel* m_certificateLabel = nullptr;
};

class CAdvancedPage : public QWidget {
    Q_OBJECT

public:
    CAdvancedPage();
    ~CAdvancedPage() override;

    // Fills every control from the settings; E_QT_OBJECT_NOT_FOUND for a
    // missing control.
    HRESULT Init();
    // Writes the controls' values as the user's own (forced options are
    // skipped); stops at the first failure.
    HRESULT Save();

private slots:
    void _on_ModifyFiletrackerCache_clicked();
    void _on_RestoreDefaultSettings_clicked();
    void _on_InactivityCheckbox_changed();

private:
    HRESULT Fill();
    void InitFileTrackerSection(const struct AppSettings* settings);
};

// The personal-key wizard the personal access page runs (ShowWizAutoKey's
// form); tests replace it. Null restores the product's wizard.
using PersonalKeyWizardFn = HRESULT (*)(const VQUI_Settings* settings, IVQCA* service,
                                        KEY_HANDLE* key, const WCHAR* introText);
void SetPersonalKeyWizardForTesting(PersonalKeyWizardFn wizard);

// The change-personal-access wizard the page's change button runs
// (ShowWizReplaceAutoKey's form); tests replace it. Null restores the
// product's wizard.
using ChangeAccessWizardFn = HRESULT (*)(const VQUI_Settings* settings, IVQCA* service,
                                         KEY_HANDLE* key,
                                         const VQUI_stChangePersonalAccessParams* params,
                                         WCHAR** keyFilePath);
void SetChangeAccessWizardForTesting(ChangeAccessWizardFn wizard);

// What the change button hands the wizard as its callback: once the personal
// access was changed, the user's protected certificate store ("safe") is
// wrapped again from the old access to the new key (RewrapSafeStore). The
// first two and the last two arguments are not used; a positive result is 0.
HRESULT RewrapSafeStoreCallback(void* context, uint32_t customFinalPage, IVQCA* service,
                                const GUID* oldId, const GUID* newId, KEY_HANDLE newKey,
                                uint64_t argument, uintptr_t reserved);

// The longest cache folder path the advanced page accepts, in characters.
enum : int { kMaxFileTrackerPathLength = 149 };
