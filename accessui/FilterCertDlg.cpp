/*
 * Picks one certificate out of a list of encoded candidates. The list is first cut down to entries
 * that decode and have a start of validity, and, unless asked to keep them, are accepted for
 * encryption. The rest are ordered latest start first. With a trust engine, entries are judged one
 * by one: the first fully trusted one wins, otherwise the first with warnings. Without an engine
 * the first entry wins. A wait dialog appears once the selection's own event loop runs, and it is
 * kept up for at least 3 s before a choice is accepted. The clock, the hold and the engine factory
 * are replaceable through g_seams.
 */
#include "accessui/FilterCertDlg.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "accessui/internal/FilterCertSeams.h"
#include "config/settings.h"
#include "pki/certfiles.h"
#include "pki/trust.h"
#include "runtime/comroot.h"
#include "runtime/system.h"
#include "widgets/QtUIHelpers.h"

namespace {

uint32_t RealNowSeconds() {
    return static_cast<uint32_t>(time(nullptr));
}

// Converts the remaining hold from seconds to timer milliseconds, for example 2 s to 2000 ms.
int RealHoldMilliseconds(uint32_t seconds) {
    return static_cast<int>(seconds * 1000);
}

// The seams in use; SetFilterCertSeamsForTesting replaces them.
FilterCertSeams g_seams = {RealNowSeconds, RealHoldMilliseconds, CreateConfiguredTrust};

// Finish keeps a visible wait dialog up for at least this many seconds after _on_timer_timeOut
// recorded shownAt_.
constexpr uint32_t kMinimumShownSeconds = 3;
// The show timer fires at the first turn of the event loop; a selection that ends during Run's
// synchronous part never shows the dialog.
constexpr int kShowTimerMs = 3;
// The longest the selection's own loop sleeps before it looks at its state.
constexpr int kLoopTickMs = 200;

// Chain control is only off when the setting record exists and its policy value is true; then no
// engine is made, and the first listed entry is accepted.
bool ChainControlDisabled() {
    return GetSettingRecord(kSettingDisableCertChainControl) != nullptr &&
           GetPolicyBool(kSettingDisableCertChainControl);
}

} // namespace

// Starts from the real functions and then takes each non-null member of seams, so a null argument
// or null member restores the real behaviour. The previous set is returned so a test can put it
// back.
FilterCertSeams SetFilterCertSeamsForTesting(const FilterCertSeams* seams) {
    const FilterCertSeams before = g_seams;
    g_seams = {RealNowSeconds, RealHoldMilliseconds, CreateConfiguredTrust};
    if (seams != nullptr) {
        if (seams->nowSeconds != nullptr)
            g_seams.nowSeconds = seams->nowSeconds;
        if (seams->holdMilliseconds != nullptr)
            g_seams.holdMilliseconds = seams->holdMilliseconds;
        if (seams->createTrust != nullptr)
            g_seams.createTrust = seams->createTrust;
    }
    return before;
}

void FreeUsableCertificates(CountedString* encodings, iCertApi** certificates, uint32_t count) {
    // Each array is checked for null separately; entries that Accept moved out are null and are
    // passed over.
    for (uint32_t i = 0; i < count; ++i) {
        if (encodings != nullptr)
            CountedStringFree(encodings[i]);
        if (certificates != nullptr && certificates[i] != nullptr)
            certificates[i]->Release();
    }
    free(encodings);
    free(certificates);
}

HRESULT ListUsableCertificates(const CountedString* candidates, uint32_t count, uint32_t flags,
                               uint32_t, CountedString** encodings, iCertApi*** certificates,
                               uint32_t* kept) {
    // Clears the outputs first; an empty list gives E_NOTFOUND. The fourth parameter is not used.
    if (encodings == nullptr || certificates == nullptr || kept == nullptr ||
        (candidates == nullptr && count != 0))
        return E_INVALIDARG;
    *encodings = nullptr;
    *certificates = nullptr;
    *kept = 0;
    if (count == 0)
        return E_NOTFOUND;
    // calloc zeroes both arrays, so slots never filled stay null for FreeUsableCertificates.
    auto* ders = static_cast<CountedString*>(calloc(count, sizeof(CountedString)));
    auto* objects = static_cast<iCertApi**>(calloc(count, sizeof(iCertApi*)));
    std::vector<uint64_t> starts;
    if (ders == nullptr || objects == nullptr) {
        free(ders);
        free(objects);
        return E_OUTOFMEMORY;
    }
    uint32_t n = 0;
    HRESULT hr = S_OK;
    try {
        starts.reserve(count);
        // Entries that fail to decode, lack a validity or are not usable are skipped. A failure to
        // create the object, copy the data or allocate memory ends the whole listing.
        for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
            CountedString candidate = candidates[i];
            // An empty entry is no certificate: passed over like one that
            // does not decode.
            if (candidate == nullptr || CountedStringByteLen(candidate) == 0)
                continue;
            ComRef<iCertApi> cert;
            hr = CreateCertApi(cert.out());
            // The object keeps its own copy: the one handed out outlives the
            // caller's candidates.
            if (SUCCEEDED(hr))
                hr = cert->SetEncodedCopy(&candidate);
            if (FAILED(hr))
                break;
            uint64_t start = 0;
            // Only the start of validity is read; it is the sort key below.
            if (FAILED(cert->Decode()) || FAILED(cert->GetValidity(&start, nullptr)))
                continue;
            if (!(flags & kFilterCertKeepUnusable)) {
                int usable = 0;
                if (FAILED(CheckCertForEncryption(cert.get(), 0, &usable)) || !usable)
                    continue;
            }
            // The handed-out encoding is a separate copy of the caller's bytes, apart from the
            // certificate object's own copy.
            CountedString copy =
                CountedStringAllocBytes(candidate, CountedStringByteLen(candidate));
            if (copy == nullptr) {
                hr = E_OUTOFMEMORY;
                break;
            }
            // In front of the first kept entry that starts earlier.
            uint32_t at = 0;
            // Keeps entries latest start first, and equal starts in list order. Starts 5, 9, 7
            // give [5], then 9 goes in front ([9,5]), then 7 goes after 9 ([9,7,5]).
            while (at < n && FileTimeCompare(&starts[at], &start) >= 0)
                ++at;
            for (uint32_t j = n; j > at; --j) {
                ders[j] = ders[j - 1];
                objects[j] = objects[j - 1];
            }
            ders[at] = copy;
            objects[at] = cert.detach();
            starts.insert(starts.begin() + at, start);
            ++n;
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // No entry survived the checks: E_NOTFOUND, with all kept entries freed below.
    if (SUCCEEDED(hr) && n == 0)
        hr = E_NOTFOUND;
    if (FAILED(hr)) {
        FreeUsableCertificates(ders, objects, n);
        return hr;
    }
    *encodings = ders;
    *certificates = objects;
    *kept = n;
    return S_OK;
}

// ===================================================================
// The selection
//
// Not chosen (chosen_ -1) -> judging entry after entry -> chosen -> (the wait
// dialog visible, shown less than 3 s ago) waiting for the hold timer ->
// done. The engine answers from inside Evaluate, so judging the next entry
// happens within the previous verdict; done_ is also set by a failure, by the
// end of the list without a usable verdict and by the user closing the wait
// dialog. A verdict arriving after done_ is dropped.
// ===================================================================

namespace {

// Inputs of the selection plus its two outputs, chosen and chosenCertificate. It lives on
// SelectTrustedCertificate's stack, so it outlives the CFilterCertDlg that writes to it.
struct CertFilterRequest {
    const WCHAR* title;
    const WCHAR* information;
    QWidget* parent;
    QWidget* centreOn;
    uint32_t modal;
    const CountedString* candidates;
    uint32_t count;
    uint32_t flags;
    uint32_t trustSetting;
    iVQTrust* trust;
    CountedString chosen;
    iCertApi* chosenCertificate;
};

} // namespace

class CFilterCertDlg : public QObject,
                       public virtual CVQInternalComRootTpl<CFilterCertDlg>,
                       public virtual iVQTrustResponse {
    Q_OBJECT

public:
    explicit CFilterCertDlg(CertFilterRequest* request);
    ~CFilterCertDlg() override;

    VQ_COM_ROOT_IUNKNOWN(CFilterCertDlg)
    VQ_INTERFACE_MAP_BEGIN(iVQTrustResponse)
    VQ_INTERFACE_ENTRY(iVQTrustResponse)
    VQ_INTERFACE_MAP_END()

    HRESULT SetUpWaitDialog();
    HRESULT Run();
    // Closes the wait dialog and stops both timers: an engine that still holds
    // the receiver finds nothing to act on.
    void Dispose();

    void Respond(uint64_t context, uint32_t requestId, IUnknown* result) override;

private slots:
    void _on_timer_timeOut();
    void _on_dialog_finished(int);

private:
    void Judge();
    void JudgeNext();
    void Finish();
    void Accept();
    void End(HRESULT status) {
        result_ = status;
        done_ = true;
    }

    // judging_ is the entry now with the engine; chosen_ is the winner; firstLevel2_ is the first
    // entry judged with warnings; shownAt_ is when the wait dialog appeared, in nowSeconds units.
    CertFilterRequest* request_;
    CountedString* encodings_ = nullptr;
    iCertApi** certificates_ = nullptr;
    uint32_t count_ = 0;
    int32_t judging_ = -1;
    int32_t chosen_ = -1;
    int32_t firstLevel2_ = -1;
    uint32_t shownAt_ = 0;
    bool done_ = false;
    HRESULT result_ = S_OK;
    std::unique_ptr<QDialog> dialog_;
    QTimer showTimer_;
    QTimer holdTimer_;
};

CFilterCertDlg::CFilterCertDlg(CertFilterRequest* request) : request_(request) {}

// Whatever Accept did not move out is freed here.
CFilterCertDlg::~CFilterCertDlg() {
    FreeUsableCertificates(encodings_, certificates_, count_);
}

// Builds the wait dialog but does not show it; fails if the form cannot be loaded or InfoLabel or
// InfoIcon is missing.
HRESULT CFilterCertDlg::SetUpWaitDialog() {
    dialog_.reset(new (std::nothrow) QDialog(request_->parent, Qt::Dialog));
    if (!dialog_)
        return E_OUTOFMEMORY;
    QDialog* dialog = dialog_.get();
    HRESULT hr = LoadUiById(kResFormFilterCertDlg, dialog);
    if (FAILED(hr))
        return hr;
    if (dialog->layout() != nullptr)
        dialog->layout()->setContentsMargins(20, 20, 20, 20);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setModal(request_->modal != 0);
    dialog->setWindowTitle(
        QString::fromWCharArray(request_->title != nullptr ? request_->title : L""));
    CenterOnWidget(dialog, request_->centreOn);
    hr = SetChildLabelText(request_->information, dialog, "InfoLabel", nullptr, Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    QWidget* icon = dialog->findChild<QWidget*>("InfoIcon");
    if (icon == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // The picture only decorates: a strip that cannot be read leaves it plain.
    CImageStrip strip;
    QPixmap tile;
    if (SUCCEEDED(strip.Load(kResImageStripList16, 16, 16)) &&
        SUCCEEDED(strip.GetTile(kFilterCertInfoTile, &tile))) {
        QPalette palette = icon->palette();
        palette.setBrush(QPalette::All, icon->backgroundRole(), QBrush(tile));
        icon->setPalette(palette);
        icon->setAutoFillBackground(true);
    }
    // Closing the dialog cancels the selection; the two timers share one slot, which tells them
    // apart by sender().
    connect(dialog, &QDialog::finished, this, &CFilterCertDlg::_on_dialog_finished);
    showTimer_.setInterval(kShowTimerMs);
    connect(&showTimer_, &QTimer::timeout, this, &CFilterCertDlg::_on_timer_timeOut);
    connect(&holdTimer_, &QTimer::timeout, this, &CFilterCertDlg::_on_timer_timeOut);
    return S_OK;
}

HRESULT CFilterCertDlg::Run() {
    showTimer_.start();
    // The list-only flag is added to the caller's flags for the listing; without an engine the
    // first entry, the one with the latest start, is accepted at once.
    HRESULT hr = ListUsableCertificates(
        request_->candidates, request_->count, request_->flags | kFilterCertListOnly,
        request_->trustSetting, &encodings_, &certificates_, &count_);
    if (FAILED(hr)) {
        End(hr);
    } else if (request_->trust == nullptr) {
        chosen_ = 0;
        Accept();
    } else {
        judging_ = 0;
        Judge();
    }
    if (!done_) {
        // Wakes the loop at least every kLoopTickMs, whatever else happens.
        QTimer tick;
        tick.start(kLoopTickMs);
        // Runs the event loop until done_ is set, by Accept, End, a cancel or Dispose; the tick
        // timer makes sure WaitForMoreEvents returns at least every 200 ms.
        while (!done_)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    showTimer_.stop();
    holdTimer_.stop();
    return result_;
}

void CFilterCertDlg::Dispose() {
    showTimer_.stop();
    holdTimer_.stop();
    if (dialog_)
        dialog_->disconnect(this);
    dialog_.reset();
    done_ = true;
}

void CFilterCertDlg::Judge() {
    const BOOL useLocalStores = (request_->flags & kFilterCertNoLocalStores) ? FALSE : TRUE;
    // The engine answers through Respond before it returns; the reference
    // keeps this object alive should it hold the receiver longer.
    const HRESULT hr = request_->trust->EvaluateWithResponse(encodings_[judging_], nullptr, this, 0,
                                                             nullptr, useLocalStores);
    // A failure reported after done_ is ignored, so a result already reached inside Evaluate, such
    // as an acceptance or a cancel, is kept.
    if (FAILED(hr) && !done_)
        End(hr);
}

void CFilterCertDlg::JudgeNext() {
    ++judging_;
    if (judging_ < static_cast<int32_t>(count_)) {
        Judge();
        return;
    }
    // Past the last entry with no fully trusted one: the first entry with warnings wins, or with
    // none the result is E_NOTFOUND.
    if (firstLevel2_ < 0) {
        End(E_NOTFOUND);
        return;
    }
    chosen_ = firstLevel2_;
    Finish();
}

void CFilterCertDlg::Respond(uint64_t, uint32_t, IUnknown* result) {
    // Answers that come after a choice, after done_, or with no entry being judged are dropped.
    if (done_ || chosen_ >= 0 || judging_ < 0 || judging_ >= static_cast<int32_t>(count_))
        return;
    uint32_t level = kTrustLevelNotTrusted;
    void* out = nullptr;
    // A null result, a failed QueryInterface or an unreadable level all count as not trusted.
    if (result != nullptr && SUCCEEDED(result->QueryInterface(IID_iVQTrustResult, &out))) {
        auto* verdict = static_cast<iVQTrustResult*>(out);
        if (FAILED(verdict->GetTrustLevel(&level)))
            level = kTrustLevelNotTrusted;
        verdict->Release();
    }
    // Any level other than not trusted or warnings ends the search at once. Levels [not trusted,
    // warnings, trusted] choose entry 2; levels [warnings, not trusted] choose entry 0 at the end
    // of the list.
    if (level == kTrustLevelNotTrusted) {
        JudgeNext();
    } else if (level == kTrustLevelWarnings) {
        if (firstLevel2_ < 0)
            firstLevel2_ = judging_;
        JudgeNext();
    } else {
        chosen_ = judging_;
        Finish();
    }
}

// Example: shown at 100, now 101, so until is 103, and the hold timer runs 2000 ms before Accept.
// A dialog never shown, including under the no-wait flag, accepts at once.
void CFilterCertDlg::Finish() {
    if (!dialog_->isVisible()) {
        Accept();
        return;
    }
    const uint32_t now = g_seams.nowSeconds();
    const uint32_t until = shownAt_ + kMinimumShownSeconds;
    if (now >= until) {
        Accept();
        return;
    }
    holdTimer_.start(g_seams.holdMilliseconds(until - now));
}

void CFilterCertDlg::Accept() {
    // Ownership of the chosen encoding and certificate moves to the request; nulling the slots
    // keeps the destructor from freeing them.
    request_->chosen = encodings_[chosen_];
    encodings_[chosen_] = nullptr;
    request_->chosenCertificate = certificates_[chosen_];
    certificates_[chosen_] = nullptr;
    End(S_OK);
}

void CFilterCertDlg::_on_timer_timeOut() {
    // Stopping the show timer makes it fire once. shownAt_ is recorded even when the dialog stays
    // hidden, but Finish then sees it invisible.
    if (sender() == &showTimer_) {
        showTimer_.stop();
        if (chosen_ < 0 && !done_) {
            if (!(request_->flags & kFilterCertNoWaitDialog)) {
                dialog_->show();
                dialog_->setCursor(Qt::WaitCursor);
            }
            shownAt_ = g_seams.nowSeconds();
        }
    } else if (sender() == &holdTimer_) {
        holdTimer_.stop();
        if (!done_)
            Accept();
    }
}

void CFilterCertDlg::_on_dialog_finished(int) {
    // Dispose disconnects this slot first, so only a user close reaches it.
    if (!done_)
        End(E_CANCEL);
}

HRESULT SelectTrustedCertificate(QWidget* parent, QWidget* centreOn, uint32_t modal,
                                 const WCHAR* title, const WCHAR* information,
                                 const CountedString* candidates, uint32_t count, uint32_t flags,
                                 uint32_t trustSetting, CountedString* chosen,
                                 iCertApi** chosenCertificate) {
    // Outputs are nulled before any check, so every failure leaves them null.
    if (chosen != nullptr)
        *chosen = nullptr;
    if (chosenCertificate != nullptr)
        *chosenCertificate = nullptr;
    if (candidates == nullptr && count != 0)
        return E_INVALIDARG;
    CertFilterRequest request = {title, information, parent,       centreOn, modal,   candidates,
                                 count, flags,       trustSetting, nullptr,  nullptr, nullptr};
    ComRef<CFilterCertDlg> selection(new (std::nothrow) CFilterCertDlg(&request));
    if (!selection)
        return E_OUTOFMEMORY;
    selection->AddRef();
    ComRef<iVQTrust> trust;
    HRESULT hr = S_OK;
    // Failing to create the engine ends the selection before any dialog is built.
    if (!ChainControlDisabled()) {
        hr = g_seams.createTrust(trust.out(), flags & kFilterCertTrustOptions, trustSetting);
        if (FAILED(hr))
            return hr;
        request.trust = trust.get();
    }
    hr = selection->SetUpWaitDialog();
    if (SUCCEEDED(hr))
        hr = selection->Run();
    // Dispose runs even when set-up fails, closing the dialog and stopping the timers before the
    // last reference is dropped.
    selection->Dispose();
    selection.reset();
    // picked now holds the chosen certificate's reference: a failure releases it, and detach hands
    // it to the caller.
    ComRef<iCertApi> picked(request.chosenCertificate);
    if (FAILED(hr)) {
        CountedStringFree(request.chosen);
        return hr;
    }
    // A caller that does not want the encoding still gets it freed.
    if (chosen != nullptr)
        *chosen = request.chosen;
    else
        CountedStringFree(request.chosen);
    if (chosenCertificate != nullptr)
        *chosenCertificate = picked.detach();
    return S_OK;
}

HRESULT FilterUserCertificates(const WCHAR* title, const WCHAR* prompt,
                               const CountedString* certificates, uint32_t count, uint32_t flags,
                               uint32_t ekuSetting, CountedString* der, iCertApi** certificate) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Works only under a QApplication, whose thread runs the dialog.
    if (application == nullptr)
        return E_NOT_INITIALIZED;
    auto select = [&]() {
        return SelectTrustedCertificate(nullptr, nullptr, 1, title, prompt, certificates, count,
                                        flags, ekuSetting, der, certificate);
    };
    // On the GUI thread the selection runs directly. A blocking queued call from there would wait
    // on itself, so it is used only from other threads, which it blocks until select returns.
    if (QThread::currentThread() == application->thread())
        return select();
    HRESULT hr = E_UNEXPECTED;
    if (!QMetaObject::invokeMethod(
            application, [&]() { hr = select(); }, Qt::BlockingQueuedConnection))
        return E_UNEXPECTED;
    return hr;
}

#include "FilterCertDlg.moc"
