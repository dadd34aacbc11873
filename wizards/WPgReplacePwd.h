// The replace-password page (page 206) of the change-personal-access wizard:
// the user proves the current password of the personal access (or, when the
// personal access file holds a rescue access, the rescue password a helpdesk
// gives) and types a new password twice. Next verifies the old password once
// per page life and makes a key for the new one.
//
// Wrong current or rescue passwords are counted against PasswordsAttempts
// (CWizPasswordTries): the try after the limit ends the wizard with
// E_VQ_PASSWORD_LIMIT after a pause.
//
// The new key belongs to the record until the wizard takes it (reads
// newKeyHandle and sets it to 0); a key still there when the record dies
// (Cancel included) is closed in the crypto service. The key the old-password
// test opens is closed at once with closeVerifiedKey, and otherwise stays
// loaded in the service on purpose: the wizard's last page opens the personal
// access file with it. A rescue test's key is always closed.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/PasswordRules.h"
#include "personal/PersonalAccessFile.h"
#include "personal/PersonalKey.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/PasswordTries.h"
#include "wizards/WizardTpl.h"

class QLineEdit;

// Told when the personal access may not be changed: (4, the personal access
// file's path, 1, 0) when policy forbids it, (4, path, 0, 1) when the file is
// not writable.
typedef void (*WizRefusalNotification)(uint32_t event, const WCHAR* path, uint32_t byPolicy,
                                       uint32_t notWritable);

class CVQUI_WPG_ReplacePwd_Datas {
public:
    CVQUI_WPG_ReplacePwd_Datas() = default;
    // Closes a new key not handed out, wipes the password copy, releases the
    // service and the personal access.
    virtual ~CVQUI_WPG_ReplacePwd_Datas();
    CVQUI_WPG_ReplacePwd_Datas(const CVQUI_WPG_ReplacePwd_Datas&) = delete;
    CVQUI_WPG_ReplacePwd_Datas& operator=(const CVQUI_WPG_ReplacePwd_Datas&) = delete;

    // Each holds one reference on its object (null releases the one held).
    void SetCryptoService(IVQCA* service);
    void SetPersonalAccess(iVQUserAccess* access);
    // Closes the new key held (if any) and sets newKeyHandle to 0.
    void CloseNewKey();
    // Wipes and frees the new password copy.
    void ClearNewPassword();

    uint32_t passwordPolicy = kPasswordRulesDialogBase;
    IVQCA* cryptoService = nullptr;          // one reference held
    iVQUserAccess* personalAccess = nullptr; // a personal access file or key; one reference
    uint32_t closeVerifiedKey = 0;
    uint32_t singleSignOn = 0; // keep a copy of the new password
    WizRefusalNotification refusalNotification = nullptr;
    KEY_HANDLE newKeyHandle = 0;         // out
    CountedString newPassword = nullptr; // out with singleSignOn; wiped before it is freed
};

enum : uint32_t {
    kWPgReplacePwdTitle = 393530,
    kWPgReplacePwdSubtitle = 393531,
    kWPgReplacePwdOldLabel = 393532,
    kWPgReplacePwdNewLabel1 = 393533,
    kWPgReplacePwdNewLabel2 = 393534,
    kWPgReplacePwdWrongOldCaption = 393535,
    kWPgReplacePwdWrongOldText = 393536,
    kWPgReplacePwdWrongSosCaption = 393537,
    kWPgReplacePwdWrongSosText = 393538,
    kWPgReplacePwdSameCaption = 393539,
    kWPgReplacePwdSameText = 393540,
    kWPgReplacePwdSosLabel = 393541,
    kWPgReplacePwdSosTipNormal = 393542,
    kWPgReplacePwdSosTipRescue = 393543,
    kWPgReplacePwdOldPlaceholder = 393544,
    kWPgReplacePwdNewPlaceholder = 393545,
};
enum : int {
    kResFormWPgReplacePwd = 142,
    kResImageSosButton = 182,
};
// The refusal event of ReportCommandEvent and of the notification.
constexpr uint32_t kPersonalAccessChangeRefused = 4;

class CWPgReplacePwdImpl : public CVQWizardPageTpl<CVQUI_WPG_ReplacePwd_Datas, kWPgReplacePwdTitle,
                                                   kWPgReplacePwdSubtitle>,
                           public virtual CVQInternalComRootTpl<CWPgReplacePwdImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgReplacePwdImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    CWPgReplacePwdImpl() = default;
    ~CWPgReplacePwdImpl() override;

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;

private slots:
    void _on_SosLE_textEdited();
    void _on_PasswordLE_textEdited();
    void _on_SosTB_clicked();

private:
    void DropState();
    HRESULT LoadState();
    void Refuse(uint32_t byPolicy, uint32_t notWritable);
    void SetMode(bool rescue);
    void RefreshSosLabel();
    // Shows the text in the label above the current or rescue password, and
    // names the edit by it.
    void SetOldSosLabel(const WCHAR* text, QLineEdit* edit);
    // 1 the page stays, 0 it is left; failures end the wizard.
    HRESULT Validate();
    // S_OK right, S_FALSE wrong (counted; the page stays), a failure otherwise.
    HRESULT TestOldPassword();
    HRESULT TestSosPassword();
    HRESULT CountWrong(uint32_t textId, uint32_t captionId);
    HRESULT MakeNewKey();

    uint32_t m_secureKeyboard = 0; // never set on this platform
    uint32_t m_validating = 0;
    CWizPasswordTries m_tries;
    uint32_t m_sosButtonMade = 0;
    uint32_t m_sosMode = 0;
    uint32_t m_verified = 0;
    uint32_t m_done = 0;
    uint32_t m_complete = 0;
    CountedString m_path = nullptr;
    CountedString m_label = nullptr;
    GUID m_accessId{};
    iVQUserAccess* m_userAccess = nullptr;
    iVQUserAccessFile* m_userAccessFile = nullptr;
    iVQUserAccessKey* m_userAccessKey = nullptr;
};

HRESULT CreateReplacePwdPage(iVQWizPage** page);
