#include "net/ldaprequest.h"

#include <cstdlib>
#include <cstring>

#include "net/credentials.h"
#include "runtime/status.h"

namespace {

class CVQLDAPRequestImp : public virtual CVQInternalComRootTpl<CVQLDAPRequestImp>,
                          public virtual iVQLDAPRequest {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQLDAPRequestImp)
    VQ_INTERFACE_MAP_BEGIN(iVQLDAPRequest)
    VQ_INTERFACE_ENTRY(iVQLDAPRequest)
    VQ_INTERFACE_MAP_END()

    ~CVQLDAPRequestImp() override {
        DropCredentials();
        CountedStringFree(m_url);
        CountedStringFree(m_base);
        CountedStringFree(m_filter);
        FreeLdapTextArray(m_attributes, m_attributeCount);
        CountedStringFree(m_certAttribute);
        if (m_server != nullptr)
            m_server->Release();
    }

    HRESULT Init(iVQLDAPServer* server, const WCHAR* filter, LdapEntryCallback onEntry,
                 LdapEndCallback onEnd, void* context) override;
    HRESULT Execute() override;
    HRESULT Reserved() override { return E_NOTIMPL; }

private:
    void DropCredentials() {
        CountedStringFree(m_login);
        WipeCountedString(m_password);
        m_login = nullptr;
        m_password = nullptr;
    }
    HRESULT TakeCredentials(iVQLDAPServer* server);
    HRESULT Open(ComRef<iVQOpenLDAPSearch>* search);
    HRESULT Bind(ComRef<iVQOpenLDAPSearch>* search);
    HRESULT RunSearch(iVQOpenLDAPSearch* search);

    LdapEntryCallback m_onEntry = nullptr;
    LdapEndCallback m_onEnd = nullptr;
    void* m_context = nullptr;
    iVQLDAPServer* m_server = nullptr;
    CountedString m_url = nullptr;
    CountedString m_base = nullptr;
    CountedString m_filter = nullptr;
    CountedString* m_attributes = nullptr;
    uint32_t m_attributeCount = 0;
    CountedString m_certAttribute = nullptr;
    BOOL m_ssl = 0;
    CountedString m_login = nullptr;
    CountedString m_password = nullptr;
    int32_t m_timeout = 0;
};

// GetCredentials: S_OK gives both, S_FALSE neither (an anonymous bind).
HRESULT CVQLDAPRequestImp::TakeCredentials(iVQLDAPServer* server) {
    DropCredentials();
    CountedString login = nullptr, password = nullptr;
    HRESULT hr = server->GetCredentials(&login, &password);
    if (FAILED(hr))
        return hr;
    if (hr == S_OK) {
        m_login = login;
        m_password = password;
    } else {
        CountedStringFree(login);
        WipeCountedString(password);
    }
    return S_OK;
}

HRESULT CVQLDAPRequestImp::Init(iVQLDAPServer* server, const WCHAR* filter,
                                LdapEntryCallback onEntry, LdapEndCallback onEnd, void* context) {
    if (server == nullptr || filter == nullptr || onEntry == nullptr || onEnd == nullptr)
        return E_INVALIDARG;
    m_onEntry = onEntry;
    m_onEnd = onEnd;
    m_context = context;
    if (!CountedStringRealloc(&m_filter, filter))
        return E_OUTOFMEMORY;

    CountedStringFree(m_url);
    CountedStringFree(m_base);
    CountedStringFree(m_certAttribute);
    FreeLdapTextArray(m_attributes, m_attributeCount);
    m_url = m_base = m_certAttribute = nullptr;
    m_attributes = nullptr;
    m_attributeCount = 0;
    HRESULT hr = server->BuildUrl(&m_url);
    if (SUCCEEDED(hr))
        hr = server->GetAttributeList(1, &m_attributes, &m_attributeCount);
    if (SUCCEEDED(hr))
        hr = server->GetCertAttr(&m_certAttribute);
    if (SUCCEEDED(hr))
        hr = server->GetUseSSL(&m_ssl);
    if (SUCCEEDED(hr))
        hr = server->GetTimeout(&m_timeout);
    if (SUCCEEDED(hr))
        hr = server->GetBaseDN(&m_base);
    if (FAILED(hr))
        return hr;

    if (server->EnsureCredentials() == S_FALSE) {
        hr = server->PromptCredentials(S_OK);
        if (FAILED(hr))
            return hr;
    }
    hr = TakeCredentials(server);
    if (FAILED(hr))
        return hr;

    server->AddRef();
    if (m_server != nullptr)
        m_server->Release();
    m_server = server;
    return S_OK;
}

HRESULT CVQLDAPRequestImp::Open(ComRef<iVQOpenLDAPSearch>* search) {
    if (search->get() != nullptr)
        search->get()->Close();
    HRESULT hr = CreateOpenLDAPSearch(search->out());
    if (FAILED(hr))
        return hr;
    return search->get()->Connect(m_url, m_login, m_password, m_timeout);
}

// Binds, asking the user again after every refusal while the server can ask
// (login mode 1). Only a refusal of the credentials counts: a server that is
// down or silent is not a reason to forget the credentials or to ask anew.
HRESULT CVQLDAPRequestImp::Bind(ComRef<iVQOpenLDAPSearch>* search) {
    HRESULT hr = Open(search);
    if (FAILED(hr))
        return hr;
    HRESULT bind = search->get()->CompleteBind(m_timeout);
    while (bind == E_VQ_AUTHENTICATION_FAILED) {
        hr = m_server->RememberCredentials(nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (m_server->EnsureCredentials() == S_OK)
            return E_VQ_AUTHENTICATION_FAILED; // login mode 0: nobody to ask
        hr = m_server->PromptCredentials(bind);
        if (FAILED(hr))
            return hr;
        hr = TakeCredentials(m_server);
        if (FAILED(hr))
            return hr;
        hr = Open(search);
        if (FAILED(hr))
            return hr;
        bind = search->get()->CompleteBind(m_timeout);
    }
    return FAILED(bind) ? bind : S_OK;
}

HRESULT CVQLDAPRequestImp::RunSearch(iVQOpenLDAPSearch* search) {
    HRESULT hr = search->SetSearchTimeout(m_timeout);
    if (SUCCEEDED(hr))
        hr = search->Search(m_base, kLdapScopeSubtree, m_filter, m_attributes, m_attributeCount);
    while (SUCCEEDED(hr)) {
        LDAPMessage* message = nullptr;
        hr = search->GetResult(&message);
        if (FAILED(hr) || message == nullptr)
            break;
        LDAPMessage* entry = nullptr;
        search->FirstEntry(message, &entry);
        while (entry != nullptr && SUCCEEDED(hr)) {
            LdapResultEntry* record = nullptr;
            hr = ProcessLdapEntry(search, entry, m_certAttribute, &record);
            if (SUCCEEDED(hr)) {
                m_onEntry(m_context, record);
                FreeLdapResultEntry(record);
            }
            search->EndAttributes();
            search->NextEntry(&entry);
        }
        search->FreeMessage(message);
    }
    return hr;
}

HRESULT CVQLDAPRequestImp::Execute() {
    if (m_server == nullptr)
        return E_NOT_INITIALIZED;
    ComRef<iVQOpenLDAPSearch> search;
    HRESULT hr = S_OK;
    // SSL asked for but the host names a plain URL: refuse rather than send
    // the credentials in the clear.
    if (m_ssl && !WideStrStartsWith(m_url, L"ldaps://", 0))
        hr = E_LDAP_CONNECT_ERROR;
    if (SUCCEEDED(hr))
        hr = Bind(&search);
    if (SUCCEEDED(hr))
        hr = RunSearch(search.get());
    if (search.get() != nullptr) {
        search->Close();
        search.reset();
    }
    if (SUCCEEDED(hr))
        hr = S_OK;
    m_onEnd(m_context, hr);
    return hr;
}

HRESULT ExpandServerText(iVQLDAPServer* server, HRESULT (iVQLDAPServer::*get)(CountedString*),
                         HRESULT (iVQLDAPServer::*set)(const WCHAR*)) {
    CountedString value = nullptr;
    HRESULT hr = (server->*get)(&value);
    if (FAILED(hr))
        return hr;
    CountedString expanded = nullptr;
    hr = ExpandEnvVarsCountedString(value != nullptr ? value : L"", 0, &expanded);
    CountedStringFree(value);
    if (FAILED(hr))
        return hr;
    hr = (server->*set)(expanded != nullptr ? expanded : L"");
    CountedStringFree(expanded);
    return hr;
}

void FreeCollection(LdapEntryCollection* collection) {
    for (uint32_t i = 0; i < collection->count; ++i)
        FreeLdapResultEntry(collection->entries[i]);
    free(collection->entries);
    SyncEventClose(collection->event);
    free(collection);
}

} // namespace

HRESULT CreateLdapRequest(iVQLDAPRequest** request) {
    if (request == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQLDAPRequestImp>::CreateInstance(
        IID_iVQLDAPRequest, reinterpret_cast<void**>(request));
}

HRESULT CollectLdapEntry(void* context, LdapResultEntry* entry) {
    auto* collection = static_cast<LdapEntryCollection*>(context);
    LdapResultEntry* copy = nullptr;
    HRESULT hr = DuplicateLdapResultEntry(entry, &copy);
    if (SUCCEEDED(hr)) {
        auto* grown = static_cast<LdapResultEntry**>(
            realloc(collection->entries, (collection->count + 1) * sizeof(LdapResultEntry*)));
        if (grown == nullptr) {
            FreeLdapResultEntry(copy);
            hr = E_OUTOFMEMORY;
        } else {
            collection->entries = grown;
            collection->entries[collection->count++] = copy;
        }
    }
    if (FAILED(hr))
        collection->status = hr;
    return hr;
}

HRESULT EndLdapCollection(void* context, HRESULT status) {
    auto* collection = static_cast<LdapEntryCollection*>(context);
    if (!FAILED(collection->status))
        collection->status = status;
    return SyncEventSet(collection->event);
}

HRESULT FindOneLdapUser(iVQLDAPServer* server, CountedString** certificates, uint32_t* count) {
    if (server == nullptr || certificates == nullptr || count == nullptr)
        return E_INVALIDARG;
    HRESULT hr = ExpandServerText(server, &iVQLDAPServer::GetName, &iVQLDAPServer::SetName);
    if (SUCCEEDED(hr))
        hr = ExpandServerText(server, &iVQLDAPServer::GetBaseDN, &iVQLDAPServer::SetBaseDN);
    if (SUCCEEDED(hr))
        hr = ExpandServerText(server, &iVQLDAPServer::GetFilter, &iVQLDAPServer::SetFilter);
    if (FAILED(hr))
        return hr;

    auto* collection = static_cast<LdapEntryCollection*>(calloc(1, sizeof(LdapEntryCollection)));
    if (collection == nullptr)
        return E_OUTOFMEMORY;
    hr = SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &collection->event);
    if (FAILED(hr)) {
        free(collection);
        return hr;
    }
    ComRef<iVQLDAPRequest> request;
    CountedString filter = nullptr;
    hr = CreateLdapRequest(request.out());
    if (SUCCEEDED(hr))
        hr = server->GetFilter(&filter);
    if (SUCCEEDED(hr))
        hr = request->Init(server, filter, CollectLdapEntry, EndLdapCollection, collection);
    CountedStringFree(filter);
    if (SUCCEEDED(hr))
        hr = request->Execute();
    if (SUCCEEDED(hr)) {
        // Execute reported the end on this thread already; the wait only
        // guards against a request that did not.
        hr = SyncEventWait(collection->event, 300000);
        if (hr == E_TIMEOUT)
            return hr; // the collection stays: the request may still reach it
    }
    if (SUCCEEDED(hr) && FAILED(collection->status))
        hr = collection->status;
    if (SUCCEEDED(hr)) {
        if (collection->count == 0) {
            hr = E_NOTFOUND;
        } else if (collection->count > 1) {
            hr = E_VQ_VQUA_TOO_MANY_USERS_FOUND;
        } else {
            LdapResultEntry* found = collection->entries[0];
            *certificates = nullptr;
            *count = 0;
            if (found->certificateCount != 0) {
                // The values move into a new array of their own.
                *certificates = static_cast<CountedString*>(
                    malloc(found->certificateCount * sizeof(CountedString)));
                if (*certificates == nullptr) {
                    hr = E_OUTOFMEMORY;
                } else {
                    memcpy(*certificates, found->certificates,
                           found->certificateCount * sizeof(CountedString));
                    *count = found->certificateCount;
                    found->certificateCount = 0;
                }
            }
            hr = SUCCEEDED(hr) ? S_OK : hr;
        }
    }
    request.reset();
    FreeCollection(collection);
    return hr;
}
