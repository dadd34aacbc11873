// Registry-style store: hive files against Python's ElementTree in both
// directions, the key and value functions' semantics and status codes, the
// handling of an unreadable hive, and updates from several processes (forked
// writers, and a writer held back by the flock program on the lock file).
#include "config/registry.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "tests/support/background_process.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

using vyntest::ReadFile;

// The default hive paths captured in SetUp. RegistrySetHives gets their c_str() values, and tests
// that set the hives again later reuse them.
std::wstring g_machine, g_user, g_users;

// True when anything exists at the path, whatever its type.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Each test gets a fresh temporary tree with an etc and a home directory, so every hive file the
// store touches lies inside it.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        etc = dir.file("etc");
        home = dir.file("home");
        // The .tolva folder under home holds the user hive and its lock file.
        mkdir(etc.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir((home + "/.tolva").c_str(), 0755);
        // Both are set before RegistryDefaultHivePaths, which derives the machine and users hives
        // from the config directory and the user hive from HOME, as
        // DefaultPathsFollowTheConfigSeamAndHome checks.
        SetSystemConfigDirForTesting(etc.c_str());
        setenv("HOME", home.c_str(), 1);
        WCHAR *machine = nullptr, *user = nullptr, *users = nullptr;
        ASSERT_EQ(RegistryDefaultHivePaths(&machine, &user, &users), S_OK);
        // The reset comes after reading the defaults and before setting the hives, so no hive
        // state from an earlier test carries over.
        RegistryResetHives();
        g_machine = machine;
        g_user = user;
        g_users = users;
        free(machine);
        free(user);
        free(users);
        RegistrySetHives(g_machine.c_str(), g_user.c_str(), g_users.c_str());
        // The product key names the top regkey under the registry root. The ElementTree tests look
        // for the name 'vyn_free'.
        RegistrySetProductKey(L"vyn_free");
        userHive = home + "/.tolva/tolva.registry";
        machineHive = etc + "/tolva.registry";
    }
    void TearDown() override {
        // Reset before clearing the config seam, so the next test starts from nothing.
        RegistryResetHives();
        SetSystemConfigDirForTesting(nullptr);
    }

    // A non-zero exit fails the current test and prints the script. The output is returned either
    // way.
    std::string Python(const std::string& script) {
        auto result = vyntest::RunProgram({vyntest::kPython, "-c", script});
        EXPECT_EQ(result.exitCode, 0) << script;
        return result.output;
    }

    vyntest::TempDir dir;
    std::string etc, home, userHive, machineHive;
};

TEST_F(Registry, DefaultPathsFollowTheConfigSeamAndHome) {
    EXPECT_EQ(g_machine, Wide(etc + "/tolva.registry"));
    EXPECT_EQ(g_users, Wide(etc + "/users.registry"));
    EXPECT_EQ(g_user, Wide(userHive));
}

// The store keeps its own copies of the hive paths: the caller's strings may
// go (a test's private hives, a start-up that built them on the stack) and
// the store still finds its files.
TEST_F(Registry, HivePathsOutliveTheCallersStrings) {
    {
        std::wstring machine = vyntest::Wide(machineHive), user = vyntest::Wide(userHive);
        RegistryResetHives();
        // The machine path also serves as the users hive here. Only the user hive is written.
        ASSERT_EQ(RegistrySetHives(machine.c_str(), user.c_str(), machine.c_str()), S_OK);
        // The caller's buffers are overwritten while still in scope and then destroyed. The write
        // below can only find its file if the store copied the paths.
        machine.assign(machine.size(), L'x');
        user.assign(user.size(), L'x');
    }
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"Kept", L"d", 7), S_OK);
    uint32_t value = 0;
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"Kept", L"d", &value), S_OK);
    EXPECT_EQ(value, 7u);
    struct stat st = {};
    // A write through kRegRootUserProduct must create the file at userHive.
    EXPECT_EQ(stat(userHive.c_str(), &st), 0) << "written to another file";
}

TEST_F(Registry, HiveWeWriteReadsInElementTree) {
    // Mixes the XML specials, both quote marks, a Latin letter, a CJK character and a character
    // outside the Basic Multilingual Plane.
    const std::wstring text = L"a<b>&\"c' \u00e9\u4e2d\U0001F600";
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"K", L"V", text.c_str()), S_OK);
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"d", 0xFFFFFFFFu), S_OK);
    RegKeyHandle key = 0;
    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"K", kRegReadWrite), S_OK);
    ASSERT_EQ(RegValueSetQword(&key, L"q", UINT64_MAX), S_OK);
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 0xFE};
    // A binary value with an empty name. ElementTree must see it as name ''.
    ASSERT_EQ(RegValueSetBinary(&key, L"", bytes, sizeof bytes), S_OK);
    RegKeyClose(&key);

    // Parses the hive, checks the path registry to regkey 'vyn_free' to regkey 'K', then prints
    // each value element's tag, name and ASCII-escaped text, and the decoded binary.
    std::string out = Python("import xml.etree.ElementTree as ET,base64,sys\n"
                             "r=ET.parse(sys.argv[1] if len(sys.argv)>1 else '" +
                             userHive +
                             "').getroot()\n"
                             "assert r.tag=='registry'\n"
                             "p=r.find('regkey'); assert p.get('name')=='vyn_free'\n"
                             "k=p.find('regkey'); assert k.get('name')=='K'\n"
                             "for e in k: print(e.tag, repr(e.get('name')), ascii(e.text))\n"
                             "print(base64.b64decode(k.find('regbinary').text).hex())\n");
    // The DWORD 0xFFFFFFFF is written as signed "-1" and the QWORD as unsigned decimal. The binary
    // is written as base64, and the string comes back as the original characters.
    EXPECT_EQ(out, "regsz 'V' 'a<b>&\"c\\' \\xe9\\u4e2d\\U0001f600'\n"
                   "regdword 'd' '-1'\n"
                   "regqword 'q' '18446744073709551615'\n"
                   "regbinary '' 'AAEC//4='\n"
                   "000102fffe\n");
}

TEST_F(Registry, HiveWrittenByElementTreeReadsIn) {
    // Builds a hive with sub-keys P, Q and R, one value of each known type, and an element
    // "regfoo" that the store does not know.
    Python("import xml.etree.ElementTree as ET\n"
           "r=ET.Element('registry'); p=ET.SubElement(r,'regkey',name='vyn_free')\n"
           "for n in 'PQR': ET.SubElement(p,'regkey',name=n)\n"
           "ET.SubElement(p,'regsz',name='s').text='x\u00e9<&'\n"
           "ET.SubElement(p,'regdword',name='d').text='-2'\n"
           "ET.SubElement(p,'regqword',name='q').text='12345678901234'\n"
           "ET.SubElement(p,'regbinary',name='b').text='3q2+7w=='\n"
           "ET.SubElement(p,'regfoo',name='unknown').text='1'\n"
           "ET.ElementTree(r).write('" +
           userHive + "',encoding='utf-8',xml_declaration=True)\n");
    RegKeyHandle key = 0;
    // A null sub-key opens the product key itself.
    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, nullptr, kRegRead), S_OK);
    WCHAR* s = nullptr;
    ASSERT_EQ(RegValueGetString(&key, L"s", &s, nullptr), S_OK);
    EXPECT_EQ(std::wstring(s), L"x\u00e9<&");
    free(s);
    DWORD d = 0;
    EXPECT_EQ(RegValueGetDword(&key, L"d", &d), S_OK);
    // "-2" read as a DWORD gives 0xFFFFFFFE. This is the same two's-complement reading that makes
    // the store write 0xFFFFFFFF as "-1".
    EXPECT_EQ(d, 0xFFFFFFFEu);
    uint64_t q = 0;
    EXPECT_EQ(RegValueGetQword(&key, L"q", &q), S_OK);
    EXPECT_EQ(q, 12345678901234u);
    DWORD type = 0, size = 0;
    void* data = nullptr;
    ASSERT_EQ(RegValueGetBinary(&key, L"b", &type, &data, &size), S_OK);
    EXPECT_EQ(type, kRegTypeBinary);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(memcmp(data, "\xde\xad\xbe\xef", 4), 0);
    free(data);
    // The unknown element does not count as a value.
    EXPECT_EQ(RegValueGetDword(&key, L"unknown", &d), E_FILE_NOT_FOUND);

    // Sub-keys come last-in-file first; an index above 0 needs a prior 0.
    RegKeyHandle other = 0;
    ASSERT_EQ(RegKeyOpen(&other, kRegRootUserProduct, nullptr, kRegRead), S_OK);
    WCHAR* name = nullptr;
    // The fresh handle has listed no index 0 yet, so index 1 is refused.
    EXPECT_EQ(RegKeyEnumSubKey(&other, 1, &name), E_INVALIDARG);
    std::wstring order;
    // Lists until the first failure, which must be E_NO_MORE_ITEMS.
    for (DWORD i = 0;; ++i) {
        HRESULT hr = RegKeyEnumSubKey(&key, i, &name);
        if (FAILED(hr)) {
            EXPECT_EQ(hr, E_NO_MORE_ITEMS);
            break;
        }
        order += name;
        free(name);
    }
    EXPECT_EQ(order, L"RQP");
    RegKeyClose(&other);
    RegKeyClose(&key);
}

TEST_F(Registry, ValueTypesAndSizeProtocol) {
    RegKeyHandle key = 0;
    // Key T gets values of several types and sizes, plus the sub-key "subonly", which holds no
    // values.
    ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"T", kRegReadWrite), S_OK);
    const uint8_t four[] = {1, 2, 3, 4};
    const uint8_t sixteen[16] = {};
    ASSERT_EQ(RegValueSetBinary(&key, L"bin4", four, 4), S_OK);
    ASSERT_EQ(RegValueSetBinary(&key, L"bin16", sixteen, 16), S_OK);
    ASSERT_EQ(RegValueSetString(&key, L"str", L"hello"), S_OK);
    ASSERT_EQ(RegValueSetString(&key, L"empty", L""), S_OK);
    uint64_t subKey = 0;
    // The sub-key is made with the lower-level call on the handle's value and freed at once. Only
    // its existence matters.
    ASSERT_EQ(RegistryCreateKey(key, L"subonly", kRegReadWrite, &subKey), S_OK);
    RegistryFreeKey(subKey);

    struct {
        const WCHAR* name;
        // A DWORD read of the 4-byte binary fails on its type. A read of "hello" fails on size,
        // since it needs 6 WCHARs. A missing name and a name that is only a sub-key both read as
        // not found.
        HRESULT dword;
    } cases[] = {{L"bin4", E_INVALID_DATA},
                 {L"str", E_MORE_DATA},
                 {L"missing", E_FILE_NOT_FOUND},
                 {L"subonly", E_FILE_NOT_FOUND}};
    for (const auto& c : cases) {
        DWORD v = 0;
        EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"T", c.name, &v), c.dword) << c.name;
    }
    uint64_t v64 = 0;
    // A 64-bit binary read fails on type for the 4-byte value and on size for the 16-byte one.
    EXPECT_EQ(RegReadBinary64(kRegRootUserProduct, L"T", L"bin4", &v64), E_INVALID_DATA);
    EXPECT_EQ(RegReadBinary64(kRegRootUserProduct, L"T", L"bin16", &v64), E_MORE_DATA);
    ASSERT_EQ(RegWriteBinary64(kRegRootUserProduct, L"T", L"b64", 0x1122334455667788u), S_OK);
    EXPECT_EQ(RegReadBinary64(kRegRootUserProduct, L"T", L"b64", &v64), S_OK);
    EXPECT_EQ(v64, 0x1122334455667788u);

    WCHAR* text = nullptr;
    // An empty string comes back as an empty, non-null string.
    ASSERT_EQ(RegValueGetString(&key, L"empty", &text, nullptr), S_OK);
    EXPECT_STREQ(text, L"");
    free(text);

    // Size only: success and the needed size; a short buffer: E_MORE_DATA.
    DWORD size = 0;
    // With no buffer the query succeeds and reports the size needed, terminator included: 6 WCHARs
    // for "hello".
    EXPECT_EQ(RegistryQueryValue(key, L"str", nullptr, nullptr, nullptr, &size), S_OK);
    EXPECT_EQ(size, 6 * sizeof(WCHAR));
    WCHAR small[2];
    size = sizeof small;
    // A short buffer still gets the needed size back.
    EXPECT_EQ(RegistryQueryValue(key, L"str", nullptr, nullptr, small, &size), E_MORE_DATA);
    EXPECT_EQ(size, 6 * sizeof(WCHAR));
    // A string read as binary fills the buffer and still reports the type.
    WCHAR big[16];
    size = sizeof big;
    EXPECT_EQ(RegValueRead(&key, L"str", big, &size), E_INVALID_DATA);
    // The 16-WCHAR buffer holds all 6 characters, even though the status reports the type
    // mismatch.
    EXPECT_STREQ(big, L"hello");

    // One name in two types: reads see the later one, delete removes both.
    ASSERT_EQ(RegValueSetString(&key, L"x", L"s"), S_OK);
    ASSERT_EQ(RegValueSetDword(&key, L"x", 7), S_OK);
    DWORD x = 0;
    EXPECT_EQ(RegValueGetDword(&key, L"x", &x), S_OK);
    EXPECT_EQ(x, 7u);
    EXPECT_EQ(RegKeyDeleteValue(&key, L"x"), S_OK);
    EXPECT_EQ(RegValueGetDword(&key, L"x", &x), E_FILE_NOT_FOUND);
    // Deleting a name that no longer exists still returns S_OK.
    EXPECT_EQ(RegKeyDeleteValue(&key, L"x"), S_OK);

    GUID guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 0xab}};
    // A GUID is stored as braced upper-case text, so it reads back as a string. RegValueGetGuid
    // parses that text back to the same bytes.
    ASSERT_EQ(RegValueSetGuid(&key, L"g", guid), S_OK);
    ASSERT_EQ(RegValueGetString(&key, L"g", &text, nullptr), S_OK);
    EXPECT_STREQ(text, L"{12345678-9ABC-DEF0-0102-0304050607AB}");
    free(text);
    GUID back = {};
    ASSERT_EQ(RegValueGetGuid(&key, L"g", &back), S_OK);
    EXPECT_EQ(memcmp(&back, &guid, sizeof guid), 0);

    // These arguments are refused with E_INVALIDARG.
    EXPECT_EQ(RegistrySetValue(key, L"bad", nullptr, 2, L"", 4), E_INVALIDARG);
    RegKeyClose(&key);
}

TEST_F(Registry, KeyPathsHandlesAndRights) {
    RegKeyHandle key = 0;
    // Create accepts a leading slash and a doubled slash and makes the key a with the sub-key b.
    ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"/a//b", kRegReadWrite), S_OK);
    RegKeyClose(&key);
    EXPECT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"a/b", kRegRead), S_OK);
    RegKeyClose(&key);
    // Open is stricter: a doubled or trailing slash fails with E_BAD_PATHNAME and leaves the
    // handle at 0.
    for (const WCHAR* bad : {L"a//b", L"a/b/"})
        EXPECT_EQ(RegKeyOpen(&key, kRegRootUserProduct, bad, kRegRead), E_BAD_PATHNAME) << bad;
    EXPECT_EQ(key, 0u);

    // The backslash is not a separator, so this makes a single key named "Misc\History", and
    // "Misc" alone does not exist.
    ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"Misc\\History", kRegReadWrite), S_OK);
    RegKeyClose(&key);
    EXPECT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"Misc", kRegRead), E_FILE_NOT_FOUND);

    // A key opened for reading gives no write rights below it.
    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"a", kRegRead), S_OK);
    RegKeyHandle sub = 0;
    EXPECT_EQ(RegKeyOpenIn(&sub, &key, L"b", kRegReadWrite), E_DENIED);
    // A value write through the read-only handle is denied as well.
    EXPECT_EQ(RegValueSetDword(&key, L"v", 1), E_DENIED);
    RegKeyClose(&key);

    RegKeyHandle hive = kRegHiveCurrentUser;
    // For a predefined hive handle, RegKeyClose returns 2 and keeps the handle. RegKeyRelease
    // returns 1 and sets it to 0.
    EXPECT_EQ(RegKeyClose(&hive), 2);
    EXPECT_EQ(hive, kRegHiveCurrentUser);
    EXPECT_EQ(RegKeyRelease(&hive), 1);
    EXPECT_EQ(hive, 0u);

    // Reading a machine key without a machine hive file.
    EXPECT_EQ(RegKeyOpen(&key, kRegRootMachineProduct, L"Specials", kRegRead), E_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(machineHive));
}

TEST_F(Registry, DeleteTreeAndCopyTree) {
    RegKeyHandle key = 0;
    // Builds src/one/two with a QWORD at the bottom and values on src and src/one.
    ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"src/one/two", kRegReadWrite), S_OK);
    ASSERT_EQ(RegValueSetQword(&key, L"q", 1ull << 40), S_OK);
    RegKeyClose(&key);
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"src", L"s", L"top"), S_OK);
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"src/one", L"d", 5), S_OK);

    RegKeyHandle src = 0, dst = 0;
    ASSERT_EQ(RegKeyOpen(&src, kRegRootUserProduct, L"src", kRegReadWrite), S_OK);
    ASSERT_EQ(RegKeyCreate(&dst, kRegRootUserProduct, L"dst", kRegReadWrite), S_OK);
    // The copy puts src's values and sub-keys under dst. Values are checked at two depths.
    EXPECT_EQ(RegKeyCopyTree(&dst, &src), S_OK);
    RegKeyClose(&src);
    RegKeyClose(&dst);
    uint64_t q = 0;
    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"dst/one/two", kRegRead), S_OK);
    EXPECT_EQ(RegValueGetQword(&key, L"q", &q), S_OK);
    EXPECT_EQ(q, 1ull << 40);
    RegKeyClose(&key);
    DWORD d = 0;
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"dst/one", L"d", &d), S_OK);
    EXPECT_EQ(d, 5u);

    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, nullptr, kRegReadWrite), S_OK);
    // DeleteTree removes src with all its sub-keys. DeleteSubKey removes dst even though
    // dst/one/two exist. A second delete reports E_NOTFOUND, a different code from
    // E_FILE_NOT_FOUND.
    EXPECT_EQ(RegKeyDeleteTree(&key, L"src"), S_OK);
    EXPECT_EQ(RegKeyDeleteSubKey(&key, L"dst"), S_OK);
    EXPECT_EQ(RegKeyDeleteSubKey(&key, L"dst"), E_NOTFOUND);
    WCHAR* name = nullptr;
    // With no sub-keys left, index 0 fails with E_FILE_NOT_FOUND rather than E_NO_MORE_ITEMS.
    EXPECT_EQ(RegKeyEnumSubKey(&key, 0, &name), E_FILE_NOT_FOUND);
    RegKeyClose(&key);
}

// An unparsable hive is kept aside, never emptied in place.
TEST_F(Registry, UnreadableHiveIsMovedAsideNotEmptied) {
    for (const std::string& content :
         {std::string("<registry><regkey name='x'>"), std::string("   \n")}) {
        // The reset makes the store read the file afresh. The previous round's .corrupt is
        // removed, so the check sees only this round's copy.
        RegistryResetHives();
        unlink((userHive + ".corrupt").c_str());
        { std::ofstream(userHive) << content; }
        // The write succeeds despite the bad file, and the old bytes end up unchanged in userHive
        // + ".corrupt".
        ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"v", 3), S_OK);
        EXPECT_EQ(ReadFile(userHive + ".corrupt"), content);
        DWORD v = 0;
        // A second reset makes the read come from disk, showing that the write started a new hive.
        RegistryResetHives();
        EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"K", L"v", &v), S_OK);
        EXPECT_EQ(v, 3u);
    }
}

// Saves go through a file beside the hive that is renamed over it: nothing
// else is left in the directory, and the lock lives in a file of its own.
TEST_F(Registry, SaveLeavesOnlyTheHiveAndItsLockFile) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"v", 1), S_OK);
    // A second write, so one save replaces an existing file.
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"v", 2), S_OK);
    // ls -A lists dot files and sorts the names, so exactly these two lines are expected.
    auto listing = vyntest::RunProgram({"ls", "-A", home + "/.tolva"});
    EXPECT_EQ(listing.output, "tolva.registry\ntolva.registry.lock\n");
}

// A change made by another process between our open and our write survives,
// also within the same second.
TEST_F(Registry, ChangeIsAppliedToTheCurrentFile) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"mine", 0), S_OK);
    RegKeyHandle key = 0;
    // The handle is opened before the child changes the file.
    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"K", kRegReadWrite), S_OK);
    pid_t child = fork();
    if (child == 0) {
        // The child inherits the parent's loaded hive. The reset makes it read the file itself
        // before writing "theirs".
        RegistryResetHives();
        _exit(RegWriteDword(kRegRootUserProduct, L"K", L"theirs", 9) == S_OK ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    // Written through the handle opened before the child's change. Saving the parent's older
    // document would drop "theirs".
    ASSERT_EQ(RegValueSetDword(&key, L"mine", 1), S_OK);
    RegKeyClose(&key);
    DWORD v = 0;
    // The reset makes the check read the file.
    RegistryResetHives();
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"K", L"theirs", &v), S_OK);
    EXPECT_EQ(v, 9u);
}

// Opening an existing key for writing changes nothing, so the file is not
// rewritten; but a create writes the document out whenever the file lacks
// it: the file was removed, or a save failed (its folder was away for a while,
// and came back with the old file unchanged).
TEST_F(Registry, KeyCreateRewritesTheFileOnlyWhenItLacksTheDocument) {
    // The hive's inode, or 0 if the file is missing. Since saves rename a new file over the hive,
    // an unchanged inode means no save happened.
    auto inode = [&] {
        struct stat st = {};
        return stat(userHive.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"v", 1), S_OK);
    const ino_t written = inode();
    ASSERT_NE(written, ino_t(0));
    RegKeyHandle key = 0;
    ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"K", kRegReadWrite), S_OK);
    // Creating a key that already exists, with the document already on disk, must not save.
    ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"K", kRegReadWrite), S_OK);
    EXPECT_EQ(inode(), written) << "an unchanged hive was rewritten";

    const std::string folder = home + "/.tolva", aside = home + "/.tolva-aside";
    // Removing the file leaves v=1 in memory, and the create writes it out again. In the failed
    // save, v=2 is set in memory while the file keeps 1, and the create then writes 2.
    struct Case {
        const char* what;
        bool failedSave;
        DWORD expected;
    } cases[] = {{"the file removed", false, 1}, {"a save that failed", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"K", kRegReadWrite), S_OK);
        if (c.failedSave) {
            // Moving the folder away makes the save fail. Moving it back restores the old file
            // with v=1.
            ASSERT_EQ(rename(folder.c_str(), aside.c_str()), 0);
            EXPECT_NE(RegValueSetDword(&key, L"v", 2), S_OK);
            ASSERT_EQ(rename(aside.c_str(), folder.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(userHive.c_str()), 0);
        }
        ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"K", kRegReadWrite), S_OK);
        RegKeyClose(&key);
        // The create must not add K a second time when it writes the document out, which the
        // Python script checks for every parent.
        ASSERT_TRUE(Exists(userHive));
        // No key appears twice under one parent.
        EXPECT_EQ(Python("import xml.etree.ElementTree as E\n"
                         "for e in E.parse('" +
                         userHive +
                         "').iter():\n"
                         "  n=[k.get('name') for k in e.findall('regkey')]\n"
                         "  assert len(n)==len(set(n)),n\n"
                         "print('ok')\n"),
                  "ok\n");
        DWORD v = 0;
        // The reset makes the read come from disk.
        RegistryResetHives();
        EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"K", L"v", &v), S_OK);
        EXPECT_EQ(v, c.expected);
    }
}

// Four processes each raise their own value 200 times by reading and then writing it. A save made
// from an older document would drop another process's increments and leave a count below 200.
TEST_F(Registry, ConcurrentProcessesLoseNoUpdate) {
    RegKeyHandle made = 0;
    ASSERT_EQ(RegKeyCreate(&made, kRegRootUserProduct, L"C", kRegReadWrite), S_OK);
    RegKeyClose(&made);
    constexpr int kProcesses = 4, kRounds = 200;
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        children[p] = fork();
        if (children[p] == 0) {
            // Each child drops the hive state inherited from the parent.
            RegistryResetHives();
            std::wstring name = L"n" + std::to_wstring(p);
            for (int i = 0; i < kRounds; ++i) {
                DWORD v = 0;
                HRESULT hr = RegReadDword(kRegRootUserProduct, L"C", name.c_str(), &v);
                // In the first round the value does not exist yet and counts as 0.
                if (hr == E_FILE_NOT_FOUND)
                    v = 0;
                else if (FAILED(hr))
                    _exit(2);
                if (RegWriteDword(kRegRootUserProduct, L"C", name.c_str(), v + 1) != S_OK)
                    _exit(3);
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // After every child has exited, the parent reads from disk.
    RegistryResetHives();
    for (int p = 0; p < kProcesses; ++p) {
        DWORD v = 0;
        std::wstring name = L"n" + std::to_wstring(p);
        EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"C", name.c_str(), &v), S_OK);
        EXPECT_EQ(v, static_cast<DWORD>(kRounds)) << p;
    }
}

// Whether the kernel lists the process as waiting for a flock (a "->" line of
// /proc/locks with its pid).
bool WaitsForAFlock(pid_t pid) {
    // In /proc/locks the second field of a waiting lock is "->". Then come the lock type, advisory
    // or mandatory, the mode and the pid. Lines for held locks fail the arrow check.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, mode;
        long who = 0;
        if (fields >> number >> arrow >> kind >> advisory >> mode >> who && arrow == "->" &&
            kind == "FLOCK" && who == pid)
            return true;
    }
    return false;
}

// A writer waits while the flock(1) program holds the hive's lock, and writes
// once it lets go. The holder keeps the lock until it is told, and the
// writer is seen waiting in the kernel's list of locks, so a loaded machine
// changes nothing.
TEST_F(Registry, WriterWaitsForTheFlockProgram) {
    if (!vyntest::HaveProgram("flock"))
        GTEST_SKIP() << "flock (util-linux) is not installed";
    // The hive, and with it the lock file, exist before flock opens the lock path.
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"v", 1), S_OK);
    vyntest::BackgroundProcess holder;
    // flock takes an exclusive lock on the lock file, prints "locked", and blocks in read until a
    // line arrives.
    ASSERT_TRUE(holder.Start({"flock", userHive + ".lock", "sh", "-c", "echo locked; read x"}));
    std::string line;
    // Waits up to 60 seconds for the holder to report the lock.
    ASSERT_TRUE(holder.ReadLine(&line, 60000));
    ASSERT_EQ(line, "locked");
    pid_t writer = fork();
    if (writer == 0) {
        RegistryResetHives();
        // The child drops its inherited state, then tries to write 2 while the lock is held.
        _exit(RegWriteDword(kRegRootUserProduct, L"K", L"v", 2) == S_OK ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    int status = 0;
    bool waiting = false;
    // Polls until the kernel lists the writer as blocked on the flock, or until the writer has
    // exited. In the second case waitpid has already filled status, and the writer must not be
    // waited for again.
    while (!waiting && waitpid(writer, &status, WNOHANG) == 0) {
        waiting = WaitsForAFlock(writer);
        if (!waiting)
            std::this_thread::yield();
    }
    EXPECT_TRUE(waiting) << "the writer did not wait for the lock";
    DWORD v = 0;
    // While the writer waits, this process still reads 1.
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"K", L"v", &v), S_OK);
    EXPECT_EQ(v, 1u);
    // A line, not the end of its input: the forked writer holds a copy of
    // the pipe's writing end.
    ASSERT_TRUE(holder.WriteLine("go"));
    // The holder exits 0 once it reads the line, which releases the lock.
    EXPECT_EQ(holder.Wait(60000), 0);
    // Only a writer that was seen waiting is still left to reap.
    if (waiting)
        waitpid(writer, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RegReadDword(kRegRootUserProduct, L"K", L"v", &v), S_OK);
    EXPECT_EQ(v, 2u);
}

// The administrator's machine hive stays unchanged for a user who may not write it.
TEST_F(Registry, ReadOnlyMachineHiveRefusesChanges) {
    // Written as the current user, creating the machine hive with v=1.
    ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"Specials", L"v", 1), S_OK);
    std::string before = ReadFile(machineHive);
    // Without root a read-only file mode is enough to deny the write. Root ignores file modes, so
    // a child switches to user and group 65534. The chmods let that user reach and read the hive
    // and its lock file but not write them.
    if (geteuid() != 0) {
        chmod(machineHive.c_str(), 0444);
        EXPECT_EQ(RegWriteDword(kRegRootMachineProduct, L"Specials", L"v", 2), E_DENIED);
    } else {
        chmod(dir.path().c_str(), 0755);
        chmod(etc.c_str(), 0755);
        chmod(machineHive.c_str(), 0644);
        chmod((machineHive + ".lock").c_str(), 0644);
        pid_t child = fork();
        if (child == 0) {
            // The group is set first, since after giving up the user id the process could no
            // longer change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(9);
            RegistryResetHives();
            RegKeyHandle key = 0;
            // Exit codes 1, 2 and 3 show which check failed, and 9 a failed switch of user.
            if (RegKeyOpen(&key, kRegRootMachineProduct, L"Specials", kRegReadWrite) != E_DENIED)
                _exit(1);
            DWORD v = 0;
            if (RegReadDword(kRegRootMachineProduct, L"Specials", L"v", &v) != S_OK || v != 1)
                _exit(2);
            _exit(RegWriteDword(kRegRootMachineProduct, L"Specials", L"v", 2) == E_DENIED ? 0 : 3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // On both paths the hive's bytes stay as they were.
    EXPECT_EQ(ReadFile(machineHive), before);
}

// The public hive lock is the one the store's writers take: the flock program
// sees it held on "<hive>.lock" and free again after the unlock.
TEST_F(Registry, HiveLockResults) {
    RegistryHiveFileLock lock;
    // With no hive file yet, the call returns 1 rather than S_OK and leaves the lock unheld with
    // fd -1.
    EXPECT_EQ(RegistryHiveLock(&lock, kRegHiveCurrentUser, TRUE), 1) << "no hive file yet";
    EXPECT_EQ(lock.locked, 0);
    EXPECT_EQ(lock.fd, -1);
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"K", L"v", 1), S_OK);

    const bool haveFlock = vyntest::HaveProgram("flock");
    // With -n, flock fails at once instead of waiting. An exit of 0 means it took the lock and ran
    // "true".
    auto tryFlock = [&](const char* mode) {
        std::string command = std::string("flock -n ") + mode + " " + userHive + ".lock true";
        return std::system(command.c_str()) == 0;
    };
    struct {
        BOOL exclusive;
        bool otherSharedGets, otherExclusiveGets;
    } cases[] = {{TRUE, false, false}, {FALSE, true, false}};
    for (const auto& c : cases) {
        RegKeyHandle key = 0;
        ASSERT_EQ(RegKeyOpen(&key, kRegRootUserProduct, L"K", kRegRead), S_OK);
        ASSERT_EQ(RegistryHiveLock(&lock, key, c.exclusive), S_OK);
        EXPECT_EQ(lock.locked, 1);
        EXPECT_GE(lock.fd, 0);
        if (haveFlock) {
            EXPECT_EQ(tryFlock("-s"), c.otherSharedGets) << c.exclusive;
            EXPECT_EQ(tryFlock("-x"), c.otherExclusiveGets) << c.exclusive;
        }
        // The unlock resets the lock state, and the lock is free again for an exclusive taker.
        RegistryHiveUnlock(&lock);
        EXPECT_EQ(lock.locked, 0);
        EXPECT_EQ(lock.fd, -1);
        if (haveFlock) {
            EXPECT_TRUE(tryFlock("-x"));
        }
        RegKeyClose(&key);
    }

    // With locking switched off, the call succeeds without taking a lock. It is switched back on
    // for the rest of the test.
    RegistrySetHiveLocking(FALSE);
    EXPECT_EQ(RegistryHiveLock(&lock, kRegHiveCurrentUser, TRUE), S_OK);
    EXPECT_EQ(lock.locked, 0);
    RegistrySetHiveLocking(TRUE);

    // A hive the caller may not write gives no exclusive lock but a shared one.
    auto readOnlyLocks = [&]() {
        RegistryHiveFileLock denied, shared;
        // An exclusive lock must be denied while a shared one is granted. Both are unlocked
        // whatever the results.
        bool ok = RegistryHiveLock(&denied, kRegHiveCurrentUser, TRUE) == E_DENIED &&
                  RegistryHiveLock(&shared, kRegHiveCurrentUser, FALSE) == S_OK && shared.locked;
        RegistryHiveUnlock(&denied);
        RegistryHiveUnlock(&shared);
        return ok;
    };
    // Without root a read-only mode denies writing. As root, a child switches to user and group
    // 65534, and the chmod lets that user reach the root-owned hive in the temporary tree.
    if (geteuid() != 0) {
        chmod(userHive.c_str(), 0444);
        EXPECT_TRUE(readOnlyLocks());
        chmod(userHive.c_str(), 0644);
    } else {
        chmod(dir.path().c_str(), 0755);
        pid_t child = fork();
        if (child == 0)
            _exit(setgid(65534) == 0 && setuid(65534) == 0 && readOnlyLocks() ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // With no user hive path, locking the user hive is refused, and so is a handle of 0.
    RegistrySetHives(g_machine.c_str(), nullptr, g_users.c_str());
    EXPECT_EQ(RegistryHiveLock(&lock, kRegHiveCurrentUser, TRUE), E_INVALIDARG);
    EXPECT_EQ(RegistryHiveLock(&lock, 0, TRUE), E_INVALIDARG);
}

TEST_F(Registry, LoadAndReloadMachineHive) {
    struct {
        HRESULT (*load)();
        const std::string* hive;
    } loads[] = {{RegistryLoadMachineHive, &machineHive},
                 {RegistryLoadUserHive, &userHive},
                 {RegistryReloadMachineHive, &machineHive}};
    // Each load succeeds with no files present and must not create the hive it names.
    for (const auto& l : loads) {
        EXPECT_EQ(l.load(), S_OK);
        EXPECT_FALSE(Exists(*l.hive)) << "loading writes nothing";
    }

    ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"Specials", L"v", 1), S_OK);
    // Loads the hive that now holds v=1.
    ASSERT_EQ(RegistryLoadMachineHive(), S_OK);
    // Rewrite the file in place behind the store's back, keeping its length and
    // modification time: only an explicit reload can see the change.
    Python("import os\n"
           "p='" +
           machineHive +
           "'\n"
           "st=os.stat(p); d=open(p,'rb').read()\n"
           "assert d.count(b'>1<')==1\n"
           "open(p,'r+b').write(d.replace(b'>1<',b'>2<'))\n"
           "os.utime(p,ns=(st.st_atime_ns,st.st_mtime_ns))\n");
    // The file now holds 2, but the store still answers 1.
    DWORD v = 0;
    EXPECT_EQ(RegReadDword(kRegRootMachineProduct, L"Specials", L"v", &v), S_OK);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(RegistryReloadMachineHive(), S_OK);
    EXPECT_EQ(RegReadDword(kRegRootMachineProduct, L"Specials", L"v", &v), S_OK);
    EXPECT_EQ(v, 2u);

    // A file that does not parse fails the reload and is left as it is.
    { std::ofstream(machineHive, std::ios::trunc) << "<registry><regkey"; }
    // The failed reload must leave the bad file in place rather than move it aside.
    EXPECT_TRUE(FAILED(RegistryReloadMachineHive()));
    EXPECT_EQ(ReadFile(machineHive), "<registry><regkey");
}

// The generation of a hive stays while nothing changes what it answers and
// moves on, to a number never seen before, with each thing that may: a write
// through the store, another writer's rewrite of the file, new hive paths, a
// new product key, a reset. A change of another hive leaves it alone.
TEST_F(Registry, HiveGenerationMovesWithEveryChange) {
    // Every generation seen so far. "moved" reads the machine generation twice, requires both
    // reads to agree, and reports whether the number is new.
    std::set<uint64_t> seen;
    uint64_t last = 0;
    auto moved = [&](const char* what) {
        SCOPED_TRACE(what);
        uint64_t now = 0;
        EXPECT_EQ(RegistryHiveGeneration(kRegHiveMachine, &now), S_OK);
        uint64_t again = 0;
        EXPECT_EQ(RegistryHiveGeneration(kRegHiveMachine, &again), S_OK);
        EXPECT_EQ(now, again) << "nothing changed in between";
        const bool isNew = seen.insert(now).second;
        last = now;
        return isNew;
    };
    EXPECT_TRUE(moved("first look"));
    ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"Specials", L"v", 1), S_OK);
    EXPECT_TRUE(moved("a write through the store"));
    const uint64_t before = last;
    // A write to the user hive must leave the machine generation where it was.
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"Specials", L"v", 1), S_OK);
    EXPECT_FALSE(moved("a write to the user hive"));
    EXPECT_EQ(last, before);
    // Writes a new file and renames it over the hive. Unlike the in-place rewrite in
    // LoadAndReloadMachineHive, this must be noticed without a reload, as the read of 7 shows.
    Python("p='" + machineHive +
           "'\n"
           "d=open(p,'rb').read()\n"
           "assert d.count(b'>1<')==1\n"
           "open(p+'.new','wb').write(d.replace(b'>1<',b'>7<'))\n"
           "import os; os.rename(p+'.new',p)\n");
    EXPECT_TRUE(moved("another writer's new file"));
    DWORD v = 0;
    EXPECT_EQ(RegReadDword(kRegRootMachineProduct, L"Specials", L"v", &v), S_OK);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(RegistrySetProductKey(L"vyn_other"), S_OK);
    EXPECT_TRUE(moved("a new product key"));
    // Setting the same paths again still counts as new paths.
    ASSERT_EQ(RegistrySetHives(g_machine.c_str(), g_user.c_str(), g_users.c_str()), S_OK);
    EXPECT_TRUE(moved("new hive paths"));
    RegistryResetHives();
    EXPECT_TRUE(moved("a reset"));
    uint64_t generation = 0;
    // 0 is not a hive, and the output pointer may not be null.
    EXPECT_EQ(RegistryHiveGeneration(0, &generation), E_INVALIDARG);
    EXPECT_EQ(RegistryHiveGeneration(kRegHiveMachine, nullptr), E_INVALIDARG);
}

TEST_F(Registry, OpenAndReadLeavesTheKeyOpenForReading) {
    ASSERT_EQ(RegWriteDword(kRegRootUserProduct, L"R", L"d", 42), S_OK);
    ASSERT_EQ(RegWriteString(kRegRootUserProduct, L"R", L"s", L"text"), S_OK);
    const uint8_t bytes[] = {9, 8, 7};
    ASSERT_EQ(RegWriteBinary(kRegRootUserProduct, L"R", L"b", bytes, sizeof bytes), S_OK);
    ASSERT_EQ(
        RegWriteString(kRegRootUserProduct, L"R", L"g", L"{12345678-9ABC-DEF0-0102-0304050607AB}"),
        S_OK);

    RegKeyHandle key = 0;
    DWORD d = 0;
    EXPECT_EQ(RegKeyOpenGetDword(&key, kRegRootUserProduct, L"missing", L"d", &d),
              E_FILE_NOT_FOUND);
    // When the open fails, the handle stays 0.
    EXPECT_EQ(key, 0u);
    ASSERT_EQ(RegKeyOpenGetDword(&key, kRegRootUserProduct, L"R", L"d", &d), S_OK);
    EXPECT_EQ(d, 42u);
    EXPECT_GT(key, 1024u) << "the handle keeps the key";
    // Open-and-read opens the key for reading only.
    EXPECT_EQ(RegValueSetDword(&key, L"d", 1), E_DENIED) << "opened for reading only";

    WCHAR* text = nullptr;
    DWORD type = 0;
    // The later open-and-read calls reuse the same handle variable.
    ASSERT_EQ(RegKeyOpenGetString(&key, kRegRootUserProduct, L"R", L"s", &text, &type), S_OK);
    EXPECT_STREQ(text, L"text");
    EXPECT_EQ(type, kRegTypeString);
    free(text);

    void* data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(RegKeyOpenGetBinary(&key, kRegRootUserProduct, L"R", L"b", &type, &data, &size),
              S_OK);
    EXPECT_EQ(type, kRegTypeBinary);
    ASSERT_EQ(size, sizeof bytes);
    EXPECT_EQ(memcmp(data, bytes, size), 0);
    free(data);

    uint8_t small[2];
    size = sizeof small;
    // A 2-byte buffer is too small for the 3-byte value. The status is E_MORE_DATA and the size is
    // set to the 3 bytes needed.
    EXPECT_EQ(RegKeyOpenRead(&key, kRegRootUserProduct, L"R", L"b", small, &size), E_MORE_DATA);
    EXPECT_EQ(size, sizeof bytes);

    GUID guid = {};
    const GUID expected = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 0xab}};
    ASSERT_EQ(RegKeyOpenGetGuid(&key, kRegRootUserProduct, L"R", L"g", &guid), S_OK);
    EXPECT_EQ(memcmp(&guid, &expected, sizeof guid), 0);
    // A string that is not a GUID gives CO_E_CLASSSTRING.
    EXPECT_EQ(RegKeyOpenGetGuid(&key, kRegRootUserProduct, L"R", L"s", &guid), CO_E_CLASSSTRING);
    RegKeyClose(&key);
}

TEST(RegistryMultiString, AppendSizeAndIndex) {
    WCHAR* list = nullptr;
    for (const WCHAR* item : {L"a", L"bc", L"\u00e9\U0001F600"}) {
        WCHAR* longer = nullptr;
        // Append builds a new list and leaves the old one, which the loop frees.
        ASSERT_EQ(MultiStringAppend(item, list, &longer), S_OK);
        free(list);
        list = longer;
    }
    WCHAR* unchanged = nullptr;
    // An empty item would look like the end of the list, so it is refused.
    EXPECT_EQ(MultiStringAppend(L"", list, &unchanged), E_INVALIDARG) << "would end the list";
    // The same layout as Python's UTF-32 encoding of the NUL-separated strings.
    size_t size = 0;
    ASSERT_EQ(MultiStringByteSize(list, &size), S_OK);
    // Nine WCHARs: "a" and its NUL make 2, "bc" and its NUL make 3, the two characters and their
    // NUL make 3, and the closing NUL makes 1. The emoji takes one WCHAR, and the match with
    // UTF-32 shows WCHAR is four bytes here.
    ASSERT_EQ(size, 9 * sizeof(WCHAR));
    std::string hex;
    // Prints the bytes in memory order. The match with Python's little-endian UTF-32 also relies
    // on a little-endian machine.
    for (size_t i = 0; i < size; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", reinterpret_cast<const uint8_t*>(list)[i]);
        hex += b;
    }
    auto python =
        vyntest::RunProgram({vyntest::kPython, "-c",
                             "print('a\\0bc\\0\\xe9\\U0001F600\\0\\0'.encode('utf-32-le').hex())"});
    EXPECT_EQ(hex + "\n", python.output);

    struct {
        DWORD index;
        HRESULT hr;
        const WCHAR* item;
    } cases[] = {{0, S_OK, L"a"},
                 {1, S_OK, L"bc"},
                 {2, S_OK, L"\u00e9\U0001F600"},
                 {3, E_FILE_NOT_FOUND, nullptr},
                 {100, E_FILE_NOT_FOUND, nullptr}};
    for (const auto& c : cases) {
        // The item starts as "x", so the failing rows prove that it is set to null.
        const WCHAR* item = L"x";
        EXPECT_EQ(MultiStringGetAt(c.index, list, &item), c.hr) << c.index;
        if (c.item) {
            EXPECT_STREQ(item, c.item) << c.index;
        } else {
            EXPECT_EQ(item, nullptr) << c.index;
        }
    }
    free(list);

    const WCHAR* item = L"x";
    // A null list succeeds with a null item, while the empty list has no item 0.
    EXPECT_EQ(MultiStringGetAt(0, nullptr, &item), S_OK);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(MultiStringGetAt(0, L"", &item), E_FILE_NOT_FOUND);
    // The empty list is only its closing NUL, one WCHAR. A null list has size 0.
    ASSERT_EQ(MultiStringByteSize(L"", &size), S_OK);
    EXPECT_EQ(size, sizeof(WCHAR));
    ASSERT_EQ(MultiStringByteSize(nullptr, &size), S_OK);
    EXPECT_EQ(size, 0u);
}

} // namespace
