#include "tests/support/kfs_user.h"

#include <cwchar>

#include "access/accessops.h"
#include "access/wrapping.h"
#include "runtime/strings.h"

namespace vyntest {
namespace {

ScriptedKfsUser* g_current = nullptr;

// A null text is recorded as an empty string, so a record does not tell null from empty.
std::wstring Str(const WCHAR* text) {
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// Reference counting shared by the two stand-in objects.
template <class Interface> class Counted : public virtual Interface {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        if (out != nullptr)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override {
        const uint32_t left = --count_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Starts at 1: a factory hands out a new object with the caller's reference already counted,
    // and the Release that brings the count to 0 deletes it.
    uint32_t count_ = 1;
};

class Prompt : public Counted<iKfsOpenPrompt> {
public:
    explicit Prompt(size_t index) : index_(index) {}
    // Looks its record up by index in the current holder's prompts on every call, so it writes to
    // whichever holder is current at the time of the call.
    ScriptedKfsUser::Prompt& record() { return g_current->prompts[index_]; }
    HRESULT Initialize(IVQCA* service, const void*) override {
        if (service == nullptr)
            return E_INVALIDARG;
        record().initialised = true;
        return S_OK;
    }
    HRESULT SetTexts(const WCHAR* title, const WCHAR* name, const WCHAR* thirdLine,
                     const WCHAR* secondLine, BOOL constantTitle) override {
        ScriptedKfsUser::Prompt& r = record();
        r.title = Str(title);
        r.name = Str(name);
        r.thirdLine = Str(thirdLine);
        r.secondLine = Str(secondLine);
        r.constantTitle = constantTitle;
        return S_OK;
    }
    HRESULT Run(uint32_t options, const VQCA_AccessInfo*, uint32_t count, uint32_t timeoutMs,
                GUID* accessId, KEY_HANDLE* key) override {
        ScriptedKfsUser::Prompt& r = record();
        r.ran = true;
        r.options = options;
        r.accessCount = count;
        r.timeoutMs = timeoutMs;
        // The call is recorded before the scripted result is applied: on a failing promptResult
        // the outputs stay untouched, on any success code they receive promptAccess and promptKey.
        if (FAILED(g_current->promptResult))
            return g_current->promptResult;
        *accessId = g_current->promptAccess;
        *key = g_current->promptKey;
        return g_current->promptResult;
    }

private:
    size_t index_;
};

class Personal : public Counted<iKfsPersonalAccess> {
public:
    HRESULT Load() override { return g_current->loadResult; }
    BOOL IsReady() override { return g_current->ready ? TRUE : FALSE; }
    HRESULT Acquire(IVQCA*, uint32_t, iKfsOpenPrompt* prompt, HWND) override {
        // Counted before the check, so calls rejected for a null prompt are counted too.
        ++g_current->acquireCalls;
        if (prompt == nullptr)
            return E_INVALIDARG;
        return g_current->acquireResult;
    }
    HRESULT AddAccessWrappings(IVQCA* service, iEncryptionKey* key, iCtlWrappings* wrappings,
                               uint32_t, iKfsOpenPrompt* prompt, HWND,
                               uint32_t mandatorySettingIndex) override {
        ++g_current->addWrappingsCalls;
        // creationSteps is shared with AddMandatoryMembers, so a test can see whether the personal
        // wrappings came before or after the mandatory members.
        g_current->creationSteps.push_back("personal");
        g_current->mandatorySettingSeen = mandatorySettingIndex;
        g_current->promptGivenToPersonal = prompt != nullptr;
        return g_current->addWrappings(service, key, wrappings);
    }
};

HRESULT AddMandatoryMembers(IVQCA*, iCtlWrappings*, iEncryptionKey*, uint32_t settingIndex,
                            uint32_t) {
    g_current->creationSteps.push_back("mandatory");
    g_current->mandatoryListSeen = settingIndex;
    return g_current->mandatoryResult;
}

// The policy handed out is only this box holding the base, cast to the opaque KfsPasswordPolicy;
// FreePasswordPolicy casts it back, so only policies from ReadPasswordPolicy may be given to it.
struct Policy {
    uint32_t base;
};

// Each prompt appends a fresh record and is given its index, so prompts[0] belongs to the first
// prompt made; on a scripted failure no record is added and *prompt stays null.
HRESULT CreateOpenWnd(iKfsOpenPrompt** prompt) {
    *prompt = nullptr;
    if (FAILED(g_current->createPromptResult))
        return g_current->createPromptResult;
    g_current->prompts.emplace_back();
    *prompt = new Prompt(g_current->prompts.size() - 1);
    return S_OK;
}

uint32_t GetOpenWndFlags(uint32_t) {
    return g_current->openWndFlags;
}

// Scripted answers are used in order; once they run out, every box answers 0.
int Answer() {
    if (g_current->answers.empty())
        return 0;
    const int answer = g_current->answers.front();
    g_current->answers.pop_front();
    return answer;
}

int MessageBoxThreadSafe(HWND parent, const WCHAR* text, const WCHAR* caption, unsigned type) {
    g_current->boxes.push_back({Str(text), Str(caption), type, parent, nullptr});
    return Answer();
}

int MessageBoxForWindow(QObject* window, const WCHAR* text, const WCHAR* caption, unsigned type) {
    g_current->boxes.push_back({Str(text), Str(caption), type, nullptr, window});
    return Answer();
}

HRESULT ShowStatusMessage(HRESULT code, QObject* window, uint32_t captionId, uint32_t textId) {
    if (code == static_cast<HRESULT>(0x800704C7))
        return 1; // a cancel shows nothing, as in the GUI form
    g_current->statusBoxes.push_back({code, window, captionId, textId});
    return 0;
}

HRESULT ChooseFile(QObject* window, uint32_t kind, const WCHAR* caption,
                   const WCHAR* const* filters, uint32_t filterCount, const WCHAR* proposedName,
                   const WCHAR* defaultFolder, const WCHAR* memoryKey, WCHAR** path) {
    // Rejected arguments leave no record, and *path is cleared only after the null check.
    if (caption == nullptr || filters == nullptr || path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    ScriptedKfsUser::Choice choice{
        kind, Str(caption), Str(proposedName), Str(defaultFolder), Str(memoryKey), {}, window};
    for (uint32_t i = 0; i < filterCount; ++i)
        choice.filters.push_back(Str(filters[i]));
    g_current->choices.push_back(choice);
    // With no scripted path the choice is still recorded and the call returns the same status
    // ShowStatusMessage treats as a cancel; otherwise the first scripted path is used up and
    // duplicated for the caller.
    if (g_current->chosenPaths.empty())
        return static_cast<HRESULT>(0x800704C7);
    const std::wstring chosen = g_current->chosenPaths.front();
    g_current->chosenPaths.pop_front();
    return WideStrDup(chosen.c_str(), path);
}

void SetWaitDialogVisible(BOOL visible) {
    g_current->waitDialog.push_back(visible != FALSE);
}

// As with CreateOpenWnd, a scripted failure leaves *access null; each success hands out a new
// object holding one reference.
HRESULT CreatePAK(iKfsPersonalAccess** access) {
    *access = nullptr;
    if (FAILED(g_current->createPersonalResult))
        return g_current->createPersonalResult;
    *access = new Personal;
    return S_OK;
}

KfsPasswordPolicy* ReadPasswordPolicy(uint32_t base, uint32_t) {
    // Without an available policy nothing is recorded and null is returned, so policyBaseSeen
    // keeps its previous value.
    if (!g_current->policyAvailable)
        return nullptr;
    g_current->policyBaseSeen = base;
    return reinterpret_cast<KfsPasswordPolicy*>(new Policy{base});
}

void FreePasswordPolicy(KfsPasswordPolicy* policy) {
    delete reinterpret_cast<Policy*>(policy);
}

HRESULT RatePasswordStrength(const WCHAR* password, uint32_t length, const KfsPasswordPolicy*,
                             uint32_t* level) {
    g_current->ratedPasswords.emplace_back(password, length);
    *level = g_current->passwordLevel;
    return S_OK;
}

} // namespace

const KfsUserInteraction& ScriptedKfsUser::Interaction() {
    // Built once and shared by every holder; aggregate initialisation fills the members in order,
    // so this list has to follow KfsUserInteraction's member order.
    static const KfsUserInteraction entries = {
        CreateOpenWnd,     GetOpenWndFlags, MessageBoxThreadSafe, MessageBoxForWindow,
        ShowStatusMessage, ChooseFile,      SetWaitDialogVisible,
    };
    return entries;
}

const KfsPersonalServices& ScriptedKfsUser::Personal() {
    static const KfsPersonalServices entries = {
        CreatePAK,
        AddMandatoryMembers,
        ReadPasswordPolicy,
        FreePasswordPolicy,
        RatePasswordStrength,
    };
    return entries;
}

ScriptedKfsUser* ScriptedKfsUser::Current() {
    return g_current;
}

// The tables registered so far are copied by value and the destructor registers the copies back,
// so holders have to end in the reverse order of their creation for g_current and the tables to
// return to what they were.
ScriptedKfsUser::ScriptedKfsUser()
    : previous_(g_current), previousInteraction_(*GetKfsUserInteraction()),
      previousPersonal_(*GetKfsPersonalServices()) {
    g_current = this;
    ClearKfsUserInteraction();
    ClearKfsPersonalServices();
    RegisterKfsUserInteraction(&Interaction());
    RegisterKfsPersonalServices(&Personal());
}

ScriptedKfsUser::~ScriptedKfsUser() {
    ClearKfsUserInteraction();
    ClearKfsPersonalServices();
    RegisterKfsUserInteraction(&previousInteraction_);
    RegisterKfsPersonalServices(&previousPersonal_);
    g_current = previous_;
}

std::function<HRESULT(IVQCA*, iEncryptionKey*, iCtlWrappings*)>
ScriptedKfsUser::GenerateKeyWithPassword(const std::wstring& login, const std::wstring& password) {
    // login and password are captured by value, so the returned function stays usable after the
    // caller's strings are gone.
    return [login, password](IVQCA* service, iEncryptionKey* key, iCtlWrappings* wrappings) {
        if (key == nullptr || wrappings == nullptr)
            return E_INVALIDARG;
        key->SetId(nullptr);
        HRESULT hr = key->Generate(service, TRUE);
        if (SUCCEEDED(hr))
            hr = AddPasswordAccess(service, wrappings, key, login.c_str(), 0, password.c_str(),
                                   nullptr, 0, nullptr);
        return hr;
    };
}

HRESULT ScriptedKfsUser::GenerateKeyAndTestAccess(IVQCA* service, iEncryptionKey* key,
                                                  iCtlWrappings* wrappings) {
    if (key == nullptr || wrappings == nullptr)
        return E_INVALIDARG;
    key->SetId(nullptr); // the service gives the new key its id
    HRESULT hr = key->Generate(service, TRUE);
    if (FAILED(hr))
        return hr;
    iCtlWrappingPwd* pwd = nullptr;
    hr = CreateWrappingPwd(&pwd);
    if (FAILED(hr))
        return hr;
    PwdWrappingInfo info = {};
    info.label = CountedStringDup(L"alice");
    info.id.Data1 = 7;
    const uint8_t one = 1;
    info.wrappedKey = CountedStringAllocBytes(&one, 1);
    info.pbeAlgorithm = 13;
    info.pbeSalt = CountedStringAllocBytes(&one, 1);
    info.pbeIterations = 1000;
    info.pbaAlgorithm = 23;
    info.verifier = CountedStringAllocBytes(&one, 1);
    info.pbaSalt = CountedStringAllocBytes(&one, 1);
    info.pbaIterations = 2000;
    info.wrapAlgorithm = 7;
    info.creationTime = info.modificationTime = 0x01D0000000000001ull;
    hr = pwd->SetInfo(&info);
    // Runs whether or not SetInfo succeeded, so the counted strings are released on both paths.
    ClearPwdWrappingInfo(&info);
    iCtlWrapping* wrapping = nullptr;
    if (SUCCEEDED(hr))
        hr = pwd->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&wrapping));
    // pwd's own reference is dropped on every path from here; on success the wrapping's reference
    // from QueryInterface is released after Add, and Add's result is the result of the call.
    pwd->Release();
    if (SUCCEEDED(hr)) {
        hr = wrappings->Add(wrapping);
        wrapping->Release();
    }
    return hr;
}

} // namespace vyntest
