/*
 * Runs one LDAP search for an iVQLDAPServer's settings and hands each processed entry to a
 * callback. On top of that it builds a lookup that expects exactly one user and returns that
 * user's certificate values. CVQLDAPRequestImp needs Init before Execute. Init stores the
 * callbacks and a copy of the filter, then gathers session settings and credentials. Execute
 * binds, runs the search, and on every path after its initialisation check calls the end callback
 * with the final status. FindOneLdapUser expands environment variables in the server's name, base
 * DN and filter. It then collects copies of the entries through CollectLdapEntry and
 * EndLdapCollection into a calloc'd LdapEntryCollection, whose event the end callback sets.
 */
#include "net/ldaprequest.h"

#include <cstdlib>
#include <cstring>

#include "net/credentials.h"
#include "net/ldapsession.h"
#include "runtime/status.h"

namespace {

class CVQLDAPRequestImp : public virtual CVQInternalComRootTpl<CVQLDAPRequestImp>,
                          public virtual iVQLDAPRequest {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQLDAPRequestImp)
    VQ_INTERFACE_MAP_BEGIN(iVQLDAPRequest)
    VQ_INTERFACE_ENTRY(iVQLDAPRequest)
    VQ_INTERFACE_MAP_END()

    ~CVQLDAPRequestImp() override { CountedStringFree(m_filter); }

    HRESULT Init(iVQLDAPServer* server, const WCHAR* filter, LdapEntryCallback onEntry,
                 LdapEndCallback onEnd, void* context) override;
    HRESULT Execute() override;
    HRESULT Reserved() override { return E_NOTIMPL; }

private:
    HRESULT RunSearch(iVQOpenLDAPSearch* search);

    LdapEntryCallback m_onEntry = nullptr;
    LdapEndCallback m_onEnd = nullptr;
    void* m_context = nullptr;
    CountedString m_filter = nullptr;
    LdapSession m_session;
};

HRESULT CVQLDAPRequestImp::Init(iVQLDAPServer* server, const WCHAR* filter,
                                LdapEntryCallback onEntry, LdapEndCallback onEnd, void* context) {
    if (server == nullptr || filter == nullptr || onEntry == nullptr || onEnd == nullptr)
        return E_INVALIDARG;
    m_onEntry = onEntry;
    m_onEnd = onEnd;
    m_context = context;
    // The filter is copied, so the caller's string need not outlive the request.
    if (!CountedStringRealloc(&m_filter, filter))
        return E_OUTOFMEMORY;

    HRESULT hr = m_session.Gather(server);
    if (FAILED(hr))
        return hr;
    // Only S_FALSE leads to a prompt; any other result, failures included, goes straight on to
    // TakeCredentials.
    if (server->EnsureCredentials() == S_FALSE) {
        hr = server->PromptCredentials(S_OK);
        if (FAILED(hr))
            return hr;
    }
    hr = m_session.TakeCredentials(server);
    if (FAILED(hr))
        return hr;
    // Attach runs last, reached only when the filter, settings and credentials are all in place.
    m_session.Attach(server);
    return S_OK;
}

HRESULT CVQLDAPRequestImp::RunSearch(iVQOpenLDAPSearch* search) {
    // A failed timeout skips the search and is returned as the result.
    HRESULT hr = search->SetSearchTimeout(m_session.timeout);
    if (SUCCEEDED(hr))
        hr = search->Search(m_session.baseDn, kLdapScopeSubtree, m_filter, m_session.attributes,
                            m_session.attributeCount);
    while (SUCCEEDED(hr)) {
        LDAPMessage* message = nullptr;
        hr = search->GetResult(&message);
        // A null message with success ends the loop normally, keeping hr as success.
        if (FAILED(hr) || message == nullptr)
            break;
        LDAPMessage* entry = nullptr;
        search->FirstEntry(message, &entry);
        // A failed entry stops this loop and, through hr, the outer one. EndAttributes, NextEntry
        // and FreeMessage still run for it.
        while (entry != nullptr && SUCCEEDED(hr)) {
            LdapResultEntry* record = nullptr;
            hr = ProcessLdapEntry(search, entry, m_session.certAttribute, &record);
            if (SUCCEEDED(hr)) {
                // The record is freed right after the callback, whose return value is ignored, so
                // a callback that keeps data must copy it.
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
    if (m_session.server == nullptr)
        return E_NOT_INITIALIZED;
    ComRef<iVQOpenLDAPSearch> search;
    HRESULT hr = m_session.Bind(&search);
    if (SUCCEEDED(hr))
        hr = RunSearch(search.get());
    // The search object is closed whenever Bind produced one, even if the bind or the search
    // failed.
    if (search.get() != nullptr) {
        search->Close();
        search.reset();
    }
    // Success codes such as S_FALSE are reported and returned as S_OK.
    if (SUCCEEDED(hr))
        hr = S_OK;
    m_onEnd(m_context, hr);
    return hr;
}

// Reads a text setting through `get`, expands environment variables in it and writes it back
// through `set`, treating a null value as empty.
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

// Frees every collected entry, the pointer array, the event and the collection itself.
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

// Appends a copy of the entry, growing the array by one slot per call. On failure nothing is
// appended, entries already held are kept, and the failure is recorded in status.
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
    // The first failure wins: an error recorded by CollectLdapEntry is kept over the end status.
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

    // calloc leaves count, entries and status at zero, and a zero status reads as success.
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
    // A failure recorded by the callbacks overrides a successful run.
    if (SUCCEEDED(hr) && FAILED(collection->status))
        hr = collection->status;
    if (SUCCEEDED(hr)) {
        // Only exactly one entry succeeds; none or several give distinct errors.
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
                    // The string pointers are handed to the caller's array, and the entry's count
                    // is cleared so it no longer lists them.
                    found->certificateCount = 0;
                }
            }
            hr = SUCCEEDED(hr) ? S_OK : hr;
        }
    }
    // The request is released before the collection it was given as context is freed.
    request.reset();
    FreeCollection(collection);
    return hr;
}
