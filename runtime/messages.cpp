// Message queues, the registry of thread dispatchers and their windows, window
// timers, and message loops.
#include "runtime/messages.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "runtime/checks.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// The status a failed wait or get left in errno.
HRESULT ErrnoFailure() {
    const HRESULT hr = static_cast<HRESULT>(errno);
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CallWindowProcedure(const QueuedMessage& message, int32_t* result);

// ---- Queue records ----

struct PostedNode {
    QueuedMessage message;
    PostedNode* next;
};

/*
 * One send. It sits in the queue's sent list until the owner thread takes it,
 * and the sender learns the answer through its own event, so concurrent senders
 * never share a reply. Whoever is last with the record frees it: the sender once
 * it has the answer or has withdrawn a record still queued; the owner thread
 * when the sender gave up while the procedure was running (`abandoned`). Every
 * field but `message` is guarded by the queue's lock.
 */
struct SentNode {
    QueuedMessage message;
    SentNode* previous;
    SentNode* next;
    SyncEvent* done; // manual reset: the answer is there
    HRESULT status;
    int32_t result;
    bool queued;
    bool answered;
    bool abandoned;
};

void FreeSentNode(SentNode* node) {
    SyncEventClose(node->done);
    free(node);
}

class MessageQueue : public virtual CVQInternalComRootTpl<MessageQueue>,
                     public virtual iVQMessageQueue {
public:
    MessageQueue() : m_owner(pthread_self()) {}
    ~MessageQueue() override;

    VQ_INTERFACE_MAP_BEGIN(iVQMessageQueue)
    VQ_INTERFACE_ENTRY(iVQMessageQueue)
    VQ_INTERFACE_MAP_END()

    VQ_COM_ROOT_IUNKNOWN(MessageQueue)

    HRESULT Init() override;
    HRESULT GetMessage(uint32_t lowest, uint32_t highest, uint32_t remove, BOOL wait,
                       QueuedMessage* out) override;
    HRESULT PostMessage(const QueuedMessage* message) override;
    HRESULT SendMessage(const QueuedMessage* message, DWORD timeoutMs, int32_t* result) override;
    HRESULT GetWakeEvent(SyncEvent** event) override;

    // Set before the queue is published to other threads.
    void SetOwner(pthread_t owner) { m_owner = owner; }
    // Answers every send still queued with the status (its thread is gone).
    void AnswerPendingSends(HRESULT status);
    // Drops the posted messages of a window that is gone and answers its sends
    // E_INVALIDARG, so that none reaches a later window at the same address.
    void DropWindowMessages(HWND window);

private:
    struct SendInProgress {
        MessageQueue* queue;
        SentNode* node;
    };

    bool Initialised() const { return m_sentPending && m_posted && m_wake; }
    bool OnOwnerThread() const { return pthread_equal(m_owner, pthread_self()) != 0; }
    void ProcessSentMessages();
    // The rest run under m_lock.
    HRESULT TakePosted(uint32_t lowest, uint32_t highest, uint32_t remove, QueuedMessage* out);
    void UpdateWake();
    void AppendSent(SentNode* node);
    void UnlinkSent(SentNode* node);
    void Answer(SentNode* node, HRESULT status, int32_t result);
    // The sender's side once its wait ended with `waited`.
    HRESULT CollectAnswer(SentNode* node, HRESULT waited, int32_t* result);
    static void AbandonOnUnwind(void* argument);
    static void AnswerOnUnwind(void* argument);

    CLockerMutex m_lock;
    PostedNode* m_postedHead = nullptr;
    PostedNode* m_postedTail = nullptr;
    SentNode* m_sentHead = nullptr;
    SentNode* m_sentTail = nullptr;
    SyncEvent* m_sentPending = nullptr; // manual reset: set by every send
    SyncEvent* m_posted = nullptr;      // manual reset: set by every post
    // Manual reset, level-triggered: signalled exactly while a posted or sent
    // message is queued, so a wait that includes it never misses one. Sends set
    // it too, so that a thread waiting in its message loop answers them.
    SyncEvent* m_wake = nullptr;
    pthread_t m_owner;
};

MessageQueue::~MessageQueue() {
    while (m_postedHead) {
        PostedNode* next = m_postedHead->next;
        free(m_postedHead);
        m_postedHead = next;
    }
    // Senders hold references while they wait, so no one waits for these.
    while (m_sentHead) {
        SentNode* node = m_sentHead;
        UnlinkSent(node);
        FreeSentNode(node);
    }
    SyncEventClose(m_sentPending);
    SyncEventClose(m_posted);
    SyncEventClose(m_wake);
}

HRESULT MessageQueue::Init() {
    HRESULT hr = S_OK;
    if (!m_sentPending)
        hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &m_sentPending);
    if (SUCCEEDED(hr) && !m_posted)
        hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &m_posted);
    if (SUCCEEDED(hr) && !m_wake)
        hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &m_wake);
    return hr;
}

void MessageQueue::UpdateWake() {
    (void)(m_postedHead || m_sentHead ? SyncEventSet(m_wake) : SyncEventReset(m_wake));
}

void MessageQueue::AppendSent(SentNode* node) {
    node->previous = m_sentTail;
    node->next = nullptr;
    if (m_sentTail)
        m_sentTail->next = node;
    else
        m_sentHead = node;
    m_sentTail = node;
    node->queued = true;
}

void MessageQueue::UnlinkSent(SentNode* node) {
    if (node->previous)
        node->previous->next = node->next;
    else
        m_sentHead = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        m_sentTail = node->previous;
    node->previous = node->next = nullptr;
    node->queued = false;
}

void MessageQueue::Answer(SentNode* node, HRESULT status, int32_t result) {
    if (node->abandoned) {
        FreeSentNode(node);
        return;
    }
    node->status = status;
    node->result = result;
    node->answered = true;
    (void)SyncEventSet(node->done);
}

void MessageQueue::AnswerOnUnwind(void* argument) {
    SendInProgress* send = static_cast<SendInProgress*>(argument);
    CLockerScope hold(send->queue->m_lock);
    send->queue->Answer(send->node, E_CANCEL, 0);
}

// Runs the procedures without the queue's lock, so that they (and the window
// timers) can post to this queue meanwhile.
void MessageQueue::ProcessSentMessages() {
    for (;;) {
        SendInProgress send = {this, nullptr};
        {
            CLockerScope hold(m_lock);
            if (FAILED(hold.Status()))
                return;
            send.node = m_sentHead;
            if (!send.node)
                return;
            UnlinkSent(send.node);
            UpdateWake();
        }
        // A window destroyed since the send is answered E_INVALIDARG and the
        // queue goes on with the next message.
        ScopeGuard cancelled(AnswerOnUnwind, &send); // the thread may be cancelled inside
        int32_t result = 0;
        const HRESULT status = CallWindowProcedure(send.node->message, &result);
        cancelled.Disarm();
        CLockerScope hold(m_lock);
        Answer(send.node, status, result);
    }
}

HRESULT MessageQueue::TakePosted(uint32_t lowest, uint32_t highest, uint32_t remove,
                                 QueuedMessage* out) {
    const bool any = lowest == 0 && highest == 0;
    PostedNode* previous = nullptr;
    for (PostedNode* node = m_postedHead; node; previous = node, node = node->next) {
        const uint32_t number = node->message.uMsg;
        if (!any && (number < lowest || number > highest))
            continue;
        if (out)
            *out = node->message;
        if (remove == 1) {
            if (previous)
                previous->next = node->next;
            else
                m_postedHead = node->next;
            if (m_postedTail == node)
                m_postedTail = previous;
            free(node);
            UpdateWake();
        }
        return S_OK;
    }
    return E_NOTFOUND;
}

HRESULT MessageQueue::GetMessage(uint32_t lowest, uint32_t highest, uint32_t remove, BOOL wait,
                                 QueuedMessage* out) {
    if (!Initialised())
        return E_NOT_INITIALIZED;
    // Procedures run on their window's thread only: another thread looking into
    // this queue takes posted messages but leaves the sent ones to the owner.
    const bool owner = OnOwnerThread();
    for (;;) {
        if (owner)
            ProcessSentMessages();
        {
            CLockerScope hold(m_lock);
            if (FAILED(hold.Status()))
                return hold.Status();
            const HRESULT hr = TakePosted(lowest, highest, remove, out);
            if (hr != E_NOTFOUND || !wait)
                return hr;
        }
        // A post or send after the look above has set its event already, so the
        // wait returns at once; the reset below comes before the next look.
        SyncEvent* events[2] = {m_posted, m_sentPending};
        const DWORD count = owner ? 2 : 1;
        const int index = WaitForObjects(count, events, FALSE, kWaitInfinite);
        if (index == kWaitFailed)
            return ErrnoFailure();
        if (index < 0 || static_cast<DWORD>(index) >= count)
            return E_FAIL;
        const HRESULT hr = SyncEventReset(events[index]);
        if (FAILED(hr))
            return hr;
    }
}

HRESULT MessageQueue::PostMessage(const QueuedMessage* message) {
    VQ_RUNTIME_CHECK(message != nullptr);
    if (!message)
        return E_INVALIDARG;
    if (!Initialised())
        return E_NOT_INITIALIZED;
    PostedNode* node = static_cast<PostedNode*>(malloc(sizeof(PostedNode)));
    if (!node)
        return E_OUTOFMEMORY;
    node->message = *message;
    node->next = nullptr;
    CLockerScope hold(m_lock);
    if (FAILED(hold.Status())) {
        free(node);
        return hold.Status();
    }
    if (m_postedTail)
        m_postedTail->next = node;
    else
        m_postedHead = node;
    m_postedTail = node;
    (void)SyncEventSet(m_posted);
    UpdateWake();
    return S_OK;
}

HRESULT MessageQueue::CollectAnswer(SentNode* node, HRESULT waited, int32_t* result) {
    CLockerScope hold(m_lock);
    if (node->answered) {
        const HRESULT status = node->status;
        if (SUCCEEDED(status) && result)
            *result = node->result;
        FreeSentNode(node);
        return status;
    }
    if (node->queued) {
        // Not taken yet: withdrawn, so the caller's failure stays true.
        UnlinkSent(node);
        UpdateWake();
        FreeSentNode(node);
    } else {
        node->abandoned = true; // the owner thread frees it after the procedure
    }
    return FAILED(waited) ? waited : E_FAIL;
}

void MessageQueue::AbandonOnUnwind(void* argument) {
    SendInProgress* send = static_cast<SendInProgress*>(argument);
    (void)send->queue->CollectAnswer(send->node, E_CANCEL, nullptr);
}

HRESULT MessageQueue::SendMessage(const QueuedMessage* message, DWORD timeoutMs, int32_t* result) {
    VQ_RUNTIME_CHECK(message != nullptr);
    if (!message)
        return E_INVALIDARG;
    if (!Initialised())
        return E_NOT_INITIALIZED;
    if (OnOwnerThread()) {
        // Only this thread could answer: waiting would always end in a time-out.
        int32_t answer = 0;
        const HRESULT hr = CallWindowProcedure(*message, &answer);
        if (SUCCEEDED(hr) && result)
            *result = answer;
        return hr;
    }
    SentNode* node = static_cast<SentNode*>(calloc(1, sizeof(SentNode)));
    if (!node)
        return E_OUTOFMEMORY;
    HRESULT hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &node->done);
    if (FAILED(hr)) {
        free(node);
        return hr;
    }
    node->message = *message;
    {
        CLockerScope hold(m_lock);
        if (FAILED(hold.Status())) {
            FreeSentNode(node);
            return hold.Status();
        }
        AppendSent(node);
        (void)SyncEventSet(m_sentPending);
        UpdateWake();
    }
    SendInProgress send = {this, node};
    ScopeGuard cancelled(AbandonOnUnwind, &send);
    const HRESULT waited = SyncEventWait(node->done, timeoutMs);
    cancelled.Disarm();
    return CollectAnswer(node, waited, result);
}

HRESULT MessageQueue::GetWakeEvent(SyncEvent** event) {
    VQ_RUNTIME_CHECK(event != nullptr);
    if (!event)
        return E_INVALIDARG;
    if (!Initialised())
        return E_NOT_INITIALIZED;
    *event = m_wake;
    return S_OK;
}

void MessageQueue::AnswerPendingSends(HRESULT status) {
    CLockerScope hold(m_lock);
    while (m_sentHead) {
        SentNode* node = m_sentHead;
        UnlinkSent(node);
        Answer(node, status, 0);
    }
    if (Initialised())
        UpdateWake();
}

void MessageQueue::DropWindowMessages(HWND window) {
    CLockerScope hold(m_lock);
    PostedNode* previous = nullptr;
    for (PostedNode* node = m_postedHead; node;) {
        PostedNode* next = node->next;
        if (node->message.hWnd == window) {
            if (previous)
                previous->next = next;
            else
                m_postedHead = next;
            if (m_postedTail == node)
                m_postedTail = previous;
            free(node);
        } else {
            previous = node;
        }
        node = next;
    }
    for (SentNode* node = m_sentHead; node;) {
        SentNode* next = node->next;
        if (node->message.hWnd == window) {
            UnlinkSent(node);
            Answer(node, E_INVALIDARG, 0);
        }
        node = next;
    }
    if (Initialised())
        UpdateWake();
}

// ---- Window timers ----

// Posts the timer message to its window once per period until stopped. Every
// start gets fresh events (CVQThreadCore), so a restart is never cut short by a
// stop signal left over from the previous run.
class CWndTimer : public CVQThreadTpl<CWndTimer> {
public:
    CWndTimer(HWND window, uint32_t id) : m_window(window), m_id(id) {}

    // Stops a running thread and starts a new run with the period.
    HRESULT Restart(uint32_t periodMs) {
        StopTicking();
        m_period.store(periodMs);
        return Start(FALSE);
    }
    // Stops the thread and deletes the timer, or leaves the deletion to a thread
    // that overstays the stop.
    static void Dispose(CWndTimer* timer) {
        timer->StopTicking();
        if (!timer->DeleteWhenThreadEnds())
            delete timer;
    }

protected:
    HRESULT Run() override {
        SyncEvent* stop = StopEvent(); // this run's own
        const uint32_t period = m_period.load();
        for (;;) {
            if (SyncEventWait(stop, period) != E_TIMEOUT)
                return S_OK; // stopped, or the event broke
            if (FAILED(PostWindowMessage(m_window, kMessageTimer, m_id, 0)))
                return S_OK;
        }
    }

private:
    void StopTicking() {
        if (!IsRunning())
            return;
        SyncEvent* stop = StopEvent();
        if (stop)
            (void)SyncEventSet(stop);
        Stop(5000, FALSE);
    }

    const HWND m_window;
    const uint32_t m_id;
    // Atomic: a run that a stop gave up on may still be starting when a restart
    // stores the next period.
    std::atomic<uint32_t> m_period{0};
};

} // namespace

// ---- Windows and dispatchers ----

/*
 * A window record is reference-counted: its registration holds one reference and
 * every operation that reaches the window through its handle holds one while it
 * works, so DestroyMessageWindow on one thread cannot free the record under a
 * procedure call or a timer change on another. `lock` guards every field below it.
 */
struct MessageWindow {
    std::atomic<uint32_t> references{1};
    MessageWindowProc procedure = nullptr;
    CLockerMutex lock;
    uintptr_t userData = 0;
    std::map<uint32_t, CWndTimer*> timers;
    bool destroyed = false; // unregistered; no new timers
};

// `lock` guards the window list and the Qt delivery object; the record itself is
// reached under the registry's lock (or by its own thread).
struct ThreadDispatcher {
    pthread_t thread;
    std::atomic<uint32_t> kind{eDispatchUnknown};
    MessageQueue* queue = nullptr;
    CLockerMutex lock;
    std::vector<MessageWindow*> windows; // in creation order
    void* qtDelivery = nullptr;
    const QtMessageDelivery* qtOperations = nullptr; // those that made qtDelivery
};

namespace {

// Lock order: the registry, then a dispatcher. A window's lock is taken alone, a
// queue's lock alone.
struct Registry {
    CLockerMutex lock;
    std::map<pthread_t, ThreadDispatcher*> dispatchers;
};

// Never destroyed: timer threads and ending threads may still use it while the
// process exits.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<const QtMessageDelivery*> g_qtDelivery{nullptr};

void DeleteWindow(MessageWindow* window) {
    for (auto& timer : window->timers)
        CWndTimer::Dispose(timer.second);
    delete window;
}

void ReleaseWindow(MessageWindow* window) {
    if (window->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        DeleteWindow(window);
}

// The dispatcher that lists the window; the caller holds the registry's lock.
// Handles are only compared, never followed, so a stale one is harmless.
ThreadDispatcher* FindOwnerLocked(HWND window) {
    if (!window)
        return nullptr;
    for (auto& entry : TheRegistry().dispatchers) {
        ThreadDispatcher* dispatcher = entry.second;
        CLockerScope hold(dispatcher->lock);
        if (FAILED(hold.Status()))
            continue;
        for (MessageWindow* listed : dispatcher->windows)
            if (listed == window)
                return dispatcher;
    }
    return nullptr;
}

// A counted reference to a registered window, for one scope.
class WindowRef {
public:
    WindowRef() = default;
    ~WindowRef() {
        if (m_window)
            ReleaseWindow(m_window);
    }
    WindowRef(const WindowRef&) = delete;
    WindowRef& operator=(const WindowRef&) = delete;

    // E_INVALIDARG for a window that no dispatcher lists.
    HRESULT Acquire(HWND window) {
        Registry& registry = TheRegistry();
        CLockerScope hold(registry.lock);
        if (FAILED(hold.Status()))
            return hold.Status();
        if (!FindOwnerLocked(window))
            return E_INVALIDARG;
        window->references.fetch_add(1, std::memory_order_relaxed);
        m_window = window;
        return S_OK;
    }
    MessageWindow* operator->() const { return m_window; }

private:
    MessageWindow* m_window = nullptr;
};

HRESULT CallWindowProcedure(const QueuedMessage& message, int32_t* result) {
    WindowRef window;
    HRESULT hr = window.Acquire(message.hWnd);
    if (FAILED(hr))
        return hr;
    MessageWindowProc procedure;
    {
        CLockerScope hold(window->lock);
        if (FAILED(hold.Status()))
            return hold.Status();
        procedure = window->procedure;
    }
    *result = procedure(message.hWnd, message.uMsg, message.wParam, message.lParam);
    return S_OK;
}

// Removes the dispatcher of a thread that ends, unless windows of it are left
// (their handles stay valid). A later thread with the same id then gets a fresh
// queue instead of the old thread's messages.
void OnThreadEnd(void* value) {
    ThreadDispatcher* dispatcher = static_cast<ThreadDispatcher*>(value);
    Registry& registry = TheRegistry();
    {
        CLockerScope hold(registry.lock);
        if (FAILED(hold.Status()))
            return;
        auto found = registry.dispatchers.find(dispatcher->thread);
        if (found == registry.dispatchers.end() || found->second != dispatcher)
            return;
        CLockerScope holdDispatcher(dispatcher->lock);
        if (FAILED(holdDispatcher.Status()) || !dispatcher->windows.empty())
            return;
        registry.dispatchers.erase(found);
    }
    dispatcher->queue->AnswerPendingSends(E_INVALIDARG);
    dispatcher->queue->Release();
    delete dispatcher;
}

pthread_key_t g_threadEndKey;
bool g_threadEndKeyCreated = false;

void CreateThreadEndKey() {
    g_threadEndKeyCreated = pthread_key_create(&g_threadEndKey, OnThreadEnd) == 0;
}

void WatchThreadEnd(ThreadDispatcher* dispatcher) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, CreateThreadEndKey);
    if (g_threadEndKeyCreated)
        (void)pthread_setspecific(g_threadEndKey, dispatcher);
}

// Whether the dispatcher's windows are served through Qt, and by which object;
// the caller holds the registry's lock. A dispatcher without a delivery object
// (no Qt layer registered) always uses its queue.
bool QtTarget(ThreadDispatcher* dispatcher, void** object, const QtMessageDelivery** operations) {
    CLockerScope hold(dispatcher->lock);
    if (FAILED(hold.Status()))
        return false;
    *object = dispatcher->qtDelivery;
    *operations = dispatcher->qtOperations;
    if (!*object || !*operations)
        return false;
    const uint32_t kind = dispatcher->kind.load();
    switch (kind) {
    case eDispatchQt:
        return true;
    case eDispatchML:
        return false;
    default:
        VQ_RUNTIME_CHECK(kind == eDispatchUnknown);
        return (*operations)->hasEventDispatcher(*object) != 0;
    }
}

// Runs work(window) with the window held and its lock taken.
template <typename Work> HRESULT WithLockedWindow(HWND window, Work work) {
    WindowRef ref;
    const HRESULT hr = ref.Acquire(window);
    if (FAILED(hr))
        return hr;
    CLockerScope hold(ref->lock);
    if (FAILED(hold.Status()))
        return hold.Status();
    return work(ref);
}

} // namespace

HRESULT GetThreadDispatcher(pthread_t thread, ThreadDispatcher** dispatcher) {
    VQ_RUNTIME_CHECK(dispatcher != nullptr);
    if (!dispatcher)
        return E_INVALIDARG;
    *dispatcher = nullptr;
    Registry& registry = TheRegistry();
    CLockerScope hold(registry.lock);
    if (FAILED(hold.Status()))
        return hold.Status();
    auto found = registry.dispatchers.find(thread);
    if (found != registry.dispatchers.end()) {
        *dispatcher = found->second;
        return S_OK;
    }
    ThreadDispatcher* created = new (std::nothrow) ThreadDispatcher;
    if (!created)
        return E_OUTOFMEMORY;
    created->thread = thread;
    MessageQueue* queue = new (std::nothrow) MessageQueue;
    if (!queue) {
        delete created;
        return E_OUTOFMEMORY;
    }
    queue->AddRef();
    queue->SetOwner(thread);
    HRESULT hr = queue->Init();
    if (SUCCEEDED(hr)) {
        created->queue = queue;
        try {
            registry.dispatchers.emplace(thread, created);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        queue->Release();
        delete created;
        return hr;
    }
    if (pthread_equal(thread, pthread_self()))
        WatchThreadEnd(created);
    *dispatcher = created;
    return S_OK;
}

HRESULT SetThreadDispatchKind(BOOL qt) {
    ThreadDispatcher* dispatcher = nullptr;
    const HRESULT hr = GetThreadDispatcher(pthread_self(), &dispatcher);
    if (FAILED(hr))
        return hr;
    dispatcher->kind.store(qt ? eDispatchQt : eDispatchML);
    return S_OK;
}

const char* DispatchKindName(uint32_t kind) {
    switch (kind) {
    case eDispatchUnknown:
        return "eDispatchUnknown";
    case eDispatchQt:
        return "eDispatchQt";
    case eDispatchML:
        return "eDispatchML";
    default: {
        static thread_local char buffer[20];
        snprintf(buffer, sizeof buffer, "0x%08X [!!!]", kind);
        return buffer;
    }
    }
}

HRESULT GetThreadMessageQueue(iVQMessageQueue** queue) {
    VQ_RUNTIME_CHECK(queue != nullptr);
    if (!queue)
        return E_INVALIDARG;
    *queue = nullptr;
    ThreadDispatcher* dispatcher = nullptr;
    const HRESULT hr = GetThreadDispatcher(pthread_self(), &dispatcher);
    if (FAILED(hr))
        return hr;
    dispatcher->queue->AddRef();
    *queue = dispatcher->queue;
    return S_OK;
}

HRESULT GetWindowThreadQueue(HWND window, iVQMessageQueue** queue) {
    VQ_RUNTIME_CHECK(queue != nullptr);
    if (!queue)
        return E_INVALIDARG;
    *queue = nullptr;
    Registry& registry = TheRegistry();
    CLockerScope hold(registry.lock);
    if (FAILED(hold.Status()))
        return hold.Status();
    ThreadDispatcher* dispatcher = FindOwnerLocked(window);
    if (!dispatcher || !dispatcher->queue)
        return E_INVALIDARG;
    dispatcher->queue->AddRef();
    *queue = dispatcher->queue;
    return S_OK;
}

HRESULT CreateMessageWindow(MessageWindowProc procedure, HWND* window) {
    VQ_RUNTIME_CHECK(procedure != nullptr && window != nullptr);
    if (!procedure || !window)
        return E_INVALIDARG;
    *window = nullptr;
    MessageWindow* created = new (std::nothrow) MessageWindow;
    if (!created)
        return E_OUTOFMEMORY;
    created->procedure = procedure;
    ThreadDispatcher* dispatcher = nullptr;
    HRESULT hr = GetThreadDispatcher(pthread_self(), &dispatcher);
    if (FAILED(hr)) {
        delete created;
        return hr;
    }
    CLockerScope hold(dispatcher->lock);
    if (FAILED(hold.Status())) {
        delete created;
        return hold.Status();
    }
    const QtMessageDelivery* operations = g_qtDelivery.load();
    if (!dispatcher->qtDelivery && operations) {
        dispatcher->qtDelivery = operations->create();
        if (!dispatcher->qtDelivery) {
            delete created;
            return E_OUTOFMEMORY;
        }
        dispatcher->qtOperations = operations;
    }
    try {
        dispatcher->windows.push_back(created);
    } catch (const std::bad_alloc&) {
        delete created;
        if (dispatcher->windows.empty() && dispatcher->qtDelivery) {
            dispatcher->qtOperations->destroy(dispatcher->qtDelivery);
            dispatcher->qtDelivery = nullptr;
            dispatcher->qtOperations = nullptr;
        }
        return E_OUTOFMEMORY;
    }
    *window = created;
    return S_OK;
}

void DestroyMessageWindow(HWND window) {
    Registry& registry = TheRegistry();
    MessageQueue* queue = nullptr;
    {
        CLockerScope hold(registry.lock);
        if (FAILED(hold.Status()))
            return;
        ThreadDispatcher* dispatcher = FindOwnerLocked(window);
        if (!dispatcher)
            return;
        CLockerScope holdDispatcher(dispatcher->lock);
        queue = dispatcher->queue;
        queue->AddRef();
        std::vector<MessageWindow*>& windows = dispatcher->windows;
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            if (*it == window) {
                windows.erase(it);
                break;
            }
        }
        // Under the registry's lock, so no poster is handing it a message now.
        if (windows.empty() && dispatcher->qtDelivery) {
            dispatcher->qtOperations->destroy(dispatcher->qtDelivery);
            dispatcher->qtDelivery = nullptr;
            dispatcher->qtOperations = nullptr;
        }
    }
    // Unregistered now, so the timers' posts fail; stop them before the record
    // can go, so that none posts to a later window at the same address.
    std::map<uint32_t, CWndTimer*> timers;
    {
        CLockerScope hold(window->lock);
        window->destroyed = true;
        timers.swap(window->timers);
    }
    for (auto& timer : timers)
        CWndTimer::Dispose(timer.second);
    queue->DropWindowMessages(window);
    queue->Release();
    ReleaseWindow(window);
}

BOOL IsWindowRegistered(HWND window) {
    Registry& registry = TheRegistry();
    CLockerScope hold(registry.lock);
    if (FAILED(hold.Status()))
        return FALSE;
    return FindOwnerLocked(window) ? TRUE : FALSE;
}

HRESULT SetWindowUserData(HWND window, uintptr_t value) {
    return WithLockedWindow(window, [value](const WindowRef& held) {
        held->userData = value;
        return S_OK;
    });
}

HRESULT GetWindowUserData(HWND window, uintptr_t* value) {
    VQ_RUNTIME_CHECK(value != nullptr);
    if (!value)
        return E_INVALIDARG;
    return WithLockedWindow(window, [value](const WindowRef& held) {
        *value = held->userData;
        return S_OK;
    });
}

HRESULT GetWindowProcedure(HWND window, MessageWindowProc* procedure) {
    VQ_RUNTIME_CHECK(procedure != nullptr);
    if (!procedure)
        return E_INVALIDARG;
    return WithLockedWindow(window, [procedure](const WindowRef& held) {
        *procedure = held->procedure;
        return S_OK;
    });
}

HRESULT DeliverWindowMessage(const QueuedMessage* message) {
    VQ_RUNTIME_CHECK(message != nullptr);
    if (!message)
        return E_INVALIDARG;
    int32_t result = 0;
    const HRESULT hr = CallWindowProcedure(*message, &result);
    if (FAILED(hr))
        return hr;
    return result > 0 ? S_OK : result;
}

HRESULT PostWindowMessageCore(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (reinterpret_cast<uintptr_t>(window) == 0xFFFF)
        return E_INVALIDARG; // the broadcast handle: there is no broadcast
    QueuedMessage record = {window, message, wParam, lParam, 0};
    HRESULT hr = FileTimeNow(&record.time);
    if (FAILED(hr))
        return hr;
    ThreadDispatcher* own = nullptr;
    if (!window) {
        hr = GetThreadDispatcher(pthread_self(), &own);
        if (FAILED(hr))
            return hr;
    }
    MessageQueue* queue = nullptr;
    {
        Registry& registry = TheRegistry();
        CLockerScope hold(registry.lock);
        if (FAILED(hold.Status()))
            return hold.Status();
        ThreadDispatcher* dispatcher = window ? FindOwnerLocked(window) : own;
        if (!dispatcher)
            return E_INVALIDARG;
        void* object = nullptr;
        const QtMessageDelivery* operations = nullptr;
        if (QtTarget(dispatcher, &object, &operations)) {
            // Queued by Qt for the object's thread; the object cannot be deleted
            // meanwhile, since that happens under the registry's lock too.
            (void)operations->post(object, window, message, wParam, lParam);
            return S_OK;
        }
        queue = dispatcher->queue;
        if (!queue)
            return E_INVALIDARG;
        queue->AddRef();
    }
    hr = queue->PostMessage(&record);
    queue->Release();
    return hr;
}

HRESULT PostWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    const HRESULT hr = PostWindowMessageCore(window, message, wParam, lParam);
    return hr > 0 ? S_OK : hr;
}

HRESULT SetWindowTimer(HWND window, uint32_t id, uint32_t periodMs, WindowTimerRoutine routine) {
    if (routine)
        return E_NOTIMPL;
    WindowRef ref;
    HRESULT hr = ref.Acquire(window);
    if (FAILED(hr))
        return hr;
    CLockerScope hold(ref->lock);
    if (FAILED(hold.Status()))
        return hold.Status();
    if (ref->destroyed)
        return E_INVALIDARG;
    auto found = ref->timers.find(id);
    if (found != ref->timers.end()) {
        hr = found->second->Restart(periodMs);
        return hr > 0 ? S_OK : hr;
    }
    CWndTimer* timer = new (std::nothrow) CWndTimer(window, id);
    if (!timer)
        return E_OUTOFMEMORY;
    try {
        found = ref->timers.emplace(id, timer).first;
    } catch (const std::bad_alloc&) {
        delete timer;
        return E_OUTOFMEMORY;
    }
    hr = timer->Restart(periodMs);
    if (FAILED(hr)) {
        ref->timers.erase(found);
        CWndTimer::Dispose(timer);
        return hr;
    }
    return S_OK;
}

HRESULT KillWindowTimer(HWND window, uint32_t id) {
    WindowRef ref;
    HRESULT hr = ref.Acquire(window);
    if (FAILED(hr))
        return hr;
    CWndTimer* timer = nullptr;
    {
        CLockerScope hold(ref->lock);
        if (FAILED(hold.Status()))
            return hold.Status();
        auto found = ref->timers.find(id);
        if (found == ref->timers.end())
            return S_OK;
        timer = found->second;
        ref->timers.erase(found);
    }
    CWndTimer::Dispose(timer);
    return S_OK;
}

void SetQtMessageDelivery(const QtMessageDelivery* delivery) {
    g_qtDelivery.store(delivery);
}

const QtMessageDelivery* GetQtMessageDelivery() {
    return g_qtDelivery.load();
}

// ---- Queue functions ----

HRESULT CreateThreadMessageQueue(iVQMessageQueue** queue) {
    return CVQInternalComRootTpl<MessageQueue>::CreateInstance(IID_iVQMessageQueue,
                                                               reinterpret_cast<void**>(queue));
}

namespace {

// The queue of the window's thread, or the calling thread's for NULL.
HRESULT QueueOf(HWND window, iVQMessageQueue** queue) {
    return window ? GetWindowThreadQueue(window, queue) : GetThreadMessageQueue(queue);
}

} // namespace

BOOL PeekQueuedMessage(QueuedMessage* out, HWND window, uint32_t lowest, uint32_t highest,
                       uint32_t remove) {
    iVQMessageQueue* queue = nullptr;
    if (FAILED(QueueOf(window, &queue)))
        return FALSE;
    const HRESULT hr = queue->GetMessage(lowest, highest, remove, FALSE, out);
    queue->Release();
    return hr == S_OK ? TRUE : FALSE;
}

int GetQueuedMessage(QueuedMessage* out, HWND window, uint32_t lowest, uint32_t highest) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (!out) {
        errno = static_cast<int>(E_INVALIDARG);
        return -1;
    }
    iVQMessageQueue* queue = nullptr;
    HRESULT hr = QueueOf(window, &queue);
    if (FAILED(hr)) {
        errno = static_cast<int>(hr);
        return -1;
    }
    hr = queue->GetMessage(lowest, highest, 1, TRUE, out);
    queue->Release();
    if (FAILED(hr)) {
        errno = static_cast<int>(hr);
        return -1;
    }
    return out->uMsg == kMessageQuit ? 0 : 1;
}

BOOL WaitQueuedMessage() {
    iVQMessageQueue* queue = nullptr;
    HRESULT hr = GetThreadMessageQueue(&queue);
    if (SUCCEEDED(hr)) {
        hr = queue->GetMessage(0, 0, 0, TRUE, nullptr);
        queue->Release();
    }
    if (FAILED(hr)) {
        errno = static_cast<int>(hr);
        return FALSE;
    }
    return TRUE;
}

BOOL TranslateWindowMessage(const QueuedMessage*) {
    return FALSE;
}

HRESULT PostQuitMessage(int32_t exitCode) {
    iVQMessageQueue* queue = nullptr;
    HRESULT hr = GetThreadMessageQueue(&queue);
    if (FAILED(hr))
        return hr;
    QueuedMessage quit = {nullptr, kMessageQuit,
                          static_cast<WPARAM>(static_cast<intptr_t>(exitCode)), 0, 0};
    hr = FileTimeNow(&quit.time);
    if (SUCCEEDED(hr))
        hr = queue->PostMessage(&quit);
    queue->Release();
    return hr;
}

HRESULT SendWindowMessageTimeout(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                                 uint32_t flags, DWORD timeoutMs, int32_t* result) {
    if (flags != 0)
        return E_INVALIDARG;
    iVQMessageQueue* queue = nullptr;
    HRESULT hr = GetWindowThreadQueue(window, &queue);
    if (FAILED(hr))
        return E_INVALIDARG;
    QueuedMessage record = {window, message, wParam, lParam, 0};
    hr = FileTimeNow(&record.time);
    int32_t answer = 0;
    if (SUCCEEDED(hr))
        hr = queue->SendMessage(&record, timeoutMs, &answer);
    queue->Release();
    if (FAILED(hr))
        return hr;
    if (result)
        *result = answer;
    return S_OK;
}

int32_t SendWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    int32_t result = 0;
    const HRESULT hr =
        SendWindowMessageTimeout(window, message, wParam, lParam, 0, kWaitInfinite, &result);
    if (FAILED(hr))
        return hr;
    return result > 0 ? 0 : result;
}

uint32_t RegisterWindowMessage(const WCHAR* format, ...) {
    WCHAR* name = nullptr;
    va_list arguments;
    va_start(arguments, format);
    const HRESULT hr = FormatAllocV(&name, format, arguments);
    va_end(arguments);
    uint32_t sum = 0;
    if (SUCCEEDED(hr) && name) {
        for (const WCHAR* p = name; *p; ++p)
            sum += static_cast<uint32_t>(*p);
        if (sum == 0)
            sum = 1;
    }
    free(name);
    return 0xC000u | (sum & 0x3FFFu);
}

// ---- Message loops ----

CVQMessageLoop::CVQMessageLoop() : m_owner(pthread_self()) {}

CVQMessageLoop::~CVQMessageLoop() = default;

void CVQMessageLoop::CheckOwner() const {
    VQ_RUNTIME_CHECK(pthread_equal(m_owner, pthread_self()) != 0);
}

namespace {

template <class List, class Value> HRESULT Append(List& list, Value&& value) {
    try {
        list.push_back(std::forward<Value>(value));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

} // namespace

HRESULT CVQMessageLoop::AddFilter(void* filter, BOOL second) {
    CheckOwner();
    return Append(m_filters[second ? 1 : 0], filter);
}

HRESULT CVQMessageLoop::RemoveFilter(void* filter) {
    CheckOwner();
    VQ_RUNTIME_CHECK(filter != nullptr);
    m_filters[0].remove(filter);
    m_filters[1].remove(filter);
    return S_OK;
}

HRESULT CVQMessageLoop::AddIdleHandler(void* handler) {
    CheckOwner();
    return Append(m_idleHandlers, handler);
}

HRESULT CVQMessageLoop::RemoveIdleHandler(void* handler) {
    CheckOwner();
    VQ_RUNTIME_CHECK(handler != nullptr);
    m_idleHandlers.remove(handler);
    return S_OK;
}

HRESULT CVQMessageLoop::AddTimer(const void* secondKey, const void* owner, uint32_t value) {
    CheckOwner();
    return Append(m_timers, TimerEntry{owner, nullptr, 0, secondKey, value, 0});
}

HRESULT CVQMessageLoop::AddTimerEx(const void* owner, const void* firstKey, uintptr_t value) {
    CheckOwner();
    return Append(m_timers, TimerEntry{owner, firstKey, value, nullptr, 0, 0});
}

// Key and owner given: both must match (the key either of the entry's keys);
// only one given: that one must match; neither: nothing matches.
CVQMessageLoop::TimerEntry* CVQMessageLoop::FindTimer(const void* key, const void* owner) {
    for (TimerEntry& entry : m_timers) {
        const bool keyMatches = key && (entry.firstKey == key || entry.secondKey == key);
        const bool ownerMatches = owner && entry.owner == owner;
        if ((key && owner) ? (keyMatches && ownerMatches) : (keyMatches || ownerMatches))
            return &entry;
    }
    return nullptr;
}

HRESULT CVQMessageLoop::EnableTimer(const void* key, const void* owner, BOOL enable) {
    CheckOwner();
    TimerEntry* entry = FindTimer(key, owner);
    if (entry)
        entry->enabled = enable ? 1 : 0;
    return S_OK;
}

HRESULT CVQMessageLoop::RemoveTimer(const void* key, const void* owner) {
    CheckOwner();
    TimerEntry* entry = FindTimer(key, owner);
    for (auto it = m_timers.begin(); entry && it != m_timers.end(); ++it) {
        if (&*it == entry) {
            m_timers.erase(it);
            break;
        }
    }
    return S_OK;
}

HRESULT CVQMessageLoop::AddMessageHandler(uint32_t message, MessageLoopHandlerCallback callback,
                                          void* context) {
    CheckOwner();
    return Append(m_handlers, MessageLoopHandlerEntry{message, callback, context});
}

HRESULT CVQMessageLoop::RemoveMessageHandler(uint32_t message) {
    CheckOwner();
    for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
        if (it->message == message) {
            m_handlers.erase(it);
            break;
        }
    }
    return S_OK;
}

HRESULT CVQMessageLoop::AddHandle(SyncEvent* handle, MessageLoopHandleCallback callback,
                                  void* context) {
    CheckOwner();
    const HRESULT hr = Append(m_handles, MessageLoopHandleEntry{handle, callback, context});
    if (SUCCEEDED(hr))
        m_handlesChanged = 1;
    return hr;
}

HRESULT CVQMessageLoop::RemoveHandle(SyncEvent* handle) {
    CheckOwner();
    for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
        if (it->handle == handle) {
            m_handles.erase(it);
            break;
        }
    }
    m_handlesChanged = 1;
    return S_OK;
}

HRESULT CVQMessageLoop::DispatchMessage(const QueuedMessage* message) {
    CheckOwner();
    VQ_RUNTIME_CHECK(message != nullptr);
    if (!message)
        return E_INVALIDARG;
    for (MessageLoopHandlerEntry& entry : m_handlers) {
        if (entry.message == message->uMsg) {
            // The handler may remove itself: nothing here touches the list after it.
            entry.callback(message, entry.context, &entry);
            return S_OK;
        }
    }
    (void)TranslateWindowMessage(message);
    (void)DeliverWindowMessage(message); // a thread message without handler goes nowhere
    return S_OK;
}

HRESULT CVQMessageLoop::Pump(uint32_t* exitCode) {
    CheckOwner();
    for (;;) {
        QueuedMessage message;
        const int got = GetQueuedMessage(&message, nullptr, 0, 0);
        if (got < 0) {
            const HRESULT hr = ErrnoFailure();
            m_lastReason = kLoopEndFailed;
            m_lastExitCode = 0;
            return hr;
        }
        if (got == 0) {
            m_lastReason = kLoopEndQuit;
            m_lastExitCode = static_cast<uint32_t>(message.wParam);
            if (exitCode)
                *exitCode = m_lastExitCode;
            return S_OK;
        }
        DispatchMessage(&message);
    }
}

HRESULT CVQMessageLoop::EndRun(HRESULT result, uint32_t reason, uint32_t exitCode,
                               uint32_t* outReason, uint32_t* outExitCode) {
    m_lastReason = reason;
    m_lastExitCode = exitCode;
    if (outReason)
        *outReason = reason;
    if (outExitCode)
        *outExitCode = exitCode;
    return result;
}

bool CVQMessageLoop::DispatchQueued(uint32_t startMs, DWORD timeoutMs, uint32_t* exitCode) {
    QueuedMessage message;
    while (PeekQueuedMessage(&message, nullptr, 0, 0, 1)) {
        if (message.uMsg == kMessageQuit) {
            *exitCode = static_cast<uint32_t>(message.wParam);
            return true;
        }
        DispatchMessage(&message);
        // A steady stream of messages must not hold the run past its time-out.
        if (timeoutMs != 0 && MonotonicTimeoutPassed(startMs, GetMonotonicMs(), timeoutMs))
            return false;
    }
    return false;
}

/*
 * One run: take every queued message; then wait for a handle, a message or the
 * end of the time-out (measured on the monotonic clock from the start of the run);
 * a signalled handle calls its entry's callback. The wait array is rebuilt when
 * the handle list changed (a callback may change it); its first and last handles
 * are swapped before every wait so that neither is always preferred.
 */
HRESULT CVQMessageLoop::Run(DWORD timeoutMs, uint32_t* reason, uint32_t* exitCode) {
    CheckOwner();
    const uint32_t start = GetMonotonicMs();
    std::vector<SyncEvent*> handles;
    bool rebuild = true;
    for (;;) {
        uint32_t quitCode = 0;
        if (DispatchQueued(start, timeoutMs, &quitCode))
            return EndRun(S_STOPPING, kLoopEndQuit, quitCode, reason, exitCode);
        DWORD waitMs = timeoutMs;
        if (timeoutMs != kWaitInfinite && timeoutMs != 0) {
            const uint32_t elapsed = MonotonicElapsedMs(start, GetMonotonicMs());
            if (elapsed >= timeoutMs)
                return EndRun(1, kLoopEndTimeOut, 0, reason, exitCode);
            waitMs = timeoutMs - elapsed;
        }
        if (rebuild || m_handlesChanged) {
            m_handlesChanged = 0;
            rebuild = false;
            handles.clear();
            for (const MessageLoopHandleEntry& entry : m_handles)
                if (FAILED(Append(handles, entry.handle)))
                    return EndRun(E_OUTOFMEMORY, kLoopEndFailed, 0, reason, exitCode);
        }
        if (handles.empty() && timeoutMs == kWaitInfinite) {
            // Also wakes for sent messages, which the next look answers.
            if (!WaitQueuedMessage())
                return EndRun(ErrnoFailure(), kLoopEndFailed, 0, reason, exitCode);
            continue;
        }
        if (handles.size() >= 2)
            std::swap(handles.front(), handles.back());
        const DWORD count = static_cast<DWORD>(handles.size());
        const int index = WaitForObjectsOrMessage(count, handles.data(), FALSE, waitMs);
        if (index == kWaitTimeout)
            return EndRun(1, kLoopEndTimeOut, 0, reason, exitCode);
        if (index == kWaitFailed) {
            const HRESULT status = static_cast<HRESULT>(errno);
            if (FAILED(status))
                return EndRun(status, kLoopEndFailed, 0, reason, exitCode);
            if (status == S_STOPPING || status == 1)
                return EndRun(status, kLoopEndTimeOut, 0, reason, exitCode);
            continue;
        }
        if (index < 0 || static_cast<DWORD>(index) >= count)
            continue; // a message
        SyncEvent* signalled = handles[index];
        for (MessageLoopHandleEntry& entry : m_handles) {
            if (entry.handle != signalled)
                continue;
            // The callback may change the list: the entry is not used afterwards.
            const HRESULT requested = entry.callback(signalled, entry.context, &entry);
            if (requested != 0)
                return EndRun(S_STOPPING, kLoopEndHandle, static_cast<uint32_t>(requested), reason,
                              exitCode);
            break;
        }
    }
}

namespace {

HRESULT StopOnSignal(SyncEvent*, void*, MessageLoopHandleEntry*) {
    return S_STOPPING;
}

} // namespace

HRESULT CVQMessageLoop::RunUntilHandle(SyncEvent* handle, uint32_t* reason, uint32_t* exitCode) {
    CheckOwner();
    MessageLoopHandleEntry* added = nullptr;
    if (handle) {
        const HRESULT hr = AddHandle(handle, StopOnSignal, nullptr);
        if (FAILED(hr)) {
            EndRun(S_OK, m_lastReason, m_lastExitCode, reason, exitCode);
            return hr;
        }
        added = &m_handles.back();
    }
    const HRESULT hr = Run(kWaitInfinite, reason, exitCode);
    // Exactly the entry added above, even when the caller listed the handle too.
    for (auto it = m_handles.begin(); added && it != m_handles.end(); ++it) {
        if (&*it == added) {
            m_handles.erase(it);
            m_handlesChanged = 1;
            break;
        }
    }
    return hr;
}

HRESULT CVQMessageLoop::PostQuit(int32_t exitCode) {
    (void)PostQuitMessage(exitCode);
    return S_OK;
}

uint32_t CVQMessageLoop::GetRunResult(uint32_t* reason) {
    if (reason)
        *reason = m_lastReason;
    return m_lastExitCode;
}

HRESULT CreateMessageLoop(iVQMessageLoop** loop) {
    VQ_RUNTIME_CHECK(loop != nullptr);
    if (!loop)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQMessageLoop>::CreateInstance(IID_iVQMessageLoop,
                                                                 reinterpret_cast<void**>(loop));
}

// ---- The thread's current loop ----

namespace {

std::mutex g_currentLoopLock;
bool g_currentLoopKeyValid = false;
pthread_key_t g_currentLoopKey;

// The key, created when asked and missing; false when there is none.
bool CurrentLoopKey(bool create, pthread_key_t* key, HRESULT* status) {
    std::lock_guard<std::mutex> hold(g_currentLoopLock);
    *status = S_OK;
    if (!g_currentLoopKeyValid && create) {
        *status = TlsKeyCreate(&g_currentLoopKey);
        g_currentLoopKeyValid = SUCCEEDED(*status);
    }
    *key = g_currentLoopKey;
    return g_currentLoopKeyValid;
}

} // namespace

HRESULT EnsureCurrentMessageLoop(iVQMessageLoop* loop) {
    pthread_key_t key;
    HRESULT hr;
    if (!CurrentLoopKey(true, &key, &hr))
        return hr;
    if (TlsGetValue(key))
        return S_OK;
    iVQMessageLoop* current = loop;
    if (current) {
        current->AddRef();
    } else {
        hr = CVQInternalComRootTpl<CVQMessageLoop>::CreateInstance(
            IID_iVQMessageLoop, reinterpret_cast<void**>(&current));
        if (FAILED(hr))
            return hr;
    }
    hr = TlsSetValue(key, current);
    if (FAILED(hr))
        current->Release();
    return hr;
}

HRESULT GetCurrentMessageLoop(iVQMessageLoop** loop) {
    VQ_RUNTIME_CHECK(loop != nullptr);
    if (!loop)
        return E_INVALIDARG;
    *loop = nullptr;
    pthread_key_t key;
    HRESULT hr;
    if (!CurrentLoopKey(false, &key, &hr))
        return E_NOT_INITIALIZED;
    iVQMessageLoop* current = static_cast<iVQMessageLoop*>(TlsGetValue(key));
    if (!current)
        return E_NOT_INITIALIZED;
    current->AddRef();
    *loop = current;
    return S_OK;
}

void ReleaseCurrentMessageLoop(BOOL deleteKey) {
    std::lock_guard<std::mutex> hold(g_currentLoopLock);
    if (!g_currentLoopKeyValid)
        return;
    iVQMessageLoop* current = static_cast<iVQMessageLoop*>(TlsGetValue(g_currentLoopKey));
    if (current) {
        (void)TlsSetValue(g_currentLoopKey, nullptr);
        current->Release();
    }
    if (deleteKey) {
        (void)TlsKeyDelete(g_currentLoopKey);
        g_currentLoopKeyValid = false;
    }
}

// ---- Waits that include the message queue ----

namespace {

// A failed wait: kWaitFailed with the status in errno, as WaitForObjects answers.
int FailMessageWait(HRESULT status) {
    errno = static_cast<int>(status);
    return kWaitFailed;
}

} // namespace

int WaitForObjectsOrMessage(DWORD count, SyncEvent* const* events, BOOL waitAll, DWORD timeoutMs) {
    VQ_RUNTIME_CHECK(count == 0 || events != nullptr);
    if ((count != 0 && !events) || count == kWaitInfinite)
        return FailMessageWait(E_INVALIDARG);
    iVQMessageQueue* queue = nullptr;
    HRESULT hr = GetThreadMessageQueue(&queue);
    if (FAILED(hr))
        return FailMessageWait(hr);
    // Released on every way out, a cancelled wait included; errno survives.
    struct Held {
        iVQMessageQueue* queue;
        SyncEvent** all;
        ~Held() {
            const int error = errno;
            free(all);
            queue->Release();
            errno = error;
        }
    } held = {queue, static_cast<SyncEvent**>(malloc((count + 1) * sizeof(SyncEvent*)))};
    if (!held.all)
        return FailMessageWait(E_OUTOFMEMORY);
    hr = queue->GetWakeEvent(&held.all[count]);
    if (FAILED(hr))
        return FailMessageWait(hr);
    for (DWORD i = 0; i < count; ++i)
        held.all[i] = events[i];
    return WaitForObjects(count + 1, held.all, waitAll, timeoutMs);
}
