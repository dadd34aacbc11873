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

// The boxes a failed unlock shows (see ReportFailure).
struct FailureTexts {
    uint32_t wrongText;
    uint32_t wrongCaption;
    uint32_t failedCaption;
    uint32_t failedText;
};

// Ends a page's unlock that gave status. Success: the record keeps the
// rescued file's key, `unlocked` is told, *validated becomes 1 and true is
// returned. Failure: the edit takes the focus and the failure is reported,
// the wizard ending past the tries limit (false). Either way the key object
// then lets go of its handle.
template <class Page>
bool FinishUnlock(Page* page, HRESULT status, QLineEdit* edit, const UnlockObjects& objects,
                  CVQUI_WPG_Sos_EnterPwd_Datas* record, HRESULT (*unlocked)(), int* validated,
                  CWizPasswordTries* tries, const FailureTexts& texts) {
    bool accepted = false;
    if (SUCCEEDED(status)) {
        record->accessFileKey = objects.key->DetachKeyHandle();
        unlocked();
        *validated = 1;
        accepted = true;
    } else {
        edit->setFocus();
        const HRESULT end = ReportFailure(page, status, tries, texts.wrongText, texts.wrongCaption,
                                          texts.failedCaption, texts.failedText);
        if (FAILED(end))
            page->EndWizard(end);
    }
    if (objects.key)
        objects.key->ReleaseKeyHandle(record->service);
    return accepted;
}

// Holds the crypto service and access file in *service and *file (references
// added; either may be null), releasing the ones held before.
void HoldObjects(IVQCA* cryptoService, iVQUserAccessFile* accessFile, IVQCA** service,
                 iVQUserAccessFile** file);

} // namespace sosentry
