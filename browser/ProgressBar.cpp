// The progress dialog and the clock it passes time with.
#include "browser/ProgressBar.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QTimer>

#include <cstdlib>

#include "browser/internal/ProgressClock.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Times are in milliseconds. kBarMaximum is the bar's scale, so progress is shown in thousandths
// of the total.
enum : int {
    kFormProgressBar = 0x60,
    kDelayBeforeShowingMs = 1500,
    kMinimumDisplayMs = 2000,
    kEventSliceMs = 200,
    kBarMaximum = 1000,
    kMinimumWidth = 420, // at 96 dpi: a path wraps into a few lines, not a column
};

// The clock used unless SetProgressClock installs another one: real Qt timers and event loops.
class QtProgressClock : public ProgressClock {
public:
    void SingleShot(QObject* owner, int ms, std::function<void()> fire) override {
        QTimer::singleShot(ms, owner, std::move(fire));
    }
    void ProcessEvents(int maxMs) override {
        QCoreApplication::processEvents(QEventLoop::AllEvents, maxMs);
    }
    void WaitEvents(int maxMs) override {
        QEventLoop loop;
        // The local loop runs until the timer quits it, so other events, the hiding timer among
        // them, keep firing while it waits.
        QTimer::singleShot(maxMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
};

QtProgressClock g_qtClock;
ProgressClock* g_clock = &g_qtClock;

} // namespace

ProgressClock* GetProgressClock() {
    return g_clock;
}

ProgressClock* SetProgressClock(ProgressClock* clock) {
    ProgressClock* previous = g_clock;
    // A null clock restores the Qt clock. The built-in clock is returned as nullptr, so passing
    // the result back restores the previous state.
    g_clock = clock ? clock : &g_qtClock;
    return previous == &g_qtClock ? nullptr : previous;
}

CProgressBar::CProgressBar() : QDialog(nullptr) {}

CProgressBar::~CProgressBar() {
    // Waits in 200 ms slices until the hiding timer clears the flag.
    while (m_minimumDisplay)
        GetProgressClock()->WaitEvents(kEventSliceMs);
    hide();
    emit progressBarEnded();
}

HRESULT CProgressBar::Start(const ProgressBarParams* params, uint64_t total) {
    if (!params)
        return E_INVALIDARG;
    m_total = total;
    HRESULT hr = LoadUiById(kFormProgressBar, this);
    if (FAILED(hr))
        return hr;
    auto* bar = findChild<QProgressBar*>(QStringLiteral("ProgressBar"));
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("CancelPB"));
    // All four children are checked now, so Update can look them up by name.
    if (!bar || !buttons || !findChild<QLabel*>(QStringLiteral("SrcLabel")) ||
        !findChild<QLabel*>(QStringLiteral("SizeLabel")))
        return E_QT_OBJECT_NOT_FOUND;
    setParent(params->parent, Qt::Dialog);
    setMinimumWidth(static_cast<int>(ScaleForScreen(kMinimumWidth)));
    setWindowModality((params->flags & kProgressBarWindowModal) ? Qt::WindowModal : Qt::NonModal);
    m_center = params->center;
    // UniqueConnection keeps a repeated Start from connecting Cancel twice.
    connect(buttons, &QDialogButtonBox::rejected, this, &CProgressBar::_on_cancelButton_clicked,
            Qt::UniqueConnection);
    bar->setMinimum(0);
    // A maximum of 0 turns the bar into a busy indicator.
    bar->setMaximum(total ? kBarMaximum : 0);
    bar->setValue(0);
    return S_OK;
}

HRESULT CProgressBar::Update(uint32_t titleId, const WCHAR* itemText, uint64_t itemSize,
                             uint64_t done) {
    if (m_cancelled) {
        hide();
        // Once cancelled, every later report fails the same way.
        return E_CANCEL;
    }
    // A request of many small files reports thousands of times with the same
    // title and item: only what changed is set again, so that the reports
    // cost the dialog nothing but the events they let run.
    const std::wstring text = itemText != nullptr ? itemText : L"";
    if (!m_reported || titleId != m_titleId) {
        SetWindowTitleById(titleId, this);
        m_titleId = titleId;
    }
    if (!m_reported || text != m_itemText) {
        SetChildLabelText(itemText, this, "SrcLabel", nullptr, Qt::ElideNone);
        m_itemText = text;
    }
    if (!m_reported || itemSize != m_itemSize) {
        if (auto* size = findChild<QLabel*>(QStringLiteral("SizeLabel"))) {
            // A size of 0 hides the size label.
            size->setVisible(itemSize != 0);
            if (itemSize != 0) {
                WCHAR* formatted = FormatByteSize(static_cast<int64_t>(itemSize));
                size->setText(formatted ? QString::fromWCharArray(formatted) : QString());
                free(formatted);
            }
        }
        m_itemSize = itemSize;
    }
    m_reported = 1;
    // Example: total 1000, finished 600 and done 500 give 1100, clamped to 1000 and shown at
    // position 1000. With total 4000, a value of 1000 gives position 250.
    uint64_t value = m_finished + done;
    if (value > m_total)
        value = m_total;
    m_current = value;
    const int position = m_total ? static_cast<int>(value * kBarMaximum / m_total) : 0;
    if (auto* bar = findChild<QProgressBar*>(QStringLiteral("ProgressBar")))
        if (bar->value() != position)
            bar->setValue(position);
    // Only the first report starts the 1500 ms timer. If the dialog is destroyed first, Qt drops
    // the timer's call along with its owner.
    if (!m_displayTimerStarted) {
        m_displayTimerStarted = 1;
        GetProgressClock()->SingleShot(this, kDelayBeforeShowingMs,
                                       [this] { _on_timerBeforeDisplaying_timeout(); });
    }
    GetProgressClock()->ProcessEvents(kEventSliceMs);
    return S_OK;
}

HRESULT CProgressBar::ItemDone() {
    if (!findChild<QProgressBar*>(QStringLiteral("ProgressBar")))
        return E_QT_OBJECT_NOT_FOUND;
    // The finished part takes the clamped value, so it never passes the total.
    m_finished = m_current;
    return S_OK;
}

void CProgressBar::_on_cancelButton_clicked() {
    m_cancelled = 1;
}

void CProgressBar::_on_timerBeforeDisplaying_timeout() {
    show();
    // Set once the dialog is visible. The destructor waits on it until the hiding timer clears it.
    m_minimumDisplay = 1;
    GetProgressClock()->SingleShot(this, kMinimumDisplayMs,
                                   [this] { _on_timerBeforeHiding_timeout(); });
}

void CProgressBar::_on_timerBeforeHiding_timeout() {
    m_minimumDisplay = 0;
}

void CProgressBar::closeEvent(QCloseEvent* event) {
    m_cancelled = 1;
    // The close is refused. Cancelling leaves closing to the operation.
    event->ignore();
}

void CProgressBar::reject() {
    m_cancelled = 1;
}

void CProgressBar::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Sized to its texts, then centred: centring before the size is known
    // would place the dialog by a size it never has.
    adjustSize();
    setFixedHeight(height());
    CenterOnWidget(this, m_center);
}
