/*
 * Maps a root attachment's container path to a path inside a local folder, and refuses any name or
 * join result that would leave that folder.
 */
#include "mail/internal/attachmentpath.h"

#include <cstdlib>
#include <cwchar>

#include "runtime/paths.h"
#include "runtime/status.h"

// Refuses empty names, "." and "..", and any name holding '/' or '\'.
bool IsSingleFileNamePart(const WCHAR* name) {
    if (name == nullptr || *name == L'\0')
        return false;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0)
        return false;
    return wcspbrk(name, L"/\\") == nullptr;
}

HRESULT AttachmentLocalPath(const WCHAR* folder, const WCHAR* containerPath, WCHAR** localPath) {
    if (folder == nullptr || *folder == L'\0' || containerPath == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    // "/a.pdf" passes; "a.pdf" and "/sub/a.pdf" are refused.
    if (containerPath[0] != L'/' || !IsSingleFileNamePart(containerPath + 1))
        return E_INVALIDARG;
    WCHAR* joined = nullptr;
    HRESULT hr = PathJoin(folder, containerPath + 1, &joined);
    if (FAILED(hr))
        return hr;
    // The joined path must be the folder (without its trailing separators),
    // one separator and the name, and nothing else.
    size_t folderLength = wcslen(folder);
    while (folderLength > 1 && folder[folderLength - 1] == L'/')
        --folderLength;
    const size_t nameLength = wcslen(containerPath + 1);
    // For example, folder "/tmp/x/" and name "a.pdf" must join to exactly "/tmp/x/a.pdf": 6 + 1 +
    // 5 = 12 characters.
    const bool inside = wcslen(joined) == folderLength + 1 + nameLength &&
                        wcsncmp(joined, folder, folderLength) == 0 &&
                        joined[folderLength] == L'/' &&
                        wcscmp(joined + folderLength + 1, containerPath + 1) == 0;
    if (!inside) {
        free(joined);
        return E_INVALIDARG;
    }
    *localPath = joined;
    return S_OK;
}
