// Product identity and versions: who this application is (short id, code name,
// version, product code), the product-code text with its encoder and decoder,
// the table of product families, the version texts, the user-interface
// languages the launcher accepts and the built-in default watermark image.
//
// A product code is a GUID-shaped text of 38 characters,
//   {0000BBBB-VVVE-GGGG-8868-36F59DEFD14D}
// with the build number BBBB in decimal, the version characters VVV, the
// edition digit E and the family group GGGG. Every new access file and
// container records the code of the application that made it, so the decoder
// also has to read codes of other products of the family.
//
// Texts handed out are malloc blocks that the caller frees, except the
// watermark, a counted string freed with CountedStringFree. On failure out
// arguments are left untouched unless an operation says it clears them.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

// ---- Identity of this application ----

HRESULT GetProductShortName(WCHAR** copy); // "vyn_free"
HRESULT GetProductCodeName(WCHAR** copy);  // "RIRADIZ"
uint32_t GetVersionMajor();                // 25
uint32_t GetVersionMinor();                // 1
uint32_t GetVersionBuild();                // 14
// The major and minor version given at application start (SetAppIdentity);
// the built-in ones until then.
uint32_t GetVersionMajorValue();
uint32_t GetVersionMinorValue();
// Message-text id of the options window's title.
uint32_t GetAppTitleTextId();
// 1 for the languages (Windows LCIDs) the launcher accepts, else 0.
BOOL IsSupportedLcid(uint32_t lcid);
// 1: containers are opened on a working copy.
BOOL AppWorkCopySwitch();
// A copy of the product name given at application start (the code name until
// then); NULL when out of memory.
WCHAR* GetProductNameText();
// A new counted string holding the bytes of the built-in PNG image.
HRESULT GetDefaultWatermarkPng(CountedString* png);

// Remembers what the application start was given: the product name (copied;
// NULL forgets an earlier one and the code name answers again), and the major
// and minor version that the version operations report. E_OUTOFMEMORY keeps
// the earlier values. Called once at start, before other threads ask.
HRESULT SetAppIdentity(const WCHAR* productName, uint32_t major, uint32_t minor);

// ---- Product information (the product argument is the caller's product code;
// this application answers for itself and ignores it) ----

// Clears the given outputs, then fills them with the remembered major and
// minor and the build number. Always S_OK; a NULL product is misuse.
HRESULT GetAppVersion(const WCHAR* product, uint32_t* major, uint32_t* minor, uint32_t* build);
// The same without clearing first.
HRESULT GetAppVersionNumbers(const WCHAR* product, uint32_t* major, uint32_t* minor,
                             uint32_t* build);
// FormatVersion of the remembered version; *text is cleared first. A NULL
// product is misuse.
HRESULT FormatAppVersion(const WCHAR* product, uint32_t flags, WCHAR** text);
// "major.minor.build" of the remembered version.
HRESULT FormatAppVersionText(const WCHAR* product, WCHAR** text);
// This application's product code and its flag word; either output may be NULL.
HRESULT GetProductCode(const WCHAR* product, WCHAR** code, uint32_t* flags);
HRESULT GetProductNameCopy(const WCHAR* product, WCHAR** copy);

// ---- Product codes and versions ----

// Flag word of a decoded product code: one family bit (below), the edition
// bits, and kProductFlagForeignGroup4 when the fourth group is not "8868".
constexpr uint32_t kEditionFlagsMask = 0x3F;
constexpr uint32_t kProductFlagForeignGroup4 = 0x10000000;
constexpr uint32_t kFamilyMerrow = 0x00010000;     // "4CA8"
constexpr uint32_t kFamilyCorvel = 0x00020000;     // "6CA8"
constexpr uint32_t kFamilyVyn = 0x00040000;        // "7CA8"; "5CA8" adds edition bit 0x02
constexpr uint32_t kFamilyVynMail = 0x00080000;    // "8CA8"
constexpr uint32_t kFamilyVantor = 0x00100000;     // "4DA8"
constexpr uint32_t kFamilyOwaPlugin = 0x00200000;  // "5EA8"
constexpr uint32_t kFamilyFennel = 0x00400000;     // "FCA8"
constexpr uint32_t kFamilyVynPro = 0x00800000;     // "2CA8"
constexpr uint32_t kFamilyVynFree = 0x01000000;    // "3CA8"
constexpr uint32_t kFamilyPellam = 0x02000000;     // "ECA8"
constexpr uint32_t kFamilyVantorToGo = 0x04000000; // "5DA8"

// The code of this build: MakeProductCode("8868", "3CA8", 0, 25, 1, 14).
WCHAR* BuildProductCode();
// Fills the product-code template with four characters of group4 and of
// group3, the edition digit of the first of the edition flags 0x01, 0x02,
// 0x04, 0x08, 0x20 that is set, and the version. NULL when the version cannot
// be encoded or memory runs out.
WCHAR* MakeProductCode(const WCHAR* group4, const WCHAR* group3, uint32_t editionFlags,
                       uint32_t major, uint32_t minor, uint32_t build);
// Writes the four version characters and a terminator into buffer. Majors
// 20..35 (minor up to 127) and 0..9 (minor up to 99) have an encoding;
// anything else is E_INVALIDARG, and the values no product ever used (majors
// 10..19, a minor above 99 with a major below 10, an edition digit above 0xF)
// are reported as misuse as well.
HRESULT EncodeVersionDigits(WCHAR* buffer, uint32_t major, uint32_t minor, uint32_t editionDigit);
// The flag word of a code; E_INVALID_DATA for a code of another length or
// tail, an unknown family group or edition digit.
HRESULT ProductCodeParse(const WCHAR* code, uint32_t* flags);
// An older reading that knows only the groups "4CA8" and "9CA8" and no editions.
HRESULT ProductCodeParseAlt(const WCHAR* code, uint32_t* flags);
// Outputs may be NULL; written only on success.
HRESULT ProductCodeGetVersion(const WCHAR* code, uint32_t* major, uint32_t* minor, uint32_t* build);
// *order: 1 when the code's version is later than (major, minor, build), -1
// when earlier, 0 when equal.
HRESULT ProductCodeCompareVersion(const WCHAR* code, uint32_t major, uint32_t minor, uint32_t build,
                                  int* order);
// The family's upper-case and mixed-case names with the edition word; either
// output may be NULL, both are written only when both names were built.
HRESULT ProductCodeGetNames(const WCHAR* code, WCHAR** upper, WCHAR** mixed);
// "name word" with the edition word of flags (upper-case word unless
// mixedCase), or a copy of the name when the flags carry none. NULL when out
// of memory.
WCHAR* AppendEditionSuffix(const WCHAR* name, uint32_t flags, int mixedCase);
// The display text of a stored product code, e.g. "RIRADIZ 2025.1".
HRESULT FormatProductCodeVersion(const WCHAR* code, WCHAR** text);

// Version text flags: the parts to write, joined by "."; kVersionYear writes
// the year form "20<major>.<minor>" (with "Q." in front for a build with bit
// 0x400) and overrides the others.
constexpr uint32_t kVersionMajor = 0x1;
constexpr uint32_t kVersionMinor = 0x2;
constexpr uint32_t kVersionBuild = 0x4;
constexpr uint32_t kVersionYear = 0x8;
HRESULT FormatVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t flags, WCHAR** text);
// Reads "major", "major.minor" or "major.minor.build" (of at most the first 24
// characters; missing parts are 0). Outputs may be NULL.
HRESULT ParseVersionText(const WCHAR* text, uint32_t* major, uint32_t* minor, uint32_t* build);
