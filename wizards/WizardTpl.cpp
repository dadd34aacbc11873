// The parts of the wizard framework that do not depend on a wizard class.
#include "wizards/WizardTpl.h"

int32_t ResolveWizPageOptions(int32_t options, bool isStart, bool isLast) {
    const int32_t back = isStart ? 0 : kWizOptBack;
    // A start entry that is also the last gets Finish alone, with no Back.
    if (options == kWizOptAuto)
        return back | (isLast ? kWizOptFinal : kWizOptNext);
    if (options == kWizOptAutoNext)
        return back | kWizOptNext | (isLast ? kWizOptLastEntry : 0);
    // Explicit option sets pass through unchanged, except that the start entry loses Back, having
    // no page to return to.
    return isStart ? (options & ~kWizOptBack) : options;
}

QList<QWizard::WizardButton> WizButtonLayout(int32_t options) {
    QList<QWizard::WizardButton> layout;
    layout << QWizard::Stretch;
    if ((options & kWizOptBack) != 0)
        layout << QWizard::BackButton;
    if ((options & kWizOptNext) != 0)
        layout << QWizard::NextButton;
    // Either bit shows Finish.
    if ((options & (kWizOptFinal | kWizOptLastEntry)) != 0)
        layout << QWizard::FinishButton;
    layout << QWizard::CancelButton;
    return layout;
}
