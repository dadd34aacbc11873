// What the container's access-control part needs from the layers above the
// engine: the user's personal access (for the accesses of a new container and
// the password-quality rules) and the GUI-thread dialogs (the container-open
// prompt and message boxes). Those layers register their services here at
// start-up; the engine calls them only through this table.
//
// Without a registered service the engine does without the user: no prompt is
// shown (E_NOTIMPL where one is needed), a message box counts as not answered
// (so an integrity question is refused), and no container can be created.
#pragma once

#include <cstdint>

#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/messages.h"
#include "runtime/types.h"

// The container-open prompt: lists the accesses that can open a container and
// lets the user present a password, key file or token for one of them. It
// runs on the GUI thread while the caller waits.
struct iKfsOpenPrompt : public virtual IUnknown {
    // The crypto service through which the prompt finds and unlocks keys.
    virtual HRESULT Initialize(IVQCA* service, const void* presentation) = 0;
    virtual HRESULT SetTexts(const WCHAR* title, const WCHAR* name, const WCHAR* thirdLine,
                             const WCHAR* secondLine, BOOL constantTitle) = 0;
    // Shows the prompt; on success hands out the 16-byte id of the access the
    // user opened and a crypto-service key handle for it (the caller's).
    // A cancel or the time-out is a failure.
    virtual HRESULT Run(uint32_t options, const VQCA_AccessInfo* accesses, uint32_t count,
                        uint32_t timeoutMs, GUID* accessId, KEY_HANDLE* key) = 0;
};

// The user's personal access as a new container needs it.
struct iKfsPersonalAccess : public virtual IUnknown {
    virtual HRESULT Load() = 0;
    // 0 until the personal access is at hand (then Acquire asks for it).
    virtual BOOL IsReady() = 0;
    virtual HRESULT Acquire(IVQCA* service, uint32_t options, iKfsOpenPrompt* prompt,
                            HWND parent) = 0;
    // Gives the new container key its value (a key with a handle in the
    // service) and adds the personal access's own wrapping of the key. The
    // mandatory accesses are added afterwards, once, by the engine
    // (KfsUserServices::AddMandatoryMembers).
    virtual HRESULT AddAccessWrappings(IVQCA* service, iEncryptionKey* key,
                                       iCtlWrappings* wrappings, uint32_t options,
                                       iKfsOpenPrompt* prompt, HWND parent,
                                       uint32_t mandatorySettingIndex) = 0;
};

// The password-quality rules of a group of settings; opaque to the engine.
struct KfsPasswordPolicy;

// Password strength levels.
constexpr uint32_t kPasswordWeak = 1;
constexpr uint32_t kPasswordMedium = 2;
constexpr uint32_t kPasswordStrong = 3;

// Message-box type words and answers (buttons in bits 0-3, icon in bits 4-7).
constexpr unsigned kKfsBoxOkWarning = 48;    // OK, warning icon
constexpr unsigned kKfsBoxOkError = 16;      // OK, error icon
constexpr unsigned kKfsBoxYesNoWarning = 52; // Yes and No, warning icon
constexpr int kKfsAnswerOk = 1;
constexpr int kKfsAnswerYes = 6;
constexpr int kKfsAnswerNo = 7;

struct KfsUserServices {
    // A new container-open prompt with one reference.
    HRESULT (*CreateOpenWnd)(iKfsOpenPrompt** prompt);
    // The prompt's option bits from policy (argument 1).
    uint32_t (*GetOpenWndFlags)(uint32_t which);
    // Shows a box on the GUI thread and waits: the button pressed (1 OK, 6 Yes,
    // 7 No), 0 when the box was closed otherwise, or a failure status (no
    // parent window: E_INVALIDARG).
    int (*MessageBoxThreadSafe)(HWND parent, const WCHAR* text, const WCHAR* caption,
                                unsigned type);
    // The user's personal access key object, with one reference.
    HRESULT (*CreatePAK)(iKfsPersonalAccess** access);
    // Adds to the wrappings the accesses that the setting's policy list makes
    // mandatory (reserved: 0); a failure stops the creation of a control file.
    HRESULT (*AddMandatoryMembers)
    (IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key, uint32_t settingIndex,
     uint32_t reserved);
    // The password-quality record of the settings from baseSetting on; null on failure.
    KfsPasswordPolicy* (*ReadPasswordPolicy)(uint32_t baseSetting, uint32_t reserved);
    void (*FreePasswordPolicy)(KfsPasswordPolicy* policy);
    // kPasswordWeak, kPasswordMedium or kPasswordStrong.
    HRESULT(*RatePasswordStrength)
    (const WCHAR* password, uint32_t length, const KfsPasswordPolicy* policy, uint32_t* level);
};

// Copies the table (null entries stay unset); null removes it. Not locked:
// set at start-up, before containers are opened, and by tests between them.
void SetKfsUserServices(const KfsUserServices* services);
// The registered table, or null.
const KfsUserServices* GetKfsUserServices();
