// Helpers shared by the source files of the files module (paths, file layer,
// file utilities, temporary files); not for other modules.
#pragma once
#ifndef VYN_INTERNAL_RUNTIME
#error "this header is internal to vyn_runtime"
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>

#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

namespace files_impl {

struct CountedStringDeleter {
    void operator()(WCHAR* handle) const { CountedStringFree(handle); }
};
using CountedPtr = std::unique_ptr<WCHAR, CountedStringDeleter>;

// The status of a failed call whose errno may be 0.
inline HRESULT StatusFromErrno(int err) {
    return err ? HResultFromErrno(err) : E_FAIL;
}
inline HRESULT LastErrnoStatus() {
    return StatusFromErrno(errno);
}

// A wide path in the locale's code set for one system call.
class LocalePath {
public:
    explicit LocalePath(const WCHAR* path) {
        char* text = nullptr;
        m_status = path ? WideToLocale(path, &text, nullptr) : E_INVALIDARG;
        if (SUCCEEDED(m_status))
            m_text.reset(text);
    }
    HRESULT status() const { return m_status; }
    const char* c_str() const { return m_text.get(); }
    char* data() { return m_text.get(); }

private:
    HeapPtr<char> m_text;
    HRESULT m_status;
};

// A positive status from a lower layer counts as success.
inline HRESULT Positive0(HRESULT hr) {
    return hr > 0 ? S_OK : hr;
}

// Calls visit(name) for each entry of dir but "." and "..", stopping at the
// first failure; a failed read of the directory fails too.
template <typename Visit> HRESULT ForEachEntry(DIR* dir, Visit visit) {
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry)
            return errno != 0 ? LastErrnoStatus() : S_OK;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const HRESULT hr = visit(entry->d_name);
        if (FAILED(hr))
            return hr;
    }
}

} // namespace files_impl
