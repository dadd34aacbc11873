// The process-wide wait dialog: a frameless window with one message line that
// shows after an optional delay, stays up at least a minimum time once shown,
// changes its message while up and closes on request. Any thread reaches it
// through the one ThreadSafeWaitProcessDialog and the WaitDialog* functions.
//
// States: 3 idle (built), 0 waiting for the delay, 1 shown within its minimum
// time, 2 shown past it (or closing). Timers are never cancelled: a late timer
// acts on whatever the state is when it fires, which is how a Close during
// the delay keeps the dialog from ever showing, and how a dialog left up
// closes itself 15000 ms after its minimum time.
#pragma once

#include <QDialog>
#include <QString>

#include <atomic>

#include "runtime/types.h"
#include "widgets/GuiThreadSafe.h"

enum : int {
    kResFormWaitProcessDialog = 0x97,
    kResStyleWaitProcessDialog = 0x74,
};
enum : uint32_t { kMsgPleaseWait = 0x60009 };

class WaitProcessDialog : public QDialog {
    Q_OBJECT

public:
    WaitProcessDialog();
    ~WaitProcessDialog() override;

    int State() const { return state_; }

public slots:
    // Builds the form (once) and sets the message.
    void Init(unsigned uMessageIds);
    void Init();
    void ShowAfterDelay(unsigned uDelay, unsigned uMinShowDuration, BOOL bStaysOnTop);
    void ShowAfterDelay();
    void ShowAfterDelay(unsigned uDelay);
    void ShowAfterDelay(unsigned uDelay, unsigned uMinShowDuration);
    // Within the minimum time, waits in a local event loop (at most 15000 ms)
    // until the dialog has closed itself; a Close arriving meanwhile returns.
    void Close();
    void SetText(unsigned uMessageIds);
    void IsVisible(BOOL* pbVisible);
    void _waitFinish();

private:
    int state_ = 3;
    int closing_ = 0;
    unsigned minShow_ = 0;
    bool formLoaded_ = false;
};

class ThreadSafeWaitProcessDialog : public CVQQtGuiThreadSafeTpl<WaitProcessDialog> {
public:
    HRESULT Init(unsigned textId);
    HRESULT ShowAfterDelay(unsigned delay, unsigned minShow, BOOL onTop);
    HRESULT SetText(unsigned textId);
    HRESULT SetVisible(bool visible);
    HRESULT IsVisible(BOOL* visible);
    // Reads the style sheet resource (UTF-8) here; a read failure changes nothing.
    HRESULT SetStyleSheet(int resourceId);
    HRESULT Close();

    // Whether Init has run once.
    bool Initialised() const { return initialised_.load(); }

private:
    std::atomic<bool> initialised_{false};
};

// The process-wide instance, made (and its dialog built) on first use.
void GetWaitDialog(ThreadSafeWaitProcessDialog** dialog);
void WaitDialogShowAfterDelay(unsigned delay, unsigned minShow, BOOL onTop);
void WaitDialogSetText(unsigned textId);
void WaitDialogSetVisible(bool visible);
void WaitDialogIsVisible(BOOL* visible);
void WaitDialogSetStyleSheet(int resourceId);
void WaitDialogClose();
// Schedules the instance's deletion; the next use makes a new one.
void WaitDialogDestroy();
