// Key selection for accesses: given the accesses of a container or access
// file, find a key that opens one of them. The sources are tried in order:
// the keys the service already holds, the parent service, a password from
// single sign-on, then the platform key provider without and with user
// interaction. Machine policy can switch each source off; the settings are
// read at every call.
#include <cstring>
#include <string>

#include "config/settings.h"
#include "cryptoservice/internal/servicebuffers.h"
#include "cryptoservice/internal/vqca.h"
#include "pki/certfiles.h"
#include "runtime/checks.h"

using namespace vqca;

namespace {

// Selection flags.
constexpr uint32_t kSelectStopBeforeInteraction = 0x1;
constexpr uint32_t kSelectRescueAccesses = 0x2;
constexpr uint32_t kSelectProviderOnly = 0x4;
constexpr uint32_t kSelectPasswordPolicyForVyn = 0x18;
constexpr uint32_t kSelectProviderSearchFlag = 0x20;

// A null string counts as length zero, so an access with no certificate is skipped by the provider
// passes.
uint32_t Length(CountedString value) {
    return value == nullptr ? 0 : CountedStringByteLen(value);
}

// The sources that machine policy has switched off.
struct SourcePolicy {
    bool password;
    bool keyFile;
    bool token;
    bool provider;
};

SourcePolicy ReadSourcePolicy(uint32_t flags) {
    SourcePolicy policy;
    // A set bit in either 0x8 or 0x10 of the selection flags makes the Vyn-specific password
    // setting decide; otherwise the general one does.
    policy.password = GetPolicyBool((flags & kSelectPasswordPolicyForVyn) != 0
                                        ? kSettingDisablePasswordAccessForVyn
                                        : kSettingDisablePasswordAccess) != 0;
    policy.keyFile = GetPolicyBool(kSettingDisableKeyFileAccess) != 0;
    policy.token = GetPolicyBool(kSettingDisableTokenAccess) != 0;
    policy.provider = GetPolicyBool(kSettingDisableCspAccess) != 0;
    return policy;
}

// A null list counts as empty whatever excludedCount says; otherwise the list is searched linearly
// for an exact handle match.
bool IsExcluded(KEY_HANDLE handle, const KEY_HANDLE* excluded, uint32_t excludedCount) {
    for (uint32_t i = 0; excluded != nullptr && i < excludedCount; ++i)
        if (excluded[i] == handle)
            return true;
    return false;
}

// Decides whether a held key may be offered. Releasing records and kinds above kKindRsa are never
// offered. Secret records pass unless only provider keys are wanted. Key-file and token records
// fail when their policy bans them. With the provider banned, provider records fail, and
// provider-only selection then rejects everything. Otherwise provider-only selection keeps just
// provider records.
bool IsCandidate(const KeyRecord* record, uint32_t flags, const SourcePolicy& policy) {
    if (record->releasing || record->kind > kKindRsa)
        return false;
    const bool providerOnly = (flags & kSelectProviderOnly) != 0;
    if (record->kind == kKindSecret)
        return !providerOnly;
    if (record->accessType == kAccessKeyFile && policy.keyFile)
        return false;
    if (record->accessType == kAccessToken && policy.token)
        return false;
    if (policy.provider)
        return record->accessType != kAccessProvider && !providerOnly;
    return !providerOnly || record->accessType == kAccessProvider;
}

// Frees a counted string holding a password.
struct SecretText {
    CountedString value = nullptr;
    // The password text is wiped, not just freed, when the holder goes out of scope on any path,
    // including the early returns and continues.
    ~SecretText() { WipeCounted(value); }
};

struct Text {
    CountedString value = nullptr;
    ~Text() { CountedStringFree(value); }
};

} // namespace

// Compares by pointer identity against provider-sourced records that are not being released. It
// takes the service lock itself, so it also works when called from outside SelectAccessKey.
BOOL CVQCA::ProviderKeyExists(const ProviderKey* key) {
    if (key == nullptr)
        return FALSE;
    CLockerScope lock(*this);
    for (const auto& entry : keys_)
        if (entry.second->source == kSourceProvider && !entry.second->releasing &&
            entry.second->providerKey == key)
            return TRUE;
    return FALSE;
}

void CVQCA::SetSsoProviderForTesting(IVQCASP* provider) {
    CLockerScope lock(*this);
    // The new provider gets its reference before the old one is released, so passing the provider
    // already set never drops its last reference in between.
    if (provider != nullptr)
        provider->AddRef();
    if (ssoProvider_ != nullptr)
        ssoProvider_->Release();
    ssoProvider_ = provider;
}

HRESULT CVQCA::SelectAccessKey(const VQCA_AccessInfo* accesses, uint32_t count,
                               const KEY_HANDLE* excluded, uint32_t excludedCount, uint32_t flags,
                               uint32_t interaction, KeyInfoRecord* chosen) {
    CLockerScope lock(*this);
    // A zero count fails the runtime check; a null output or access array returns E_INVALIDARG.
    VQ_RUNTIME_CHECK(count != 0);
    if (chosen == nullptr || accesses == nullptr)
        return E_INVALIDARG;
    const SourcePolicy policy = ReadSourcePolicy(flags);
    const BOOL recoveryAllowed = RecoveryAllowedHook();
    // Whether an access may be used at all under the selection flags.
    auto accessAllowed = [&](const VQCA_AccessInfo& access) {
        // Bit 0 of the wrapping value needs the recovery hook to allow recovery. Bit 6 needs the
        // caller to ask for rescue accesses with kSelectRescueAccesses.
        const uint32_t accessFlags = static_cast<uint32_t>(access.wrappingValue);
        if (FlagTestBit0(accessFlags) && !recoveryAllowed)
            return false;
        if (FlagTestBit6(accessFlags) && (flags & kSelectRescueAccesses) == 0)
            return false;
        return true;
    };

    // choice and found are shared by every phase; each later phase runs only while found is still
    // false.
    KEY_HANDLE choice = 0;
    bool found = false;

    // ---- Phase 1: the keys this service holds, smallest handle first ----
    bool restart = true;
    while (restart && !found) {
        restart = false;
        for (const auto& entry : keys_) {
            KeyRecord* record = entry.second;
            if (IsExcluded(entry.first, excluded, excludedCount))
                continue;
            // Only RSA provider records are probed here. A failing ProviderKeyCanUse makes the
            // service drop the record before it could be chosen.
            if (record->kind == kKindRsa && record->source == kSourceProvider &&
                !record->releasing && FAILED(ProviderKeyCanUse(record->providerKey))) {
                // A provider key that can no longer be used goes; the walk
                // starts again because the table changed under it.
                ReleaseKeyInCategory(entry.first, kCategoryPlain);
                // Releasing the record changes keys_ and invalidates the range-for iterator, so
                // the loop breaks and the outer while begins the walk again from the start.
                restart = true;
                break;
            }
            if (!IsCandidate(record, flags, policy))
                continue;
            // Each remaining candidate is tried against every access in order. The first access
            // whose 16-byte id equals the record's key GUID and whose check passes wins.
            for (uint32_t i = 0; i < count && !found; ++i) {
                const VQCA_AccessInfo& access = accesses[i];
                if (!accessAllowed(access))
                    continue;
                // While policy bans passwords, a password record still matches accesses whose
                // wrapping value has bit 4 set, and no others.
                if (record->kind == kKindSecret && policy.password &&
                    !FlagTestBit4(static_cast<uint32_t>(access.wrappingValue)))
                    continue;
                if (memcmp(access.accessId, record->keyGuid, 16) != 0)
                    continue;
                if (record->kind == kKindSecret) {
                    const HRESULT hr =
                        CompareCheckValue(access.values[1], access.firstBytes, access.secondBytes,
                                          static_cast<uint32_t>(access.value), record);
                    if (hr == E_VQ_CHECK_VECTOR_FAILED)
                        continue; // a wrong password only rules out this access
                    // Any other check error ends the whole selection with that error rather than
                    // trying other keys.
                    if (FAILED(hr))
                        return hr;
                } else {
                    // The certificate status is run through the expiry grace check, and a zero
                    // usable result only skips this access.
                    int usable = 0;
                    const HRESULT hr =
                        CheckExpiredCertGrace(static_cast<HRESULT>(record->certStatus), 1, nullptr,
                                              &record->certValue1, &usable);
                    if (FAILED(hr))
                        return hr;
                    if (!usable)
                        continue;
                }
                choice = entry.first;
                found = true;
            }
            if (found)
                break;
        }
    }

    // ---- Phase 2: the parent service ----
    if (!found && (parent2_ != nullptr || parent_ != nullptr)) {
        // The record is zeroed first so ClearKeyInfo below is called on defined contents whether
        // or not the parent filled it.
        KeyInfoRecord inherited;
        memset(&inherited, 0, sizeof inherited);
        // parent2_ is preferred. The stop flag is added so the parent never reaches its
        // interactive provider pass; with parent_, the nonzero flag argument asks for the same.
        const HRESULT hr =
            parent2_ != nullptr
                ? parent2_->OpenAccessKeyFlags(accesses, count, excluded, excludedCount,
                                               flags | kSelectStopBeforeInteraction, 0, &inherited)
                : parent_->OpenAccessKeyEx2(accesses, count, excluded, excludedCount, 1, 0,
                                            &inherited);
        if (SUCCEEDED(hr)) {
            choice = inherited.keyHandle;
            found = true;
        }
        // The handle has already been copied out, so the parent's record can be cleared on both
        // success and failure.
        ClearKeyInfo(&inherited);
    }

    // ---- Phase 3: a password from single sign-on ----
    if (!found && !policy.password && ssoProvider_ != nullptr &&
        (flags & kSelectProviderOnly) == 0) {
        for (uint32_t i = 0; i < count && !found; ++i) {
            const VQCA_AccessInfo& access = accesses[i];
            if (!accessAllowed(access) || access.kind != kAccessKindPassword)
                continue;
            // A failed lookup or a null password just moves on to the next password access.
            SecretText password;
            if (FAILED(ssoProvider_->GetAccessPassword(access.name, 0, &password.value)) ||
                password.value == nullptr)
                continue;
            Text first, second;
            std::wstring label;
            // The label is the second credential followed by the first in parentheses, e.g. second
            // "X" and first "Y" give "X (Y)". With only the first it stays empty and nullptr is
            // passed.
            if (SUCCEEDED(ssoProvider_->GetLogonCredentials(&first.value, &second.value, 0))) {
                if (second.value != nullptr)
                    label = second.value;
                if (second.value != nullptr && first.value != nullptr)
                    label += std::wstring(L" (") + first.value + L")";
            }
            KeyRecord* record = nullptr;
            HRESULT hr = CreatePasswordKeyRecord(access.name, nullptr, password.value,
                                                 label.empty() ? nullptr : label.c_str(), 1, 0,
                                                 nullptr, nullptr, 0, nullptr, &record);
            if (FAILED(hr))
                return hr;
            hr = CompareCheckValue(access.values[1], access.firstBytes, access.secondBytes,
                                   static_cast<uint32_t>(access.value), record);
            // A wrong single sign-on password frees the temporary record and tries the next
            // access; any other check error frees it and aborts.
            if (hr == E_VQ_CHECK_VECTOR_FAILED) {
                FreeKeyRecord(record, kCategoryPlain);
                continue;
            }
            if (FAILED(hr)) {
                FreeKeyRecord(record, kCategoryPlain);
                return hr;
            }
            // A key the caller already turned down under the same label is
            // not offered again.
            bool turnedDown = false;
            for (uint32_t k = 0; excluded != nullptr && k < excludedCount && !turnedDown; ++k) {
                KeyInfoRecord info;
                if (SUCCEEDED(GetKeyInfo(excluded[k], &info))) {
                    // Both labels missing counts as a match, so an unlabelled excluded key also
                    // turns down an unlabelled new one.
                    const bool bothNull = info.secondText == nullptr && record->label == nullptr;
                    turnedDown =
                        bothNull || (info.secondText != nullptr && record->label != nullptr &&
                                     wcscmp(info.secondText, record->label) == 0);
                    ClearKeyInfo(&info);
                }
            }
            if (turnedDown) {
                FreeKeyRecord(record, kCategoryPlain);
                continue;
            }
            // Once added, the record is no longer freed here; only a failed add frees it.
            hr = AddKeyRecord(record);
            if (FAILED(hr)) {
                FreeKeyRecord(record, kCategoryPlain);
                return hr;
            }
            choice = record->handle;
            found = true;
        }
    }

    // With the provider banned by policy, nothing remains to try after single sign-on.
    if (!found && policy.provider)
        return E_VQ_ACCESSKEY_NOTFOUND;

    // ---- Phases 4 and 5: keys of the platform provider ----
    bool cancelled = false;
    // Searches each allowed access's certificate in the key store in the given mode. It registers
    // the first returned key that is not already held and whose certificate checks out.
    auto providerPass = [&](uint32_t mode) -> HRESULT {
        for (uint32_t i = 0; i < count && !found; ++i) {
            const VQCA_AccessInfo& access = accesses[i];
            if (!accessAllowed(access) || Length(access.certificate) == 0)
                continue;
            ProviderKey** keys = nullptr;
            uint32_t keyCount = 0;
            if (FAILED(KeyStoreFindCertificateKeys(keyStoreStub_, &cryptoTable_, access.certificate,
                                                   mode, flags & kSelectProviderSearchFlag, nullptr,
                                                   &keys, &keyCount)))
                continue;
            for (uint32_t k = 0; k < keyCount && !found; ++k) {
                // Keys already registered are skipped, so the same provider key never gets a
                // second handle.
                if (keys[k] == nullptr || ProviderKeyExists(keys[k]))
                    continue;
                if (mode == 0) {
                    const HRESULT usable = ProviderKeyCanUse(keys[k]);
                    // A cancel is remembered so the final result reports E_CANCEL rather than not
                    // found when no key is chosen.
                    if (usable == E_CANCEL)
                        cancelled = true;
                    if (FAILED(usable))
                        continue;
                }
                Text name;
                uint64_t notBefore = 0, notAfter = 0;
                const HRESULT status = CheckKeyCertificate(access.certificate, 0, &name.value,
                                                           &notBefore, &notAfter, nullptr);
                // A success status, not only S_OK, is kept and stored with the key as its
                // certificate status.
                if (FAILED(status))
                    continue;
                KEY_HANDLE handle = 0;
                if (SUCCEEDED(RegisterProviderKey(keys[k], access.accessId, name.value, name.value,
                                                  access.certificate, static_cast<uint32_t>(status),
                                                  notBefore, notAfter, &handle))) {
                    choice = handle;
                    found = true;
                }
            }
            // The array from the search is freed after every successful search, whether or not a
            // key from it was registered.
            FreeProviderKeyArray(keys, keyCount);
        }
        return S_OK;
    };
    // Phase 4 uses mode 1, the pass without user interaction.
    if (!found)
        providerPass(1);
    if (!found && (flags & kSelectStopBeforeInteraction) != 0)
        return E_VQ_ACCESSKEY_NOTFOUND;
    // The interactive pass in mode 0 runs only when policy bans password, key-file and token
    // access all at once.
    if (!found && policy.password && policy.keyFile && policy.token)
        providerPass(0);
    (void)interaction; // handed to the provider's prompt, which this platform lacks
    if (!found)
        return cancelled ? E_CANCEL : E_VQ_ACCESSKEY_NOTFOUND;

    // ---- Finish ----
    const HRESULT hr = GetKeyInfo(choice, chosen);
    // Success codes from GetKeyInfo are reported as plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQCA::OpenAccessKey(const VQCA_AccessInfo* accesses, uint32_t count,
                             KeyInfoRecord* chosen) {
    ReportSignOnlyUse();
    // The stop flag means this entry point never reaches the interactive provider pass.
    return SelectAccessKey(accesses, count, nullptr, 0, kSelectStopBeforeInteraction, 0, chosen);
}

HRESULT CVQCA::OpenAccessKeyEx(const VQCA_AccessInfo* accesses, uint32_t count,
                               const KEY_HANDLE* excluded, uint32_t excludedCount,
                               KeyInfoRecord* chosen) {
    ReportSignOnlyUse();
    return SelectAccessKey(accesses, count, excluded, excludedCount, kSelectStopBeforeInteraction,
                           0, chosen);
}

HRESULT CVQCA::OpenAccessKeyEx2(const VQCA_AccessInfo* accesses, uint32_t count,
                                const KEY_HANDLE* excluded, uint32_t excludedCount, uint32_t flag,
                                uint32_t interaction, KeyInfoRecord* chosen) {
    ReportSignOnlyUse();
    // A nonzero flag forces stop-before-interaction. Otherwise the flags come from the init flags
    // under kVqcaInitSelectFlag, shifted down four bits, so an init bit 0x40 becomes selection bit
    // 0x4.
    const uint32_t flags =
        flag != 0 ? kSelectStopBeforeInteraction : (initFlags_ & kVqcaInitSelectFlag) >> 4;
    return SelectAccessKey(accesses, count, excluded, excludedCount, flags, interaction, chosen);
}

HRESULT CVQCA::OpenAccessKeyFlags(const VQCA_AccessInfo* accesses, uint32_t count,
                                  const KEY_HANDLE* excluded, uint32_t excludedCount,
                                  uint32_t flags, uint32_t interaction, KeyInfoRecord* chosen) {
    ReportSignOnlyUse();
    // The caller's flags pass through unchanged, so the caller alone decides whether the
    // interactive pass may run.
    return SelectAccessKey(accesses, count, excluded, excludedCount, flags, interaction, chosen);
}
