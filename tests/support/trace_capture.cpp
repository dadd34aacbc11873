#include "tests/support/trace_capture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/status.h"
#include "runtime/trace.h"
#include "tests/support/text.h"

namespace vyntest {

ScopedTraceCapture::ScopedTraceCapture() {
    env_.Set("TMP", dir_.path().c_str());
    env_.Set("TMPDIR", dir_.path().c_str());
    status_ = TraceOpen(kTraceNoTime, Wide(dir_.file("vyntest")).c_str());
    if (FAILED(status_))
        return;
    open_ = true;
    WCHAR* path = nullptr;
    if (SUCCEEDED(TraceGetPath(TraceGetGlobal(), &path)) && path != nullptr)
        path_ = Narrow(path);
    free(path);
}

ScopedTraceCapture::~ScopedTraceCapture() {
    if (open_)
        TraceClose();
}

std::wstring ScopedTraceCapture::Finish() {
    if (open_)
        TraceClose();
    open_ = false;
    std::ifstream in(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring text(bytes.size() / 4, L'\0');
    if (!text.empty())
        memcpy(&text[0], bytes.data(), text.size() * 4); // UTF-32LE on a little-endian machine
    if (!text.empty() && text[0] == 0xFEFF)
        text.erase(0, 1);
    return text;
}

} // namespace vyntest
