// Runtime start-up and termination: the product the runtime serves, the
// user-interface language (a Windows LCID), the registry hive files, the policy
// files and settings table, and the data and resource directories with the
// message catalogue. Also the process-wide language, the documentation
// directory and a few small runtime services built on them.
//
// The settings table, the product code and the registry store belong to the
// configuration library, which sits above this one. It hands its services over
// in a RuntimeConfigHooks record before it starts the runtime. A start-up step
// that needs a service nobody registered fails with E_NOT_INITIALIZED (the
// start is then undone); steps switched off by the flags need no service.
//
// The state has no lock: start-up, language change and termination run on the
// GUI thread before and after the other threads. The getters of remembered
// texts return the runtime's own text (no copy) and may be called from any
// thread while the runtime is up.
#pragma once

#include <cstdint>

#include "runtime/catalogue.h"
#include "runtime/types.h"

struct PolicyDescriptor;
struct SettingRecord;
struct ReservedValueName;

// Start-up flags (one word given to RuntimeInit, RuntimeInitLanguage and the
// application start).
enum : uint32_t {
    eRuntimeNoHives = 0x1,         // do not set up the registry hives
    eRuntimeNoSettings = 0x2,      // do not install the policy files and settings table
    eRuntimeNoCertStoreRoot = 0x4, // do not create the per-user certificate-store root
    eRuntimeNoUserDir = 0x8,       // do not create the per-user directory "$HOME/.tolva"
    eRuntimeLocalData = 0x10,      // data under "/usr/local/share/tolva", not "/usr/share/tolva"
};

// The languages the runtime accepts; any other becomes English (1033).
constexpr uint32_t kLcidEnglish = 1033;

// The configuration services the start-up calls. Every entry must be set.
struct RuntimeConfigHooks {
    // Installs the policy files and the settings table (same arguments as the
    // configuration library's SettingsInit) and removes them again.
    HRESULT(*settingsInit)
    (const WCHAR* machinePolicyFile, const WCHAR* userPolicyFile, const WCHAR* subfolder,
     const void* reserved, const PolicyDescriptor* descriptors, const SettingRecord* records,
     uint32_t settingCount, const ReservedValueName* reservedNames, void* extra);
    void (*settingsTerm)();
    // The running product's product-code text as a heap string (free with free).
    HRESULT (*getProductCode)(WCHAR** code);
    // Hands the registry store its hive files (the store borrows the strings;
    // the runtime keeps them valid until it hands over new ones; currentUser
    // may be NULL) and its product key (copied).
    HRESULT (*setHives)(const WCHAR* machine, const WCHAR* currentUser, const WCHAR* users);
    HRESULT (*setProductKey)(const WCHAR* productKey);
};

// Registers the configuration services (the record must outlive the runtime);
// NULL removes them. Call before RuntimeInit, on the thread that starts it.
void SetRuntimeConfigHooks(const RuntimeConfigHooks* hooks);
// The registered services, or null.
const RuntimeConfigHooks* GetRuntimeConfigHooks();

// ---- Start-up and termination ----

// The full start-up: runtime-check configuration, remembered product texts,
// product code, language, registry hives, settings (unless eRuntimeNoSettings)
// and the data directory with the catalogue. On failure everything done so far
// is undone and the failing status returned; a success above 0 becomes 0.
HRESULT RuntimeInit(int fromInstall, uint32_t flags, const WCHAR* shortId, int useGivenLcid,
                    uint32_t lcid, const ErrorMessageEntry* errorTable,
                    const WCHAR* machinePolicyFile, const WCHAR* userPolicyFile,
                    const WCHAR* policySubfolderText, const void* reserved,
                    const PolicyDescriptor* descriptors, const SettingRecord* records,
                    uint32_t settingCount, const ReservedValueName* reservedNames, void* extra);
// The same with a second error-message table registered with the catalogue.
HRESULT RuntimeInitEx(int fromInstall, uint32_t flags, const WCHAR* shortId, int useGivenLcid,
                      uint32_t lcid, const ErrorMessageEntry* errorTable,
                      const ErrorMessageEntry* secondErrorTable, const WCHAR* machinePolicyFile,
                      const WCHAR* userPolicyFile, const WCHAR* policySubfolderText,
                      const void* reserved, const PolicyDescriptor* descriptors,
                      const SettingRecord* records, uint32_t settingCount,
                      const ReservedValueName* reservedNames, void* extra);
// A language change: closes the catalogue, takes lcid (normalised) as the
// language and opens the data directory and catalogue again. Hives and
// settings stay. A language whose catalogue is not installed answers
// E_FILE_NOT_FOUND and changes nothing; another failure leaves the catalogue
// closed.
HRESULT RuntimeInitLanguage(int fromInstall, uint32_t flags, const WCHAR* shortId, uint32_t lcid,
                            const ErrorMessageEntry* errorTable);
// Settings, catalogue, remembered texts and the runtime-check product name are
// released; calling it twice is harmless.
void RuntimeTerm();

// ---- The steps, also callable on their own ----

// useGiven nonzero: lcid when the runtime accepts it, else 1033. Otherwise the
// first two letters of LANG ("fr", "en", "de", "es", "it", "ko", "nl", "pt"),
// 1033 for anything else or no LANG. Always S_OK.
HRESULT LanguageToLcid(int useGiven, uint32_t lcid);
HRESULT GetRuntimeLcid(uint32_t* lcid);
// 1 when the runtime accepts lcid as its user-interface language.
BOOL IsRuntimeLcid(uint32_t lcid);
// Chooses the data and resource directories and opens "vqml%04x.mdb" of the
// language; when that catalogue is not installed, the language becomes 1033
// and its catalogue opens. Installed layout (fromInstall nonzero): the data
// directory joined with shortId. Development layout: beside the running
// executable, resources in "../Fic" from there.
HRESULT DataDirInit(int fromInstall, uint32_t flags, const WCHAR* shortId,
                    const ErrorMessageEntry* errorTable, const ErrorMessageEntry* secondErrorTable);
// Machine and users hives in the system configuration directory, the
// current-user hive in "$HOME/.tolva" (created 0700 as the owner of HOME unless
// eRuntimeNoUserDir; none without HOME), handed to the registry store with the
// product key (productKey, or "unknown"). Nothing with eRuntimeNoHives.
HRESULT RegistryHivesInit(uint32_t flags, const WCHAR* productKey);
void RuntimeStringsFree();

// ---- Remembered texts (the runtime's own; NULL when not set) ----

const WCHAR* GetProductCodeText();
const WCHAR* GetProductShortNameText();
const WCHAR* GetPolicySubfolderText();
// A heap copy of the resource directory; E_NOT_INITIALIZED before start-up.
HRESULT GetResourceDir(WCHAR** copy);
// The product's documentation directory: "/usr/local/share/doc/<short id>"
// when "/usr/local/share/tolva/<short id>" is a directory, else
// "/usr/share/doc/<short id>". E_NOT_INITIALIZED without a short id.
HRESULT GetDocDir(WCHAR** dir);

// ---- Small services ----

// dir with environment variables expanded, created (0700, as the owner of its
// parent) when missing, then dir/child likewise when child is given; returns
// dir, dir/child, dir/name or dir/child/name. Creation failures are ignored.
HRESULT BuildExpandedPath(const WCHAR* dir, const WCHAR* child, const WCHAR* name, WCHAR** path);

// The desktop from DESKTOP_SESSION.
enum : int {
    eDesktopGnome = 0,
    eDesktopKde = 1,
    eDesktopXfce = 3,
    eDesktopTwm = 4,
    eDesktopOther = 5,
};
int GetDesktopSessionKind();

// The language of the system's locale, 0 when no locale name qualifies. The
// locale is only looked at, never switched.
uint32_t GetSystemUiLanguage();

inline GUID GuidValue(const GUID* guid) {
    return *guid;
}
