/*
 * Turns the policy list setting into a set of controls and answers which action applies to a
 * feature for the current user. ReadSecurityControls hands each policy item to ParseItem.
 * ParseItem reads the item name into a feature id and its directives, and the item value into an
 * ordered list of actions, each with optional group names. Accepted entries are appended to the
 * set; rejected ones are traced and dropped. ResolveFeatureAction uses the first control for the
 * feature and fetches the user's groups lazily. The set's read flag orders the calls: Read needs
 * it at 0, Resolve needs it at 1, and Clear puts it back to 0.
 */
#include "container/securitycontrol.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "config/settings.h"
#include "container/internal/usergroups.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"
#include "runtime/trace.h"

namespace {

// FindName returns the array index as the feature id, so the order here must match the kSecFeature
// enum. "Unknown" can be matched too and gives id 0.
const WCHAR* const kFeatureNames[kSecFeatureCount] = {
    L"Unknown",
    L"VynControlCertAtOpen",
    L"VynFormatVersion1",
    L"VynFormatVersion2.1",
    L"VynIntegrityFailure",
    L"VynFormatVersion2.2",
};

// The index is the action id, in the order of the kSecAction enum; a policy naming "Unknown" is
// accepted as action 0.
const WCHAR* const kActionNames[kSecActionCount] = {
    L"Unknown", L"Allow", L"AllowAndWarn", L"AllowReadOnly", L"Deny",
};

// Returned by the three name functions for any id they do not know, so traces never get a null
// string.
const WCHAR kInvalidName[] = L"Invalid!";
// Used both to recognise the directive while parsing (case ignored) and as its printed name.
const WCHAR kDirectiveNoCRL[] = L"NoCRL";
// The only filter name ParseUsersFilter accepts; any other name is traced and skipped.
const WCHAR kFilterGroup[] = L"Group";

// Checks TraceIsOpen before va_start, so nothing is formatted when tracing is off.
void Trace(const WCHAR* format, ...) {
    if (!TraceIsOpen())
        return;
    va_list arguments;
    va_start(arguments, format);
    TraceWriteV(TraceGetGlobal(), kTracePlain, format, arguments);
    va_end(arguments);
}

// Index of name (ignoring case) among count names, or count.
uint32_t FindName(const WCHAR* const* names, uint32_t count, const WCHAR* name) {
    // Linear scan with case-insensitive compare: FindName(kActionNames, 5, L"deny") returns 4,
    // while L"Block" runs off the end and returns 5, which callers treat as "not found".
    uint32_t i = 0;
    while (i < count && wcscasecmp(names[i], name) != 0)
        ++i;
    return i;
}

// A switch value is on when present, not empty, not "FALSE" in any case and
// not starting with '0', 'N' or 'n'.
bool IsOn(const WCHAR* value) {
    // "0", "No", "false" and "" are off; any other non-empty value, such as "1", "yes" or "TRUE",
    // is on.
    return value != nullptr && value[0] != 0 && wcscasecmp(value, L"FALSE") != 0 &&
           value[0] != L'0' && value[0] != L'N' && value[0] != L'n';
}

// Couples of a parsed property list, freed with the holder.
struct Couples {
    PropListItem** items = nullptr;
    uint32_t count = 0;
    // Frees whatever Parse produced, so every early return in the parse helpers releases the list.
    ~Couples() { PropListFreeItems(items, count); }
    // Callers pass '{' and '}' for the item name and value, so a couple's value can itself hold a
    // braced list of couples.
    HRESULT Parse(const WCHAR* text, uint32_t flags, WCHAR open = 0, WCHAR close = 0) {
        return PropListParse(text, &items, &count, flags, open, close);
    }
};

// Frees each group name, then the array, then the action; a null action is accepted so error paths
// can call it without a check.
void FreeAction(SecurityControlAction* action) {
    if (action == nullptr)
        return;
    for (uint32_t i = 0; i < action->userCount; ++i)
        free(action->users[i]);
    free(action->users);
    free(action);
}

// A calloc'd entry has null arrays and zero counts, so this also frees an entry that was only
// partly filled.
void FreeEntry(SecurityControlEntry* entry) {
    if (entry == nullptr)
        return;
    free(entry->directives);
    for (uint32_t i = 0; i < entry->actionCount; ++i)
        FreeAction(entry->actions[i]);
    free(entry->actions);
    free(entry);
}

// Appends one element to a malloc'd array; false when memory runs out (the
// array is then unchanged).
template <class T> bool Append(T** array, uint32_t* count, T value) {
    // The size is computed in size_t so count + 1 cannot wrap. If realloc fails the old block
    // stays valid and still owned by the caller. Example: count 2 grows the block to 3 elements,
    // stores value at [2], and sets count to 3.
    T* grown = static_cast<T*>(realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(T)));
    if (grown == nullptr)
        return false;
    grown[(*count)++] = value;
    *array = grown;
    return true;
}

// A null text means the feature had no "=" part, which leaves zero directives. A couple without a
// name rejects the whole item. Unknown directive names are traced and skipped. NoCRL adds code 1
// only when IsOn says so, and it is added again each time it repeats. Example: NoCRL=1 gives [1];
// NoCRL=0 gives [].
HRESULT ParseDirectives(const WCHAR* text, SecurityControlEntry* entry) {
    if (text == nullptr)
        return S_OK;
    Couples couples;
    HRESULT hr = couples.Parse(text, 0);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < couples.count; ++i) {
        const PropListItem* couple = couples.items[i];
        if (couple->name == nullptr || couple->name[0] == 0)
            return E_INTERNAL;
        if (wcscasecmp(couple->name, kDirectiveNoCRL) != 0) {
            Trace(L"[VQSECTL] Invalid directive <%ls> from string <%ls>", couple->name, text);
            continue;
        }
        if (IsOn(couple->value) &&
            !Append<uint32_t>(&entry->directives, &entry->directiveCount, kSecDirectiveNoCRL))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Backslashes stay ordinary characters, so a domain and a group joined by one
// make a single name.
HRESULT ParseUsersFilter(const WCHAR* text, SecurityControlAction* action) {
    // A null text means the action has no filter, so it applies to everybody. Non-Group couples
    // are traced and skipped, so a filter made only of such couples also leaves userCount at 0.
    // Names are duplicated, so the action does not depend on the parsed list, which is freed on
    // return.
    if (text == nullptr)
        return S_OK;
    Couples couples;
    HRESULT hr = couples.Parse(text, PROPLIST_LITERAL_BACKSLASH);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < couples.count; ++i) {
        const PropListItem* couple = couples.items[i];
        if (couple->name == nullptr || wcscasecmp(couple->name, kFilterGroup) != 0) {
            Trace(L"[VQSECTL] Invalid filter action <%ls> from string <%ls>",
                  couple->name != nullptr ? couple->name : L"", text);
            continue;
        }
        if (couple->value == nullptr)
            continue;
        WCHAR* name = nullptr;
        hr = WideStrDup(couple->value, &name);
        if (FAILED(hr))
            return hr;
        if (!Append(&action->users, &action->userCount, name)) {
            // Append left the array unchanged, so the duplicate is still ours to free.
            free(name);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

// Unlike directives and filters, one empty or unknown action name rejects the whole item with
// E_INVALID_DATA. Actions are appended in the order written, which resolution relies on because
// the first action that applies wins.
HRESULT ParseActions(const WCHAR* text, SecurityControlEntry* entry) {
    Couples couples;
    HRESULT hr = couples.Parse(text, PROPLIST_QUOTED, L'{', L'}');
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < couples.count; ++i) {
        const PropListItem* couple = couples.items[i];
        if (couple->name == nullptr || couple->name[0] == 0) {
            Trace(L"[VQSECTL] Invalid string for action: <%ls>", text);
            return E_INVALID_DATA;
        }
        uint32_t id = FindName(kActionNames, kSecActionCount, couple->name);
        if (id == kSecActionCount) {
            Trace(L"[VQSECTL] Invalid action read <%ls>", couple->name);
            return E_INVALID_DATA;
        }
        SecurityControlAction* action =
            static_cast<SecurityControlAction*>(calloc(1, sizeof(SecurityControlAction)));
        if (action == nullptr)
            return E_OUTOFMEMORY;
        action->actionId = id;
        hr = ParseUsersFilter(couple->value, action);
        if (SUCCEEDED(hr) && !Append(&entry->actions, &entry->actionCount, action))
            hr = E_OUTOFMEMORY;
        if (FAILED(hr)) {
            // Only the action not yet appended is freed here; the ones already in entry are freed
            // by ParseItem through FreeEntry.
            FreeAction(action);
            return hr;
        }
    }
    return S_OK;
}

// Example: name "VynIntegrityFailure={NoCRL=1}" parses to one couple with id 4 and directive [1].
// *out is written only on success.
HRESULT ParseItem(const WCHAR* name, const WCHAR* value, SecurityControlEntry** out) {
    if (name == nullptr || value == nullptr)
        return E_INVALIDARG;
    Couples feature;
    HRESULT hr = feature.Parse(name, PROPLIST_QUOTED, L'{', L'}');
    if (FAILED(hr))
        return hr;
    // A name holding zero or several couples cannot name a single feature.
    if (feature.count != 1) {
        Trace(L"[VQSECTL] Invalid number (%u) of couples in policy item name <%ls>", feature.count,
              name);
        return E_INVALID_DATA;
    }
    const PropListItem* couple = feature.items[0];
    // A couple without a name is given the not-found id, so it is rejected like an unknown name.
    uint32_t id = couple->name != nullptr ? FindName(kFeatureNames, kSecFeatureCount, couple->name)
                                          : kSecFeatureCount;
    if (id == kSecFeatureCount) {
        Trace(L"[VQSECTL] Invalid functionality <%ls> from item name <%ls>",
              couple->name != nullptr ? couple->name : L"", name);
        return E_INVALID_DATA;
    }
    SecurityControlEntry* entry =
        static_cast<SecurityControlEntry*>(calloc(1, sizeof(SecurityControlEntry)));
    if (entry == nullptr)
        return E_OUTOFMEMORY;
    entry->featureId = id;
    // Directives come from the feature couple's value and actions from the item value; a failure
    // in either frees the whole entry.
    hr = ParseDirectives(couple->value, entry);
    if (SUCCEEDED(hr))
        hr = ParseActions(value, entry);
    if (FAILED(hr)) {
        FreeEntry(entry);
        return hr;
    }
    *out = entry;
    return S_OK;
}

// Dumps the accepted controls after reading. It returns early when tracing is off, so the loops
// cost nothing then. It goes through the public name functions, so an out-of-range id prints
// "Invalid!".
void TraceControls(const SecurityControls* set) {
    if (!TraceIsOpen())
        return;
    Trace(L"[VQSECTL] %u controls read from policy", set->controlCount);
    for (uint32_t c = 0; c < set->controlCount; ++c) {
        const SecurityControlEntry* entry = set->controls[c];
        Trace(L"Policy control: %ls", L"");
        Trace(L"\t+ Feature=%ls", SecurityFeatureName(entry->featureId));
        Trace(L"\t+ Directives (%u):", entry->directiveCount);
        for (uint32_t d = 0; d < entry->directiveCount; ++d)
            Trace(L"\t\t+ Directive #%u/%u: %ls", d + 1, entry->directiveCount,
                  SecurityDirectiveName(entry->directives[d]));
        Trace(L"\t+ Actions (%u):", entry->actionCount);
        for (uint32_t a = 0; a < entry->actionCount; ++a) {
            const SecurityControlAction* action = entry->actions[a];
            Trace(L"\t\t+ Action #%u/%u: %ls", a + 1, entry->actionCount,
                  SecurityActionName(action->actionId));
            for (uint32_t u = 0; u < action->userCount; ++u)
                Trace(L"\t\t\t+ Users #%u/%u: <%ls>", u + 1, action->userCount, action->users[u]);
        }
    }
}

// Used when the feature has no control, or when no action of its control applies to the user.
uint32_t DefaultAction(uint32_t featureId) {
    switch (featureId) {
    case kSecFeatureVynFormatVersion1:
        return kSecActionAllowAndWarn;
    case kSecFeatureVynIntegrityFailure:
        return kSecActionDeny;
    default:
        return kSecActionAllow;
    }
}

// The current user's groups, fetched once per resolution and only when an
// action carries a filter.
class UserGroups {
public:
    ~UserGroups() { FreeUserGroupNames(names_, count_); }
    // The first call fetches the groups and sets fetched_ first, so a failed fetch is not retried
    // within this resolution and leaves count_ at 0, making every filter miss. Group names are
    // compared case-sensitively with wcscmp, unlike feature and action names.
    bool Contains(const WCHAR* group) {
        if (!fetched_) {
            fetched_ = true;
            HRESULT hr = GetCurrentUserGroupNames(&names_, &count_);
            if (FAILED(hr))
                Trace(L"[VQSECTL] The user's groups could not be read, error 0x%08X: group "
                      L"filters match nothing",
                      static_cast<uint32_t>(hr));
        }
        // An empty name is a slip of the administrator, not "every group".
        if (group[0] == 0)
            return false;
        for (uint32_t i = 0; i < count_; ++i)
            if (wcscmp(names_[i], group) == 0)
                return true;
        return false;
    }

private:
    bool fetched_ = false;
    WCHAR** names_ = nullptr;
    uint32_t count_ = 0;
};

// Groups are read only when an action has a filter, so a control whose first action is unfiltered
// never touches the user database.
bool AppliesToUser(const SecurityControlAction* action, UserGroups* groups) {
    if (action->userCount == 0)
        return true;
    for (uint32_t i = 0; i < action->userCount; ++i)
        if (groups->Contains(action->users[i]))
            return true;
    return false;
}

} // namespace

const WCHAR* SecurityFeatureName(uint32_t featureId) {
    return featureId < kSecFeatureCount ? kFeatureNames[featureId] : kInvalidName;
}

const WCHAR* SecurityActionName(uint32_t actionId) {
    return actionId < kSecActionCount ? kActionNames[actionId] : kInvalidName;
}

// Only code 1 (NoCRL) has a name.
const WCHAR* SecurityDirectiveName(uint32_t code) {
    return code == kSecDirectiveNoCRL ? kDirectiveNoCRL : kInvalidName;
}

// *set is nulled before anything else, so the caller sees null on every failure after the argument
// check. calloc gives read 0, as ReadSecurityControls requires.
HRESULT LoadSecurityControls(SecurityControls** set) {
    if (set == nullptr)
        return E_INVALIDARG;
    *set = nullptr;
    SecurityControls* created = static_cast<SecurityControls*>(calloc(1, sizeof(SecurityControls)));
    if (created == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = ReadSecurityControls(created);
    if (FAILED(hr)) {
        FreeSecurityControls(created);
        return hr;
    }
    *set = created;
    return S_OK;
}

HRESULT ReadSecurityControls(SecurityControls* set) {
    if (set == nullptr)
        return E_INVALIDARG;
    // A second read without ClearSecurityControls would append duplicate controls, and the first
    // one for a feature would keep winning.
    if (set->read != 0)
        return E_ALREADY_INITIALIZED;
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    HRESULT hr = GetPolicyList(kSettingSecurityControl, &items, &count);
    // The set is left unread and untouched, so the caller may call Read again.
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < count; ++i) {
        SecurityControlEntry* entry = nullptr;
        hr = ParseItem(items[i].name, items[i].value, &entry);
        // On an append failure the parsed entry is freed and hr becomes E_OUTOFMEMORY, so the
        // trace below reports it. The item is dropped and reading goes on.
        if (SUCCEEDED(hr) && !Append(&set->controls, &set->controlCount, entry)) {
            FreeEntry(entry);
            hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr))
            Trace(L"[VQSECTL] Failed to analyze item with name <%ls> and value <%ls>, error 0x%08X",
                  items[i].name != nullptr ? items[i].name : L"",
                  items[i].value != nullptr ? items[i].value : L"", static_cast<uint32_t>(hr));
    }
    TraceControls(set);
    // The set is marked read even when no item was accepted; resolution then gives each feature
    // its default.
    set->read = 1;
    // Entries hold their own copies of group names and numeric directives, so the policy list can
    // be freed here.
    FreePolicyList(items, count);
    return S_OK;
}

HRESULT ResolveFeatureAction(SecurityControls* set, const void* userToken, uint32_t featureId,
                             uint32_t* action, uint32_t** directives, uint32_t* directiveCount) {
    if (set == nullptr)
        return E_INVALIDARG;
    if (set->read == 0)
        return E_NOT_INITIALIZED;
    Trace(L"[VQSECTL] Resolving action to apply for feature %ls", SecurityFeatureName(featureId));
    const SecurityControlEntry* control = nullptr;
    // Only the first control for the feature is used; a later item naming the same feature is
    // never consulted.
    for (uint32_t i = 0; i < set->controlCount && control == nullptr; ++i)
        if (set->controls[i]->featureId == featureId)
            control = set->controls[i];

    // Kept when no action of the control applies to the user.
    uint32_t result = DefaultAction(featureId);
    uint32_t* copied = nullptr;
    uint32_t copiedCount = 0;
    if (control == nullptr) {
        Trace(L"[VQSECTL] No control for feature %ls, default action %ls",
              SecurityFeatureName(featureId), SecurityActionName(result));
    } else {
        // This path gives Allow even for features whose default differs. For example, a
        // VynIntegrityFailure control without actions gives Allow, not Deny.
        if (control->actionCount == 0) {
            Trace(L"[VQSECTL] Feature found without action to apply for user (token %p), use "
                  L"default",
                  userToken);
            result = kSecActionAllow;
        } else {
            // Local to this call, so the groups are fetched at most once per resolution and freed
            // on return.
            UserGroups groups;
            uint32_t i = 0;
            // Example: the value "AllowReadOnly={Group=Staff};Deny=" gives AllowReadOnly (3) to a
            // Staff member; everyone else gets Deny (4).
            while (i < control->actionCount && !AppliesToUser(control->actions[i], &groups))
                ++i;
            if (i < control->actionCount) {
                result = control->actions[i]->actionId;
                if (control->actions[i]->userCount == 0)
                    Trace(L"[VQSECTL] Action (index %u) found without users filter", i);
                else
                    Trace(L"[VQSECTL] Action (index %u) found for a group of the user (token %p)",
                          i, userToken);
            } else {
                Trace(L"[VQSECTL] No action applies to the user (token %p), default action %ls",
                      userToken, SecurityActionName(result));
            }
        }
        // Directives come from the control even when the action fell back to the default. The
        // count is reported even when the caller passed no directives out, in which case no array
        // is allocated.
        copiedCount = control->directiveCount;
        if (directives != nullptr && copiedCount != 0) {
            copied = static_cast<uint32_t*>(malloc(copiedCount * sizeof *copied));
            if (copied == nullptr)
                return E_OUTOFMEMORY;
            memcpy(copied, control->directives, copiedCount * sizeof *copied);
        }
    }
    Trace(L"[VQSECTL] Resolve done: action to apply for feature '%ls' is '%ls' (with %u "
          L"directives)",
          SecurityFeatureName(featureId), SecurityActionName(result), copiedCount);
    // Each output is optional and written only here, after every step has succeeded.
    if (action != nullptr)
        *action = result;
    if (directives != nullptr)
        *directives = copied;
    if (directiveCount != nullptr)
        *directiveCount = copiedCount;
    return S_OK;
}

// Leaves the set as a fresh calloc would, so ReadSecurityControls accepts it again.
void ClearSecurityControls(SecurityControls* set) {
    if (set == nullptr)
        return;
    for (uint32_t i = 0; i < set->controlCount; ++i)
        FreeEntry(set->controls[i]);
    free(set->controls);
    set->controls = nullptr;
    set->controlCount = 0;
    set->read = 0;
}

HRESULT FreeSecurityControls(SecurityControls* set) {
    if (set == nullptr)
        return E_INVALIDARG;
    // The set itself was malloc'd, so it is freed with free once its contents are released.
    ClearSecurityControls(set);
    free(set);
    return S_OK;
}
