// The creation handshake and the blocking requests of the GUI-thread wrapper.
#include "widgets/GuiThreadSafe.h"

#include <QMetaObject>

#include <deque>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The hand-over state of every wrapper is guarded by one process-wide lock and
// signal. A lock inside the wrapper would be created on the requesting thread
// and first used on the GUI thread, which learns of the wrapper only through
// Qt's event queue; ThreadSanitizer cannot see that hand-over, while a lock
// that exists before any thread does is visible to it from both sides.
// Requests are rare and short, so one lock costs nothing.
std::mutex g_handLock;
std::condition_variable g_handSignal;
std::function<void()> g_handOverEndHook; // guarded by g_handLock

// The test hook at the end of a queued call, when one is set.
void RunHandOverEndHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(g_handLock);
        hook = g_handOverEndHook;
    }
    if (hook)
        hook();
}

uint64_t CurrentThreadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

// The wrappers whose queued call is on its way, guarded by g_handLock: each
// queued call to the courier delivers the oldest one.
struct PendingCall {
    CVQQtGuiThreadSafeBase* wrapper;
    bool create;
};
std::deque<PendingCall> g_pendingCalls;

} // namespace

CVQQtGuiThreadCourier* CVQQtGuiThreadCourier::Instance() {
    // Made on first use, by whichever thread asks first, and moved by it to
    // the GUI thread; never destroyed, so it outlives every queued call.
    static CVQQtGuiThreadCourier* courier = [] {
        auto* made = new CVQQtGuiThreadCourier();
        made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return courier;
}

// With g_handLock held: notes the wrapper's call and posts an empty queued
// call to the courier; false (nothing noted) when it cannot be posted.
bool CVQQtGuiThreadCourier::Queue(CVQQtGuiThreadSafeBase* wrapper, bool create) {
    g_pendingCalls.push_back({wrapper, create});
    if (QMetaObject::invokeMethod(Instance(), "Deliver", Qt::QueuedConnection))
        return true;
    g_pendingCalls.pop_back();
    return false;
}

void CVQQtGuiThreadCourier::Deliver() {
    PendingCall call;
    {
        std::lock_guard<std::mutex> hold(g_handLock);
        if (g_pendingCalls.empty())
            return;
        call = g_pendingCalls.front();
        g_pendingCalls.pop_front();
    }
    // The wrapper exists: its requester waits until the call tells it.
    if (call.create)
        call.wrapper->CreatePending();
    else
        call.wrapper->RunPending();
}

CVQQtGuiThreadSafeBase::CVQQtGuiThreadSafeBase() : QObject(nullptr) {}

CVQQtGuiThreadSafeBase::~CVQQtGuiThreadSafeBase() = default;

bool CVQQtGuiThreadSafeBase::OnGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->thread() == QThread::currentThread();
}

void CVQQtGuiThreadSafeBase::SetHandOverEndHookForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(g_handLock);
    g_handOverEndHook = std::move(hook);
}

uint64_t CVQQtGuiThreadSafeBase::GuiThreadId() const {
    std::lock_guard<std::mutex> hold(g_handLock);
    return guiThreadId_;
}

// On the GUI thread, with g_handLock held.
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
            std::lock_guard<std::mutex> hold(g_handLock);
            hr = created_ ? creationStatus_ : BuildHere();
        }
        // A worker may be waiting for the object its queued call asked for.
        g_handSignal.notify_all();
        return hr;
    }
    std::unique_lock<std::mutex> hold(g_handLock);
    if (created_)
        return creationStatus_;
    // An empty queued call: the request itself travels under g_handLock.
    if (!CVQQtGuiThreadCourier::Queue(this, true))
        return E_UNEXPECTED;
    // The GUI thread sets created_ under the same lock, so the wake-up cannot
    // be lost between the post and the wait.
    g_handSignal.wait(hold, [this] { return created_ != 0; });
    return creationStatus_;
}

void CVQQtGuiThreadSafeBase::CreatePending() {
    {
        std::lock_guard<std::mutex> hold(g_handLock);
        if (!created_) // a direct request on this thread may have been first
            BuildHere();
    }
    g_handSignal.notify_all();
    RunHandOverEndHook();
}

HRESULT CVQQtGuiThreadSafeBase::RunOnGuiThread(const std::function<void()>& body) {
    if (OnGuiThread()) {
        body();
        return S_OK;
    }
    std::lock_guard<std::mutex> request(requestLock_);
    std::unique_lock<std::mutex> hold(g_handLock);
    pending_ = &body;
    done_ = 0;
    if (!CVQQtGuiThreadCourier::Queue(this, false)) {
        pending_ = nullptr;
        return E_UNEXPECTED;
    }
    g_handSignal.wait(hold, [this] { return done_ != 0; });
    return creationStatus_;
}

void CVQQtGuiThreadSafeBase::RunPending() {
    const std::function<void()>* body;
    {
        std::lock_guard<std::mutex> hold(g_handLock);
        body = pending_;
        pending_ = nullptr;
    }
    if (body != nullptr)
        (*body)();
    // The requester may destroy the wrapper as soon as it is told: nothing
    // touches *this after the notification but the notification itself, which
    // runs under the lock the requester must take before it can return. The
    // call's receiver is the courier, not the wrapper.
    {
        std::lock_guard<std::mutex> hold(g_handLock);
        done_ = 1;
        g_handSignal.notify_all();
    }
    RunHandOverEndHook();
}
