// The registered mandatory-access warning dialog.
#include "personal/MandatoryWarning.h"

#include <atomic>

namespace {
// Null until RegisterMandatoryWarning runs; atomic, so registration and calls may come from
// different threads.
std::atomic<MandatoryWarningFunction> g_show{nullptr};
} // namespace

void RegisterMandatoryWarning(MandatoryWarningFunction show) {
    g_show.store(show);
}

MandatoryWarningFunction GetMandatoryWarning() {
    return g_show.load();
}

HRESULT ShowMandatoryWarning(iCtlWrappings* before, iCtlWrappings* after) {
    // Loaded once, so the null test and the call use the same function even if registration
    // changes in between.
    const MandatoryWarningFunction show = g_show.load();
    if (show == nullptr)
        return E_NOTIMPL;
    return show(before, after);
}
