// Technical windows: a hidden message window (runtime/messages.h) owned by an
// object, and a worker thread that runs a message loop serving such a window
// until it is stopped. The window's messages reach the object's WindowProc on
// the window's thread.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/threads.h"
#include "runtime/types.h"

struct MessageWindow;
struct iVQMessageLoop;

class CVQTechWindowCore {
public:
    // Destroys the window when there is one.
    virtual ~CVQTechWindowCore();
    CVQTechWindowCore(const CVQTechWindowCore&) = delete;
    CVQTechWindowCore& operator=(const CVQTechWindowCore&) = delete;

    // The window, or NULL; messages may be posted or sent to it from any thread.
    MessageWindow* Window() const { return m_window; }

    // What WindowProc leaves in *result when it has nothing to answer; the
    // window procedure then answers 0.
    static constexpr int32_t kNoResult = static_cast<int32_t>(0xF69A110E);

protected:
    CVQTechWindowCore() = default;

    // Creates the window on the calling thread, with this object as its user data.
    HRESULT CreateTechWindow();
    void DestroyTechWindow();

    // One message of the window, on the window's thread; *result (preset to
    // kNoResult) is what the window procedure answers. The status returned is
    // the object's own concern and goes no further.
    virtual HRESULT WindowProc(MessageWindow* window, uint32_t message, uintptr_t wParam,
                               intptr_t lParam, int32_t* result) = 0;

private:
    static int32_t Procedure(MessageWindow* window, uint32_t message, uintptr_t wParam,
                             intptr_t lParam);

    MessageWindow* m_window = nullptr;
};

template <class T> class CVQTechWindowTpl : public CVQTechWindowCore {
protected:
    CVQTechWindowTpl() = default;
};

// The thread of a technical window: Init makes the thread's message loop (its
// current loop) and the window, Run serves them until Stop, Exit destroys them.
// The start handshake and the stop rules are those of CVQThreadCore; a Stop after
// the thread has ended returns at once.
class CVQThreadTechWndCore : public CVQTechWindowCore, public CVQThreadCore {
public:
    // Releases the loop and closes the stop event; the window goes with the base.
    ~CVQThreadTechWndCore() override;

    // Returns Init's status once Init has returned on the new thread.
    HRESULT Start(BOOL autoDelete) override;
    // Signals the stop event and waits up to the time-out for the thread to end;
    // with force, a thread that overstays is cancelled (and then waited for up to
    // 5000 ms more). An owner of an auto-delete thread does not call it.
    void Stop(DWORD timeoutMs, BOOL force) override;
    // Hands the object to its thread, which deletes it when it ends: S_OK; S_FALSE
    // when the thread has already ended and the caller keeps the object.
    HRESULT Detach();

protected:
    CVQThreadTechWndCore() = default;

    HRESULT Init() override;
    void Exit() override;
    // Runs the loop until the stop event is signalled; a positive result becomes 0.
    HRESULT Run() override;

    // The thread's loop between Init and Exit.
    iVQMessageLoop* MessageLoop() const { return m_loop; }
    // Manual reset; signalled by Stop.
    SyncEvent* TechStopEvent() const { return m_stop; }

private:
    SyncEvent* m_stop = nullptr;
    iVQMessageLoop* m_loop = nullptr;
    // The thread of the current run, recorded by Init.
    pthread_t m_thread{};
    bool m_threadKnown = false;
};

// A class T becomes a technical-window thread by deriving from
// CVQThreadTechWndTpl<T> and overriding WindowProc (and Init, Exit or Run, calling
// the base's).
template <class T> class CVQThreadTechWndTpl : public CVQThreadTechWndCore {
protected:
    CVQThreadTechWndTpl() = default;
};
