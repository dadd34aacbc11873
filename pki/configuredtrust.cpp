// The factory of every trust engine: the caller's flags and the trust
// policies become the engine's settings, pinned root digests and required
// extended key usages. A policy list that is defined but yields nothing usable
// restricts to nothing (a pin no certificate matches, an EKU no certificate
// carries) rather than leaving the engine open.
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>

#include "config/settings.h"
#include "pki/certfiles.h"
#include "pki/trust.h"
#include "runtime/status.h"
#include "runtime/textformats.h"

namespace {

// ForceCRLRefresh hours beyond this would overflow 32 bits of seconds.
constexpr uint32_t kMaxCrlRefreshHours = 1193046;

struct PolicyItems {
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    ~PolicyItems() { FreePolicyList(items, count); }
};

// Settings come from the table when one is installed; a process without one
// (a tool, a unit test) gets the shipped defaults.
BOOL PolicyBoolOr(uint32_t index, BOOL fallback) {
    return GetSettingRecord(index) != nullptr ? GetPolicyBool(index) : fallback;
}
uint32_t PolicyDwordOr(uint32_t index, uint32_t fallback) {
    return GetSettingRecord(index) != nullptr ? GetPolicyDword(index) : fallback;
}
bool Defined(uint32_t index) {
    return GetSettingRecord(index) != nullptr && IsPolicyDefined(index);
}

// Items that came from a user's own policy file carry no weight here.
bool Counts(const PolicyListItem& item) {
    return item.origin != 0;
}

TrustSettings SettingsFromFlags(uint32_t flags) {
    TrustSettings settings{};
    if (flags & kTrustFlagPinsNotAnchors)
        settings.options |= kTrustOptionPinsNotAnchors;
    if (flags & kTrustFlagNoEkuCheck)
        settings.options |= kTrustOptionNoEkuCheck;
    if (flags & kTrustFlagRelax)
        settings.options |= kTrustOptionRelax;
    else if (!(flags & kTrustFlagStrict) && PolicyBoolOr(kSettingRelaxCertChainErrors, TRUE))
        settings.options |= kTrustOptionRelax;
    if (flags & kTrustFlagMarker)
        settings.marker = 1;
    if (flags & kTrustFlagCarried)
        settings.options |= kTrustOptionCarried;
    if (flags & kTrustFlagPrivateUse)
        settings.options |= kTrustOptionPrivateUse;
    return settings;
}

// The SHA-512 or else SHA-256 digest an item's value names; false when it
// names neither with the right length.
bool PinOfItem(const PolicyListItem& item, uint32_t* kind, BYTE** digest, size_t* length) {
    if (item.value == nullptr)
        return false;
    PropListItem** props = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(item.value, &props, &count, 0, 0, 0)))
        return false;
    bool pinned = false;
    const struct {
        const WCHAR* name;
        uint32_t kind;
        size_t length;
    } kTried[] = {{L"sha512", kTrustPinSha512, 64}, {L"sha256", kTrustPinSha256, 32}};
    for (const auto& tried : kTried) {
        const WCHAR* text = PropListFindValue(tried.name, props, count);
        if (text == nullptr)
            continue;
        BYTE* bytes = nullptr;
        size_t n = 0;
        if (SUCCEEDED(HexTextToBytes(text, &bytes, &n)) && n == tried.length) {
            *kind = tried.kind;
            *digest = bytes;
            *length = n;
            pinned = true;
        } else {
            free(bytes);
        }
        break; // "sha256" is read only when there is no "sha512"
    }
    PropListFreeItems(props, count);
    return pinned;
}

void ConfigurePins(iVQTrust* trust) {
    if (!Defined(kSettingRestrictCertRoots))
        return;
    uint32_t pinned = 0;
    PolicyItems list;
    if (SUCCEEDED(GetPolicyList(kSettingRestrictCertRoots, &list.items, &list.count))) {
        for (uint32_t i = 0; i < list.count; ++i) {
            if (!Counts(list.items[i]))
                continue;
            uint32_t kind = 0;
            BYTE* digest = nullptr;
            size_t length = 0;
            if (!PinOfItem(list.items[i], &kind, &digest, &length))
                continue;
            if (SUCCEEDED(trust->AddPinnedRoot(kind, digest, static_cast<uint32_t>(length))))
                ++pinned;
            free(digest);
        }
    }
    if (pinned == 0) {
        const uint8_t nothing[32] = {};
        trust->AddPinnedRoot(kTrustPinSha256, nothing, sizeof nothing);
    }
}

// The item's name without trailing blanks and full stops and without leading
// blanks.
std::wstring EkuOfItem(const PolicyListItem& item) {
    if (item.name == nullptr)
        return std::wstring();
    std::wstring text(item.name);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && text[start] == L' ')
        ++start;
    return text.substr(start);
}

void ConfigureEkus(iVQTrust* trust, uint32_t ekuSetting) {
    if (!Defined(ekuSetting))
        return;
    uint32_t added = 0;
    PolicyItems list;
    if (SUCCEEDED(GetPolicyList(ekuSetting, &list.items, &list.count))) {
        for (uint32_t i = 0; i < list.count; ++i) {
            if (!Counts(list.items[i]))
                continue;
            try {
                const std::wstring oid = EkuOfItem(list.items[i]);
                if (!oid.empty() && SUCCEEDED(trust->AddRequiredEku(oid.c_str())))
                    ++added;
            } catch (const std::bad_alloc&) {
                // an item that cannot be copied is skipped like a malformed one
            }
        }
    }
    if (added == 0)
        trust->AddRequiredEku(L"0");
}

} // namespace

HRESULT CreateConfiguredTrust(iVQTrust** out, uint32_t flags, uint32_t ekuSetting) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    iVQTrust* trust = nullptr;
    HRESULT hr = CreateTrustEngine(&trust);
    if (FAILED(hr))
        return hr;
    hr = trust->Init();
    if (FAILED(hr)) {
        trust->Release();
        return hr;
    }
    const TrustSettings settings = SettingsFromFlags(flags);
    trust->SetSettings(&settings);
    ApplyPolicySettings(trust);
    ConfigurePins(trust);
    ConfigureEkus(trust, ekuSetting);
    *out = trust;
    return S_OK;
}

HRESULT ApplyPolicySettings(iVQTrust* trust) {
    if (trust == nullptr)
        return E_INVALIDARG;
    TrustSettings settings{};
    trust->GetSettings(&settings);
    int canUse = 0;
    uint32_t delayDays = 0;
    GetOutOfDatePolicy((settings.options & kTrustOptionPrivateUse) ? 1 : 0, &canUse, &delayDays);
    settings.graceDays = canUse ? delayDays : 0;
    uint32_t hours = PolicyDwordOr(kSettingForceCRLRefresh, 0);
    if (hours > kMaxCrlRefreshHours)
        hours = kMaxCrlRefreshHours;
    settings.crlRefresh = hours * 3600u;
    trust->SetSettings(&settings);
    return S_OK;
}
