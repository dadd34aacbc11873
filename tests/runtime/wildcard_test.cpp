// Wildcard patterns: compile results, a table of matches, the compiled form,
// allocation failures, patterns that a backtracking matcher takes exponential
// time over, and comparisons with Python's fnmatch and the C library's
// fnmatch(3) on the subsets where they agree by design.
#include "runtime/wildcard.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

// A compiled pattern released when it goes out of scope.
struct Compiled {
    // Set by CompileWildcardEx; the tests expect it to stay null whenever result is anything but
    // eWildcardOk.
    WildcardPattern* p = nullptr;
    int result = -1;
    // With flags 0, stars stop at '/' and every segment records '\\' as its separator, as
    // CompiledForm checks.
    explicit Compiled(const std::string& pattern, uint32_t flags = 0) {
        std::wstring w = Wide(pattern);
        // Both memory hooks are null here, and the destructor passes a null hook as well, so
        // compiling and freeing use the same pair.
        result = CompileWildcardEx(nullptr, nullptr, w.data(), w.size(), flags, &p);
    }
    // Runs after a failed compile too, when p is still null.
    ~Compiled() { FreeWildcard(nullptr, p); }
    bool matches(const std::string& text) const {
        std::wstring w = Wide(text);
        // MatchWildcard gives 0 for a match and 1 for none; any other value fails the EXPECT below
        // and then counts as no match.
        int r = MatchWildcard(p, w.data(), w.size());
        EXPECT_TRUE(r == 0 || r == 1);
        return r == 0;
    }
};

// Only the empty pattern and patterns holding "**" are refused, wherever the "**" sits; a lone
// star, '?' and the "*." and "*.*" endings all compile.
TEST(Wildcard, CompileResults) {
    struct Case {
        const char* pattern;
        int result;
    } cases[] = {
        {"", eWildcardMalformed},     {"**", eWildcardMalformed}, {"a**b", eWildcardMalformed},
        {"*.**", eWildcardMalformed}, {"*", eWildcardOk},         {"?", eWildcardOk},
        {"*?*", eWildcardOk},         {"*.", eWildcardOk},        {"*.*", eWildcardOk},
        {"abc", eWildcardOk},         {"a*b?c*", eWildcardOk},
    };
    for (const Case& c : cases) {
        Compiled compiled(c.pattern);
        EXPECT_EQ(compiled.result, c.result) << c.pattern;
        // Each case checks both ways: a pattern pointer exactly when compiling succeeded, null for
        // every refused pattern.
        EXPECT_EQ(compiled.p != nullptr, c.result == eWildcardOk) << c.pattern;
    }
    // Seeded with a non-null value so the test proves that a failed compile writes null into the
    // out parameter rather than leaving it as it was.
    WildcardPattern* p = reinterpret_cast<WildcardPattern*>(0x1);
    // The length, not the buffer, decides: "*" passed with length 0 is the empty pattern and so
    // malformed.
    EXPECT_EQ(CompileWildcard(nullptr, nullptr, L"*", 0, &p), eWildcardMalformed);
    EXPECT_EQ(p, nullptr);
}

TEST(Wildcard, MatchTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        // Literal patterns match only the identical text, case-sensitively.
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"abc", "ab", false},
        {"abc", "ABC", false},
        {"abc", "xbc", false},
        // Stars stop at '/', never at '.'.
        {"*.txt", "a.txt", true},
        {"*.txt", ".txt", true},
        {"*.txt", "a.txt.bak", false},
        {"*.txt", "a.b.txt", true},
        {"*.txt", "d/a.txt", false},
        {"*.txt", "a.TXT", false},
        {"a*", "a", true},
        {"a*", "ab", true},
        {"a*", "a/b", false},
        {"a*b", "ab", true},
        {"a*b", "axyb", true},
        {"a*b", "a/b", false},
        {"a*b", "abb", true},
        {"a*b", "aba", false},
        {"*", "", true},
        {"*", "x", true},
        {"*", "/", false},
        // '?' is one character other than '/'.
        {"a?c", "abc", true},
        {"a?c", "a.c", true},
        {"a?c", "ac", false},
        {"a?c", "a/c", false},
        {"a?c", "abbc", false},
        {"?", "", false},
        {"??", "ab", true},
        {"??", "abc", false},
        {"*?", "a/", false},
        {"*?", "/a", false},
        {"*?", "ab", true},
        {"*?*", "x", true},
        {"*?*", "xyz.q", true},
        {"*?*", "", false},
        {"*?*", "a/b", false},
        // "*." takes names without '.' or '/'; "*.*" acts as "*".
        {"*.", "readme", true},
        {"*.", "read.me", false},
        {"*.", "a/b", false},
        {"*.", "", true},
        {"a*.", "a", true},
        {"a*.", "ab.", false},
        {"*.*", "readme", true},
        {"*.*", "a.b", true},
        {"*.*", "a/b", false},
        {"x*.*", "x", true},
        {"x*.*", "x.y", true},
        {"x*.*", "xy", true},
        {"x*.*", "y.x", false},
        // Backtracking over several stars.
        {"*ab*ab", "abxabab", true},
        {"*ab*ab", "abab", true},
        {"*ab*ab", "aba", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "acb", false},
        {"a*?b", "ab", false},
        {"a*?b", "axb", true},
        {"a*b?", "a/bc", false},
        {"*x*y*z", "xxyyzz", true},
        {"*x*y*z", "zyx", false},
        {"?*.c", ".c", false},
        {"?*.c", "a.c", true},
        // Prefix and suffix may not overlap.
        {"ab*ba", "aba", false},
        {"ab*ba", "abba", true},
    };
    // ASSERT rather than EXPECT: after a failed compile, matches would hand a null pattern to
    // MatchWildcard.
    for (const Case& c : cases) {
        Compiled compiled(c.pattern);
        ASSERT_EQ(compiled.result, eWildcardOk) << c.pattern;
        EXPECT_EQ(compiled.matches(c.text), c.match) << c.pattern << " vs \"" << c.text << '"';
    }
}

TEST(Wildcard, StarCrossingSlashOnlyWithFlag) {
    Compiled plain("a*b");
    Compiled crossing("a*b", eWildcardStarCrossesSlash);
    ASSERT_EQ(crossing.result, eWildcardOk);
    EXPECT_FALSE(plain.matches("a/x/b"));
    EXPECT_TRUE(crossing.matches("a/x/b"));
    // Under the flag the first segment of "a*b" takes the crossing kind instead of the plain star
    // kind, which is how the match learns that this star may pass '/'.
    EXPECT_EQ(crossing.p->segments->kind, eWildcardStarAnything);
    // A trailing star, with no literal after it, crosses slashes too when the flag is set.
    Compiled crossingLast("a*", eWildcardStarCrossesSlash);
    EXPECT_TRUE(crossingLast.matches("a/b/c"));
    // '?' never matches '/', whatever the flags.
    Compiled any("a?b", eWildcardStarCrossesSlash);
    EXPECT_FALSE(any.matches("a/b"));
}

// The expected fields follow the patterns: for "ab*cd?e*f", minLength 7 counts ab, cd, ?, e and f
// (2+2+1+1+1), and the reserves 5, 3 and 1 are the characters still required from each segment to
// the end.
TEST(Wildcard, CompiledForm) {
    struct Case {
        const char* pattern;
        const char* prefix;
        const char* suffix;
        uint32_t minLength;
        std::vector<uint32_t> kinds;
        std::vector<uint32_t> reserves;
        const char* text; // what WildcardToText gives back
    } cases[] = {
        {"abc", "abc", "", 3, {}, {}, "abc"},
        {"*?*", "", "", 1, {1, 3, 1}, {1, 1, 0}, "*?*"},
        {"ab*cd?e*f", "ab", "f", 7, {1, 3, 1}, {5, 3, 1}, "ab*cd?e*f"},
        {"x*.", "x", "", 1, {2}, {0}, "x*."},
        {"x*.*", "x", "", 1, {1}, {0}, "x*"},
        {"*.txt", "", ".txt", 4, {1}, {4}, "*.txt"},
    };
    for (const Case& c : cases) {
        Compiled compiled(c.pattern);
        ASSERT_EQ(compiled.result, eWildcardOk) << c.pattern;
        const WildcardPattern* p = compiled.p;
        // The prefix text is the pattern up to the first wildcard, so it is empty for patterns
        // that begin with '*'.
        EXPECT_EQ(std::wstring(p->prefix, p->prefixLength), Wide(c.prefix)) << c.pattern;
        // The suffix pointer may be null when there is no suffix, so L"" stands in for it before
        // building the string.
        EXPECT_EQ(std::wstring(p->suffix ? p->suffix : L"", p->suffixLength), Wide(c.suffix))
            << c.pattern;
        EXPECT_EQ(p->minLength, c.minLength) << c.pattern;
        std::vector<uint32_t> kinds, reserves;
        // The segments form a singly linked list ending in null; patterns without wildcards have
        // none, giving empty kind and reserve lists.
        for (const WildcardSegment* s = p->segments; s; s = s->next) {
            kinds.push_back(s->kind);
            reserves.push_back(s->reserve);
            EXPECT_EQ(s->separator, static_cast<uint32_t>(L'\\'));
        }
        EXPECT_EQ(kinds, c.kinds) << c.pattern;
        EXPECT_EQ(reserves, c.reserves) << c.pattern;
        // WildcardTextLength gives the size of the text form without a terminator, and
        // WildcardToText must return that same count.
        const uint32_t length = WildcardTextLength(p);
        // One extra slot for the terminator, and '#' fill so any slot WildcardToText leaves
        // unwritten shows up in the comparison.
        std::vector<WCHAR> buffer(length + 1, L'#');
        EXPECT_EQ(WildcardToText(p, buffer.data()), length);
        // "x*.*" comes back as "x*", because compiling drops the ".*" after the star and keeps
        // only its "*" meaning.
        EXPECT_EQ(std::wstring(buffer.data()), Wide(c.text)) << c.pattern;
    }
    // eWildcardSlashSeparator switches the recorded separator from '\\' to '/'.
    Compiled slash("a*b", eWildcardSlashSeparator);
    EXPECT_EQ(slash.p->segments->separator, static_cast<uint32_t>(L'/'));
}

// An allocator that fails after a set number of blocks and counts what is live.
int g_allowed = 0;
int g_live = 0;
void* LimitedAlloc(size_t size) {
    // Post-decrement: with g_allowed at 2 the first two calls get memory and every later one
    // fails, since the counter keeps falling below zero.
    if (g_allowed-- <= 0)
        return nullptr;
    // Counts only blocks actually handed out, so g_live returns to zero exactly when every one of
    // them has been freed.
    ++g_live;
    return malloc(size);
}
void CountedFree(void* block) {
    --g_live;
    free(block);
}

// "a*b?c*d" needs four blocks, so each budget from 0 to 3 fails somewhere in the build and must
// undo whatever it had already allocated.
TEST(Wildcard, AllocationFailureLeavesNothingBehind) {
    const wchar_t* pattern = L"a*b?c*d"; // header and three segments
    for (int allowed = 0; allowed < 4; ++allowed) {
        g_allowed = allowed;
        g_live = 0;
        WildcardPattern* p = nullptr;
        EXPECT_EQ(CompileWildcard(LimitedAlloc, CountedFree, pattern, wcslen(pattern), &p),
                  eWildcardNoMemory)
            << allowed;
        EXPECT_EQ(p, nullptr);
        // A nonzero count here means blocks from the partial build were never released.
        EXPECT_EQ(g_live, 0) << allowed;
    }
    g_allowed = 4;
    g_live = 0;
    WildcardPattern* p = nullptr;
    ASSERT_EQ(CompileWildcard(LimitedAlloc, CountedFree, pattern, wcslen(pattern), &p),
              eWildcardOk);
    // All four blocks stay live for the compiled pattern until FreeWildcard releases them.
    EXPECT_EQ(g_live, 4);
    EXPECT_EQ(MatchWildcard(p, L"aXbYcZd", 7), 0);
    FreeWildcard(CountedFree, p);
    EXPECT_EQ(g_live, 0);
    // A malformed pattern found after some segments were built frees them too.
    g_allowed = 100;
    g_live = 0;
    // The budget of 100 rules out memory as the cause: the trailing "**" is found only after the
    // segments for "a*b?c" were allocated.
    EXPECT_EQ(CompileWildcard(LimitedAlloc, CountedFree, L"a*b?c**", 7, &p), eWildcardMalformed);
    EXPECT_EQ(g_live, 0);
}

// Matching compares code points exactly, so case sensitivity reaches beyond ASCII.
TEST(Wildcard, NonAsciiCodePoints) {
    const std::wstring pattern = L"\u00e9*\U0001F600?";
    WildcardPattern* p = nullptr;
    ASSERT_EQ(CompileWildcard(nullptr, nullptr, pattern.data(), pattern.size(), &p), eWildcardOk);
    const std::wstring yes = L"\u00e9abc\U0001F600z";
    const std::wstring no = L"\u00c9abc\U0001F600z";
    EXPECT_EQ(MatchWildcard(p, yes.data(), yes.size()), 0);
    // An uppercase É in the text does not match the lowercase é of the pattern.
    EXPECT_EQ(MatchWildcard(p, no.data(), no.size()), 1);
    FreeWildcard(nullptr, p);
}

// Patterns where trying every split of every star takes seconds to hours (ten
// "*a" against 31 characters, 171 stars); matched position by position they
// take microseconds, so this test finishes at once or hangs.
TEST(Wildcard, ManyStarsFinish) {
    // "*a" ten times makes a 20-character pattern that needs at least ten 'a's.
    std::string tenStars;
    for (int i = 0; i < 10; ++i)
        tenStars += "*a";
    const std::string name31(31, 'a');
    {
        Compiled compiled(tenStars + "b");
        ASSERT_EQ(compiled.result, eWildcardOk);
        // Without the trailing 'b' no split of the stars can match, which is the case that forces
        // a backtracking matcher to try every one.
        EXPECT_FALSE(compiled.matches(name31));
        EXPECT_TRUE(compiled.matches(name31 + "b"));
    }
    {
        Compiled compiled(tenStars);
        EXPECT_TRUE(compiled.matches(name31));
        // Nine 'a's are one fewer than the ten the pattern needs.
        EXPECT_FALSE(compiled.matches(std::string(9, 'a')));
        // Thirty 'a's are enough, but no part of the pattern may consume the '/', so the text
        // fails.
        EXPECT_FALSE(compiled.matches(std::string(15, 'a') + "/" + std::string(15, 'a')));
    }
    std::string manyStars;
    // 171 "*x" pairs need at least 171 'x's before the final 'y'.
    for (int i = 0; i < 171; ++i)
        manyStars += "*x";
    {
        Compiled compiled(manyStars + "y");
        ASSERT_EQ(compiled.result, eWildcardOk);
        EXPECT_FALSE(compiled.matches(std::string(400, 'x')));
        EXPECT_TRUE(compiled.matches(std::string(400, 'x') + "y"));
        // 170 'x's plus 'y' is one 'x' short of the 171 required.
        EXPECT_FALSE(compiled.matches(std::string(170, 'x') + "y"));
    }
    {
        // Longer than the stack rows: the heap rows serve.
        Compiled compiled("*?*b");
        // 5001 characters, long enough to need the heap rows.
        EXPECT_TRUE(compiled.matches(std::string(5000, 'a') + "b"));
        // The '/' in the middle blocks both stars, so even this long text fails.
        EXPECT_FALSE(compiled.matches(std::string(2500, 'a') + "/" + std::string(2500, 'a') + "b"));
    }
}

// With FNM_PATHNAME, '*' and '?' of fnmatch(3) never match '/', as ours do; the
// two differ only on patterns that end in "*." or "*.*" (ours give them their
// file-name meaning) and hold "**" (ours refuse them).
TEST(Wildcard, AgreesWithTheCLibraryFnmatch) {
    // A fixed seed makes every run compare the same patterns and texts.
    std::mt19937 rng(20261212);
    // A small alphabet makes repeated letters, dots, slashes and adjacent wildcards common in
    // patterns of up to nine characters.
    const char patternChars[] = "ab./*?";
    const char textChars[] = "ab./";
    int compared = 0;
    int mismatches = 0;
    while (compared < 200000) {
        std::string pattern;
        const int pl = 1 + static_cast<int>(rng() % 9);
        for (int i = 0; i < pl; ++i)
            pattern += patternChars[rng() % 6];
        auto ends = [&](const std::string& tail) {
            return pattern.size() >= tail.size() &&
                   pattern.compare(pattern.size() - tail.size(), tail.size(), tail) == 0;
        };
        // Skipped patterns do not advance compared, so the loop always runs 200000 comparisons of
        // patterns both matchers read alike.
        if (pattern.find("**") != std::string::npos || ends("*.") || ends("*.*"))
            continue;
        Compiled compiled(pattern);
        ASSERT_EQ(compiled.result, eWildcardOk) << pattern;
        // Each kept pattern meets eight texts of 0 to 11 characters.
        for (int t = 0; t < 8; ++t, ++compared) {
            std::string text;
            const int tl = static_cast<int>(rng() % 12);
            for (int i = 0; i < tl; ++i)
                text += textChars[rng() % 4];
            const bool expected =
                fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0;
            // Every mismatch is counted, but only the first nine are reported.
            if (compiled.matches(text) != expected && ++mismatches < 10)
                ADD_FAILURE() << "pattern \"" << pattern << "\" text \"" << text
                              << "\" fnmatch says " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// On names without '/' and patterns that neither end in "*." nor "*.*" nor hold
// "**", '*' and '?' mean what they mean to Python's fnmatchcase.
TEST(Wildcard, AgreesWithPythonFnmatch) {
    // Skips rather than fails where the interpreter is not executable.
    if (access(vyntest::kPython, X_OK) != 0)
        GTEST_SKIP() << vyntest::kPython << " is missing";
    std::mt19937 rng(20240611);
    const char patternChars[] = "ab.*?";
    // No '/' in the texts, because fnmatchcase lets '*' match '/' while ours does not.
    const char textChars[] = "ab.";
    std::vector<std::pair<std::string, std::string>> cases;
    while (cases.size() < 4000) {
        std::string pattern;
        const int pl = 1 + static_cast<int>(rng() % 7);
        for (int i = 0; i < pl; ++i)
            pattern += patternChars[rng() % 5];
        auto ends = [&](const std::string& tail) {
            return pattern.size() >= tail.size() &&
                   pattern.compare(pattern.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (pattern.find("**") != std::string::npos || ends("*.") || ends("*.*"))
            continue;
        std::string text;
        const int tl = static_cast<int>(rng() % 9);
        for (int i = 0; i < tl; ++i)
            text += textChars[rng() % 3];
        cases.emplace_back(pattern, text);
    }
    std::string input;
    // One case per line, pattern then text after a single space; neither alphabet holds a space,
    // so partition splits correctly even when the text is empty.
    for (const auto& c : cases)
        input += c.first + " " + c.second + "\n";
    // Through a file: a pipe would not hold the whole table.
    vyntest::TempDir dir;
    // The script prints one 0 or 1 per case, in file order, which the loop below reads back in
    // step with the cases.
    vyntest::ProcessResult r =
        vyntest::RunProgram({vyntest::kPython, "-c",
                             "import sys, fnmatch\n"
                             "for line in open(sys.argv[1]):\n"
                             "    p, _, t = line.rstrip('\\n').partition(' ')\n"
                             "    print(1 if fnmatch.fnmatchcase(t, p) else 0)\n",
                             dir.write("cases", input)});
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream answers(r.output);
    int mismatches = 0;
    for (const auto& c : cases) {
        int expected = -1;
        answers >> expected;
        ASSERT_NE(expected, -1) << "python gave too few answers";
        Compiled compiled(c.first);
        ASSERT_EQ(compiled.result, eWildcardOk) << c.first;
        // Python's 1 means a match; as above, only the first nine mismatches are reported.
        if (compiled.matches(c.second) != (expected == 1) && ++mismatches < 10)
            ADD_FAILURE() << "pattern \"" << c.first << "\" text \"" << c.second
                          << "\" python says " << expected;
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
