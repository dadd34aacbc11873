// A scripted stand-in for what the container engine asks of the user's
// personal access and of the GUI-thread dialogs (container/kfsuser.h): the
// container-open prompt, message boxes, the personal access of new containers
// and the password-quality rating. While one lives it is the registered
// table (the one it replaced comes back when it goes); it records every call
// and answers from its script.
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

    // ---- Message boxes ----
    struct Box {
        std::wstring text, caption;
        unsigned type;
        HWND parent;
    };
    std::deque<int> answers; // answered in order; 0 (closed) once empty
    std::vector<Box> boxes;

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
    KfsUserServices previousServices_ = {};
    bool hadServices_ = false;
};

} // namespace vyntest
