// Events, multi-object waits, lock objects, the worker-thread machinery, timers
// and thread-local storage over POSIX threads.
#include "runtime/threads.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <new>

#include "runtime/checks.h"

namespace {

// A pthread error as a status code; an error that maps to 0 is still a failure.
HRESULT StatusOfError(int error) {
    const HRESULT hr = HResultFromErrno(error);
    return hr == S_OK ? E_FAIL : hr;
}

// Guard function: unlocks a pthread mutex on the way out of a wait. A failure
// here cannot change the wait's own result, so it is mapped and dropped.
void UnlockMutex(void* mutex) {
    (void)StatusOfError(pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)));
}

} // namespace

// ---- Events ----

struct MultiWait;

// One event of a multi-object wait, linked into the event's list of waits.
struct MultiWaitEntry {
    MultiWaitEntry* next;
    MultiWaitEntry* previous;
    SyncEvent* event;
    MultiWait* wait;
    uint32_t position; // in the caller's array
};

// Every field is guarded by `mutex`.
struct SyncEvent {
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    uint32_t conditionInitialised;
    uint32_t mutexInitialised;
    uint32_t signalled;
    uint32_t manualReset;
    uint32_t waiterCount; // threads inside SyncEventWait
    MultiWaitEntry* head;
    MultiWaitEntry* tail;
};

/*
 * One call of WaitForObjects. Every field below the mutex is guarded by it.
 * Lock order: event mutexes in ascending address, then this mutex. A setter holds
 * its own event's mutex, may try (never wait for) the other events' mutexes of a
 * wait-all, and then takes this mutex.
 *
 * A wait-all is completed either by the setter of its last event (when it can
 * take the other events' locks at once) or by the waiting thread itself: a setter
 * that finds another event's lock busy raises `recheck`, and the waiter then tests
 * all events again under their locks. `closed` is set when the waiter stops
 * waiting without success, so that no setter consumes a signal for it afterwards.
 */
struct MultiWait {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    uint32_t satisfied;
    uint32_t index;
    uint32_t conditionInitialised;
    uint32_t mutexInitialised;
    uint32_t waitAll;
    uint32_t count;
    MultiWaitEntry* entries; // sorted by event address
    uint32_t registered;     // entries linked into their events' lists
    uint32_t closed;
    uint32_t recheck;
};

namespace {

bool EventReady(const SyncEvent* event) {
    return event && event->conditionInitialised && event->mutexInitialised;
}

// Takes the mutex of a usable event.
HRESULT LockReadyEvent(SyncEvent* event) {
    if (!event)
        return E_INVALIDARG;
    if (!EventReady(event))
        return E_NOT_INITIALIZED;
    const int error = pthread_mutex_lock(&event->mutex);
    return error != 0 ? StatusOfError(error) : S_OK;
}

// Guard function of a single wait: leaves the waiter count and the event's mutex.
void LeaveSingleWait(void* argument) {
    SyncEvent* event = static_cast<SyncEvent*>(argument);
    --event->waiterCount;
    UnlockMutex(&event->mutex);
}

void UnlinkEntry(MultiWaitEntry* entry) {
    SyncEvent* event = entry->event;
    if (entry->previous)
        entry->previous->next = entry->next;
    else
        event->head = entry->next;
    if (entry->next)
        entry->next->previous = entry->previous;
    else
        event->tail = entry->previous;
    entry->next = entry->previous = nullptr;
}

void LinkEntry(MultiWaitEntry* entry) {
    SyncEvent* event = entry->event;
    entry->next = nullptr;
    entry->previous = event->tail;
    if (event->tail)
        event->tail->next = entry;
    else
        event->head = entry;
    event->tail = entry;
}

void ConsumeIfAutomatic(SyncEvent* event) {
    if (!event->manualReset)
        event->signalled = 0;
}

// Marks the wait satisfied; the caller holds the wait's mutex.
void Satisfy(MultiWait* wait, uint32_t index) {
    wait->satisfied = 1;
    wait->index = index;
    pthread_cond_signal(&wait->condition);
}

bool WaitOpen(const MultiWait* wait) {
    return !wait->satisfied && !wait->closed;
}

// Offers the signal of entry's event to its wait; the caller holds that event's
// mutex. Returns true when the wait took the signal.
bool OfferSignal(MultiWaitEntry* entry) {
    MultiWait* wait = entry->wait;
    if (!wait->waitAll || wait->count == 1) {
        bool taken = false;
        if (pthread_mutex_lock(&wait->mutex) != 0)
            return false;
        if (WaitOpen(wait)) {
            Satisfy(wait, entry->position);
            taken = true;
        }
        UnlockMutex(&wait->mutex);
        return taken;
    }

    // Wait-all: try the other events' locks in ascending address. Waiting for
    // them here could deadlock against another setter or the waiter, which take
    // them in the same order while this thread holds a lock out of order.
    uint32_t stop = 0;
    bool allSignalled = true;
    bool busy = false;
    for (; stop < wait->count; ++stop) {
        SyncEvent* other = wait->entries[stop].event;
        if (other == entry->event)
            continue;
        if (pthread_mutex_trylock(&other->mutex) != 0) {
            busy = true;
            break;
        }
        if (!other->signalled) {
            UnlockMutex(&other->mutex);
            allSignalled = false;
            break;
        }
    }
    bool taken = false;
    if (busy || allSignalled) {
        if (pthread_mutex_lock(&wait->mutex) == 0) {
            if (WaitOpen(wait)) {
                if (busy) {
                    // The waiter sorts it out once this setter has marked its event.
                    wait->recheck = 1;
                    pthread_cond_signal(&wait->condition);
                } else {
                    for (uint32_t i = 0; i < wait->count; ++i)
                        if (wait->entries[i].event != entry->event)
                            ConsumeIfAutomatic(wait->entries[i].event);
                    Satisfy(wait, 0);
                    taken = true;
                }
            }
            UnlockMutex(&wait->mutex);
        }
    }
    while (stop-- > 0) {
        SyncEvent* other = wait->entries[stop].event;
        if (other != entry->event)
            UnlockMutex(&other->mutex);
    }
    return taken;
}

} // namespace

HRESULT SyncEventCreate(const void* attributes, BOOL manualReset, BOOL initiallySignalled,
                        const WCHAR* name, SyncEvent** event) {
    VQ_RUNTIME_CHECK(event != nullptr);
    if (!event)
        return E_INVALIDARG;
    *event = nullptr;
    if (attributes || name)
        return E_NOTIMPL;
    SyncEvent* created = static_cast<SyncEvent*>(calloc(1, sizeof(SyncEvent)));
    if (!created)
        return E_OUTOFMEMORY;
    int error = pthread_cond_init(&created->condition, nullptr);
    if (error == 0) {
        created->conditionInitialised = 1;
        error = pthread_mutex_init(&created->mutex, nullptr);
    }
    if (error != 0) {
        SyncEventClose(created);
        return StatusOfError(error);
    }
    created->mutexInitialised = 1;
    created->manualReset = manualReset ? 1 : 0;
    created->signalled = initiallySignalled ? 1 : 0;
    *event = created;
    return S_OK;
}

HRESULT SyncEventWait(SyncEvent* event, DWORD timeoutMs) {
    VQ_RUNTIME_CHECK(event != nullptr);
    if (!event)
        return E_INVALIDARG;
    if (!EventReady(event))
        return E_NOT_INITIALIZED;
    struct timespec deadline = {0, 0};
    if (timeoutMs != kWaitInfinite) {
        const HRESULT hr = DeadlineFromNow(timeoutMs, &deadline);
        if (FAILED(hr))
            return hr;
    }
    int error = pthread_mutex_lock(&event->mutex);
    if (error != 0)
        return StatusOfError(error);
    ++event->waiterCount;
    ScopeGuard guard(LeaveSingleWait, event);
    HRESULT hr = S_OK;
    while (!event->signalled) {
        error = timeoutMs == kWaitInfinite
                    ? pthread_cond_wait(&event->condition, &event->mutex)
                    : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
        if (error != 0) {
            hr = StatusOfError(error);
            break;
        }
    }
    // A set that raced with the time-out still counts: dropping it would lose the
    // signal of an automatic-reset event for every waiter.
    if (event->signalled) {
        hr = S_OK;
        ConsumeIfAutomatic(event);
    }
    guard.Disarm();
    LeaveSingleWait(event);
    return hr;
}

HRESULT SyncEventSet(SyncEvent* event) {
    VQ_RUNTIME_CHECK(event != nullptr);
    const HRESULT hr = LockReadyEvent(event);
    if (FAILED(hr))
        return hr;
    if (!event->signalled) {
        bool taken = false;
        for (MultiWaitEntry* entry = event->head; entry; entry = entry->next) {
            if (OfferSignal(entry) && !event->manualReset) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            event->signalled = 1;
            if (event->waiterCount != 0) {
                if (event->manualReset)
                    pthread_cond_broadcast(&event->condition);
                else
                    pthread_cond_signal(&event->condition);
            }
        }
    }
    UnlockMutex(&event->mutex);
    return S_OK;
}

HRESULT SyncEventReset(SyncEvent* event) {
    VQ_RUNTIME_CHECK(event != nullptr);
    const HRESULT hr = LockReadyEvent(event);
    if (FAILED(hr))
        return hr;
    event->signalled = 0;
    UnlockMutex(&event->mutex);
    return S_OK;
}

void SyncEventClose(SyncEvent* event) {
    if (!event)
        return;
    VQ_RUNTIME_CHECK(event->head == nullptr);
    if (event->conditionInitialised)
        pthread_cond_destroy(&event->condition);
    if (event->mutexInitialised)
        pthread_mutex_destroy(&event->mutex);
    free(event);
}

HRESULT DeadlineFromNow(DWORD milliseconds, struct timespec* deadline) {
    VQ_RUNTIME_CHECK(deadline != nullptr);
    if (!deadline)
        return E_INVALIDARG;
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return StatusOfError(errno);
    const int64_t nanoseconds = static_cast<int64_t>(milliseconds % 1000) * 1000000 +
                                static_cast<int64_t>(now.tv_usec) * 1000;
    deadline->tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) +
                       static_cast<time_t>(nanoseconds / 1000000000);
    deadline->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return S_OK;
}

// ---- Multi-object waits ----

namespace {

// Guard function: tears a MultiWait down on every way out of WaitForObjects.
void TearDownMultiWait(void* argument) {
    MultiWait* wait = static_cast<MultiWait*>(argument);
    if (wait->mutexInitialised && pthread_mutex_lock(&wait->mutex) == 0) {
        if (!wait->satisfied)
            wait->closed = 1;
        UnlockMutex(&wait->mutex);
    }
    for (uint32_t i = 0; i < wait->registered; ++i) {
        MultiWaitEntry* entry = &wait->entries[i];
        // Deregistration must not be skipped: a setter would reach a dead wait.
        // A default mutex fails to lock only when it is broken.
        if (pthread_mutex_lock(&entry->event->mutex) != 0)
            abort();
        UnlinkEntry(entry);
        UnlockMutex(&entry->event->mutex);
    }
    wait->registered = 0;
    free(wait->entries);
    wait->entries = nullptr;
    if (wait->conditionInitialised)
        pthread_cond_destroy(&wait->condition);
    if (wait->mutexInitialised)
        pthread_mutex_destroy(&wait->mutex);
    wait->conditionInitialised = wait->mutexInitialised = 0;
}

void UnlockEntries(MultiWait* wait, uint32_t from, uint32_t to) {
    while (to-- > from)
        UnlockMutex(&wait->entries[to].event->mutex);
}

// Tests the events under their locks (in entry order) and claims them when the
// wait's condition holds. On success the wait's mutex is held on return.
HRESULT TestEvents(MultiWait* wait) {
    uint32_t held = 0; // a wait-all holds the signalled prefix [0, held)
    int found = -1;    // a wait-any holds the found entry
    for (uint32_t i = 0; i < wait->count; ++i) {
        SyncEvent* event = wait->entries[i].event;
        const int error = pthread_mutex_lock(&event->mutex);
        if (error != 0) {
            UnlockEntries(wait, 0, held);
            return StatusOfError(error);
        }
        if (!event->signalled) {
            UnlockMutex(&event->mutex);
            if (wait->waitAll)
                break;
            continue;
        }
        if (wait->waitAll) {
            held = i + 1;
            continue;
        }
        found = static_cast<int>(i);
        break;
    }
    const int error = pthread_mutex_lock(&wait->mutex);
    if (error != 0) {
        if (found >= 0)
            UnlockMutex(&wait->entries[found].event->mutex);
        UnlockEntries(wait, 0, held);
        return StatusOfError(error);
    }
    if (found >= 0) {
        SyncEvent* event = wait->entries[found].event;
        if (!wait->satisfied) {
            ConsumeIfAutomatic(event);
            wait->satisfied = 1;
            wait->index = wait->entries[found].position;
        }
        UnlockMutex(&event->mutex);
    } else if (wait->waitAll && held == wait->count) {
        if (!wait->satisfied) {
            for (uint32_t i = 0; i < wait->count; ++i)
                ConsumeIfAutomatic(wait->entries[i].event);
            wait->satisfied = 1;
            wait->index = 0;
        }
        UnlockEntries(wait, 0, held);
    } else {
        UnlockEntries(wait, 0, held);
    }
    return S_OK;
}

int FailWait(HRESULT status) {
    errno = static_cast<int>(status);
    return kWaitFailed;
}

} // namespace

int WaitForObjects(DWORD count, SyncEvent* const* events, BOOL waitAll, DWORD timeoutMs) {
    VQ_RUNTIME_CHECK(count != 0 && events != nullptr);
    if (count == 0 || !events)
        return FailWait(E_INVALIDARG);
    for (DWORD i = 0; i < count; ++i) {
        if (!events[i])
            return FailWait(E_INVALIDARG);
        if (!EventReady(events[i]))
            return FailWait(E_NOT_INITIALIZED);
    }

    MultiWait wait = {};
    wait.waitAll = waitAll ? 1 : 0;
    wait.count = count;
    int error = pthread_cond_init(&wait.condition, nullptr);
    if (error != 0)
        return FailWait(StatusOfError(error));
    wait.conditionInitialised = 1;
    error = pthread_mutex_init(&wait.mutex, nullptr);
    if (error != 0) {
        TearDownMultiWait(&wait);
        return FailWait(StatusOfError(error));
    }
    wait.mutexInitialised = 1;
    ScopeGuard tearDown(TearDownMultiWait, &wait);

    HRESULT status = S_OK;
    wait.entries = static_cast<MultiWaitEntry*>(calloc(count, sizeof(MultiWaitEntry)));
    if (!wait.entries)
        status = E_OUTOFMEMORY;
    if (SUCCEEDED(status)) {
        for (DWORD i = 0; i < count; ++i) {
            wait.entries[i].event = events[i];
            wait.entries[i].wait = &wait;
            wait.entries[i].position = i;
        }
        qsort(wait.entries, count, sizeof(MultiWaitEntry), [](const void* a, const void* b) {
            const uintptr_t x =
                reinterpret_cast<uintptr_t>(static_cast<const MultiWaitEntry*>(a)->event);
            const uintptr_t y =
                reinterpret_cast<uintptr_t>(static_cast<const MultiWaitEntry*>(b)->event);
            return x < y ? -1 : (x > y ? 1 : 0);
        });
        // A wait-all would take the same lock twice.
        if (wait.waitAll)
            for (DWORD i = 1; i < count; ++i)
                if (wait.entries[i].event == wait.entries[i - 1].event)
                    status = E_INVALIDARG;
    }
    for (DWORD i = 0; SUCCEEDED(status) && i < count; ++i) {
        SyncEvent* event = wait.entries[i].event;
        error = pthread_mutex_lock(&event->mutex);
        if (error != 0) {
            status = StatusOfError(error);
            break;
        }
        LinkEntry(&wait.entries[i]);
        wait.registered = i + 1;
        UnlockMutex(&event->mutex);
    }
    struct timespec deadline = {0, 0};
    if (SUCCEEDED(status) && timeoutMs != kWaitInfinite)
        status = DeadlineFromNow(timeoutMs, &deadline);
    if (SUCCEEDED(status))
        status = TestEvents(&wait);

    int result = kWaitFailed;
    if (SUCCEEDED(status)) {
        // The wait's mutex is held from here on.
        ScopeGuard unlock(UnlockMutex, &wait.mutex);
        for (;;) {
            if (wait.satisfied) {
                result = static_cast<int>(wait.index);
                break;
            }
            if (wait.recheck) {
                wait.recheck = 0;
                unlock.Disarm();
                UnlockMutex(&wait.mutex);
                status = TestEvents(&wait);
                if (FAILED(status))
                    break;
                unlock.Arm();
                continue;
            }
            error = timeoutMs == kWaitInfinite
                        ? pthread_cond_wait(&wait.condition, &wait.mutex)
                        : pthread_cond_timedwait(&wait.condition, &wait.mutex, &deadline);
            if (error != 0 && !wait.satisfied && !wait.recheck) {
                wait.closed = 1;
                status = StatusOfError(error);
                if (status == E_TIMEOUT)
                    result = kWaitTimeout;
                break;
            }
        }
    }
    tearDown.Disarm();
    TearDownMultiWait(&wait);
    if (result == kWaitFailed)
        errno = static_cast<int>(FAILED(status) ? status : E_FAIL);
    return result;
}

// ---- Lock objects ----

CLockerPthreadMutex::CLockerPthreadMutex() {
    pthread_mutexattr_t attributes;
    bool ok = pthread_mutexattr_init(&attributes) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&m_mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (ok)
        m_initialised = 1;
    VQ_RUNTIME_CHECK(ok);
}

CLockerPthreadMutex::~CLockerPthreadMutex() {
    if (m_initialised) {
        const int error = pthread_mutex_destroy(&m_mutex);
        VQ_RUNTIME_CHECK(error == 0);
    }
}

HRESULT CLockerPthreadMutex::Lock() {
    if (!m_initialised)
        return E_INTERNAL;
    const int error = pthread_mutex_lock(&m_mutex);
    switch (error) {
    case 0:
        return S_OK;
    case EINVAL:
        return E_INTERNAL;
    case EDEADLK:
        return E_TIMEOUT;
    default:
        return StatusOfError(error);
    }
}

void CLockerPthreadMutex::Unlock() {
    VQ_RUNTIME_CHECK(m_initialised);
    if (!m_initialised)
        return;
    const int error = pthread_mutex_unlock(&m_mutex);
    VQ_RUNTIME_CHECK(error == 0);
}

// ---- Worker threads ----

/*
 * Shared by a thread object and its thread; freed with the last reference. The
 * object holds one reference (dropped by its destructor or its next Start), the
 * thread one for its whole life, and Start and Stop one each while they wait.
 * The fields below `lock` are guarded by it.
 */
struct CVQThreadControl {
    std::atomic<int> references{1};
    SyncEvent* started = nullptr; // automatic reset: Init has returned
    SyncEvent* done = nullptr;    // automatic reset: Exit has returned (the owner's)
    SyncEvent* stop = nullptr;    // automatic reset: for Run
    SyncEvent* ended = nullptr;   // manual reset: the thread no longer uses the object
    CVQThreadCore* object = nullptr;
    std::atomic<uint32_t> running{0};

    std::mutex lock;
    HRESULT startResult = E_FAIL;
    pthread_t thread{};
    bool threadKnown = false; // `thread` is valid
    bool autoDelete = false;
    bool abandoned = false; // given up by Stop or its object deleted
    bool inExit = false;    // Exit is running
    bool finished = false;  // past Exit

    void AddRef() { references.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        SyncEventClose(started);
        SyncEventClose(done);
        SyncEventClose(stop);
        SyncEventClose(ended);
        delete this;
    }
    bool Abandoned() {
        std::lock_guard<std::mutex> hold(lock);
        return abandoned;
    }
    bool IsCurrentThread() {
        std::lock_guard<std::mutex> hold(lock);
        return threadKnown && pthread_equal(thread, pthread_self());
    }
};

namespace {

// A counted reference held for one scope (also across a cancellation).
class ControlRef {
public:
    explicit ControlRef(CVQThreadControl* control) : m_control(control) {
        if (m_control)
            m_control->AddRef();
    }
    ~ControlRef() {
        if (m_control)
            m_control->Release();
    }
    ControlRef(const ControlRef&) = delete;
    ControlRef& operator=(const ControlRef&) = delete;
    CVQThreadControl* operator->() const { return m_control; }
    CVQThreadControl* get() const { return m_control; }

private:
    CVQThreadControl* m_control;
};

// The control block of the run that executes on this thread.
thread_local CVQThreadControl* t_currentControl = nullptr;

// The handlers that let a cancellation through bind a reference to the
// cancellation's unwind object, which has no C++ object behind it; the
// undefined-behaviour checker would report that binding.
#define VQ_CATCHES_CANCELLATION __attribute__((no_sanitize("undefined")))

// Runs one step of T; an exception other than a cancellation becomes a status.
template <class F> VQ_CATCHES_CANCELLATION HRESULT CallStep(F step) {
    try {
        return step();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Waits (not consuming anything) until the thread no longer uses the object,
// and gives it up when it does not end in time. A thread already inside Exit is
// waited for to the end: Exit works on the object, which the caller may delete
// next. The running flag is cleared in every case.
void AwaitThreadEnd(CVQThreadControl* control, DWORD timeoutMs, bool mayAbandon) {
    (void)SyncEventWait(control->ended, timeoutMs);
    bool inExit;
    {
        std::lock_guard<std::mutex> hold(control->lock);
        inExit = control->inExit && mayAbandon;
        if (!control->finished && mayAbandon && !inExit)
            control->abandoned = true;
    }
    if (inExit)
        (void)SyncEventWait(control->ended, kWaitInfinite);
    control->running.store(0);
}

} // namespace

// The thread's side of a run.
class CVQThreadBody {
public:
    explicit CVQThreadBody(CVQThreadControl* control)
        : m_control(control), m_object(control->object) {}

    // Init, the handshake and Run; a cancellation leaves through here.
    void Execute() {
        {
            std::lock_guard<std::mutex> hold(m_control->lock);
            m_control->thread = pthread_self();
            m_control->threadKnown = true;
        }
        t_currentControl = m_control;
        const HRESULT hr = CallStep([this] { return m_object->Init(); });
        {
            std::lock_guard<std::mutex> hold(m_control->lock);
            m_control->startResult = hr;
        }
        m_startReported = true;
        const HRESULT hrSet = SyncEventSet(m_control->started);
        if (SUCCEEDED(hr) && SUCCEEDED(hrSet) && !m_control->Abandoned())
            (void)CallStep([this] { return m_object->Run(); });
    }

    // Exit, the done event and the deletion; runs on every way out of Execute.
    VQ_CATCHES_CANCELLATION void Finish() {
        int previous;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
        if (!m_startReported) {
            {
                std::lock_guard<std::mutex> hold(m_control->lock);
                m_control->startResult = E_CANCEL;
            }
            (void)SyncEventSet(m_control->started);
        }
        bool callExit;
        {
            std::lock_guard<std::mutex> hold(m_control->lock);
            callExit = !m_control->abandoned;
            m_control->inExit = callExit;
        }
        if (callExit) {
            try {
                m_object->Exit();
            } catch (abi::__forced_unwind&) {
                throw; // cannot happen: cancellation is disabled
            } catch (...) {
            }
        }
        (void)SyncEventSet(m_control->done);
        bool deleteObject;
        {
            std::lock_guard<std::mutex> hold(m_control->lock);
            m_control->running.store(0);
            m_control->inExit = false;
            m_control->finished = true;
            deleteObject = m_control->autoDelete && !m_control->abandoned;
        }
        t_currentControl = nullptr;
        if (deleteObject)
            delete m_object;
        (void)SyncEventSet(m_control->ended);
        m_control->Release();
    }

    VQ_CATCHES_CANCELLATION static void* Entry(void* argument) {
        CVQThreadBody body(static_cast<CVQThreadControl*>(argument));
        body.m_control->running.store(1);
        try {
            body.Execute();
        } catch (abi::__forced_unwind&) {
            body.Finish();
            throw;
        }
        body.Finish();
        return nullptr;
    }

private:
    CVQThreadControl* m_control;
    CVQThreadCore* m_object;
    bool m_startReported = false;
};

CVQThreadCore::~CVQThreadCore() {
    ReplaceControl(nullptr);
}

void CVQThreadCore::ReplaceControl(CVQThreadControl* control) {
    CVQThreadControl* old = m_control;
    m_control = control;
    if (!old)
        return;
    {
        // A thread still on the old run must not call into this object again.
        std::lock_guard<std::mutex> hold(old->lock);
        if (!old->finished)
            old->abandoned = true;
    }
    old->Release();
}

CVQThreadControl* CVQThreadCore::CurrentControl() const {
    // On its own thread a run sees its own block, even when the owner has
    // given it up and started another run meanwhile.
    CVQThreadControl* current = t_currentControl;
    if (current && current->object == this)
        return current;
    return m_control;
}

HRESULT CVQThreadCore::CreateEvents() {
    if (IsRunning()) {
        VQ_RUNTIME_CHECK(false);
        return E_ALREADY_INITIALIZED;
    }
    CVQThreadControl* control = new (std::nothrow) CVQThreadControl;
    if (!control)
        return E_OUTOFMEMORY;
    ReplaceControl(control);
    HRESULT hr = SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &control->done);
    if (SUCCEEDED(hr))
        hr = SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &control->stop);
    return hr;
}

HRESULT CVQThreadCore::Start(BOOL autoDelete) {
    if (IsRunning()) {
        VQ_RUNTIME_CHECK(false);
        return E_ALREADY_INITIALIZED;
    }
    CVQThreadControl* control = new (std::nothrow) CVQThreadControl;
    if (!control)
        return E_OUTOFMEMORY;
    ReplaceControl(control);
    HRESULT hr = SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &control->done);
    if (SUCCEEDED(hr))
        hr = SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &control->stop);
    if (SUCCEEDED(hr))
        hr = SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &control->started);
    if (SUCCEEDED(hr))
        hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &control->ended);
    if (FAILED(hr))
        return hr;
    control->object = this;
    control->autoDelete = autoDelete != 0;

    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0)
        return StatusOfError(error);
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // From here on, with autoDelete, the thread may delete this object at any
    // time: only `control` and locals are used.
    ControlRef handshake(control);
    if (error == 0) {
        control->AddRef(); // the thread's
        pthread_t thread;
        error = pthread_create(&thread, &attributes, &CVQThreadBody::Entry, control);
        if (error != 0)
            control->Release();
    }
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return StatusOfError(error);

    hr = SyncEventWait(control->started, kWaitInfinite);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> hold(control->lock);
        hr = control->startResult;
    }
    if (SUCCEEDED(hr))
        return hr;
    if (!autoDelete) {
        {
            std::lock_guard<std::mutex> hold(control->lock);
            // Exit runs with cancellation disabled, so a late cancel cannot cut it.
            if (!control->finished && control->threadKnown)
                (void)pthread_cancel(control->thread);
        }
        AwaitThreadEnd(handshake.get(), 5000, true);
    }
    return hr;
}

void CVQThreadCore::Stop(DWORD timeoutMs, BOOL force) {
    CVQThreadControl* current = CurrentControl();
    if (!current)
        return;
    ControlRef control(current);
    const bool self = control->IsCurrentThread();
    bool autoDelete;
    {
        std::lock_guard<std::mutex> hold(control->lock);
        autoDelete = control->autoDelete;
    }
    VQ_RUNTIME_CHECK(!autoDelete || self);
    if (!control->running.load())
        return;
    if (force) {
        std::lock_guard<std::mutex> hold(control->lock);
        // The thread cannot have left while `finished` is clear under the lock,
        // so its id is still valid.
        if (!control->finished && control->threadKnown)
            (void)StatusOfError(pthread_cancel(control->thread));
    }
    // A thread that stops itself is not given up: it is the one using the object.
    AwaitThreadEnd(current, timeoutMs, !self);
}

BOOL CVQThreadCore::IsRunning() const {
    const CVQThreadControl* control = CurrentControl();
    return control && control->running.load() ? TRUE : FALSE;
}

SyncEvent* CVQThreadCore::DoneEvent() const {
    const CVQThreadControl* control = CurrentControl();
    return control ? control->done : nullptr;
}

SyncEvent* CVQThreadCore::StopEvent() const {
    const CVQThreadControl* control = CurrentControl();
    return control ? control->stop : nullptr;
}

HRESULT CVQThreadCore::Run() {
    SyncEvent* stop = StopEvent();
    HRESULT hr;
    do
        hr = SyncEventWait(stop, kWaitInfinite);
    while (SUCCEEDED(hr));
    return hr;
}

bool CVQThreadCore::DeleteWhenThreadEnds() {
    CVQThreadControl* control = m_control;
    if (!control)
        return false;
    std::lock_guard<std::mutex> hold(control->lock);
    if (control->finished || !control->threadKnown)
        return false;
    control->autoDelete = true;
    control->abandoned = false;
    return true;
}

// ---- Timers ----

CVQTimer::CVQTimer() = default;

CVQTimer::~CVQTimer() {
    (void)Cancel();
    if (m_conditionInitialised)
        pthread_cond_destroy(&m_condition);
    if (m_mutexInitialised)
        pthread_mutex_destroy(&m_mutex);
    SyncEventClose(m_signal);
}

HRESULT CVQTimer::Create() {
    int error = pthread_cond_init(&m_condition, nullptr);
    if (error != 0)
        return StatusOfError(error);
    m_conditionInitialised = 1;
    error = pthread_mutex_init(&m_mutex, nullptr);
    if (error != 0)
        return StatusOfError(error);
    m_mutexInitialised = 1;
    return SyncEventCreate(nullptr, FALSE, FALSE, nullptr, &m_signal);
}

HRESULT CVQTimer::Arm(int64_t dueTime) {
    if (!m_mutexInitialised || !m_signal)
        return E_NOT_INITIALIZED;
    HRESULT hr = Cancel();
    if (FAILED(hr))
        return hr;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return StatusOfError(errno);
    // Negated as unsigned, so that the most negative count does not overflow.
    const uint64_t relative = 0 - static_cast<uint64_t>(dueTime);
    struct timespec due;
    const int64_t nanoseconds =
        static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(relative % 10000000) * 100;
    due.tv_sec = now.tv_sec + static_cast<time_t>(relative / 10000000) +
                 static_cast<time_t>(nanoseconds / 1000000000);
    due.tv_nsec = static_cast<long>(nanoseconds % 1000000000);

    const int error = pthread_mutex_lock(&m_mutex);
    if (error != 0)
        return StatusOfError(error);
    m_due = due;
    m_armedGeneration = ++m_generation;
    UnlockMutex(&m_mutex);
    hr = SyncEventReset(m_signal);
    if (FAILED(hr))
        return hr;
    hr = Start(FALSE);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQTimer::Cancel() {
    if (!m_mutexInitialised)
        return E_NOT_INITIALIZED;
    const int error = pthread_mutex_lock(&m_mutex);
    if (error != 0)
        return StatusOfError(error);
    ++m_generation;
    if (m_conditionInitialised)
        pthread_cond_broadcast(&m_condition);
    UnlockMutex(&m_mutex);
    if (IsRunning())
        Stop(5000, FALSE);
    return S_OK;
}

void CVQTimer::Close() {
    (void)Cancel();
    if (!DeleteWhenThreadEnds())
        delete this;
}

HRESULT CVQTimer::Run() {
    int error = pthread_mutex_lock(&m_mutex);
    if (error != 0)
        return StatusOfError(error);
    ScopeGuard unlock(UnlockMutex, &m_mutex);
    // Only the arm that started this run may fire it; any cancel or re-arm since
    // then ends it. Other wake-ups are spurious and the wait goes on.
    const uint64_t generation = m_armedGeneration;
    while (m_generation == generation) {
        error = pthread_cond_timedwait(&m_condition, &m_mutex, &m_due);
        if (m_generation != generation)
            break;
        if (error == ETIMEDOUT) {
            (void)SyncEventSet(m_signal);
            break;
        }
        if (error != 0)
            break;
    }
    unlock.Disarm();
    UnlockMutex(&m_mutex);
    return S_OK;
}

HRESULT CreateTimerObject(const void* attributes, BOOL manualReset, const WCHAR* name,
                          CVQTimer** timer) {
    VQ_RUNTIME_CHECK(timer != nullptr);
    if (!timer)
        return E_INVALIDARG;
    *timer = nullptr;
    if (attributes || name || manualReset)
        return E_NOTIMPL;
    CVQTimer* created = new (std::nothrow) CVQTimer;
    if (!created)
        return E_OUTOFMEMORY;
    const HRESULT hr = created->Create();
    if (FAILED(hr)) {
        delete created;
        return hr;
    }
    *timer = created;
    return S_OK;
}

HRESULT SetTimerObject(CVQTimer* timer, const int64_t* dueTime, int32_t periodMs,
                       TimerCompletionRoutine routine, void* routineArgument, BOOL resume) {
    VQ_RUNTIME_CHECK(timer != nullptr && dueTime != nullptr);
    if (!timer || !dueTime)
        return E_INVALIDARG;
    if (*dueTime >= 0 || periodMs != 0 || routine || routineArgument || resume)
        return E_NOTIMPL;
    return timer->Arm(*dueTime);
}

HRESULT CancelTimerObject(CVQTimer* timer) {
    VQ_RUNTIME_CHECK(timer != nullptr);
    if (!timer)
        return E_INVALIDARG;
    return timer->Cancel();
}

HRESULT GetTimerHandle(CVQTimer* timer, SyncEvent** event) {
    VQ_RUNTIME_CHECK(timer != nullptr && event != nullptr);
    if (!timer || !event)
        return E_INVALIDARG;
    *event = timer->Handle();
    return S_OK;
}

void CloseTimerObject(CVQTimer* timer) {
    if (timer)
        timer->Close();
}

// ---- Thread-local storage ----

HRESULT TlsKeyCreate(pthread_key_t* key) {
    VQ_RUNTIME_CHECK(key != nullptr);
    if (!key)
        return E_INVALIDARG;
    const int error = pthread_key_create(key, nullptr);
    return error == 0 ? S_OK : StatusOfError(error);
}

HRESULT TlsKeyDelete(pthread_key_t key) {
    const int error = pthread_key_delete(key);
    return error == 0 ? S_OK : StatusOfError(error);
}

void* TlsGetValue(pthread_key_t key) {
    return pthread_getspecific(key);
}

HRESULT TlsSetValue(pthread_key_t key, const void* value) {
    const int error = pthread_setspecific(key, value);
    return error == 0 ? S_OK : StatusOfError(error);
}
