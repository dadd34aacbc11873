// Files changed through the compound-file programming interface, read back by
// readers we did not write: Python's olefile and libgsf's "gsf list" / "gsf
// cat", after creating, renaming, destroying and compacting, with both sector
// sizes. Compaction must keep every stream's bytes, make the file smaller and
// leave the handles opened before it working.
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cfapi.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace cftest;

namespace {

// UTF-8 path -> contents; storages map to "<storage>".
using Tree = std::map<std::string, std::string>;

// Builds compound files through the CF API and has outside readers list them back, comparing what
// they see with a Tree that the test edits in step with each change. Put creates and fills a
// stream in one call. Check hands a path and the expected Tree to CheckWithOlefile, which runs
// kOlefileScript, and to CheckWithGsf when the gsf program is installed. The script prints one
// tab-separated line per element: ISSUE with a parsing complaint, S with a stream's path and hex
// contents, or D with a storage's path. Both tests run once for the default sector size and once
// for eCFBigSectors.
const char* kOlefileScript = R"(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
for kind, message in ole.parsing_issues:
    print("ISSUE\t%s" % message)
for entry in ole.listdir(streams=True, storages=True):
    name = "/".join(entry)
    if ole.get_type(entry) == olefile.STGTY_STREAM:
        print("S\t%s\t%s" % (name, ole.openstream(entry).read().hex()))
    else:
        print("D\t%s" % name)
)";

// Writes each byte as two lowercase hex digits, high nibble first, the same form bytes.hex()
// prints in the script, so contents compare as plain strings. For example, byte 0xA5 gives "a5",
// and an empty string gives an empty one.
std::string Hexed(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Builds the listing olefile sees and compares it with expected, after hexing the expected stream
// contents. An empty stream prints as "S\tname\t", which getline splits into two fields only, so
// the f.size() > 2 test gives it empty contents and it matches Hexed(""). ISSUE lines are counted
// as failures, but the listing is still compared.
void CheckWithOlefile(const std::string& path, const Tree& expected) {
    vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", kOlefileScript, path});
    ASSERT_EQ(r.exitCode, 0) << "olefile could not read " << path;
    Tree got;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        ASSERT_GE(f.size(), 2u) << line;
        if (f[0] == "ISSUE")
            ADD_FAILURE() << "olefile reports: " << f[1];
        else
            got[f[1]] = f[0] == "D" ? "<storage>" : (f.size() > 2 ? f[2] : "");
    }
    Tree want;
    for (const auto& [name, data] : expected)
        want[name] = data == "<storage>" ? data : Hexed(data);
    EXPECT_TRUE(got == want) << "olefile's listing differs for " << path;
}

// Checks the same tree through gsf with two calls. gsf list gives each element's kind and, for
// streams, its size. A single gsf cat over all stream names gives their contents back to back.
// Both the cat arguments and the expected string are built in the map's key order, so the
// concatenated pieces line up.
void CheckWithGsf(const std::string& path, const Tree& expected) {
    vyntest::ProcessResult list = vyntest::RunProgram({"gsf", "list", path});
    ASSERT_EQ(list.exitCode, 0);
    // "f|d  [<date> <time>]  <size> <path>" (no name here holds a space).
    std::map<std::string, std::string> listed;
    std::istringstream in(list.output);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 3 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ')
            continue;
        // Splitting after the kind letter leaves the size and the path as the last two words,
        // whether or not a date and time come before them. For example, "f  64 docs/s64" gives w =
        // {"64", "docs/s64"}.
        std::istringstream words(line.substr(1));
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        ASSERT_GE(w.size(), 2u) << line;
        if (w.back() == "*root*")
            continue;
        listed[w.back()] = line[0] == 'd' ? "<storage>" : w[w.size() - 2];
    }
    std::map<std::string, std::string> want;
    std::vector<std::string> cat = {"gsf", "cat", path};
    std::string all;
    for (const auto& [name, data] : expected) {
        // Streams become their byte count as decimal text, to match gsf's size column, and only
        // streams are passed to cat.
        want[name] = data == "<storage>" ? data : std::to_string(data.size());
        if (data != "<storage>") {
            cat.push_back(name);
            all += data;
        }
    }
    EXPECT_TRUE(listed == want) << "gsf's listing differs for " << path;
    vyntest::ProcessResult out = vyntest::RunProgram(cat);
    ASSERT_EQ(out.exitCode, 0);
    EXPECT_TRUE(out.output == all) << "gsf cat differs for " << path;
}

void Check(const std::string& path, const Tree& expected) {
    CheckWithOlefile(path, expected);
    if (vyntest::HaveProgram("gsf"))
        CheckWithGsf(path, expected);
}

// Creates name under parent, writes all of data in one CFStreamWrite call and releases the stream
// whatever the write returned. The result is the create's failure or else the write's status; the
// release's status is not returned.
HRESULT Put(CFStorageHandle* parent, const WCHAR* name, const std::string& data) {
    CFStreamHandle* s = nullptr;
    HRESULT hr = CFCreateStream(parent, name, 0, &s);
    if (FAILED(hr))
        return hr;
    uint32_t n = 0;
    hr = CFStreamWrite(s, data.data(), static_cast<uint32_t>(data.size()), &n);
    CFReleaseStream(s);
    return hr;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// olefile reads the root's class id after compactions, whichever way it was
// set: without the header flag, with it, and without it after a storage's
// class id went into the header.
TEST(CFApiInterop, TheRootClassIdSurvivesCompactionAsOlefileReadsIt) {
    const CLSID a = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
    const CLSID b = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // This is the text the script must print for a, and it is the only accepted result: b must not
    // come out as the root's class id in any case.
    const char* kA = "11223344-5566-7788-99AA-BBCCDDEEF001";
    const char* kScript = "import sys, olefile\n"
                          "ole = olefile.OleFileIO(sys.argv[1])\n"
                          "print(ole.root.clsid)\n";
    // alsoInHeader becomes CFSetClass's third argument for the root. storageFirst first sets b on
    // the storage sub with that argument at 1, putting b into the header before the root gets a.
    const struct {
        const char* name;
        uint32_t alsoInHeader;
        bool storageFirst;
    } cases[] = {
        {"without the header flag", 0, false},
        {"with the header flag", 1, false},
        {"without the flag after a storage's went into the header", 0, true},
    };
    for (uint32_t sectors : {0u, static_cast<uint32_t>(eCFBigSectors)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sectors ? ", 4096-byte sectors" : ""));
            cftest::CheckedTempDir dir;
            const std::string path = dir.file("c.cf");
            CFStorageHandle* root = nullptr;
            ASSERT_EQ(CFCreateFile(Wide(path).c_str(), sectors | eCFCreateNew, &root), S_OK);
            CFStorageHandle* sub = nullptr;
            ASSERT_EQ(CFCreateStorage(root, L"sub", 0, &sub), S_OK);
            ASSERT_EQ(CFReleaseStorage(sub), S_OK);
            // "gone" is destroyed before the compaction, so its 300000 bytes give the compaction
            // space to reclaim and the size check below something to show.
            ASSERT_EQ(Put(root, L"gone", Pattern(300000, 1)), S_OK);
            ASSERT_EQ(Put(root, L"kept", Pattern(5000, 2)), S_OK);
            ASSERT_EQ(CFReleaseStorage(root), S_OK);
            // Reopened without automatic compaction: the one below is the
            // explicit call.
            ASSERT_EQ(CFOpenFile(Wide(path).c_str(), eCFNoCompaction, &root), S_OK);
            if (c.storageFirst) {
                ASSERT_EQ(CFOpenStorage(root, L"sub", 0, &sub), S_OK);
                ASSERT_EQ(CFSetClass(sub, &b, 1), S_OK);
                ASSERT_EQ(CFReleaseStorage(sub), S_OK);
            }
            // The root's class id is set last in every case, so after the compaction olefile must
            // read a, whatever the header holds.
            ASSERT_EQ(CFSetClass(root, &a, c.alsoInHeader), S_OK);
            ASSERT_EQ(CFDestroyElement(root, L"gone"), S_OK);
            const uint64_t before = FileSize(path);
            ASSERT_EQ(CFCompact(root, 0), S_OK);
            EXPECT_LT(FileSize(path), before);
            ASSERT_EQ(CFReleaseStorage(root), S_OK);
            vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", kScript, path});
            ASSERT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(r.output, std::string(kA) + "\n");
        }
    }
}

TEST(CFApiInterop, CreateRenameDestroyAndCompactReadBackElsewhere) {
    if (!vyntest::HaveProgram("gsf"))
        std::cerr << "gsf (Debian package libgsf-bin) is missing: olefile only\n";
    for (uint32_t sectors : {0u, static_cast<uint32_t>(eCFBigSectors)}) {
        SCOPED_TRACE(sectors);
        cftest::CheckedTempDir dir;
        const std::string path = dir.file("x.cf");
        const std::wstring wpath = Wide(path);
        Tree tree;
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(wpath.c_str(), sectors | eCFCreateNew, &root), S_OK);
        CFStorageHandle* docs = nullptr;
        CFStorageHandle* old = nullptr;
        ASSERT_EQ(CFCreateStorage(root, L"docs", 0, &docs), S_OK);
        ASSERT_EQ(CFCreateStorage(docs, L"old", 0, &old), S_OK);
        tree["docs"] = tree["docs/old"] = "<storage>";
        int seed = 0;
        // The sizes straddle boundaries. 0 is an empty stream; 4095 and 4097 sit on either side of
        // 4096, the mini-stream cutoff reported for 512-byte sectors; 300000 spans many sectors.
        // The copy under docs is three bytes longer and each stream gets its own seed, so no two
        // streams hold the same bytes.
        for (size_t size : {0, 10, 64, 700, 4095, 4097, 20000, 300000}) {
            std::string name = "s" + std::to_string(size);
            tree[name] = Pattern(size, ++seed);
            ASSERT_EQ(Put(root, Wide(name).c_str(), tree[name]), S_OK);
            tree["docs/" + name] = Pattern(size + 3, ++seed);
            ASSERT_EQ(Put(docs, Wide(name).c_str(), tree["docs/" + name]), S_OK);
        }
        tree["docs/old/\xC3\xA9t\xC3\xA9"] = Pattern(90000, ++seed); // "été"
        ASSERT_EQ(Put(old, L"\u00E9t\u00E9", tree["docs/old/\xC3\xA9t\xC3\xA9"]), S_OK);
        ASSERT_EQ(CFReleaseStorage(old), S_OK);
        ASSERT_EQ(CFReleaseStorage(docs), S_OK);
        ASSERT_EQ(CFReleaseStorage(root), S_OK);
        Check(path, tree);

        // The file is reopened with eCFNoCompaction, so the destroys below cannot shrink it on
        // their own, and the size drop is measured across the explicit CFCompact.
        ASSERT_EQ(CFOpenFile(wpath.c_str(), eCFNoCompaction, &root), S_OK);
        ASSERT_EQ(CFRenameElement(root, L"s700", L"renamed"), S_OK);
        tree["renamed"] = tree["s700"];
        tree.erase("s700");
        ASSERT_EQ(CFOpenStorage(root, L"docs", 0, &docs), S_OK);
        ASSERT_EQ(CFRenameElement(docs, L"old", L"archive"), S_OK);
        Tree renamed;
        for (const auto& [name, data] : tree) {
            // rfind with position 0 is a starts-with test. substr(8) keeps whatever follows
            // "docs/old", so "docs/old" becomes "docs/archive" and the stream under it moves along
            // with it.
            std::string n = name.rfind("docs/old", 0) == 0 ? "docs/archive" + name.substr(8) : name;
            renamed[n] = data;
        }
        tree = renamed;
        // root and docs are still open here, so the renames must already be in the file for the
        // outside readers to see them.
        Check(path, tree);

        ASSERT_EQ(CFDestroyElement(root, L"s300000"), S_OK);
        ASSERT_EQ(CFDestroyElement(docs, L"archive"), S_OK);
        ASSERT_EQ(CFDestroyElement(docs, L"s20000"), S_OK);
        for (const char* gone :
             {"s300000", "docs/archive", "docs/archive/\xC3\xA9t\xC3\xA9", "docs/s20000"})
            tree.erase(gone);
        Check(path, tree);

        // One write over the holes the destroys left: the stream's sectors
        // come in runs broken by what lies between the holes.
        tree["refill"] = Pattern(150000, ++seed);
        ASSERT_EQ(Put(root, L"refill", tree["refill"]), S_OK);
        Check(path, tree);

        // Compaction with handles open: a stream part read, an enumerator
        // part way, the storage that holds them.
        CFStreamHandle* s = nullptr;
        // docs/s300000 is 300003 bytes long. The handle is left 1000 bytes in, so the read after
        // the compaction must continue from that same position.
        ASSERT_EQ(CFOpenStream(docs, L"s300000", 0, &s), S_OK);
        ASSERT_EQ(CFStreamSeek(s, 1000, 0, nullptr), S_OK);
        CFElementStat stat;
        CFEnumHandle* e = nullptr;
        ASSERT_EQ(CFEnumStart(docs, &stat, &e), S_OK);
        const std::string first = Narrow(stat.name);
        const uint64_t before = FileSize(path);
        ASSERT_EQ(CFCompact(root, 0), S_OK);
        EXPECT_LT(FileSize(path), before);
        Check(path, tree);

        // These are exactly the bytes left after position 1000: 300003 - 1000 = 299003.
        std::string rest(300003 - 1000, '\0');
        uint32_t got = 0;
        ASSERT_EQ(CFStreamRead(s, &rest[0], static_cast<uint32_t>(rest.size()), &got), S_OK);
        EXPECT_TRUE(rest == tree["docs/s300000"].substr(1000));
        // After the read the position is at the end, so this byte is appended, and the Tree gains
        // it for the final check.
        ASSERT_EQ(CFStreamWrite(s, "!", 1, nullptr), S_OK);
        tree["docs/s300000"] += "!";
        std::vector<std::string> names = {first};
        while (CFEnumNext(e, &stat) == S_OK)
            names.push_back(Narrow(stat.name));
        EXPECT_EQ(names.size(), 7u); // s0 ... s300000 less s20000
        EXPECT_EQ(CFEnumRelease(e), S_OK);
        EXPECT_EQ(CFReleaseStream(s), S_OK);
        EXPECT_EQ(CFReleaseStorage(docs), S_OK);
        EXPECT_EQ(CFReleaseStorage(root), S_OK);
        Check(path, tree);
    }
}

} // namespace
