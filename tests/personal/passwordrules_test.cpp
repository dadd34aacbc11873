// The password-quality rules: ratings under both rules on tables of
// passwords, the entropy rule's fixed-point steps on hand-computed cases, the
// record and the rule texts read from the settings, the catalogue texts
// formatted with their real arguments, and the generators: lengths, classes,
// uniform draws (checked with a chi-square that the old byte-modulo draws
// fail), rejected bytes never used, and the Base64 text python makes of the
// same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "personal/PasswordRules.h"
#include "personal/internal/passwordrules.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"

namespace {

// Checks the password rules through their exported functions: `Record` builds the twelve-value
// record and `Rate` turns a password and a record into a level (1 weak, 2 medium, 3 strong, by the
// test names). `SettingsTest` gives each test a settings override and unfixes the engine settings
// first. `TextsTest` builds on it and opens the message catalogue that sits beside the test
// executable, so the expected texts come from the same catalogue the rules read. `GeneratorTest`
// routes `GeneratePassword`'s byte source to a seeded `std::mt19937` through static members,
// because the source is a plain function pointer with no context. `SetUp` must point
// `SeededSource::generator` at the fixture's generator before any draw.
uint32_t Len(const std::wstring& s) {
    return static_cast<uint32_t>(s.size());
}

// A record as ReadPasswordPolicy lays it out: kind, then the thirteen settings
// from the base on, without the two texts.
PasswordPolicyRecord Record(uint32_t kind, uint32_t quality = 80, uint32_t lengthTarget = 6,
                            uint32_t lengthMalus = 100, uint32_t lower = 0, uint32_t upper = 0,
                            uint32_t symbols = 0, uint32_t digits = 0, uint32_t malus = 5) {
    // The stored order differs from the parameter order: values[1] quality, [2] length target, [3]
    // length malus, then lower, upper, symbols and digits targets, each followed by the same
    // malus.
    return PasswordPolicyRecord{{kind, quality, lengthTarget, lengthMalus, lower, malus, upper,
                                 malus, symbols, malus, digits, malus}};
}

uint32_t Rate(const std::wstring& password, const PasswordPolicyRecord& record) {
    // Starting at 0, which is not a valid level, keeps a call that fails without writing the level
    // from passing for weak.
    uint32_t level = 0;
    EXPECT_EQ(RatePasswordStrength(password.data(), Len(password), &record, &level), S_OK);
    return level;
}

// ---- Policy rule ----

TEST(PolicyRule, ScoresAndLevels) {
    // Each row is traced from 100 down. In "score 60", the digits target is 2 with malus 20 and
    // there are no digits, so 100 - 2 x 20 = 60; that is 0.75 x 80, so medium. In "score 80", four
    // missing upper-case letters at 5 each give 80, which equals the quality, so strong. In
    // "repeats count once per class", each of the three targets of 2 is one distinct character
    // short, so 100 - 3 x 10 = 70. "abcdea" has five distinct letters against a length target of
    // 6, so the malus of 100 drops it to 0.
    struct Case {
        const char* what;
        std::wstring password;
        PasswordPolicyRecord record;
        uint32_t score, level;
    } cases[] = {
        {"six different lower-case letters", L"abcdef", Record(1), 100, 3},
        {"two of six equal: five distinct", L"abcdea", Record(1), 0, 1},
        {"empty", L"", Record(1), 0, 1},
        {"empty with quality 0", L"", Record(1, 0), 0, 3},
        {"score 60 is 0.75 x 80: medium", L"abcdef", Record(1, 80, 6, 100, 0, 0, 0, 2, 20), 60, 2},
        {"score 59: weak", L"abcdef", Record(1, 80, 6, 100, 0, 0, 0, 41, 1), 59, 1},
        {"score 80: strong", L"abcdef", Record(1, 80, 6, 100, 0, 4, 0, 0, 5), 80, 3},
        {"non-ASCII characters are symbols", L"abcd\u00e9\u4e2d", Record(1, 80, 6, 100, 0, 0, 2),
         100, 3},
        {"one non-ASCII symbol of two", L"abcde\u00e9", Record(1, 80, 6, 100, 0, 0, 2, 0, 30), 70,
         2},
        {"space and controls are symbols", L"ab c\tde", Record(1, 80, 6, 100, 0, 0, 2), 100, 3},
        {"repeats count once per class", L"AAAAaaaa11", Record(1, 80, 0, 0, 2, 2, 0, 2, 10), 70, 2},
        {"every class short: stops at 0", L"x", Record(1, 80, 0, 0, 30, 30, 30, 30, 5), 0, 1},
        {"length malus capped at the whole score", L"ab", Record(1, 80, 3, 1000), 0, 1},
        {"length malus below the score", L"abcde", Record(1, 80, 6, 15), 85, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PasswordPolicyScore(c.password.data(), Len(c.password), &c.record), c.score);
        EXPECT_EQ(Rate(c.password, c.record), c.level);
    }
}

// A null record or a null level pointer is refused. A null password is refused only with a nonzero
// length; with length 0 it is rated as the empty password, which is weak at quality 80.
TEST(PolicyRule, MisuseIsRefused) {
    const PasswordPolicyRecord record = Record(1);
    uint32_t level = 0;
    EXPECT_EQ(RatePasswordStrength(L"x", 1, nullptr, &level), E_INVALIDARG);
    EXPECT_EQ(RatePasswordStrength(L"x", 1, &record, nullptr), E_INVALIDARG);
    EXPECT_EQ(RatePasswordStrength(nullptr, 3, &record, &level), E_INVALIDARG);
    EXPECT_EQ(RatePasswordStrength(nullptr, 0, &record, &level), S_OK);
    EXPECT_EQ(level, 1u);
}

// ---- Entropy rule ----

// Four equal lower-case letters: one distinct letter (A = 2^32 / 13107, a
// hair above 5.0), B = floor(4 log2 A) / 4 = 2.25, weights 100, 60, 40, 20.
TEST(EntropyRule, FourEqualLowerCaseLetters) {
    PasswordCounts counts;
    CountDistinctCharacters(L"aaaa", 4, &counts);
    EXPECT_EQ(counts.distinct, 1u);
    const uint32_t alphabet = PasswordBitsPerChar(counts);
    EXPECT_EQ(alphabet, 327685u);
    const uint32_t bits = FixedLog2(alphabet);
    EXPECT_EQ(bits, 147456u); // 2.25 x 65536
    // floor(W x B / 100) for W = 100, 60, 40, 20.
    EXPECT_EQ(PasswordEntropySum(L"aaaa", 1, bits), 147456u);
    // The second argument counts how many characters are summed. With 2, only the weights 100 and
    // 60 apply: floor(60 x 147456 / 100) = 88473.
    EXPECT_EQ(PasswordEntropySum(L"aaaa", 2, bits), 147456u + 88473u);
    EXPECT_EQ(PasswordEntropySum(L"aaaa", 4, bits), 147456u + 88473u + 58982u + 29491u);
    // T = 324402 (4.95): 4 whole bits. R = T x 2^16 / (4 x B) = 36044 (0.55).
    const struct {
        // K goes in the length-target slot: Record(0, quality, K). The table fits strong up to
        // quality 4 = floor(T) and medium up to quality 9 = floor(2T). K = 0 or 1 never lowers the
        // level.
        uint32_t quality, k, level;
    } cases[] = {
        {80, 0, 1}, // 2T = 9 bits: weak
        {9, 0, 2},  {10, 0, 1}, {4, 0, 3},
        {5, 0, 2},  {4, 2, 3}, // (2 - 1) / 3 = 21845 <= 36044: kept
        {4, 3, 2},             // 43690 > 36044: one level down
        {9, 3, 1},  {4, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " K " << c.k);
        EXPECT_EQ(Rate(L"aaaa", Record(0, c.quality, c.k)), c.level);
    }
}

TEST(EntropyRule, AlphabetPerClass) {
    // The rows fit a per-class contribution of min(class size, distinct x 65536 / 13107). At about
    // 5.00008 per character, six lower-case letters reach the cap of 26 while five give 25.0004.
    // Two digits reach 10, seven symbols reach 34, and four non-ASCII characters reach 20.
    struct Case {
        std::wstring password;
        double alphabet; // in units, before the 16.16 floor
    } cases[] = {
        {L"abcdef", 26},
        {L"abcde", 5 * 65536.0 * 65536.0 / 13107 / 65536},
        {L"ABCDEFabcdef", 52},
        {L"12", 10},
        {L"1", 65536.0 / 13107},
        {L"!\"#$%&'", 34},
        {L"!\"#$%&", 6 * 65536.0 / 13107},
        {L"\u00e9\u00e8\u00ea\u00eb", 20},
        {L"\u00e9\u00e8\u00ea", 3 * 65536.0 / 13107},
        {L"aAbB12!\u00e9", 2 * 5.00007629 * 2 + 10 + 5.00007629 * 2},
    };
    for (const Case& c : cases) {
        PasswordCounts counts;
        CountDistinctCharacters(c.password.data(), Len(c.password), &counts);
        // Six 16.16 units of slack absorb the floor taken for each class when several classes add
        // up.
        EXPECT_NEAR(PasswordBitsPerChar(counts) / 65536.0, c.alphabet, 1.0 / 65536 * 6)
            << std::string(c.password.begin(), c.password.end());
    }
}

// FixedLog2 is floor(4 log2 A) / 4 in 16.16, checked against the library's
// log2 over the alphabets the rule can give.
TEST(EntropyRule, FixedLog2IsQuarterBits) {
    // Five units is one distinct character and 116 is the sum of all the caps (26 + 26 + 10 + 34 +
    // 20). The step of 977 units lands on values that are not whole alphabets, and ASSERT stops at
    // the first mismatch.
    for (uint32_t a = 5 * 65536; a <= 116u * 65536; a += 977) {
        const double exact = std::floor(4 * std::log2(a / 65536.0)) / 4;
        ASSERT_EQ(FixedLog2(a), static_cast<uint32_t>(exact * 65536)) << a;
    }
}

TEST(EntropyRule, Levels) {
    struct Case {
        const char* what;
        std::wstring password;
        uint32_t quality, k, level;
    } cases[] = {
        {"empty", L"", 0, 0, 1},
        {"varied 16 characters", L"x7#Qm2!pR9@kL4$v", 60, 2, 3},
        {"same classes in a row lose weight", L"abcdefghijklmnop", 60, 2, 2},
        {"one letter repeated", L"aaaaaaaaaaaaaaaaaaaaaaaa", 10, 0, 1},
        {"diversity drops strong to medium", L"abababababababab", 10, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As in the hand-computed test, K travels in the length-target slot of an entropy record.
        EXPECT_EQ(Rate(c.password, Record(0, c.quality, c.k)), c.level);
    }
}

// ---- Comparing a password with its confirmation ----

TEST(CompareCountedWide, FourAnswers) {
    // From the rows: 1 means equal, 2 means a is a proper prefix of b, and 3 means b is a proper
    // prefix of a. Anything else gives 0, including an empty a even against an empty b, and a case
    // difference.
    struct Case {
        std::wstring a, b;
        int expected;
    } cases[] = {
        {L"secret", L"secret", 1}, {L"sec", L"secret", 2}, {L"secret", L"sec", 3},
        {L"", L"secret", 0},       {L"", L"", 0},          {L"secret", L"secreT", 0},
        {L"secret", L"", 3},       {L"sx", L"secret", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareCountedWide(c.a.data(), Len(c.a), c.b.data(), Len(c.b)), c.expected)
            << std::string(c.a.begin(), c.a.end()) << " / " << std::string(c.b.begin(), c.b.end());
    // Lengths, not terminators, decide.
    EXPECT_EQ(CompareCountedWide(L"ab\0c", 4, L"ab\0d", 4), 0);
    // Only the first two characters are compared, so "ab" against "ab" is equal.
    EXPECT_EQ(CompareCountedWide(L"abc", 2, L"abd", 2), 1);
}

// ---- Settings ----

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unfixes the thirteen engine settings from the base on before each test; a failure aborts
        // SetUp through ASSERT_EQ.
        for (uint32_t i = kPasswordRulesEngineBase; i <= kPasswordRulesEngineBase + 12; ++i)
            ASSERT_EQ(settings_.Unfix(i), S_OK);
    }
    vyntest::ScopedSettingsOverride settings_;
};

TEST(Settings, RecordHoldsTheTableDefaultsForBothFamilies) {
    // A plain TEST with its own override, so nothing is unfixed. The table defaults give kind 1
    // (the policy rule) for both families.
    vyntest::ScopedSettingsOverride settings;
    const PasswordPolicyRecord expected = {{1, 80, 6, 100, 0, 5, 0, 5, 0, 5, 0, 5}};
    for (uint32_t base : {kPasswordRulesEngineBase, kPasswordRulesDialogBase}) {
        // Each record is released with FreePasswordPolicy, never with free.
        PasswordPolicyRecord* record = ReadPasswordPolicy(base, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(memcmp(record->values, expected.values, sizeof expected.values), 0) << base;
        FreePasswordPolicy(record);
    }
    EXPECT_TRUE(IsPasswordPolicyActive(0));
}

// The dialogs' family reads what is set for the engine's.
TEST_F(SettingsTest, DialogFamilyFollowsTheEngineSettings) {
    // Settings base through base+10 get 200 to 210. The dialog record shows them in values[1..11],
    // while the kind stays 1, so the kind does not come from these eleven settings.
    for (uint32_t i = 0; i <= 10; ++i)
        ASSERT_EQ(settings_.SetDword(kPasswordRulesEngineBase + i, 200 + i), S_OK);
    PasswordPolicyRecord* record = ReadPasswordPolicy(kPasswordRulesDialogBase, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->values[0], 1u);
    for (uint32_t i = 0; i <= 10; ++i)
        EXPECT_EQ(record->values[1 + i], 200 + i);
    FreePasswordPolicy(record);
}

// ---- Rule and explanation texts ----

std::wstring Self() {
    WCHAR* exe = nullptr;
    // If the path cannot be read, dir stays empty; find_last_of then returns npos and substr(0,
    // npos) returns the empty string unchanged.
    EXPECT_EQ(GetProcessExePath(0, &exe), S_OK);
    std::wstring dir = exe != nullptr ? exe : L"";
    free(exe);
    return dir.substr(0, dir.find_last_of(L'/'));
}

class TextsTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        const std::wstring dir = Self();
        // The catalogue file is looked for in the executable's directory; TearDown closes it after
        // every test.
        ASSERT_EQ(CatalogOpenSimple(dir.c_str(), (dir + L"/vqml0409.mdb").c_str(), nullptr), S_OK);
    }
    void TearDown() override { CatalogClose(); }

    // The catalogue texts in order; a piece with a number is that text
    // formatted with it.
    struct Piece {
        uint32_t id;
        int number; // -1: none
    };
    static std::wstring Joined(const std::vector<Piece>& pieces) {
        // Each piece is copied into the result and then released with FreeCatalogString, so the
        // expected text owns no catalogue memory.
        std::wstring out;
        for (const Piece& p : pieces) {
            WCHAR* text = p.number < 0 ? LoadCatalogString(p.id)
                                       : FormatCatalogString(p.id, static_cast<uint32_t>(p.number));
            out += text;
            FreeCatalogString(text);
        }
        return out;
    }
    void Targets(uint32_t quality, uint32_t length, uint32_t lower, uint32_t upper,
                 uint32_t symbols, uint32_t digits) {
        // The offsets follow the record layout minus one: value i+1 is setting base+i. The maluses
        // at offsets 2, 4, 6, 8 and 10 are left as they are.
        const uint32_t b = kPasswordRulesEngineBase;
        ASSERT_EQ(settings_.SetDword(b, quality), S_OK);
        ASSERT_EQ(settings_.SetDword(b + 1, length), S_OK);
        ASSERT_EQ(settings_.SetDword(b + 3, lower), S_OK);
        ASSERT_EQ(settings_.SetDword(b + 5, upper), S_OK);
        ASSERT_EQ(settings_.SetDword(b + 7, symbols), S_OK);
        ASSERT_EQ(settings_.SetDword(b + 9, digits), S_OK);
    }
    static void Texts(uint32_t base, std::wstring* rule, std::wstring* explanation) {
        WCHAR *r = nullptr, *e = nullptr;
        // These texts are released with free, unlike catalogue strings. ASSERT_* inside this
        // helper returns only from the helper, so the calling test goes on and compares empty
        // strings.
        ASSERT_EQ(GetPasswordPolicyTexts(base, 0, &r, &e), S_OK);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(e, nullptr);
        *rule = r;
        *explanation = e;
        free(r);
        free(e);
    }
};

TEST_F(TextsTest, ComposedFromTheTargets) {
    // Rule pieces follow a fixed order: length, then upper-case, lower-case, symbol and digit
    // targets, as the every-kind row shows. A class target of one uses a numberless explanation
    // text, and a larger one uses its numbered text.
    struct Case {
        const char* what;
        uint32_t quality, length, lower, upper, symbols, digits;
        std::vector<Piece> rule, explanation;
    } cases[] = {
        {"no targets", 80, 0, 0, 0, 0, 0, {{0x90008, -1}}, {{0x90017, -1}}},
        {"length 6 and one upper-case letter",
         80,
         6,
         0,
         1,
         0,
         0,
         {{0x90003, 6}, {0x90001, -1}, {0x90004, 1}},
         {{0x90009, 80}, {0x9000A, 6}, {0x90001, -1}, {0x9000D, -1}, {0x90015, -1}}},
        {"length alone",
         70,
         8,
         0,
         0,
         0,
         0,
         {{0x90003, 8}},
         {{0x90009, 70}, {0x9000A, 8}, {0x90016, -1}}},
        {"length of one",
         70,
         1,
         0,
         0,
         0,
         0,
         {{0x90003, 1}},
         {{0x90009, 70}, {0x9000B, -1}, {0x90016, -1}}},
        {"one kind without a length",
         90,
         0,
         0,
         0,
         0,
         3,
         {{0x90006, 3}},
         {{0x90009, 90}, {0x90012, 3}, {0x90016, -1}}},
        {"every kind: upper, lower, symbol, digit",
         80,
         12,
         2,
         1,
         1,
         4,
         {{0x90003, 12}, {0x90001, -1}, {0x90004, 1}, {0x90005, 2}, {0x90007, 1}, {0x90006, 4}},
         {{0x90009, 80},
          {0x9000A, 12},
          {0x90001, -1},
          {0x9000D, -1},
          {0x90002, -1},
          {0x9000E, 2},
          {0x90002, -1},
          {0x90011, -1},
          {0x90002, -1},
          {0x90012, 4},
          {0x90014, -1},
          {0x90015, -1}}},
        {"two kinds without a length",
         80,
         0,
         1,
         0,
         5,
         0,
         {{0x90005, 1}, {0x90007, 5}},
         {{0x90009, 80}, {0x9000F, -1}, {0x90002, -1}, {0x90010, 5}, {0x90014, -1}, {0x90015, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Targets(c.quality, c.length, c.lower, c.upper, c.symbols, c.digits);
        // Both families must produce the same texts, since the dialogs read the engine's settings.
        for (uint32_t base : {kPasswordRulesEngineBase, kPasswordRulesDialogBase}) {
            std::wstring rule, explanation;
            Texts(base, &rule, &explanation);
            EXPECT_EQ(rule, Joined(c.rule));
            EXPECT_EQ(explanation, Joined(c.explanation));
            EXPECT_EQ(rule.find(L"[RESID"), std::wstring::npos);
        }
    }
}

TEST_F(TextsTest, HelpTextSettingsReplaceTheComposedTexts) {
    Targets(80, 6, 0, 1, 0, 0);
    const std::wstring composedRule = Joined({{0x90003, 6}, {0x90001, -1}, {0x90004, 1}});
    const std::wstring composedExplanation =
        Joined({{0x90009, 80}, {0x9000A, 6}, {0x90001, -1}, {0x9000D, -1}, {0x90015, -1}});
    // The short text replaces the rule, the long text replaces the explanation, and each is used
    // independently of the other.
    struct Case {
        const wchar_t *shortText, *longText;
        std::wstring rule, explanation;
    } cases[] = {
        {L"Ask the help desk", L"Our rules: see the intranet", L"Ask the help desk",
         L"Our rules: see the intranet"},
        {L"Ask the help desk", nullptr, L"Ask the help desk", composedExplanation},
        {nullptr, L"Our rules", composedRule, L"Our rules"},
        {L"", L"", composedRule, composedExplanation}, // empty texts are not set
    };
    for (const Case& c : cases) {
        // Both help texts are removed before each row, so a row never sees the previous row's
        // strings.
        settings_.Remove(kSettingVynPwdHelpTextShort);
        settings_.Remove(kSettingVynPwdHelpTextLong);
        if (c.shortText != nullptr) {
            ASSERT_EQ(settings_.SetString(kSettingVynPwdHelpTextShort, c.shortText), S_OK);
        }
        if (c.longText != nullptr) {
            ASSERT_EQ(settings_.SetString(kSettingVynPwdHelpTextLong, c.longText), S_OK);
        }
        for (uint32_t base : {kPasswordRulesEngineBase, kPasswordRulesDialogBase}) {
            std::wstring rule, explanation;
            Texts(base, &rule, &explanation);
            EXPECT_EQ(rule, c.rule);
            EXPECT_EQ(explanation, c.explanation);
        }
    }
    // Both set: no target matters, and one text may be asked for alone.
    ASSERT_EQ(settings_.SetString(kSettingVynPwdHelpTextShort, L"short"), S_OK);
    ASSERT_EQ(settings_.SetString(kSettingVynPwdHelpTextLong, L"long"), S_OK);
    // With both help texts set, zero targets change nothing.
    Targets(0, 0, 0, 0, 0, 0);
    WCHAR* only = nullptr;
    // A null rule pointer is allowed; only the explanation is written.
    ASSERT_EQ(GetPasswordPolicyTexts(kPasswordRulesDialogBase, 0, nullptr, &only), S_OK);
    EXPECT_EQ(std::wstring(only), L"long");
    free(only);
    // Asking for neither text still succeeds.
    EXPECT_EQ(GetPasswordPolicyTexts(kPasswordRulesDialogBase, 0, nullptr, nullptr), S_OK);
}

// Every text of the set that takes a number, formatted once with the unsigned
// number the rules pass.
TEST_F(TextsTest, NumberTextsFormatTheirArgument) {
    for (uint32_t id : {0x90003u, 0x90004u, 0x90005u, 0x90006u, 0x90007u, 0x90009u, 0x9000Au,
                        0x9000Cu, 0x9000Eu, 0x90010u, 0x90012u}) {
        // 4000000000 is above the largest signed 32-bit value, so a signed conversion would not
        // print these digits. No leftover '%' means the conversion was consumed.
        WCHAR* text = FormatCatalogString(id, 4000000000u);
        const std::wstring s = text;
        FreeCatalogString(text);
        EXPECT_NE(s.find(L"4000000000"), std::wstring::npos) << std::hex << id;
        EXPECT_EQ(s.find(L'%'), std::wstring::npos) << std::hex << id;
        EXPECT_EQ(s.find(L"[RESID"), std::wstring::npos) << std::hex << id;
    }
    // Every numberless text in the set, except the two skipped ids, must load without the marker.
    for (uint32_t id = 0x90001; id <= 0x90020; ++id) {
        if (id == 0x90018 || id == 0x90019)
            continue;
        WCHAR* text = LoadCatalogString(id);
        EXPECT_EQ(std::wstring(text).find(L"[RESID"), std::wstring::npos) << std::hex << id;
        FreeCatalogString(text);
    }
}

// ---- Generators ----

// A seeded source; it counts the bytes asked for.
struct SeededSource {
    // Statics, because Fill is passed as a plain function pointer with no context. asked
    // accumulates across calls and is reset only in SetUp.
    static std::mt19937* generator;
    static uint64_t asked;
    static HRESULT Fill(uint8_t* buffer, uint32_t count) {
        asked += count;
        for (uint32_t i = 0; i < count; ++i)
            buffer[i] = static_cast<uint8_t>((*generator)() >> 24);
        return S_OK;
    }
};
std::mt19937* SeededSource::generator = nullptr;
uint64_t SeededSource::asked = 0;

class GeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        SeededSource::generator = &generator_;
        SeededSource::asked = 0;
    }
    std::wstring Generate(const PasswordPolicyRecord& record) {
        // Room for the 256-character cap plus a terminator.
        WCHAR out[257] = {};
        uint32_t length = 0;
        EXPECT_EQ(GeneratePassword(SeededSource::Fill, &record, out, &length), S_OK);
        return std::wstring(out, length);
    }
    // A fixed seed makes every run draw the same bytes; the other tests reseed or copy with the
    // same value to reproduce them.
    std::mt19937 generator_{20261213};
};

TEST_F(GeneratorTest, PolicyLengthsAndClasses) {
    // The generator's alphabet has 95 characters: 26 + 26 + 10 + 33. By the checks below,
    // PasswordCharClass gives 0 for lower-case, 1 for upper-case, 2 for digits and 4 for symbols.
    const std::wstring alphabet(PasswordAlphabet, kPasswordAlphabetSize);
    struct Case {
        const char* what;
        PasswordPolicyRecord record;
        uint32_t length;
        uint32_t lower, upper, symbols, digits; // at least
    } cases[] = {
        {"table defaults: six from the remaining step", Record(1), 6, 0, 0, 0, 0},
        {"length target 400: 256", Record(1, 80, 400), 256, 0, 0, 0, 0},
        {"class targets above the length", Record(1, 80, 6, 100, 3, 2, 2, 2), 9, 3, 2, 2, 2},
        {"class targets below the length", Record(1, 80, 20, 100, 1, 1, 1, 1), 20, 1, 1, 1, 1},
        {"targets beyond the slices", Record(1, 80, 0, 100, 30, 30, 40, 12), 112, 26, 26, 33, 10},
        {"nothing asked for", Record(1, 80, 0), 0, 0, 0, 0, 0},
        {"one character", Record(1, 80, 1), 1, 0, 0, 0, 0},
        {"95 different characters", Record(1, 80, 95), 95, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Twenty passwords per row from the continuing seeded stream, so each row is checked on
        // different bytes.
        for (int round = 0; round < 20; ++round) {
            const std::wstring password = Generate(c.record);
            ASSERT_EQ(password.size(), c.length);
            uint32_t perClass[5] = {};
            for (WCHAR ch : password) {
                ASSERT_NE(alphabet.find(ch), std::wstring::npos);
                ++perClass[PasswordCharClass(ch)];
            }
            EXPECT_GE(perClass[0], c.lower);
            EXPECT_GE(perClass[1], c.upper);
            EXPECT_GE(perClass[4], c.symbols);
            EXPECT_GE(perClass[2], c.digits);
            // Up to the alphabet's size no character repeats, so a password
            // made for the rules meets them.
            const std::set<WCHAR> distinct(password.begin(), password.end());
            // Passwords of 95 or fewer characters have no repeats, and longer ones (112 and 256)
            // contain every alphabet character.
            EXPECT_EQ(distinct.size(), std::min<size_t>(password.size(), kPasswordAlphabetSize));
            // Empty passwords and passwords with repeats are not rated.
            if (c.length != 0 && c.length <= kPasswordAlphabetSize) {
                EXPECT_EQ(Rate(password, c.record), 3u);
            }
        }
    }
}

// n = 1 draws one character from the last 26 entries of the alphabet: over
// many passwords each must come about equally often. The old draw, the
// source's byte modulo 26, favours the first 22 entries (10 bytes each of 256
// against 9): the same test on the same bytes would fail it.
TEST_F(GeneratorTest, DrawsAreUniform) {
    const PasswordPolicyRecord record = Record(1, 80, 1);
    // 130000 draws give 5000 expected per tail entry.
    const int draws = 130000;
    std::vector<double> counts(26, 0.0), biased(26, 0.0);
    for (int i = 0; i < draws; ++i) {
        const std::wstring password = Generate(record);
        ASSERT_EQ(password.size(), 1u);
        const WCHAR* entry = std::find(PasswordAlphabet + kAlphabetTailStart,
                                       PasswordAlphabet + kPasswordAlphabetSize, password[0]);
        counts[entry - PasswordAlphabet - kAlphabetTailStart] += 1;
    }
    std::mt19937 same(20261213);
    for (int i = 0; i < draws; ++i) {
        biased[(same() >> 24) % 26] += 1;
    }
    auto chiSquare = [&](const std::vector<double>& seen) {
        // Pearson's statistic: the sum of (n - 5000)² / 5000 over the 26 entries.
        const double expected = static_cast<double>(draws) / 26;
        double sum = 0;
        for (double n : seen)
            sum += (n - expected) * (n - expected) / expected;
        return sum;
    };
    // 25 degrees of freedom: 52.6 is exceeded by chance once in a thousand.
    EXPECT_LT(chiSquare(counts), 52.6);
    EXPECT_GT(chiSquare(biased), 52.6);
}

// A byte at or above the largest multiple of the modulus not above 256 is
// never used: a source that puts 255 before every byte gives the password of
// a source without them.
TEST_F(GeneratorTest, RejectedBytesAreNeverUsed) {
    // Statics, so the capture-free Fill can reach them; past the end of the stream it supplies
    // zeros.
    static std::vector<uint8_t> stream;
    static size_t at = 0;
    struct Scripted {
        static HRESULT Fill(uint8_t* buffer, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i)
                buffer[i] = at < stream.size() ? stream[at++] : 0;
            return S_OK;
        }
    };
    // (With n = 256 every byte is a valid position: 255 is used there.)
    const PasswordPolicyRecord records[] = {Record(1), Record(1, 80, 12, 100, 2, 2, 2, 2),
                                            Record(1, 80, 200)};
    for (const PasswordPolicyRecord& record : records) {
        std::vector<uint8_t> plain(4096);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>((i * 37 + 11) % 234); // below every limit
        std::vector<uint8_t> padded;
        // The padded stream is twice as long: 255, b, 255, b and so on. Equal output shows that
        // each 255 was read and discarded.
        for (uint8_t b : plain) {
            padded.push_back(255);
            padded.push_back(b);
        }
        WCHAR a[257], b[257];
        uint32_t lengthA = 0, lengthB = 0;
        stream = plain;
        at = 0;
        ASSERT_EQ(GeneratePassword(Scripted::Fill, &record, a, &lengthA), S_OK);
        stream = padded;
        at = 0;
        ASSERT_EQ(GeneratePassword(Scripted::Fill, &record, b, &lengthB), S_OK);
        ASSERT_EQ(lengthA, lengthB);
        EXPECT_EQ(std::wstring(a, lengthA), std::wstring(b, lengthB));
    }
}

TEST_F(GeneratorTest, SourceFailureIsReturnedUnchanged) {
    struct Failing {
        static HRESULT Fill(uint8_t*, uint32_t) { return static_cast<HRESULT>(0x80090020); }
    };
    WCHAR out[257];
    uint32_t length = 0;
    // Both the policy generator and the entropy generator return the source's failure code
    // unchanged.
    for (const PasswordPolicyRecord& record : {Record(1), Record(0)})
        EXPECT_EQ(GeneratePassword(Failing::Fill, &record, out, &length),
                  static_cast<HRESULT>(0x80090020));
}

// The entropy generator: the Base64 text of 64 bytes (as python writes it),
// cut to the shortest length, in steps of three from 88, that still rates
// strong.
TEST_F(GeneratorTest, EntropyGeneratorCutsTheBase64Text) {
    std::vector<uint8_t> bytes(64);
    // A copy of the still-unused fixture generator yields the 64 bytes that GeneratePassword will
    // draw after reseeding.
    std::mt19937 copy = generator_;
    for (auto& b : bytes)
        b = static_cast<uint8_t>(copy() >> 24);
    std::string hex;
    for (uint8_t b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const vyntest::ProcessResult python = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode(), end='')",
         hex});
    // Without a working python the comparison has nothing to compare against, so the test is
    // skipped.
    if (python.exitCode != 0)
        GTEST_SKIP() << "python3 cannot run: " << python.output;
    const std::wstring full(python.output.begin(), python.output.end());
    // 64 bytes fill 21 groups of three plus one byte, so Base64 gives 22 x 4 = 88 characters, the
    // last two being padding.
    ASSERT_EQ(full.size(), 88u);

    struct Case {
        uint32_t quality, k;
    } cases[] = {{80, 0}, {200, 0}, {10, 2}, {1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality);
        // Reseeding before each row makes every row start from the same 64 bytes.
        generator_.seed(20261213);
        const PasswordPolicyRecord record = Record(0, c.quality, c.k);
        WCHAR out[89];
        uint32_t length = 0;
        ASSERT_EQ(GeneratePassword(SeededSource::Fill, &record, out, &length), S_OK);
        ASSERT_LE(length, 88u);
        EXPECT_EQ(out[length], L'\0');
        EXPECT_EQ(std::wstring(out, length), full.substr(0, length));
        // When even the full text is not strong, as the rows with quality 200 and 1000 are meant
        // to be, the generator returns all 88 characters.
        if (Rate(full, record) != 3) {
            EXPECT_EQ(length, 88u);
            continue;
        }
        EXPECT_EQ(Rate(std::wstring(out, length), record), 3u);
        EXPECT_EQ((88 - length) % 3, 0u);
        // Lengths run 88, 85, ... down to 4, so at 4 there is no shorter candidate to test.
        if (length > 4) {
            // The cut is the shortest one: three characters fewer would no longer rate strong.
            EXPECT_NE(Rate(full.substr(0, length - 3), record), 3u);
        }
    }
}

} // namespace
