// The configuration of one LDAP directory server (`iVQLDAPServer`, made by
// CreateLdapServer) and the server entries of a list setting ("LDAPServers").
//
// A server entry is an item of a list setting: its name is the server's label,
// its value the server text, its number 1 for the machine policy file and 0
// for the user policy file. The entry "DefaultServer" is the template that an
// ad-hoc server and SetDefaults take their values from; it is never listed.
//
// Server text: a property list of name=value items separated by ";", with a
// "\" before every ";", "=" and "\" inside a name or value; keys match without
// regard to case and the last of two equal keys counts. Save writes, in this
// order: Label, Name, Port, SSL, BaseDN, the attribute lists and filter
// templates (flag bits 1, 2, 4), Timeout, then Login, Password, LoginMode,
// DefaultLogin and LoginFamilyId when set. The password is written protected
// (the credential protection of net/credentials.h, Base64 after a "{vq}"
// prefix); a plain password read from an older text is still taken. Store
// never writes a password into the machine policy file, which every local
// user can read: a machine entry with a login and password is stored with its
// login and login mode 1, so that each user's bind asks for the password
// (kept then in that user's credential cache).
//
// Search kinds select keys: 1 user certificates (CertAttr + AddAttr, Filter),
// 2 groups, 3 user members, 4 group members, 5 SID groups, 6 a user by DN,
// 7 PKI synchronisation by mail, 8 groups by DN (attributes only).
//
// ExpandLdapFilter escapes every value as an RFC 4515 assertion value ("(",
// ")", "\", NUL and "*" become \28 \29 \5c \00 \2a), so that a typed value is
// always matched as text; a "*" is kept as a wildcard only when the caller
// asks for it (kLdapFilterKeepWildcards in the fourth argument).
//
// A configuration that asks for LDAPS ("SSL" on, or a host whose URL the
// LDAP library reads as "ldaps", however it is spelled) has its certificate
// checking set to demand, and so has one whose URL cannot be classified; a
// caller that starts TLS asks GetRequireCertificate.
//
// No lock: one thread uses an object at a time.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// GetCredentials in login mode 1 without a complete pair: credentials are
// needed and none are at hand.
inline constexpr HRESULT kLdapCredentialsNeeded = static_cast<HRESULT>(0x807A0090);

// Flag bits of Save.
enum : uint32_t {
    kLdapSaveCertificateKeys = 0x1, // CertAttr, AddAttr, Filter
    kLdapSaveGroupKeys = 0x2,       // GroupAttr .. GroupDNFilter
    kLdapSaveSynchroKeys = 0x4,     // UserSynchroPkiAttr .. UserSynchroPkiFilter
    kLdapSaveAll = 0x7,
};

// ExpandLdapFilter's fourth argument: a "*" in a value stays a wildcard.
enum : uint32_t { kLdapFilterKeepWildcards = 0x1 };

struct iVQLDAPServer : public virtual IUnknown {
    virtual void SetSettingId(uint32_t settingIndex) = 0;
    // Empties the object and loads the named entry (null: "DefaultServer").
    virtual HRESULT Load(const WCHAR* name, BOOL machine) = 0;
    // Loads a server text as a regular entry; E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION
    // when it does not parse or has no "Label" (nothing changes then).
    virtual HRESULT LoadFromText(const WCHAR* text, BOOL machine) = 0;
    virtual HRESULT Store() = 0;
    virtual HRESULT Save(uint32_t flags, CountedString* text) = 0;
    virtual HRESULT Remove() = 0;
    virtual HRESULT SetDefaults() = 0;
    virtual HRESULT IsDefaultServer(BOOL* value) = 0;
    virtual HRESULT IsMachineEntry(BOOL* value) = 0;
    virtual HRESULT GetLabel(CountedString* label) = 0; // null for the template entry
    virtual HRESULT SetLabel(const WCHAR* label) = 0;   // null: the template entry
    virtual HRESULT GetName(CountedString* host) = 0;
    virtual HRESULT SetName(const WCHAR* host) = 0;
    virtual HRESULT GetPort(int32_t* port) = 0;
    virtual HRESULT SetPort(int32_t port) = 0;
    virtual HRESULT GetUseSSL(BOOL* value) = 0;
    virtual HRESULT SetUseSSL(BOOL value) = 0;
    virtual HRESULT GetBaseDN(CountedString* value) = 0;
    virtual HRESULT SetBaseDN(const WCHAR* value) = 0;
    virtual HRESULT GetCertAttr(CountedString* value) = 0;
    virtual HRESULT SetCertAttr(const WCHAR* value) = 0;
    virtual HRESULT GetAddAttr(CountedString* value) = 0;
    virtual HRESULT SetAddAttr(const WCHAR* value) = 0;
    virtual HRESULT GetGroupAttr(CountedString* value) = 0;
    virtual HRESULT SetGroupAttr(const WCHAR* value) = 0;
    virtual HRESULT GetUserMemberAttr(CountedString* value) = 0;
    virtual HRESULT SetUserMemberAttr(const WCHAR* value) = 0;
    virtual HRESULT GetUserMemberAddAttr(CountedString* value) = 0;
    virtual HRESULT SetUserMemberAddAttr(const WCHAR* value) = 0;
    virtual HRESULT GetGroupMemberAttr(CountedString* value) = 0;
    virtual HRESULT SetGroupMemberAttr(const WCHAR* value) = 0;
    virtual HRESULT GetGroupMemberAddAttr(CountedString* value) = 0;
    virtual HRESULT SetGroupMemberAddAttr(const WCHAR* value) = 0;
    virtual HRESULT GetSidGroupAttr(CountedString* value) = 0;
    virtual HRESULT SetSidGroupAttr(const WCHAR* value) = 0;
    virtual HRESULT GetSidGroupAddAttr(CountedString* value) = 0;
    virtual HRESULT SetSidGroupAddAttr(const WCHAR* value) = 0;
    virtual HRESULT GetUserAttr(CountedString* value) = 0;
    virtual HRESULT SetUserAttr(const WCHAR* value) = 0;
    virtual HRESULT GetUserAddAttr(CountedString* value) = 0;
    virtual HRESULT SetUserAddAttr(const WCHAR* value) = 0;
    virtual HRESULT GetUserSynchroPkiAttr(CountedString* value) = 0;
    virtual HRESULT SetUserSynchroPkiAttr(const WCHAR* value) = 0;
    virtual HRESULT GetUserSynchroPkiAddAttr(CountedString* value) = 0;
    virtual HRESULT SetUserSynchroPkiAddAttr(const WCHAR* value) = 0;
    virtual HRESULT GetFilter(CountedString* value) = 0;
    virtual HRESULT SetFilter(const WCHAR* value) = 0;
    virtual HRESULT GetGroupFilter(CountedString* value) = 0;
    virtual HRESULT SetGroupFilter(const WCHAR* value) = 0;
    virtual HRESULT GetUserMemberFilter(CountedString* value) = 0;
    virtual HRESULT SetUserMemberFilter(const WCHAR* value) = 0;
    virtual HRESULT GetGroupMemberFilter(CountedString* value) = 0;
    virtual HRESULT SetGroupMemberFilter(const WCHAR* value) = 0;
    virtual HRESULT GetSidGroupFilter(CountedString* value) = 0;
    virtual HRESULT SetSidGroupFilter(const WCHAR* value) = 0;
    virtual HRESULT GetUserFilter(CountedString* value) = 0;
    virtual HRESULT SetUserFilter(const WCHAR* value) = 0;
    virtual HRESULT GetUserSynchroPkiFilter(CountedString* value) = 0;
    virtual HRESULT SetUserSynchroPkiFilter(const WCHAR* value) = 0;
    virtual HRESULT GetGroupDNFilter(CountedString* value) = 0;
    virtual HRESULT SetGroupDNFilter(const WCHAR* value) = 0;
    virtual HRESULT GetTimeout(int32_t* seconds) = 0;
    virtual HRESULT SetTimeout(int32_t seconds) = 0;
    // Copies of "Login" and "Password" (the password only with a login); a
    // null out pointer skips that value. Free the password with
    // WipeCountedString (net/credentials.h).
    virtual HRESULT GetLogin(CountedString* login, CountedString* password) = 0;
    virtual HRESULT SetLogin(const WCHAR* login, const WCHAR* password) = 0;
    virtual HRESULT GetLoginMode(uint32_t* mode) = 0;
    virtual HRESULT SetLoginMode(uint32_t mode) = 0;
    virtual HRESULT GetDefaultLogin(CountedString* value) = 0; // untouched when none
    virtual HRESULT SetDefaultLogin(const WCHAR* value) = 0;
    virtual HRESULT GetLoginFamilyId(CountedString* value) = 0; // untouched when none
    virtual HRESULT SetLoginFamilyId(const WCHAR* value) = 0;
    // "LDAP://host:port" or "LDAPS://host:port" (by SSL); a name that is a
    // URL keeps its scheme. The configured port goes only to a name that
    // names none ("host:3389", "[::1]:3389" keep theirs); a bare IPv6
    // address is put in brackets ("[::1]:389").
    virtual HRESULT BuildUrl(CountedString* url) = 0;
    // The attribute names of a kind: a malloc'd array of counted strings
    // (FreeLdapTextArray); with a null array only the count.
    virtual HRESULT GetAttributeList(uint32_t kind, CountedString** names, uint32_t* count) = 0;
    // The filter of a search for these values (escaped, see above).
    virtual HRESULT ExpandLdapFilter(uint32_t kind, const WCHAR* const* values, uint32_t count,
                                     uint32_t flags, CountedString* filter) = 0;
    virtual HRESULT ExpandMailFilter(uint32_t kind, const WCHAR* mail, const WCHAR* second,
                                     CountedString* filter) = 0;
    // BuildUrl + "/?" + attributes joined by "," + "??" + the kind's filter
    // template: an RFC 4516 URL with an empty base and no scope.
    virtual HRESULT BuildSearchUrl(uint32_t kind, CountedString* url) = 0;
    // 0, or 1 when login mode 1 lacks credentials that could not be restored
    // from the credential cache (a prompt is needed).
    virtual HRESULT EnsureCredentials() = 0;
    // Asks the user through the installed prompt (SetLdapCredentialPrompt);
    // previous is the status of the refused bind, 0 for none.
    virtual HRESULT PromptCredentials(HRESULT previous) = 0;
    // The credentials for the bind: S_OK with both; S_FALSE (bind anonymously)
    // or kLdapCredentialsNeeded (mode 1) without. Free the password with
    // WipeCountedString.
    virtual HRESULT GetCredentials(CountedString* login, CountedString* password) = 0;
    // Sets the current credentials and remembers them in the credential cache
    // (both null: forget them).
    virtual HRESULT RememberCredentials(const WCHAR* login, const WCHAR* password) = 0;

    // Beyond the interface's historic operations: whether the server's
    // certificate must be checked and valid (LDAPS or StartTLS asked for).
    virtual HRESULT GetRequireCertificate(BOOL* value) = 0;
};

// A new empty, not loaded server with one reference. E_INVALIDARG for null.
HRESULT CreateLdapServer(iVQLDAPServer** server);
// The entry names of the list setting in list order, "DefaultServer" left
// out; names null gives only the count. No entry: S_OK, null, 0.
HRESULT ListLdapServerNames(uint32_t settingIndex, CountedString** names, uint32_t* count);
// One loaded object per entry, the template first when the list has none;
// a malloc'd array of references (FreeLdapServerArray).
HRESULT ListLdapServers(uint32_t settingIndex, iVQLDAPServer*** servers, uint32_t* count);
BOOL LdapServerEntryExists(uint32_t settingIndex, const WCHAR* name);
// The text parses as a property list and holds a "Label" key.
BOOL IsLdapServerText(const WCHAR* text);

void FreeLdapTextArray(CountedString* array, uint32_t count);
void FreeLdapServerArray(iVQLDAPServer** servers, uint32_t count);

// The credential prompt: offered user name (may be null), the four text ids
// of the dialog (title, subtitle, user-name hint, password hint), the status
// of the refused attempt; on success heap copies of the typed user name and
// password (the password wiped by the caller). The host installs one that
// shows the simple authentication dialog on the GUI thread; without one
// PromptCredentials fails with E_NOT_INITIALIZED.
using LdapCredentialPromptFunction = HRESULT (*)(const WCHAR* offeredUser,
                                                 const uint32_t textIds[4], HRESULT previous,
                                                 WCHAR** userName, WCHAR** password);
// Returns the prompt it replaces; null removes it.
LdapCredentialPromptFunction SetLdapCredentialPrompt(LdapCredentialPromptFunction prompt);
