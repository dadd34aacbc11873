// One connection to an LDAP directory through the OpenLDAP client library:
// connect, simple bind, one asynchronous search and the walk over the entries
// and attribute values that come back; the record built from one entry
// (certificate values as bytes, every other value as a name/value text pair);
// and the mapping of the library's result codes to status codes.
//
// The search cycle, as every caller runs it:
//   CreateOpenLDAPSearch, Connect, CompleteBind (a refused bind is the
//   caller's to handle), SetSearchTimeout, Search(base, 2, filter, names);
//   then GetResult until it fails or hands out NULL (done), walking each
//   message with FirstEntry / ProcessLdapEntry / EndAttributes / NextEntry
//   and FreeMessage; Close and Release in every case.
//
// Texts cross the interface as wide strings and reach the library in UTF-8;
// attribute values other than certificates are read as UTF-8, the directory
// protocol's own encoding, whatever the locale.
//
// Transport security: for an "ldaps://" URL the server's certificate must
// chain to a trust anchor of the library's configuration (ldap.conf, ldaprc,
// LDAPTLS_CACERT) and match the host; a configuration that relaxes the check
// (TLS_REQCERT never or allow) is overruled, so a failed check never lets the
// bind credentials go to an unchecked peer.
//
// Referrals: a search reference or a referral answer names another server;
// none is ever contacted. A reference is a message without entries, a
// referral answer ends the search like any other result.
//
// An object belongs to one thread; nothing is locked.
#pragma once

#include <cstdint>

#include <ldap.h>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// One value of an attribute other than the certificate attribute.
struct LdapAttributePair {
    CountedString name;
    CountedString value;
};

// One directory entry. Each array is one malloc block; a slot may be NULL.
// Owned by whoever receives it; freed with FreeLdapResultEntry.
struct LdapResultEntry {
    CountedString* certificates; // the certificate attribute's values, byte for byte
    uint32_t certificateCount;
    LdapAttributePair** attributes; // one pair per value of every other attribute
    uint32_t attributeCount;
};

// Frees the values, the pairs, both arrays and the record; NULL does nothing.
void FreeLdapResultEntry(LdapResultEntry* entry);
// A deep copy (NULL slots stay NULL). A NULL entry gives a NULL copy and S_OK.
// E_OUTOFMEMORY frees the partial copy; E_INVALIDARG for a NULL out.
HRESULT DuplicateLdapResultEntry(const LdapResultEntry* entry, LdapResultEntry** copy);

// The status of a library result code: the client codes -1 and -3 to -17 (but
// -15) have their own statuses, a few of them the system's; any other code
// gives 0x807B0000 with the code's low 16 bits.
HRESULT LdapErrorToHResult(int32_t code);

// True when url is one server's URL: the library reads a text holding blanks
// or commas as a list of servers, tried in turn, each with its own scheme, so
// that a refused "ldaps://" server would be followed by a plain one. Empty
// and NULL are not a URL.
bool IsSingleLdapUrl(const WCHAR* url);

// Whether a connection to the URL is TLS from its start, decided as the
// library reads the URL (ldap_url_parse): *tls TRUE for the "ldaps" scheme in
// every spelling the library takes ("LDAPS://h", "URL:ldaps://h",
// "<ldaps://h:636>"), FALSE for "ldap" and "ldapi". E_INVALIDARG for a text
// that is not one server's URL (IsSingleLdapUrl), that the library does not
// parse, or of another scheme: a form that cannot be classified is refused.
HRESULT LdapUrlUsesTls(const WCHAR* url, BOOL* tls);

// The search scope of every caller: the whole subtree.
enum : int32_t { kLdapScopeSubtree = 2 };

struct iVQOpenLDAPSearch : public virtual IUnknown {
    // Opens the connection (LDAPv3, network time-out in seconds) and, with a
    // login and a password, sends a simple bind without waiting for it.
    // E_INVALIDARG for a URL that is not one server's (IsSingleLdapUrl).
    // Referrals are never followed: the connection talks to this server only.
    virtual HRESULT Connect(const WCHAR* url, const WCHAR* login, const WCHAR* password,
                            int32_t timeoutSeconds) = 0;
    // Waits for the bind's answer: 0; E_VQ_AUTHENTICATION_FAILED when the
    // directory refused the credentials (49, 50); E_UNEXPECTED for no answer
    // in time, an answer that does not parse or any other code; S_FALSE when
    // no bind is pending.
    virtual HRESULT CompleteBind(int32_t timeoutSeconds) = 0;
    // The library's default time-out of result waits (LDAP_OPT_TIMEOUT).
    virtual HRESULT SetSearchTimeout(int32_t seconds) = 0;
    // Sends the search (a NULL base is the empty base); no size or time limit
    // of its own.
    virtual HRESULT Search(const WCHAR* base, int32_t scope, const WCHAR* filter,
                           const WCHAR* const* attributes, uint32_t count) = 0;
    // Abandons what is pending and closes the connection; failures ignored.
    virtual HRESULT Close() = 0;
    // The next message of the search; NULL when the search is done (however
    // the server ended it: a size limit keeps the entries received).
    // E_TIMEOUT after the search time-out, E_UNEXPECTED on a library failure.
    virtual HRESULT GetResult(LDAPMessage** message) = 0;
    virtual HRESULT FreeMessage(LDAPMessage* message) = 0;
    // NULL when the message holds no entry (NextEntry: after the last one).
    virtual HRESULT FirstEntry(LDAPMessage* message, LDAPMessage** entry) = 0;
    virtual HRESULT NextEntry(LDAPMessage** entry) = 0;
    // Ends the attribute walk of the current entry.
    virtual HRESULT EndAttributes() = 0;
    // The first (next) attribute of the entry and its values; both NULL at
    // the end. Each pair handed out is freed with FreeAttribute.
    virtual HRESULT FirstAttribute(LDAPMessage* entry, char** name, struct berval*** values) = 0;
    virtual HRESULT NextAttribute(LDAPMessage* entry, char** name, struct berval*** values) = 0;
    virtual HRESULT FreeAttribute(char* name, struct berval** values) = 0;
};

// A new object, not connected, with one reference; E_INVALIDARG for NULL.
HRESULT CreateOpenLDAPSearch(iVQOpenLDAPSearch** search);

// Builds the record of one entry: values of the attribute named exactly (with
// case) certAttribute become certificates, every other value a pair. The
// record is handed out to the caller, who owns it. On failure nothing is
// handed out: E_OUTOFMEMORY for memory and for a value that is not UTF-8
// text, the conversion's status for a name that is not.
HRESULT ProcessLdapEntry(iVQOpenLDAPSearch* search, LDAPMessage* entry, const WCHAR* certAttribute,
                         LdapResultEntry** record);
