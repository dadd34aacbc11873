// The task wait dialog: runs one task function on the application's global
// thread pool while a window-modal dialog with a title, a text, an icon and an
// optional cancel button keeps the GUI responsive, and returns the task's
// status. Callable from any thread: the dialog is built and run on the GUI
// thread, and a worker blocks until the task has ended.
//
// A task cannot be stopped. Cancelling only tells the dialog; the call still
// waits (in an event loop, not a busy wait) until the task has ended, and
// returns what the task answered, so a caller never returns while the task
// still uses its argument, and never reports as cancelled work that was done.
// The run's record is reference counted and held by the pool task as well.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"

class QWidget;

typedef HRESULT (*SimpleWaitTask)(void* argument);

enum : uint32_t { kSimpleWaitNotCancellable = 0x1 };
enum : int {
    kResFormSimpleWait = 0x88,
    kResImageStrip16 = 0xBC,
    kSimpleWaitIconTile = 35,
};

// One run: what the caller gave, and the task's outcome. Held by the dialog
// and by the pool task.
class SimpleWaitRecord : public virtual CVQInternalComRootTpl<SimpleWaitRecord>,
                         public virtual IUnknown {
public:
    VQ_COM_ROOT_IUNKNOWN(SimpleWaitRecord)
    VQ_INTERFACE_MAP_BEGIN(IUnknown)
    VQ_INTERFACE_MAP_END()

    uint32_t flags = 0;
    QString title;
    QString text;
    SimpleWaitTask task = nullptr;
    void* argument = nullptr;
    QWidget* parent = nullptr;
    uint32_t flags2 = 0; // the caller's; not read here
    std::atomic<int> finished{0};
    std::atomic<HRESULT> outcome{E_NOT_INITIALIZED};

private:
    friend class CVQInternalComRootTpl<SimpleWaitRecord>;
    SimpleWaitRecord() = default;
};

// The dialog of one run, on the GUI thread.
class VQDLG_CSimpleWaitDlg : public QObject {
    Q_OBJECT

public:
    explicit VQDLG_CSimpleWaitDlg(SimpleWaitRecord* record);
    ~VQDLG_CSimpleWaitDlg() override;

    // Builds the widget from its form; E_QT_OBJECT_NOT_FOUND (0x80620021)
    // when "IconWidget" or "CancelButton" is missing.
    HRESULT Init();
    // Starts the task and waits for its end; the task's status (positive
    // values fold to 0).
    HRESULT Run();
    // Whether the user asked to cancel.
    bool Cancelled() const { return cancelled_ != 0; }
    QWidget* Widget() const { return widget_; }

private slots:
    void _on_cancelButton_rejected();

private:
    SimpleWaitRecord* record_;
    int cancelled_ = 0;
    QWidget* widget_ = nullptr;
};

HRESULT RunWithSimpleWaitDialog(QWidget* parent, uint32_t flags2, uint32_t flags,
                                const WCHAR* title, const WCHAR* text, SimpleWaitTask task,
                                void* argument);
