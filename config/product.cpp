// Product identity and versions. The identity is a set of constants plus the
// product name and version that the application start hands over once; the
// product-code reader is table-driven so that codes of every product of the
// family decode the same way.
#include "config/product.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"

namespace {

// ---- Identity of this application ----

constexpr const WCHAR* kShortName = L"vyn_free";
constexpr const WCHAR* kCodeName = L"RIRADIZ";
constexpr uint32_t kMajor = 25;
constexpr uint32_t kMinor = 1;
constexpr uint32_t kBuild = 14;
constexpr const WCHAR* kOwnGroup3 = L"3CA8";
constexpr const WCHAR* kOwnGroup4 = L"8868";
constexpr uint32_t kAppTitleTextId = 0x11014E;
constexpr uint32_t kSupportedLcids[] = {1031, 1033, 1034, 1036, 1040, 1042, 1043, 2070};

const unsigned char kDefaultWatermarkPng[] = {
#include "config/watermark_png.inc"
};
// The build stops here if the included image changes size, so this count must be updated together
// with the image.
static_assert(sizeof kDefaultWatermarkPng == 19555, "the default watermark has a fixed size");

// What the application start remembered. The name is guarded because it is a
// heap copy that a later call replaces; the numbers are single words.
std::mutex gIdentityMutex;
// Null until SetAppIdentity gives a name; GetProductNameText then falls back to kCodeName.
HeapText gProductName;
// These start at the built-in numbers, so version texts are right even before SetAppIdentity runs.
// Relaxed loads are enough because each number is read on its own, but a reader may see a major
// and a minor from different SetAppIdentity calls.
std::atomic<uint32_t> gMajor{kMajor};
std::atomic<uint32_t> gMinor{kMinor};

// ---- Product codes ----

// Layout of a product code, by character position.
constexpr size_t kCodeLength = 38;
// The code reads '{', four zeros, the build at 5-8, a dash, three version characters at 10-12 and
// the edition digit at 13, the third group at 15-18, the fourth group at 20-23, then the
// twelve-character tail at 25-36 and '}' at 37: 38 characters in all.
constexpr size_t kBuildPos = 5;
constexpr size_t kVersionPos = 10;
constexpr size_t kEditionPos = 13;
constexpr size_t kGroup3Pos = 15;
constexpr size_t kGroup4Pos = 20;
constexpr size_t kTailPos = 25;
constexpr const WCHAR* kTail = L"36F59DEFD14D";

struct Family {
    const WCHAR* group; // the third group of the code
    uint32_t flags;     // family bit, for "5CA8" with an edition bit
    // The display names that ProductCodeGetNames returns: upper for its upper-case result, mixed
    // for its mixed-case result.
    const WCHAR* upper;
    const WCHAR* mixed;
};

// ProductCodeParse takes the first entry whose group equals the code's third group, ignoring case.
// ProductCodeGetNames instead looks entries up by family bit.
const Family kFamilies[] = {
    {L"4CA8", kFamilyMerrow, L"MERROW", L"Merrow"},
    {L"6CA8", kFamilyCorvel, L"Corvel!", L"Corvel!"},
    {L"7CA8", kFamilyVyn, L"VYN!", L"Vyn!"},
    {L"5CA8", kFamilyVyn | 0x02, L"VYN!", L"Vyn!"},
    {L"8CA8", kFamilyVynMail, L"VYNMAIL", L"VynMail"},
    {L"4DA8", kFamilyVantor, L"VANTOR", L"Vantor"},
    {L"5DA8", kFamilyVantorToGo, L"VANTOR TO GO", L"Vantor To Go"},
    {L"5EA8", kFamilyOwaPlugin, L"VynMail Reader Plugin for OWA", L"VynMail Reader Plugin for OWA"},
    {L"FCA8", kFamilyFennel, L"FENNEL", L"Fennel"},
    {L"2CA8", kFamilyVynPro, L"RADUVO", L"Vyn! Pro"},
    {L"3CA8", kFamilyVynFree, L"RIRADIZ", L"Vyn! Free"},
    {L"ECA8", kFamilyPellam, L"PELLAM", L"Pellam"},
};

// The order in which a flag word's family bit picks the names.
constexpr uint32_t kFamilyNameOrder[] = {
    kFamilyMerrow, kFamilyCorvel,     kFamilyVyn,       kFamilyVynMail,
    kFamilyVantor, kFamilyVantorToGo, kFamilyOwaPlugin, kFamilyFennel,
    kFamilyVynPro, kFamilyVynFree,    kFamilyPellam,
};

// Edition digit (position 13) and its edition bits. Only upper-case letters.
struct EditionDigit {
    WCHAR digit;
    uint32_t flags;
};
// The digit is compared exactly, so a lower-case 'e' or a digit missing here (such as '8') makes
// ProductCodeParse fail. EditionDigitFor writes only digits from this table.
const EditionDigit kEditionDigits[] = {
    {L'0', 0x00}, {L'1', 0x10}, {L'2', 0x08}, {L'3', 0x18}, {L'4', 0x04}, {L'5', 0x14},
    {L'6', 0x20}, {L'7', 0x30}, {L'C', 0x11}, {L'D', 0x12}, {L'E', 0x01}, {L'F', 0x02},
};

// Edition words, in the order in which the first set bit picks one; the bit
// 0x10 has none. An entry with a family belongs to that family alone and
// replaces the general word.
struct EditionWord {
    uint32_t family; // 0: every family
    uint32_t bit;
    const WCHAR* upper;
    const WCHAR* mixed;
};
// The first entry whose family matches and whose bit is set wins. Flags 0x18 (digit '3') skip
// 0x01, 0x02 and 0x04 and give STANDARD.
const EditionWord kEditionWords[] = {
    {kFamilyFennel, 0x02, L"CLOUD", L"Cloud"}, {0, 0x01, L"ENTERPRISE", L"Enterprise"},
    {0, 0x02, L"PREMIUM", L"Premium"},         {0, 0x04, L"BUSINESS", L"Business"},
    {0, 0x08, L"STANDARD", L"Standard"},       {0, 0x20, L"LITE", L"Lite"},
};

// Case-insensitive for ASCII letters only: product codes are ASCII, and the
// locale's case mapping must not let other characters pass for them.
bool AsciiEqualNoCase(const WCHAR* text, const WCHAR* expected, size_t count) {
    // The check fails at the first difference, or when both texts end early. A text shorter than
    // count therefore returns false without being read past its terminator.
    for (size_t i = 0; i < count; ++i) {
        WCHAR a = text[i];
        WCHAR b = expected[i];
        if (a >= L'a' && a <= L'z')
            a -= L'a' - L'A';
        if (b >= L'a' && b <= L'z')
            b -= L'a' - L'A';
        if (a != b || a == 0)
            return false;
    }
    return true;
}

// The checks every reader makes: the length and the fixed tail.
bool HasCodeShape(const WCHAR* code) {
    // Only the length and the tail are checked; the braces, dashes and zeros are not. Each reader
    // then validates the groups it uses.
    return wcslen(code) == kCodeLength && AsciiEqualNoCase(code + kTailPos, kTail, 12);
}

// The first set bit in this order picks the digit. For example, flags 0x03 give 0xE, which is
// written as 'E'. The bit 0x10 alone gives 0, so parsing that code back yields edition flags 0x00.
uint32_t EditionDigitFor(uint32_t editionFlags) {
    static const struct {
        uint32_t bit;
        uint32_t digit;
    } kOrder[] = {{0x01, 0xE}, {0x02, 0xF}, {0x04, 0x4}, {0x08, 0x2}, {0x20, 0x6}};
    for (const auto& entry : kOrder)
        if (editionFlags & entry.bit)
            return entry.digit;
    return 0;
}

const EditionWord* FindEditionWord(uint32_t flags, uint32_t family) {
    for (const EditionWord& word : kEditionWords)
        if (word.family == family && (flags & word.bit))
            return &word;
    return nullptr;
}

// The copy status comes straight from WideStrDup.
HRESULT HeapCopy(const WCHAR* text, WCHAR** copy) {
    VQ_RUNTIME_CHECK(copy != nullptr);
    if (copy == nullptr)
        return E_INVALIDARG;
    return WideStrDup(text, copy);
}

// A name with the given edition word, or a copy of the name without one.
WCHAR* WithWord(const WCHAR* name, const EditionWord* word, int mixedCase) {
    // The status of the copy or format is dropped. ProductCodeGetNames treats a null result as out
    // of memory.
    WCHAR* out = nullptr;
    if (word == nullptr)
        WideStrDup(name, &out);
    else
        FormatAlloc(&out, L"%ls %ls", name, mixedCase ? word->mixed : word->upper);
    return out;
}

} // namespace

// ===================================================================
// Identity
// ===================================================================

HRESULT GetProductShortName(WCHAR** copy) {
    return HeapCopy(kShortName, copy);
}
HRESULT GetProductCodeName(WCHAR** copy) {
    return HeapCopy(kCodeName, copy);
}
// These return the built-in numbers. The ...Value variants below return what the application start
// handed over.
uint32_t GetVersionMajor() {
    return kMajor;
}
uint32_t GetVersionMinor() {
    return kMinor;
}
uint32_t GetVersionBuild() {
    return kBuild;
}
uint32_t GetVersionMajorValue() {
    return gMajor.load(std::memory_order_relaxed);
}
uint32_t GetVersionMinorValue() {
    return gMinor.load(std::memory_order_relaxed);
}
uint32_t GetAppTitleTextId() {
    return kAppTitleTextId;
}
BOOL AppWorkCopySwitch() {
    return TRUE;
}

BOOL IsSupportedLcid(uint32_t lcid) {
    for (uint32_t supported : kSupportedLcids)
        if (lcid == supported)
            return TRUE;
    return FALSE;
}

// The copy is made under the mutex because SetAppIdentity may replace and free the stored name
// meanwhile.
WCHAR* GetProductNameText() {
    std::lock_guard<std::mutex> lock(gIdentityMutex);
    WCHAR* copy = nullptr;
    WideStrDup(gProductName ? gProductName.get() : kCodeName, &copy);
    return copy;
}

// The copy is made before the lock so no allocation happens while holding it. On failure nothing
// changes. A null name clears the stored one, so readers go back to kCodeName.
HRESULT SetAppIdentity(const WCHAR* productName, uint32_t major, uint32_t minor) {
    HeapText name;
    if (productName != nullptr) {
        WCHAR* copy = nullptr;
        if (FAILED(WideStrDup(productName, &copy)))
            return E_OUTOFMEMORY;
        name.reset(copy);
    }
    std::lock_guard<std::mutex> lock(gIdentityMutex);
    gProductName = std::move(name);
    gMajor.store(major, std::memory_order_relaxed);
    gMinor.store(minor, std::memory_order_relaxed);
    return S_OK;
}

HRESULT GetDefaultWatermarkPng(CountedString* png) {
    VQ_RUNTIME_CHECK(png != nullptr);
    if (png == nullptr)
        return E_INVALIDARG;
    // Each call hands out a fresh copy of the embedded bytes.
    CountedString bytes =
        CountedStringAllocBytes(kDefaultWatermarkPng, sizeof kDefaultWatermarkPng);
    if (bytes == nullptr)
        return E_OUTOFMEMORY;
    *png = bytes;
    return S_OK;
}

// ===================================================================
// Product information
// ===================================================================

HRESULT GetAppVersionNumbers(const WCHAR*, uint32_t* major, uint32_t* minor, uint32_t* build) {
    // The product is ignored and this never fails. The build is always the built-in one, while the
    // major and minor are those set at start.
    if (major != nullptr)
        *major = GetVersionMajorValue();
    if (minor != nullptr)
        *minor = GetVersionMinorValue();
    if (build != nullptr)
        *build = kBuild;
    return S_OK;
}

HRESULT GetAppVersion(const WCHAR* product, uint32_t* major, uint32_t* minor, uint32_t* build) {
    VQ_RUNTIME_CHECK(product != nullptr);
    // The outs are zeroed first, so they hold zero even if the call below were to fail.
    for (uint32_t* out : {major, minor, build})
        if (out != nullptr)
            *out = 0;
    return GetAppVersionNumbers(product, major, minor, build);
}

HRESULT FormatAppVersion(const WCHAR* product, uint32_t flags, WCHAR** text) {
    VQ_RUNTIME_CHECK(product != nullptr && text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    return FormatVersion(GetVersionMajorValue(), GetVersionMinorValue(), kBuild, flags, text);
}

HRESULT FormatAppVersionText(const WCHAR*, WCHAR** text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    // For example, 25, 1, 14 give "25.1.14".
    return FormatAlloc(text, L"%u.%u.%u", GetVersionMajorValue(), GetVersionMinorValue(), kBuild);
}

HRESULT GetProductCode(const WCHAR*, WCHAR** code, uint32_t* flags) {
    // The application's own code is parsed back to derive its flags. When code is null, HeapText
    // frees the text on return. On a parse failure neither out is written.
    HeapText own(BuildProductCode());
    if (!own)
        return E_OUTOFMEMORY;
    uint32_t parsed = 0;
    HRESULT hr = ProductCodeParse(own.get(), &parsed);
    if (FAILED(hr))
        return hr;
    if (code != nullptr)
        *code = own.release();
    if (flags != nullptr)
        *flags = parsed;
    return S_OK;
}

HRESULT GetProductNameCopy(const WCHAR*, WCHAR** copy) {
    VQ_RUNTIME_CHECK(copy != nullptr);
    if (copy == nullptr)
        return E_INVALIDARG;
    WCHAR* name = GetProductNameText();
    if (name == nullptr)
        return E_OUTOFMEMORY;
    *copy = name;
    return S_OK;
}

// ===================================================================
// Product codes
// ===================================================================

WCHAR* BuildProductCode() {
    // Edition flags 0 give edition digit 0, so the parsed code carries edition flags 0x00.
    return MakeProductCode(kOwnGroup4, kOwnGroup3, 0, kMajor, kMinor, kBuild);
}

HRESULT EncodeVersionDigits(WCHAR* buffer, uint32_t major, uint32_t minor, uint32_t editionDigit) {
    VQ_RUNTIME_CHECK(buffer != nullptr);
    if (buffer == nullptr)
        return E_INVALIDARG;
    // A major above 35 does not fit the single hex character of the newer form, and a minor above
    // 127 does not fit its seven bits.
    if (major > 35 || minor > 127)
        return E_INVALIDARG;
    // None of these fits the four characters without spilling into the next
    // group; no product ever wrote them.
    const bool unencodable =
        (major >= 10 && major < 20) || (major < 10 && minor > 99) || editionDigit > 0xF;
    VQ_RUNTIME_CHECK(!unencodable);
    if (unencodable)
        return E_INVALIDARG;
    // Example: 25, 1, edition 0 give (25>>1)-2 = 10 -> "A", then 1 | (1<<7) = 0x81 -> "81", then
    // "0": "A810". A first character of 8 to F marks this form for ProductCodeGetVersion.
    if (major >= 20)
        return FormatToBuf(buffer, 5, L"%.1X%.2X%.1X", (major >> 1) - 2, minor | ((major & 1) << 7),
                           editionDigit);
    // Majors 0-9 use one decimal digit, two decimal minor digits and the hex edition digit. For
    // example, 9, 5, 0 give "9050".
    return FormatToBuf(buffer, 5, L"%u%.2u%X", major, minor, editionDigit);
}

WCHAR* MakeProductCode(const WCHAR* group4, const WCHAR* group3, uint32_t editionFlags,
                       uint32_t major, uint32_t minor, uint32_t build) {
    const bool groupsOk =
        group4 != nullptr && group3 != nullptr && wcslen(group4) >= 4 && wcslen(group3) >= 4;
    // Only the first four characters of each group are written (%.4ls). A build above 9999 would
    // need more than the four %04u digits.
    VQ_RUNTIME_CHECK(groupsOk && build <= 9999);
    // A longer build number would shift every later group.
    if (!groupsOk || build > 9999)
        return nullptr;
    WCHAR digits[5];
    if (FAILED(EncodeVersionDigits(digits, major, minor, EditionDigitFor(editionFlags))))
        return nullptr;
    WCHAR* code = nullptr;
    // With the groups above, the result is exactly 38 characters, the length HasCodeShape demands.
    FormatAlloc(&code, L"{0000%04u-%ls-%.4ls-%.4ls-%ls}", build, digits, group3, group4, kTail);
    return code;
}

HRESULT ProductCodeParse(const WCHAR* code, uint32_t* flags) {
    VQ_RUNTIME_CHECK(code != nullptr);
    if (code == nullptr)
        return E_INVALIDARG;
    if (!HasCodeShape(code))
        return E_INVALID_DATA;
    const Family* family = nullptr;
    for (const Family& candidate : kFamilies)
        if (AsciiEqualNoCase(code + kGroup3Pos, candidate.group, 4)) {
            family = &candidate;
            break;
        }
    if (family == nullptr)
        return E_INVALID_DATA;
    uint32_t result = family->flags;
    // A fourth group other than the application's own is reported by a flag, not rejected.
    if (!AsciiEqualNoCase(code + kGroup4Pos, kOwnGroup4, 4))
        result |= kProductFlagForeignGroup4;
    const EditionDigit* edition = nullptr;
    for (const EditionDigit& candidate : kEditionDigits)
        if (code[kEditionPos] == candidate.digit)
            edition = &candidate;
    if (edition == nullptr)
        return E_INVALID_DATA;
    result |= edition->flags;
    if (flags != nullptr)
        *flags = result;
    return S_OK;
}

// This reader knows only two third groups (one of them absent from kFamilies) and reads no edition
// digit, so the result carries a family and at most the foreign-group flag.
HRESULT ProductCodeParseAlt(const WCHAR* code, uint32_t* flags) {
    VQ_RUNTIME_CHECK(code != nullptr);
    if (code == nullptr)
        return E_INVALIDARG;
    if (!HasCodeShape(code))
        return E_INVALID_DATA;
    uint32_t result = 0;
    if (AsciiEqualNoCase(code + kGroup3Pos, L"4CA8", 4))
        result = kFamilyMerrow;
    else if (AsciiEqualNoCase(code + kGroup3Pos, L"9CA8", 4))
        result = kFamilyVantor;
    else
        return E_INVALID_DATA;
    if (!AsciiEqualNoCase(code + kGroup4Pos, kOwnGroup4, 4))
        result |= kProductFlagForeignGroup4;
    if (flags != nullptr)
        *flags = result;
    return S_OK;
}

HRESULT ProductCodeGetVersion(const WCHAR* code, uint32_t* major, uint32_t* minor,
                              uint32_t* build) {
    VQ_RUNTIME_CHECK(code != nullptr);
    if (code == nullptr)
        return E_INVALIDARG;
    if (!HasCodeShape(code))
        return E_INVALID_DATA;
    // Each of the three version characters must be a hex digit. The edition digit at 13 is not
    // read here.
    const int a = HexDigitValue(code[kVersionPos]);
    const int v = HexDigitValue(code[kVersionPos + 1]);
    const int b = HexDigitValue(code[kVersionPos + 2]);
    if (a < 0 || v < 0 || b < 0)
        return E_INVALID_DATA;
    // The four build characters are copied into a terminated buffer so ParseInt sees them alone.
    WCHAR buildText[5];
    wmemcpy(buildText, code + kBuildPos, 4);
    buildText[4] = 0;
    int32_t buildValue = 0;
    HRESULT hr = ParseInt(buildText, &buildValue);
    if (FAILED(hr))
        return hr;
    // Majors from 20 on keep (major >> 1) - 2 in the first character and the
    // low bit of the major in bit 3 of the second; older ones are plain.
    uint32_t decodedMajor, decodedMinor;
    // The inverse of EncodeVersionDigits' newer form. "A81" gives ((2*10)&0xF)+20+((8>>3)&1) =
    // 4+20+1 = 25 and minor (8&7)*16+1 = 1. A first character of 7 or less is taken as the major
    // itself, with the next two as a hex minor.
    if (a > 7) {
        decodedMajor = static_cast<uint32_t>(((2 * a) & 0xF) + 20 + ((v >> 3) & 1));
        decodedMinor = static_cast<uint32_t>((v & 7) * 16 + b);
    } else {
        decodedMajor = static_cast<uint32_t>(a);
        decodedMinor = static_cast<uint32_t>(v * 16 + b);
    }
    if (major != nullptr)
        *major = decodedMajor;
    if (minor != nullptr)
        *minor = decodedMinor;
    if (build != nullptr)
        *build = static_cast<uint32_t>(buildValue);
    return S_OK;
}

// The version is compared part by part; order is 1 when the code's version is later, -1 when
// earlier, 0 when equal. Code 25.1.14 against 25.2.0 stops at the minor: -1. A code that cannot be
// read leaves order untouched.
HRESULT ProductCodeCompareVersion(const WCHAR* code, uint32_t major, uint32_t minor, uint32_t build,
                                  int* order) {
    VQ_RUNTIME_CHECK(order != nullptr);
    if (order == nullptr)
        return E_INVALIDARG;
    uint32_t own[3] = {};
    HRESULT hr = ProductCodeGetVersion(code, &own[0], &own[1], &own[2]);
    if (FAILED(hr))
        return hr;
    const uint32_t other[3] = {major, minor, build};
    int result = 0;
    // Later parts are compared only while all earlier parts are equal.
    for (int i = 0; i < 3 && result == 0; ++i)
        if (own[i] != other[i])
            result = own[i] > other[i] ? 1 : -1;
    *order = result;
    return S_OK;
}

// Only the general edition words are used here, never a family's own word. With no matching bit,
// the result is a plain copy of name.
WCHAR* AppendEditionSuffix(const WCHAR* name, uint32_t flags, int mixedCase) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return nullptr;
    return WithWord(name, FindEditionWord(flags, 0), mixedCase);
}

// A code ProductCodeParse rejects returns its status and writes neither out.
HRESULT ProductCodeGetNames(const WCHAR* code, WCHAR** upper, WCHAR** mixed) {
    uint32_t flags = 0;
    HRESULT hr = ProductCodeParse(code, &flags);
    if (FAILED(hr))
        return hr;
    uint32_t familyBit = 0;
    // The first family bit found in this order decides the names, whatever other bits are set.
    for (uint32_t bit : kFamilyNameOrder)
        if (flags & bit) {
            familyBit = bit;
            break;
        }
    const WCHAR* upperName = L"Unknown";
    const WCHAR* mixedName = L"Unknown";
    // The names stay "Unknown" when no family bit was found or no entry carries it.
    for (const Family& family : kFamilies)
        if (familyBit != 0 && (family.flags & familyBit)) {
            upperName = family.upper;
            mixedName = family.mixed;
            break;
        }
    // A word specific to the family is tried before the general one. For example, bit 0x02 gives
    // CLOUD for the family that has such an entry and PREMIUM for the others.
    const EditionWord* word = FindEditionWord(flags, familyBit);
    if (word == nullptr)
        word = FindEditionWord(flags, 0);
    // Both texts are built before either out is written, so an allocation failure leaves the
    // caller's pointers untouched.
    HeapText upperText(WithWord(upperName, word, 0));
    HeapText mixedText(WithWord(mixedName, word, 1));
    if (!upperText || !mixedText)
        return E_OUTOFMEMORY;
    if (upper != nullptr)
        *upper = upperText.release();
    if (mixed != nullptr)
        *mixed = mixedText.release();
    return S_OK;
}

HRESULT FormatProductCodeVersion(const WCHAR* code, WCHAR** text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    WCHAR* upper = nullptr;
    HRESULT hr = ProductCodeGetNames(code, &upper, nullptr);
    if (FAILED(hr))
        return hr;
    HeapText name(upper);
    uint32_t major = 0, minor = 0, build = 0;
    hr = ProductCodeGetVersion(code, &major, &minor, &build);
    if (FAILED(hr))
        return hr;
    // Majors below 20 give "NAME m.n.b". Later ones go through the year form, for example 25.1 ->
    // "NAME 2025.1".
    if (major < 20)
        return FormatAlloc(text, L"%ls %u.%u.%u", name.get(), major, minor, build);
    WCHAR* version = nullptr;
    hr = FormatVersion(major, minor, build, kVersionYear, &version);
    if (FAILED(hr))
        return hr;
    HeapText versionText(version);
    return FormatAlloc(text, L"%ls %ls", name.get(), versionText.get());
}

// ===================================================================
// Version texts
// ===================================================================

HRESULT FormatVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t flags,
                      WCHAR** text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    // The year form ignores the other flag bits and shows "20" followed by the major, then the
    // minor. A build with bit 0x400 set adds the "Q." prefix, for example "Q.2025.1".
    if (flags & kVersionYear)
        return FormatAlloc(text, L"%ls20%u.%u", (build & 0x400) ? L"Q." : L"", major, minor);
    // Three numbers of at most ten digits and two dots.
    WCHAR buffer[40] = {};
    size_t used = 0;
    const uint32_t parts[3][2] = {
        {kVersionMajor, major}, {kVersionMinor, minor}, {kVersionBuild, build}};
    // Only the parts whose flag is set are written. A dot goes before every part but the first one
    // written, so minor and build alone give "1.14".
    for (const auto& part : parts) {
        if (!(flags & part[0]))
            continue;
        // A failed swprintf (n of zero or less) only skips that part. Three ten-digit numbers with
        // two dots need 33 of the 40 characters.
        const int n = swprintf(buffer + used, 40 - used, used ? L".%u" : L"%u", part[1]);
        if (n > 0)
            used += static_cast<size_t>(n);
    }
    return WideStrDup(buffer, text);
}

HRESULT ParseVersionText(const WCHAR* text, uint32_t* major, uint32_t* minor, uint32_t* build) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    WCHAR buffer[25];
    // At most 24 characters are read, and the last buffer slot is set to the terminator here, so a
    // longer text is cut.
    wcsncpy(buffer, text, 24);
    buffer[24] = 0;
    // Cut the text at its dots from the right: the last part is the minor
    // or, after a second dot, the build.
    const WCHAR* parts[3] = {buffer, nullptr, nullptr};
    // "25.1.14" splits into "25", "1" and "14". "25.1" gives major and minor only, and text
    // without a dot is all major. Parts that are not found stay 0.
    if (WCHAR* last = wcsrchr(buffer, L'.')) {
        *last = 0;
        if (WCHAR* second = wcsrchr(buffer, L'.')) {
            *second = 0;
            parts[1] = second + 1;
            parts[2] = last + 1;
        } else {
            parts[1] = last + 1;
        }
    }
    int32_t values[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (parts[i] == nullptr)
            continue;
        // The first part ParseInt rejects ends the call with its status, before any out is
        // written.
        HRESULT hr = ParseInt(parts[i], &values[i]);
        if (FAILED(hr))
            return hr;
    }
    if (major != nullptr)
        *major = static_cast<uint32_t>(values[0]);
    if (minor != nullptr)
        *minor = static_cast<uint32_t>(values[1]);
    if (build != nullptr)
        *build = static_cast<uint32_t>(values[2]);
    return S_OK;
}
