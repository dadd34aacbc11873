// The application's runtime start and end: turns the product identity into the
// runtime start-up (policy file names after the product's short id, the data
// directory under /usr/local/share/tolva or /usr/share/tolva, the shipped
// settings and error tables), then prepares the application's own folders: the
// per-user certificate-store root, the documentation folder of the language
// and the folder of watermark images. Also the fixed answers of the
// application hooks that the personal-access and key-wizard code call.
//
// The certificate stores belong to a library above this one; it hands its
// root set-up over through SetAppCertStoreRootHooks before the start. Without
// them the start fails with E_NOT_INITIALIZED unless eRuntimeNoCertStoreRoot
// is given.
//
// State is written only by the start, the language change and the end, on the
// GUI thread; the getters hand out copies.
#pragma once

#include <cstdint>

#include "runtime/runtimeinit.h"
#include "runtime/types.h"

// ---- Services registered from above ----

struct AppCertStoreRootHooks {
    // Creates and remembers "<directory>/certstores" (environment variables in
    // directory expanded); shortId is passed along.
    HRESULT (*init)(const WCHAR* directory, const WCHAR* shortId);
    // Forgets the remembered root.
    void (*free)();
};
// The record must outlive its use; NULL removes it.
void SetAppCertStoreRootHooks(const AppCertStoreRootHooks* hooks);
// The registered record, or null.
const AppCertStoreRootHooks* GetAppCertStoreRootHooks();

// Hands this library's settings, product-code and registry services to the
// runtime start-up (AppRuntimeInit does it itself; other programs that call
// RuntimeInit directly call this first).
void RegisterRuntimeConfigHooks();

// ---- Start and end ----

// The application start: remembers the identity (SetAppIdentity), names the
// policy files, starts the runtime (flag eRuntimeLocalData added when
// /usr/local/share/tolva/<shortId> exists), sets the product name for
// catalogue texts when given, and prepares the application's folders. On
// failure the runtime is left down and the failing status returned.
HRESULT AppRuntimeInit(int fromInstall, uint32_t flags, const WCHAR* shortId,
                       const WCHAR* productName, int useGivenLcid, uint32_t lcid, uint32_t major,
                       uint32_t minor);
// The language change: reopens the catalogue of lcid (installed layout) and
// prepares the folders again; hives and settings stay.
HRESULT AppRuntimeInitNoSettings(uint32_t flags, const WCHAR* shortId, uint32_t lcid);
// The certificate-store root (unless eRuntimeNoCertStoreRoot; skipped when
// HOME is not set), the documentation folder of the current language and the
// watermarks folder.
HRESULT AppDataDirsInit(uint32_t flags, const WCHAR* shortId);
// RuntimeTerm, the certificate-store root released, the folders and the
// product name forgotten.
void AppRuntimeTerm();

// ---- Paths ----

// "<documentation folder of the language>/VYN! User Guide.pdf"; E_NOT_INITIALIZED
// before the start.
HRESULT GetUserGuidePath(WCHAR** path);
// A copy of the watermarks folder; E_NOT_INITIALIZED before the start.
HRESULT GetWatermarksDir(WCHAR** path);
// The prefix that access-control data puts before its hashed stream names
// ("~vyn" once the application has started, else NULL).
const WCHAR* GetStreamNamePrefix();
// The documentation folder name of a language: "de", "es", "fr", "it", "ko",
// "nl", "pt", or "en" for every other.
const WCHAR* DocLanguageFolder(uint32_t lcid);

// ---- Application hooks ----

// This application answers E_NOTIMPL (outputs untouched).
HRESULT AppPafValuesHook(uint32_t mode, const WCHAR* path, void* accessFile, uint32_t* value1,
                         uint32_t* value2);
HRESULT AppPafCheckHook(uint32_t mode);
HRESULT AppKeyCreatedHook(void* key, uint32_t value, uint32_t reserved, void* data);
// 0: the personal access file does not skip copying a key file.
HRESULT AppPafSkipHook();

// The replaceable hooks; a caller skips a NULL entry.
struct AppHookTable {
    HRESULT (*keyCreated)(void* key, uint32_t value, uint32_t reserved, void* data);
    HRESULT (*pafSkip)();
};
// The table in force (this application's answers until replaced).
const AppHookTable* GetAppHookTable();
// NULL restores this application's answers; the record must outlive its use.
void SetAppHookTable(const AppHookTable* table);
