// The search for the user's own certificate in the directory, for the
// personal access that must make an RSA access for the user.
//
// The search mode (iUserCertSearchMode) comes from two policies: a number
// whose bit 1 forces the search (mode 2), else bit 0 allows it (mode 1), else
// it is off (mode 0), and whose bit 2 is a flag for callers; and a list of
// certificate sources. A source's value, after environment-variable
// expansion, is an LDAP server text (net/ldapserver.h) that may also carry
// "priority" (decimal) and "UserIdentity" (a value starting with "y" marks
// the source), or a text naming the Active Directory ("%AD%",
// "%ACTIVEDIRECTORY%"), which this system does not search. Sources are
// sorted: values that parse as property lists first, among them those with a
// priority in ascending order, then those without; ties and the rest by
// their texts.
//
// The finder (iUserCertFinder) asks the sources in that order for the current
// user's single directory entry (FindOneLdapUser): a source that fails is
// passed over, one naming the Active Directory stops the search. The
// certificates of the entry found go to the certificate selection
// (FilterUserCertificates), and the pick replaces the caller's certificate
// unless it is the same one.
//
// Statuses of Find: S_FALSE with the search off (no directory is touched);
// E_VQ_VQUA_NO_CERTIFICATE_IN_AD without sources or at an Active Directory
// source; the configuration's status for a source text that is no server
// text; E_VQ_VQUA_NO_CERTIFICATE_IN_LDAP when the entry found has no
// certificate, several entries matched, or no source knows the user; the
// last source's status when every source failed otherwise (a directory that
// is down, answers nothing within its time-out or answers garbage);
// E_VQ_VQUA_NO_USABLE_CERTIFICATE_IN_LDAP when no certificate is usable;
// E_CANCEL when the user closed the selection's wait dialog.
#pragma once

#include <cstdint>

#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

enum : uint32_t {
    eVQUA_UserCertSearchMode_None = 0,
    eVQUA_UserCertSearchMode_Allowed = 1,
    eVQUA_UserCertSearchMode_Forced = 2,
};

// Find's flags: bit 0 never shows the selection's wait dialog, bit 6 judges
// the certificates without the local certificate stores.
enum : uint32_t {
    kUserCertFindNoWaitDialog = 0x01,
    kUserCertFindNoLocalStores = 0x40,
};

enum : uint32_t { kTextUserCertSelectionTitle = 0x70001, kTextUserCertSelectionPrompt = 0x70002 };

struct iUserCertSearchMode : public virtual IUnknown {
    // Reads the mode from the number setting and, unless skipSources, the
    // sources from the list setting, then sorts them. E_OUTOFMEMORY.
    virtual HRESULT Load(BOOL skipSources, uint32_t modeSetting, uint32_t listSetting) = 0;
    virtual uint32_t GetMode() = 0;
    virtual uint32_t GetFlag() = 0;
    virtual uint32_t GetCount() = 0;
    // Borrowed; null for an index out of range.
    virtual const WCHAR* GetEntryValue(uint32_t index) = 0;
    virtual const WCHAR* GetEntryName(uint32_t index) = 0;
    virtual BOOL IsUserIdentitySource(uint32_t index) = 0;
};
// An empty mode (0, no sources) with one reference. E_INVALIDARG for null.
HRESULT CreateUserCertSearchMode(iUserCertSearchMode** out);

struct iUserCertFinder : public virtual IUnknown {
    // Keeps a reference to the mode, a copy of the caller's certificate (may
    // be null) with an object over the copy, and the index of the list
    // setting of required extended key usages.
    virtual HRESULT SetSearchMode(iUserCertSearchMode* mode, CountedString current,
                                  uint32_t ekuSetting) = 0;
    // See above; isNew (may be null) is 1 when the pick replaced the
    // certificate held, 0 when it was the same. E_NOT_INITIALIZED before
    // SetSearchMode.
    virtual HRESULT Find(uint32_t flags, uint32_t reserved, BOOL* isNew) = 0;
    // A copy of the certificate held (null when none) and a new reference to
    // its object; either out may be null.
    virtual HRESULT GetResult(CountedString* der, iCertApi** certificate) = 0;
};
// A finder without mode or certificate, EKU setting RestrictCertExtendedKeyUsage.
HRESULT CreateUserCertFinder(iUserCertFinder** out);

// A finder over mode: SetSearchMode, Find, GetResult; the first failure is
// returned (S_FALSE from Find hands out the caller's certificate again).
HRESULT FindUserCertificates(iUserCertSearchMode* mode, uint32_t flags, uint32_t reserved,
                             CountedString current, CountedString* der, iCertApi** certificate,
                             BOOL* isNew, uint32_t ekuSetting);
// The same with a mode loaded from the two settings.
HRESULT FindUserCertificatesWithMode(uint32_t flags, uint32_t reserved, CountedString current,
                                     CountedString* der, iCertApi** certificate, BOOL* isNew,
                                     uint32_t modeSetting, uint32_t listSetting,
                                     uint32_t ekuSetting);

// Makes the finder, with ADCertificatesMode and UserCertSources, the personal
// access's search for the user's certificate (personal/PersonalKey.h). The
// start-up calls it with the GUI form of the user interaction.
void RegisterUserCertFinder();
