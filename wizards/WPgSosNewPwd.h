// The new-password page of the rescue wizard (page 217): once the rescue
// access has opened the rescued file's key, a user whose own access in the
// file is a password chooses a new one; Next replaces his access in the file
// by a password access made with the new password and writes the file. From
// then on the file opens with the new password, whether or not the user
// finishes the wizard.
//
// Its record receives the crypto service, the rescued file and that file's
// opened key (which stays the rescue page's record's), and gives back the
// key made from the new password and the id of the user's access. A new key
// still in the record when the record dies is closed: the wizard takes out,
// and clears, only what it hands to its caller.
//
// Single sign-on (UseWindowsSsoLogin) cannot take a typed password here: the
// page then ends the wizard with E_NOTIMPL before anything is written.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/PersonalAccessFile.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

class CVQUI_WPG_Sos_NewPwd_Datas {
public:
    CVQUI_WPG_Sos_NewPwd_Datas() = default;
    virtual ~CVQUI_WPG_Sos_NewPwd_Datas();
    CVQUI_WPG_Sos_NewPwd_Datas(const CVQUI_WPG_Sos_NewPwd_Datas&) = delete;
    CVQUI_WPG_Sos_NewPwd_Datas& operator=(const CVQUI_WPG_Sos_NewPwd_Datas&) = delete;

    // Releases the two interfaces held, then holds these (references added).
    void SetObjects(IVQCA* cryptoService, iVQUserAccessFile* file);

    IVQCA* service = nullptr;                    // reference held
    iVQUserAccessFile* userAccessFile = nullptr; // reference held
    KEY_HANDLE accessFileKey = 0;                // in: the rescued file's key (not owned)
    KEY_HANDLE newKey = 0;                       // out: the key made from the new password
    GUID accessId{};                             // out: the id of the user's access in the file
};

enum : uint32_t {
    kWPgSosNewPwdTitle = 393571,
    kWPgSosNewPwdSubtitle = 393572,
    kWPgSosNewPwdLabel1 = 393573,
    kWPgSosNewPwdLabel2 = 393574,
    kWPgSosNewPwdPolicyBase = 84, // the first of the general password-rule settings
};
enum : int {
    kResFormWPgSosNewPwd = 146,
    kResImageNewPwd = 174,
};

class CWPgSosNewPwd : public CVQWizardPageTpl<CVQUI_WPG_Sos_NewPwd_Datas, kWPgSosNewPwdTitle,
                                              kWPgSosNewPwdSubtitle>,
                      public virtual CVQInternalComRootTpl<CWPgSosNewPwd> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgSosNewPwd)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    ~CWPgSosNewPwd() override;

    HRESULT BuildPage() override;
    bool validatePage() override;
    bool isComplete() const override;

public slots:
    void _on_PasswordLE_textEdited();

private:
    HRESULT ReplaceAccess();

    int m_secureKeyboard = 0;
    int m_validating = 0;
    int m_done = 0;
    int m_singleSignOn = 0;
};

HRESULT CreateSosNewPwdPage(iVQWizPage** page);
