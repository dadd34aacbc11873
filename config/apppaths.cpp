// The application's runtime start and end, and its folders.
#include "config/apppaths.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "config/product.h"
#include "config/registry.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/sysconf.h"
#include "runtime/system.h"
#include "runtime/trace.h"

namespace {

constexpr const char kDataDir[] = "/usr/share/tolva";
// Checked first: when the product's directory exists under this root, the start adds
// eRuntimeLocalData and the watermarks folder is taken from here.
constexpr const char kLocalDataDir[] = "/usr/local/share/tolva";
// Kept in g_app at start and returned by GetStreamNamePrefix; a static array, so the pointer stays
// valid for the whole run.
constexpr const WCHAR kStreamNamePrefix[] = L"~vyn";
constexpr const WCHAR kUserGuideName[] = L"VYN! User Guide.pdf";
constexpr uint32_t kAppSettingCount = 256;

// ---- Configuration services for the runtime start-up ----

HRESULT HookGetProductCode(WCHAR** code) {
    return GetProductCode(nullptr, code, nullptr);
}

// New hive files: documents read from the earlier ones must not answer for them.
HRESULT HookSetHives(const WCHAR* machine, const WCHAR* currentUser, const WCHAR* users) {
    RegistryResetHives();
    return RegistrySetHives(machine, currentUser, users);
}

// Positional initialisation: the functions must stay in the order of RuntimeConfigHooks' fields,
// or the runtime would call the wrong service.
const RuntimeConfigHooks kConfigHooks = {SettingsInit, SettingsTerm, HookGetProductCode,
                                         HookSetHives, RegistrySetProductKey};

// Null until SetAppCertStoreRootHooks; AppDataDirsInit then fails with E_NOT_INITIALIZED unless
// the root is skipped.
const AppCertStoreRootHooks* g_certStoreHooks = nullptr;

// ---- Application state ----

struct AppState {
    // Both folders own their text and are null before AppDataDirsInit succeeds and after
    // AppRuntimeTerm; the getters test them for that.
    HeapText docLanguageFolder;
    HeapText watermarksDir;
    const WCHAR* streamNamePrefix = nullptr;
};
AppState g_app;

// Converts locale-encoded text to a wide string; out takes ownership only on success and is left
// untouched on failure.
HRESULT ToWide(const std::string& text, HeapText* out) {
    WCHAR* wide = nullptr;
    HRESULT hr = LocaleToWide(text.c_str(), &wide, nullptr);
    if (FAILED(hr))
        return hr;
    out->reset(wide);
    return S_OK;
}

// Same ownership rule as ToWide, for PathJoin's result: out keeps its old text when the join
// fails.
HRESULT Join(const WCHAR* directory, const WCHAR* name, HeapText* out) {
    WCHAR* joined = nullptr;
    HRESULT hr = PathJoin(directory, name, &joined);
    if (FAILED(hr))
        return hr;
    out->reset(joined);
    return S_OK;
}

// The product data directory under dataDir.
HRESULT ProductDataDir(const char* dataDir, const WCHAR* shortId, HeapText* out) try {
    HeapText root;
    HRESULT hr = ToWide(DataRootPath(dataDir), &root);
    if (FAILED(hr))
        return hr;
    return Join(root.get(), shortId, out);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The product's directory exists under /usr/local/share/tolva.
bool HasLocalProductDir(const WCHAR* shortId) {
    HeapText dir;
    return SUCCEEDED(ProductDataDir(kLocalDataDir, shortId, &dir)) && IsExistingDir(dir.get());
}

uint32_t WithLocalDataFlag(uint32_t flags, const WCHAR* shortId) {
    // Only adds the bit; a caller's own eRuntimeLocalData stays set even when the directory is
    // missing.
    return HasLocalProductDir(shortId) ? flags | eRuntimeLocalData : flags;
}

bool HomeIsSet() {
    const char* home = getenv("HOME");
    return home != nullptr && *home != '\0';
}

void Trace(const WCHAR* text, HRESULT hr) {
    // Writes nothing unless a trace is open; hr follows the text as eight hex digits.
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3, L"%ls: 0x%08X", text, static_cast<unsigned>(hr));
}

// This application's default table; SetAppHookTable falls back to it when given null, so
// g_hookTable is never null.
const AppHookTable kOwnHooks = {AppKeyCreatedHook, AppPafSkipHook};
const AppHookTable* g_hookTable = &kOwnHooks;

} // namespace

void SetAppCertStoreRootHooks(const AppCertStoreRootHooks* hooks) {
    g_certStoreHooks = hooks;
}

const AppCertStoreRootHooks* GetAppCertStoreRootHooks() {
    return g_certStoreHooks;
}

// The runtime's jobs keep their throttle in the registry-style store.
static const TimedJobRegistryOps kTimedJobRegistryOps = {
    RegKeyOpenUserRoot, RegKeyOpenIn, RegKeyCreateIn, RegValueRead, RegValueSetBinary, RegKeyClose};

void RegisterRuntimeConfigHooks() {
    // Must run before RuntimeInit, which is how AppRuntimeInit orders it; the records are static,
    // so they outlive the registration.
    SetRuntimeConfigHooks(&kConfigHooks);
    RegisterTimedJobRegistry(&kTimedJobRegistryOps);
}

// ===================================================================
// Start and end
// ===================================================================

HRESULT AppRuntimeInit(int fromInstall, uint32_t flags, const WCHAR* shortId,
                       const WCHAR* productName, int useGivenLcid, uint32_t lcid, uint32_t major,
                       uint32_t minor) {
    VQ_RUNTIME_CHECK(shortId != nullptr);
    if (shortId == nullptr)
        return E_INVALIDARG;
    // Failures up to RuntimeInit return at once: nothing has been started yet, so nothing needs
    // undoing.
    HRESULT hr = SetAppIdentity(productName, major, minor);
    if (FAILED(hr))
        return hr;
    g_app.streamNamePrefix = kStreamNamePrefix;

    HeapText configDir;
    hr = ToWide(SystemConfigDir(), &configDir);
    if (FAILED(hr))
        return hr;
    WCHAR* machinePolicy = nullptr;
    // For shortId "abc" this gives "<configDir>/abc-policies.xml", with configDir from
    // SystemConfigDir.
    hr = FormatAlloc(&machinePolicy, L"%ls/%ls-policies.xml", configDir.get(), shortId);
    if (FAILED(hr))
        return hr;
    // The holders keep both names alive through the RuntimeInit call and free them on every
    // return.
    HeapText machinePolicyHolder(machinePolicy);
    WCHAR* userPolicy = nullptr;
    hr = FormatAlloc(&userPolicy, L"$HOME$/.tolva/%ls-userpolicies.xml", shortId);
    if (FAILED(hr))
        return hr;
    HeapText userPolicyHolder(userPolicy);

    flags = WithLocalDataFlag(flags, shortId);
    RegisterRuntimeConfigHooks();
    hr = RuntimeInit(fromInstall, flags, shortId, useGivenLcid, lcid, GetErrorMessageTable(),
                     machinePolicy, userPolicy, shortId, nullptr, kShippedPolicyDescriptors,
                     kShippedSettingRecords, kAppSettingCount, kShippedReservedNames, nullptr);
    // A failed RuntimeInit returns without AppRuntimeTerm; only failures after it has succeeded
    // are undone below.
    if (FAILED(hr)) {
        Trace(L"runtime start failed", hr);
        return hr;
    }
    if (productName != nullptr)
        hr = SetProductName(productName, static_cast<uint32_t>(wcslen(productName)));
    if (SUCCEEDED(hr))
        hr = AppDataDirsInit(flags, shortId);
    if (FAILED(hr)) {
        // A start that fails leaves nothing running.
        Trace(L"application folders failed", hr);
        AppRuntimeTerm();
        return hr;
    }
    return S_OK;
}

HRESULT AppRuntimeInitNoSettings(uint32_t flags, const WCHAR* shortId, uint32_t lcid) {
    VQ_RUNTIME_CHECK(shortId != nullptr);
    if (shortId == nullptr)
        return E_INVALIDARG;
    flags = WithLocalDataFlag(flags, shortId);
    HRESULT hr = RuntimeInitLanguage(1, flags, shortId, lcid, GetErrorMessageTable());
    if (FAILED(hr))
        return hr;
    // Unlike AppRuntimeInit, a failure here does not call AppRuntimeTerm; the runtime stays as
    // RuntimeInitLanguage left it.
    return AppDataDirsInit(flags, shortId);
}

HRESULT AppDataDirsInit(uint32_t flags, const WCHAR* shortId) {
    VQ_RUNTIME_CHECK(shortId != nullptr);
    if (shortId == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    // Without HOME there is no per-user directory to hold the stores ("$HOME"
    // would expand to nothing and put them at the root of the file system).
    if ((flags & eRuntimeNoCertStoreRoot) == 0 && HomeIsSet()) {
        // A registered record is required whenever the root is wanted and HOME is set; registering
        // it is the caller's job before the start.
        if (g_certStoreHooks == nullptr) {
            VQ_RUNTIME_CHECK(g_certStoreHooks != nullptr);
            return E_NOT_INITIALIZED;
        }
        hr = g_certStoreHooks->init(L"$HOME/.tolva", shortId);
        if (FAILED(hr))
            return hr;
    }

    HeapText docDir;
    HeapText docLanguageFolder;
    uint32_t lcid = 0;
    WCHAR* dir = nullptr;
    hr = GetDocDir(&dir);
    docDir.reset(dir);
    if (SUCCEEDED(hr))
        hr = GetRuntimeLcid(&lcid);
    if (SUCCEEDED(hr))
        hr = Join(docDir.get(), DocLanguageFolder(lcid), &docLanguageFolder);
    if (FAILED(hr))
        return hr;
    // The documentation folder is stored before the watermarks folder is built, so a failure below
    // leaves the new documentation folder next to the earlier watermarks folder.
    g_app.docLanguageFolder = std::move(docLanguageFolder);

    HeapText productDir;
    HeapText watermarks;
    // The same local-directory test as at start picks the root: the watermarks folder is "<product
    // data dir>/Watermarks" under the local root when it exists, else under the system one.
    hr = ProductDataDir(HasLocalProductDir(shortId) ? kLocalDataDir : kDataDir, shortId,
                        &productDir);
    if (SUCCEEDED(hr))
        hr = Join(productDir.get(), L"Watermarks", &watermarks);
    if (FAILED(hr))
        return hr;
    g_app.watermarksDir = std::move(watermarks);
    return S_OK;
}

void AppRuntimeTerm() {
    RuntimeTerm();
    if (g_certStoreHooks != nullptr)
        g_certStoreHooks->free();
    g_app.docLanguageFolder.reset();
    g_app.watermarksDir.reset();
    // The product name is dropped but the current version numbers are passed back unchanged.
    SetAppIdentity(nullptr, GetVersionMajorValue(), GetVersionMinorValue());
}

// ===================================================================
// Paths
// ===================================================================

const WCHAR* DocLanguageFolder(uint32_t lcid) {
    switch (lcid) {
    case 1031:
        return L"de";
    case 1034:
        return L"es";
    case 1036:
        return L"fr";
    case 1040:
        return L"it";
    case 1042:
        return L"ko";
    case 1043:
        return L"nl";
    case 2070:
        return L"pt";
    default:
        return L"en";
    }
}

HRESULT GetUserGuidePath(WCHAR** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    // Before AppDataDirsInit succeeds, or after AppRuntimeTerm, the folder is null and no path is
    // built.
    if (!g_app.docLanguageFolder)
        return E_NOT_INITIALIZED;
    // The caller owns the result, e.g. "<docDir>/de/VYN! User Guide.pdf" for a folder "de".
    return FormatAlloc(path, L"%ls/%ls", g_app.docLanguageFolder.get(), kUserGuideName);
}

HRESULT GetWatermarksDir(WCHAR** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    if (!g_app.watermarksDir)
        return E_NOT_INITIALIZED;
    return WideStrDup(g_app.watermarksDir.get(), path) == S_OK ? S_OK : E_OUTOFMEMORY;
}

const WCHAR* GetStreamNamePrefix() {
    return g_app.streamNamePrefix;
}

// ===================================================================
// Application hooks
// ===================================================================

HRESULT AppPafValuesHook(uint32_t, const WCHAR*, void*, uint32_t*, uint32_t*) {
    return E_NOTIMPL;
}
HRESULT AppPafCheckHook(uint32_t) {
    return E_NOTIMPL;
}
HRESULT AppKeyCreatedHook(void*, uint32_t, uint32_t, void*) {
    return E_NOTIMPL;
}
HRESULT AppPafSkipHook() {
    return S_OK;
}

const AppHookTable* GetAppHookTable() {
    return g_hookTable;
}
void SetAppHookTable(const AppHookTable* table) {
    g_hookTable = table != nullptr ? table : &kOwnHooks;
}
