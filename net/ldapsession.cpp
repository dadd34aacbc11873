#include "net/ldapsession.h"

#include "net/credentials.h"
#include "runtime/status.h"

void LdapSession::FreeGathered() {
    CountedStringFree(url);
    CountedStringFree(baseDn);
    CountedStringFree(certAttribute);
    FreeLdapTextArray(attributes, attributeCount);
    url = baseDn = certAttribute = nullptr;
    attributes = nullptr;
    attributeCount = 0;
}

void LdapSession::Clear() {
    DropCredentials();
    FreeGathered();
    timeout = 0;
    useSsl = 0;
    if (server != nullptr)
        server->Release();
    server = nullptr;
}

HRESULT LdapSession::Gather(iVQLDAPServer* from) {
    FreeGathered();
    HRESULT hr = from->BuildUrl(&url);
    if (SUCCEEDED(hr))
        hr = from->GetAttributeList(1, &attributes, &attributeCount);
    if (SUCCEEDED(hr))
        hr = from->GetCertAttr(&certAttribute);
    if (SUCCEEDED(hr))
        hr = from->GetUseSSL(&useSsl);
    if (SUCCEEDED(hr))
        hr = from->GetTimeout(&timeout);
    if (SUCCEEDED(hr))
        hr = from->GetBaseDN(&baseDn);
    return hr;
}

void LdapSession::Attach(iVQLDAPServer* to) {
    to->AddRef();
    if (server != nullptr)
        server->Release();
    server = to;
}

void LdapSession::DropCredentials() {
    CountedStringFree(login);
    WipeCountedString(password);
    login = nullptr;
    password = nullptr;
}

// GetCredentials: S_OK gives both, S_FALSE neither (an anonymous bind).
HRESULT LdapSession::TakeCredentials(iVQLDAPServer* from) {
    DropCredentials();
    CountedString newLogin = nullptr, newPassword = nullptr;
    HRESULT hr = from->GetCredentials(&newLogin, &newPassword);
    if (FAILED(hr))
        return hr;
    if (hr == S_OK) {
        login = newLogin;
        password = newPassword;
    } else {
        CountedStringFree(newLogin);
        WipeCountedString(newPassword);
    }
    return S_OK;
}

HRESULT LdapSession::Open(ComRef<iVQOpenLDAPSearch>* search) {
    if (search->get() != nullptr)
        search->get()->Close();
    HRESULT hr = CreateOpenLDAPSearch(search->out());
    if (FAILED(hr))
        return hr;
    return search->get()->Connect(url, login, password, timeout);
}

// Only a refusal of the credentials asks the user again: a server that is down
// or silent is no reason to forget them or to ask anew.
HRESULT LdapSession::Bind(ComRef<iVQOpenLDAPSearch>* search, LdapStopQuery stopAsked,
                          void* context) {
    if (server == nullptr)
        return E_NOT_INITIALIZED;
    // A server name is one host or one URL: a list would let the library try
    // the next server, whatever its scheme, when the first one is refused.
    if (!IsSingleLdapUrl(url))
        return E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION;
    // SSL asked for but the host names a plain URL: the credentials never go
    // out in the clear. The scheme is read as the library reads it.
    BOOL tls = FALSE;
    if (FAILED(LdapUrlUsesTls(url, &tls)))
        return E_VQ_MALFORMED_LDAP_SERVER_CONFIGURATION;
    if (useSsl && !tls)
        return E_LDAP_CONNECT_ERROR;
    HRESULT hr = Open(search);
    if (FAILED(hr))
        return hr;
    HRESULT bind = search->get()->CompleteBind(timeout);
    while (bind == E_VQ_AUTHENTICATION_FAILED && !(stopAsked != nullptr && stopAsked(context))) {
        hr = server->RememberCredentials(nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (server->EnsureCredentials() == S_OK)
            return E_VQ_AUTHENTICATION_FAILED; // login mode 0: nobody to ask
        hr = server->PromptCredentials(bind);
        if (FAILED(hr))
            return hr;
        hr = TakeCredentials(server);
        if (FAILED(hr))
            return hr;
        hr = Open(search);
        if (FAILED(hr))
            return hr;
        bind = search->get()->CompleteBind(timeout);
    }
    return FAILED(bind) ? bind : S_OK;
}
