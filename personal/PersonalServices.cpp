// The container layer's view of the personal key: a thin object over CPAK
// that answers iKfsPersonalAccess.
#include "personal/PersonalServices.h"

#include <new>

#include "container/kfsuser.h"
#include "personal/MandatoryAccesses.h"
#include "personal/PersonalAccessFile.h"
#include "personal/internal/pak.h"

namespace {

// Reference-counted wrapper that forwards each iKfsPersonalAccess call to the CPAK object in key_;
// the count starts at 1, so the creator holds the first reference.
class CKfsPersonalKey : public iKfsPersonalAccess {
public:
    // Answers only IID_IUnknown, adding a reference for the caller; any other id clears *out and
    // gives E_NOINTERFACE.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr)
            return E_INVALIDARG;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++count_; }
    // Deletes the object when the count reaches zero, so the object must not be touched after the
    // last Release.
    uint32_t Release() override {
        const uint32_t left = --count_;
        if (left == 0)
            delete this;
        return left;
    }

    // Must run right after construction and before any other method, because the other methods
    // dereference key_ without a null check.
    HRESULT Make() {
        ComRef<iVQUserAccessKey> made;
        HRESULT hr = CreatePAK(nullptr, &made.p);
        if (SUCCEEDED(hr))
            hr = made.p->QueryInterface(kNullIid, reinterpret_cast<void**>(&key_));
        return hr; // key_ holds the reference the query added
    }

    HRESULT Load() override {
        const HRESULT hr = key_->Init();
        return FAILED(hr) ? hr : S_OK; // no key yet is no failure
    }
    BOOL IsReady() override { return key_->IsPresent(); }
    HRESULT Acquire(IVQCA* service, uint32_t options, iKfsOpenPrompt* prompt,
                    HWND parent) override {
        // Only the parent window is passed on; the other two settings fields are null and zero.
        const VQUI_Settings context = {parent, nullptr, 0};
        return key_->Create(service, options, prompt, &context);
    }
    HRESULT AddAccessWrappings(IVQCA* service, iEncryptionKey* key, iCtlWrappings* wrappings,
                               uint32_t options, iKfsOpenPrompt* prompt, HWND parent,
                               uint32_t mandatorySettingIndex) override {
        const VQUI_Settings context = {parent, nullptr, 0};
        // The engine adds the mandatory accesses itself, once.
        return key_->ApplyPersonalKey(service, key, wrappings, options, prompt, &context, FALSE,
                                      FALSE, FALSE, nullptr, nullptr, mandatorySettingIndex,
                                      nullptr);
    }

    // key_ stays null when CreatePAK failed, so the check keeps a failed Make from releasing
    // nothing.
    ~CKfsPersonalKey() {
        if (key_ != nullptr)
            key_->Release();
    }

private:
    CPAK* key_ = nullptr;
    uint32_t count_ = 1;
};

// On success *access holds the object's one reference; when Make fails, that only reference is
// released, deleting the half-built object, and *access stays null.
HRESULT CreateKfsPersonalKey(iKfsPersonalAccess** access) {
    if (access == nullptr)
        return E_INVALIDARG;
    *access = nullptr;
    CKfsPersonalKey* made = new (std::nothrow) CKfsPersonalKey;
    if (made == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = made->Make();
    if (FAILED(hr)) {
        made->Release();
        return hr;
    }
    *access = made;
    return S_OK;
}

// The trailing unnamed argument is ignored, and any success code from the policy list is reported
// as S_OK.
HRESULT AddMandatoryMembers(IVQCA* service, iCtlWrappings* wrappings, iEncryptionKey* key,
                            uint32_t settingIndex, uint32_t) {
    // New containers take the direct road: each entry in turn, the first
    // failure refuses the container; helpdesk-only entries are not added.
    const HRESULT hr = ApplyMandatoryPolicyList(service, wrappings, key, settingIndex, FALSE);
    return FAILED(hr) ? hr : S_OK;
}

} // namespace

void RegisterPersonalAccess() {
    // Zero-initialised so every entry this layer does not set is null when the table is
    // registered.
    KfsPersonalServices entries = {};
    entries.CreatePAK = CreateKfsPersonalKey;
    entries.AddMandatoryMembers = AddMandatoryMembers;
    RegisterKfsPersonalServices(&entries);
    RegisterPersonalAccessFileObjects();
}
