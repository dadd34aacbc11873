// Security-control policy: what administrators tell the container engine to do
// in a few security-relevant situations (features), read from the list setting
// "SecurityControl" into a set of controls, and the resolution of the action
// that applies to a feature for the current user.
//
// One policy item is one control:
//   name:  <feature>[={<directive>=<on>;...}]          e.g. VynIntegrityFailure={NoCRL=1}
//   value: <action>[={Group=<name>;...}];<action>...    e.g. AllowReadOnly={Group=Staff};Deny=
// An action with group filters applies to members of one of those groups (the
// current user's groups as the user database lists them); an action without
// filter applies to everybody. The first action that applies wins; when none
// does, the feature's default holds.
//
// Items that cannot be understood are traced under "[VQSECTL]" and left out;
// they never stop the reading of the others. A set is built, used and freed
// by one caller and has no lock.
#pragma once

#include <cstdint>

#include "runtime/types.h"

// Feature ids (names compared ignoring case).
enum : uint32_t {
    kSecFeatureUnknown = 0,
    kSecFeatureVynControlCertAtOpen = 1,
    kSecFeatureVynFormatVersion1 = 2,
    kSecFeatureVynFormatVersion21 = 3,
    kSecFeatureVynIntegrityFailure = 4,
    kSecFeatureVynFormatVersion22 = 5,
    kSecFeatureCount = 6,
};

// Action ids.
enum : uint32_t {
    kSecActionUnknown = 0,
    kSecActionAllow = 1,
    kSecActionAllowAndWarn = 2,
    kSecActionAllowReadOnly = 3,
    kSecActionDeny = 4,
    kSecActionCount = 5,
};

// Directive codes.
enum : uint32_t {
    kSecDirectiveNoCRL = 1,
};

struct SecurityControlAction {
    WCHAR** users;      // group names, owned; an empty name matches no group
    uint32_t userCount; // 0: the action applies to everybody
    uint32_t actionId;
};

struct SecurityControlEntry {
    uint32_t featureId;
    uint32_t* directives; // owned
    uint32_t directiveCount;
    SecurityControlAction** actions; // owned, in the order written
    uint32_t actionCount;
};

struct SecurityControls {
    uint32_t read;                   // 1 once the policy has been read
    SecurityControlEntry** controls; // owned, in the order of the accepted items
    uint32_t controlCount;
};

// A new set read from the policy; the caller frees it with
// FreeSecurityControls. E_INVALIDARG without out pointer; a reading failure
// frees the set and is returned.
HRESULT LoadSecurityControls(SecurityControls** set);

// Reads the list setting "SecurityControl" into an empty set.
// E_ALREADY_INITIALIZED when the set was read already; the failure of the
// policy read is returned with the set left unread.
HRESULT ReadSecurityControls(SecurityControls* set);

// The action that applies to the feature for the current user, and the
// directives of the control that gave it (a new array freed with free, NULL
// when there are none or directives is NULL). Without a control for the
// feature, or when no action of the control applies to the current user, the
// feature's default holds: AllowAndWarn for VynFormatVersion1, Deny for
// VynIntegrityFailure, Allow for the others; a control without any action
// gives Allow. userToken is only traced. E_INVALIDARG for a NULL set,
// E_NOT_INITIALIZED for a set that was not read, E_OUTOFMEMORY.
HRESULT ResolveFeatureAction(SecurityControls* set, const void* userToken, uint32_t featureId,
                             uint32_t* action, uint32_t** directives, uint32_t* directiveCount);

// Frees every control and clears the read flag; the set may be read again.
void ClearSecurityControls(SecurityControls* set);
// ClearSecurityControls, then frees the set. E_INVALIDARG for NULL.
HRESULT FreeSecurityControls(SecurityControls* set);

// The names for traces; "Invalid!" for an id out of range.
const WCHAR* SecurityFeatureName(uint32_t featureId);
const WCHAR* SecurityActionName(uint32_t actionId);
const WCHAR* SecurityDirectiveName(uint32_t code);
