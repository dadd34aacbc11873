#include "app/UpdateCheck.h"

#include <QDomDocument>
#include <QEventLoop>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/internal/UpdateCheckSeams.h"
#include "config/product.h"
#include "config/registry.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

const WCHAR kSettingsKey[] = L"KEP";
const WCHAR kAddressSetting[] = L"UpdateServiceAddress";
const WCHAR kPortSetting[] = L"UpdateServicePort";
const char kDefaultAddress[] = "https://vyn.tolva.eu";
constexpr int kDefaultPort = 443;
const char kQueryTemplate[] = "/ws_lastversion?system=%1&edition=%2";
// The edition of this build, as the service knows it.
const char kEditionText[] = "free";
const char kClientIdentification[] = "Vyn-UpdateCheck/1.0";
constexpr int kAnswerTimeoutMs = 30000;

// What tests change; read by every check, from any thread.
struct Seams {
    std::mutex lock;
    QList<QSslCertificate> extraCas;
    int timeoutMs = 0;
};

Seams& seams() {
    static Seams instance;
    return instance;
}

QString ReadAddressSetting() {
    WCHAR* text = nullptr;
    if (FAILED(RegReadString(kRegRootMachineProduct, kSettingsKey, kAddressSetting, &text)) ||
        text == nullptr)
        return QString::fromLatin1(kDefaultAddress);
    QString address = QString::fromWCharArray(text);
    free(text);
    return address.isEmpty() ? QString::fromLatin1(kDefaultAddress) : address;
}

int ReadPortSetting() {
    DWORD port = 0;
    if (FAILED(RegReadDword(kRegRootMachineProduct, kSettingsKey, kPortSetting, &port)) ||
        port == 0 || port > 65535)
        return kDefaultPort;
    return static_cast<int>(port);
}

// The element's text when the element exists.
bool ChildText(const QDomElement& parent, const char* name, QString* text) {
    const QDomElement child = parent.firstChildElement(QLatin1String(name));
    if (child.isNull())
        return false;
    *text = child.text();
    return true;
}

// Reads the service's answer (steps after a successful reply). *version is
// set only when newer.
HRESULT ReadAnswer(const QByteArray& body, BOOL* newer, QString* version) {
    QDomDocument document;
    if (!document.setContent(body, true))
        return E_INVALID_DATA;
    const QDomElement root = document.documentElement();
    QString state;
    if (root.tagName() != QLatin1String("Response") || !ChildText(root, "State", &state))
        return E_INVALID_DATA;
    *newer = FALSE;
    if (state != QLatin1String("Success"))
        return S_OK;
    const QDomElement data = root.firstChildElement(QStringLiteral("Data"));
    QString text, major, minor;
    if (data.isNull() || !ChildText(data, "Version", &text) ||
        !ChildText(data, "Ver_Maj", &major) || !ChildText(data, "Ver_Min", &minor))
        return E_INVALID_DATA;
    // Release numbers are years: this build is 20<major>.<minor>. A text that
    // is not a number counts as 0.
    const uint thisMajor = 2000 + GetVersionMajor();
    const uint thisMinor = GetVersionMinor();
    const uint answerMajor = major.toUInt(nullptr, 10);
    const uint answerMinor = minor.toUInt(nullptr, 10);
    if (answerMajor < thisMajor || (answerMajor == thisMajor && answerMinor <= thisMinor))
        return S_OK;
    // The text reaches message boxes that show rich text: only a version
    // passes, and it is escaped all the same.
    text = text.trimmed();
    if (!IsUpdateVersionText(text))
        return E_INVALID_DATA;
    *newer = TRUE;
    *version = text.toHtmlEscaped();
    return S_OK;
}

} // namespace

QString UpdateCheckSystemText(const QString& productType) {
    if (productType == QLatin1String("ubuntu"))
        return QStringLiteral("ubu");
    if (productType == QLatin1String("centos"))
        return QStringLiteral("cen");
    return productType;
}

QUrl UpdateCheckRequestUrl(const QString& productType) {
    const QString address = ReadAddressSetting() + QString::fromLatin1(kQueryTemplate)
                                                       .arg(UpdateCheckSystemText(productType),
                                                            QString::fromLatin1(kEditionText));
    QUrl url(address, QUrl::TolerantMode);
    // Only the encrypted, verified service is asked, whatever the setting says.
    url.setScheme(QStringLiteral("https"));
    url.setPort(ReadPortSetting());
    return url;
}

bool IsUpdateVersionText(const QString& text) {
    // Up to four groups of digits, then an optional short suffix: letters and
    // digits after "-", "+" or a space, or starting with a letter.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{1,5}(\\.[0-9]{1,5}){0,3}"
                       "([-+ ][A-Za-z0-9]{1,12}|[A-Za-z][A-Za-z0-9]{0,11})?")));
    return text.size() <= 32 && pattern.match(text).hasMatch();
}

bool SetUpdateCheckExtraCaFileForTesting(const QString& pemFile) {
    QList<QSslCertificate> certificates;
    if (!pemFile.isEmpty()) {
        certificates = QSslCertificate::fromPath(pemFile, QSsl::Pem);
        if (certificates.isEmpty())
            return false;
    }
    std::lock_guard<std::mutex> hold(seams().lock);
    seams().extraCas = certificates;
    return true;
}

void SetUpdateCheckTimeoutForTesting(int milliseconds) {
    std::lock_guard<std::mutex> hold(seams().lock);
    seams().timeoutMs = milliseconds > 0 ? milliseconds : 0;
}

HRESULT checkForNewVersion(BOOL* newer, WCHAR** version) {
    if (newer == nullptr || version == nullptr)
        return E_INVALIDARG;
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    QList<QSslCertificate> extraCas;
    int timeoutMs = kAnswerTimeoutMs;
    {
        std::lock_guard<std::mutex> hold(seams().lock);
        extraCas = seams().extraCas;
        if (seams().timeoutMs > 0)
            timeoutMs = seams().timeoutMs;
    }

    QNetworkRequest request(UpdateCheckRequestUrl(QSysInfo::productType()));
    request.setRawHeader("User-Agent", kClientIdentification);
    request.setRawHeader("Accept-Language", "fr-FR");
    if (!extraCas.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setCaCertificates(tls.caCertificates() + extraCas);
        request.setSslConfiguration(tls);
    }

    // Made on this thread so that its own loop serves them; the reply belongs
    // to the manager and goes with it.
    QNetworkAccessManager manager;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();

    if (!timer.isActive()) {
        QObject::disconnect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        reply->abort();
        return E_HTTP_408_REQUEST_TIMEOUT;
    }
    timer.stop();
    // A loop that could not run (no application object) ends before any answer.
    if (!reply->isFinished()) {
        reply->abort();
        return E_VQ_UNKNOWN_NETWORK_ERROR;
    }
    if (reply->error() != QNetworkReply::NoError)
        return E_VQ_UNKNOWN_NETWORK_ERROR;

    BOOL isNewer = FALSE;
    QString text;
    HRESULT hr = ReadAnswer(reply->readAll(), &isNewer, &text);
    if (FAILED(hr))
        return hr;
    WCHAR* copy = nullptr;
    if (isNewer) {
        hr = QStringToWide(text, &copy);
        if (FAILED(hr))
            return hr;
    }
    *newer = isNewer;
    *version = copy;
    return S_OK;
}
