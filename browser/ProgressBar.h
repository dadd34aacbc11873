// The progress dialog of the file manager's long operations (deleting,
// copying, moving, adding, extracting). Short operations must not flash a
// window: the dialog appears only when the operation still runs 1500 ms after
// its first report, and once shown it stays at least 2000 ms. It carries the
// operation's Cancel button. Operations run on the GUI thread; each report
// lets Qt process pending events for at most 200 ms, which keeps the interface
// alive, lets the timers fire and lets Cancel work.
#pragma once

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <string>

#include "runtime/types.h"

class QCloseEvent;
class QShowEvent;

// Start flags.
enum : DWORD {
    kProgressBarWindowModal = 0x2,
};

struct ProgressBarParams {
    QWidget* parent; // the dialog's parent window
    QWidget* center; // the widget the dialog is centred on (null: the screen)
    DWORD flags;     // kProgressBarWindowModal
};

class CProgressBar : public QDialog {
    Q_OBJECT

public:
    // Without parent; Start gives it one.
    CProgressBar();
    // Waits while the dialog is within its minimum display time (events keep
    // running), hides it and emits progressBarEnded().
    ~CProgressBar() override;

    // Loads the form, takes the parent, the modality and the place (the
    // centre widget, on which the dialog is centred when shown), and sets
    // the bar to 0 of 1000 (a busy indicator when total is 0). Does not show
    // the dialog. E_QT_OBJECT_NOT_FOUND when the form lacks a child.
    HRESULT Start(const ProgressBarParams* params, uint64_t total);
    // One report: the title, the current item's text and size, and the bytes
    // done of the item (added to the finished part). A value beyond the total
    // is taken as the total: a source that grew since it was measured must
    // not abandon its transfer. 0x800704C7 once cancelled (and from then on).
    HRESULT Update(uint32_t titleId, const WCHAR* itemText, uint64_t itemSize, uint64_t done);
    // The current value becomes the finished part, to which the next item's
    // reports add.
    HRESULT ItemDone();

signals:
    void progressBarStarted();
    void progressBarEnded();

private slots:
    void _on_cancelButton_clicked();
    void _on_timerBeforeDisplaying_timeout();
    void _on_timerBeforeHiding_timeout();

protected:
    // The window's close button and Escape cancel like Cancel; the window
    // stays until the operation notices at its next report.
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void showEvent(QShowEvent* event) override;

private:
    DWORD m_cancelled = 0;
    DWORD m_displayTimerStarted = 0;
    DWORD m_minimumDisplay = 0;
    uint64_t m_finished = 0;
    uint64_t m_current = 0;
    uint64_t m_total = 0;
    // What the dialog shows now, set again only when a report changes it.
    DWORD m_reported = 0;
    uint32_t m_titleId = 0;
    std::wstring m_itemText;
    uint64_t m_itemSize = 0;
    QPointer<QWidget> m_center; // centred on when shown, once its size is known
};
