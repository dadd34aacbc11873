// Window messages between threads, in the manner of the Windows message API.
//
// Every thread that takes part has a message queue: messages posted to it, messages
// sent to it that wait for its answer, and a wake event for waits that include the
// queue. Hidden message windows (a procedure and a user-data value, nothing on
// screen) belong to the thread that created them. A message posted to a window
// reaches its thread's queue, which the thread's message loop runs, or, for a thread
// that runs a Qt event loop, that event loop through a delivery object that the GUI
// layer registers at start-up (this layer cannot depend on it). Window timers post
// the timer message once per period. The message loop object runs a thread's queue
// together with waits on events.
//
// Window procedures always run on the window's own thread: sent messages are
// processed by the owner thread in its next get or peek, posted ones by its loop.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <list>

#include "runtime/comroot.h"
#include "runtime/threads.h"
#include "runtime/types.h"

// A window handle is the address of the window's record.
struct MessageWindow;
typedef MessageWindow* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;

// Message numbers with a meaning of their own.
constexpr uint32_t kMessageQuit = 18;   // wParam carries the exit code
constexpr uint32_t kMessageTimer = 275; // wParam carries the timer id

// One message, as queued and as handed to get and peek.
struct QueuedMessage {
    HWND hWnd; // NULL for a message to the thread itself
    uint32_t uMsg;
    WPARAM wParam;
    LPARAM lParam;
    uint64_t time; // file time of the post or send
};

// A window procedure: runs on the window's thread and answers a 32-bit result.
typedef int32_t (*MessageWindowProc)(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// ---- Message queues ----

// One thread's queue. Any thread may post or send to it; only its owner thread
// processes sent messages (in GetMessage).
struct iVQMessageQueue : public virtual IUnknown {
    // Creates the queue's events; every other operation refuses with
    // E_NOT_INITIALIZED until it has succeeded.
    virtual HRESULT Init() = 0;
    // Processes the sent messages (owner thread only), then takes the first posted
    // message whose number lies in [lowest, highest] (0 and 0 accept any) into *out
    // (out may be NULL); it stays queued unless remove is 1. Without wait:
    // E_NOTFOUND when none matches; with wait: blocks until one does.
    virtual HRESULT GetMessage(uint32_t lowest, uint32_t highest, uint32_t remove, BOOL wait,
                               QueuedMessage* out) = 0;
    // Queues a copy; E_OUTOFMEMORY.
    virtual HRESULT PostMessage(const QueuedMessage* message) = 0;
    // Queues a copy for the owner thread and waits for its answer: S_OK with the
    // procedure's result in *result, E_INVALIDARG when the window no longer exists
    // when the message is processed, or E_TIMEOUT. A message not yet processed when
    // the time-out passes is withdrawn; one whose procedure is running then is
    // answered to nobody. On the owner thread itself the procedure is called
    // directly.
    virtual HRESULT SendMessage(const QueuedMessage* message, DWORD timeoutMs, int32_t* result) = 0;
    // The wake event (owned by the queue): signalled while a posted or sent message
    // waits in the queue.
    virtual HRESULT GetWakeEvent(SyncEvent** event) = 0;
};

// A new queue with one reference; the caller runs Init.
HRESULT CreateThreadMessageQueue(iVQMessageQueue** queue);

// Looks into the queue of the window's thread (NULL: the calling thread's) and
// takes a matching message as iVQMessageQueue::GetMessage without waiting does;
// messages of any window of that queue match. 1 when one was found, else 0 (also
// when no queue can be reached).
BOOL PeekQueuedMessage(QueuedMessage* out, HWND window, uint32_t lowest, uint32_t highest,
                       uint32_t remove);
// Waits for a matching message and takes it out: 1, 0 for the quit message, or -1
// with the status in errno (E_INVALIDARG for a NULL record).
int GetQueuedMessage(QueuedMessage* out, HWND window, uint32_t lowest, uint32_t highest);
// Waits until a message is queued for the calling thread and takes nothing; FALSE
// with the status in errno on failure.
BOOL WaitQueuedMessage();
// Nothing to translate on this platform; always 0.
BOOL TranslateWindowMessage(const QueuedMessage* message);
// Posts the quit message with the exit code to the calling thread's queue.
HRESULT PostQuitMessage(int32_t exitCode);
// Sends go through the window thread's queue, which that thread serves in its
// gets and peeks; a thread that runs a Qt event loop serves them only when it
// looks into its queue, so sends to its windows need a time-out.
//
// Sends to the window's thread and waits without limit; the procedure's result
// when it is 0 or negative, 0 when positive; E_INVALIDARG for an unknown window.
int32_t SendWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// flags must be 0. S_OK with the procedure's result in *result (result may be
// NULL), E_INVALIDARG, or E_TIMEOUT when the answer did not come in time.
HRESULT SendWindowMessageTimeout(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                                 uint32_t flags, DWORD timeoutMs, int32_t* result);
// A message number in 0xC000-0xFFFF derived from the formatted name (the sum of
// its code points); equal names give equal numbers in every process.
uint32_t RegisterWindowMessage(const WCHAR* format, ...);

// ---- Thread dispatchers and message windows ----

// How the messages for a thread's windows are delivered.
enum DispatchKind : uint32_t {
    eDispatchUnknown = 0, // through Qt when the thread runs a Qt event loop, else the queue
    eDispatchQt = 1,
    eDispatchML = 2, // the thread's queue and message loop
};

// A thread's record: its queue, its windows, its dispatch kind.
struct ThreadDispatcher;

// The thread's dispatcher, created with its queue when missing. A thread's record
// lives as long as the thread (or, when windows of the thread are left at its end,
// as long as the process); a thread that gets the same id later starts afresh.
HRESULT GetThreadDispatcher(pthread_t thread, ThreadDispatcher** dispatcher);
// Sets the calling thread's kind: eDispatchQt when qt is not 0, else eDispatchML.
HRESULT SetThreadDispatchKind(BOOL qt);
// "eDispatchUnknown", "eDispatchQt", "eDispatchML", or "0x%08X [!!!]" (in a
// buffer of the calling thread, valid until its next call).
const char* DispatchKindName(uint32_t kind);
// The calling thread's queue / the queue of the window's thread, with a reference
// added; E_INVALIDARG for an unknown window.
HRESULT GetThreadMessageQueue(iVQMessageQueue** queue);
HRESULT GetWindowThreadQueue(HWND window, iVQMessageQueue** queue);
// WaitForObjects (runtime/threads.h) over the events plus, as element `count`,
// the wake event of the calling thread's message queue: the result `count`
// means that a message waits in the queue. count may be 0 (events then may be
// NULL).
int WaitForObjectsOrMessage(DWORD count, SyncEvent* const* events, BOOL waitAll, DWORD timeoutMs);

// A new window of the calling thread (user data 0, no timers); E_OUTOFMEMORY.
HRESULT CreateMessageWindow(MessageWindowProc procedure, HWND* window);
// Stops the window's timers, unregisters it and frees it; an unknown window is
// left alone. Messages still queued for it are answered E_INVALIDARG or dropped.
void DestroyMessageWindow(HWND window);
BOOL IsWindowRegistered(HWND window);
// Unknown windows give E_INVALIDARG.
HRESULT SetWindowUserData(HWND window, uintptr_t value);
HRESULT GetWindowUserData(HWND window, uintptr_t* value);
HRESULT GetWindowProcedure(HWND window, MessageWindowProc* procedure);
// Calls the procedure of the record's window on the calling thread: its result
// with positive values folded to 0, or E_INVALIDARG for an unknown window.
HRESULT DeliverWindowMessage(const QueuedMessage* message);
// Queues a message for the window's thread (NULL: the calling thread itself):
// through its queue, or through its Qt event loop. E_INVALIDARG for the window
// value 0xFFFF or an unknown window. A thread message (NULL window) for a thread
// that delivers through Qt is dropped there, since no window takes it.
HRESULT PostWindowMessageCore(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// The same with positive results folded to 0.
HRESULT PostWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// A timer routine; not supported (SetWindowTimer refuses one with E_NOTIMPL).
typedef void (*WindowTimerRoutine)(HWND window, uint32_t message, uintptr_t id, uint32_t time);
// Starts (or restarts with the new period) timer `id` of the window: a thread
// that posts kMessageTimer with wParam = id to the window once per period.
// E_INVALIDARG for an unknown window.
HRESULT SetWindowTimer(HWND window, uint32_t id, uint32_t periodMs, WindowTimerRoutine routine);
// Stops and deletes the timer; 0 also when there is none.
HRESULT KillWindowTimer(HWND window, uint32_t id);

// ---- Delivery through a Qt event loop ----

// The delivery object of a thread that runs a Qt event loop belongs to the GUI
// layer above this one, which installs these operations at start-up, before any
// thread creates a message window. Without them every thread delivers through its
// queue.
struct QtMessageDelivery {
    // A new delivery object living on (and remembering) the calling thread, or
    // NULL when it cannot be made.
    void* (*create)();
    // Disposes of it, from any thread; messages still pending for it are dropped.
    void (*destroy)(void* object);
    // Whether the object's thread runs a Qt event dispatcher.
    BOOL (*hasEventDispatcher)(void* object);
    // Queues a call on the object's thread that hands the message to
    // DeliverWindowMessage; returns at once, TRUE when the call was queued.
    BOOL (*post)(void* object, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
};
// Installs (or with NULL removes) the operations; the record must outlive its use.
void SetQtMessageDelivery(const QtMessageDelivery* delivery);
// The registered delivery, or null.
const QtMessageDelivery* GetQtMessageDelivery();

// ---- Message loops ----

struct MessageLoopHandlerEntry;
struct MessageLoopHandleEntry;
// A handler for one message number; runs instead of the window procedure.
typedef void (*MessageLoopHandlerCallback)(const QueuedMessage* message, void* context,
                                           MessageLoopHandlerEntry* entry);
// Called when a waited handle is signalled: 0 goes on, any other value ends the run.
typedef HRESULT (*MessageLoopHandleCallback)(SyncEvent* handle, void* context,
                                             MessageLoopHandleEntry* entry);

struct MessageLoopHandlerEntry {
    uint32_t message;
    MessageLoopHandlerCallback callback;
    void* context;
};
struct MessageLoopHandleEntry {
    SyncEvent* handle;
    MessageLoopHandleCallback callback;
    void* context;
};

// How a run of a message loop ended (GetRunResult and the runs' out reason).
constexpr uint32_t kLoopEndTimeOut = 0; // result 1, exit code 0
constexpr uint32_t kLoopEndQuit = 1;    // S_STOPPING, exit code of the quit message
constexpr uint32_t kLoopEndHandle = 2;  // S_STOPPING, exit code = the callback's result
constexpr uint32_t kLoopEndFailed = 3;  // the failure, exit code 0

// A message loop belongs to the thread that created it; every method expects to be
// called there. Other threads reach it by posting to the thread or setting an
// event that it waits on.
struct iVQMessageLoop : public virtual IUnknown {
    // Lists that the loop keeps for its users but does not consult itself.
    virtual HRESULT AddFilter(void* filter, BOOL second) = 0;
    virtual HRESULT RemoveFilter(void* filter) = 0;
    virtual HRESULT AddIdleHandler(void* handler) = 0;
    virtual HRESULT RemoveIdleHandler(void* handler) = 0;
    virtual HRESULT AddTimer(const void* secondKey, const void* owner, uint32_t value) = 0;
    virtual HRESULT EnableTimer(const void* key, const void* owner, BOOL enable) = 0;
    virtual HRESULT AddTimerEx(const void* owner, const void* firstKey, uintptr_t value) = 0;
    virtual HRESULT RemoveTimer(const void* key, const void* owner) = 0;

    virtual HRESULT AddMessageHandler(uint32_t message, MessageLoopHandlerCallback callback,
                                      void* context) = 0;
    // Removes the first handler of the message number.
    virtual HRESULT RemoveMessageHandler(uint32_t message) = 0;
    virtual HRESULT AddHandle(SyncEvent* handle, MessageLoopHandleCallback callback,
                              void* context) = 0;
    // Removes the first entry of the handle.
    virtual HRESULT RemoveHandle(SyncEvent* handle) = 0;
    // The first handler of the message number, else the window's procedure.
    virtual HRESULT DispatchMessage(const QueuedMessage* message) = 0;
    // Gets and dispatches the thread's messages until the quit message, whose exit
    // code it stores; a failure to get one is returned.
    virtual HRESULT Pump(uint32_t* exitCode) = 0;
    // Run without time-out until the handle (may be NULL) is signalled.
    virtual HRESULT RunUntilHandle(SyncEvent* handle, uint32_t* reason, uint32_t* exitCode) = 0;
    // Dispatches the thread's messages and serves the handles until the quit
    // message, a handle callback's request, the time-out or a failure (kLoopEnd*).
    virtual HRESULT Run(DWORD timeoutMs, uint32_t* reason, uint32_t* exitCode) = 0;
    // Posts the quit message to the calling thread; always 0.
    virtual HRESULT PostQuit(int32_t exitCode) = 0;
    // The last run's exit code, and its reason through reason (may be NULL).
    virtual uint32_t GetRunResult(uint32_t* reason) = 0;
};

class CVQMessageLoop : public virtual CVQInternalComRootTpl<CVQMessageLoop>,
                       public virtual iVQMessageLoop {
public:
    CVQMessageLoop();
    ~CVQMessageLoop() override;

    VQ_INTERFACE_MAP_BEGIN(iVQMessageLoop)
    VQ_INTERFACE_ENTRY(iVQMessageLoop)
    VQ_INTERFACE_MAP_END()

    VQ_COM_ROOT_IUNKNOWN(CVQMessageLoop)

    HRESULT AddFilter(void* filter, BOOL second) override;
    HRESULT RemoveFilter(void* filter) override;
    HRESULT AddIdleHandler(void* handler) override;
    HRESULT RemoveIdleHandler(void* handler) override;
    HRESULT AddTimer(const void* secondKey, const void* owner, uint32_t value) override;
    HRESULT EnableTimer(const void* key, const void* owner, BOOL enable) override;
    HRESULT AddTimerEx(const void* owner, const void* firstKey, uintptr_t value) override;
    HRESULT RemoveTimer(const void* key, const void* owner) override;
    HRESULT AddMessageHandler(uint32_t message, MessageLoopHandlerCallback callback,
                              void* context) override;
    HRESULT RemoveMessageHandler(uint32_t message) override;
    HRESULT AddHandle(SyncEvent* handle, MessageLoopHandleCallback callback,
                      void* context) override;
    HRESULT RemoveHandle(SyncEvent* handle) override;
    HRESULT DispatchMessage(const QueuedMessage* message) override;
    HRESULT Pump(uint32_t* exitCode) override;
    HRESULT RunUntilHandle(SyncEvent* handle, uint32_t* reason, uint32_t* exitCode) override;
    HRESULT Run(DWORD timeoutMs, uint32_t* reason, uint32_t* exitCode) override;
    HRESULT PostQuit(int32_t exitCode) override;
    uint32_t GetRunResult(uint32_t* reason) override;

private:
    struct TimerEntry {
        const void* owner;
        const void* firstKey;
        uintptr_t value;
        const void* secondKey;
        uint32_t secondValue;
        uint32_t enabled;
    };

    void CheckOwner() const;
    TimerEntry* FindTimer(const void* key, const void* owner);
    // Takes and dispatches every queued message; true when the quit message came
    // (its exit code in *exitCode), or false, also when the deadline passed.
    bool DispatchQueued(uint32_t startMs, DWORD timeoutMs, uint32_t* exitCode);
    HRESULT EndRun(HRESULT result, uint32_t reason, uint32_t exitCode, uint32_t* outReason,
                   uint32_t* outExitCode);

    pthread_t m_owner;
    std::list<void*> m_filters[2];
    std::list<void*> m_idleHandlers;
    std::list<TimerEntry> m_timers;
    std::list<MessageLoopHandlerEntry> m_handlers;
    std::list<MessageLoopHandleEntry> m_handles;
    uint32_t m_handlesChanged = 0;
    uint32_t m_lastReason = 0;
    uint32_t m_lastExitCode = 0;
};

// A new loop owned by the calling thread, with one reference; E_INVALIDARG for NULL.
HRESULT CreateMessageLoop(iVQMessageLoop** loop);

// The calling thread's current loop, kept in a process-wide thread-local key.
// Ensure: when the thread has none, installs `loop` (a reference is added) or, for
// NULL, a new one; a thread that already has one keeps it.
HRESULT EnsureCurrentMessageLoop(iVQMessageLoop* loop);
// With a reference added; E_NOT_INITIALIZED when there is no key or no loop.
HRESULT GetCurrentMessageLoop(iVQMessageLoop** loop);
// Releases the calling thread's loop and clears its slot; with deleteKey also
// deletes the process-wide key (every thread's slot is then lost).
void ReleaseCurrentMessageLoop(BOOL deleteKey);
