// Technical windows: a hidden message window owned by an object, and the
// thread that serves one with its own message loop.
#include "runtime/techwindows.h"

#include "runtime/messages.h"

CVQTechWindowCore::~CVQTechWindowCore() {
    DestroyTechWindow();
}

HRESULT CVQTechWindowCore::CreateTechWindow() {
    if (m_window)
        return E_ALREADY_INITIALIZED;
    HWND window = nullptr;
    HRESULT hr = CreateMessageWindow(&CVQTechWindowCore::Procedure, &window);
    if (FAILED(hr))
        return hr;
    hr = SetWindowUserData(window, reinterpret_cast<uintptr_t>(this));
    if (FAILED(hr)) {
        DestroyMessageWindow(window);
        return hr;
    }
    m_window = window;
    return S_OK;
}

void CVQTechWindowCore::DestroyTechWindow() {
    if (!m_window)
        return;
    DestroyMessageWindow(m_window);
    m_window = nullptr;
}

int32_t CVQTechWindowCore::Procedure(MessageWindow* window, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam) {
    uintptr_t data = 0;
    const HRESULT hr = GetWindowUserData(window, &data);
    if (FAILED(hr))
        return hr;
    CVQTechWindowCore* object = reinterpret_cast<CVQTechWindowCore*>(data);
    if (!object)
        return E_UNEXPECTED;
    int32_t result = kNoResult;
    (void)object->WindowProc(window, message, wParam, lParam, &result);
    return result == kNoResult ? 0 : result;
}

CVQThreadTechWndCore::~CVQThreadTechWndCore() {
    if (m_loop)
        m_loop->Release();
    SyncEventClose(m_stop);
}

HRESULT CVQThreadTechWndCore::Start(BOOL autoDelete) {
    if (!IsRunning()) {
        // Kept from run to run: a run that Stop gave up on may still wait on it.
        const HRESULT hr = m_stop ? SyncEventReset(m_stop)
                                  : SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &m_stop);
        if (FAILED(hr))
            return hr;
    }
    return CVQThreadCore::Start(autoDelete);
}

void CVQThreadTechWndCore::Stop(DWORD timeoutMs, BOOL force) {
    if (!IsRunning() || !m_stop)
        return;
    (void)SyncEventSet(m_stop);
    if (m_threadKnown && pthread_equal(m_thread, pthread_self())) {
        // From the window's own procedure: the run ends when the procedure returns.
        return;
    }
    if (!force) {
        CVQThreadCore::Stop(timeoutMs, FALSE);
        return;
    }
    // Cancelled only when it overstays; the done event is set after its Exit.
    const bool overstayed = SyncEventWait(DoneEvent(), timeoutMs) == E_TIMEOUT;
    CVQThreadCore::Stop(5000, overstayed ? TRUE : FALSE);
}

HRESULT CVQThreadTechWndCore::Detach() {
    return DeleteWhenThreadEnds() ? S_OK : S_FALSE;
}

HRESULT CVQThreadTechWndCore::Init() {
    m_thread = pthread_self();
    m_threadKnown = true;
    iVQMessageLoop* loop = nullptr;
    HRESULT hr = CreateMessageLoop(&loop);
    if (FAILED(hr))
        return hr;
    hr = EnsureCurrentMessageLoop(loop);
    if (FAILED(hr)) {
        loop->Release();
        return hr;
    }
    m_loop = loop;
    return CreateTechWindow();
}

void CVQThreadTechWndCore::Exit() {
    DestroyTechWindow();
    if (m_loop) {
        ReleaseCurrentMessageLoop(FALSE);
        m_loop->Release();
        m_loop = nullptr;
    }
}

HRESULT CVQThreadTechWndCore::Run() {
    if (!m_loop)
        return E_NOT_INITIALIZED;
    const HRESULT hr = m_loop->RunUntilHandle(m_stop, nullptr, nullptr);
    return hr > 0 ? S_OK : hr;
}
