// The certificate-store root directory.
#include "pki/certstoreroot.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>

#include "config/apppaths.h"
#include "pki/certstoreresources.h"
#include "pki/safestorage.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

#include "pki/internal/pkiutil.h"

namespace {

// Store code on any thread reads the root; the start and end replace it.
std::mutex g_rootMutex;
HeapText g_root;

const AppCertStoreRootHooks kHooks = {InitCertStoreRoot, FreeCertStoreRoot};

// The root and everything below it hold the user's trust decisions: private.
constexpr mode_t kRootMode = 0700;

// The directory store "cache" with its folder "untrusted_pol". Opening,
// creating and adding the folder are idempotent, so a set-up that stopped
// half-way is completed at the next start.
HRESULT PrepareCacheStore() {
    PkiRef<iCertStoreResources> resources;
    HRESULT hr = CreateCertStoreResources(resources.put());
    if (SUCCEEDED(hr))
        hr = resources->Init(kCertStoreKindDirectory);
    if (FAILED(hr))
        return hr;
    hr = resources->OpenStore(kCacheStoreName);
    if (hr == E_NOTFOUND)
        hr = resources->CreateStore(kCacheStoreName, 0);
    else if (hr != S_OK && SUCCEEDED(hr))
        return hr;
    if (FAILED(hr))
        return hr;
    BOOL isFolder = FALSE;
    hr = resources->IsFolder(kUntrustedPolicyFolderName, &isFolder);
    if (SUCCEEDED(hr) && !isFolder)
        hr = resources->CreateFolder(kUntrustedPolicyFolderName, 0);
    // The index is written also when the folder could not be made.
    HRESULT closed = resources->CloseStore();
    if (FAILED(hr))
        return hr;
    return FAILED(closed) ? closed : S_OK;
}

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
        hr = CreateDirTree(root.get(), kRootMode);
    }
    // The stores are directories below the root: without one there is nothing
    // to remember.
    if (!IsExistingDir(root.get()))
        return FAILED(hr) ? hr : E_FILE_EXISTS;

    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        g_root = std::move(root);
    }
    return PrepareCacheStore();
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
