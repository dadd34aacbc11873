// The creation handshake and the blocking requests of the GUI-thread wrapper.
#include "widgets/GuiThreadSafe.h"

#include <QMetaObject>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

uint64_t CurrentThreadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

} // namespace

CVQQtGuiThreadSafeBase::CVQQtGuiThreadSafeBase() : QObject(nullptr) {}

CVQQtGuiThreadSafeBase::~CVQQtGuiThreadSafeBase() = default;

bool CVQQtGuiThreadSafeBase::OnGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->thread() == QThread::currentThread();
}

uint64_t CVQQtGuiThreadSafeBase::GuiThreadId() const {
    std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(lock_));
    return guiThreadId_;
}

// On the GUI thread, with lock_ held.
HRESULT CVQQtGuiThreadSafeBase::BuildHere() {
    creationStatus_ = BuildObject();
    guiThreadId_ = CurrentThreadId();
    created_ = 1;
    return creationStatus_;
}

HRESULT CVQQtGuiThreadSafeBase::CreateObject() {
    if (QCoreApplication::instance() == nullptr)
        return E_NOT_INITIALIZED;
    if (OnGuiThread()) {
        HRESULT hr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            hr = created_ ? creationStatus_ : BuildHere();
        }
        // A worker may be waiting for the object its posted event asked for.
        signal_.notify_all();
        return hr;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (created_)
        return creationStatus_;
    // The event must reach event() on the GUI thread. Only the thread the
    // wrapper lives on may move it, and the first request always comes from
    // the thread that made the wrapper.
    QThread* gui = QCoreApplication::instance()->thread();
    if (thread() != gui) {
        if (thread() != QThread::currentThread())
            return E_UNEXPECTED;
        moveToThread(gui);
    }
    QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(kGuiThreadCreateEvent)));
    // The GUI thread sets created_ under the same lock, so the wake-up cannot
    // be lost between the post and the wait.
    signal_.wait(hold, [this] { return created_ != 0; });
    return creationStatus_;
}

bool CVQQtGuiThreadSafeBase::event(QEvent* event) {
    if (event->type() != kGuiThreadCreateEvent)
        return QObject::event(event);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!created_) // a direct request on this thread may have been first
            BuildHere();
    }
    signal_.notify_all();
    return true;
}

HRESULT CVQQtGuiThreadSafeBase::RunOnGuiThread(const std::function<void()>& body) {
    if (OnGuiThread()) {
        body();
        return S_OK;
    }
    std::lock_guard<std::mutex> request(requestLock_);
    std::unique_lock<std::mutex> hold(lock_);
    pending_ = &body;
    done_ = 0;
    if (!QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection)) {
        pending_ = nullptr;
        return E_UNEXPECTED;
    }
    signal_.wait(hold, [this] { return done_ != 0; });
    return creationStatus_;
}

void CVQQtGuiThreadSafeBase::RunPending() {
    const std::function<void()>* body;
    {
        std::lock_guard<std::mutex> hold(lock_);
        body = pending_;
        pending_ = nullptr;
    }
    if (body != nullptr)
        (*body)();
    // The requester may destroy the wrapper as soon as it is told: nothing
    // touches *this after the notification but the notification itself, which
    // runs under the lock the requester must take before it can return.
    std::lock_guard<std::mutex> hold(lock_);
    done_ = 1;
    signal_.notify_all();
}
