// The application's options from the machine policy and the user's values,
// and the watermark image preparation.
#include "config/appsettings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QString>

#include "config/registry.h"
#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/textformats.h"

namespace {

// Frees counted strings through CountedStringFree so CountedHolder can own a file's contents
// across early returns.
struct CountedDeleter {
    void operator()(WCHAR* handle) const { CountedStringFree(handle); }
};
using CountedHolder = std::unique_ptr<WCHAR, CountedDeleter>;

// The user's values: the current user's product key, sub-key "KEP".
constexpr uint64_t kUserRoot = kRegRootUserProduct;
// Every user value in this file lives under this sub-key of the current user's product key; a
// forced option deletes its value here at load.
constexpr const WCHAR kUserKey[] = L"KEP";

// Initial inactivity timer set by AppSettingsInit; the policy and the user's value may replace it.
constexpr uint32_t kDefaultInactivityMinutes = 5;

// Hash types of the registered hash function.
constexpr uint32_t kHashSha256 = 3;
// Type codes handed to the registered hash function by AppSettingsCheckWatermarkFile.
constexpr uint32_t kHashSha512 = 4;

// Atomic, so the function can be registered on one thread and read on another; null until
// SetAppSettingsHashFunction.
std::atomic<AppSettingsHashFn> g_hash{nullptr};

// Owns a parsed property list and frees it on scope exit; values found in the list point into it,
// so they are valid only while the holder lives.
struct ItemsHolder {
    PropListItem** items = nullptr;
    uint32_t count = 0;
    ~ItemsHolder() { PropListFreeItems(items, count); }
};

// Frees the old text with free() and takes ownership of the new one, so every field it writes must
// hold malloc-compatible memory or null.
void ReplaceText(WCHAR** field, WCHAR* text) {
    free(*field);
    *field = text;
}

// The text from its first non-blank character; an empty text for NULL.
const WCHAR* SkipBlanks(const WCHAR* text) {
    if (text == nullptr)
        return L"";
    while (*text != 0 && iswspace(static_cast<wint_t>(*text)))
        ++text;
    return text;
}

uint32_t ForcedFlag(const WCHAR* text) {
    // Only the first character counts: "Yes", "y", "1" and "10" give 1; "No", "0" and null give 0.
    return text != nullptr && (text[0] == L'Y' || text[0] == L'y' || text[0] == L'1') ? 1 : 0;
}

uint32_t BooleanValue(const WCHAR* text) {
    // Leading blanks are skipped first; empty text or null, "false" in any case, and text starting
    // with 0, N or n give 0, everything else 1, e.g. " No" gives 0 and "yes" or "2" gives 1.
    const WCHAR* value = SkipBlanks(text);
    if (*value == 0 || wcscasecmp(value, L"FALSE") == 0 || *value == L'0' || *value == L'N' ||
        *value == L'n')
        return 0;
    return 1;
}

// One option's braced sub-list: its "Value" (from the first non-blank) and
// "Forced" items.
struct PolicyOption {
    // Owns the parsed sub-list; value points into it, so a caller must copy value before the
    // option goes out of scope.
    ItemsHolder items;
    bool present = false;
    const WCHAR* value = nullptr; // NULL when the sub-list has no "Value"
    uint32_t forced = 0;
};

HRESULT ReadOption(PropListItem* const* items, uint32_t count, const WCHAR* name, uint32_t flags,
                   PolicyOption* option) {
    // An absent option is not an error: present stays false and S_OK is returned.
    const WCHAR* text = PropListFindValue(name, items, count);
    if (text == nullptr)
        return S_OK;
    HRESULT hr = PropListParse(text, &option->items.items, &option->items.count, flags, 0, 0);
    if (FAILED(hr))
        return hr;
    option->present = true;
    const WCHAR* value = PropListFindValue(L"Value", option->items.items, option->items.count);
    // SkipBlanks is applied only to a found value, so null still means the sub-list has no
    // "Value".
    option->value = value != nullptr ? SkipBlanks(value) : nullptr;
    option->forced =
        ForcedFlag(PropListFindValue(L"Forced", option->items.items, option->items.count));
    return S_OK;
}

HRESULT CopyValue(const WCHAR* value, WCHAR** field) {
    // A null value leaves the field as it was.
    if (value == nullptr)
        return S_OK;
    WCHAR* copy = nullptr;
    // On allocation failure the field keeps its old text; the callers in LoadPolicy ignore the
    // result.
    if (FAILED(WideStrDup(value, &copy)))
        return E_OUTOFMEMORY;
    ReplaceText(field, copy);
    return S_OK;
}

// Matches by case-insensitive prefix, so "openonly" gives OpenOnly, "Modify-all" gives Modify, and
// text matching no name gives Open.
uint32_t ParseOpenMode(const WCHAR* value) {
    struct Entry {
        const WCHAR* name;
        uint32_t mode;
    };
    // "OpenOnly" before "Open" and "ModifyOnly" before "Modify": prefixes.
    static const Entry kModes[] = {{L"OpenOnly", eOpenModeOpenOnly},
                                   {L"Open", eOpenModeOpen},
                                   {L"ModifyOnly", eOpenModeModifyOnly},
                                   {L"Modify", eOpenModeModify}};
    for (const Entry& entry : kModes)
        if (wcsncasecmp(value, entry.name, wcslen(entry.name)) == 0)
            return entry.mode;
    return eOpenModeOpen;
}

// The policy's options (setting VynOptions). Items that cannot be parsed are
// ignored one by one.
void LoadPolicy(AppSettings* s) {
    // No VynOptions setting means every option keeps the value AppSettingsInit gave it.
    HeapText text(GetPolicyString(kSettingVynOptions, 0, 0));
    if (!text)
        return;
    ItemsHolder list;
    // Top-level items are quoted and their values are braced sub-lists such as
    // OpenMode={Value=Modify;Forced=1}.
    if (FAILED(PropListParse(text.get(), &list.items, &list.count, PROPLIST_QUOTED, L'{', L'}')))
        return;
    const uint32_t kPathFlags = PROPLIST_LITERAL_BACKSLASH | PROPLIST_EXPAND_ENV;

    PolicyOption openMode;
    if (SUCCEEDED(ReadOption(list.items, list.count, L"OpenMode", 0, &openMode)) &&
        openMode.present) {
        if (openMode.value != nullptr)
            s->openMode = ParseOpenMode(openMode.value);
        // The two "Only" modes are forced whatever Forced says, so the user's EditFlags cannot
        // override them.
        s->openModeForced = openMode.forced || s->openMode == eOpenModeOpenOnly ||
                            s->openMode == eOpenModeModifyOnly;
    }

    PolicyOption location;
    if (SUCCEEDED(ReadOption(list.items, list.count, L"Location", kPathFlags, &location)) &&
        location.present) {
        // "Auto" (any case, any text after it) leaves location null, so unless forced
        // LoadUserValues fills it from the user's folder or the private temp directory.
        if (location.value != nullptr && wcsncasecmp(location.value, L"Auto", 4) != 0)
            CopyValue(location.value, &s->location);
        s->locationForced = location.forced;
    }

    PolicyOption file;
    if (SUCCEEDED(ReadOption(list.items, list.count, L"WatermarkFile", kPathFlags, &file)) &&
        file.present) {
        CopyValue(file.value, &s->watermarkFile);
        s->watermarkFileForced = file.forced;
    }

    struct DigestOption {
        const WCHAR* name;
        WCHAR** field;
    };
    // Each digest is kept as its hex text; AppSettingsCheckWatermarkFile decodes it and uses only
    // the strongest one present.
    for (DigestOption digest : {DigestOption{L"WatermarkSha1", &s->watermarkSha1},
                                DigestOption{L"WatermarkSha256", &s->watermarkSha256},
                                DigestOption{L"WatermarkSha512", &s->watermarkSha512}}) {
        PolicyOption option;
        if (SUCCEEDED(ReadOption(list.items, list.count, digest.name, 0, &option)) &&
            option.present)
            CopyValue(option.value, digest.field);
    }

    struct BoolOption {
        const WCHAR* name;
        uint32_t* value;
        uint32_t* forced;
    };
    // A missing Value counts as 0 through BooleanValue's null handling, e.g.
    // DisableWatermark={Forced=1} forces the option off.
    for (BoolOption entry :
         {BoolOption{L"DisableWatermark", &s->disableWatermark, &s->disableWatermarkForced},
          BoolOption{L"NotifyUserOfReintegration", &s->notifyUserOnReintegration, &s->notifyForced},
          BoolOption{L"DisableWorkFile", &s->disableWorkfile, &s->disableWorkfileForced},
          BoolOption{L"DisableInactivity", &s->disableInactivity, &s->disableInactivityForced}}) {
        PolicyOption option;
        if (SUCCEEDED(ReadOption(list.items, list.count, entry.name, 0, &option)) &&
            option.present) {
            *entry.value = BooleanValue(option.value);
            *entry.forced = option.forced;
        }
    }

    PolicyOption timer;
    if (SUCCEEDED(ReadOption(list.items, list.count, L"InactivityTimer", 0, &timer)) &&
        timer.present) {
        if (timer.value != nullptr) {
            // Base 0 accepts decimal, 0x hex and leading-0 octal; text that parses to 0 or above
            // 999 keeps the initial 5 while Forced still applies.
            unsigned long minutes = wcstoul(timer.value, nullptr, 0);
            if (minutes >= 1 && minutes <= 999)
                s->inactivityTimer = static_cast<uint32_t>(minutes);
        }
        s->inactivityTimerForced = timer.forced;
    }
}

// A forced option removes the user's value; else the user's value, when it
// can be read, sets the option.
void LoadUserBool(const WCHAR* name, uint32_t forced, uint32_t* option) {
    if (forced) {
        RegDeleteValueAt(kUserRoot, kUserKey, name);
        return;
    }
    DWORD value = 0;
    // Any nonzero stored DWORD counts as 1; a value that cannot be read leaves the option
    // unchanged.
    if (SUCCEEDED(RegReadDword(kUserRoot, kUserKey, name, &value)))
        *option = value != 0 ? 1 : 0;
}

// Returns false when the load must stop (no default location to be had).
bool LoadUserValues(AppSettings* s) {
    if (s->openModeForced) {
        RegDeleteValueAt(kUserRoot, kUserKey, L"EditFlags");
    } else {
        DWORD flags = 0;
        // Only bit 0 of EditFlags is read: set gives Modify, clear gives Open; the "Only" modes
        // are never restored from the user's value.
        if (SUCCEEDED(RegReadDword(kUserRoot, kUserKey, L"EditFlags", &flags)))
            s->openMode = (flags & 1) != 0 ? eOpenModeModify : eOpenModeOpen;
    }

    if (s->locationForced) {
        RegDeleteValueAt(kUserRoot, kUserKey, L"EditFolder");
    } else {
        WCHAR* folder = nullptr;
        // An empty stored folder is treated like a missing one.
        if (SUCCEEDED(RegReadString(kUserRoot, kUserKey, L"EditFolder", &folder)) &&
            folder != nullptr && *folder != 0) {
            ReplaceText(&s->location, folder);
        } else {
            free(folder);
            WCHAR* temp = nullptr;
            // Without a user folder the private temp directory is used; if it cannot be had the
            // load stops here and loaded stays 0.
            if (FAILED(GetPrivateTempDir(&temp)))
                return false;
            ReplaceText(&s->location, temp);
        }
    }

    LoadUserBool(L"DisableWatermark", s->disableWatermarkForced, &s->disableWatermark);
    LoadUserBool(L"DisableWorkfile", s->disableWorkfileForced, &s->disableWorkfile);
    LoadUserBool(L"DisableInactivity", s->disableInactivityForced, &s->disableInactivity);
    LoadUserBool(L"NotifyUserOnReintegration", s->notifyForced, &s->notifyUserOnReintegration);

    if (s->inactivityTimerForced) {
        RegDeleteValueAt(kUserRoot, kUserKey, L"InactivityTimer");
    } else {
        DWORD minutes = 0;
        if (SUCCEEDED(RegReadDword(kUserRoot, kUserKey, L"InactivityTimer", &minutes)))
            s->inactivityTimer = minutes;
    }

    DWORD check = 0;
    // CheckForUpdateAtLaunch has no policy option or forced flag, so only the user's value sets
    // it.
    if (SUCCEEDED(RegReadDword(kUserRoot, kUserKey, L"CheckForUpdateAtLaunch", &check)))
        s->checkForUpdateAtLaunch = check != 0 ? 1 : 0;
    return true;
}

void CheckLoaded(const AppSettings* settings) {
    // A record counts as loaded once AppSettingsLoad has run to its end; every getter and most
    // setters call this.
    VQ_RUNTIME_CHECK(settings != nullptr && settings->loaded != 0);
}

// A boolean option's setter: the user value, then the record unless forced.
HRESULT SetUserBool(const WCHAR* name, uint32_t value, uint32_t forced, uint32_t* option) {
    // The user's value is written even for a forced option; S_FALSE then tells the caller the
    // record kept the policy's value, and the next load deletes the stored one.
    DWORD stored = value != 0 ? 1 : 0;
    HRESULT hr = RegWriteDword(kUserRoot, kUserKey, name, stored);
    if (FAILED(hr))
        return hr;
    if (forced)
        return S_FALSE;
    *option = stored;
    return S_OK;
}

HRESULT ToCounted(const QByteArray& bytes, CountedString* out) {
    // Copies the encoded bytes into a new counted string owned by the caller.
    CountedString counted =
        CountedStringAllocBytes(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (counted == nullptr)
        return E_OUTOFMEMORY;
    *out = counted;
    return S_OK;
}

} // namespace

void SetAppSettingsHashFunction(AppSettingsHashFn hash) {
    g_hash.store(hash);
}

AppSettingsHashFn GetAppSettingsHashFunction() {
    return g_hash.load();
}

// ===================================================================
// Record life
// ===================================================================

void AppSettingsInit(AppSettings* settings) {
    VQ_RUNTIME_CHECK(settings != nullptr);
    if (settings == nullptr)
        return;
    // Zeroes the whole record, dropping any text pointers without freeing them, so a record that
    // already holds text must go through AppSettingsClear first.
    memset(settings, 0, sizeof *settings);
    settings->notifyUserOnReintegration = 1;
    settings->inactivityTimer = kDefaultInactivityMinutes;
}

void AppSettingsClear(AppSettings* settings) {
    VQ_RUNTIME_CHECK(settings != nullptr);
    if (settings == nullptr)
        return;
    // Frees each text field and nulls it, so a second clear is harmless.
    for (WCHAR** field : {&settings->location, &settings->watermarkFile, &settings->watermarkSha1,
                          &settings->watermarkSha256, &settings->watermarkSha512})
        ReplaceText(field, nullptr);
    settings->loaded = 0;
    settings->openMode = 0;
    settings->openModeForced = 0;
    settings->locationForced = 0;
    settings->watermarkFileForced = 0;
    settings->notifyUserOnReintegration = 0;
}

void AppSettingsFree(AppSettings* settings) {
    AppSettingsClear(settings);
}

void AppSettingsTouch() {
    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsFree(&settings);
}

void AppSettingsLoad(AppSettings* settings) {
    VQ_RUNTIME_CHECK(settings != nullptr);
    if (settings == nullptr)
        return;
    // Every option starts again from its initial value: an option left over
    // from an earlier load (a policy that forced it then, a user value since
    // reset) would otherwise outlive its source, and a stale forced flag would
    // even delete the user's value.
    AppSettingsClear(settings);
    // Clear comes first so the text fields are freed before Init zeroes them; the record must
    // therefore already have been through AppSettingsInit.
    AppSettingsInit(settings);
    // Order matters: the policy first sets the forced flags that LoadUserValues then uses to
    // delete or read each user value.
    LoadPolicy(settings);
    if (settings->location != nullptr && settings->locationForced) {
        // The folder receives plain copies of files taken out of containers: a
        // folder made for it is the user's alone. Failures show when it is used.
        (void)CreateDirTree(settings->location, 0700);
    }
    // Password pasting comes from the runtime policy store rather than VynOptions; fixed means the
    // user cannot change it.
    settings->enablePasswordPasting = GetPolicyBool(kSettingEnablePasswordPasting) ? 1 : 0;
    settings->passwordPastingFixed = IsSettingFixed(kSettingEnablePasswordPasting) ? 1 : 0;
    if (!LoadUserValues(settings))
        return;
    settings->loaded = 1;
}

void AppSettingsReset(AppSettings* settings) {
    // Deleting every stored user value and reloading leaves only policy values and initial values,
    // with the location falling back to the private temp directory unless the policy forces it.
    for (const WCHAR* name : {L"Watermark", L"DisableWatermark", L"DisableWorkfile",
                              L"DisableInactivity", L"InactivityTimer", L"CheckForUpdateAtLaunch",
                              L"NotifyUserOnReintegration", L"EditFlags", L"EditFolder"})
        RegDeleteValueAt(kUserRoot, kUserKey, name);
    AppSettingsLoad(settings);
}

// ===================================================================
// Getters
// ===================================================================

uint32_t AppSettingsGetOpenMode(const AppSettings* s) {
    CheckLoaded(s);
    return s->openMode;
}
uint32_t AppSettingsIsOpenModeForced(const AppSettings* s) {
    CheckLoaded(s);
    return s->openModeForced;
}
const WCHAR* AppSettingsGetLocation(const AppSettings* s) {
    CheckLoaded(s);
    return s->location;
}
uint32_t AppSettingsIsLocationForced(const AppSettings* s) {
    CheckLoaded(s);
    return s->locationForced;
}
const WCHAR* AppSettingsGetWatermarkFile(const AppSettings* s) {
    CheckLoaded(s);
    return s->watermarkFile;
}
uint32_t AppSettingsIsWatermarkFileForced(const AppSettings* s) {
    CheckLoaded(s);
    return s->watermarkFileForced;
}
const WCHAR* AppSettingsGetWatermarkSha1(const AppSettings* s) {
    CheckLoaded(s);
    return s->watermarkSha1;
}
const WCHAR* AppSettingsGetWatermarkSha256(const AppSettings* s) {
    CheckLoaded(s);
    return s->watermarkSha256;
}
const WCHAR* AppSettingsGetWatermarkSha512(const AppSettings* s) {
    CheckLoaded(s);
    return s->watermarkSha512;
}

namespace {
uint32_t WithFlag(const AppSettings* s, uint32_t value, uint32_t flag, uint32_t* out) {
    CheckLoaded(s);
    // out may be null when the caller does not want the forced or fixed flag.
    if (out != nullptr)
        *out = flag;
    return value;
}
} // namespace

uint32_t AppSettingsGetDisableWatermark(const AppSettings* s, uint32_t* forced) {
    return WithFlag(s, s->disableWatermark, s->disableWatermarkForced, forced);
}
uint32_t AppSettingsGetDisableWorkfile(const AppSettings* s, uint32_t* forced) {
    return WithFlag(s, s->disableWorkfile, s->disableWorkfileForced, forced);
}
uint32_t AppSettingsGetDisableInactivity(const AppSettings* s, uint32_t* forced) {
    return WithFlag(s, s->disableInactivity, s->disableInactivityForced, forced);
}
uint32_t AppSettingsGetInactivityTimer(const AppSettings* s, uint32_t* forced) {
    return WithFlag(s, s->inactivityTimer, s->inactivityTimerForced, forced);
}
uint32_t AppSettingsGetPasswordPasting(const AppSettings* s, uint32_t* fixed) {
    return WithFlag(s, s->enablePasswordPasting, s->passwordPastingFixed, fixed);
}
uint32_t AppSettingsGetCheckForUpdate(const AppSettings* s) {
    CheckLoaded(s);
    return s->checkForUpdateAtLaunch;
}
uint32_t AppSettingsGetNotifyOnReintegration(const AppSettings* s) {
    CheckLoaded(s);
    return s->notifyUserOnReintegration;
}
uint32_t AppSettingsIsNotifyOnReintegrationForced(const AppSettings* s) {
    CheckLoaded(s);
    return s->notifyForced;
}

// ===================================================================
// Setters
// ===================================================================

HRESULT AppSettingsSetOpenMode(AppSettings* s, uint32_t mode) {
    CheckLoaded(s);
    VQ_RUNTIME_CHECK(mode <= eOpenModeModifyOnly);
    if (mode > eOpenModeModifyOnly)
        return E_INVALIDARG;
    DWORD flags = 0;
    // An unreadable EditFlags counts as 0. Other bits are kept: with stored flags 6, a Modify mode
    // writes 7 and an Open mode writes 6.
    if (FAILED(RegReadDword(kUserRoot, kUserKey, L"EditFlags", &flags)))
        flags = 0;
    // Modes from eOpenModeModify upward set bit 0 and the others clear it, so the "Only"
    // distinction is never stored for the user.
    flags = mode >= eOpenModeModify ? (flags | 1u) : (flags & ~1u);
    HRESULT hr = RegWriteDword(kUserRoot, kUserKey, L"EditFlags", flags);
    if (FAILED(hr))
        return hr;
    // The user's choice is stored but a forced mode stays in the record; S_FALSE reports that.
    if (s->openModeForced)
        return S_FALSE;
    s->openMode = mode;
    return S_OK;
}

HRESULT AppSettingsSetLocation(AppSettings* s, const WCHAR* folder) {
    CheckLoaded(s);
    HeapText copy;
    // A null folder writes nothing to the user store but, unless forced, clears the record's
    // location.
    if (folder != nullptr) {
        WCHAR* text = nullptr;
        if (FAILED(WideStrDup(folder, &text)))
            return E_OUTOFMEMORY;
        copy.reset(text);
        // Stored only after the copy exists, so an out-of-memory failure writes nothing.
        HRESULT hr = RegWriteString(kUserRoot, kUserKey, L"EditFolder", folder);
        if (FAILED(hr))
            return hr;
    }
    if (s->locationForced)
        return S_FALSE;
    ReplaceText(&s->location, copy.release());
    return S_OK;
}

HRESULT AppSettingsSetDisableWatermark(AppSettings* s, uint32_t value) {
    CheckLoaded(s);
    return SetUserBool(L"DisableWatermark", value, s->disableWatermarkForced, &s->disableWatermark);
}

HRESULT AppSettingsSetDisableWorkfile(AppSettings* s, uint32_t value) {
    CheckLoaded(s);
    return SetUserBool(L"DisableWorkfile", value, s->disableWorkfileForced, &s->disableWorkfile);
}

HRESULT AppSettingsSetDisableInactivity(AppSettings* s, uint32_t value) {
    CheckLoaded(s);
    return SetUserBool(L"DisableInactivity", value, s->disableInactivityForced,
                       &s->disableInactivity);
}

HRESULT AppSettingsSetInactivityTimer(AppSettings* s, uint32_t minutes) {
    CheckLoaded(s);
    HRESULT hr = RegWriteDword(kUserRoot, kUserKey, L"InactivityTimer", minutes);
    if (FAILED(hr))
        return hr;
    if (s->inactivityTimerForced)
        return S_FALSE;
    s->inactivityTimer = minutes;
    return S_OK;
}

HRESULT AppSettingsSetCheckForUpdate(AppSettings* s, uint32_t value) {
    CheckLoaded(s);
    // Never forced, so this setter always updates the record once the write succeeds.
    return SetUserBool(L"CheckForUpdateAtLaunch", value, 0, &s->checkForUpdateAtLaunch);
}

// A forced notice stays as the policy has it, like every other forced option.
HRESULT AppSettingsSetNotifyOnReintegration(AppSettings* s, uint32_t value) {
    VQ_RUNTIME_CHECK(s != nullptr);
    return SetUserBool(L"NotifyUserOnReintegration", value, s->notifyForced,
                       &s->notifyUserOnReintegration);
}

HRESULT AppSettingsSetPasswordPasting(AppSettings* s, uint32_t value) {
    CheckLoaded(s);
    // Unlike the other setters, a fixed setting writes nothing and returns S_FALSE at once.
    if (s->passwordPastingFixed)
        return S_FALSE;
    HRESULT hr = SetUserPolicyBool(kSettingEnablePasswordPasting, value != 0 ? TRUE : FALSE);
    if (FAILED(hr))
        return hr;
    s->enablePasswordPasting = value != 0 ? 1 : 0;
    return S_OK;
}

HRESULT AppSettingsFormatPolicyText(const AppSettings* s, WCHAR** text) {
    VQ_RUNTIME_CHECK(s != nullptr && text != nullptr);
    if (s == nullptr || text == nullptr)
        return E_INVALIDARG;
    static const WCHAR* const kModeNames[] = {L"Open", L"OpenOnly", L"Modify", L"ModifyOnly"};
    // Index into kModeNames; a value past the table is reported as E_INTERNAL rather than read out
    // of bounds.
    if (s->openMode > eOpenModeModifyOnly)
        return E_INTERNAL;
    StrBuf buffer;
    StrBufInit(&buffer);
    // Writes three options in the VynOptions syntax, e.g.
    // "OpenMode={Value=Open;Forced=0};Location={Value=Auto;Forced=0};DisableWatermark={Value=1;Forced=1}"
    // when location is null; "Auto" is what LoadPolicy treats as no location.
    HRESULT hr = StrBufAppendFormat(
        &buffer, L"%ls={%ls=%ls;%ls=%u};%ls={%ls=%ls;%ls=%u};%ls={%ls=%u;%ls=%u}", L"OpenMode",
        L"Value", kModeNames[s->openMode], L"Forced", s->openModeForced ? 1u : 0u, L"Location",
        L"Value", s->location != nullptr ? s->location : L"Auto", L"Forced",
        s->locationForced ? 1u : 0u, L"DisableWatermark", L"Value", s->disableWatermark ? 1u : 0u,
        L"Forced", s->disableWatermarkForced ? 1u : 0u);
    if (FAILED(hr)) {
        StrBufFree(&buffer);
        return hr;
    }
    *text = StrBufDetach(&buffer);
    return S_OK;
}

// ===================================================================
// Watermark file and images
// ===================================================================

int AppSettingsCheckWatermarkFile(const AppSettings* s, HRESULT* status) {
    HRESULT hr = S_OK;
    int usable = 0;
    // A lambda so every early exit still reaches the single status and result write below.
    [&] {
        VQ_RUNTIME_CHECK(s != nullptr);
        if (s == nullptr || s->watermarkFile == nullptr) {
            hr = E_NOT_INITIALIZED;
            return;
        }
        if (!IsExistingFile(s->watermarkFile)) {
            hr = E_FILE_NOT_FOUND;
            return;
        }
        CountedString data = nullptr;
        hr = ReadWholeFileCountedString(s->watermarkFile, &data);
        if (FAILED(hr))
            return;
        CountedHolder dataHolder(data);

        const WCHAR* expected = nullptr;
        uint32_t type = 0;
        // SHA-512 wins over SHA-256 when both are configured; SHA-1 alone makes the file unusable.
        if (s->watermarkSha512 != nullptr) {
            expected = s->watermarkSha512;
            type = kHashSha512;
        } else if (s->watermarkSha256 != nullptr) {
            expected = s->watermarkSha256;
            type = kHashSha256;
        } else if (s->watermarkSha1 != nullptr) {
            // SHA-1 no longer tells a forged image from the real one.
            hr = E_VQ_CRYPTO_MECH_INVALID;
            return;
        } else {
            // No digest configured: the file is usable once it exists and can be read, without
            // hashing.
            hr = S_OK;
            usable = 1;
            return;
        }

        BYTE* expectedBytes = nullptr;
        size_t expectedLength = 0;
        // The expected digest is hex text from the policy; bad hex ends the check with
        // HexTextToBytes' status.
        hr = HexTextToBytes(expected, &expectedBytes, &expectedLength);
        if (FAILED(hr))
            return;
        HeapPtr<BYTE> expectedHolder(expectedBytes);

        AppSettingsHashFn hash = g_hash.load();
        // Hashing needs SetAppSettingsHashFunction to have run first.
        if (hash == nullptr) {
            hr = E_UNEXPECTED;
            return;
        }
        static const BYTE kEmpty[1] = {0};
        // A null data pointer is replaced so the hash function is never handed null.
        const BYTE* bytes = data != nullptr ? reinterpret_cast<const BYTE*>(data) : kEmpty;
        BYTE* digest = nullptr;
        uint32_t digestLength = 0;
        hr = hash(type, bytes, CountedStringByteLen(data), &digest, &digestLength);
        if (FAILED(hr))
            return;
        HeapPtr<BYTE> digestHolder(digest);

        if (expectedLength != 0 && digestLength != 0) {
            if (expectedLength != digestLength ||
                memcmp(expectedBytes, digest, digestLength) != 0) {
                hr = E_INVALID_DATA;
                return;
            }
        }
        hr = S_OK;
        usable = 1;
    }();
    // status is optional; usable is 1 only on the paths that set it, and 0 after every failure.
    if (status != nullptr)
        *status = hr;
    return usable;
}

HRESULT EncodeWatermarkImage(const QImage* image, const WCHAR* format, CountedString* data) {
    VQ_RUNTIME_CHECK(image != nullptr && format != nullptr && data != nullptr);
    if (image == nullptr || format == nullptr || data == nullptr)
        return E_INVALIDARG;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return E_INVALID_DATA;
    // Qt takes the format name in bytes; uppercasing turns a name such as L"png" into "PNG".
    const QByteArray formatName = QString::fromWCharArray(format).toUpper().toUtf8();
    // -1 asks Qt for its default quality.
    if (!image->save(&buffer, formatName.constData(), -1))
        return E_INVALID_DATA;
    return ToCounted(bytes, data);
}

HRESULT PrepareWatermarkImage(CountedString data, const WCHAR* format, CountedString* flat,
                              CountedString* alpha) {
    VQ_RUNTIME_CHECK(format != nullptr && flat != nullptr && alpha != nullptr);
    if (data == nullptr || format == nullptr || flat == nullptr || alpha == nullptr)
        return E_INVALIDARG;
    QImage decoded;
    // Qt picks the decoder from the data itself, not from format; format only chooses the output
    // encoding.
    if (!decoded.loadFromData(reinterpret_cast<const uchar*>(data),
                              static_cast<int>(CountedStringByteLen(data))))
        return E_INVALID_DATA;

    CountedString flatData = nullptr;
    CountedString alphaData = nullptr;
    HRESULT hr;
    // An image with transparency yields two encodings: flattened onto white for flat, and the
    // original with its alpha for alpha; otherwise alpha is set to null.
    if (decoded.hasAlphaChannel()) {
        QImage flattened(decoded.size(), QImage::Format_RGB666);
        flattened.fill(Qt::white);
        {
            // The painter must finish before the image is encoded, hence the inner scope ending
            // its life.
            QPainter painter(&flattened);
            painter.drawImage(0, 0, decoded);
        }
        hr = EncodeWatermarkImage(&flattened, format, &flatData);
        if (SUCCEEDED(hr))
            hr = EncodeWatermarkImage(&decoded, format, &alphaData);
    } else {
        hr = EncodeWatermarkImage(&decoded, format, &flatData);
    }
    if (FAILED(hr)) {
        // Any encoding already made is freed and both outputs stay untouched on failure.
        CountedStringFree(flatData);
        CountedStringFree(alphaData);
        return hr;
    }
    *flat = flatData;
    *alpha = alphaData;
    return S_OK;
}

HRESULT LoadWatermarkFile(const WCHAR* path, CountedString* flat, CountedString* alpha) {
    if (path == nullptr)
        return E_INVALIDARG;
    CountedString data = nullptr;
    HRESULT hr = ReadWholeFileCountedString(path, &data);
    if (FAILED(hr))
        return hr;
    // The file contents are freed when this returns; the flat and alpha outputs are separate
    // counted strings.
    CountedHolder holder(data);
    return PrepareWatermarkImage(data, PathExtensionPtr(path), flat, alpha);
}
