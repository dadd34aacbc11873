// The rescue-password page of the rescue wizard (page 216): the user types
// the rescue password the helpdesk dictates; a control number from 1 to 99
// computed over what was typed lets both sides check it before it is used.
// Next opens the rescued access file's key through its rescue access.
//
// Its data record (the same layout serves the one-time-access page) holds
// the crypto service and the rescued file, which the wizard hands in, and
// the two keys the page opens: the key made from the rescue password and the
// key of the rescued file. Whatever key is still in the record when the
// record dies is closed through the crypto service: the wizard takes out,
// and clears, only the keys it hands to its caller.
//
// Wrong rescue passwords count against PasswordsAttempts (PasswordTries.h).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/PersonalAccessFile.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/PasswordTries.h"
#include "wizards/WizardTpl.h"

class CVQUI_WPG_Sos_EnterPwd_Datas {
public:
    CVQUI_WPG_Sos_EnterPwd_Datas() = default;
    virtual ~CVQUI_WPG_Sos_EnterPwd_Datas();
    CVQUI_WPG_Sos_EnterPwd_Datas(const CVQUI_WPG_Sos_EnterPwd_Datas&) = delete;
    CVQUI_WPG_Sos_EnterPwd_Datas& operator=(const CVQUI_WPG_Sos_EnterPwd_Datas&) = delete;

    // Releases the two interfaces held, then holds these (references added;
    // either may be null). Keys already opened stay.
    void SetObjects(IVQCA* cryptoService, iVQUserAccessFile* file);
    // Closes both keys through the crypto service and clears them.
    void CloseKeys();

    IVQCA* service = nullptr;                    // reference held
    iVQUserAccessFile* userAccessFile = nullptr; // reference held
    KEY_HANDLE rescueKey = 0;                    // the key made from the rescue password
    KEY_HANDLE accessFileKey = 0; // the rescued file's key, opened with the rescue access
    GUID accessId{};              // the id of the rescue access
};

enum : uint32_t {
    kWPgSosEnterPwdTitle = 393575,
    kWPgSosEnterPwdSubtitle = 393576,
    kWPgSosEnterPwdInvite = 393577,
    kWPgSosEnterPwdControlInvite = 393578,
    kWPgSosEnterPwdControlGroup = 393579,
    kWPgSosControlNumberText = 393580, // the control number as its argument
    kWPgSosEnterPwdWrongCaption = 393582,
    kWPgSosEnterPwdWrongText = 393583,
    kWPgSosEnterPwdFailedCaption = 393584,
    kWPgSosEnterPwdFailedText = 393585,
};
enum : int {
    kResFormWPgSosEnterPwd = 145,
    kResImageSosBullet = 184,
};

class CWPgSosEnterPwd : public CVQWizardPageTpl<CVQUI_WPG_Sos_EnterPwd_Datas, kWPgSosEnterPwdTitle,
                                                kWPgSosEnterPwdSubtitle>,
                        public virtual CVQInternalComRootTpl<CWPgSosEnterPwd> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgSosEnterPwd)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    HRESULT BuildPage() override;
    bool validatePage() override;
    bool isComplete() const override;

public slots:
    void _on_pwdLE_textChanged(const QString& text);

private:
    int m_validated = 0;
    int m_validating = 0;
    CWizPasswordTries m_tries;
};

HRESULT CreateSosEnterPwdPage(iVQWizPage** page);
