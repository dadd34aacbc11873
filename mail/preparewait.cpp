// The mail tab's preparation of a large mail off the GUI thread, with a wait
// indicator.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QProgressDialog>

#include "mail/internal/mailhtml.h"
#include "runtime/catalogue.h"
#include "runtime/strings.h"

namespace {

// The wait indicator shows once the preparation takes longer than this.
constexpr int kWaitIndicatorDelayMs = 300;
constexpr uint32_t kTextPreparingMail = 0x1102B4;

// Set by tests only, before a preparation starts.
std::function<void()> g_preparationHold;

} // namespace

void mailhtml::SetPreparationHoldForTesting(std::function<void()> hold) {
    g_preparationHold = std::move(hold);
}

namespace {

bool IsCharsetNameChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("-_.:+()", c) != nullptr;
}

// Distinct charset names beyond this many count no further (the work is then
// large in any case).
constexpr size_t kMaxCountedCharsets = 1024;

} // namespace

size_t mailhtml::PreparationWork(const WCHAR* message, size_t enough) {
    if (message == nullptr)
        return 0;
    const size_t size = CountedStringByteLen(message);
    const char* const bytes = reinterpret_cast<const char*>(message);
    size_t work = size;
    std::unordered_set<std::string> charsets;
    for (size_t i = 0; i < size && work < enough; ++i) {
        const char c = bytes[i];
        const bool lineStart = i == 0 || bytes[i - 1] == '\n' || bytes[i - 1] == '\r';
        if (lineStart && c == '-' && i + 1 < size && bytes[i + 1] == '-') {
            work += kWorkPerPart;
            continue;
        }
        if ((c != 'c' && c != 'C') || size - i < 8 || strncasecmp(bytes + i, "charset", 7) != 0)
            continue;
        size_t at = i + 7;
        while (at < size && strchr("*0123456789 \t", bytes[at]) != nullptr && bytes[at] != 0)
            ++at;
        if (at >= size || bytes[at] != '=')
            continue;
        ++at;
        while (at < size && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '"'))
            ++at;
        std::string name;
        while (at < size && IsCharsetNameChar(static_cast<unsigned char>(bytes[at])) &&
               name.size() < 64)
            name.push_back(static_cast<char>(tolower(static_cast<unsigned char>(bytes[at++]))));
        if (!name.empty() && charsets.size() < kMaxCountedCharsets && charsets.insert(name).second)
            work += kWorkPerCharset;
        i = at - 1;
    }
    return work;
}

HRESULT mailhtml::PrepareMailShowingWait(QWidget* parent, MailModel* model, const WCHAR* message,
                                         uint32_t* charsetUndecoded, size_t backgroundWork) {
    if (model == nullptr || charsetUndecoded == nullptr)
        return E_INVALIDARG;
    if (message == nullptr || PreparationWork(message, backgroundWork) < backgroundWork)
        return parseMhtMessage(model, message, charsetUndecoded);

    const float factor = ScreenFactor();
    HRESULT hr = E_FAIL;
    uint32_t undecoded = 0;
    const std::function<void()> hold = g_preparationHold;
    QThread* worker = QThread::create([&] {
        if (hold)
            hold();
        hr = ParseMhtMessageWithScreenFactor(model, message, &undecoded, factor);
    });
    QEventLoop loop;
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);

    const QPointer<QWidget> owner(parent);
    QPointer<QProgressDialog> wait;
    QTimer delay;
    delay.setSingleShot(true);
    QObject::connect(&delay, &QTimer::timeout, [&] {
        QString text;
        LoadResQString(kTextPreparingMail, &text);
        if (parent != nullptr && owner.isNull())
            return; // deleted meanwhile: the wait ends as soon as the thread does
        wait = new QProgressDialog(text, QString(), 0, 0, parent);
        wait->setWindowModality(Qt::ApplicationModal);
        wait->setMinimumDuration(0);
        wait->setAutoClose(false);
        wait->setAutoReset(false);
        wait->show();
    });
    delay.start(kWaitIndicatorDelayMs);
    worker->start();
    // Painting goes on; the user's input waits until the mail is ready, so
    // that nothing closes the tab under the preparation.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker->wait();
    delete worker;
    delay.stop();
    delete wait.data();
    *charsetUndecoded = undecoded;
    // Timers and window events ran meanwhile: one of them may have deleted
    // the parent.
    if (parent != nullptr && owner.isNull())
        return E_CANCEL;
    return hr;
}
