// A seam of the quick-analysis switch for its tests.
#pragma once
#ifndef VYN_INTERNAL_ACCESS
#error "this header is internal to vyn_access"
#endif

namespace accesstreeimpl {

// Forgets the policy value and the process switch read or set so far.
void ForgetQuickAnalysis();

} // namespace accesstreeimpl
