// The certificate-store root directory.
#include "pki/certstoreroot.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>

#include "config/apppaths.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// Store code on any thread reads the root; the start and end replace it.
std::mutex g_rootMutex;
HeapText g_root;

const AppCertStoreRootHooks kHooks = {InitCertStoreRoot, FreeCertStoreRoot};

} // namespace

HRESULT InitCertStoreRoot(const WCHAR* directory, const WCHAR* /*shortId*/) {
    VQ_RUNTIME_CHECK(directory != nullptr);
    if (directory == nullptr)
        return E_INVALIDARG;
    size_t length = wcslen(directory);
    const WCHAR* separator = length != 0 && directory[length - 1] == L'/' ? L"" : L"/";
    WCHAR* joined = nullptr;
    HRESULT hr = FormatAlloc(&joined, L"%ls%lscertstores", directory, separator);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    HeapText joinedHolder(joined);
    WCHAR* expanded = nullptr;
    hr = ExpandEnvVars(joined, 0, &expanded);
    if (FAILED(hr))
        return hr;
    HeapText root(expanded);

    if (!IsExistingFile(root.get()) && !IsExistingDir(root.get())) {
        WCHAR* parent = nullptr;
        hr = PathGetParent(root.get(), &parent);
        if (FAILED(hr))
            return hr;
        HeapText parentHolder(parent);
        (void)CreateDirTree(parent, 0700);
        hr = CreateDirTree(root.get(), 0755);
    }
    // The stores are directories below the root: without one there is nothing
    // to remember.
    if (!IsExistingDir(root.get()))
        return FAILED(hr) ? hr : E_FILE_EXISTS;

    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = std::move(root);
    return S_OK;
}

void FreeCertStoreRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root.reset();
}

HRESULT GetCertStoreRoot(WCHAR** root) {
    VQ_RUNTIME_CHECK(root != nullptr);
    if (root == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (!g_root)
        return E_NOT_INITIALIZED;
    return WideStrDup(g_root.get(), root);
}

void RegisterCertStoreRootHooks() {
    SetAppCertStoreRootHooks(&kHooks);
}
