// The task wait dialog and its run on the global thread pool.
#include "widgets/SimpleWait.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QLabel>
#include <QLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <deque>
#include <mutex>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "widgets/GuiThreadSafe.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

// The object a worker's run happens on; it only gives the run a home on the
// GUI thread.
class CSimpleWaitHost : public QObject {};

class CSimpleWaitGuiThreadSafe : public CVQQtGuiThreadSafeTpl<CSimpleWaitHost> {
public:
    HRESULT Run(SimpleWaitRecord* record, HRESULT* status) {
        return Request([&](CSimpleWaitHost*) {
            VQDLG_CSimpleWaitDlg dialog(record);
            HRESULT hr = dialog.Init();
            *status = FAILED(hr) ? hr : dialog.Run();
        });
    }
};

// Records on their way to the pool. The task finds its record here rather than
// in the function object Qt hands to the pool thread: that hand-over goes
// through Qt's own locks, which ThreadSanitizer cannot follow, while this lock
// it can. Each run adds one record and starts one task, so every task finds one.
std::mutex g_startLock;
std::deque<SimpleWaitRecord*> g_starting;

void RunNextTask() {
    SimpleWaitRecord* record;
    {
        std::lock_guard<std::mutex> hold(g_startLock);
        record = g_starting.front();
        g_starting.pop_front();
    }
    record->outcome.store(record->task(record->argument));
    record->finished.store(1);
    record->Release();
}

HRESULT RunHere(SimpleWaitRecord* record) {
    VQDLG_CSimpleWaitDlg dialog(record);
    HRESULT hr = dialog.Init();
    if (FAILED(hr))
        return hr;
    return dialog.Run();
}

} // namespace

VQDLG_CSimpleWaitDlg::VQDLG_CSimpleWaitDlg(SimpleWaitRecord* record) : record_(record) {
    record_->AddRef();
}

VQDLG_CSimpleWaitDlg::~VQDLG_CSimpleWaitDlg() {
    delete widget_;
    record_->Release();
}

HRESULT VQDLG_CSimpleWaitDlg::Init() {
    const bool cancellable = (record_->flags & kSimpleWaitNotCancellable) == 0;
    if (cancellable) {
        QDialog* dialog = new QDialog(nullptr);
        connect(dialog, &QDialog::rejected, this, &VQDLG_CSimpleWaitDlg::_on_cancelButton_rejected);
        widget_ = dialog;
    } else {
        widget_ = new QWidget(nullptr);
    }
    HRESULT hr = LoadUiById(kResFormSimpleWait, widget_);
    if (FAILED(hr))
        return hr;
    if (widget_->layout() != nullptr)
        widget_->layout()->setContentsMargins(9, 9, 9, 9);
    widget_->setParent(record_->parent, Qt::Dialog);
    widget_->setWindowModality(Qt::WindowModal);
    widget_->setWindowTitle(record_->title);

    QWidget* icon = vynui::FindChildOf<QWidget>(widget_, "IconWidget");
    QDialogButtonBox* cancel = vynui::FindChildOf<QDialogButtonBox>(widget_, "CancelButton");
    if (icon == nullptr || cancel == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    std::wstring text = record_->text.toStdWString();
    SetChildLabelText(text.c_str(), widget_, "TextLabel", nullptr, Qt::ElideNone);
    // An icon strip that cannot be read leaves the icon empty; the wait goes on.
    SetBackgroundTile(kResImageStrip16, 16, 16, kSimpleWaitIconTile, icon);
    if (!cancellable) {
        cancel->hide();
        widget_->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    } else {
        connect(cancel, &QDialogButtonBox::rejected, this,
                &VQDLG_CSimpleWaitDlg::_on_cancelButton_rejected);
    }
    return S_OK;
}

HRESULT VQDLG_CSimpleWaitDlg::Run() {
    if (widget_ == nullptr || record_->task == nullptr)
        return E_NOT_INITIALIZED;
    widget_->setCursor(Qt::WaitCursor);
    widget_->show();

    QEventLoop loop;
    QFutureWatcher<void> watcher;
    connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    record_->AddRef(); // the pool task's reference
    {
        std::lock_guard<std::mutex> hold(g_startLock);
        g_starting.push_back(record_);
    }
    watcher.setFuture(QtConcurrent::run(RunNextTask));
    // The loop sleeps until the watcher reports the end; a cancel only
    // changes what the dialog shows.
    if (!watcher.isFinished())
        loop.exec();
    watcher.waitForFinished();
    widget_->hide();
    const HRESULT status = record_->outcome.load();
    return status > 0 ? S_OK : status;
}

void VQDLG_CSimpleWaitDlg::_on_cancelButton_rejected() {
    if ((record_->flags & kSimpleWaitNotCancellable) != 0 || record_->finished.load())
        return;
    cancelled_ = 1;
    // A rejected dialog hides itself; the task goes on, so the dialog stays
    // up (its cancel button spent) until the task has ended.
    if (QDialogButtonBox* cancel = vynui::FindChildOf<QDialogButtonBox>(widget_, "CancelButton"))
        cancel->setEnabled(false);
    widget_->show();
}

HRESULT RunWithSimpleWaitDialog(QWidget* parent, uint32_t flags2, uint32_t flags,
                                const WCHAR* title, const WCHAR* text, SimpleWaitTask task,
                                void* argument) {
    VQ_RUNTIME_CHECK(task != nullptr);
    if (task == nullptr)
        return E_INVALIDARG;
    SimpleWaitRecord* record = nullptr;
    HRESULT hr = CVQInternalComRootTpl<SimpleWaitRecord>::CreateInstance(
        GUID{}, reinterpret_cast<void**>(&record));
    if (FAILED(hr))
        return hr;
    record->flags = flags;
    record->flags2 = flags2;
    record->title = title != nullptr ? QString::fromWCharArray(title) : QString();
    record->text = text != nullptr ? QString::fromWCharArray(text) : QString();
    record->task = task;
    record->argument = argument;
    record->parent = parent;
    if (CVQQtGuiThreadSafeBase::OnGuiThread()) {
        hr = RunHere(record);
    } else {
        HRESULT status = E_NOT_INITIALIZED;
        CSimpleWaitGuiThreadSafe wrapper;
        hr = wrapper.Run(record, &status);
        if (SUCCEEDED(hr))
            hr = status;
    }
    record->Release();
    return hr;
}
