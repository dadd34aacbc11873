// What the key wizards share: the page records of a sheet's pages, the
// holders that free a key record, a catalogue text or a counted string on
// every path, the machine policies' choice of the key kinds a new access may
// have, the key-type page's preselection of a token, and the set-up of the
// new-password, key-file and token pages.
#pragma once
#ifndef VYN_INTERNAL_WIZARDS
#error "this header is internal to vyn_wizards"
#endif

#include <cstdint>

#include "config/settings.h"
#include "crypto/servicerecords.h"
#include "personal/PasswordRules.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WPgNewPwd.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizardTpl.h"

namespace wizardkit {

// The page record of a sheet's page (null with no page).
template <class Datas> Datas* DatasOf(iVQWizPage* page) {
    return page != nullptr ? static_cast<Datas*>(page->GetDatas()) : nullptr;
}

struct KeyInfoHolder {
    KeyInfoRecord r{};
    KeyInfoHolder() = default;
    KeyInfoHolder(const KeyInfoHolder&) = delete;
    KeyInfoHolder& operator=(const KeyInfoHolder&) = delete;
    ~KeyInfoHolder() { ClearKeyInfo(&r); }
};

struct CatalogHolder {
    WCHAR* p = nullptr;
    CatalogHolder() = default;
    CatalogHolder(const CatalogHolder&) = delete;
    CatalogHolder& operator=(const CatalogHolder&) = delete;
    ~CatalogHolder() { FreeCatalogString(p); }
};

struct CountedHolder {
    CountedString p = nullptr;
    CountedHolder() = default;
    CountedHolder(const CountedHolder&) = delete;
    CountedHolder& operator=(const CountedHolder&) = delete;
    ~CountedHolder() { CountedStringFree(p); }
};

// The key kinds the policies leave for a new access: with exactly one it is
// fixed (*kindFixed 1, *keyKind that kind), with two or more the user chooses
// on the key-type page (*kindFixed 0, *keyKind 0). With none the answer is
// E_VQ_NO_ACCESS_MODE_AVAILABLE and both outputs are left alone.
inline HRESULT ChooseAllowedKeyKind(uint32_t* kindFixed, uint32_t* keyKind) {
    uint32_t allowed[3] = {};
    uint32_t count = 0;
    if (!GetPolicyBool(kSettingDisablePasswordAccess))
        allowed[count++] = kKeyKindPassword;
    if (!GetPolicyBool(kSettingDisableKeyFileAccess))
        allowed[count++] = kKeyKindKeyFile;
    if (!GetPolicyBool(kSettingDisableTokenAccess))
        allowed[count++] = kKeyKindToken;
    if (count == 0)
        return E_VQ_NO_ACCESS_MODE_AVAILABLE;
    *kindFixed = count == 1 ? 1 : 0;
    *keyKind = count == 1 ? allowed[0] : 0;
    return S_OK;
}

// The key-type page preselects a token when the service sees one (nothing
// changes without a service or when the enumeration fails).
inline void PreselectTokenIfPresent(IVQCA* service, CVQUI_WPG_KeyType_Datas* keyType) {
    TokenListRecord* tokens = nullptr;
    uint32_t tokenCount = 0;
    if (service != nullptr && SUCCEEDED(service->EnumTokens(&tokens, &tokenCount))) {
        if (tokenCount > 0)
            keyType->preselectedKind = kKeyKindToken;
        FreeTokenInfoArray(tokens, tokenCount);
    }
}

// The new-password page of a new personal key: no login, no password, the
// service, the single sign-on policy and the dialog's password rules.
inline void PrepareNewPasswordPage(CVQUI_WPG_NewPwd_Datas* page, IVQCA* service,
                                   uint32_t proposeUserName) {
    page->SetLogin(nullptr);
    page->SetCryptoService(nullptr);
    page->ClearPassword();
    page->SetCryptoService(service);
    page->proposeUserName = proposeUserName;
    page->singleSignOn = GetPolicyBool(kSettingUseWindowsSsoLogin) ? 1 : 0;
    page->passwordPolicy = kPasswordRulesDialogBase;
}

// What a wizard gives its key-file and token pages.
struct KeyPageSettings {
    IVQCA* service;
    uint32_t contextCode;
    uint32_t trustOptions;
    uint32_t chainCheckOff;
    int32_t keyUsageSetting;
    int32_t passwordRuleSetting;
};

// Whether the machine turns the trust engine off for the key pages.
inline uint32_t PolicyChainCheckOff() {
    return GetPolicyBool(kSettingDisableCertChainControl) ? 1 : 0;
}

// The key pages of a new personal key: the extended key usages the machine
// restricts to and the dialog's password rules.
inline KeyPageSettings PersonalKeyPages(IVQCA* service, uint32_t contextCode, uint32_t trustOptions,
                                        uint32_t chainCheckOff) {
    return {service,
            contextCode,
            trustOptions,
            chainCheckOff,
            static_cast<int32_t>(kSettingRestrictCertExtendedKeyUsage),
            static_cast<int32_t>(kPasswordRulesDialogBase)};
}

// The key-file page starts without a path; excluded (DER, copied; null for
// none) is the certificate the new key must not have.
inline HRESULT PrepareKeyFilePage(CVQUI_WPG_KeyFile_Datas* page, const KeyPageSettings& settings,
                                  CountedString excluded) {
    page->SetExcludedCertificate(nullptr);
    page->ClearPath();
    page->SetCryptoService(settings.service);
    page->chainCheckOff = settings.chainCheckOff;
    page->contextCode = settings.contextCode;
    if (excluded != nullptr) {
        const HRESULT hr = page->SetExcludedCertificate(excluded);
        if (FAILED(hr))
            return hr;
    }
    page->trustOptions = settings.trustOptions;
    page->keyUsageSetting = settings.keyUsageSetting;
    page->passwordPolicy = settings.passwordRuleSetting;
    return S_OK;
}

// The token page's record takes excluded (DER, owned from here on; null for
// none) and a reference to the service in place of what it held.
inline void PrepareTokenPage(CVQUI_WPG_TokenP11_Datas* page, const KeyPageSettings& settings,
                             CountedString excluded) {
    CountedStringFree(page->excludedCertificate);
    page->excludedCertificate = excluded;
    if (settings.service != nullptr)
        settings.service->AddRef();
    if (page->service != nullptr)
        page->service->Release();
    page->service = settings.service;
    page->chainCheckOff = settings.chainCheckOff;
    page->contextCode = settings.contextCode;
    page->trustOptions = settings.trustOptions;
    page->keyUsageSetting = settings.keyUsageSetting;
    page->passwordRuleSetting = settings.passwordRuleSetting;
}

} // namespace wizardkit
