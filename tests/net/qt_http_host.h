// A request factory for tests: iVQHttpRequest over QNetworkAccessManager,
// each request run to its end in a local event loop on the calling thread
// (which needs a QCoreApplication). Like a real host, a request opened with an
// authenticator signs in at Connect (the authenticator's Authenticate). The product registers no
// HTTP client; tests that need one register this with ScopedQtHttpFactory.
#pragma once

#include <cstdint>
#include <string>

#include "net/httprequest.h"

namespace vyntest {

// The values the request passes through without acting on them, for tests.
struct QtHttpRequestRecord {
    uint32_t mode = 0;
    uint32_t option = 0;
    uint32_t window1 = 0;
    uint32_t window2 = 0;
    bool initialized = false;
    bool connected = false;
    uint32_t timeout = 0;      // the last SetTimeout (0 waits without a limit)
    uint32_t timeoutCalls = 0; // how many SetTimeout calls there were
};

// Makes a new request over Qt's network access manager.
HRESULT QtHttpRequestFactory(iVQHttpRequest** request);
// What a request made by the factory recorded; nullptr for another object.
const QtHttpRequestRecord* QtHttpRequestRecordOf(iVQHttpRequest* request);

// Installs the factory for the holder's life, then the state at start.
class ScopedQtHttpFactory {
public:
    ScopedQtHttpFactory() { SetHttpRequestFactory(&QtHttpRequestFactory); }
    ~ScopedQtHttpFactory() { ResetHttpRequestFactory(); }
    ScopedQtHttpFactory(const ScopedQtHttpFactory&) = delete;
    ScopedQtHttpFactory& operator=(const ScopedQtHttpFactory&) = delete;
};

// HTTPS requests of the factory's objects trust the certification authority
// of a PEM file, and only it, with the peer's certificate verified, for the
// holder's life; then the system's authorities again. One holder at a time.
class ScopedQtHttpTrust {
public:
    explicit ScopedQtHttpTrust(const std::string& caFile);
    ~ScopedQtHttpTrust();
    ScopedQtHttpTrust(const ScopedQtHttpTrust&) = delete;
    ScopedQtHttpTrust& operator=(const ScopedQtHttpTrust&) = delete;
    // Whether the file held a certificate.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Requests for a host that is the suffix or ends in "." and the suffix (case
// ignored) go to 127.0.0.1 at the port instead, with the host they named in
// their "Host" header, so that a test server answers for made-up host names
// (a tenant's site, an identity host). The peer is verified as 127.0.0.1. For
// the holder's life; one holder at a time.
class ScopedQtHttpHostMap {
public:
    ScopedQtHttpHostMap(const std::string& hostSuffix, int port);
    ~ScopedQtHttpHostMap();
    ScopedQtHttpHostMap(const ScopedQtHttpHostMap&) = delete;
    ScopedQtHttpHostMap& operator=(const ScopedQtHttpHostMap&) = delete;
};

} // namespace vyntest
