// The prompt object that any thread may use, the option bits from the
// settings, the prepared prompt and the two key loops.
#include "widgets/OpenWndService.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/accessops.h"
#include "access/enckey.h"
#include "access/rescueaccess.h"
#include "access/wrappings.h"
#include "config/settings.h"
#include "runtime/status.h"
#include "widgets/GuiThreadSafe.h"
#include "widgets/OpenWnd.h"

namespace {

// The header the container engine's prompt shows.
constexpr unsigned kEngineHeaderImage = 68;
// Ten minutes, the time-out for every prompt both key loops show.
constexpr unsigned kPromptTimeoutMs = 600000;
constexpr unsigned kOptNoTokenLogin = 0x800000;

// Each method hands its arguments to the matching COpenWnd slot through Request. It returns
// Request's failure if there is one, else the result the slot wrote.
class COpenWndGuiThreadSafe : public CVQQtGuiThreadSafeTpl<COpenWnd>,
                              public virtual CVQInternalComRootTpl<COpenWndGuiThreadSafe>,
                              public virtual iOpenWnd,
                              public virtual iKfsOpenPrompt {
public:
    VQ_COM_ROOT_IUNKNOWN(COpenWndGuiThreadSafe)
    VQ_INTERFACE_MAP_BEGIN(iOpenWnd)
    VQ_INTERFACE_ENTRY(iOpenWnd)
    VQ_INTERFACE_MAP_END()

    // ---- iOpenWnd ----
    HRESULT Init(IVQCA* service, const unsigned* textIds, unsigned count,
                 unsigned headerImage) override {
        HRESULT hr = Create();
        if (FAILED(hr))
            return hr;
        // Stays E_UNEXPECTED when Request succeeds but the slot never writes a result.
        HRESULT result = E_UNEXPECTED;
        hr = Request([&](COpenWnd* wnd) {
            wnd->on_InitAsked(service, textIds, count, headerImage, &result);
        });
        if (SUCCEEDED(hr))
            hr = result;
        // Set only after a successful Init. SetWndTexts and StartWndSync refuse with E_UNEXPECTED
        // until then. Atomic because any thread may call.
        if (SUCCEEDED(hr))
            initialised_ = true;
        return hr;
    }
    HRESULT SetWndTexts(const WCHAR* title, const WCHAR* name, const WCHAR* tipText,
                        const WCHAR* tipTitle, BOOL constantTitle) override {
        if (!initialised_)
            return E_UNEXPECTED;
        HRESULT result = E_UNEXPECTED;
        const HRESULT hr = Request([&](COpenWnd* wnd) {
            wnd->on_SetWndTexts(title, name, tipText, tipTitle, constantTitle, &result);
        });
        return FAILED(hr) ? hr : result;
    }
    HRESULT StartWndSync(unsigned flags, VQCA_AccessInfo* accesses, unsigned count,
                         KEY_HANDLE* presetKeys, unsigned presetCount, unsigned timeoutMs,
                         GUID* accessId, KEY_HANDLE* key) override {
        if (!initialised_)
            return E_UNEXPECTED;
        HRESULT result = E_UNEXPECTED;
        const HRESULT hr = Request([&](COpenWnd* wnd) {
            wnd->on_StartWndSync(flags, accesses, count, presetKeys, presetCount, timeoutMs,
                                 accessId, key, &result);
        });
        return FAILED(hr) ? hr : result;
    }

    // ---- iKfsOpenPrompt ----
    HRESULT Initialize(IVQCA* service, const void* presentation) override {
        // A null presentation means the default 46-entry text table under the engine's header
        // image.
        const OpenPromptPresentation* look =
            static_cast<const OpenPromptPresentation*>(presentation);
        if (look == nullptr)
            return Init(service, OpenPromptDefaultTexts, 46, kEngineHeaderImage);
        return Init(service, look->textIds, look->count, look->headerImage);
    }
    HRESULT SetTexts(const WCHAR* title, const WCHAR* name, const WCHAR* thirdLine,
                     const WCHAR* secondLine, BOOL constantTitle) override {
        return SetWndTexts(title, name, thirdLine, secondLine, constantTitle);
    }
    HRESULT Run(uint32_t options, const VQCA_AccessInfo* accesses, uint32_t count,
                uint32_t timeoutMs, GUID* accessId, KEY_HANDLE* key) override {
        // The prompt keeps its own copies; the list is never written.
        return StartWndSync(options, const_cast<VQCA_AccessInfo*>(accesses), count, nullptr, 0,
                            timeoutMs, accessId, key);
    }

private:
    std::atomic<bool> initialised_{false};
};

// Clears the access info's fields when it leaves scope, on success and on every failure path.
struct AccessInfo {
    VQCA_AccessInfo info = {};
    AccessInfo() = default;
    AccessInfo(const AccessInfo&) = delete;
    ~AccessInfo() { ClearAccessInfoFields(&info); }
};

// Frees the counted string on scope exit, whether or not a call filled it.
struct Counted {
    CountedString p = nullptr;
    Counted() = default;
    Counted(const Counted&) = delete;
    ~Counted() { CountedStringFree(p); }
};

// A wrapping collection and a key with fresh material from the service:
// what the temporary access of both loops is made of.
HRESULT MakeTemporaryKey(IVQCA* service, ComRef<iCtlWrappings>* wrappings,
                         ComRef<iEncryptionKey>* key) {
    // Each step runs only if the one before it succeeded. Whatever was made is owned by the
    // caller's ComRefs and released with them.
    HRESULT hr = CreateWrappings(wrappings->put());
    if (SUCCEEDED(hr))
        hr = CreateEncKey(key->put());
    if (SUCCEEDED(hr))
        hr = (*key)->Generate(service, FALSE);
    return hr;
}

} // namespace

// On failure `out` is set to null.
HRESULT CreateOpenWnd(iOpenWnd** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    void* made = nullptr;
    const HRESULT hr =
        CVQInternalComRootTpl<COpenWndGuiThreadSafe>::CreateInstance(IID_iOpenWnd, &made);
    *out = SUCCEEDED(hr) ? static_cast<iOpenWnd*>(made) : nullptr;
    return hr;
}

// The cast crosses the object's virtual bases. If the second face is missing, the one reference is
// released and E_NOINTERFACE is returned.
HRESULT CreateKfsOpenPrompt(iKfsOpenPrompt** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    iOpenWnd* made = nullptr;
    const HRESULT hr = CreateOpenWnd(&made);
    if (FAILED(hr))
        return hr;
    // The reference moves from one face of the object to the other.
    *out = dynamic_cast<iKfsOpenPrompt*>(made);
    if (*out == nullptr) {
        made->Release();
        return E_NOINTERFACE;
    }
    return S_OK;
}

// Starts from administrator and plain. Kinds 1 and 2 read a different password policy. For
// example: kind 0, no disabling policy, recovery allowed but not shown, rescue available gives
// 0x100 | 0x200 | 0x400 = 0x700.
uint32_t GetOpenWndFlags(uint32_t kind) {
    uint32_t flags = kOpenOptAdministrator | kOpenOptPlain;
    const uint32_t passwordSetting = kind == 1 || kind == 2 ? kSettingDisablePasswordAccessForVyn
                                                            : kSettingDisablePasswordAccess;
    if (GetPolicyBool(passwordSetting))
        flags |= kOpenOptNoPassword;
    if (GetPolicyBool(kSettingDisableKeyFileAccess))
        flags |= kOpenOptNoKeyFile;
    if (GetPolicyBool(kSettingDisableTokenAccess))
        flags |= kOpenOptNoToken;
    if (GetPolicyBool(kSettingDisableCspAccess))
        flags |= kOpenOptNoCsp;
    const bool allowRecovery = IsRestrictListSet(nullptr, kSettingRestrictAllowRecoveryAccess);
    if (allowRecovery)
        flags |= kOpenOptRecovery;
    // Showing recovery accesses is never set without allowing them.
    if (allowRecovery && IsRestrictListSet(nullptr, kSettingRestrictShowRecoveryAccess))
        flags |= kOpenOptShowRecovery;
    if (!IsSosAvailable())
        flags |= kOpenOptNoRescue;
    if (IsRestrictListSet(nullptr, kSettingRestrictShowMandatory))
        flags |= kOpenOptShowMandatory;
    return flags;
}

// `out` stays null on any failure, and the half-made prompt is released with its ComRef. Returned
// flags always carry kOpenOptNoRescue.
HRESULT PrepareOpenWnd(IVQCA* service, const WCHAR* name, const WCHAR* title, iOpenWnd** out,
                       unsigned* flags) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    ComRef<iOpenWnd> prompt;
    HRESULT hr = CreateOpenWnd(prompt.put());
    if (SUCCEEDED(hr))
        hr = prompt->Init(service, OpenPromptDefaultTexts, 46, kOpenPromptDefaultHeader);
    if (SUCCEEDED(hr))
        hr = prompt->SetWndTexts(title, name, nullptr, nullptr,
                                 GetPolicyBool(kSettingConstantOpenTitle));
    if (FAILED(hr))
        return hr;
    *out = prompt.detach();
    if (flags != nullptr)
        *flags = GetOpenWndFlags(0) | kOpenOptNoRescue;
    return S_OK;
}

HRESULT PromptKeyForAccessFile(IVQCA* service, iCtlWrapping* passwordAccess, int, unsigned flags,
                               iOpenWnd* prompt, void*, KEY_HANDLE* key) {
    if (service == nullptr || passwordAccess == nullptr || prompt == nullptr)
        return E_INVALIDARG;
    if (key != nullptr)
        *key = 0;
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> temporary;
    HRESULT hr = MakeTemporaryKey(service, &wrappings, &temporary);
    if (FAILED(hr))
        return hr;
    temporary->ReleaseKeyHandle(service); // nothing here uses the key
    AccessInfo access;
    hr = wrappings->Add(passwordAccess);
    if (SUCCEEDED(hr))
        hr = passwordAccess->GetAccessInfo(&access.info);
    if (FAILED(hr))
        return hr;
    GUID id = {};
    KEY_HANDLE handle = 0;
    // One password access, with rescue off and the no-token-login bit cleared. The key is handed
    // out only on success with a non-null `key`. A handle returned on any other path is released.
    hr = prompt->StartWndSync((flags | kOpenOptNoRescue) & ~kOptNoTokenLogin, &access.info, 1,
                              nullptr, 0, kPromptTimeoutMs, &id, &handle);
    if (SUCCEEDED(hr) && key != nullptr) {
        *key = handle;
    } else if (handle != 0) {
        service->ReleaseKey(handle);
    }
    return hr;
}

// Builds a temporary RSA access from the certificate's public key. It then shows the prompt until
// a returned key unwraps the temporary container key, or until the prompt fails.
HRESULT PromptKeyForCertificate(IVQCA* service, CountedString certificate,
                                iCertApi* certificateObject, unsigned flags, iOpenWnd* prompt,
                                void*, KEY_HANDLE* key) {
    if (service == nullptr || prompt == nullptr ||
        (certificate == nullptr && certificateObject == nullptr))
        return E_INVALIDARG;
    if (key != nullptr)
        *key = 0;
    // The certificate object refers to these bytes: they outlive it here.
    CountedString der = certificate;
    Counted ownDer;
    ComRef<iCertApi> cert;
    HRESULT hr = S_OK;
    if (certificateObject != nullptr) {
        // AddRef first because the ComRef takes over a reference, while the caller keeps its own.
        certificateObject->AddRef();
        cert.reset(certificateObject);
        if (der == nullptr) {
            // Only the object was given: its encoded bytes are copied and owned by ownDer for this
            // call.
            ownDer.p = cert->GetEncodedCopy();
            der = ownDer.p;
            if (der == nullptr)
                return E_OUTOFMEMORY;
        }
    } else {
        // Only bytes were given: the new object refers to `der` rather than copying it, then
        // decodes it.
        hr = CreateCertApi(cert.put());
        if (SUCCEEDED(hr))
            hr = cert->SetEncodedRef(&der);
        if (SUCCEEDED(hr))
            hr = cert->Decode();
        if (FAILED(hr))
            return hr;
    }
    ComRef<iCtlWrappings> wrappings;
    ComRef<iEncryptionKey> temporary;
    hr = MakeTemporaryKey(service, &wrappings, &temporary);
    Counted modulus, exponent, displayName;
    if (SUCCEEDED(hr))
        hr = cert->GetRsaPublicKey(&modulus.p, &exponent.p);
    if (SUCCEEDED(hr))
        hr = cert->GetSubjectDisplayName(&displayName.p);
    if (SUCCEEDED(hr))
        hr = AddRsaAccess(service, wrappings.p, temporary.p, modulus.p, exponent.p, der,
                          displayName.p, 2, nullptr);
    if (temporary.p != nullptr)
        temporary->ReleaseKeyHandle(service);
    GUID id = {};
    // The wrapping just added is found again by the id derived from the same modulus and exponent.
    if (SUCCEEDED(hr))
        hr = service->MakePublicKeyGuid(modulus.p, exponent.p, reinterpret_cast<uint8_t*>(&id));
    ComRef<iCtlWrapping> wrapping;
    AccessInfo access;
    if (SUCCEEDED(hr))
        hr = wrappings->Find(&id, wrapping.put(), nullptr);
    if (SUCCEEDED(hr))
        hr = wrapping->GetAccessInfo(&access.info);
    if (FAILED(hr))
        return hr;

    // Keys that did not unwrap are not offered again (the prompt's search
    // skips them) and are released at the end.
    std::vector<KEY_HANDLE> refused;
    KEY_HANDLE found = 0;
    for (;;) {
        GUID opened = {};
        KEY_HANDLE handle = 0;
        hr = prompt->StartWndSync(
            flags, &access.info, 1, refused.empty() ? nullptr : refused.data(),
            static_cast<unsigned>(refused.size()), kPromptTimeoutMs, &opened, &handle);
        // Cancel, time-out or any prompt failure ends the loop with that error.
        if (FAILED(hr)) {
            if (handle != 0)
                service->ReleaseKey(handle);
            break;
        }
        // A key counts as right only if it unwraps the container key of this temporary access.
        if (SUCCEEDED(UnwrapContainerKey(service, wrappings.p, temporary.p, &id, handle, 0, 0,
                                         nullptr))) {
            found = handle;
            hr = S_OK;
            break;
        }
        refused.push_back(handle);
    }
    // Refused handles are released on every exit, success included.
    for (KEY_HANDLE handle : refused)
        service->ReleaseKey(handle);
    temporary->ReleaseKeyHandle(service);
    if (FAILED(hr))
        return hr;
    // With no place to return it, the accepted key is released.
    if (key != nullptr)
        *key = found;
    else
        service->ReleaseKey(found);
    return S_OK;
}

HRESULT PromptKeyForCertificateVia(IVQCA* service, CountedString certificate,
                                   iCertApi* certificateObject, OpenWndFactory factory,
                                   void* ignoredContext, KEY_HANDLE* key) {
    // The factory supplies both the prompt and its option bits.
    if (factory == nullptr)
        return E_INVALIDARG;
    ComRef<iOpenWnd> prompt;
    unsigned flags = 0;
    HRESULT hr = factory(service, prompt.put(), &flags);
    if (FAILED(hr))
        return hr;
    // A factory that succeeds without a prompt is treated as unexpected.
    if (prompt.p == nullptr)
        return E_UNEXPECTED;
    hr = PromptKeyForCertificate(service, certificate, certificateObject, flags, prompt.p,
                                 ignoredContext, key);
    // Any success code is reported as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// Ignores all its arguments and always answers E_NOTIMPL.
HRESULT OpenWndReportAccess(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*,
                            void*) {
    return E_NOTIMPL;
}
