// The process-wide trace written into a private temporary directory for one
// test and read back: TMP and TMPDIR point at the directory while the holder
// lives, the trace opens without times, and Finish closes it and returns its
// text (UTF-32 read back as wide characters, the byte-order mark dropped).
//
//   vyntest::ScopedTraceCapture trace;
//   ASSERT_EQ(trace.status(), S_OK);
//   ... code that traces ...
//   std::wstring text = trace.Finish();
#pragma once

#include <string>

#include "runtime/types.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class ScopedTraceCapture {
public:
    ScopedTraceCapture();
    ~ScopedTraceCapture(); // closes the trace when Finish was not called
    ScopedTraceCapture(const ScopedTraceCapture&) = delete;
    ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;

    // The status of TraceOpen.
    HRESULT status() const { return status_; }
    // Closes the trace and returns everything written to it.
    std::wstring Finish();

private:
    TempDir dir_;
    ScopedEnv env_;
    std::string path_;
    HRESULT status_;
    bool open_ = false;
};

} // namespace vyntest
