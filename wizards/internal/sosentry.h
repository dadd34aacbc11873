// What the rescue-password and the one-time-access pages share: the typed
// text as a buffer wiped on every path, the control number shown beside it,
// the reaction to a change of the text, the objects a rescue unlock works on,
// and the report of a failed one.
#pragma once
#ifndef VYN_INTERNAL_WIZARDS
#error "this header is internal to vyn_wizards"
#endif

#include <QLineEdit>
#include <QString>
#include <QWizardPage>

#include <cstdint>
#include <vector>

#include "access/accessfile.h"
#include "access/enckey.h"
#include "access/wrappings.h"
#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/PasswordTries.h"
#include "wizards/WPgSosEnterPwd.h"

namespace sosentry {

// A text typed in an edit, as a NUL-terminated wide buffer zeroed when dropped.
class TypedText {
public:
    explicit TypedText(const QString& text);
    ~TypedText();
    TypedText(const TypedText&) = delete;
    TypedText& operator=(const TypedText&) = delete;
    const WCHAR* c_str() const { return m_chars.data(); }
    uint32_t ByteLength() const {
        return static_cast<uint32_t>((m_chars.size() - 1) * sizeof(WCHAR));
    }

private:
    std::vector<WCHAR> m_chars;
};

// The control number of the text (0 for an empty one) in "ctlValueLbl".
void ShowControlNumber(QWizardPage* page, const QString& text);

// The text of the response edit changed: the edit turns red; unless the
// page is validating, keys opened by an earlier validation are closed, the
// control number follows the text and completeChanged is emitted by the
// caller (returns true when it should).
bool OnTextChanged(QLineEdit* edit, const QString& text, int validating, int* validated,
                   CVQUI_WPG_Sos_EnterPwd_Datas* record, QWizardPage* page);

// A copy of the rescued file with its wrappings and key object.
struct UnlockObjects {
    ComRef<iAccessFile> copy;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> key;
};
HRESULT GetUnlockObjects(iVQUserAccessFile* file, UnlockObjects* objects);

// A failed unlock: a wrong text is counted and, within PasswordsAttempts,
// shown with the page's wrong-text box (S_OK: stay on the page); the try
// after the limit returns E_VQ_PASSWORD_LIMIT for the page to end the wizard
// with. Any other failure shows the page's general box (S_OK).
HRESULT ReportFailure(QWizardPage* page, HRESULT status, CWizPasswordTries* tries,
                      uint32_t wrongText, uint32_t wrongCaption, uint32_t failedCaption,
                      uint32_t failedText);

} // namespace sosentry
