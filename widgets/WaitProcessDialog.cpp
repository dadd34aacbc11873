// The wait dialog's state machine, its GUI-thread wrapper and the process-wide
// instance.
#include "widgets/WaitProcessDialog.h"

#include <QEventLoop>
#include <QLabel>
#include <QMetaObject>
#include <QTimer>

#include <mutex>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

// Object name of the QLabel in the loaded form that SetText writes into; a form without such a
// label leaves SetText doing nothing.
const char kMessageLabel[] = "_lblMsg_";
// Once the minimum time is over (state 1 to 2), a dialog still up accepts itself this long
// afterwards.
constexpr int kSelfCloseMs = 15000;
// Upper bound on how long Close waits in its local loop for the dialog to finish.
constexpr int kCloseWaitMs = 15000;

const char kStyle[] = "QDialog { background-color: #fff; border: 1px solid #c4c4c4; "
                      "font-family: Helvetica; }\n"
                      "QProgressBar { border: none; background-color: #f8aa00; color: #fff; }\n"
                      "QProgressBar::chunk { background-color: #29235C; }\n";

} // namespace

// No parent, and a splash-screen window: frameless.
WaitProcessDialog::WaitProcessDialog() : QDialog(nullptr, Qt::SplashScreen) {}

WaitProcessDialog::~WaitProcessDialog() {
    setModal(false);
}

void WaitProcessDialog::Init(unsigned uMessageIds) {
    // Built once: the GUI thread and a worker may both be first to ask, and
    // setting the window flags again would hide a dialog that is showing.
    if (!formLoaded_) {
        // On a load failure formLoaded_ stays false, so the next Init tries the form again.
        if (FAILED(LoadUiById(kResFormWaitProcessDialog, this)))
            return;
        formLoaded_ = true;
        setStyleSheet(QString::fromLatin1(kStyle));
        setWindowFlags(Qt::SplashScreen);
    }
    SetText(uMessageIds);
}

void WaitProcessDialog::Init() {
    Init(kMsgPleaseWait);
}

// Example with delay 2000 and minimum 2000: state 0 and a 2000 ms timer; it shows the dialog and
// goes to state 1 with another 2000 ms timer; that one goes to state 2 and arms 15000 ms; the last
// one accepts. Left alone, the dialog goes away 19000 ms after this call.
void WaitProcessDialog::ShowAfterDelay(unsigned uDelay, unsigned uMinShowDuration,
                                       BOOL bStaysOnTop) {
    minShow_ = uMinShowDuration;
    // The flag is only ever added, so a later call with FALSE keeps it.
    if (bStaysOnTop)
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    // Reset on every call, even while shown, so an earlier timer still pending acts on the new
    // state.
    state_ = 0;
    if (uDelay != 0) {
        QTimer::singleShot(static_cast<int>(uDelay), this, &WaitProcessDialog::_waitFinish);
        return;
    }
    show();
    if (minShow_ != 0) {
        state_ = 1;
        QTimer::singleShot(static_cast<int>(minShow_), this, &WaitProcessDialog::_waitFinish);
    } else {
        state_ = 2;
    }
}

void WaitProcessDialog::ShowAfterDelay() {
    ShowAfterDelay(2000, 2000, TRUE);
}

void WaitProcessDialog::ShowAfterDelay(unsigned uDelay) {
    ShowAfterDelay(uDelay, 2000, TRUE);
}

void WaitProcessDialog::ShowAfterDelay(unsigned uDelay, unsigned uMinShowDuration) {
    ShowAfterDelay(uDelay, uMinShowDuration, TRUE);
}

// Each pending single-shot timer lands here and acts on the state at the moment it fires, not the
// one it was armed in.
void WaitProcessDialog::_waitFinish() {
    switch (state_) {
    case 0:
        show();
        if (minShow_ != 0) {
            state_ = 1;
            QTimer::singleShot(static_cast<int>(minShow_), this, &WaitProcessDialog::_waitFinish);
        } else {
            state_ = 2;
        }
        break;
    case 1:
        state_ = 2;
        QTimer::singleShot(kSelfCloseMs, this, &WaitProcessDialog::_waitFinish);
        break;
    // Reached also when Close ran during the delay: the delay timer then finds a hidden dialog and
    // does nothing, so it never shows.
    case 2:
        if (isVisible())
            accept();
        break;
    // State 3 (never asked to show): a timer finding it does nothing.
    default:
        break;
    }
}

// closing_ stops a Close delivered by the local loop below from nesting; that inner call returns
// at once.
void WaitProcessDialog::Close() {
    if (closing_)
        return;
    closing_ = 1;
    if (state_ == 2) {
        if (isVisible()) {
            setModal(false);
            accept();
            // Hides the window shortly after the accept as well.
            QTimer::singleShot(10, this, &QWidget::hide);
        }
    } else {
        // During the delay the hidden dialog is never shown; within the minimum time the pending
        // state-1 timer now takes the state-2 branch and accepts.
        state_ = 2;
        if (isVisible()) {
            // Inside the minimum time: the pending timer accepts the dialog
            // when that time is over. A local loop, not a busy wait.
            QEventLoop loop;
            // accept emits finished, which ends the wait before the cap.
            connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(kCloseWaitMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    // Cleared so that a later Close acts again.
    closing_ = 0;
}

void WaitProcessDialog::SetText(unsigned uMessageIds) {
    QLabel* label = vynui::FindChildOf<QLabel>(this, kMessageLabel);
    if (label == nullptr)
        return;
    QString text;
    LoadResQString(uMessageIds, &text);
    label->setText(text);
}

// A null pointer is ignored.
void WaitProcessDialog::IsVisible(BOOL* pbVisible) {
    if (pbVisible != nullptr)
        *pbVisible = isVisible() ? TRUE : FALSE;
}

// ---- The wrapper ----

HRESULT ThreadSafeWaitProcessDialog::Init(unsigned textId) {
    // The slot is reached by name through the meta-object, so the string must match a slot of
    // WaitProcessDialog. DirectConnection calls it in whichever thread runs the lambda.
    // initialised_ becomes true only when Request succeeds.
    HRESULT hr = Request([textId](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "Init", Qt::DirectConnection, Q_ARG(unsigned, textId));
    });
    if (SUCCEEDED(hr))
        initialised_ = true;
    return hr;
}

HRESULT ThreadSafeWaitProcessDialog::ShowAfterDelay(unsigned delay, unsigned minShow, BOOL onTop) {
    return Request([=](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "ShowAfterDelay", Qt::DirectConnection,
                                  Q_ARG(unsigned, delay), Q_ARG(unsigned, minShow),
                                  Q_ARG(BOOL, onTop));
    });
}

HRESULT ThreadSafeWaitProcessDialog::SetText(unsigned textId) {
    return Request([textId](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "SetText", Qt::DirectConnection, Q_ARG(unsigned, textId));
    });
}

HRESULT ThreadSafeWaitProcessDialog::SetVisible(bool visible) {
    return Request([visible](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "setVisible", Qt::DirectConnection, Q_ARG(bool, visible));
    });
}

// The caller's pointer is passed through, and the dialog's IsVisible writes the answer into it.
HRESULT ThreadSafeWaitProcessDialog::IsVisible(BOOL* visible) {
    return Request([visible](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "IsVisible", Qt::DirectConnection, Q_ARG(BOOL*, visible));
    });
}

HRESULT ThreadSafeWaitProcessDialog::SetStyleSheet(int resourceId) {
    BYTE* data = nullptr;
    uint32_t size = 0;
    if (FAILED(LoadResourceData(resourceId, &data, &size)))
        return S_OK;
    const QString sheet =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // The resource bytes are heap memory freed with free once they have been copied into the
    // QString.
    free(data);
    return Request([&sheet](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "setStyleSheet", Qt::DirectConnection,
                                  Q_ARG(QString, sheet));
    });
}

HRESULT ThreadSafeWaitProcessDialog::Close() {
    return Request([](WaitProcessDialog* dialog) {
        QMetaObject::invokeMethod(dialog, "Close", Qt::DirectConnection);
    });
}

// ---- The process-wide instance ----

namespace {

// Guards only g_instance. It is never held while the dialog is being built.
std::mutex g_instanceLock;
ThreadSafeWaitProcessDialog* g_instance = nullptr;

} // namespace

// Makes the instance on the first call, moves it to the application's thread if an application
// exists, then builds its dialog once. *dialog gets null when allocation failed.
void GetWaitDialog(ThreadSafeWaitProcessDialog** dialog) {
    ThreadSafeWaitProcessDialog* instance;
    {
        std::lock_guard<std::mutex> hold(g_instanceLock);
        if (g_instance == nullptr) {
            // With nothrow, a failed allocation gives null; every WaitDialog* function checks for
            // it.
            instance = new (std::nothrow) ThreadSafeWaitProcessDialog();
            if (instance != nullptr && QCoreApplication::instance() != nullptr)
                // Moved now, by its maker: any thread may make its first request.
                instance->moveToThread(QCoreApplication::instance()->thread());
            g_instance = instance;
        }
        // Read under the lock, so each caller gets the same instance, or the same null.
        instance = g_instance;
    }
    // Built outside the process-wide lock: a worker waiting here for the GUI
    // thread must not keep the GUI thread itself from reaching the instance.
    if (instance != nullptr && !instance->Initialised())
        instance->Init(kMsgPleaseWait);
    // A null out pointer is allowed; the call then only makes and builds the instance.
    if (dialog != nullptr)
        *dialog = instance;
}

// Each WaitDialog* function fetches the instance (making it if needed) and does nothing when there
// is none.
void WaitDialogShowAfterDelay(unsigned delay, unsigned minShow, BOOL onTop) {
    ThreadSafeWaitProcessDialog* dialog = nullptr;
    GetWaitDialog(&dialog);
    if (dialog != nullptr)
        dialog->ShowAfterDelay(delay, minShow, onTop);
}

void WaitDialogSetText(unsigned textId) {
    ThreadSafeWaitProcessDialog* dialog = nullptr;
    GetWaitDialog(&dialog);
    if (dialog != nullptr)
        dialog->SetText(textId);
}

void WaitDialogSetVisible(bool visible) {
    ThreadSafeWaitProcessDialog* dialog = nullptr;
    GetWaitDialog(&dialog);
    if (dialog != nullptr)
        dialog->SetVisible(visible);
}

void WaitDialogIsVisible(BOOL* visible) {
    ThreadSafeWaitProcessDialog* dialog = nullptr;
    GetWaitDialog(&dialog);
    if (dialog != nullptr)
        dialog->IsVisible(visible);
}

void WaitDialogSetStyleSheet(int resourceId) {
    ThreadSafeWaitProcessDialog* dialog = nullptr;
    GetWaitDialog(&dialog);
    if (dialog != nullptr)
        dialog->SetStyleSheet(resourceId);
}

void WaitDialogClose() {
    ThreadSafeWaitProcessDialog* dialog = nullptr;
    GetWaitDialog(&dialog);
    if (dialog != nullptr)
        dialog->Close();
}

// deleteLater leaves the deletion to the instance's event loop. Clearing the pointer under the
// lock makes the next GetWaitDialog create and build a new instance.
void WaitDialogDestroy() {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    if (g_instance != nullptr) {
        g_instance->deleteLater();
        g_instance = nullptr;
    }
}
