// Running dialogs for worker threads on the GUI thread. Widgets may only be
// built and used on the thread of the application object, yet workers
// (opening containers, unwrapping keys) sometimes need the user.
// CVQQtGuiThreadSafeTpl<T> builds one object of type T on the GUI thread and
// runs each request on it there, blocking the requesting thread until the
// request has finished; a request made on the GUI thread itself runs directly.
//
// Invariants:
// - T is built, used and deleted on the GUI thread only; the wrapper's
//   destructor leaves the deletion to the GUI thread's event loop.
// - The wrapper belongs to its requester, who may destroy it (on its own
//   thread) as soon as its last request has returned. So the GUI thread never
//   receives a queued call as the wrapper: the calls travel to one courier
//   object that lives as long as the process, and the wrapper is touched
//   there only under the hand-over lock, before the requester is told. Qt
//   goes on using a call's receiver after the slot returns; a wrapper as
//   receiver could already be gone by then.
// - Requests from other threads run one at a time (the request lock); the GUI
//   thread never takes that lock, since a worker holding it waits for the GUI
//   thread: all requests end up on the GUI thread, which serialises them by
//   itself.
// - Whether a request runs directly is decided per request from the calling
//   thread, so one wrapper can be shared by the GUI thread and workers.
// - Nothing has a time-out: the GUI thread must keep running its event loop
//   while workers wait, and must never wait for a worker inside a request.
// - Every hand-over between the requester and the GUI thread goes through
//   std::mutex and std::condition_variable (pthread primitives that
//   ThreadSanitizer follows); Qt's event queue only carries empty calls.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>

#include "runtime/status.h"
#include "runtime/types.h"

class CVQQtGuiThreadSafeBase;

// The receiver of the wrappers' queued calls on the GUI thread; only the
// wrappers use it.
class CVQQtGuiThreadCourier : public QObject {
    Q_OBJECT

private:
    friend class CVQQtGuiThreadSafeBase;
    static CVQQtGuiThreadCourier* Instance();
    // With the hand-over lock held: queues the wrapper's creation or request.
    static bool Queue(CVQQtGuiThreadSafeBase* wrapper, bool create);

private slots:
    void Deliver();
};

// The part of every wrapper that does not depend on T: the creation and
// request hand-overs. It stays a QObject for wrappers that are kept beyond one
// requester and handed to the GUI thread's loop for deletion.
class CVQQtGuiThreadSafeBase : public QObject {
    Q_OBJECT

public:
    ~CVQQtGuiThreadSafeBase() override;

    // Whether the calling thread is the application object's thread.
    static bool OnGuiThread();
    // The operating-system id of the thread that built the object; 0 until then.
    uint64_t GuiThreadId() const;

    // For tests: runs on the GUI thread at the end of every call a worker
    // queued there (a creation or a request), after the worker has been told
    // that its call is done; a hook that waits there holds the GUI thread
    // where Qt still finishes the call's event. Null removes it.
    static void SetHandOverEndHookForTesting(std::function<void()> hook);

protected:
    CVQQtGuiThreadSafeBase();

    // Builds the object once (a later call returns the first call's status).
    HRESULT CreateObject();
    // Runs `body` on the GUI thread: directly there, else as a blocking
    // request after the object exists. Returns the creation status.
    HRESULT RunOnGuiThread(const std::function<void()>& body);

    // Builds the object on the GUI thread and returns the creation status.
    virtual HRESULT BuildObject() = 0;

private:
    friend class CVQQtGuiThreadCourier;
    // On the GUI thread: builds the object a worker asked for.
    void CreatePending();
    // On the GUI thread: runs the request a worker handed over.
    void RunPending();
    HRESULT BuildHere();

    std::mutex requestLock_; // held by a worker for the whole of its request
    // The fields below are guarded by one process-wide lock (see the source).
    HRESULT creationStatus_ = E_NOT_INITIALIZED;
    uint64_t guiThreadId_ = 0;
    int created_ = 0;
    const std::function<void()>* pending_ = nullptr;
    int done_ = 0;
};

template <class T> class CVQQtGuiThreadSafeTpl : public CVQQtGuiThreadSafeBase {
public:
    CVQQtGuiThreadSafeTpl() = default;
    ~CVQQtGuiThreadSafeTpl() override {
        // The object belongs to the GUI thread; so does its deletion.
        if (object_ != nullptr)
            object_->deleteLater();
    }
    CVQQtGuiThreadSafeTpl(const CVQQtGuiThreadSafeTpl&) = delete;
    CVQQtGuiThreadSafeTpl& operator=(const CVQQtGuiThreadSafeTpl&) = delete;

    // The first request of a wrapper builds the object.
    HRESULT Create() { return CreateObject(); }
    // The wrapped object: use it on the GUI thread only. Null until built.
    T* Object() const { return object_; }

protected:
    // The default build: T without parent. Subclasses that build differently
    // (or check the result) override it; it runs on the GUI thread.
    HRESULT BuildObject() override {
        object_ = new (std::nothrow) T();
        return object_ != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Runs body(object) on the GUI thread after building the object when needed.
    template <class Body> HRESULT Request(Body body) {
        HRESULT hr = CreateObject();
        if (FAILED(hr))
            return hr;
        return RunOnGuiThread([&] { body(object_); });
    }

    T* object_ = nullptr;
};
