// The one-time-access page of the rescue wizard (page 215): each time the
// page is entered it draws a ticket of six random bytes and shows it for the
// user to read to the helpdesk; the helpdesk answers with a one-time response
// (Base64 text) made for that ticket and the rescued file. Next deciphers the
// response into the rescue password and opens the rescued file's key with it
// through the rescue access, so the rescue password never reaches the user.
//
// The record has the layout of the rescue-password page's; wrong responses
// (a text that is not Base64 included) count against PasswordsAttempts.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/PasswordTries.h"
#include "wizards/WPgSosEnterPwd.h"
#include "wizards/WizardTpl.h"

class CVQUI_WPG_Ota_EnterPwd_Datas : public CVQUI_WPG_Sos_EnterPwd_Datas {};

enum : uint32_t {
    kWPgOtaEnterPwdTitle = 393586,
    kWPgOtaEnterPwdSubtitle = 393587,
    kWPgOtaInviteTicket = 393588,
    kWPgOtaInviteResponse = 393589,
    kWPgOtaControlInvite = 393590,
    kWPgOtaControlGroup = 393591,
    kWPgOtaWrongCaption = 393594,
    kWPgOtaWrongText = 393595,
    kWPgOtaFailedCaption = 393596,
    kWPgOtaFailedText = 393597,
};
enum : int {
    kResFormWPgOtaEnterPwd = 144,
};

// The ticket as the page shows it: each byte's two upper-case hexadecimal
// digits, each followed by a blank, and "- " after the 2nd, 4th, ... byte
// but the last (six bytes: 28 characters).
QString FormatOtaTicketText(const uint8_t* bytes, uint32_t length);

class CWPgOtaEnterPwd : public CVQWizardPageTpl<CVQUI_WPG_Ota_EnterPwd_Datas, kWPgOtaEnterPwdTitle,
                                                kWPgOtaEnterPwdSubtitle>,
                        public virtual CVQInternalComRootTpl<CWPgOtaEnterPwd> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgOtaEnterPwd)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    ~CWPgOtaEnterPwd() override;

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;

public slots:
    void _on_pwdLE_textChanged(const QString& text);

private:
    int m_validated = 0;
    int m_validating = 0;
    CountedString m_ticket = nullptr; // wiped when replaced or dropped
    CWizPasswordTries m_tries;
};

HRESULT CreateOtaEnterPwdPage(iVQWizPage** page);
