// Product identity and versions: the code of this build (shape checked by
// Python's uuid module), the decoding of every family and edition variant,
// the version encodings and texts, and the built-in watermark checked by Qt's
// PNG decoder, an independent chunk reader and its own generator.
#include "config/product.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QtGui/QImage>
#include <gtest/gtest.h>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "tests/support/checkcounter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::CheckCounter;

using vyntest::Narrow;
using vyntest::Take;

// The code this build reports, as the ThisBuild test checks. Every other code in these tests is
// made from it by changing characters, so the positions of its groups fix the offsets that Variant
// uses.
constexpr const WCHAR* kOwnCode = L"{00000014-A810-3CA8-8868-36F59DEFD14D}";

// The code of this build with some characters replaced.
std::wstring Variant(const std::wstring& group3, WCHAR edition,
                     const std::wstring& group4 = L"8868") {
    // Index 0 is the opening brace, 1 to 8 the first group, 10 to 13 the second, 15 to 18 the
    // third and 20 to 23 the fourth. Each replacement puts four characters where four were, so the
    // later offsets stay valid as long as callers pass four-character groups.
    std::wstring code = kOwnCode;
    code.replace(15, 4, group3);
    // Index 13 is the last character of the second group, so the edition character takes the place
    // of the "0" in "A810".
    code[13] = edition;
    code.replace(20, 4, group4);
    return code;
}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

TEST(ProductIdentity, Constants) {
    // Each getter returns S_OK and writes the text through its out pointer.
    WCHAR* text = nullptr;
    ASSERT_EQ(GetProductShortName(&text), S_OK);
    EXPECT_EQ(Take(text), L"vyn_free");
    ASSERT_EQ(GetProductCodeName(&text), S_OK);
    EXPECT_EQ(Take(text), L"RIRADIZ");
    // These match kOwnCode's groups: "00000014" decodes to build 14 and "A810" to 25.1, as
    // ProductCode.ThisBuild checks.
    EXPECT_EQ(GetVersionMajor(), 25u);
    EXPECT_EQ(GetVersionMinor(), 1u);
    EXPECT_EQ(GetVersionBuild(), 14u);
    EXPECT_EQ(GetAppTitleTextId(), 0x11014Eu);
    EXPECT_EQ(AppWorkCopySwitch(), 1);
}

TEST(ProductIdentity, SupportedLanguages) {
    // Streaming the id into the failure message names the language that was rejected.
    for (uint32_t lcid : {1031u, 1033u, 1034u, 1036u, 1040u, 1042u, 1043u, 2070u})
        EXPECT_EQ(IsSupportedLcid(lcid), 1) << lcid;
    // 3082 (modern Spanish) is known to the runtime but not offered by the launcher.
    for (uint32_t lcid : {0u, 1041u, 3082u, 2057u, 0xFFFFFFFFu})
        EXPECT_EQ(IsSupportedLcid(lcid), 0) << lcid;
}

// SetAppIdentity changes values remembered for the whole process. The Restore guard puts back a
// null name and the built-in major and minor even when an assertion ends the test early, because
// later tests expect 25.1 and the code name.
TEST(ProductIdentity, RememberedValuesFollowTheApplicationStart) {
    struct Restore {
        ~Restore() { SetAppIdentity(nullptr, GetVersionMajor(), GetVersionMinor()); }
    } restore;
    // Before any SetAppIdentity call, the remembered name is the code name and the remembered
    // major is the built-in 25.
    EXPECT_EQ(Take(GetProductNameText()), L"RIRADIZ");
    EXPECT_EQ(GetVersionMajorValue(), 25u);

    // After this call the name, major and minor come from the call, while the build stays 14.
    // GetAppVersion therefore yields 9.3.14.
    ASSERT_EQ(SetAppIdentity(L"Vyn! Free", 9, 3), S_OK);
    WCHAR* text = nullptr;
    ASSERT_EQ(GetProductNameCopy(kOwnCode, &text), S_OK);
    EXPECT_EQ(Take(text), L"Vyn! Free");
    // Each output starts at 1, which differs from each expected value, so the check proves that
    // all three are written.
    uint32_t major = 1, minor = 1, build = 1;
    EXPECT_EQ(GetAppVersion(kOwnCode, &major, &minor, &build), S_OK);
    EXPECT_EQ(std::vector<uint32_t>({major, minor, build}), std::vector<uint32_t>({9, 3, 14}));
    // Null outputs are accepted for the parts a caller does not want.
    EXPECT_EQ(GetAppVersionNumbers(kOwnCode, nullptr, &minor, nullptr), S_OK);
    ASSERT_EQ(FormatAppVersionText(kOwnCode, &text), S_OK);
    EXPECT_EQ(Take(text), L"9.3.14");
    // The about dialog's two forms: flags 3 below major 20, else the year form.
    ASSERT_EQ(FormatAppVersion(kOwnCode, 3, &text), S_OK);
    EXPECT_EQ(Take(text), L"9.3");
    // Major 25 reaches the year form, so flags 8 turn 25.1 into "2025.1".
    SetAppIdentity(nullptr, 25, 1);
    ASSERT_EQ(FormatAppVersion(kOwnCode, 8, &text), S_OK);
    EXPECT_EQ(Take(text), L"2025.1");
    // A null name puts the remembered name back to the code name.
    EXPECT_EQ(Take(GetProductNameText()), L"RIRADIZ");
}

TEST(ProductIdentity, NullProductIsMisuseOnlyWhereTheVersionIsAsked) {
    // The counter tallies runtime-check reports while it is alive. The first two calls together
    // must raise two reports and still succeed. The numbers and text variants must raise none for
    // the same null product.
    CheckCounter checks;
    uint32_t major = 0;
    WCHAR* text = nullptr;
    EXPECT_EQ(GetAppVersion(nullptr, &major, nullptr, nullptr), S_OK);
    EXPECT_EQ(major, 25u);
    // Flags 7 ask for all three parts, so the result is "25.1.14".
    EXPECT_EQ(FormatAppVersion(nullptr, 7, &text), S_OK);
    EXPECT_EQ(Take(text), L"25.1.14");
    EXPECT_EQ(checks.count(), 2);
    EXPECT_EQ(GetAppVersionNumbers(nullptr, &major, nullptr, nullptr), S_OK);
    EXPECT_EQ(FormatAppVersionText(nullptr, &text), S_OK);
    // Only the report count matters here, so the text is freed without being compared.
    free(text);
    EXPECT_EQ(checks.count(), 2);
}

// ---------------------------------------------------------------------------
// The code of this build
// ---------------------------------------------------------------------------

TEST(ProductCode, ThisBuild) {
    // BuildProductCode and GetProductCode with a null product both give kOwnCode. The flags are
    // the family bit 0x01000000 with no edition bits, the same value ProductCodeParse returns for
    // this code.
    EXPECT_EQ(Take(BuildProductCode()), kOwnCode);
    WCHAR* code = nullptr;
    uint32_t flags = 0;
    ASSERT_EQ(GetProductCode(nullptr, &code, &flags), S_OK);
    EXPECT_EQ(Take(code), kOwnCode);
    EXPECT_EQ(flags, 0x01000000u);
    uint32_t major = 0, minor = 0, build = 0;
    ASSERT_EQ(ProductCodeGetVersion(kOwnCode, &major, &minor, &build), S_OK);
    EXPECT_EQ(std::vector<uint32_t>({major, minor, build}), std::vector<uint32_t>({25, 1, 14}));
    WCHAR* text = nullptr;
    ASSERT_EQ(FormatProductCodeVersion(kOwnCode, &text), S_OK);
    // The display text is the upper-case name followed by the year form of major and minor. The
    // build does not appear.
    EXPECT_EQ(Take(text), L"RIRADIZ 2025.1");
}

TEST(ProductCode, ThisBuildIsABracedUuidForPython) {
    // Python's uuid.UUID strips the braces and prints the canonical lower-case form. The exact
    // output therefore checks both the shape and every hex digit.
    const std::string code = Narrow(Take(BuildProductCode()));
    vyntest::ProcessResult result = vyntest::RunProgram(
        {vyntest::kPython, "-c", "import sys, uuid; print(uuid.UUID(sys.argv[1]))", code});
    // A non-zero exit means the constructor raised an error on this text.
    ASSERT_EQ(result.exitCode, 0) << "uuid rejected " << code;
    EXPECT_EQ(result.output, "00000014-a810-3ca8-8868-36f59defd14d\n");
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

struct DecodeCase {
    // The full braced text handed to both decoders.
    std::wstring code;
    // The status expected from both ProductCodeParse and ProductCodeGetNames.
    HRESULT status;
    // Family bits in the high part, edition bits 0x3F and below, and 0x10000000 for an unusual
    // fourth group. Checked only on success.
    uint32_t flags;
    // The first name from ProductCodeGetNames. It is in capitals for most families, but "Corvel!"
    // and the OWA plugin keep their mixed case.
    const WCHAR* upper;
    // The second, mixed-case name. Both names are null in the failing rows.
    const WCHAR* mixed;
};

// Lower-cases every character. Digits, braces and dashes pass unchanged, so only the hex letters
// and the edition letter change.
std::wstring Lower(std::wstring text) {
    for (WCHAR& c : text)
        c = static_cast<WCHAR>(towlower(c));
    return text;
}

TEST(ProductCode, FamiliesAndEditions) {
    // Edition characters seen here and in MakeProductCode: 0 means none, E 0x01, F 0x02, 4 0x04, 2
    // 0x08, 1 0x10 and 6 0x20. C, 3, 7, 5 and D each carry two bits. For example, C is 0x11, which
    // with family 2CA8 gives 0x00800011.
    const DecodeCase cases[] = {
        {kOwnCode, S_OK, 0x01000000, L"RIRADIZ", L"Vyn! Free"},
        {Variant(L"4DA8", L'4'), S_OK, 0x00100004, L"VANTOR BUSINESS", L"Vantor Business"},
        // The family carries the bit 0x02 itself; the digit F adds it again,
        // and the word still appears once.
        {Variant(L"5CA8", L'F'), S_OK, 0x00040002, L"VYN! PREMIUM", L"Vyn! Premium"},
        {Variant(L"5CA8", L'0'), S_OK, 0x00040002, L"VYN! PREMIUM", L"Vyn! Premium"},
        {Variant(L"7CA8", L'E'), S_OK, 0x00040001, L"VYN! ENTERPRISE", L"Vyn! Enterprise"},
        // The first set bit in the order 0x01, 0x02, 0x04, 0x08, 0x20 picks the
        // word; 0x10 has none.
        {Variant(L"2CA8", L'C'), S_OK, 0x00800011, L"RADUVO ENTERPRISE", L"Vyn! Pro Enterprise"},
        {Variant(L"2CA8", L'3'), S_OK, 0x00800018, L"RADUVO STANDARD", L"Vyn! Pro Standard"},
        {Variant(L"5DA8", L'7'), S_OK, 0x04000030, L"VANTOR TO GO LITE", L"Vantor To Go Lite"},
        {Variant(L"6CA8", L'1'), S_OK, 0x00020010, L"Corvel!", L"Corvel!"},
        {Variant(L"5EA8", L'6'), S_OK, 0x00200020, L"VynMail Reader Plugin for OWA LITE",
         L"VynMail Reader Plugin for OWA Lite"},
        {Variant(L"8CA8", L'5'), S_OK, 0x00080014, L"VYNMAIL BUSINESS", L"VynMail Business"},
        {Variant(L"4CA8", L'0'), S_OK, 0x00010000, L"MERROW", L"Merrow"},
        {Variant(L"ECA8", L'2'), S_OK, 0x02000008, L"PELLAM STANDARD", L"Pellam Standard"},
        // This family's own word for the bit 0x02, and no other word.
        {Variant(L"FCA8", L'F'), S_OK, 0x00400002, L"FENNEL CLOUD", L"Fennel Cloud"},
        {Variant(L"FCA8", L'D'), S_OK, 0x00400012, L"FENNEL CLOUD", L"Fennel Cloud"},
        {Variant(L"FCA8", L'4'), S_OK, 0x00400004, L"FENNEL BUSINESS", L"Fennel Business"},
        // Any fourth group is accepted and marked.
        {Variant(L"3CA8", L'0', L"8869"), S_OK, 0x11000000, L"RIRADIZ", L"Vyn! Free"},
        {Variant(L"3CA8", L'0', L"ZZZZ"), S_OK, 0x11000000, L"RIRADIZ", L"Vyn! Free"},
        // Case does not matter, except for the edition letters.
        {Lower(kOwnCode), S_OK, 0x01000000, L"RIRADIZ", L"Vyn! Free"},
        {Lower(Variant(L"FCA8", L'4')), S_OK, 0x00400004, L"FENNEL BUSINESS", L"Fennel Business"},
        {Lower(Variant(L"3CA8", L'E')), E_INVALID_DATA, 0, nullptr, nullptr},
        {Variant(L"3CA8", L'c'), E_INVALID_DATA, 0, nullptr, nullptr},
        {Variant(L"3CA8", L'8'), E_INVALID_DATA, 0, nullptr, nullptr},
        {Variant(L"3CA8", L'A'), E_INVALID_DATA, 0, nullptr, nullptr},
        {Variant(L"9CA8", L'0'), E_INVALID_DATA, 0, nullptr, nullptr},
        {Variant(L"3CA9", L'0'), E_INVALID_DATA, 0, nullptr, nullptr},
        {L"{00000014-A810-3CA8-8868-36F59DEFD15D}", E_INVALID_DATA, 0, nullptr, nullptr},
        {L"{00000014-A810-3CA8-8868-36F59DEFD14D", E_INVALID_DATA, 0, nullptr, nullptr},
        {L"{00000014-A810-3CA8-8868-36F59DEFD14D}}", E_INVALID_DATA, 0, nullptr, nullptr},
        {L"", E_INVALID_DATA, 0, nullptr, nullptr},
        // Braces and dashes are not examined.
        {L"X00000014XA810X3CA8X8868X36F59DEFD14DX", S_OK, 0x01000000, L"RIRADIZ", L"Vyn! Free"},
    };
    // Both decoders run on every case and must report the same status.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(Narrow(c.code));
        // The sentinel 0xDEADBEEF lets the failure branch prove that a rejected code leaves the
        // flags untouched.
        uint32_t flags = 0xDEADBEEF;
        EXPECT_EQ(ProductCodeParse(c.code.c_str(), &flags), c.status);
        WCHAR* upper = nullptr;
        WCHAR* mixed = nullptr;
        EXPECT_EQ(ProductCodeGetNames(c.code.c_str(), &upper, &mixed), c.status);
        // On failure both name outputs must stay null, so a caller has nothing to free.
        if (c.status == S_OK) {
            EXPECT_EQ(flags, c.flags);
            EXPECT_EQ(Take(upper), c.upper);
            EXPECT_EQ(Take(mixed), c.mixed);
        } else {
            EXPECT_EQ(flags, 0xDEADBEEFu) << "written on failure";
            EXPECT_EQ(upper, nullptr);
            EXPECT_EQ(mixed, nullptr);
        }
    }
}

// ProductCodeParseAlt accepts only the families 4CA8 and 9CA8. It takes 9ca8 in lower case,
// ignores the edition character even when it is Z, and still adds 0x10000000 for a fourth group
// other than 8868. kOwnCode's family 3CA8 is rejected, and so is a code one character short.
TEST(ProductCode, OlderReadingKnowsTwoGroupsAndNoEditions) {
    const struct {
        std::wstring code;
        HRESULT status;
        uint32_t flags;
    } cases[] = {
        {Variant(L"4CA8", L'0'), S_OK, 0x10000},
        {Variant(L"9ca8", L'Z'), S_OK, 0x100000},
        {Variant(L"4CA8", L'E', L"8869"), S_OK, 0x10010000},
        {kOwnCode, E_INVALID_DATA, 0},
        {L"{00000014-A810-4CA8-8868-36F59DEFD14}", E_INVALID_DATA, 0},
    };
    for (const auto& c : cases) {
        uint32_t flags = 0;
        EXPECT_EQ(ProductCodeParseAlt(c.code.c_str(), &flags), c.status) << Narrow(c.code);
        if (c.status == S_OK) {
            EXPECT_EQ(flags, c.flags) << Narrow(c.code);
        }
    }
}

// The first group is the build read as decimal digits: "00009999" is 9999 and "00000100" is 100.
// In the second group a set top bit marks the form for majors from 20. Four bits then add to 20
// and seven bits give the minor. So 0x8000 is 20.0, 0xA810 is 25.1, 0xF7F0 is 34.127 and 0xFFFF is
// 35.127. The last hex digit is the edition and does not affect the version.
TEST(ProductCode, VersionDecoding) {
    const struct {
        std::wstring code;
        HRESULT status;
        uint32_t major, minor, build;
    } cases[] = {
        {kOwnCode, S_OK, 25, 1, 14},
        {L"{00009999-8000-3CA8-8868-36F59DEFD14D}", S_OK, 20, 0, 9999},
        {L"{00000000-FFFF-3CA8-8868-36F59DEFD14D}", S_OK, 35, 127, 0},
        {L"{00000100-f7f0-3ca8-8868-36f59defd14d}", S_OK, 34, 127, 100},
        // Versions before 20 are read as plain digits of a hexadecimal value.
        {L"{00000003-7010-3CA8-8868-36F59DEFD14D}", S_OK, 7, 1, 3},
        {L"{00000003-7120-3CA8-8868-36F59DEFD14D}", S_OK, 7, 0x12, 3},
        {L"{00000014-A810-3CA8-8868-36F59DEFD14}", E_INVALID_DATA, 0, 0, 0},
        {L"{00000014-A810-3CA8-8868-36F59DEFD14E}", E_INVALID_DATA, 0, 0, 0},
        {L"{00000014-AG10-3CA8-8868-36F59DEFD14D}", E_INVALID_DATA, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // 0xAA presets let the failure branch prove that no output is written for a short last
        // group, a changed last group or the non-hex "G".
        uint32_t major = 0xAA, minor = 0xAA, build = 0xAA;
        EXPECT_EQ(ProductCodeGetVersion(c.code.c_str(), &major, &minor, &build), c.status)
            << Narrow(c.code);
        if (c.status == S_OK)
            EXPECT_EQ(std::vector<uint32_t>({major, minor, build}),
                      std::vector<uint32_t>({c.major, c.minor, c.build}))
                << Narrow(c.code);
        else
            EXPECT_EQ(std::vector<uint32_t>({major, minor, build}),
                      std::vector<uint32_t>({0xAA, 0xAA, 0xAA}));
    }
}

// Covers 16 majors times 128 minors, 2048 codes in all. Each is built with family FCA8, edition
// 0x02 and build 1038, then decoded again. Flags 0x00400002 show the edition character F survives
// next to every version encoding.
TEST(ProductCode, EveryEncodableVersionSurvivesARoundTrip) {
    for (uint32_t major = 20; major <= 35; ++major)
        for (uint32_t minor = 0; minor <= 127; ++minor) {
            // The arguments as used here: fourth group, third group, edition flags, major, minor,
            // build.
            WCHAR* code = MakeProductCode(L"8868", L"FCA8", 0x02, major, minor, 1038);
            ASSERT_NE(code, nullptr) << major << "." << minor;
            uint32_t m = 0, n = 0, b = 0, flags = 0;
            EXPECT_EQ(ProductCodeGetVersion(code, &m, &n, &b), S_OK);
            EXPECT_EQ(ProductCodeParse(code, &flags), S_OK);
            EXPECT_EQ(std::vector<uint32_t>({m, n, b, flags}),
                      std::vector<uint32_t>({major, minor, 1038, 0x00400002}));
            free(code);
        }
}

// The order is the sign of the code's version minus the given one. Against 25.1.13 it is 1,
// against 25.2.0 it is -1. The minor outranks any build (25.0.999 gives 1) and the major outranks
// the minor (24.99.99 gives 1).
TEST(ProductCode, CompareVersion) {
    const struct {
        uint32_t major, minor, build;
        int order;
    } cases[] = {
        {25, 1, 13, 1}, {25, 1, 14, 0},  {25, 1, 15, -1}, {25, 0, 999, 1},
        {25, 2, 0, -1}, {24, 99, 99, 1}, {26, 0, 0, -1},  {0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        int order = 42;
        EXPECT_EQ(ProductCodeCompareVersion(kOwnCode, c.major, c.minor, c.build, &order), S_OK);
        EXPECT_EQ(order, c.order) << c.major << "." << c.minor << "." << c.build;
    }
    int order = 42;
    // A code that does not parse fails with E_INVALID_DATA and leaves the order at its preset 42.
    EXPECT_EQ(ProductCodeCompareVersion(L"{}", 25, 1, 14, &order), E_INVALID_DATA);
    EXPECT_EQ(order, 42);
}

// A major of 20 or more prints in the year form. An older major prints as three parts:
// "00000003-7014" is 7.1, build 3, edition 4, shown as "VANTOR BUSINESS 7.1.3". Build 1024 adds
// the prefix "Q.". With fourth group 1234 and edition F, FENNEL shows only its 0x02 word, CLOUD.
TEST(ProductCode, DisplayText) {
    const struct {
        std::wstring code;
        HRESULT status;
        const WCHAR* text;
    } cases[] = {
        {kOwnCode, S_OK, L"RIRADIZ 2025.1"},
        {L"{00001024-A810-3CA8-8868-36F59DEFD14D}", S_OK, L"RIRADIZ Q.2025.1"},
        {L"{00000003-7014-4DA8-8868-36F59DEFD14D}", S_OK, L"VANTOR BUSINESS 7.1.3"},
        {L"{00000014-A81F-FCA8-1234-36F59DEFD14D}", S_OK, L"FENNEL CLOUD 2025.1"},
        {Variant(L"9CA8", L'0'), E_INVALID_DATA, nullptr},
    };
    for (const auto& c : cases) {
        WCHAR* text = nullptr;
        EXPECT_EQ(FormatProductCodeVersion(c.code.c_str(), &text), c.status) << Narrow(c.code);
        if (c.status == S_OK)
            EXPECT_EQ(Take(text), c.text);
        else
            EXPECT_EQ(text, nullptr);
    }
}

TEST(ProductCode, EditionSuffix) {
    // Flags 0x06 hold 0x02 and 0x04, and the 0x02 word Premium wins. The third argument picks
    // mixed case with 1 and capitals with 0. Bit 0x10 has no word and the family bit adds none, so
    // the base text comes back unchanged.
    EXPECT_EQ(Take(AppendEditionSuffix(L"Vyn!", 0x06, 1)), L"Vyn! Premium");
    EXPECT_EQ(Take(AppendEditionSuffix(L"VYN!", 0x06, 0)), L"VYN! PREMIUM");
    EXPECT_EQ(Take(AppendEditionSuffix(L"Vyn!", 0x10 | 0x01000000, 1)), L"Vyn!");
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

TEST(ProductCode, EncodeVersionDigits) {
    // Below major 20 each part is written as plain hex digits: 9.1 gives "9010" and 0.99 with
    // digit 6 gives "0996". Majors 10 to 19 and minors above 99 do not fit those digits and raise
    // a report, as does a digit of 0x10. From 20 up, major 36 and minor 128 fall outside the
    // four-bit and seven-bit fields and are refused with no report.
    const struct {
        uint32_t major, minor, digit;
        HRESULT status;
        const WCHAR* text;
        int misuse; // reports expected from the runtime checks
    } cases[] = {
        {25, 1, 0, S_OK, L"A810", 0},
        {25, 1, 0xE, S_OK, L"A81E", 0},
        {20, 0, 0, S_OK, L"8000", 0},
        {35, 127, 0xF, S_OK, L"FFFF", 0},
        {9, 1, 0, S_OK, L"9010", 0},
        {0, 99, 6, S_OK, L"0996", 0},
        {36, 0, 0, E_INVALIDARG, nullptr, 0},
        {25, 128, 0, E_INVALIDARG, nullptr, 0},
        {0xFFFFFFFF, 0, 0, E_INVALIDARG, nullptr, 0},
        // No encoding exists for these; asking for one is a programming error.
        {10, 0, 0, E_INVALIDARG, nullptr, 1},
        {15, 3, 0, E_INVALIDARG, nullptr, 1},
        {19, 127, 0, E_INVALIDARG, nullptr, 1},
        {9, 100, 0, E_INVALIDARG, nullptr, 1},
        {25, 1, 0x10, E_INVALIDARG, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        // A fresh counter for each row, so each row's report count is checked on its own.
        CheckCounter checks;
        // Four encoded characters and the terminator take five places. The last three presets of
        // '#' must survive.
        WCHAR buffer[8];
        wmemset(buffer, L'#', 8);
        EXPECT_EQ(EncodeVersionDigits(buffer, c.major, c.minor, c.digit), c.status);
        EXPECT_EQ(checks.count(), c.misuse);
        if (c.text != nullptr) {
            EXPECT_EQ(std::wstring(buffer), c.text);
        }
        EXPECT_EQ(std::wstring(buffer + 5, 3), L"###") << "wrote past the terminator";
    }
}

TEST(ProductCode, MakeProductCode) {
    const struct {
        uint32_t editionFlags;
        WCHAR digit;
    } editions[] = {{0, L'0'},    {0x01, L'E'}, {0x02, L'F'}, {0x04, L'4'}, {0x08, L'2'},
                    {0x20, L'6'}, {0x10, L'0'}, {0x03, L'E'}, {0x0C, L'4'}};
    // With two edition bits set, the lower bit picks the character: 0x03 gives E as 0x01 does, and
    // 0x0C gives 4 as 0x04 does. Bit 0x10 alone gives '0'. Build 7 fills the first group as
    // "00000007".
    for (const auto& e : editions) {
        const std::wstring code = Take(MakeProductCode(L"8868", L"4DA8", e.editionFlags, 25, 1, 7));
        EXPECT_EQ(code, std::wstring(L"{00000007-A81") + e.digit + L"-4DA8-8868-36F59DEFD14D}")
            << e.editionFlags;
    }
    // Only four characters of each group are taken.
    EXPECT_EQ(Take(MakeProductCode(L"88681", L"3CA8xyz", 0, 9, 1, 0)),
              L"{00000000-9010-3CA8-8868-36F59DEFD14D}");
    // Major 36 fails with no report, as in EncodeVersionDigits. Build 10000, a three-character
    // fourth group and major 12, which has no encoding, each raise one report.
    EXPECT_EQ(MakeProductCode(L"8868", L"3CA8", 0, 36, 1, 14), nullptr);
    CheckCounter checks;
    EXPECT_EQ(MakeProductCode(L"8868", L"3CA8", 0, 25, 1, 10000), nullptr);
    EXPECT_EQ(MakeProductCode(L"886", L"3CA8", 0, 25, 1, 14), nullptr);
    EXPECT_EQ(MakeProductCode(L"8868", L"3CA8", 0, 12, 1, 14), nullptr);
    EXPECT_EQ(checks.count(), 3);
}

// ---------------------------------------------------------------------------
// Version texts
// ---------------------------------------------------------------------------

TEST(ProductVersionText, Format) {
    // Flag bits 1, 2 and 4 pick major, minor and build, joined by dots, and 0 gives an empty text.
    // Bit 8 gives the year form, where major 25 shows as 2025, and overrides the others (0xF gives
    // the same as 8). In the year form build 1024 adds "Q."; with flags 7 build 1038 prints
    // plainly. The largest 32-bit values print in full.
    const struct {
        uint32_t major, minor, build, flags;
        const WCHAR* text;
    } cases[] = {
        {25, 1, 14, 7, L"25.1.14"},
        {25, 1, 14, 3, L"25.1"},
        {25, 1, 14, 5, L"25.14"},
        {25, 1, 14, 6, L"1.14"},
        {25, 1, 14, 1, L"25"},
        {25, 1, 14, 2, L"1"},
        {25, 1, 14, 4, L"14"},
        {25, 1, 14, 0, L""},
        {25, 1, 14, 8, L"2025.1"},
        {25, 1, 14, 0xF, L"2025.1"},
        {25, 1, 1024, 8, L"Q.2025.1"},
        {25, 1, 0x40E, 7, L"25.1.1038"},
        {4294967295u, 4294967295u, 4294967295u, 7, L"4294967295.4294967295.4294967295"},
    };
    for (const auto& c : cases) {
        WCHAR* text = nullptr;
        EXPECT_EQ(FormatVersion(c.major, c.minor, c.build, c.flags, &text), S_OK);
        EXPECT_EQ(Take(text), c.text) << "flags " << c.flags;
    }
}

TEST(ProductVersionText, Parse) {
    const struct {
        std::wstring text;
        uint32_t major, minor, build;
    } cases[] = {
        {L"7.2", 7, 2, 0},
        {L"7", 7, 0, 0},
        {L"25.1.14", 25, 1, 14},
        {L"", 0, 0, 0},
        {L"beta", 0, 0, 0},
        {L"7.", 7, 0, 0},
        // The last two dots divide the text.
        {L"1.2.3.4", 1, 3, 4},
        // Only 24 characters count: the ".9" lies beyond them.
        {L"1.2.3" + std::wstring(19, L' ') + L".9", 1, 2, 3},
    };
    for (const auto& c : cases) {
        uint32_t major = 0xAA, minor = 0xAA, build = 0xAA;
        EXPECT_EQ(ParseVersionText(c.text.c_str(), &major, &minor, &build), S_OK);
        EXPECT_EQ(std::vector<uint32_t>({major, minor, build}),
                  std::vector<uint32_t>({c.major, c.minor, c.build}))
            << Narrow(c.text);
    }
    // All three outputs may be null.
    EXPECT_EQ(ParseVersionText(L"1.2.3", nullptr, nullptr, nullptr), S_OK);
    // A part that cannot cross into the locale's code set fails the whole text.
    uint32_t major = 0xAA;
    // 0xD800 is a high surrogate with nothing after it.
    const WCHAR unpaired[] = {L'7', L'.', static_cast<WCHAR>(0xD800), 0};
    EXPECT_TRUE(FAILED(ParseVersionText(unpaired, &major, nullptr, nullptr)));
    // On failure the output keeps its preset.
    EXPECT_EQ(major, 0xAAu);
}

// ---------------------------------------------------------------------------
// The built-in watermark
// ---------------------------------------------------------------------------

std::string WatermarkBytes() {
    // The PNG comes back as a counted string. Its byte length bounds the copy, since PNG data
    // holds zero bytes. The string is freed once copied.
    CountedString png = nullptr;
    EXPECT_EQ(GetDefaultWatermarkPng(&png), S_OK);
    std::string bytes(reinterpret_cast<const char*>(png), CountedStringByteLen(png));
    CountedStringFree(png);
    return bytes;
}

TEST(DefaultWatermark, QtDecodesA128SquareTranslucentPicture) {
    const std::string bytes = WatermarkBytes();
    // The exact size. The chunk test below prints the same 19555 from its own count.
    ASSERT_EQ(bytes.size(), 19555u);
    QImage image;
    ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                   static_cast<int>(bytes.size()), "PNG"));
    EXPECT_EQ(image.width(), 128);
    EXPECT_EQ(image.height(), 128);
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    // Not blank: a clear surround, a translucent face, and more than a few colours.
    int clear = 0, translucent = 0;
    std::vector<QRgb> colours;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const QRgb pixel = image.pixel(x, y);
            const int alpha = qAlpha(pixel);
            clear += alpha == 0;
            translucent += alpha > 0 && alpha < 255;
            // Collection stops at 100 distinct colours, which bounds the linear search. The check
            // below only needs to know that at least 100 exist.
            if (colours.size() < 100 &&
                std::find(colours.begin(), colours.end(), pixel) == colours.end())
                colours.push_back(pixel);
        }
    // More than a tenth of the 16384 pixels (1638) must be fully clear, and more than a third
    // (5461) partly transparent.
    EXPECT_GT(clear, 128 * 128 / 10);
    EXPECT_GT(translucent, 128 * 128 / 3);
    EXPECT_EQ(colours.size(), 100u);
    // The corner lies in the clear surround, while (52, 80) must be mostly opaque.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_GT(qAlpha(image.pixel(52, 80)), 100) << "the padlock's body";
}

TEST(DefaultWatermark, ChunksAreSoundForAnIndependentReader) {
    vyntest::TempDir dir;
    // Written to a file so the Python script can open it by path.
    const std::string path = dir.write("watermark.png", WatermarkBytes());
    // Walks the chunks, checks every CRC, reads IHDR and inflates IDAT.
    const char* script = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, kinds, idat = 8, [], b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
    assert crc == zlib.crc32(kind + body), kind
    kinds.append(kind.decode())
    if kind == b'IHDR':
        w, h, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
print(len(data), w, h, depth, colour, interlace, len(raw), kinds[0], kinds[-1])
)";
    // The output fields are file length, width, height, bit depth, colour type, interlace,
    // inflated length, first chunk and last chunk. Colour type 6 is RGBA in the PNG standard. The
    // inflated length is 128 × (1 + 128 × 4) = 65664.
    vyntest::ProcessResult result = vyntest::RunProgram({vyntest::kPython, "-c", script, path});
    ASSERT_EQ(result.exitCode, 0);
    // 128 rows of a filter byte and 128 RGBA pixels.
    EXPECT_EQ(result.output, "19555 128 128 8 6 0 65664 IHDR IEND\n");
}

// Runs the generator into a temporary file and compares it byte for byte with the include in the
// source tree.
TEST(DefaultWatermark, GeneratorReproducesTheEmbeddedArray) {
    vyntest::TempDir dir;
    const std::string out = dir.file("watermark_png.inc");
    vyntest::ProcessResult result = vyntest::RunProgram(
        {vyntest::kPython, vyntest::SourceDir() + "/tools/gen_watermark.py", "--output", out});
    ASSERT_EQ(result.exitCode, 0);
    // Reads a whole file in binary mode. A missing file gives an empty string.
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string embedded = read(vyntest::SourceDir() + "/config/watermark_png.inc");
    // An empty read means the include was not found, which would make the comparison meaningless.
    ASSERT_FALSE(embedded.empty());
    // Comparing inside EXPECT_TRUE reports only the message, not both whole files.
    EXPECT_TRUE(read(out) == embedded) << "config/watermark_png.inc is stale";
}

} // namespace
