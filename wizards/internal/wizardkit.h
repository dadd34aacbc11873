// What the key wizards share: the page records of a sheet's pages, the
// holders that free a key record, a catalogue text or a counted string on
// every path, the machine policies' choice of the key kinds a new access may
// have, and the key-type page's preselection of a token.
#pragma once
#ifndef VYN_INTERNAL_WIZARDS
#error "this header is internal to vyn_wizards"
#endif

#include <cstdint>

#include "config/settings.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WPgKeyType.h"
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

} // namespace wizardkit
