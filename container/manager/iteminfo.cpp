/*
 * Frees the heap strings of an item record and makes a heap copy of a name's base name, reporting
 * bad arguments and failed allocation as HRESULT codes.
 */
#include "container/manager/iteminfo.h"

#include <cstdlib>
#include <cwchar>

#include "runtime/checks.h"
#include "runtime/status.h"

void FreeFileItemInfo(FileItemInfo* info) {
    if (!info)
        return;
    free(info->path);
    free(info->parentPath);
    free(info->name);
    free(info->baseName);
    *info = FileItemInfo{};
}

HRESULT MakeBaseName(const WCHAR* name, WCHAR** baseName) {
    VQ_RUNTIME_CHECK(name != nullptr && baseName != nullptr);
    if (!name || !baseName)
        return E_INVALIDARG;
    const WCHAR* dot = wcschr(name, L'.');
    // For "report.tar.gz" the first dot is at index 6, so length is 6 and the copy is "report"; a
    // name starting with '.' gives length 0, an empty string.
    const size_t length = dot ? static_cast<size_t>(dot - name) : wcslen(name);
    auto* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (!copy)
        return E_OUTOFMEMORY;
    wmemcpy(copy, name, length);
    copy[length] = L'\0';
    *baseName = copy;
    return S_OK;
}
