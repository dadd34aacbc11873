/*
 * Wraps the OpenLDAP client library in a connection object and turns the entries it returns into
 * malloc'd LdapResultEntry records. Connect parses the URL, opens the connection (for "ldaps",
 * under a demanded certificate check and a watchdog thread that bounds the handshake) and sends a
 * simple bind; CompleteBind then collects the bind's answer. Search sends one subtree or other
 * search, and GetResult, FirstEntry/NextEntry and FirstAttribute/NextAttribute hand out its
 * messages, entries and attributes one at a time. m_msgId holds the one outstanding bind or
 * search, so CompleteBind must come before Search, which overwrites it. ProcessLdapEntry walks an
 * entry's attributes through the interface, keeping the certificate attribute's values as raw
 * bytes and every other value as a name/text pair.
 */
#include "net/ldapsearch.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>
#include <sys/time.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "runtime/status.h"

namespace {

// A library text that the object hands to the library and drops again.
struct Utf8Text {
    char* text = nullptr;
    size_t length = 0;
    Utf8Text() = default;
    // Copying is deleted so each text is freed exactly once, by the destructor.
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    ~Utf8Text() { free(text); }
    HRESULT From(const WCHAR* wide) { return WideToUtf8(wide, &text, &length); }
    // For secrets: overwritten before it is freed.
    void Wipe() {
        // A failed or skipped conversion leaves text null, so there is nothing to clear; otherwise
        // the first length bytes are overwritten.
        if (text != nullptr)
            explicit_bzero(text, length);
    }
};

// The characters at which the library splits a URL text into a list of
// servers (blanks and commas).
bool IsLdapUrlSeparator(WCHAR c) {
    return c == L',' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' ||
           c == L'\f';
}

// Copies one of the library's global TLS texts onto the connection, so that
// the connection's own TLS context starts from the configured trust anchors.
int CopyGlobalTlsText(LDAP* ld, int option) {
    // When the global option cannot be read, the copy is skipped rather than failing the
    // connection; a null value means no global setting, and nothing is copied.
    char* value = nullptr;
    if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS)
        return LDAP_OPT_SUCCESS;
    int rc = LDAP_OPT_SUCCESS;
    if (value != nullptr) {
        rc = ldap_set_option(ld, option, value);
        ldap_memfree(value);
    }
    return rc;
}

// The peer must present a certificate that chains to a configured anchor and
// names the host. The connection gets a TLS context of its own built with that
// demand, whatever the configuration files or the environment say.
int DemandPeerCertificate(LDAP* ld) {
    // The demand and both trust texts are set before LDAP_OPT_X_TLS_NEWCTX, because the new
    // context is built from the options already on the connection; the first failing step ends the
    // chain with its code.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc == LDAP_OPT_SUCCESS)
        rc = CopyGlobalTlsText(ld, LDAP_OPT_X_TLS_CACERTFILE);
    if (rc == LDAP_OPT_SUCCESS)
        rc = CopyGlobalTlsText(ld, LDAP_OPT_X_TLS_CACERTDIR);
    if (rc == LDAP_OPT_SUCCESS) {
        // 0 asks for a client-side context.
        int isServer = 0;
        rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    }
    return rc;
}

// The socket of the connection being opened, told by the library's connect
// callbacks.
int OnSocketAdded(LDAP*, Sockbuf* sb, LDAPURLDesc*, struct sockaddr*, struct ldap_conncb* cb) {
    // Stays -1 when the library cannot report the descriptor, so the watchdog then has nothing to
    // shut down.
    ber_socket_t fd = -1;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
    // lc_arg is the connection object's m_socket (see m_socketWatch); returning 0 lets the
    // connection go ahead.
    static_cast<std::atomic<int>*>(cb->lc_arg)->store(fd);
    return 0;
}
// Resetting to -1 keeps the watchdog from shutting down a descriptor number the library has
// already let go of.
void OnSocketDeleted(LDAP*, Sockbuf*, struct ldap_conncb* cb) {
    static_cast<std::atomic<int>*>(cb->lc_arg)->store(-1);
}

// Bounds the opening of a TLS connection. The library's TLS handshake (over
// GnuTLS) does not keep the network time-out: against a peer that accepts the
// connection and never answers it spins without end. When the time passes,
// the watchdog shuts the socket down, which ends the handshake with an error.
class HandshakeWatchdog {
public:
    // The thread starts here and waits in Run; the handshake runs on the calling thread while the
    // object lives.
    HandshakeWatchdog(const std::atomic<int>* socket, int32_t seconds)
        : m_thread([this, socket, seconds] { Run(socket, seconds); }) {}
    // m_done is set under the mutex so that Run cannot test the predicate and then miss the
    // notification; join makes the destructor wait until Run has returned.
    ~HandshakeWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    HandshakeWatchdog(const HandshakeWatchdog&) = delete;
    HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;

private:
    void Run(const std::atomic<int>* socket, int32_t seconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns early when the destructor sets m_done in time: with 10 seconds and a handshake
        // that ends after 2, the socket is never touched. A negative or zero time makes the wait
        // end at once, so the socket is shut as soon as it is known.
        if (m_wake.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 0),
                            [this] { return m_done; }))
            return;
        // -1 means no socket yet or already removed. shutdown, not close, ends the I/O while the
        // descriptor stays with the library.
        int fd = socket->load();
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread; // last: starts once the rest is built
};

// Each instance holds at most one connection; every method but SetSearchTimeout answers
// E_NOT_INITIALIZED while m_ld is null.
class CVQOpenLDAPSearch : public virtual CVQInternalComRootTpl<CVQOpenLDAPSearch>,
                          public virtual iVQOpenLDAPSearch {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQOpenLDAPSearch)
    VQ_INTERFACE_MAP_BEGIN(iVQOpenLDAPSearch)
    VQ_INTERFACE_ENTRY(iVQOpenLDAPSearch)
    VQ_INTERFACE_MAP_END()

    ~CVQOpenLDAPSearch() override { Close(); }

    HRESULT Connect(const WCHAR* url, const WCHAR* login, const WCHAR* password,
                    int32_t timeoutSeconds) override;
    HRESULT CompleteBind(int32_t timeoutSeconds) override;
    HRESULT SetSearchTimeout(int32_t seconds) override;
    HRESULT Search(const WCHAR* base, int32_t scope, const WCHAR* filter,
                   const WCHAR* const* attributes, uint32_t count) override;
    HRESULT Close() override;
    HRESULT GetResult(LDAPMessage** message) override;
    HRESULT FreeMessage(LDAPMessage* message) override;
    HRESULT FirstEntry(LDAPMessage* message, LDAPMessage** entry) override;
    HRESULT NextEntry(LDAPMessage** entry) override;
    HRESULT EndAttributes() override;
    HRESULT FirstAttribute(LDAPMessage* entry, char** name, struct berval*** values) override;
    HRESULT NextAttribute(LDAPMessage* entry, char** name, struct berval*** values) override;
    HRESULT FreeAttribute(char* name, struct berval** values) override;

private:
    HRESULT ValuesOf(LDAPMessage* entry, char* attribute, char** name, struct berval*** values);

    HRESULT OpenTls(int32_t timeoutSeconds);

    LDAP* m_ld = nullptr;
    // Atomic because the connect callbacks write it on the calling thread while the watchdog
    // thread reads it.
    std::atomic<int> m_socket{-1};
    // Registered on the connection only by OpenTls; its argument is m_socket.
    struct ldap_conncb m_socketWatch = {OnSocketAdded, OnSocketDeleted, &m_socket};
    // The attribute cursor kept between FirstAttribute and NextAttribute; freed by EndAttributes,
    // by the next FirstAttribute and by Close.
    BerElement* m_walk = nullptr;
    // The outstanding bind or search, -1 for none; Close abandons it.
    int32_t m_msgId = -1;
    // Set while a sent bind's answer is still uncollected.
    BOOL m_bindPending = 0;
};

HRESULT CVQOpenLDAPSearch::Connect(const WCHAR* url, const WCHAR* login, const WCHAR* password,
                                   int32_t timeoutSeconds) {
    // TLS or not as the library will read the URL: every spelling of an
    // "ldaps" URL gets the certificate demand below.
    BOOL tls = FALSE;
    // Checked before Close, so a rejected or multi-server URL returns without dropping the current
    // connection.
    HRESULT hr = LdapUrlUsesTls(url, &tls);
    if (FAILED(hr))
        return hr;
    Close();
    Utf8Text url8;
    hr = url8.From(url);
    if (FAILED(hr))
        return hr;
    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, url8.text);
    if (rc != LDAP_SUCCESS)
        return LdapErrorToHResult(rc);
    // Stored at once, so any later failure leaves the handle for Close or the destructor to
    // unbind.
    m_ld = ld;

    int version = LDAP_VERSION3;
    rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // A referral names another server, chosen by whoever answers: following
    // it would send the bind and the search there, in the clear for an
    // "ldap://" referral, and mix its entries into the results. A search
    // reference is left as a message without entries.
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (rc == LDAP_OPT_SUCCESS) {
        // The same seconds also bound the TLS handshake through the watchdog in OpenTls.
        struct timeval network = {timeoutSeconds, 0};
        rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    }
    if (rc != LDAP_OPT_SUCCESS)
        return LdapErrorToHResult(rc);
    if (tls) {
        hr = OpenTls(timeoutSeconds);
        if (FAILED(hr))
            return hr;
    }

    // With no bind sent, m_bindPending stays 0 and CompleteBind returns S_FALSE.
    if (login == nullptr || password == nullptr)
        return S_OK; // anonymous access: no bind is sent

    Utf8Text login8, password8;
    hr = login8.From(login);
    if (SUCCEEDED(hr))
        hr = password8.From(password);
    if (FAILED(hr)) {
        // The password is wiped on this path too, before the destructor frees it.
        password8.Wipe();
        return hr;
    }
    struct berval credentials;
    credentials.bv_val = password8.text;
    credentials.bv_len = password8.length;
    int msgId = -1;
    // Sent without waiting; the answer is collected later by CompleteBind under msgId.
    rc = ldap_sasl_bind(ld, login8.text, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgId);
    // Wiped as soon as the bind has been sent or refused; the UTF-8 copy is not needed after that.
    password8.Wipe();
    if (rc != LDAP_SUCCESS)
        return LdapErrorToHResult(rc);
    m_msgId = msgId;
    m_bindPending = 1;
    return S_OK;
}

// The TLS connection is opened here, under the watchdog, rather than by the
// first request; nothing is sent before the server's certificate passed.
HRESULT CVQOpenLDAPSearch::OpenTls(int32_t timeoutSeconds) {
    // The callback is registered before ldap_connect so the socket is known to the watchdog; the
    // watchdog lives until this function returns and is joined then.
    int rc = DemandPeerCertificate(m_ld);
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_set_option(m_ld, LDAP_OPT_CONNECT_CB, &m_socketWatch);
    if (rc != LDAP_OPT_SUCCESS)
        return LdapErrorToHResult(rc);
    HandshakeWatchdog watchdog(&m_socket, timeoutSeconds);
    if (ldap_connect(m_ld) == LDAP_SUCCESS)
        return S_OK;
    // The library's own code of the failure; the server is down without one.
    rc = LDAP_SERVER_DOWN;
    // A code of 0 counts as no code: the failure is then reported as LDAP_SERVER_DOWN, which maps
    // to E_LDAP_SERVER_DOWN.
    int code = LDAP_SUCCESS;
    if (ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &code) == LDAP_OPT_SUCCESS && code != 0)
        rc = code;
    return LdapErrorToHResult(rc);
}

// Waits up to timeoutSeconds for the bind's answer. A result code of success gives S_OK, invalid
// credentials or insufficient access give E_VQ_AUTHENTICATION_FAILED, and a time-out, a parse
// failure or any other code gives E_UNEXPECTED.
HRESULT CVQOpenLDAPSearch::CompleteBind(int32_t timeoutSeconds) {
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    if (!m_bindPending) {
        m_msgId = -1;
        return S_FALSE;
    }
    // Cleared before waiting, so a second call returns S_FALSE whatever the first one got.
    m_bindPending = 0;
    struct timeval wait = {timeoutSeconds, 0};
    LDAPMessage* answer = nullptr;
    int type = ldap_result(m_ld, m_msgId, LDAP_MSG_ALL, &wait, &answer);
    m_msgId = -1;
    HRESULT hr = E_UNEXPECTED;
    if (type == LDAP_RES_BIND) {
        struct berval* serverCredentials = nullptr;
        int code = LDAP_OTHER;
        // freeit 0 keeps the answer for the second parse; it is freed once, below.
        if (ldap_parse_sasl_bind_result(m_ld, answer, &serverCredentials, 0) == LDAP_SUCCESS &&
            ldap_parse_result(m_ld, answer, &code, nullptr, nullptr, nullptr, nullptr, 0) ==
                LDAP_SUCCESS) {
            if (code == LDAP_SUCCESS)
                hr = S_OK;
            else if (code == LDAP_INVALID_CREDENTIALS || code == LDAP_INSUFFICIENT_ACCESS)
                hr = E_VQ_AUTHENTICATION_FAILED;
        }
        ber_bvfree(serverCredentials);
    }
    if (answer != nullptr)
        ldap_msgfree(answer);
    return hr;
}

HRESULT CVQOpenLDAPSearch::SetSearchTimeout(int32_t seconds) {
    struct timeval limit = {seconds, 0};
    // This is the limit that GetResult waits under, since it passes no wait of its own.
    int rc = ldap_set_option(m_ld, LDAP_OPT_TIMEOUT, &limit);
    return rc == LDAP_OPT_SUCCESS ? S_OK : LdapErrorToHResult(rc);
}

HRESULT CVQOpenLDAPSearch::Search(const WCHAR* base, int32_t scope, const WCHAR* filter,
                                  const WCHAR* const* attributes, uint32_t count) {
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    // A null base is sent as the empty base; a null attribute list is allowed only with a count of
    // 0.
    if (filter == nullptr || (attributes == nullptr && count != 0))
        return E_INVALIDARG;
    try {
        Utf8Text base8, filter8;
        HRESULT hr = base8.From(base != nullptr ? base : L"");
        if (SUCCEEDED(hr))
            hr = filter8.From(filter);
        if (FAILED(hr))
            return hr;
        // names owns the UTF-8 texts and must outlive the call; slots is the NULL-terminated
        // pointer array the library reads, hence count + 1. With count 0 it holds only the
        // terminator, an empty list, which asks the server for all user attributes.
        std::vector<Utf8Text> names(count);
        std::vector<char*> slots(count + 1, nullptr);
        for (uint32_t i = 0; i < count; ++i) {
            if (attributes[i] == nullptr)
                return E_INVALIDARG;
            hr = names[i].From(attributes[i]);
            if (FAILED(hr))
                return hr;
            slots[i] = names[i].text;
        }
        int msgId = -1;
        // Asynchronous: no attrs-only flag, no controls, no time limit of its own and no size
        // limit; the id is what GetResult reads under.
        int rc = ldap_search_ext(m_ld, base8.text, scope, filter8.text, slots.data(), 0, nullptr,
                                 nullptr, nullptr, 0, &msgId);
        if (rc != LDAP_SUCCESS)
            return LdapErrorToHResult(rc);
        m_msgId = msgId;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CVQOpenLDAPSearch::Close() {
    // Frees the attribute cursor first, then abandons the outstanding operation before unbinding.
    // With m_ld already null, only the fields are reset, so a second call is harmless.
    EndAttributes();
    if (m_ld != nullptr) {
        if (m_msgId != -1)
            ldap_abandon_ext(m_ld, m_msgId, nullptr, nullptr);
        ldap_unbind_ext(m_ld, nullptr, nullptr);
    }
    m_ld = nullptr;
    m_msgId = -1;
    m_bindPending = 0;
    return S_OK;
}

// Returns one message per call. Entries and references go to the caller, who frees them with
// FreeMessage; the final search result is consumed here and reported as S_OK with a null message,
// which is how a caller sees the end.
HRESULT CVQOpenLDAPSearch::GetResult(LDAPMessage** message) {
    if (message == nullptr)
        return E_INVALIDARG;
    *message = nullptr;
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    LDAPMessage* received = nullptr;
    // No wait of its own: the library's LDAP_OPT_TIMEOUT applies.
    int type = ldap_result(m_ld, m_msgId, LDAP_MSG_ONE, nullptr, &received);
    if (type == 0)
        return E_TIMEOUT;
    if (type == -1)
        return E_UNEXPECTED;
    if (type == LDAP_RES_SEARCH_RESULT) {
        // The code it carries is not looked at: a server that stops early
        // (size or time limit) still gave the entries received so far.
        ldap_msgfree(received);
        m_msgId = -1;
        return S_OK;
    }
    *message = received;
    return S_OK;
}

HRESULT CVQOpenLDAPSearch::FreeMessage(LDAPMessage* message) {
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    ldap_msgfree(message);
    return S_OK;
}

HRESULT CVQOpenLDAPSearch::FirstEntry(LDAPMessage* message, LDAPMessage** entry) {
    if (entry == nullptr)
        return E_INVALIDARG;
    *entry = nullptr;
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    *entry = ldap_first_entry(m_ld, message);
    return S_OK;
}

HRESULT CVQOpenLDAPSearch::NextEntry(LDAPMessage** entry) {
    if (entry == nullptr)
        return E_INVALIDARG;
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    // Advances in place; a null entry stays null, so a loop on it ends.
    if (*entry != nullptr)
        *entry = ldap_next_entry(m_ld, *entry);
    return S_OK;
}

HRESULT CVQOpenLDAPSearch::EndAttributes() {
    if (m_walk != nullptr)
        ber_free(m_walk, 0);
    m_walk = nullptr;
    return m_ld == nullptr ? E_NOT_INITIALIZED : S_OK;
}

// The name is the library's allocation; both it and the values go back through FreeAttribute. A
// null attribute marks the end and yields null values.
HRESULT CVQOpenLDAPSearch::ValuesOf(LDAPMessage* entry, char* attribute, char** name,
                                    struct berval*** values) {
    *name = attribute;
    *values = attribute != nullptr ? ldap_get_values_len(m_ld, entry, attribute) : nullptr;
    return S_OK;
}

HRESULT CVQOpenLDAPSearch::FirstAttribute(LDAPMessage* entry, char** name,
                                          struct berval*** values) {
    if (name == nullptr || values == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    *values = nullptr;
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    // Starting over on another entry frees the previous cursor first.
    if (m_walk != nullptr)
        ber_free(m_walk, 0);
    m_walk = nullptr;
    return ValuesOf(entry, ldap_first_attribute(m_ld, entry, &m_walk), name, values);
}

HRESULT CVQOpenLDAPSearch::NextAttribute(LDAPMessage* entry, char** name, struct berval*** values) {
    if (name == nullptr || values == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    *values = nullptr;
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    // No cursor means no FirstAttribute walk is under way: nulls and S_OK, the same as the end.
    if (m_walk == nullptr)
        return S_OK;
    return ValuesOf(entry, ldap_next_attribute(m_ld, entry, m_walk), name, values);
}

HRESULT CVQOpenLDAPSearch::FreeAttribute(char* name, struct berval** values) {
    if (m_ld == nullptr)
        return E_NOT_INITIALIZED;
    if (name != nullptr)
        ldap_memfree(name);
    if (values != nullptr)
        ldap_value_free_len(values);
    return S_OK;
}

// Tolerates null, so half-built pairs can be freed.
void FreePair(LdapAttributePair* pair) {
    if (pair == nullptr)
        return;
    CountedStringFree(pair->name);
    CountedStringFree(pair->value);
    free(pair);
}

// Heap arrays of a record under construction, freed unless handed over.
struct EntryParts {
    // Whatever has not been handed over by Release is freed by the destructor, including after a
    // failed Release, which leaves both lists intact.
    std::vector<CountedString> certificates;
    std::vector<LdapAttributePair*> pairs;
    EntryParts() = default;
    EntryParts(const EntryParts&) = delete;
    EntryParts& operator=(const EntryParts&) = delete;
    ~EntryParts() {
        for (CountedString value : certificates)
            CountedStringFree(value);
        for (LdapAttributePair* pair : pairs)
            FreePair(pair);
    }
    // Moves both lists into a new record.
    HRESULT Release(LdapResultEntry** out) {
        // calloc leaves both arrays null and both counts 0 for an entry without values.
        auto* record = static_cast<LdapResultEntry*>(calloc(1, sizeof(LdapResultEntry)));
        if (record == nullptr)
            return E_OUTOFMEMORY;
        if (!certificates.empty()) {
            record->certificates =
                static_cast<CountedString*>(malloc(certificates.size() * sizeof(CountedString)));
            if (record->certificates == nullptr) {
                free(record);
                return E_OUTOFMEMORY;
            }
            memcpy(record->certificates, certificates.data(),
                   certificates.size() * sizeof(CountedString));
        }
        if (!pairs.empty()) {
            record->attributes =
                static_cast<LdapAttributePair**>(malloc(pairs.size() * sizeof(LdapAttributePair*)));
            if (record->attributes == nullptr) {
                free(record->certificates);
                free(record);
                return E_OUTOFMEMORY;
            }
            memcpy(record->attributes, pairs.data(), pairs.size() * sizeof(LdapAttributePair*));
        }
        record->certificateCount = static_cast<uint32_t>(certificates.size());
        record->attributeCount = static_cast<uint32_t>(pairs.size());
        // Cleared only after both copies succeeded, so from here the record, not the destructor,
        // owns every value.
        certificates.clear();
        pairs.clear();
        *out = record;
        return S_OK;
    }
};

// A text value: UTF-8 bytes, not NUL-terminated, to a counted string.
HRESULT TextValue(const struct berval* value, CountedString* out) {
    WCHAR* wide = nullptr;
    size_t count = 0;
    if (FAILED(Utf8NToWide(value->bv_val, value->bv_len, &wide, &count)))
        return E_OUTOFMEMORY; // not text
    *out = CountedStringAllocLen(wide, count);
    free(wide);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Values of the certificate attribute (exact, case-sensitive name match) are kept as raw bytes;
// every other value becomes a pair of its own with a copy of the name, so "mail" with two values
// gives two pairs named "mail". A null certAttribute makes every value a pair; null values add
// nothing. On failure, what was already added stays in parts for its destructor.
HRESULT AddValues(const WCHAR* name, const WCHAR* certAttribute, struct berval** values,
                  EntryParts* parts) {
    const bool isCertificate = certAttribute != nullptr && wcscmp(name, certAttribute) == 0;
    for (size_t i = 0; values != nullptr && values[i] != nullptr; ++i) {
        const struct berval* value = values[i];
        if (isCertificate) {
            CountedString bytes = CountedStringAllocBytes(value->bv_val, value->bv_len);
            if (bytes == nullptr)
                return E_OUTOFMEMORY;
            parts->certificates.push_back(bytes);
            continue;
        }
        auto* pair = static_cast<LdapAttributePair*>(calloc(1, sizeof(LdapAttributePair)));
        if (pair == nullptr)
            return E_OUTOFMEMORY;
        pair->name = CountedStringDup(name);
        HRESULT hr = pair->name != nullptr ? TextValue(value, &pair->value) : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            FreePair(pair);
            return hr;
        }
        parts->pairs.push_back(pair);
    }
    return S_OK;
}

} // namespace

HRESULT CreateOpenLDAPSearch(iVQOpenLDAPSearch** search) {
    if (search == nullptr)
        return E_INVALIDARG;
    // The new object comes back through search on success.
    return CVQInternalComRootTpl<CVQOpenLDAPSearch>::CreateInstance(
        IID_iVQOpenLDAPSearch, reinterpret_cast<void**>(search));
}

// False for null or empty text and for any separator, so only one server name passes.
bool IsSingleLdapUrl(const WCHAR* url) {
    if (url == nullptr || *url == 0)
        return false;
    for (const WCHAR* c = url; *c != 0; ++c)
        if (IsLdapUrlSeparator(*c))
            return false;
    return true;
}

HRESULT LdapUrlUsesTls(const WCHAR* url, BOOL* tls) {
    if (tls == nullptr)
        return E_INVALIDARG;
    *tls = FALSE;
    if (!IsSingleLdapUrl(url))
        return E_INVALIDARG;
    Utf8Text url8;
    HRESULT hr = url8.From(url);
    if (FAILED(hr))
        return hr;
    LDAPURLDesc* parsed = nullptr;
    const int rc = ldap_url_parse(url8.text, &parsed);
    if (rc != LDAP_URL_SUCCESS || parsed == nullptr)
        return rc == LDAP_URL_ERR_MEM ? E_OUTOFMEMORY : E_INVALIDARG;
    const char* scheme = parsed->lud_scheme != nullptr ? parsed->lud_scheme : "";
    hr = E_INVALIDARG;
    if (strcasecmp(scheme, "ldaps") == 0) {
        *tls = TRUE;
        hr = S_OK;
    } else if (strcasecmp(scheme, "ldap") == 0 || strcasecmp(scheme, "ldapi") == 0) {
        hr = S_OK;
    }
    ldap_free_urldesc(parsed);
    return hr;
}

// Codes without a case of their own keep their low 16 bits under 0x807B0000: a code of 49 gives
// 0x807B0031.
HRESULT LdapErrorToHResult(int32_t code) {
    switch (code) {
    case LDAP_SERVER_DOWN:
        return E_LDAP_SERVER_DOWN;
    case LDAP_LOCAL_ERROR:
        return E_FAIL;
    case LDAP_ENCODING_ERROR:
        return E_LDAP_ENCODING_ERROR;
    case LDAP_DECODING_ERROR:
        return E_LDAP_DECODING_ERROR;
    case LDAP_TIMEOUT:
        return E_TIMEOUT;
    case LDAP_AUTH_UNKNOWN:
        return E_LDAP_AUTH_UNKNOWN;
    case LDAP_FILTER_ERROR:
        return E_LDAP_FILTER_ERROR;
    case LDAP_USER_CANCELLED:
        return E_CANCEL;
    case LDAP_PARAM_ERROR:
        return E_INVALIDARG;
    case LDAP_NO_MEMORY:
        return E_OUTOFMEMORY;
    case LDAP_CONNECT_ERROR:
        return E_LDAP_CONNECT_ERROR;
    case LDAP_NOT_SUPPORTED:
        return E_LDAP_NOT_SUPPORTED;
    case LDAP_CONTROL_NOT_FOUND:
        return E_LDAP_CONTROL_NOT_FOUND;
    case LDAP_NO_RESULTS_RETURNED:
        return E_LDAP_NO_RESULTS_RETURNED;
    case LDAP_CLIENT_LOOP:
        return E_LDAP_CLIENT_LOOP;
    case LDAP_REFERRAL_LIMIT_EXCEEDED:
        return E_LDAP_REFERRAL_LIMIT_EXCEEDED;
    default:
        return static_cast<HRESULT>(0x807B0000u | (static_cast<uint32_t>(code) & 0xFFFFu));
    }
}

void FreeLdapResultEntry(LdapResultEntry* entry) {
    if (entry == nullptr)
        return;
    // Counts are set only once their arrays exist, so these loops never index a null array.
    for (uint32_t i = 0; i < entry->certificateCount; ++i)
        CountedStringFree(entry->certificates[i]);
    free(entry->certificates);
    for (uint32_t i = 0; i < entry->attributeCount; ++i)
        FreePair(entry->attributes[i]);
    free(entry->attributes);
    free(entry);
}

HRESULT DuplicateLdapResultEntry(const LdapResultEntry* entry, LdapResultEntry** copy) {
    if (copy == nullptr)
        return E_INVALIDARG;
    *copy = nullptr;
    // A null entry is not an error: S_OK with a null copy.
    if (entry == nullptr)
        return S_OK;
    auto* out = static_cast<LdapResultEntry*>(calloc(1, sizeof(LdapResultEntry)));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    bool ok = true;
    if (entry->certificateCount != 0) {
        out->certificates =
            static_cast<CountedString*>(calloc(entry->certificateCount, sizeof(CountedString)));
        ok = out->certificates != nullptr;
        if (ok)
            out->certificateCount = entry->certificateCount;
        for (uint32_t i = 0; ok && i < entry->certificateCount; ++i) {
            const CountedString value = entry->certificates[i];
            if (value == nullptr)
                continue;
            // Copied by byte length, so bytes after an embedded zero are kept.
            out->certificates[i] = CountedStringAllocBytes(value, CountedStringByteLen(value));
            ok = out->certificates[i] != nullptr;
        }
    }
    if (ok && entry->attributeCount != 0) {
        out->attributes = static_cast<LdapAttributePair**>(
            calloc(entry->attributeCount, sizeof(LdapAttributePair*)));
        ok = out->attributes != nullptr;
        if (ok)
            out->attributeCount = entry->attributeCount;
        for (uint32_t i = 0; ok && i < entry->attributeCount; ++i) {
            const LdapAttributePair* pair = entry->attributes[i];
            if (pair == nullptr)
                continue;
            auto* twin = static_cast<LdapAttributePair*>(calloc(1, sizeof(LdapAttributePair)));
            out->attributes[i] = twin;
            ok = twin != nullptr;
            if (ok && pair->name != nullptr) {
                twin->name = CountedStringAllocBytes(pair->name, CountedStringByteLen(pair->name));
                ok = twin->name != nullptr;
            }
            if (ok && pair->value != nullptr) {
                twin->value =
                    CountedStringAllocBytes(pair->value, CountedStringByteLen(pair->value));
                ok = twin->value != nullptr;
            }
        }
    }
    if (!ok) {
        FreeLdapResultEntry(out);
        return E_OUTOFMEMORY;
    }
    *copy = out;
    return S_OK;
}

// Walks the entry's attributes, freeing each name and value list right after use; a null name ends
// the walk. The cursor stays on the search object until EndAttributes, the next FirstAttribute or
// Close. On any failure, parts frees what was gathered and *record stays null.
HRESULT ProcessLdapEntry(iVQOpenLDAPSearch* search, LDAPMessage* entry, const WCHAR* certAttribute,
                         LdapResultEntry** record) {
    if (search == nullptr || entry == nullptr || record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    try {
        EntryParts parts;
        char* name = nullptr;
        struct berval** values = nullptr;
        HRESULT hr = search->FirstAttribute(entry, &name, &values);
        while (SUCCEEDED(hr) && name != nullptr) {
            WCHAR* wideName = nullptr;
            hr = Utf8ToWide(name, &wideName, nullptr);
            if (SUCCEEDED(hr))
                hr = AddValues(wideName, certAttribute, values, &parts);
            free(wideName);
            search->FreeAttribute(name, values);
            name = nullptr;
            values = nullptr;
            if (SUCCEEDED(hr))
                hr = search->NextAttribute(entry, &name, &values);
        }
        if (FAILED(hr))
            return hr;
        return parts.Release(record);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
