/*
 * Builds the user-certificate search out of two COM objects: a search mode read from policy, and a
 * finder that walks the mode's sources and keeps the certificate the user picks. The mode's Load
 * turns a policy number into a mode and a flag, then expands, parses and stable-sorts the source
 * list. The finder needs SetSearchMode before Find, and GetResult hands out whatever Find left in
 * current_. The free functions chain the calls (create the mode, Load, create the finder,
 * SetSearchMode, Find, GetResult), and RegisterUserCertFinder installs that chain as the personal
 * access's hook.
 */
#include "accessui/UserCertFinder.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>
#include <vector>

#include "accessui/FilterCertDlg.h"
#include "config/settings.h"
#include "net/ldaprequest.h"
#include "net/ldapserver.h"
#include "personal/PersonalKey.h"
#include "pki/certfiles.h"
#include "runtime/catalogue.h"
#include "runtime/textformats.h"

namespace {

// A source value read as a property list: whether it parsed, and its
// priority when it has a decimal one.
struct SourceKeys {
    // False when the value is no property list; SourceBefore then ignores the priority and orders
    // by the text alone.
    bool parses = false;
    bool hasPriority = false;
    // Meaningful only when hasPriority is set.
    unsigned long priority = 0;
    // Set when the UserIdentity key starts with y or Y, as in "yes" or "Y"; "no" or an absent key
    // leaves it false.
    bool userIdentity = false;
};

// Runs once per source during Load, so the sort compares stored keys instead of parsing again; a
// value that fails to parse gives all fields false.
SourceKeys ReadSourceKeys(const std::wstring& value) {
    SourceKeys keys;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(value.c_str(), &items, &count, 0, 0, 0)))
        return keys;
    keys.parses = true;
    if (const WCHAR* priority = PropListFindValue(L"priority", items, count)) {
        WCHAR* end = nullptr;
        const unsigned long number = wcstoul(priority, &end, 10);
        // The whole value must be decimal digits from its first character: "10" counts, while "
        // 10" and "+10" fail the iswdigit test although wcstoul would accept them, and "10a" fails
        // because end stops on 'a'.
        if (end != priority && *end == L'\0' && iswdigit(priority[0])) {
            keys.hasPriority = true;
            keys.priority = number;
        }
    }
    const WCHAR* identity = PropListFindValue(L"UserIdentity", items, count);
    keys.userIdentity = identity != nullptr && (identity[0] == L'y' || identity[0] == L'Y');
    PropListFreeItems(items, count);
    return keys;
}

// One source as Load keeps it: the policy name, the expanded value and the keys read from that
// value.
struct SourceEntry {
    std::wstring name;
    std::wstring value;
    SourceKeys keys;
};

// The sources' order (a strict weak order, for a stable sort).
bool SourceBefore(const SourceEntry& a, const SourceEntry& b) {
    // Parsed values sort before unparsed ones, whatever their texts.
    if (a.keys.parses != b.keys.parses)
        return a.keys.parses;
    if (a.keys.parses) {
        // Example: parsed A with priority 5, parsed B with priority 2 and parsed C without a
        // priority come out B, A, C.
        if (a.keys.hasPriority != b.keys.hasPriority)
            return a.keys.hasPriority;
        if (a.keys.hasPriority)
            return a.keys.priority < b.keys.priority;
    }
    // Reached for two unparsed values, two parsed values without priority, or equal priorities;
    // values that compare equal keep their list order through stable_sort.
    return a.value < b.value;
}

// A case-sensitive substring match anywhere in the expanded value; SearchSources stops at the
// first source that matches.
bool NamesActiveDirectory(const std::wstring& value) {
    return value.find(L"%AD%") != std::wstring::npos ||
           value.find(L"%ACTIVEDIRECTORY%") != std::wstring::npos;
}

// Holds the mode, the flag and the sorted sources from one Load; the getters read them by index
// and never change them.
class CUserCertSearchMode : public virtual CVQInternalComRootTpl<CUserCertSearchMode>,
                            public virtual iUserCertSearchMode {
public:
    VQ_COM_ROOT_IUNKNOWN(CUserCertSearchMode)
    VQ_INTERFACE_MAP_BEGIN(iUserCertSearchMode)
    VQ_INTERFACE_ENTRY(iUserCertSearchMode)
    VQ_INTERFACE_MAP_END()

    HRESULT Load(BOOL skipSources, uint32_t modeSetting, uint32_t listSetting) override try {
        // Example: a word of 5 has bit 1 clear and bit 0 set, so the mode is Allowed and the flag
        // is 1; a word of 3 is Forced because bit 1 wins over bit 0.
        const uint32_t word = GetPolicyDword(modeSetting);
        mode_ = (word & 0x2) ? eVQUA_UserCertSearchMode_Forced
                             : ((word & 0x1) ? eVQUA_UserCertSearchMode_Allowed
                                             : eVQUA_UserCertSearchMode_None);
        flag_ = (word >> 2) & 0x1;
        // The sources are cleared after the mode and flag are written, so a Load that fails later
        // keeps the new mode and flag with no sources.
        entries_.clear();
        if (skipSources)
            return S_OK;
        PolicyListItem* items = nullptr;
        uint32_t count = 0;
        if (FAILED(GetPolicyList(listSetting, &items, &count)) || items == nullptr)
            return S_OK; // an absent list: no sources
        // Frees the policy list on every return below, including the E_OUTOFMEMORY return inside
        // the loop and a bad_alloc caught at the end.
        struct ListHolder {
            PolicyListItem* items;
            uint32_t count;
            ~ListHolder() { FreePolicyList(items, count); }
        } holder{items, count};
        std::vector<SourceEntry> entries;
        entries.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            SourceEntry entry;
            // A null name becomes empty; a null value skips the expansion and stays empty before
            // its keys are read.
            entry.name = items[i].name != nullptr ? items[i].name : L"";
            WCHAR* expanded = nullptr;
            if (items[i].value != nullptr) {
                // A failed expansion ends the whole Load as E_OUTOFMEMORY, whatever the
                // expansion's own status was; entries_ then stays empty.
                if (FAILED(ExpandEnvVars(items[i].value, 0, &expanded)) || expanded == nullptr)
                    return E_OUTOFMEMORY;
                entry.value = expanded;
                free(expanded);
            }
            entry.keys = ReadSourceKeys(entry.value);
            entries.push_back(std::move(entry));
        }
        // Stable, so sources that SourceBefore treats as equal stay in policy-list order.
        std::stable_sort(entries.begin(), entries.end(), SourceBefore);
        // entries_ is replaced only after the whole list was read and sorted.
        entries_ = std::move(entries);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    uint32_t GetMode() override { return mode_; }
    uint32_t GetFlag() override { return flag_; }
    uint32_t GetCount() override { return static_cast<uint32_t>(entries_.size()); }
    // The pointer stays valid until the next Load replaces entries_.
    const WCHAR* GetEntryValue(uint32_t index) override {
        return index < entries_.size() ? entries_[index].value.c_str() : nullptr;
    }
    const WCHAR* GetEntryName(uint32_t index) override {
        return index < entries_.size() ? entries_[index].name.c_str() : nullptr;
    }
    BOOL IsUserIdentitySource(uint32_t index) override {
        return index < entries_.size() && entries_[index].keys.userIdentity ? TRUE : FALSE;
    }

private:
    uint32_t mode_ = eVQUA_UserCertSearchMode_None;
    uint32_t flag_ = 0;
    std::vector<SourceEntry> entries_;
};

// The certificates FindOneLdapUser hands out.
struct CertificateList {
    // An array of count strings filled by FindOneLdapUser; Reset frees each string and then the
    // array.
    CountedString* items = nullptr;
    uint32_t count = 0;
    ~CertificateList() { Reset(); }
    // Lets SearchSources drop whatever a failed source left behind before it asks the next one.
    void Reset() {
        for (uint32_t i = 0; i < count; ++i)
            CountedStringFree(items[i]);
        free(items);
        items = nullptr;
        count = 0;
    }
};

// A catalogue string freed when the holder leaves scope, so every return in Find releases the
// title and the prompt.
struct CatalogueText {
    WCHAR* text;
    explicit CatalogueText(uint32_t id) : text(LoadCatalogString(id)) {}
    ~CatalogueText() { FreeCatalogString(text); }
};

// current_ and currentObject_ are kept as a pair: SetSearchMode and a new pick replace both
// together.
class CUserCertFinder : public virtual CVQInternalComRootTpl<CUserCertFinder>,
                        public virtual iUserCertFinder {
public:
    ~CUserCertFinder() override { CountedStringFree(current_); }

    VQ_COM_ROOT_IUNKNOWN(CUserCertFinder)
    VQ_INTERFACE_MAP_BEGIN(iUserCertFinder)
    VQ_INTERFACE_ENTRY(iUserCertFinder)
    VQ_INTERFACE_MAP_END()

    HRESULT SetSearchMode(iUserCertSearchMode* mode, CountedString current,
                          uint32_t ekuSetting) override {
        // The copy and its object are built before any member is touched, so a failure here leaves
        // the finder's old mode and certificate in place.
        CountedString copy = nullptr;
        ComRef<iCertApi> object;
        if (current != nullptr) {
            copy = CountedStringAllocBytes(current, CountedStringByteLen(current));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
            // The object is built whatever the bytes are; its decode status
            // is not looked at.
            if (FAILED(CreateCertApi(object.out())) || FAILED(object->SetEncodedCopy(&copy))) {
                CountedStringFree(copy);
                return E_OUTOFMEMORY;
            }
            object->Decode();
        }
        // The AddRef gives mode_ its own reference; the caller keeps the one it passed in.
        if (mode != nullptr)
            mode->AddRef();
        mode_.reset(mode);
        // The old certificate is freed only now, after its replacement exists.
        CountedStringFree(current_);
        current_ = copy;
        currentObject_ = std::move(object);
        ekuSetting_ = ekuSetting;
        return S_OK;
    }

    HRESULT Find(uint32_t flags, uint32_t, BOOL* isNew) override {
        if (isNew != nullptr)
            *isNew = FALSE;
        if (!mode_)
            return E_NOT_INITIALIZED;
        // Loaded up front; the holders free both texts on each return below.
        CatalogueText title(kTextUserCertSelectionTitle);
        CatalogueText prompt(kTextUserCertSelectionPrompt);
        // With the search off, no source is read and no directory is asked.
        if (mode_->GetMode() == eVQUA_UserCertSearchMode_None)
            return S_FALSE;
        const uint32_t sources = mode_->GetCount();
        if (sources == 0)
            return E_VQ_VQUA_NO_CERTIFICATE_IN_AD;

        CertificateList found;
        // found may be empty under S_OK, after several matching entries or when no source knew the
        // user; the next check turns that empty list into E_VQ_VQUA_NO_CERTIFICATE_IN_LDAP.
        HRESULT hr = SearchSources(sources, &found);
        if (FAILED(hr))
            return hr;
        if (found.count == 0)
            return E_VQ_VQUA_NO_CERTIFICATE_IN_LDAP;

        // Only these two bits are passed on; Find's other flag bits and its reserved argument
        // reach nothing.
        uint32_t dialogFlags = 0;
        if (flags & kUserCertFindNoWaitDialog)
            dialogFlags |= kFilterCertNoWaitDialog;
        if (flags & kUserCertFindNoLocalStores)
            dialogFlags |= kFilterCertNoLocalStores;
        CountedString picked = nullptr;
        ComRef<iCertApi> pickedObject;
        hr = FilterUserCertificates(title.text, prompt.text, found.items, found.count, dialogFlags,
                                    ekuSetting_, &picked, pickedObject.out());
        // E_NOTFOUND from the selection means that none of the found certificates passed it.
        if (hr == E_NOTFOUND)
            return E_VQ_VQUA_NO_USABLE_CERTIFICATE_IN_LDAP;
        if (FAILED(hr))
            return hr;
        // A byte comparison: picking the certificate already held frees the pick, keeps current_
        // and its object, and leaves isNew at FALSE.
        if (current_ != nullptr && CompareBlobs(current_, picked) == 0) {
            CountedStringFree(picked);
            return S_OK;
        }
        // The pick's ownership moves to current_, and pickedObject replaces the object of the old
        // certificate.
        CountedStringFree(current_);
        current_ = picked;
        currentObject_ = std::move(pickedObject);
        if (isNew != nullptr)
            *isNew = TRUE;
        return S_OK;
    }

    // The copy is made before any out is written, so E_OUTOFMEMORY leaves both outs untouched.
    HRESULT GetResult(CountedString* der, iCertApi** certificate) override {
        CountedString copy = nullptr;
        if (der != nullptr && current_ != nullptr) {
            copy = CountedStringAllocBytes(current_, CountedStringByteLen(current_));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
        }
        // With no certificate held, der receives null.
        if (der != nullptr)
            *der = copy;
        if (certificate != nullptr) {
            *certificate = currentObject_.get();
            if (*certificate != nullptr)
                (*certificate)->AddRef();
        }
        return S_OK;
    }

private:
    // Asks the sources in order. S_OK with the certificates of the entry
    // found (none when several entries matched or no source knew the user);
    // a failure that ends the search.
    HRESULT SearchSources(uint32_t sources, CertificateList* found) {
        // Holds the status of the latest failed source.
        HRESULT last = S_OK;
        for (uint32_t i = 0; i < sources; ++i) {
            const WCHAR* value = mode_->GetEntryValue(i);
            const std::wstring text = value != nullptr ? value : L"";
            // Checked before any server is built, so an Active Directory source stops the loop
            // even after earlier sources failed.
            if (NamesActiveDirectory(text))
                return E_VQ_VQUA_NO_CERTIFICATE_IN_AD;
            ComRef<iVQLDAPServer> server;
            HRESULT hr = CreateLdapServer(server.out());
            if (SUCCEEDED(hr))
                hr = server->LoadFromText(text.c_str(), FALSE);
            // A value that does not load as a server text ends the search with that status instead
            // of moving on to the next source.
            if (FAILED(hr))
                return hr;
            hr = FindOneLdapUser(server.get(), &found->items, &found->count);
            if (SUCCEEDED(hr))
                return S_OK;
            // Emptied on every failure, so a later source starts from an empty list and the caller
            // never sees a failed source's leftovers.
            found->Reset();
            // Several matching entries stop the search with an empty list; the remaining sources
            // are not asked.
            if (hr == E_VQ_VQUA_TOO_MANY_USERS_FOUND)
                return S_OK;
            last = hr;
        }
        // Only the last failure decides: with sources failing as a time-out and then E_NOTFOUND,
        // the result is S_OK with no certificates, while E_NOTFOUND followed by a time-out returns
        // the time-out.
        return last == E_NOTFOUND ? S_OK : last;
    }

    // Set by SetSearchMode; Find refuses to run while it is empty.
    ComRef<iUserCertSearchMode> mode_;
    // Owned by the finder: freed in the destructor and whenever a new certificate replaces it.
    CountedString current_ = nullptr;
    ComRef<iCertApi> currentObject_;
    // The setting in force until SetSearchMode stores the caller's.
    uint32_t ekuSetting_ = kSettingRestrictCertExtendedKeyUsage;
};

// The personal access's form of the search.
HRESULT FindForPersonalAccess(uint32_t, HWND, uint32_t restrictSetting, CountedString* der,
                              iCertApi** certificate, BOOL* found) {
    // The first two parameters are ignored; the search runs with no flags and no current
    // certificate.
    BOOL isNew = FALSE;
    const HRESULT hr = FindUserCertificatesWithMode(0, 0, nullptr, der, certificate, &isNew,
                                                    kSettingADCertificatesMode,
                                                    kSettingUserCertSources, restrictSetting);
    // Without a current certificate any pick counts as new, so found is true exactly when the
    // search ended in S_OK; S_FALSE and failures give false.
    if (found != nullptr)
        *found = hr == S_OK && isNew;
    return hr;
}

} // namespace

// CreateInstance hands the new object's reference to out.
HRESULT CreateUserCertSearchMode(iUserCertSearchMode** out) {
    return CVQInternalComRootTpl<CUserCertSearchMode>::CreateInstance(
        IID_iUserCertSearchMode, reinterpret_cast<void**>(out));
}

HRESULT CreateUserCertFinder(iUserCertFinder** out) {
    return CVQInternalComRootTpl<CUserCertFinder>::CreateInstance(IID_iUserCertFinder,
                                                                  reinterpret_cast<void**>(out));
}

HRESULT FindUserCertificates(iUserCertSearchMode* mode, uint32_t flags, uint32_t reserved,
                             CountedString current, CountedString* der, iCertApi** certificate,
                             BOOL* isNew, uint32_t ekuSetting) {
    // The outs are cleared first, so every failure return leaves them null and FALSE.
    if (der != nullptr)
        *der = nullptr;
    if (certificate != nullptr)
        *certificate = nullptr;
    if (isNew != nullptr)
        *isNew = FALSE;
    ComRef<iUserCertFinder> finder;
    HRESULT hr = CreateUserCertFinder(finder.out());
    if (SUCCEEDED(hr))
        hr = finder->SetSearchMode(mode, current, ekuSetting);
    BOOL picked = FALSE;
    HRESULT found = S_OK;
    if (SUCCEEDED(hr))
        hr = found = finder->Find(flags, reserved, &picked);
    if (SUCCEEDED(hr))
        hr = finder->GetResult(der, certificate);
    if (FAILED(hr))
        return hr;
    // isNew is written only when every step succeeded.
    if (isNew != nullptr)
        *isNew = picked;
    return found;
}

HRESULT FindUserCertificatesWithMode(uint32_t flags, uint32_t reserved, CountedString current,
                                     CountedString* der, iCertApi** certificate, BOOL* isNew,
                                     uint32_t modeSetting, uint32_t listSetting,
                                     uint32_t ekuSetting) {
    if (der != nullptr)
        *der = nullptr;
    if (certificate != nullptr)
        *certificate = nullptr;
    if (isNew != nullptr)
        *isNew = FALSE;
    ComRef<iUserCertSearchMode> mode;
    HRESULT hr = CreateUserCertSearchMode(mode.out());
    // FALSE: the sources are always read here.
    if (SUCCEEDED(hr))
        hr = mode->Load(FALSE, modeSetting, listSetting);
    if (FAILED(hr))
        return hr;
    // The local mode reference is released on return; the finder holds its own one for the search.
    return FindUserCertificates(mode.get(), flags, reserved, current, der, certificate, isNew,
                                ekuSetting);
}

void RegisterUserCertFinder() {
    // Zeroed, so every hook other than FindUserCertificates stays null.
    PersonalKeyCreationHooks hooks = {};
    hooks.FindUserCertificates = FindForPersonalAccess;
    RegisterPersonalKeyCreationHooks(&hooks);
}
