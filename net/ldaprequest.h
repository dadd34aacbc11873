// One complete directory search for a configured server (`iVQLDAPRequest`,
// made by CreateLdapRequest), and the lookup of exactly one user's
// certificates (FindOneLdapUser).
//
// A request gathers from its server (net/ldapserver.h) the URL, search base,
// attribute names, certificate attribute, time-out and credentials (Init),
// then on the calling thread connects, binds, searches the subtree with its
// filter and hands every entry to the entry callback, and reports the final
// status to the end callback (Execute). When the directory refuses the
// credentials of a server in login mode 1, the user is asked again, with the
// refused bind's status, until a bind succeeds or the user cancels; in login
// mode 0 a refused bind ends with E_VQ_AUTHENTICATION_FAILED. A bind that
// fails otherwise (no answer, server down) ends the request with its own
// status and leaves the remembered credentials alone.
//
// A configuration that asks for SSL never runs over a plain "ldap://" URL
// (a host written as such a URL): the request ends with
// E_LDAP_CONNECT_ERROR before anything is sent. A server name holding more
// than one server (blank- or comma-separated URLs or hosts) ends the request
// with E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION before any connection; a
// referral from the directory is never followed.
//
// The password is kept only as long as the request lives, wiped before it is
// freed, and never traced.
#pragma once

#include <cstdint>

#include "net/ldapsearch.h"
#include "net/ldapserver.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/threads.h"

// Called once per entry found. The record is lent for the call: the request
// frees it afterwards, so a callback keeps a copy (DuplicateLdapResultEntry).
// The result is not used.
typedef HRESULT (*LdapEntryCallback)(void* context, LdapResultEntry* entry);
// Called once when Execute ends, with its final status.
typedef HRESULT (*LdapEndCallback)(void* context, HRESULT status);

struct iVQLDAPRequest : public virtual IUnknown {
    // Gathers what the search needs from the server; prompts when login mode
    // 1 has no credentials at hand. The server, the filter and both callbacks
    // are required (E_INVALIDARG). Keeps a reference on the server.
    virtual HRESULT Init(iVQLDAPServer* server, const WCHAR* filter, LdapEntryCallback onEntry,
                         LdapEndCallback onEnd, void* context) = 0;
    // Runs the search on the calling thread; the callbacks run before it
    // returns. The final status (a positive one as 0), the same that the end
    // callback receives. E_NOT_INITIALIZED before Init (no callback then).
    virtual HRESULT Execute() = 0;
    // Without behaviour: E_NOTIMPL.
    virtual HRESULT Reserved() = 0;
};

// A new empty request with one reference; E_INVALIDARG for NULL.
HRESULT CreateLdapRequest(iVQLDAPRequest** request);

// The context of FindOneLdapUser's callbacks.
struct LdapEntryCollection {
    SyncEvent* event;
    HRESULT status;
    LdapResultEntry** entries;
    uint32_t count;
};
// Keeps a deep copy of the entry; on failure the collection's status takes
// it and the entry is not counted.
HRESULT CollectLdapEntry(void* collection, LdapResultEntry* entry);
// Records the status (unless a failure is already recorded) and sets the event.
HRESULT EndLdapCollection(void* collection, HRESULT status);

// Expands the environment variables of the server's host, search base and
// working filter (the server keeps the expanded values), searches, and hands
// out the certificates of the one entry found: a malloc'd array of counted
// strings (NULL when the entry has none) and its count, freed by the caller.
// E_NOTFOUND without a match, E_VQ_VQUA_TOO_MANY_USERS_FOUND with several.
HRESULT FindOneLdapUser(iVQLDAPServer* server, CountedString** certificates, uint32_t* count);
