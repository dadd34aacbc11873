// How the container layer asks the user, and what it needs of the user's
// personal access. Two tables, each filled by the layer that owns its entries:
//
// - KfsUserInteraction: the container-open prompt (asking for an access),
//   message boxes (the integrity question among them), the choice of a file to
//   open or of a path to save to (confirming an overwrite), the error box for a
//   status and the wait dialog. The widgets library registers the GUI form;
//   tests and headless tools register a scripted form.
// - KfsPersonalServices: the personal access of new containers and the
//   password-quality rules, filled by the personal-access layer.
//
// Registering copies only the entries a caller gives (non-null), so layers
// fill their own entries without wiping those another layer set. The start-up
// module registers every entry and refuses to start while one is missing.
//
// Where an entry is missing anyway the container layer does without the user:
// no prompt is shown (E_NOTIMPL where one is needed), a message box counts as
// not answered (so an integrity question is refused), no file is chosen
// (E_NOTIMPL), and no container can be created.
#pragma once

#include <cstdint>

#include "access/enckey.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/messages.h"
#include "runtime/types.h"

// What a prompt's Initialize may be given as its presentation: its text table
// (46 message text ids) and its header image (a resource id).
struct OpenPromptPresentation {
    const unsigned* textIds;
    unsigned count;
    unsigned headerImage;
};

// The prompt's default text table (46 ids).
extern const unsigned OpenPromptDefaultTexts[46];

// The container-open prompt: lists the accesses that can open a container and
// lets the user present a password, key file or token for one of them. It
// runs on the GUI thread while the caller waits.
struct iKfsOpenPrompt : public virtual IUnknown {
    // The crypto service through which the prompt finds and unlocks keys, and
    // the prompt's texts and header (an OpenPromptPresentation; null gives
    // the default texts under the container engine's header).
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
    // (KfsPersonalServices::AddMandatoryMembers).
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

class QObject;

// The kinds of KfsUserInteraction::ChooseFile.
constexpr uint32_t kKfsChooseOpen = 0; // an existing file to open
constexpr uint32_t kKfsChooseSave = 1; // a path to save to; an existing file only when confirmed

struct KfsUserInteraction {
    // ---- Asking for an access ----
    // A new container-open prompt with one reference.
    HRESULT (*CreateOpenWnd)(iKfsOpenPrompt** prompt);
    // The prompt's option bits from policy (argument 1).
    uint32_t (*GetOpenWndFlags)(uint32_t which);

    // ---- Message boxes ----
    // The engine's box (the integrity question, the key-length warning) over
    // a message window, from any thread; the caller waits. The button pressed
    // (1 OK, 6 Yes, 7 No), 0 when the box was closed otherwise, or a failure
    // status.
    int (*MessageBoxThreadSafe)(HWND parent, const WCHAR* text, const WCHAR* caption,
                                unsigned type);
    // The same over a window of the application (a QWidget; null: none).
    int (*MessageBoxForWindow)(QObject* parent, const WCHAR* text, const WCHAR* caption,
                               unsigned type);
    // The standard error box for a status: the caption and text by catalogue
    // id, the status's description after the text. Nothing is shown for a
    // cancel. 0 after the box, or the failure that kept it from being built.
    HRESULT (*ShowStatusMessage)
    (HRESULT code, QObject* parent, uint32_t captionId, uint32_t textId);

    // ---- Choosing a file ----
    // Lets the user choose a file to open or a path to save to (kKfsChooseOpen,
    // kKfsChooseSave). filters: count filter texts ("Name (*.x)"); proposedName
    // and defaultFolder may be null; memoryKey names where the folder last used
    // is remembered (null: the product key). On success *path is a new heap
    // string; a cancel is E_CANCEL (0x800704C7) with no path.
    HRESULT (*ChooseFile)
    (QObject* parent, uint32_t kind, const WCHAR* caption, const WCHAR* const* filters,
     uint32_t filterCount, const WCHAR* proposedName, const WCHAR* defaultFolder,
     const WCHAR* memoryKey, WCHAR** path);

    // ---- The wait dialog ----
    // Shows or hides the process-wide wait dialog (hidden before a box that
    // reports a failure).
    void (*SetWaitDialogVisible)(BOOL visible);
};

struct KfsPersonalServices {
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

// Copy the non-null entries into the registered table; entries already set
// by another layer stay. Not locked: filled at start-up, before containers
// are opened, and by tests between them.
void RegisterKfsUserInteraction(const KfsUserInteraction* entries);
void RegisterKfsPersonalServices(const KfsPersonalServices* entries);
// Empty a table (the end of the process, or a test putting its own form in).
void ClearKfsUserInteraction();
void ClearKfsPersonalServices();
// The registered tables; never null, entries null while unset.
const KfsUserInteraction* GetKfsUserInteraction();
const KfsPersonalServices* GetKfsPersonalServices();
