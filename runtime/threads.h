// Threads and synchronisation on POSIX threads, in the Windows style the rest of
// the system expects: waitable events with manual or automatic reset, waits on
// one or several events with time-outs, recursive lock objects, the worker-thread
// template with its start handshake and stop, a thread-less stand-in with the
// same shape, one-shot waitable timers, and thread-local storage keys.
//
// Every wait here is a cancellation point and is cancellation-safe: a thread
// that is cancelled while it waits releases the locks it took here on the way
// out. Cancellation unwinds the stack like an exception (abi::__forced_unwind);
// code on a cancellable thread that catches everything must rethrow it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <utility>

#include "runtime/status.h"
#include "runtime/types.h"

// ---- Events and waits ----

// A time-out value that means no limit.
constexpr DWORD kWaitInfinite = 0xFFFFFFFFu;
// WaitForObjects' result when the time-out passed.
constexpr int kWaitTimeout = 258;
// WaitForObjects' result on failure; the status code is then in errno.
constexpr int kWaitFailed = -1;

// A waitable event; callers hold the pointer as the event's handle.
struct SyncEvent;

// A new unsignalled or signalled event. Attributes and names are not supported
// (E_NOTIMPL).
HRESULT SyncEventCreate(const void* attributes, BOOL manualReset, BOOL initiallySignalled,
                        const WCHAR* name, SyncEvent** event);
// Waits until the event is signalled (S_OK) or the time-out passes (E_TIMEOUT).
// An automatic-reset event is consumed by the wait that returns S_OK.
HRESULT SyncEventWait(SyncEvent* event, DWORD timeoutMs);
// Signals the event. An automatic-reset event releases one waiter (or one
// registered multi-object wait) and stays unsignalled when a wait took it.
HRESULT SyncEventSet(SyncEvent* event);
HRESULT SyncEventReset(SyncEvent* event);
// Frees the event; NULL does nothing. Nobody may wait on it any more.
void SyncEventClose(SyncEvent* event);

// Waits for any one (waitAll 0) or all (waitAll 1) of `count` events. Returns the
// position in `events` of the event that satisfied a wait-any, 0 for a satisfied
// wait-all, kWaitTimeout when the time-out passed, or kWaitFailed with the status
// code in errno. An event may be named only once in a wait-all.
int WaitForObjects(DWORD count, SyncEvent* const* events, BOOL waitAll, DWORD timeoutMs);
// WaitForObjectsOrMessage, which adds the wake event of the thread's message
// queue, is declared in runtime/messages.h.

// The real-time clock plus `milliseconds`: the absolute deadline that
// pthread_cond_timedwait takes with default condition attributes.
HRESULT DeadlineFromNow(DWORD milliseconds, struct timespec* deadline);

// Calls function(argument) when it goes out of scope while armed, also while a
// cancellation or an exception unwinds the stack.
class ScopeGuard {
public:
    typedef void (*Function)(void* argument);
    ScopeGuard(Function function, void* argument) : m_function(function), m_argument(argument) {}
    ~ScopeGuard() {
        if (m_armed)
            m_function(m_argument);
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void Arm() { m_armed = true; }
    void Disarm() { m_armed = false; }

private:
    Function m_function;
    void* m_argument;
    bool m_armed = true;
};

// ---- Lock objects ----

class CLocker {
public:
    virtual ~CLocker() = default;
    // 0, or E_INTERNAL (EINVAL), E_TIMEOUT (EDEADLK) or the mapped errno.
    virtual HRESULT Lock() = 0;
    virtual void Unlock() = 0;
};

// A recursive pthread mutex: the owning thread may lock again and must unlock as
// often. A mutex that could not be created is reported as a failed runtime
// check and then refuses every Lock with E_INTERNAL.
class CLockerPthreadMutex : public CLocker {
public:
    CLockerPthreadMutex();
    ~CLockerPthreadMutex() override;
    CLockerPthreadMutex(const CLockerPthreadMutex&) = delete;
    CLockerPthreadMutex& operator=(const CLockerPthreadMutex&) = delete;

    HRESULT Lock() override;
    void Unlock() override;

private:
    pthread_mutex_t m_mutex;
    uint32_t m_initialised = 0;
};

// The same lock under the two names that service classes use as a base or member.
class CLockerMutex : public CLockerPthreadMutex {};
class CLockerCriticalSection : public CLockerPthreadMutex {};

// Holds a lock for one scope. A lock that could not be taken is not released.
class CLockerScope {
public:
    explicit CLockerScope(CLocker& locker) : m_locker(locker), m_status(locker.Lock()) {}
    ~CLockerScope() {
        if (SUCCEEDED(m_status))
            m_locker.Unlock();
    }
    CLockerScope(const CLockerScope&) = delete;
    CLockerScope& operator=(const CLockerScope&) = delete;

    // The result of the Lock taken at construction.
    HRESULT Status() const { return m_status; }

private:
    CLocker& m_locker;
    HRESULT m_status;
};

// ---- Worker threads ----

struct CVQThreadControl;
class CVQThreadBody;

// The thread machinery behind CVQThreadTpl<T>. The object and its thread share a
// reference-counted control block (events, running flag, start result), so the
// machinery never touches a given-up object: once Stop has given up on a thread
// (or the object was deleted under it), the thread calls neither Run (when it
// has not begun it) nor Exit, and does not delete the object. A thread already
// inside Exit when Stop's time-out passes is waited for, since Exit works on the
// object. A thread still inside Run when Stop gives up is T's concern: the owner
// either lets DeleteWhenThreadEnds hand the object over, or deletes it only when
// T's Run no longer reads the object while it overstays its stop.
class CVQThreadCore {
public:
    virtual ~CVQThreadCore();
    CVQThreadCore(const CVQThreadCore&) = delete;
    CVQThreadCore& operator=(const CVQThreadCore&) = delete;

    // Creates fresh done and stop events (automatic reset, unsignalled).
    virtual HRESULT CreateEvents();
    // Starts a detached thread that runs Init, then Run (when Init succeeded),
    // then Exit; returns Init's status once Init has returned. With autoDelete the
    // thread deletes the object when it ends, and the owner must not touch the
    // object after Start. A running object refuses with E_ALREADY_INITIALIZED.
    virtual HRESULT Start(BOOL autoDelete);
    // With force, cancels the thread; then waits up to the time-out for it to end
    // (or gives it up) and clears the running flag. It does not set the stop
    // event: an owner whose Run waits on it sets it first. It leaves the done
    // event to the owner.
    virtual void Stop(DWORD timeoutMs, BOOL force);

    // Whether the thread is alive and not given up by Stop.
    BOOL IsRunning() const;
    // For an owner that is done with the object: true when its thread is still
    // alive (also after Stop gave up on it) and now deletes the object itself
    // when it ends, so the owner must not touch it any more; false when the
    // owner deletes it now.
    bool DeleteWhenThreadEnds();
    // The events of the current (or last) run; NULL before the first
    // CreateEvents or Start. The done event is set once the thread has run Exit.
    SyncEvent* DoneEvent() const;
    SyncEvent* StopEvent() const;

protected:
    CVQThreadCore() = default;

    // Run on the new thread; Start returns this status.
    virtual HRESULT Init() { return S_OK; }
    // Run on the thread after Run (also when Init failed or the thread was
    // cancelled), with cancellation disabled.
    virtual void Exit() {}
    // The default waits on the stop event for as long as the wait succeeds, so it
    // ends only when the thread is cancelled.
    virtual HRESULT Run();

private:
    friend class CVQThreadBody;
    CVQThreadControl* CurrentControl() const;
    void ReplaceControl(CVQThreadControl* control);

    CVQThreadControl* m_control = nullptr;
};

// A class T becomes a thread object by deriving from CVQThreadTpl<T> and
// overriding Init, Exit and Run.
template <class T> class CVQThreadTpl : public CVQThreadCore {
protected:
    CVQThreadTpl() = default;
};

// The worker-thread interface carried out without a thread: every step runs at
// once on the caller's thread. T derives from CVQFakeThreadAPITpl<T> and hides
// Init, Exit or OnExecute with its own (any arguments).
template <class T> class CVQFakeThreadAPITpl {
public:
    virtual ~CVQFakeThreadAPITpl() {}

    virtual HRESULT CreateEvents() {
        m_running = 1;
        return S_OK;
    }
    // Init with the arguments given; a positive status becomes 0.
    template <class... A> HRESULT Start(A&&... arguments) {
        const HRESULT hr = Self()->Init(std::forward<A>(arguments)...);
        return hr > 0 ? S_OK : hr;
    }
    template <class... A> void Stop(A&&... arguments) {
        Self()->Exit(std::forward<A>(arguments)...);
    }
    template <class... A> HRESULT Run(A&&... arguments) {
        return Start(std::forward<A>(arguments)...);
    }
    template <class... A> HRESULT Execute(A&&... arguments) {
        return Self()->OnExecute(std::forward<A>(arguments)...);
    }

    template <class... A> HRESULT Init(A&&...) { return S_OK; }
    template <class... A> void Exit(A&&...) {}
    template <class... A> HRESULT OnExecute(A&&...) { return S_OK; }

    BOOL IsRunning() const { return m_running; }

protected:
    uint32_t m_running = 0;

private:
    T* Self() { return static_cast<T*>(this); }
};

// ---- Waitable timers ----

// A one-shot timer: its thread signals the timer's event (automatic reset) when
// a relative due time passes.
class CVQTimer : public CVQThreadTpl<CVQTimer> {
public:
    CVQTimer();
    ~CVQTimer() override;

    // Creates the condition, the mutex and the signal event.
    HRESULT Create();
    // Cancels a pending run and arms the timer for `dueTime` (a negative count of
    // 100-ns units from now); a thread that cannot start is reported.
    HRESULT Arm(int64_t dueTime);
    // Wakes the timer thread and waits up to 5000 ms for it to end.
    HRESULT Cancel();
    // The signal event; owned by the timer.
    SyncEvent* Handle() const { return m_signal; }
    // Cancels and deletes the timer; a thread that outlives the cancel's wait
    // deletes it when it ends instead.
    void Close();

protected:
    HRESULT Run() override;

private:
    pthread_cond_t m_condition;
    pthread_mutex_t m_mutex;
    uint32_t m_conditionInitialised = 0;
    uint32_t m_mutexInitialised = 0;
    SyncEvent* m_signal = nullptr;
    struct timespec m_due = {0, 0};
    // Raised by every arm and cancel; a run ends without firing once it changed.
    uint64_t m_generation = 0;
    uint64_t m_armedGeneration = 0;
};

typedef void (*TimerCompletionRoutine)(void* argument, DWORD timerLow, DWORD timerHigh);

// E_NOTIMPL for attributes, a name or manual reset.
HRESULT CreateTimerObject(const void* attributes, BOOL manualReset, const WCHAR* name,
                          CVQTimer** timer);
// Only relative due times (negative), no period, no routine, no argument and no
// resume are supported (E_NOTIMPL otherwise).
HRESULT SetTimerObject(CVQTimer* timer, const int64_t* dueTime, int32_t periodMs,
                       TimerCompletionRoutine routine, void* routineArgument, BOOL resume);
HRESULT CancelTimerObject(CVQTimer* timer);
// The event to wait on; the caller never closes it.
HRESULT GetTimerHandle(CVQTimer* timer, SyncEvent** event);
// Cancels and deletes the timer; NULL does nothing.
void CloseTimerObject(CVQTimer* timer);

// ---- Thread-local storage ----

HRESULT TlsKeyCreate(pthread_key_t* key);
HRESULT TlsKeyDelete(pthread_key_t key);
// The calling thread's value, or NULL.
void* TlsGetValue(pthread_key_t key);
HRESULT TlsSetValue(pthread_key_t key, const void* value);
