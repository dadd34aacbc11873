// A directory session (`LdapSession`): what a search of one configured server
// (net/ldapserver.h) needs to reach its directory, and the connect-and-bind
// that every search runs before it sends a query. Both the one-shot request
// (net/ldaprequest.h) and the directory panel's worker thread search through
// one.
//
// Gather reads the server's URL, search base, the attribute names of the
// user-certificate search, certificate attribute, time-out and SSL flag.
// TakeCredentials holds the server's current credentials (none for an
// anonymous bind). Bind connects and binds; when the directory refuses the
// credentials (E_VQ_AUTHENTICATION_FAILED) of a server that can ask (login
// mode 1), the user is asked again with the refused bind's status until a bind
// succeeds, the user cancels or the caller's stop query answers true; in login
// mode 0 a refusal ends with E_VQ_AUTHENTICATION_FAILED. A bind that fails
// otherwise (no answer, server down) ends with its own status and leaves the
// remembered credentials alone. A session whose server asks for SSL never
// connects to a plain "ldap://" URL: Bind ends with E_LDAP_CONNECT_ERROR
// before anything is sent (the scheme read as the library reads it,
// LdapUrlUsesTls). A server name that holds a list of servers (blank- or
// comma-separated), or a URL that cannot be classified as TLS or not, ends
// Bind with E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION, before any connection.
//
// The password is held only as long as the session holds it, wiped before it
// is freed (DropCredentials, Clear, the destructor), and never traced.
#pragma once

#include <cstdint>

#include "net/ldapsearch.h"
#include "net/ldapserver.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// Asked between refused binds; true ends the retries.
typedef bool (*LdapStopQuery)(void* context);

struct LdapSession {
    LdapSession() = default;
    LdapSession(const LdapSession&) = delete;
    LdapSession& operator=(const LdapSession&) = delete;
    ~LdapSession() { Clear(); }

    // Frees everything held, wipes the password and releases the server.
    void Clear();
    // Replaces what an earlier Gather read with the server's values. Keeps
    // neither the server nor its credentials.
    HRESULT Gather(iVQLDAPServer* server);
    // Holds a reference on the server, releasing the one held before.
    void Attach(iVQLDAPServer* server);
    // Replaces the held credentials with those the server has at hand.
    HRESULT TakeCredentials(iVQLDAPServer* server);
    // Frees the login and wipes the password.
    void DropCredentials();
    // Connects and binds through a new search in *search (closing the one
    // there), as the header comment tells. Needs an attached server. The stop
    // query may be null.
    HRESULT Bind(ComRef<iVQOpenLDAPSearch>* search, LdapStopQuery stopAsked = nullptr,
                 void* context = nullptr);

    iVQLDAPServer* server = nullptr;
    CountedString url = nullptr;
    CountedString baseDn = nullptr;
    CountedString* attributes = nullptr;
    uint32_t attributeCount = 0;
    CountedString certAttribute = nullptr;
    int32_t timeout = 0;
    BOOL useSsl = 0;
    CountedString login = nullptr;
    CountedString password = nullptr;

private:
    // Frees what Gather read (the time-out and SSL flag stay).
    void FreeGathered();
    HRESULT Open(ComRef<iVQOpenLDAPSearch>* search);
};
