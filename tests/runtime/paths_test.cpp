// Path names as text: joins with mixed separators, parents and components,
// extensions, comparisons and the Windows naming rules.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/text.h"

namespace {
using vyntest::Take;

// Checks the path helpers table by table, tagging each failure with its input. Wide results go
// through Take, narrow ones are released with free, and counted strings are made with
// CountedStringDup and released with CountedStringFree. The plain, counted and narrow forms of a
// helper share one table, so they must agree on every case.
struct Join {
    const WCHAR* directory;
    const WCHAR* name;
    const WCHAR* expected;
};

// Separator runs at the seam shrink to one. The one kept is the directory's first trailing
// separator, else the name's last leading one, else '/'. So "a\\/" + "/\\b" gives "a\\b" and "" +
// "x" gives "/x".
TEST(PathJoin, InsertsExactlyOneSeparatorChosenFromTheInputs) {
    const Join cases[] = {
        {L"/a/", L"b", L"/a/b"},    {L"dir\\", L"y", L"dir\\y"},
        {L"/a", L"\\b", L"/a\\b"},  {L"/", L"x", L"/x"},
        {L"", L"x", L"/x"},         {L"/a", L"", L"/a/"},
        {L"/a//", L"//b", L"/a/b"}, {L"a\\/", L"/\\b", L"a\\b"},
        {L"a", L"\\/b", L"a/b"},    {L"/a/b", L"c/d", L"/a/b/c/d"},
    };
    // All three joins must give the same text. The counted form must also store its length, which
    // is 4 for "/a/b".
    for (const Join& c : cases) {
        WCHAR* joined = nullptr;
        ASSERT_EQ(PathJoin(c.directory, c.name, &joined), S_OK);
        EXPECT_EQ(Take(joined), c.expected) << c.directory << " + " << c.name;
        ASSERT_EQ(MakeChildPath(c.directory, c.name, &joined), S_OK);
        EXPECT_EQ(Take(joined), c.expected);
        CountedString counted = nullptr;
        ASSERT_EQ(PathJoinCountedString(c.directory, c.name, &counted), S_OK);
        EXPECT_EQ(std::wstring(counted), c.expected);
        EXPECT_EQ(CountedStringLen(counted), wcslen(c.expected));
        CountedStringFree(counted);
    }
}

TEST(PathJoin, ThreePartsAndNarrowForms) {
    WCHAR* joined = nullptr;
    ASSERT_EQ(PathJoin3(L"/a/", L"/m/", L"/n", &joined), S_OK);
    EXPECT_EQ(Take(joined), L"/a/m/n");
    ASSERT_EQ(PathJoin3(L"c:\\", L"m\\", L"n", &joined), S_OK);
    EXPECT_EQ(Take(joined), L"c:\\m\\n");

    char* narrow = nullptr;
    ASSERT_EQ(PathJoinNarrow("/a//", "//b", &narrow), S_OK);
    EXPECT_STREQ(narrow, "/a/b");
    free(narrow);
    ASSERT_EQ(PathJoinNarrow("d\\", "x", &narrow), S_OK);
    EXPECT_STREQ(narrow, "d\\/x"); // only '/' is trimmed in the narrow form
    free(narrow);
    // A null directory is refused, not read as empty.
    EXPECT_EQ(PathJoinNarrow(nullptr, "x", &narrow), E_INVALIDARG);
}

// The trailing separators, the last component and the separators before it are removed, but at
// least one character stays. So "/a/" and "//a" give "/", and "ab/" gives "ab".
TEST(PathParts, ParentKeepsAtLeastOneCharacter) {
    const std::pair<const WCHAR*, const WCHAR*> cases[] = {
        {L"/a/b", L"/a"}, {L"/a/b/", L"/a"}, {L"/a", L"/"},   {L"/", L"/"},      {L"name", L"name"},
        {L"", L""},       {L"a/b", L"a"},    {L"//a", L"/"},  {L"/a//b", L"/a"}, {L"a/b//", L"a"},
        {L"a/", L"a"},    {L"a//", L"a"},    {L"ab/", L"ab"}, {L"//", L"/"},     {L"/a/", L"/"},
    };
    for (const auto& c : cases) {
        WCHAR* parent = nullptr;
        ASSERT_EQ(PathGetParent(c.first, &parent), S_OK);
        EXPECT_EQ(Take(parent), c.second) << c.first;
        CountedString path = CountedStringDup(c.first);
        CountedString counted = nullptr;
        ASSERT_EQ(PathGetParentCountedString(path, &counted), S_OK);
        // The counted form may return null for an empty parent, so null is read as the empty
        // string.
        EXPECT_EQ(std::wstring(counted ? counted : L""), c.second) << c.first;
        CountedStringFree(counted);
        CountedStringFree(path);
    }
}

// Only one trailing slash is skipped, so "/a//" ends in an empty component.
TEST(PathParts, LastComponentIgnoresOneTrailingSlash) {
    const std::pair<const WCHAR*, const WCHAR*> cases[] = {
        {L"a/b/", L"b"}, {L"/", L""},    {L"name", L"name"},
        {L"", L""},      {L"/a//", L""}, {L"/x/y", L"y"},
    };
    for (const auto& c : cases) {
        WCHAR* name = nullptr;
        ASSERT_EQ(PathLastComponent(c.first, &name), S_OK);
        EXPECT_EQ(Take(name), c.second) << c.first;
    }
}

// PathFileNamePtr splits only at '/', while the Part forms also split at '\\'. A trailing
// separator yields a pointer to the terminator, and empty or null input yields null.
TEST(PathParts, FileNamePointers) {
    const WCHAR* dirBackslash = L"dir\\";
    EXPECT_EQ(PathFileNamePart(dirBackslash), dirBackslash + 4);
    const WCHAR* mixed = L"dir\\name";
    EXPECT_EQ(PathFileNamePtr(mixed), mixed);
    EXPECT_EQ(PathFileNamePart(mixed), mixed + 4);
    const WCHAR* slash = L"/a/b.c";
    EXPECT_EQ(PathFileNamePtr(slash), slash + 3);
    EXPECT_EQ(PathFileNamePart(L""), nullptr);
    EXPECT_EQ(PathFileNamePart(nullptr), nullptr);
    const char* narrow = "x/y\\z";
    EXPECT_EQ(PathFileNamePartNarrow(narrow), narrow + 4);
}

// The last dot of the last component wins. "/a.b/c" has no extension, "arch.tar.gz" gives "gz" and
// ".profile" gives "profile".
TEST(PathParts, Extensions) {
    const std::pair<const WCHAR*, const WCHAR*> cases[] = {
        {L"/a.b/c", L""}, {L"/x/arch.tar.gz", L"gz"}, {L".profile", L"profile"}, {L"noext", L""},
        {L"a.", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::wstring(PathExtensionPtr(c.first)), c.second) << c.first;
    EXPECT_EQ(std::wstring(PathExtensionDotPtr(L"/x/arch.tar.gz")), L".gz");
    EXPECT_EQ(std::wstring(PathExtensionDotPtr(L"/a.b/c")), L"");
}

// A null suffix strips only the last extension. A dot right after a separator starts an extension
// ("/home/.bashrc" becomes "/home/.bak"), but a dot opening the whole path does not.
TEST(PathParts, ChangeExtension) {
    struct Case {
        const WCHAR* path;
        const WCHAR* suffix;
        const WCHAR* expected;
    };
    const Case cases[] = {
        {L"/x/a.txt", L".bak", L"/x/a.bak"},
        {L".bashrc", L".bak", L".bashrc.bak"},
        {L"/home/.bashrc", L".bak", L"/home/.bak"},
        {L"/a.b/c", L".d", L"/a.b/c.d"},
        {L"a\\b.c", nullptr, L"a\\b"},
        {L"a.b\\c", L".x", L"a.b\\c.x"},
        {L"x.tar.gz", nullptr, L"x.tar"},
    };
    for (const Case& c : cases) {
        WCHAR* result = nullptr;
        ASSERT_EQ(PathChangeExtension(c.path, c.suffix, &result), S_OK);
        EXPECT_EQ(Take(result), c.expected) << c.path;
    }
    WCHAR* result = nullptr;
    EXPECT_EQ(PathChangeExtension(L"", L".x", &result), E_INVALIDARG);
}

// One trailing slash is dropped from each side before a case-blind compare. So "" equals "/", but
// "/a//" differs from "/a".
TEST(PathCompare, IgnoresCaseAndOneTrailingSlash) {
    EXPECT_EQ(PathEqual(L"/Home/User/", L"/home/user"), 1);
    EXPECT_EQ(PathEqual(L"/a//", L"/a"), 0);
    EXPECT_EQ(PathEqual(L"", L"/"), 1);
    EXPECT_EQ(PathEqual(L"/a", L"/ab"), 0);
    CountedString a = CountedStringDup(L"/Home/User/");
    CountedString b = CountedStringDup(L"/home/user");
    CountedString c = CountedStringDup(L"/a//");
    CountedString d = CountedStringDup(L"/a");
    EXPECT_EQ(PathEqualCountedString(a, b), 1);
    EXPECT_EQ(PathEqualCountedString(c, d), 0);
    for (CountedString s : {a, b, c, d})
        CountedStringFree(s);

    // The count starts at 99 so the checks see it overwritten. The expected counts equal the
    // separators in the prefix: 2 for "/HOME/user" and 1 for "C:\\A".
    uint32_t count = 99;
    EXPECT_EQ(PathStartsWithComponents(L"/home/user/docs/x", L"/HOME/user", &count, L'/'), 1);
    EXPECT_EQ(count, 2u);
    // A prefix must end at a component boundary.
    EXPECT_EQ(PathStartsWithComponents(L"/home/username", L"/home/user", &count, L'/'), 0);
    EXPECT_EQ(PathStartsWithComponents(L"c:\\a\\b", L"C:\\A", &count, L'\\'), 1);
    EXPECT_EQ(count, 1u);
}

// Device names match in any case and also with superscript digits, yet "CON1", "COM0" and
// "CON.txt" pass. A name of 256 characters fails where 255 passes.
TEST(NameRules, WindowsNamingRules) {
    const std::wstring long255(255, L'a'), long256(256, L'a');
    const std::pair<std::wstring, HRESULT> cases[] = {
        {L"lpt\u00B2", E_INVALID_NAME},
        {L"Nul", E_INVALID_NAME},
        {L"CON1", S_OK},
        {L"COM0", S_OK},
        {long256, E_INVALID_NAME},
        {long255, S_OK},
        {L"a.", E_INVALID_NAME},
        {L"a ", E_INVALID_NAME},
        {L"a:b", E_INVALID_NAME},
        {L"x\x1f", E_INVALID_NAME},
        {L"CON.txt", S_OK},
        {L"", E_INVALID_NAME},
        {L"q?", E_INVALID_NAME},
        {L"com\u00B3", E_INVALID_NAME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidateFileName(c.first.c_str(), c.first.size()), c.second) << c.first;
        CountedString counted = CountedStringDup(c.first.c_str());
        EXPECT_EQ(ValidateFileNameCountedString(counted), c.second) << c.first;
        CountedStringFree(counted);
    }

    // The 8.3 check applies to the last component only. It allows at most eight base characters,
    // at most three extension characters and one dot; the empty name passes.
    const std::pair<const WCHAR*, int> shortNames[] = {
        {L"/x/ABCDEFGH.TXT", 1}, {L"ABCDEFGHI", 0}, {L".abc", 1},  {L"a.b.c", 0}, {L"", 1},
        {L"abc.defg", 0},        {L"ABCDEFGH", 1},  {L".abcd", 0},
    };
    for (const auto& c : shortNames)
        EXPECT_EQ(PathIsShortName(c.first), c.second) << c.first;

    EXPECT_EQ(PathIsRelative(L"a/b"), 1);
    EXPECT_EQ(PathIsRelative(L"/a"), 0);
    EXPECT_EQ(PathIsRelative(L"~/a"), 0);
    EXPECT_EQ(PathIsRelative(L""), 0);
    EXPECT_EQ(PathIsRelative(nullptr), 0);

    // Reserved characters are replaced in place, and the trailing control character stays as it
    // is.
    WCHAR name[] = L"a\"b*c/d:e<f>g?h\\i|j\x01";
    SanitizeFileName(name, L'_');
    EXPECT_EQ(std::wstring(name), L"a_b_c_d_e_f_g_h_i_j\x01");
}

} // namespace
