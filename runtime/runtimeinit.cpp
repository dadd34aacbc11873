// Runtime start-up and termination. The start runs its steps in a fixed order
// (checks, texts, product code, language, hives, settings, data directory) and
// undoes all of them when one fails, so a failed start leaves the runtime down.
#include "runtime/runtimeinit.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale>
#include <memory>
#include <new>
#include <string>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/fileutil.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/sysconf.h"
#include "runtime/system.h"

namespace {

constexpr const char kDataDir[] = "/usr/share/tolva";
constexpr const char kLocalDataDir[] = "/usr/local/share/tolva";
constexpr const char kDocDir[] = "/usr/share/doc/";
constexpr const char kLocalDocDir[] = "/usr/local/share/doc";
constexpr uint32_t kRuntimeLcids[] = {1031, 1033, 1034, 1036, 1040, 1042, 1043, 2070, 3082};

const RuntimeConfigHooks* g_hooks = nullptr;

// The remembered state (see the header for who writes it and when).
struct RuntimeState {
    uint32_t language = 0;
    HeapText resourceDir;
    HeapText productKey;
    HeapText policySubfolder;
    HeapText shortId;
    HeapText productCode;
};
RuntimeState g_state;

// The hive paths the registry store was last given. The store borrows them, so
// they live until it has been handed new ones, even past RuntimeStringsFree.
struct HandedHives {
    HeapText machine;
    HeapText user;
    HeapText users;
};
HandedHives g_handedHives;

HRESULT Copy(const WCHAR* text, HeapText* out) {
    WCHAR* copy = nullptr;
    HRESULT hr = WideStrDup(text, &copy);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    out->reset(copy);
    return S_OK;
}

HRESULT Join(const WCHAR* directory, const WCHAR* name, HeapText* out) {
    WCHAR* joined = nullptr;
    HRESULT hr = PathJoin(directory, name, &joined);
    if (FAILED(hr))
        return hr;
    out->reset(joined);
    return S_OK;
}

HRESULT LocalePathToWide(const std::string& path, HeapText* out) {
    WCHAR* wide = nullptr;
    HRESULT hr = LocaleToWide(path.c_str(), &wide, nullptr);
    if (FAILED(hr))
        return hr;
    out->reset(wide);
    return S_OK;
}

// The value of HOME in wide text, or NULL when it is unset or empty (an empty
// HOME would put the per-user files in the current directory).
HRESULT HomeDir(HeapText* out) {
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0') {
        out->reset();
        return S_OK;
    }
    return LocalePathToWide(home, out);
}

// "/usr/local/share/tolva/<short id>" is a directory.
bool LocalProductDirExists(const WCHAR* shortId) try {
    HeapText localData;
    HeapText productDir;
    if (FAILED(LocalePathToWide(DataRootPath(kLocalDataDir), &localData)) ||
        FAILED(Join(localData.get(), shortId, &productDir)))
        return false;
    return IsExistingDir(productDir.get()) != 0;
} catch (const std::bad_alloc&) {
    return false;
}

// A start-up step whose configuration service nobody registered: misuse by
// the program that starts the runtime.
HRESULT NotRegistered() {
    VQ_RUNTIME_CHECK(g_hooks != nullptr);
    return E_NOT_INITIALIZED;
}

HRESULT StartUp(int fromInstall, uint32_t flags, const WCHAR* shortId, int useGivenLcid,
                uint32_t lcid, const ErrorMessageEntry* errorTable,
                const ErrorMessageEntry* secondErrorTable, const WCHAR* machinePolicyFile,
                const WCHAR* userPolicyFile, const WCHAR* policySubfolderText, const void* reserved,
                const PolicyDescriptor* descriptors, const SettingRecord* records,
                uint32_t settingCount, const ReservedValueName* reservedNames, void* extra) {
    RuntimeCheckConfig(shortId);
    RuntimeStringsFree();
    if (policySubfolderText != nullptr &&
        FAILED(Copy(policySubfolderText, &g_state.policySubfolder)))
        return E_OUTOFMEMORY;
    if (shortId != nullptr && FAILED(Copy(shortId, &g_state.shortId)))
        return E_OUTOFMEMORY;

    if (g_hooks == nullptr)
        return NotRegistered();
    WCHAR* code = nullptr;
    HRESULT hr = g_hooks->getProductCode(&code);
    if (FAILED(hr))
        return hr;
    g_state.productCode.reset(code);

    LanguageToLcid(useGivenLcid, lcid);

    hr = RegistryHivesInit(flags, shortId);
    if (FAILED(hr))
        return hr;

    if ((flags & eRuntimeNoSettings) == 0) {
        hr = g_hooks->settingsInit(machinePolicyFile, userPolicyFile, policySubfolderText, reserved,
                                   descriptors, records, settingCount, reservedNames, extra);
        if (FAILED(hr))
            return hr;
    }
    return DataDirInit(fromInstall, flags, shortId, errorTable, secondErrorTable);
}

void UndoStartUp() {
    if (g_hooks != nullptr)
        g_hooks->settingsTerm();
    CatalogClose();
    RuntimeStringsFree();
    RuntimeCheckReset();
}

// The directory of the running executable, from /proc/self/exe.
HRESULT ExecutableDir(HeapText* out) {
    char* link = nullptr;
    HRESULT hr = ReadSelfExeLink(&link);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(link);
    char* slash = strrchr(link, '/');
    if (slash != nullptr)
        *slash = '\0';
    return LocalePathToWide(link, out);
}

uint32_t LcidFromLanguagePrefix(const char* name) {
    struct Entry {
        const char* prefix;
        uint32_t lcid;
    };
    static const Entry kEntries[] = {{"fr", 1036}, {"en", 1033}, {"de", 1031}, {"es", 1034},
                                     {"it", 1040}, {"ko", 1042}, {"nl", 1043}, {"pt", 2070}};
    for (const Entry& entry : kEntries)
        if (strncmp(name, entry.prefix, 2) == 0)
            return entry.lcid;
    return kLcidEnglish;
}

// The resource directory and the catalogue file of a language: installed
// layout (fromInstall nonzero), the data directory joined with shortId;
// development layout, beside the running executable, resources in "../Fic"
// from there.
HRESULT CataloguePaths(int fromInstall, uint32_t flags, const WCHAR* shortId, uint32_t language,
                       HeapText* resourceDir, HeapText* cataloguePath) {
    WCHAR fileName[32];
    HRESULT hr = FormatToBuf(fileName, sizeof fileName / sizeof fileName[0],
                             kCatalogueFileNameFormat, language);
    if (FAILED(hr))
        return hr;
    if (fromInstall != 0) {
        HeapText dataDir;
        hr = LocalePathToWide(
            DataRootPath((flags & eRuntimeLocalData) != 0 ? kLocalDataDir : kDataDir), &dataDir);
        if (FAILED(hr))
            return hr;
        if (shortId != nullptr)
            hr = Join(dataDir.get(), shortId, resourceDir);
        else
            *resourceDir = std::move(dataDir);
        if (SUCCEEDED(hr))
            hr = Join(resourceDir->get(), fileName, cataloguePath);
        return hr;
    }
    HeapText exeDir;
    hr = ExecutableDir(&exeDir);
    if (SUCCEEDED(hr))
        hr = Join(exeDir.get(), fileName, cataloguePath);
    if (SUCCEEDED(hr))
        hr = Join(exeDir.get(), L"../Fic", resourceDir);
    return hr;
}

// A locale name such as "de_DE.UTF-8": longer than four characters with '_'
// as its third.
bool QualifiesAsLocaleName(const std::string& name) {
    return name.size() > 4 && name[2] == '_';
}

// The name setlocale(LC_CTYPE, "") would give, found without switching the
// process's locale (which other threads are using): the first set variable of
// LC_ALL, LC_CTYPE and LANG, provided the C library can load that locale.
std::string EnvironmentCtypeLocale() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(variable);
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    if (name == nullptr)
        return "C";
    locale_t loaded = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loaded == static_cast<locale_t>(0))
        return std::string();
    freelocale(loaded);
    return name;
}

// The name of the standard library's locale built from the environment; empty
// when the environment names a locale that does not exist.
std::string DefaultCppLocaleName() {
    try {
        return std::locale("").name();
    } catch (...) {
        return std::string();
    }
}

} // namespace

void SetRuntimeConfigHooks(const RuntimeConfigHooks* hooks) {
    g_hooks = hooks;
}

const RuntimeConfigHooks* GetRuntimeConfigHooks() {
    return g_hooks;
}

// ===================================================================
// Start-up and termination
// ===================================================================

HRESULT RuntimeInitEx(int fromInstall, uint32_t flags, const WCHAR* shortId, int useGivenLcid,
                      uint32_t lcid, const ErrorMessageEntry* errorTable,
                      const ErrorMessageEntry* secondErrorTable, const WCHAR* machinePolicyFile,
                      const WCHAR* userPolicyFile, const WCHAR* policySubfolderText,
                      const void* reserved, const PolicyDescriptor* descriptors,
                      const SettingRecord* records, uint32_t settingCount,
                      const ReservedValueName* reservedNames, void* extra) {
    HRESULT hr = StartUp(fromInstall, flags, shortId, useGivenLcid, lcid, errorTable,
                         secondErrorTable, machinePolicyFile, userPolicyFile, policySubfolderText,
                         reserved, descriptors, records, settingCount, reservedNames, extra);
    if (FAILED(hr)) {
        UndoStartUp();
        return hr;
    }
    return S_OK;
}

HRESULT RuntimeInit(int fromInstall, uint32_t flags, const WCHAR* shortId, int useGivenLcid,
                    uint32_t lcid, const ErrorMessageEntry* errorTable,
                    const WCHAR* machinePolicyFile, const WCHAR* userPolicyFile,
                    const WCHAR* policySubfolderText, const void* reserved,
                    const PolicyDescriptor* descriptors, const SettingRecord* records,
                    uint32_t settingCount, const ReservedValueName* reservedNames, void* extra) {
    return RuntimeInitEx(fromInstall, flags, shortId, useGivenLcid, lcid, errorTable, nullptr,
                         machinePolicyFile, userPolicyFile, policySubfolderText, reserved,
                         descriptors, records, settingCount, reservedNames, extra);
}

HRESULT RuntimeInitLanguage(int fromInstall, uint32_t flags, const WCHAR* shortId, uint32_t lcid,
                            const ErrorMessageEntry* errorTable) try {
    // A language whose catalogue is not installed changes nothing: the open
    // catalogue and the language stay.
    const uint32_t language = IsRuntimeLcid(lcid) ? lcid : kLcidEnglish;
    HeapText resourceDir;
    HeapText cataloguePath;
    HRESULT hr =
        CataloguePaths(fromInstall, flags, shortId, language, &resourceDir, &cataloguePath);
    if (FAILED(hr))
        return hr;
    if (!IsExistingFile(cataloguePath.get()))
        return E_FILE_NOT_FOUND;
    CatalogClose();
    LanguageToLcid(1, lcid);
    hr = DataDirInit(fromInstall, flags, shortId, errorTable, nullptr);
    return hr > 0 ? S_OK : hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void RuntimeTerm() {
    UndoStartUp();
}

// ===================================================================
// The steps
// ===================================================================

BOOL IsRuntimeLcid(uint32_t lcid) {
    for (uint32_t accepted : kRuntimeLcids)
        if (accepted == lcid)
            return TRUE;
    return FALSE;
}

HRESULT LanguageToLcid(int useGiven, uint32_t lcid) {
    if (useGiven != 0) {
        g_state.language = IsRuntimeLcid(lcid) ? lcid : kLcidEnglish;
        return S_OK;
    }
    const char* lang = getenv("LANG");
    g_state.language = lang != nullptr ? LcidFromLanguagePrefix(lang) : kLcidEnglish;
    return S_OK;
}

HRESULT GetRuntimeLcid(uint32_t* lcid) {
    VQ_RUNTIME_CHECK(lcid != nullptr);
    if (lcid == nullptr)
        return E_INVALIDARG;
    *lcid = g_state.language;
    return S_OK;
}

HRESULT DataDirInit(int fromInstall, uint32_t flags, const WCHAR* shortId,
                    const ErrorMessageEntry* errorTable,
                    const ErrorMessageEntry* secondErrorTable) try {
    HeapText resourceDir;
    HeapText cataloguePath;
    HRESULT hr =
        CataloguePaths(fromInstall, flags, shortId, g_state.language, &resourceDir, &cataloguePath);
    if (FAILED(hr))
        return hr;
    if (g_state.language != kLcidEnglish && !IsExistingFile(cataloguePath.get())) {
        // Only the English catalogue is sure to be there: a language whose
        // catalogue is not installed starts in English.
        g_state.language = kLcidEnglish;
        hr = CataloguePaths(fromInstall, flags, shortId, g_state.language, &resourceDir,
                            &cataloguePath);
        if (FAILED(hr))
            return hr;
    }

    g_state.resourceDir = std::move(resourceDir);
    hr = CatalogOpen(g_state.resourceDir.get(), cataloguePath.get(), errorTable, secondErrorTable);
    return hr > 0 ? S_OK : hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT RegistryHivesInit(uint32_t flags, const WCHAR* productKey) try {
    if ((flags & eRuntimeNoHives) != 0)
        return S_OK;
    if (g_hooks == nullptr)
        return NotRegistered();

    HeapText machine;
    HeapText users;
    HeapText home;
    HeapText user;
    HRESULT hr = LocalePathToWide(SystemConfigPath("tolva.registry"), &machine);
    if (SUCCEEDED(hr))
        hr = LocalePathToWide(SystemConfigPath("users.registry"), &users);
    if (SUCCEEDED(hr))
        hr = HomeDir(&home);
    if (SUCCEEDED(hr) && home) {
        HeapText userDir;
        hr = Join(home.get(), L".tolva", &userDir);
        if (SUCCEEDED(hr) && (flags & eRuntimeNoUserDir) == 0) {
            // The per-user directory holds the user's registry hive, policy file
            // and certificate stores: nobody else may read it. A failure (it
            // exists already, or HOME is not writable) is not the start's concern.
            (void)MakeDirAsParentOwner(userDir.get(), 0700);
        }
        if (SUCCEEDED(hr))
            hr = Join(userDir.get(), L"tolva.registry", &user);
    }
    if (FAILED(hr))
        return hr;

    hr = g_hooks->setHives(machine.get(), user.get(), users.get());
    if (FAILED(hr))
        return hr;
    // The store now holds the new paths; the earlier ones may go.
    g_handedHives.machine = std::move(machine);
    g_handedHives.user = std::move(user);
    g_handedHives.users = std::move(users);
    hr = Copy(productKey != nullptr ? productKey : L"unknown", &g_state.productKey);
    if (FAILED(hr))
        return hr;
    return g_hooks->setProductKey(g_state.productKey.get());
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void RuntimeStringsFree() {
    // The hive paths are not among them: the registry store still borrows them.
    g_state.resourceDir.reset();
    g_state.productKey.reset();
    g_state.policySubfolder.reset();
    g_state.shortId.reset();
    g_state.productCode.reset();
}

// ===================================================================
// Remembered texts
// ===================================================================

const WCHAR* GetProductCodeText() {
    return g_state.productCode.get();
}
const WCHAR* GetProductShortNameText() {
    return g_state.shortId.get();
}
const WCHAR* GetPolicySubfolderText() {
    return g_state.policySubfolder.get();
}

HRESULT GetResourceDir(WCHAR** copy) {
    VQ_RUNTIME_CHECK(copy != nullptr);
    if (copy == nullptr)
        return E_INVALIDARG;
    if (!g_state.resourceDir)
        return E_NOT_INITIALIZED;
    return WideStrDup(g_state.resourceDir.get(), copy);
}

HRESULT GetDocDir(WCHAR** dir) try {
    VQ_RUNTIME_CHECK(dir != nullptr);
    if (dir == nullptr)
        return E_INVALIDARG;
    if (!g_state.shortId)
        return E_NOT_INITIALIZED;
    HeapText docRoot;
    HRESULT hr = LocalePathToWide(
        DataRootPath(LocalProductDirExists(g_state.shortId.get()) ? kLocalDocDir : kDocDir),
        &docRoot);
    if (FAILED(hr))
        return hr;
    return PathJoin(docRoot.get(), g_state.shortId.get(), dir);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// ===================================================================
// Small services
// ===================================================================

HRESULT BuildExpandedPath(const WCHAR* dir, const WCHAR* child, const WCHAR* name, WCHAR** path) {
    VQ_RUNTIME_CHECK(dir != nullptr && path != nullptr);
    if (dir == nullptr || path == nullptr)
        return E_INVALIDARG;
    WCHAR* expanded = nullptr;
    HRESULT hr = ExpandEnvVars(dir, 0, &expanded);
    if (FAILED(hr))
        return hr;
    HeapText result(expanded);
    (void)MakeDirAsParentOwner(result.get(), 0700);
    if (child != nullptr) {
        HeapText childDir;
        hr = Join(result.get(), child, &childDir);
        if (FAILED(hr))
            return hr;
        (void)MakeDirAsParentOwner(childDir.get(), 0700);
        result = std::move(childDir);
    }
    if (name != nullptr) {
        HeapText file;
        hr = Join(result.get(), name, &file);
        if (FAILED(hr))
            return hr;
        result = std::move(file);
    }
    *path = result.release();
    return S_OK;
}

int GetDesktopSessionKind() {
    const char* session = getenv("DESKTOP_SESSION");
    if (session == nullptr)
        return eDesktopOther;
    if (strncmp(session, "gnome", 5) == 0)
        return eDesktopGnome;
    if (strncmp(session, "kde", 3) == 0)
        return eDesktopKde;
    if (strncmp(session, "xfce", 4) == 0)
        return eDesktopXfce;
    if (strncmp(session, "twm", 3) == 0)
        return eDesktopTwm;
    return eDesktopOther;
}

uint32_t GetSystemUiLanguage() try {
    std::string chosen;
    const char* lang = getenv("LANG");
    for (int candidate = 0; candidate < 3 && chosen.empty(); ++candidate) {
        std::string name;
        if (candidate == 0)
            name = EnvironmentCtypeLocale();
        else if (candidate == 1)
            name = lang != nullptr ? lang : "";
        else
            name = DefaultCppLocaleName();
        if (QualifiesAsLocaleName(name))
            chosen = name;
    }
    if (chosen.empty())
        return 0;
    struct Entry {
        const char* prefix;
        uint32_t lcid;
    };
    static const Entry kEntries[] = {{"ar", 1025}, {"de", 1031}, {"en", 1033}, {"es", 1034},
                                     {"fr", 1036}, {"it", 1040}, {"ja", 1041}, {"ko", 1042},
                                     {"nl", 1043}, {"pt", 1046}, {"ru", 1049}, {"zh", 2052}};
    for (const Entry& entry : kEntries)
        if (chosen.compare(0, 2, entry.prefix) == 0)
            return entry.lcid;
    return kLcidEnglish;
} catch (const std::bad_alloc&) {
    return 0;
}
