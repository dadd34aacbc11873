// The mail tab's preparation of a large mail off the GUI thread, with a wait
// indicator.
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

HRESULT mailhtml::PrepareMailShowingWait(QWidget* parent, MailModel* model, const WCHAR* message,
                                         uint32_t* charsetUndecoded, size_t backgroundBytes) {
    if (model == nullptr || charsetUndecoded == nullptr)
        return E_INVALIDARG;
    if (message == nullptr || CountedStringByteLen(message) < backgroundBytes)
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
