// The new-password page (page 202): the user gives a login and a new password
// twice. The password is rated against the password rules while it is typed
// (two indicator lights: its strength, and whether the confirmation matches);
// Next makes a password key in the crypto service from the login and the
// password. The personal-key, personal-access-file and change-personal-access
// wizards use it.
//
// The key belongs to the page's record until a wizard takes it: the wizard
// reads keyHandle and sets it to 0. A key still in the record when the record
// dies (Cancel, a failed wizard, a page released without OnEnd) is closed in
// the crypto service then, as is a key made before the user went Back and
// changed the input.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/PasswordRules.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

class CVQUI_WPG_NewPwd_Datas {
public:
    CVQUI_WPG_NewPwd_Datas() = default;
    // Closes a key not handed out, wipes the password copy, releases the
    // service.
    virtual ~CVQUI_WPG_NewPwd_Datas();
    CVQUI_WPG_NewPwd_Datas(const CVQUI_WPG_NewPwd_Datas&) = delete;
    CVQUI_WPG_NewPwd_Datas& operator=(const CVQUI_WPG_NewPwd_Datas&) = delete;

    // Holds one reference on service (null releases the one held).
    void SetCryptoService(IVQCA* service);
    // Replaces the preset login by a copy (null clears it).
    HRESULT SetLogin(const WCHAR* text);
    // Closes the key held (if any) and sets keyHandle to 0.
    void CloseKey();
    // Wipes and frees the password copy.
    void ClearPassword();

    uint32_t passwordPolicy = kPasswordRulesDialogBase; // first setting of the rules
    IVQCA* cryptoService = nullptr;                     // one reference held
    uint32_t proposeUserName = 0;     // no login given: propose the effective user's name
    uint32_t singleSignOn = 0;        // keep a copy of the password for the wizard
    uint32_t hideLogin = 0;           // hide the login label and field
    CountedString login = nullptr;    // in: preset; out: the login of the key (owned)
    KEY_HANDLE keyHandle = 0;         // out: the key made (0 when none)
    CountedString password = nullptr; // out with singleSignOn; wiped before it is freed
    uint32_t secureKeyboard = 0;      // never set on this platform
    uint32_t validating = 0;          // 1 while validatePage runs
    uint32_t done = 0;                // 1 when keyHandle comes from the current input
    uint32_t complete = 0;            // isComplete
};

enum : uint32_t {
    kWPgNewPwdTitle = 393465,
    kWPgNewPwdSubtitle = 393466,
    kWPgNewPwdLoginLabel = 393467,
    kWPgNewPwdPassword1Label = 393468,
    kWPgNewPwdPassword2Label = 393469,
    kWPgNewPwdNoLoginCaption = 393470,
    kWPgNewPwdNoLoginText = 393471,
    kWPgPasswordPlaceholder = 393545,
};
enum : int {
    kResFormWPgNewPwd = 133,
};

class CWPgNewPwdImpl
    : public CVQWizardPageTpl<CVQUI_WPG_NewPwd_Datas, kWPgNewPwdTitle, kWPgNewPwdSubtitle>,
      public virtual CVQInternalComRootTpl<CWPgNewPwdImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgNewPwdImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;

private slots:
    void _on_LE_textEdited();

private:
    // 1 the page is left, 0 it stays; a failure status ends the wizard.
    HRESULT Validate();
};

HRESULT CreateNewPwdPage(iVQWizPage** page);
