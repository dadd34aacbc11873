// The application's own options: how files of a container are opened, where
// edited copies go, the watermark, working copies, the inactivity timer, the
// update check and the write-back notice. Two sources meet here: the machine
// policy (the braced list of the setting VynOptions, each option with a value
// and a Forced flag) and the user's own values under the sub-key "KEP" of the
// current user's product key. A forced policy value wins and the user's value
// is removed; an option that is not forced takes the user's value when there is
// one, else its default.
//
// Also the watermark image: the policy's file checked against the digest the
// policy gives, and images flattened onto white for containers.
//
// A record belongs to the thread that made it and has no lock; records share
// only the user values, which the registry store serialises.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

class QImage;

// Open modes: read-only or for editing; the "Only" modes let the user not switch.
enum : uint32_t {
    eOpenModeOpen = 0,
    eOpenModeOpenOnly = 1,
    eOpenModeModify = 2,
    eOpenModeModifyOnly = 3,
};

// Strings are owned by the record (free with AppSettingsFree).
struct AppSettings {
    uint32_t loaded;
    uint32_t openMode;
    uint32_t openModeForced;
    WCHAR* location; // NULL means "Auto"
    uint32_t locationForced;
    WCHAR* watermarkFile;
    uint32_t watermarkFileForced;
    WCHAR* watermarkSha1;
    WCHAR* watermarkSha256;
    WCHAR* watermarkSha512;
    uint32_t disableWatermark;
    uint32_t disableWatermarkForced;
    uint32_t enablePasswordPasting;
    uint32_t passwordPastingFixed;
    uint32_t checkForUpdateAtLaunch;
    uint32_t notifyUserOnReintegration;
    uint32_t notifyForced;
    uint32_t disableWorkfile;
    uint32_t disableWorkfileForced;
    uint32_t disableInactivity;
    uint32_t disableInactivityForced;
    uint32_t inactivityTimer; // minutes
    uint32_t inactivityTimerForced;
};

// ---- Record life ----

void AppSettingsInit(AppSettings* settings);
// (Re)loads from the policy and the user values; loaded stays 0 when the
// private temporary folder (the default location) cannot be had.
void AppSettingsLoad(AppSettings* settings);
// Deletes the user's values, then loads again.
void AppSettingsReset(AppSettings* settings);
void AppSettingsClear(AppSettings* settings);
void AppSettingsFree(AppSettings* settings);
void AppSettingsTouch();

// A record loaded when made and freed when it goes.
struct LoadedAppSettings {
    AppSettings record;
    LoadedAppSettings() {
        AppSettingsInit(&record);
        AppSettingsLoad(&record);
    }
    ~LoadedAppSettings() { AppSettingsFree(&record); }
    LoadedAppSettings(const LoadedAppSettings&) = delete;
    LoadedAppSettings& operator=(const LoadedAppSettings&) = delete;
};

// ---- Getters (a record that is not loaded is misuse; strings are not copied) ----

uint32_t AppSettingsGetOpenMode(const AppSettings* settings);
uint32_t AppSettingsIsOpenModeForced(const AppSettings* settings);
const WCHAR* AppSettingsGetLocation(const AppSettings* settings);
uint32_t AppSettingsIsLocationForced(const AppSettings* settings);
const WCHAR* AppSettingsGetWatermarkFile(const AppSettings* settings);
uint32_t AppSettingsIsWatermarkFileForced(const AppSettings* settings);
const WCHAR* AppSettingsGetWatermarkSha1(const AppSettings* settings);
const WCHAR* AppSettingsGetWatermarkSha256(const AppSettings* settings);
const WCHAR* AppSettingsGetWatermarkSha512(const AppSettings* settings);
// forced (or fixed) may be NULL.
uint32_t AppSettingsGetDisableWatermark(const AppSettings* settings, uint32_t* forced);
uint32_t AppSettingsGetDisableWorkfile(const AppSettings* settings, uint32_t* forced);
uint32_t AppSettingsGetDisableInactivity(const AppSettings* settings, uint32_t* forced);
uint32_t AppSettingsGetInactivityTimer(const AppSettings* settings, uint32_t* forced);
uint32_t AppSettingsGetPasswordPasting(const AppSettings* settings, uint32_t* fixed);
uint32_t AppSettingsGetCheckForUpdate(const AppSettings* settings);
uint32_t AppSettingsGetNotifyOnReintegration(const AppSettings* settings);
uint32_t AppSettingsIsNotifyOnReintegrationForced(const AppSettings* settings);

// ---- Setters: the user value is written first (its failure returned, record
// untouched); a forced option then gives S_FALSE and keeps the record's value
// (the next load removes the user value again); else the record takes it. ----

// E_INVALIDARG for a mode above 3 (nothing written).
HRESULT AppSettingsSetOpenMode(AppSettings* settings, uint32_t mode);
// NULL: nothing is written and the location becomes "Auto".
HRESULT AppSettingsSetLocation(AppSettings* settings, const WCHAR* folder);
HRESULT AppSettingsSetDisableWatermark(AppSettings* settings, uint32_t value);
HRESULT AppSettingsSetDisableWorkfile(AppSettings* settings, uint32_t value);
HRESULT AppSettingsSetDisableInactivity(AppSettings* settings, uint32_t value);
HRESULT AppSettingsSetInactivityTimer(AppSettings* settings, uint32_t minutes);
HRESULT AppSettingsSetCheckForUpdate(AppSettings* settings, uint32_t value);
HRESULT AppSettingsSetNotifyOnReintegration(AppSettings* settings, uint32_t value);
// No user value: S_FALSE at once when the setting is fixed, else the user
// policy file's value of EnablePasswordPasting.
HRESULT AppSettingsSetPasswordPasting(AppSettings* settings, uint32_t value);

// "OpenMode={Value=..;Forced=..};Location={Value=..;Forced=..};
// DisableWatermark={Value=..;Forced=..}" of the record; E_INTERNAL for an open
// mode above 3. Free with free.
HRESULT AppSettingsFormatPolicyText(const AppSettings* settings, WCHAR** text);

// ---- Watermark file and images ----

// 1 when the policy's watermark file may be used: it exists, can be read and
// matches the SHA-512 (else SHA-256) digest the policy gives, or no digest is
// given. A SHA-1 digest alone is refused. status (may be NULL) says why not.
int AppSettingsCheckWatermarkFile(const AppSettings* settings, HRESULT* status);

// The image file decoded and flattened (format from the file's extension).
HRESULT LoadWatermarkFile(const WCHAR* path, CountedString* flat, CountedString* alpha);
// Decodes image data; an image with an alpha channel gives flat (painted onto
// white, without alpha) and alpha (the decoded image re-encoded); any other
// gives flat only (alpha NULL). Outputs are written only on success.
HRESULT PrepareWatermarkImage(CountedString data, const WCHAR* format, CountedString* flat,
                              CountedString* alpha);
HRESULT EncodeWatermarkImage(const QImage* image, const WCHAR* format, CountedString* data);

// The watermark check reaches the hashes of a library above this one through a
// function it registers: (hash type 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-512,
// bytes, length, &digest (free with free), &digest length). Without one the
// check fails with E_UNEXPECTED. NULL removes it.
typedef HRESULT (*AppSettingsHashFn)(uint32_t type, const BYTE* data, uint32_t length,
                                     BYTE** digest, uint32_t* digestLength);
void SetAppSettingsHashFunction(AppSettingsHashFn hash);
// The registered function, or null.
AppSettingsHashFn GetAppSettingsHashFunction();
