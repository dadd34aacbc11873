// INI files: GLib error mapping (checked against GLib's own errno mapping),
// loading and its failures, the edit operations and their quiet cases, names
// that would change a file's lines, atomic saves, and the files exchanged both
// ways with Python's configparser.
#include "runtime/ini.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

// The status GErrorToStatus gives for GLib's key-not-found key-file error, as the second
// error-mapping test checks. Here it is what a lookup of an absent key returns.
constexpr HRESULT kKeyNotFound = static_cast<HRESULT>(0x80600003u);
constexpr HRESULT kGroupNotFound = static_cast<HRESULT>(0x80600004u);
constexpr HRESULT kParseError = static_cast<HRESULT>(0x80600001u);

// Converts through Utf8ToWide and copies the result into a std::wstring before freeing the heap
// buffer. A failed conversion is recorded as a test failure and yields an empty string, so the
// test goes on.
std::wstring Wide(const std::string& utf8) {
    WCHAR* wide = nullptr;
    EXPECT_EQ(Utf8ToWide(utf8.c_str(), &wide, nullptr), S_OK) << utf8;
    std::wstring result = wide ? wide : L"";
    free(wide);
    return result;
}

// The reverse of Wide. Used for failure messages and to build Dump lines, with the same
// free-after-copy handling.
std::string Utf8(const WCHAR* wide) {
    char* text = nullptr;
    EXPECT_EQ(WideToUtf8(wide, &text, nullptr), S_OK);
    std::string result = text ? text : "";
    free(text);
    return result;
}

// Binary mode keeps the bytes exactly as written, with no newline translation. A file that cannot
// be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Skips "." and "..". A directory that cannot be opened gives an empty list. Entries come in
// readdir order, so callers compare only counts or a single-element list.
std::vector<std::string> DirEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// ---- GLib error mapping ----

struct FileErrorCase {
    int err; // turned into GLib's file error by GLib itself
    HRESULT expected;
};

// Each errno is first turned into a GLib file error by g_file_error_from_errno, so the table
// follows GLib's own errno mapping rather than hand-picked codes. Unlisted file errors come out as
// 0x80600000 plus GLib's code.
TEST(GErrorToStatus, FileErrorsFromGlibsOwnErrnoMapping) {
    const FileErrorCase cases[] = {
        {EEXIST, E_FILE_EXISTS},
        {EACCES, E_DENIED},
        {ENAMETOOLONG, E_INVALID_NAME},
        {ENOENT, E_FILE_NOT_FOUND},
        {ENXIO, E_BAD_PATHNAME},
        {ETXTBSY, E_SHARING_VIOLATION},
        {ENOSPC, E_DISK_FULL},
        {EINVAL, E_INVALIDARG},
        {EPERM, E_DENIED},
        {ENOSYS, E_NOTIMPL},
        // Other file errors keep GLib's code.
        {EISDIR, static_cast<HRESULT>(0x80600000u + G_FILE_ERROR_ISDIR)},
        {EROFS, static_cast<HRESULT>(0x80600000u + G_FILE_ERROR_ROFS)},
        {EIO, static_cast<HRESULT>(0x80600000u + G_FILE_ERROR_IO)},
    };
    for (const FileErrorCase& c : cases) {
        // The message text plays no part in the mapping; only domain and code are read.
        GError* error = g_error_new_literal(G_FILE_ERROR, g_file_error_from_errno(c.err), "x");
        EXPECT_EQ(GErrorToStatus(error), c.expected) << strerror(c.err);
        g_error_free(error);
    }
}

// Outside the file-error domain, the code's low sixteen bits are added to 0x80600000. For example,
// 0x12345 keeps 0x2345 and gives 0x80602345.
TEST(GErrorToStatus, OtherDomainsAddTheLowSixteenBitsOfTheCode) {
    struct Case {
        GQuark domain;
        int code;
        uint32_t expected;
    };
    const Case cases[] = {
        {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, 0x80600001u},
        {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND, 0x80600003u},
        {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND, 0x80600004u},
        // A key-file code equal to a mapped file-error code is not mapped.
        {G_KEY_FILE_ERROR, G_FILE_ERROR_ACCES, 0x80600000u + G_FILE_ERROR_ACCES},
        {G_CONVERT_ERROR, G_CONVERT_ERROR_ILLEGAL_SEQUENCE, 0x80600001u},
        {G_KEY_FILE_ERROR, 0x12345, 0x80602345u},
    };
    for (const Case& c : cases) {
        GError* error = g_error_new_literal(c.domain, c.code, "x");
        // Both sides are compared as unsigned 32-bit values, so the expected constants need no
        // cast.
        EXPECT_EQ(static_cast<uint32_t>(GErrorToStatus(error)), c.expected) << c.code;
        g_error_free(error);
    }
    // A null error still maps to a failure, E_FAIL, rather than to success.
    EXPECT_EQ(GErrorToStatus(nullptr), E_FAIL);
}

// ---- The wrapper ----

class Ini : public ::testing::Test {
protected:
    // Each test runs under the C.UTF-8 locale; setlocale returns null where it is unavailable,
    // which stops the test here. IniFileInit must come first; on its own it leaves the object in
    // the not-initialized state that NothingLoaded checks.
    void SetUp() override {
        ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
        IniFileInit(&ini);
    }
    // Closes even when the test has already closed the object, which NothingLoaded shows is
    // harmless, then puts the locale back to "C".
    void TearDown() override {
        IniFileClose(&ini);
        setlocale(LC_ALL, "C");
    }

    // The wide temporary lives until the end of the full expression, so its c_str stays valid for
    // the whole call.
    HRESULT Load(const std::string& path) { return IniFileLoad(&ini, Wide(path).c_str()); }
    HRESULT Save(const std::string& path) { return IniFileSave(&ini, Wide(path).c_str()); }
    // Expects S_OK, so it is meant only for keys known to exist. On failure the test is marked and
    // an empty string comes back. The caller frees the returned value with free.
    std::string Get(const WCHAR* group, const WCHAR* key) {
        WCHAR* value = nullptr;
        const HRESULT hr = IniFileGetString(&ini, group, key, &value);
        EXPECT_EQ(hr, S_OK) << Utf8(group) << "/" << Utf8(key);
        std::string result = value ? Utf8(value) : "";
        free(value);
        return result;
    }

    // Every group, key and value in file order, one "group|key=value" line each.
    std::string Dump() {
        // IniFileGetGroups hands over the array, each group name and each key list; the loop below
        // frees them in that nesting.
        IniGroup* groups = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(IniFileGetGroups(&ini, &groups, &count), S_OK);
        std::string out;
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t k = 0; k < groups[i].keyCount; ++k) {
                // Values are fetched through Get, so every key the group listing reports must also
                // be readable by name.
                out += Utf8(groups[i].groupName) + "|" + Utf8(groups[i].keyNames[k]) + "=" +
                       Get(groups[i].groupName, groups[i].keyNames[k]) + "\n";
            }
            // The group name is freed separately because IniFileGroupKeysFree releases only the
            // key names. That call must reset keyNames to null and keyCount to 0, as the next two
            // checks require.
            free(groups[i].groupName);
            IniFileGroupKeysFree(&groups[i]);
            EXPECT_EQ(groups[i].keyNames, nullptr);
            EXPECT_EQ(groups[i].keyCount, 0u);
        }
        // The array itself is freed last, after every element's contents.
        free(groups);
        return out;
    }

    // configparser's reading of a file, in the same form as Dump.
    std::string PythonDump(const std::string& path) {
        // strict=False lets configparser accept a group or key given twice, and interpolation=None
        // leaves "%" alone. optionxform=str keeps key case, since configparser otherwise
        // lowercases keys. The output is written as UTF-8 bytes so it compares byte for byte with
        // Dump.
        const std::string script =
            "import configparser, sys\n"
            "c = configparser.RawConfigParser(strict=False, interpolation=None)\n"
            "c.optionxform = str\n"
            "c.read(sys.argv[1], encoding='utf-8')\n"
            "out = ''\n"
            "for s in c.sections():\n"
            "    for k, v in c.items(s):\n"
            "        out += s + '|' + k + '=' + v + '\\n'\n"
            "sys.stdout.buffer.write(out.encode('utf-8'))\n";
        // The script goes in through -c, and the file path arrives as sys.argv[1].
        auto result = vyntest::RunProgram({vyntest::kPython, "-c", script, path});
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }

    vyntest::TempDir dir;
    IniFile ini;
};

// A failed load must leave the previously loaded content readable. A directory and a path under a
// missing directory both report E_FILE_NOT_FOUND, and a line without "=" is a parse error.
TEST_F(Ini, LoadFailuresKeepTheLoadedFile) {
    const std::string good = dir.write("good.ini", "[g]\nk=v\n");
    const std::string bad = dir.write("bad.ini", "[g]\nthis line has no equals sign\n");
    mkdir(dir.file("adir").c_str(), 0755);
    ASSERT_EQ(Load(good), S_OK);

    struct Case {
        std::string path;
        HRESULT expected;
    };
    const Case cases[] = {
        {dir.file("missing.ini"), E_FILE_NOT_FOUND},
        {dir.file("adir"), E_FILE_NOT_FOUND},
        {dir.file("missing/dir/x.ini"), E_FILE_NOT_FOUND},
        {bad, kParseError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Load(c.path), c.expected) << c.path;
        EXPECT_EQ(Get(L"g", L"k"), "v") << c.path;
    }
    // A null path is refused before any file access, for both load and save.
    EXPECT_EQ(IniFileLoad(&ini, nullptr), E_INVALIDARG);
    EXPECT_EQ(IniFileSave(&ini, nullptr), E_INVALIDARG);
}

TEST_F(Ini, NothingLoaded) {
    WCHAR* value = nullptr;
    // Starts at 1 so the check can tell whether the call touched it.
    BOOL flag = 1;
    IniGroup* groups = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(IniFileGetString(&ini, L"g", L"k", &value), E_NOT_INITIALIZED);
    EXPECT_EQ(IniFileSetString(&ini, L"g", L"k", L"v"), E_NOT_INITIALIZED);
    EXPECT_EQ(IniFileHasGroup(&ini, L"g", &flag), E_NOT_INITIALIZED);
    EXPECT_EQ(IniFileGetGroups(&ini, &groups, &count), E_NOT_INITIALIZED);
    // Saving with nothing loaded is refused without creating any file, as the empty directory
    // listing confirms.
    EXPECT_EQ(Save(dir.file("x.ini")), E_NOT_INITIALIZED);
    EXPECT_TRUE(DirEntries(dir.path()).empty());
    IniFileClose(&ini); // twice is harmless
    IniFileClose(&ini);
}

TEST_F(Ini, MissingGroupsAndKeys) {
    ASSERT_EQ(Load(dir.write("a.ini", "[g]\nflag=true\nnumber=1\nword=maybe\n")), S_OK);
    WCHAR* value = nullptr;
    // A missing key and a missing group give distinct statuses, and the output pointer is left
    // null on failure.
    EXPECT_EQ(IniFileGetString(&ini, L"g", L"nokey", &value), kKeyNotFound);
    EXPECT_EQ(IniFileGetString(&ini, L"nogroup", L"flag", &value), kGroupNotFound);
    EXPECT_EQ(value, nullptr);

    struct BoolCase {
        const WCHAR* group;
        const WCHAR* key;
        BOOL expected;
    };
    const BoolCase bools[] = {
        {L"g", L"flag", 1},  {L"g", L"number", 1},  {L"g", L"word", 0},
        {L"g", L"nokey", 0}, {L"nogroup", L"x", 0},
    };
    for (const BoolCase& c : bools) {
        // Seeded with 7 so each case proves the flag is actually written. "true" and "1" read as
        // 1, while "maybe", a missing key and a missing group all read as 0 with S_OK.
        BOOL flag = 7;
        EXPECT_EQ(IniFileGetBool(&ini, c.group, c.key, &flag), S_OK) << Utf8(c.key);
        EXPECT_EQ(flag, c.expected) << Utf8(c.key);
    }

    BOOL has = 7;
    EXPECT_EQ(IniFileHasGroup(&ini, L"g", &has), S_OK);
    EXPECT_EQ(has, 1);
    // Names are compared exactly: "G" does not find group "g".
    EXPECT_EQ(IniFileHasGroup(&ini, L"G", &has), S_OK); // names are case-sensitive
    EXPECT_EQ(has, 0);
    EXPECT_EQ(IniFileHasKey(&ini, L"g", L"word", &has), S_OK);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(IniFileHasKey(&ini, L"g", L"nokey", &has), S_OK);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(IniFileHasKey(&ini, L"nogroup", L"word", &has), S_OK);
    EXPECT_EQ(has, 0);

    // Removing an absent key or group succeeds quietly. Removing "number" must leave the other
    // keys in file order.
    EXPECT_EQ(IniFileRemoveKey(&ini, L"g", L"nokey"), S_OK);
    EXPECT_EQ(IniFileRemoveKey(&ini, L"nogroup", L"x"), S_OK);
    EXPECT_EQ(IniFileRemoveGroup(&ini, L"nogroup"), S_OK);
    EXPECT_EQ(IniFileRemoveKey(&ini, L"g", L"number"), S_OK);
    EXPECT_EQ(Dump(), "g|flag=true\ng|word=maybe\n");
    EXPECT_EQ(IniFileRemoveGroup(&ini, L"g"), S_OK);
    EXPECT_EQ(Dump(), "");

    EXPECT_EQ(IniFileGetString(&ini, nullptr, L"k", &value), E_INVALIDARG);
    EXPECT_EQ(IniFileGetString(&ini, L"g", L"k", nullptr), E_INVALIDARG);
    EXPECT_EQ(IniFileSetString(&ini, L"g", L"k", nullptr), E_INVALIDARG);
}

TEST_F(Ini, EditsKeepCommentsAndOrder) {
    const std::string path = dir.write("c.ini", "# head comment\n"
                                                "[first]\n"
                                                "# about a\n"
                                                "a=1\n"
                                                "b=2\n"
                                                "\n"
                                                "[second]\n"
                                                "c=3\n");
    ASSERT_EQ(Load(path), S_OK);
    // Setting an existing key must change only its value line. A new group is added after the
    // existing ones, and booleans are stored as "true" and "false".
    ASSERT_EQ(IniFileSetString(&ini, L"first", L"a", L"one"), S_OK);
    ASSERT_EQ(IniFileSetBool(&ini, L"third", L"on", 1), S_OK);
    ASSERT_EQ(IniFileSetBool(&ini, L"third", L"off", 0), S_OK);
    ASSERT_EQ(Save(path), S_OK);
    const std::string text = ReadAll(path);
    EXPECT_NE(text.find("# head comment\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# about a\na=one\n"), std::string::npos) << text;
    EXPECT_NE(text.find("on=true\noff=false"), std::string::npos) << text;

    // Closing and reloading checks the saved file rather than the in-memory copy.
    IniFileClose(&ini);
    ASSERT_EQ(Load(path), S_OK);
    EXPECT_EQ(Dump(), "first|a=one\nfirst|b=2\nsecond|c=3\nthird|on=true\nthird|off=false\n");
}

TEST_F(Ini, NamesThatWouldChangeTheLinesAreRefused) {
    // IniFileNew starts an empty file, so sets work without a load.
    ASSERT_EQ(IniFileNew(&ini), S_OK);
    struct Case {
        const WCHAR* group;
        const WCHAR* key;
        bool accepted;
    };
    // Accepted: inner spaces, and a key ending in one non-empty bracketed suffix directly after
    // the name. Refused: empty names, brackets in groups, control characters, "=", leading or
    // trailing spaces, and misplaced or empty brackets.
    const Case cases[] = {
        {L"g", L"key with inner spaces", true},
        {L"g", L"Name[de_DE.UTF-8@euro]", true},
        {L"group with spaces", L"k", true},
        {L"g", L"", false},
        {L"", L"k", false},
        {L"g]\n[evil", L"k", false},
        {L"g[x", L"k", false},
        {L"tab\there", L"k", false},
        {L"g", L"a\nInjected=yes", false},
        {L"g", L"a=b", false},
        {L"g", L" lead", false},
        {L"g", L"trail ", false},
        {L"g", L"Name[]", false},
        {L"g", L"Name[de]x", false},
        {L"g", L"Name [de]", false},
        {L"g", L"Na]me", false},
    };
    for (const Case& c : cases) {
        // SetString and SetBool must apply the same name check.
        EXPECT_EQ(IniFileSetString(&ini, c.group, c.key, L"v"), c.accepted ? S_OK : E_INVALIDARG)
            << Utf8(c.group) << "/" << Utf8(c.key);
        EXPECT_EQ(IniFileSetBool(&ini, c.group, c.key, 1), c.accepted ? S_OK : E_INVALIDARG)
            << Utf8(c.group) << "/" << Utf8(c.key);
    }
    const std::string path = dir.file("names.ini");
    ASSERT_EQ(Save(path), S_OK);
    const std::string text = ReadAll(path);
    // A refused name leaves nothing in the saved text, so no injected line or group can appear.
    EXPECT_EQ(text.find("Injected"), std::string::npos) << text;
    EXPECT_EQ(text.find("evil"), std::string::npos) << text;
    IniFileClose(&ini);
    ASSERT_EQ(Load(path), S_OK);
    EXPECT_EQ(Dump(), "g|key with inner spaces=true\n"
                      "g|Name[de_DE.UTF-8@euro]=true\n"
                      "group with spaces|k=true\n");
}

TEST_F(Ini, ValuesRoundTripWhateverTheyHold) {
    // The values include newlines, edge spaces, backslashes, group-like and comment-like text and
    // multibyte UTF-8. Each must come back unchanged after a save and reload.
    const std::string values[] = {
        "",
        "plain",
        "  leading and trailing  ",
        "line one\nline two\r\n",
        "tab\there",
        "back\\slash \\n not a newline",
        "[not a group]",
        "# not a comment",
        "key=value; more",
        "Grüße, 日本語, emoji \xF0\x9F\x98\x80",
    };
    ASSERT_EQ(IniFileNew(&ini), S_OK);
    int n = 0;
    for (const std::string& v : values) {
        const std::wstring key = L"k" + std::to_wstring(n++);
        ASSERT_EQ(IniFileSetString(&ini, L"g", key.c_str(), Wide(v).c_str()), S_OK);
    }
    const std::string path = dir.file("values.ini");
    ASSERT_EQ(Save(path), S_OK);
    IniFileClose(&ini);
    ASSERT_EQ(Load(path), S_OK);
    n = 0;
    for (const std::string& v : values) {
        const std::wstring key = L"k" + std::to_wstring(n++);
        EXPECT_EQ(Get(L"g", key.c_str()), v);
    }
    BOOL has = 1;
    // A value that looks like a group header must not turn into a group.
    EXPECT_EQ(IniFileHasGroup(&ini, L"not a group", &has), S_OK);
    EXPECT_EQ(has, 0);
}

TEST_F(Ini, SaveReplacesTheWholeFileAndKeepsItsMode) {
    // The old 4000-character line would leave a tail behind if the save only overwrote the start
    // of the file.
    const std::string path = dir.write("s.ini", "[g]\nlong=" + std::string(4000, 'x') + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(IniFileNew(&ini), S_OK);
    ASSERT_EQ(IniFileSetString(&ini, L"g", L"short", L"y"), S_OK);
    ASSERT_EQ(Save(path), S_OK);
    EXPECT_EQ(ReadAll(path), "[g]\nshort=y\n");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The replaced file keeps the 0640 mode of the one it replaces.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Exactly one entry shows the save left no intermediate file behind.
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"s.ini"});

    // A save that cannot complete leaves the old file and no stray file behind.
    mkdir(dir.file("sub").c_str(), 0755);
    // A save onto a directory, or into a missing directory, fails. The two entries counted next
    // are s.ini and sub.
    EXPECT_TRUE(FAILED(Save(dir.file("sub"))));
    EXPECT_TRUE(FAILED(Save(dir.file("missing/x.ini"))));
    EXPECT_TRUE(DirEntries(dir.file("sub")).empty());
    EXPECT_EQ(DirEntries(dir.path()).size(), 2u);
    EXPECT_EQ(ReadAll(path), "[g]\nshort=y\n");
}

// ---- Files exchanged with configparser ----

TEST_F(Ini, FilesWeWriteReadTheSameInConfigparser) {
    ASSERT_EQ(IniFileNew(&ini), S_OK);
    struct Entry {
        const char* group;
        const char* key;
        const char* value;
    };
    const Entry entries[] = {
        {"Suspend", "ResultActive", "yes"},
        {"Suspend", "Identity", "unix-user:*"},
        {"Grüße", "Schlüssel", "Wert mit Ümlaut"},
        {"Grüße", "mixed Case Key", "日本語"},
        {"paths", "home", "/home/user name/file.ini"},
        {"paths", "empty", ""},
    };
    std::string expected;
    for (const Entry& e : entries) {
        ASSERT_EQ(IniFileSetString(&ini, Wide(e.group).c_str(), Wide(e.key).c_str(),
                                   Wide(e.value).c_str()),
                  S_OK);
        // Built in insertion order, which must match configparser's section and key order.
        expected += std::string(e.group) + "|" + e.key + "=" + e.value + "\n";
    }
    const std::string path = dir.file("ours.ini");
    ASSERT_EQ(Save(path), S_OK);
    EXPECT_EQ(PythonDump(path), expected);
}

TEST_F(Ini, FilesConfigparserWritesReadTheSameHere) {
    const std::string path = dir.file("theirs.ini");
    // configparser writes the comment line first. Group "empty" has no keys, so neither dump lists
    // it; HasGroup is needed to see that it was loaded.
    const std::string script =
        "import configparser, sys\n"
        "c = configparser.RawConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c['Suspend'] = {'Identity': 'unix-user:*', 'ResultActive': 'no'}\n"
        "c['Grüße'] = {'Schlüssel': 'Wert mit Ümlaut', 'key with spaces': '日本語 text'}\n"
        "c['empty'] = {}\n"
        "c['blank'] = {'nothing': ''}\n"
        "with open(sys.argv[1], 'w', encoding='utf-8') as f:\n"
        "    f.write('# written by configparser\\n')\n"
        "    c.write(f)\n";
    ASSERT_EQ(vyntest::RunProgram({vyntest::kPython, "-c", script, path}).exitCode, 0);
    ASSERT_EQ(Load(path), S_OK);
    // Both readings of configparser's own output must agree line for line.
    EXPECT_EQ(Dump(), PythonDump(path));
    BOOL has = 0;
    EXPECT_EQ(IniFileHasGroup(&ini, L"empty", &has), S_OK);
    EXPECT_EQ(has, 1);
    // The comment survives our edit and save, and configparser still agrees.
    ASSERT_EQ(IniFileSetString(&ini, L"Suspend", L"ResultActive", L"yes"), S_OK);
    ASSERT_EQ(Save(path), S_OK);
    // After an edit and save, the leading comment must still be there, and configparser must read
    // the new value.
    EXPECT_NE(ReadAll(path).find("# written by configparser\n"), std::string::npos);
    EXPECT_NE(PythonDump(path).find("Suspend|ResultActive=yes\n"), std::string::npos);
}

TEST_F(Ini, HandWrittenFilesReadAlikeInBoth) {
    // Covers comments, blank lines, spaces around "=", a repeated group, UTF-8 names with odd
    // spacing, and a last line without a newline.
    const char* const files[] = {
        // Comments, blank lines and spaces around "=". (Spaces after a value
        // differ: GLib keeps them, configparser strips them.)
        "# comment\n\n[a]\n  # indented comment\nkey   =   value\nother=x=y\n\n\n[b]\nk=v\n",
        // A group given twice continues the first one.
        "[a]\nk1=1\n[b]\nk2=2\n[a]\nk3=3\n",
        // UTF-8 everywhere, odd spacing inside names.
        "[Ünïcödé group]\nkey with  two spaces = wert  mit  Leerzeichen\nemoji=\xF0\x9F\x98\x80\n",
        // No trailing newline.
        "[last]\nk=final",
    };
    int n = 0;
    for (const char* content : files) {
        // Each file gets its own name, so a failing case points to its own file.
        const std::string path = dir.write("hand" + std::to_string(n++) + ".ini", content);
        // The same object is reloaded every round. Dump can only match one file's configparser
        // reading if a successful Load drops the previous file's groups.
        ASSERT_EQ(Load(path), S_OK) << content;
        EXPECT_EQ(Dump(), PythonDump(path)) << content;
    }
}

} // namespace
