/*
 * Implements the test HTTP request as an object that sends each exchange through Qt's network
 * stack and blocks in a local event loop until the reply finishes or the time-out fires. Setter
 * calls (headers, time-out, the user agent from Open) fill member state that Send reads when it
 * builds each QNetworkRequest. Every verb method ends in Send, which clears and then refills the
 * status, headers and body that the getters hand out. Two process-wide values, set by the scoped
 * holders at the end, apply to every request sent while they are set: the trusted authorities
 * replace the system's CA list, and the host map sends matching hosts to 127.0.0.1.
 */
#include "tests/net/qt_http_host.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "net/urlhelpers.h"
#include "net/webauth.h"
#include "runtime/status.h"

namespace vyntest {
namespace {

// The authorities of ScopedQtHttpTrust; empty: the system's.
QList<QSslCertificate>& TrustedAuthorities() {
    // A function-local static, built on first use; Send reads it on each request, so a holder's
    // change applies to requests sent after it.
    static QList<QSslCertificate> authorities;
    return authorities;
}

// The host map of ScopedQtHttpHostMap; an empty suffix maps nothing.
struct HostMap {
    QString suffix;
    int port = 0;
};
// Written only by ScopedQtHttpHostMap and read by MapHost on every Send.
HostMap& MappedHosts() {
    static HostMap map;
    return map;
}

// The URL sent for `url`, and the "Host" header it needs (empty: none).
QUrl MapHost(const QUrl& url, QByteArray* hostHeader) {
    const HostMap& map = MappedHosts();
    const QString host = url.host();
    // Only an exact match or a dot before the suffix counts: with suffix example.test, both
    // example.test and a.example.test map, but badexample.test does not.
    if (map.suffix.isEmpty() ||
        !(host.compare(map.suffix, Qt::CaseInsensitive) == 0 ||
          host.endsWith(QLatin1Char('.') + map.suffix, Qt::CaseInsensitive)))
        return url;
    *hostHeader = host.toUtf8();
    QUrl mapped(url);
    mapped.setHost(QStringLiteral("127.0.0.1"));
    mapped.setPort(map.port);
    return mapped;
}

// A null pointer gives a null QString, which toUtf8 turns into an empty array.
QString FromWide(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

// Returns a malloc'd, NUL-terminated wide copy that the caller frees, or null when allocation
// fails; Latin-1 gives one character per byte, so size()+1 slots are enough.
WCHAR* ToWide(const QByteArray& latin1) {
    const QString text = QString::fromLatin1(latin1);
    WCHAR* wide = static_cast<WCHAR*>(malloc((text.size() + 1) * sizeof(WCHAR)));
    if (wide != nullptr)
        wide[text.toWCharArray(wide)] = L'\0';
    return wide;
}

// The buffer is the caller's to free; an empty array still gets one byte so a non-null pointer
// comes back with length 0. A null out or length skips that output.
HRESULT CopyBytes(const QByteArray& bytes, BYTE** out, uint32_t* length) {
    if (out != nullptr) {
        *out = static_cast<BYTE*>(malloc(bytes.size() > 0 ? bytes.size() : 1));
        if (*out == nullptr)
            return E_OUTOFMEMORY;
        memcpy(*out, bytes.constData(), bytes.size());
    }
    if (length != nullptr)
        *length = static_cast<uint32_t>(bytes.size());
    return S_OK;
}

class CQtHttpRequest : public virtual CVQInternalComRootTpl<CQtHttpRequest>,
                       public virtual iVQHttpRequest {
public:
    VQ_COM_ROOT_IUNKNOWN(CQtHttpRequest)
    VQ_INTERFACE_MAP_BEGIN(iVQHttpRequest)
    VQ_INTERFACE_ENTRY(iVQHttpRequest)
    VQ_INTERFACE_MAP_END()

    QtHttpRequestRecord record;

    // AddRef comes before reset so the stored reference is the object's own and the caller keeps
    // theirs; the two numeric arguments are ignored.
    HRESULT Open(iVQWebAuth* authenticator, uint32_t, uint32_t, const WCHAR* userAgent) override {
        userAgent_ = FromWide(userAgent).toUtf8();
        if (authenticator != nullptr)
            authenticator->AddRef();
        authenticator_.reset(authenticator);
        return S_OK;
    }
    HRESULT AttachAuthenticator(iVQWebAuth*) override { return S_OK; }
    HRESULT Initialize() override {
        record.initialized = true;
        return S_OK;
    }
    HRESULT Connect() override {
        record.connected = true;
        // Signs in only when Open was given an authenticator, and returns its result; otherwise
        // succeeds with no traffic.
        return authenticator_ ? authenticator_->Authenticate() : S_OK;
    }
    HRESULT PrepareRequest(IUnknown*, const WCHAR* url) override {
        return url != nullptr ? S_OK : E_INVALIDARG;
    }
    HRESULT SetProgressSink(IUnknown*) override { return S_OK; }

    // A non-null keepSet percent-encodes the body before sending; the body always goes as a
    // non-null array, even when empty, so Send gives it a Content-Type.
    HRESULT Post(const WCHAR* url, const BYTE* body, uint32_t length, uint32_t,
                 const char* keepSet) override {
        if (body == nullptr && length != 0)
            return E_INVALIDARG;
        QByteArray bytes(reinterpret_cast<const char*>(body), static_cast<int>(length));
        if (keepSet != nullptr) {
            BYTE* encoded = nullptr;
            uint32_t size = 0;
            const HRESULT hr = PercentEncodeBytes(body, length, keepSet, &encoded, &size);
            if (FAILED(hr))
                return hr;
            bytes = QByteArray(reinterpret_cast<const char*>(encoded), static_cast<int>(size));
            // The QByteArray above copied the encoded bytes, so the encoder's buffer is freed
            // here.
            free(encoded);
        }
        return Send("POST", url, &bytes, nullptr);
    }
    HRESULT Put(const WCHAR* url, const BYTE* body, uint32_t length, uint32_t, uint32_t) override {
        return SendBody("PUT", url, body, length);
    }
    HRESULT Patch(const WCHAR* url, const BYTE* body, uint32_t length) override {
        return SendBody("PATCH", url, body, length);
    }
    HRESULT Delete(const WCHAR* url) override { return Send("DELETE", url, nullptr, nullptr); }
    // *body is nulled first so a failed send leaves no stale pointer; on success the caller owns
    // the copy CopyBytes makes.
    HRESULT Get(const WCHAR* url, BYTE** body, uint32_t* length) override {
        if (body != nullptr)
            *body = nullptr;
        const HRESULT hr = Send("GET", url, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        return CopyBytes(responseBody_, body, length);
    }
    // The file is truncated before anything is sent, so a failed transfer leaves it empty or
    // partly written; Send streams the body into it.
    HRESULT Download(const WCHAR* url, const WCHAR* localPath) override {
        if (localPath == nullptr)
            return E_INVALIDARG;
        QFile file(FromWide(localPath));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return E_DENIED;
        return Send("GET", url, nullptr, &file);
    }
    HRESULT Probe(const WCHAR* url) override { return Send("HEAD", url, nullptr, nullptr); }
    // 0 means no limit; until this is called, requests wait 30000 ms.
    HRESULT SetTimeout(uint32_t milliseconds) override {
        timeoutMs_ = milliseconds;
        record.timeout = milliseconds;
        ++record.timeoutCalls;
        return S_OK;
    }
    // status_ is 0 before any exchange and after one that got no HTTP status; the second value is
    // always 0.
    HRESULT GetStatus(uint32_t* status, uint32_t* second) override {
        if (status == nullptr)
            return E_INVALIDARG;
        *status = status_;
        if (second != nullptr)
            *second = 0;
        return S_OK;
    }
    // Returns a calloc'd array of calloc'd records holding malloc'd wide strings, all released by
    // FreeHttpHeaders; an empty list still gives a non-null array with count 0.
    HRESULT GetResponseHeaders(HttpHeaderRecord*** headers, uint32_t* count) override {
        if (headers == nullptr || count == nullptr)
            return E_INVALIDARG;
        *headers = nullptr;
        *count = 0;
        const int n = responseHeaders_.size();
        HttpHeaderRecord** array =
            static_cast<HttpHeaderRecord**>(calloc(n > 0 ? n : 1, sizeof(HttpHeaderRecord*)));
        if (array == nullptr)
            return E_OUTOFMEMORY;
        for (int i = 0; i < n; ++i) {
            array[i] = static_cast<HttpHeaderRecord*>(calloc(1, sizeof(HttpHeaderRecord)));
            if (array[i] == nullptr ||
                (array[i]->name = ToWide(responseHeaders_[i].first)) == nullptr ||
                (array[i]->value = ToWide(responseHeaders_[i].second)) == nullptr) {
                // Records 0 through i go to FreeHttpHeaders; calloc left any field not yet set
                // null.
                FreeHttpHeaders(array, static_cast<uint32_t>(i + 1));
                return E_OUTOFMEMORY;
            }
        }
        *headers = array;
        *count = static_cast<uint32_t>(n);
        return S_OK;
    }
    // Unlike Get, both outputs are required here.
    HRESULT GetResponseBody(BYTE** body, uint32_t* length) override {
        if (body == nullptr || length == nullptr)
            return E_INVALIDARG;
        return CopyBytes(responseBody_, body, length);
    }
    // Removes an earlier value of the name (case ignored) and appends the new one, so each name is
    // held at most once; a null value only removes it.
    HRESULT SetHeader(const WCHAR* name, const WCHAR* value) override {
        if (name == nullptr)
            return E_INVALIDARG;
        const QByteArray key = FromWide(name).toUtf8();
        for (auto it = headers_.begin(); it != headers_.end(); ++it) {
            if (it->first.compare(key, Qt::CaseInsensitive) == 0) {
                headers_.erase(it);
                break;
            }
        }
        if (value != nullptr)
            headers_.emplace_back(key, FromWide(value).toUtf8());
        return S_OK;
    }
    HRESULT SetTransferWindow(uint32_t value1, uint32_t value2) override {
        record.window1 = value1;
        record.window2 = value2;
        return S_OK;
    }
    HRESULT SetMode(uint32_t mode) override {
        record.mode = mode;
        return S_OK;
    }
    HRESULT SetOption(uint32_t option) override {
        record.option = option;
        return S_OK;
    }

private:
    HRESULT SendBody(const char* verb, const WCHAR* url, const BYTE* body, uint32_t length) {
        if (body == nullptr && length != 0)
            return E_INVALIDARG;
        const QByteArray bytes(reinterpret_cast<const char*>(body), static_cast<int>(length));
        return Send(verb, url, &bytes, nullptr);
    }

    // One exchange: the transfer's status; the answer's status, headers and
    // body are kept for the getters (the body goes to `sink` when given).
    HRESULT Send(const QByteArray& verb, const WCHAR* url, const QByteArray* body,
                 QIODevice* sink) {
        // Cleared first so a failed or timed-out exchange leaves status 0 and no headers or body
        // from an earlier one.
        if (url == nullptr)
            return E_INVALIDARG;
        status_ = 0;
        responseHeaders_.clear();
        responseBody_.clear();
        // The object's manager lives on the application's thread. A request
        // sent from another thread (a job with a time-out of the code under
        // test) gets a manager of its own for the exchange, made and
        // destroyed on that thread, as Qt's objects require.
        std::unique_ptr<QNetworkAccessManager> ownManager;
        QNetworkAccessManager* manager = nullptr;
        const QCoreApplication* app = QCoreApplication::instance();
        if (app != nullptr && QThread::currentThread() == app->thread()) {
            if (!manager_)
                manager_ = std::make_unique<QNetworkAccessManager>();
            manager = manager_.get();
        } else {
            ownManager = std::make_unique<QNetworkAccessManager>();
            manager = ownManager.get();
        }
        QByteArray hostHeader;
        QNetworkRequest request(MapHost(QUrl(FromWide(url)), &hostHeader));
        // Set before the caller's headers, so a Host given through SetHeader replaces this one.
        if (!hostHeader.isEmpty())
            request.setRawHeader("Host", hostHeader);
        // Redirects are the caller's to follow (a sign-in catches them).
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        // A non-empty list replaces the CA list entirely instead of adding to the system's.
        if (!TrustedAuthorities().isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(TrustedAuthorities());
            tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
            request.setSslConfiguration(tls);
        }
        bool typed = false;
        for (const auto& header : headers_) {
            request.setRawHeader(header.first, header.second);
            typed = typed || header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        }
        // The Open user agent yields to one set through SetHeader.
        if (!userAgent_.isEmpty() && !request.hasRawHeader("User-Agent"))
            request.setRawHeader("User-Agent", userAgent_);
        // Requests with a body and no caller Content-Type get application/octet-stream; GET, HEAD
        // and DELETE send none.
        if (body != nullptr && !typed)
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        // HEAD goes through head(); every other verb through sendCustomRequest, with the body when
        // one is given.
        QNetworkReply* reply = verb == "HEAD"    ? manager->head(request)
                               : body != nullptr ? manager->sendCustomRequest(request, verb, *body)
                                                 : manager->sendCustomRequest(request, verb);
        // deleteLater, not delete, on every return path, because the reply may still have queued
        // signals.
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> hold(
            reply, [](QNetworkReply* r) { r->deleteLater(); });
        bool timedOut = false;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // Aborting makes the reply emit finished, which ends the loop; the flag tells this abort
        // apart from a network error.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            timedOut = true;
            reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Streaming during the loop keeps a download from piling up in memory; whatever is left is
        // written after the loop.
        if (sink != nullptr)
            QObject::connect(reply, &QNetworkReply::readyRead,
                             [&] { sink->write(reply->readAll()); });
        // 0 waits without a limit, as the platform's HTTP clients read it.
        if (timeoutMs_ != 0)
            timer.start(static_cast<int>(timeoutMs_));
        // A reply already finished has emitted finished, so exec would wait for a signal that
        // never comes.
        if (!reply->isFinished())
            loop.exec();
        // A time-out maps to the HRESULT for status 408, with nothing stored and status_ left 0.
        if (timedOut)
            return HttpStatusToHResult(408);
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status attribute means no HTTP answer arrived, so nothing is stored.
        if (!code.isValid())
            return E_VQ_UNKNOWN_NETWORK_ERROR;
        // Any status, 302 or 404 included, still returns S_OK; callers read it through GetStatus.
        status_ = code.toUInt();
        responseHeaders_ = reply->rawHeaderPairs();
        if (sink != nullptr)
            sink->write(reply->readAll());
        else
            responseBody_ = reply->readAll();
        // A failure of the connection or the proxy after the status line (the
        // body cut short before its announced length) is a failed transfer,
        // whatever the status said; errors that only restate an HTTP status
        // are not.
        const int error = static_cast<int>(reply->error());
        // For example RemoteHostClosedError (2) fails the call, while ContentNotFoundError (203)
        // for a 404 does not.
        if (error > 0 && error < 200)
            return E_VQ_UNKNOWN_NETWORK_ERROR;
        return S_OK;
    }

    // Made lazily on the application thread and reused by that thread's later requests.
    std::unique_ptr<QNetworkAccessManager> manager_;
    ComRef<iVQWebAuth> authenticator_;
    std::vector<std::pair<QByteArray, QByteArray>> headers_;
    QByteArray userAgent_;
    uint32_t timeoutMs_ = 30000;
    uint32_t status_ = 0;
    QList<QNetworkReply::RawHeaderPair> responseHeaders_;
    QByteArray responseBody_;
};

} // namespace

// The new object comes back through the out pointer, as the interface asked for.
HRESULT QtHttpRequestFactory(iVQHttpRequest** request) {
    return CVQInternalComRootTpl<CQtHttpRequest>::CreateInstance(IID_iVQHttpRequest,
                                                                 reinterpret_cast<void**>(request));
}

// Loads every certificate the file holds; when it holds none, the list stays empty and requests
// fall back to the system's authorities, with ok() false.
ScopedQtHttpTrust::ScopedQtHttpTrust(const std::string& caFile) {
    TrustedAuthorities() = QSslCertificate::fromPath(QString::fromStdString(caFile));
    ok_ = !TrustedAuthorities().isEmpty();
}

ScopedQtHttpTrust::~ScopedQtHttpTrust() {
    TrustedAuthorities().clear();
}

// An empty suffix turns mapping off.
ScopedQtHttpHostMap::ScopedQtHttpHostMap(const std::string& hostSuffix, int port) {
    MappedHosts() = {QString::fromStdString(hostSuffix), port};
}

// A default HostMap has an empty suffix, so mapping stops.
ScopedQtHttpHostMap::~ScopedQtHttpHostMap() {
    MappedHosts() = HostMap();
}

// dynamic_cast yields null for any other implementation, so only this file's requests have a
// record.
const QtHttpRequestRecord* QtHttpRequestRecordOf(iVQHttpRequest* request) {
    CQtHttpRequest* object = dynamic_cast<CQtHttpRequest*>(request);
    return object != nullptr ? &object->record : nullptr;
}

} // namespace vyntest
