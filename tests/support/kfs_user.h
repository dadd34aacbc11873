// The scripted form of how the container layer asks the user, with scripted
// personal-access entries (container/kfsuser.h): the container-open prompt,
// message boxes, status boxes, file choices, the wait dialog, the personal
// access of new containers and the password-quality rating. While one lives
// its entries are the registered ones (the tables it replaced come back when
// it goes); it records every call and answers from its script. Tests that
// start the whole system hand its tables to the start-up module
// (tests/support/startup.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "container/kfsuser.h"

namespace vyntest {

class ScriptedKfsUser {
public:
    ScriptedKfsUser();
    ~ScriptedKfsUser();
    ScriptedKfsUser(const ScriptedKfsUser&) = delete;
    ScriptedKfsUser& operator=(const ScriptedKfsUser&) = delete;

    // The default step that gives a new container key its value and its
    // accesses: a fresh key through the service and one password access
    // labelled "alice" with made-up values (all a control file needs).
    static HRESULT GenerateKeyAndTestAccess(IVQCA* service, iEncryptionKey* key,
                                            iCtlWrappings* wrappings);
    // A step that gives the new key a fresh value and one real password
    // access, opened by that login and password.
    static std::function<HRESULT(IVQCA*, iEncryptionKey*, iCtlWrappings*)>
    GenerateKeyWithPassword(const std::wstring& login, const std::wstring& password);

    // Its entries, for the start-up module; they answer from the newest
    // stand-in alive (Current), so none must be called while none lives.
    static const KfsUserInteraction& Interaction();
    static const KfsPersonalServices& Personal();
    static ScriptedKfsUser* Current();

    // ---- Message boxes (over a message window or an application window) ----
    struct Box {
        std::wstring text, caption;
        unsigned type;
        HWND parent;
        QObject* window;
    };
    std::deque<int> answers; // answered in order; 0 (closed) once empty
    std::vector<Box> boxes;

    // ---- Status boxes ----
    struct StatusBox {
        HRESULT code;
        QObject* window;
        uint32_t captionId, textId;
    };
    std::vector<StatusBox> statusBoxes;

    // ---- File choices ----
    struct Choice {
        uint32_t kind;
        std::wstring caption, proposedName, defaultFolder, memoryKey;
        std::vector<std::wstring> filters;
        QObject* window;
    };
    std::deque<std::wstring> chosenPaths; // answered in order; a cancel once empty
    std::vector<Choice> choices;

    // ---- The wait dialog: every visibility asked for, in order ----
    std::vector<bool> waitDialog;

    // ---- The container-open prompt ----
    struct Prompt {
        std::wstring title, name, thirdLine, secondLine;
        BOOL constantTitle = FALSE;
        bool initialised = false;
        uint32_t options = 0, accessCount = 0, timeoutMs = 0;
        bool ran = false;
    };
    HRESULT createPromptResult = S_OK;
    HRESULT promptResult = static_cast<HRESULT>(0x800704C7); // cancelled
    GUID promptAccess = {};
    KEY_HANDLE promptKey = 0;
    std::vector<Prompt> prompts; // one per prompt made
    uint32_t openWndFlags = 0x5;

    // ---- The personal access ----
    HRESULT createPersonalResult = S_OK;
    HRESULT loadResult = S_OK;
    bool ready = true;
    HRESULT acquireResult = S_OK;
    int acquireCalls = 0;
    std::function<HRESULT(IVQCA*, iEncryptionKey*, iCtlWrappings*)> addWrappings =
        GenerateKeyAndTestAccess;
    int addWrappingsCalls = 0;
    uint32_t mandatorySettingSeen = 0;
    // The mandatory accesses (none are added; the answer is scripted).
    HRESULT mandatoryResult = S_OK;
    uint32_t mandatoryListSeen = 0;
    // "personal" and "mandatory", in the order the engine asked for them.
    std::vector<std::string> creationSteps;
    bool promptGivenToPersonal = false;

    // ---- Password quality ----
    bool policyAvailable = true;
    uint32_t passwordLevel = kPasswordStrong;
    std::vector<std::wstring> ratedPasswords;
    uint32_t policyBaseSeen = 0;

private:
    ScriptedKfsUser* previous_;
    KfsUserInteraction previousInteraction_ = {};
    KfsPersonalServices previousPersonal_ = {};
};

} // namespace vyntest
