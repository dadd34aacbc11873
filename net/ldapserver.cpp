// The LDAP server configuration.
#include "net/ldapserver.h"

#include <cstdlib>

#include "runtime/status.h"

HRESULT CreateLdapServer(iVQLDAPServer** server) {
    if (server == nullptr)
        return E_INVALIDARG;
    *server = nullptr;
    return E_NOTIMPL;
}

HRESULT ListLdapServerNames(uint32_t, CountedString*, uint32_t*) {
    return E_NOTIMPL;
}
HRESULT ListLdapServers(uint32_t, iVQLDAPServer***, uint32_t*) {
    return E_NOTIMPL;
}
BOOL LdapServerEntryExists(uint32_t, const WCHAR*) {
    return FALSE;
}
BOOL IsLdapServerText(const WCHAR*) {
    return FALSE;
}

void FreeLdapTextArray(CountedString* array, uint32_t count) {
    if (array == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(array[i]);
    free(array);
}

void FreeLdapServerArray(iVQLDAPServer** servers, uint32_t count) {
    if (servers == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (servers[i] != nullptr)
            servers[i]->Release();
    free(servers);
}

LdapCredentialPromptFunction SetLdapCredentialPrompt(LdapCredentialPromptFunction) {
    return nullptr;
}
