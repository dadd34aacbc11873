// The compound-file engine against references it did not write: files made by
// libgsf ("gsf createole") read back stream for stream; files of both sector
// sizes, with nested storages, names beyond ASCII and a DIFAT, listed and read
// by Python's olefile and by "gsf list" / "gsf cat"; files of libgsf, of the
// npm package cfb and rewritten in place by olefile, changed by the engine and
// read back by olefile and libgsf; and the fixed lower-case mapping of sibling
// names against the Unicode Character Database and glibc.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/cfapi.h"
#include "storage/internal/cfengine.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace cftest;

namespace {

struct RootCloser {
    CFStorageHandle* root = nullptr;
    ~RootCloser() { CFStorageHandleFree(root); }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator))
        fields.push_back(field);
    return fields;
}

// Sizes around the unit boundaries of both kinds of storage and the cutoff.
const size_t kSizes[] = {0, 1, 63, 64, 65, 100, 511, 512, 513, 4095, 4096, 4097, 5000, 70000};

// ---- libgsf writes, the engine reads ----

TEST(CFInterop, ReadsFilesMadeByLibgsf) {
    if (!vyntest::HaveProgram("gsf"))
        GTEST_SKIP() << "gsf (Debian package libgsf-bin) is not installed";
    cftest::CheckedTempDir dir;
    std::map<std::string, std::string> expected;
    std::vector<std::string> arguments = {"gsf", "createole", dir.file("made.ole")};
    dir.foreign(dir.file("made.ole"));
    int seed = 0;
    for (size_t size : kSizes) {
        std::string name = "s" + std::to_string(size);
        expected[name] = Pattern(size, ++seed);
        arguments.push_back(dir.write(name, expected[name]));
    }
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("folder/inner").c_str(), 0700), 0);
    expected["folder"] = "<storage>";
    expected["folder/inner"] = "<storage>";
    expected["folder/b"] = Pattern(3000, ++seed);
    expected["folder/inner/deep"] = Pattern(9000, ++seed);
    expected["folder/\xC3\xA9t\xC3\xA9"] = Pattern(10, ++seed); // "été"
    for (const char* name : {"folder/b", "folder/inner/deep", "folder/\xC3\xA9t\xC3\xA9"})
        dir.write(name, expected[name]);
    arguments.push_back(dir.file("folder"));
    ASSERT_EQ(vyntest::RunProgram(arguments).exitCode, 0);

    RootCloser r;
    ASSERT_EQ(Open(dir.file("made.ole"), eCFReadOnly, &r.root), S_OK);
    EXPECT_EQ(r.root->file->sectorSize, 512u);
    std::map<std::string, std::string> got;
    ASSERT_EQ(ListAll(r.root, "", &got), S_OK);
    ASSERT_EQ(got.size(), expected.size());
    for (auto& [path, data] : expected) {
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_TRUE(got[path] == data) << path;
    }
}

// ---- The engine writes, olefile and gsf read ----

struct Made {
    std::map<std::string, std::string> streams; // UTF-8 path -> data
    std::set<std::string> storages;
};

void Fill(CFStorageHandle* root, Made* made, bool withDifat) {
    int seed = 100;
    for (size_t size : kSizes) {
        std::string name = "s" + std::to_string(size);
        made->streams[name] = Pattern(size, ++seed);
        ASSERT_EQ(WriteStream(root, Wide(name), made->streams[name]), S_OK);
    }
    CFStorageHandle* folder = nullptr;
    ASSERT_EQ(CFCreateStorageEntry(root, L"Folder \u00E9\u4E2D", 0, &folder), S_OK);
    made->storages.insert("Folder \xC3\xA9\xE4\xB8\xAD");
    CFStorageHandle* inner = nullptr;
    ASSERT_EQ(CFCreateStorageEntry(folder, L"inner", 0, &inner), S_OK);
    made->storages.insert("Folder \xC3\xA9\xE4\xB8\xAD/inner");
    const std::string prefix = "Folder \xC3\xA9\xE4\xB8\xAD/";
    made->streams[prefix + "a"] = Pattern(300, ++seed);
    ASSERT_EQ(WriteStream(folder, L"a", made->streams[prefix + "a"]), S_OK);
    made->streams[prefix + "inner/a name of exactly 31 characters"] = Pattern(6000, ++seed);
    ASSERT_EQ(WriteStream(inner, L"a name of exactly 31 characters",
                          made->streams[prefix + "inner/a name of exactly 31 characters"]),
              S_OK);
    // Many siblings, so that the tree has depth and red and black nodes.
    for (int i = 0; i < 40; ++i) {
        std::string name = "n" + std::to_string(i * 7919 % 1000);
        made->streams[prefix + name] = Pattern(i * 37, ++seed);
        ASSERT_EQ(WriteStream(folder, Wide(name), made->streams[prefix + name]), S_OK);
    }
    if (withDifat) {
        // More than 109 FAT sectors of 512 bytes: about 7 MB.
        made->streams["big"] = Pattern(110 * 128 * 512 + 12345, ++seed);
        ASSERT_EQ(WriteStream(root, L"big", made->streams["big"]), S_OK);
    }
}

std::string Make(const vyntest::TempDir& dir, uint32_t flags, bool withDifat, Made* made) {
    std::string path = dir.file(flags ? "v4.cf" : "v3.cf");
    RootCloser r;
    EXPECT_EQ(Create(path, flags, &r.root), S_OK);
    Fill(r.root, made, withDifat);
    return path;
}

const char* kOlefileScript = R"(
import os, sys, olefile
path, out = sys.argv[1], sys.argv[2]
ole = olefile.OleFileIO(path)
lines = ["SECTOR\t%d" % ole.sectorsize]
lines += ["ISSUE\t%s" % message for kind, message in ole.parsing_issues]
for n, entry in enumerate(ole.listdir(streams=True, storages=True)):
    name = "/".join(entry)
    if ole.get_type(entry) == olefile.STGTY_STREAM:
        with open(os.path.join(out, str(n)), "wb") as f:
            f.write(ole.openstream(entry).read())
        lines.append("S\t%d\t%s" % (n, name))
    else:
        lines.append("D\t%d\t%s" % (n, name))
sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8"))
)";

void CheckWithOlefile(const std::string& path, uint32_t sectorSize, const Made& made) {
    cftest::CheckedTempDir out;
    vyntest::ProcessResult result =
        vyntest::RunProgram({vyntest::kPython, "-c", kOlefileScript, path, out.path()});
    ASSERT_EQ(result.exitCode, 0) << "olefile could not read " << path;
    std::set<std::string> storages;
    size_t streams = 0;
    for (const std::string& line : Lines(result.output)) {
        std::vector<std::string> f = Split(line, '\t');
        ASSERT_GE(f.size(), 2u) << line;
        if (f[0] == "SECTOR") {
            EXPECT_EQ(f[1], std::to_string(sectorSize));
        } else if (f[0] == "ISSUE") {
            ADD_FAILURE() << "olefile reports: " << f[1];
        } else if (f[0] == "D") {
            storages.insert(f[2]);
        } else {
            ASSERT_EQ(f.size(), 3u);
            ++streams;
            auto it = made.streams.find(f[2]);
            ASSERT_NE(it, made.streams.end()) << f[2];
            EXPECT_TRUE(ReadFile(out.file(f[1])) == it->second) << f[2];
        }
    }
    EXPECT_EQ(streams, made.streams.size());
    EXPECT_EQ(storages, made.storages);
}

void CheckWithGsf(const std::string& path, const Made& made) {
    vyntest::ProcessResult list = vyntest::RunProgram({"gsf", "list", path});
    ASSERT_EQ(list.exitCode, 0);
    // "f|d  [<date> <time>]  <size> <path>"; the folder's name holds a space,
    // so the path is everything after the size.
    std::map<std::string, std::string> listed;
    for (const std::string& line : Lines(list.output)) {
        if (line.size() < 3 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ')
            continue;
        std::istringstream in(line.substr(1));
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        size_t sizeAt = words.size() > 2 && words[0].find('-') != std::string::npos &&
                                words[1].find(':') != std::string::npos
                            ? 2
                            : 0;
        ASSERT_GT(words.size(), sizeAt + 1) << line;
        std::string name = words[sizeAt + 1];
        for (size_t i = sizeAt + 2; i < words.size(); ++i)
            name += " " + words[i];
        listed[name] = line[0] == 'f' ? words[sizeAt] : "<storage>";
    }
    for (const std::string& storage : made.storages)
        EXPECT_EQ(listed[storage], "<storage>") << storage;
    // One "gsf cat" for all streams: it writes them one after the other.
    std::vector<std::string> cat = {"gsf", "cat", path};
    std::string all;
    for (auto& [name, data] : made.streams) {
        EXPECT_EQ(listed[name], std::to_string(data.size())) << name;
        cat.push_back(name);
        all += data;
    }
    vyntest::ProcessResult out = vyntest::RunProgram(cat);
    ASSERT_EQ(out.exitCode, 0);
    EXPECT_TRUE(out.output == all);
}

TEST(CFInterop, OlefileReadsTheEnginesFiles) {
    for (uint32_t flags : {0u, uint32_t{eCFBigSectors}}) {
        SCOPED_TRACE(flags);
        cftest::CheckedTempDir dir;
        Made made;
        std::string path = Make(dir, flags, false, &made);
        CheckWithOlefile(path, flags ? 4096 : 512, made);
    }
}

TEST(CFInterop, GsfReadsTheEnginesFiles) {
    if (!vyntest::HaveProgram("gsf"))
        GTEST_SKIP() << "gsf (Debian package libgsf-bin) is not installed";
    for (uint32_t flags : {0u, uint32_t{eCFBigSectors}}) {
        SCOPED_TRACE(flags);
        cftest::CheckedTempDir dir;
        Made made;
        std::string path = Make(dir, flags, false, &made);
        CheckWithGsf(path, made);
    }
}

// 512-byte sectors and more than 109 FAT sectors: the FAT is found through a
// DIFAT sector.
TEST(CFInterop, FileWithADifatSector) {
    cftest::CheckedTempDir dir;
    Made made;
    std::string path = Make(dir, 0, true, &made);
    std::string bytes = ReadFile(path);
    ASSERT_GT(Get32(bytes, 0x2C), 109u);
    ASSERT_EQ(Get32(bytes, 0x48), 1u);
    {
        RootCloser r;
        ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
        std::string big;
        ASSERT_EQ(ReadStream(r.root, L"big", &big), S_OK);
        EXPECT_TRUE(big == made.streams["big"]);
    }
    CheckWithOlefile(path, 512, made);
    if (vyntest::HaveProgram("gsf"))
        CheckWithGsf(path, made);
}

// ---- Streams of exactly the cutoff size from libgsf ----

// A file with libgsf's Python binding (sector size argv[2]) whose streams of
// exactly 4096 bytes lie in regular sectors, as the published layout puts
// them, beside mini streams: byte i of a stream named n is (i * 7 + len(n)) & 255.
const char* kGsfCutoffWriter = R"(
import sys, gi
gi.require_version('Gsf', '1')
from gi.repository import Gsf
ole = Gsf.OutfileMSOle.new_full(Gsf.OutputStdio.new(sys.argv[1]), int(sys.argv[2]), 64)
def put(parent, name, size):
    child = parent.new_child(name, False)
    child.write(bytes((i * 7 + len(name)) & 255 for i in range(size)))
    child.close()
for name, size in [('a63', 63), ('full', 4096), ('mini', 3000), ('other', 4096),
                   ('tail', 700), ('regular', 9000)]:
    put(ole, name, size)
folder = ole.new_child('dir', True)
put(folder, 'inner4096', 4096)
put(folder, 'x', 100)
folder.close()
ole.close()
)";

std::string CutoffData(const std::string& name, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + name.size()) & 255);
    return out;
}

// Files libgsf writes, versions 3 and 4, with streams of exactly 4096 bytes in
// regular sectors: the check finds them sound, the engine reads every stream
// as olefile does, and destroying, renaming and writing beside those streams
// changes no other stream (by the engine, olefile and gsf), leaving a file the
// check and libgsf accept.
TEST(CFInterop, StreamsOfTheCutoffSizeInRegularSectors) {
    for (uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        cftest::CheckedTempDir dir;
        const std::string path = dir.file("cutoff" + std::to_string(sectorSize) + ".ole");
        if (vyntest::RunProgram(
                {vyntest::kPython, "-c", kGsfCutoffWriter, path, std::to_string(sectorSize)})
                .exitCode != 0)
            GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
        dir.foreign(path);
        Made made;
        for (const auto& [name, size] :
             std::vector<std::pair<std::string, size_t>>{{"a63", 63},
                                                         {"full", 4096},
                                                         {"mini", 3000},
                                                         {"other", 4096},
                                                         {"tail", 700},
                                                         {"regular", 9000}})
            made.streams[name] = CutoffData(name, size);
        made.streams["dir/inner4096"] = CutoffData("inner4096", 4096);
        made.streams["dir/x"] = CutoffData("x", 100);
        made.storages.insert("dir");
        EXPECT_EQ(CheckFault(path, 0), "");
        CheckWithOlefile(path, sectorSize, made);
        {
            RootCloser r;
            ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
            std::map<std::string, std::string> got;
            ASSERT_EQ(ListAll(r.root, "", &got), S_OK);
            for (const auto& [name, data] : made.streams)
                EXPECT_TRUE(got[name] == data) << name << " as the engine reads it";
        }
        {
            RootCloser r;
            ASSERT_EQ(Open(path, eCFNoCompaction, &r.root), S_OK);
            EXPECT_EQ(Hex(CFDestroyElement(r.root, L"full")), Hex(S_OK));
            EXPECT_EQ(Hex(CFRenameElement(r.root, L"other", L"moved")), Hex(S_OK));
            made.streams.erase("full");
            made.streams["moved"] = made.streams["other"];
            made.streams.erase("other");
            // New mini streams take the mini sectors given back first.
            for (const char* name : {"n1", "n2", "n3"}) {
                made.streams[name] = Pattern(200, static_cast<uint32_t>(made.streams.size()));
                EXPECT_EQ(WriteStream(r.root, Wide(name), made.streams[name]), S_OK);
            }
            std::map<std::string, std::string> got;
            ASSERT_EQ(ListAll(r.root, "", &got), S_OK);
            for (const auto& [name, data] : made.streams)
                EXPECT_TRUE(got[name] == data) << name << " after the changes";
        }
        EXPECT_EQ(CheckFault(path, 0), "");
        CheckWithOlefile(path, sectorSize, made);
        if (vyntest::HaveProgram("gsf"))
            CheckWithGsf(path, made);
    }
}

// ---- Other writers' files changed by the engine ----

// Streams around the cutoff, with the data of CutoffData, written by libgsf's
// Python binding: argv[1] the file, argv[2] the sector size, then name:size.
const char* kGsfWriter = R"(
import sys, gi
gi.require_version('Gsf', '1')
from gi.repository import Gsf
ole = Gsf.OutfileMSOle.new_full(Gsf.OutputStdio.new(sys.argv[1]), int(sys.argv[2]), 64)
for spec in sys.argv[3:]:
    name, size = spec.split(':')
    child = ole.new_child(name, False)
    child.write(bytes((i * 7 + len(name)) & 255 for i in range(int(size))))
    child.close()
ole.close()
)";

// The same by the npm package cfb (512-byte sectors): argv[1] the file,
// argv[2] "plain" or "fill". The package marks the FAT and mini FAT entries
// behind the end of the file and of the mini stream as ends of chains; "fill"
// adds streams "pad" and "minipad..." of the sizes that fill both tables'
// last sectors exactly, so that no such mark is left. Exit status 3 when the
// package is missing.
const char* kCfbWriter = R"(
let CFB;
try {
    CFB = require(require.resolve('cfb', {paths: ['/usr/lib/node_modules',
                                                  '/usr/local/lib/node_modules']}));
} catch (e) { process.exit(3); }
const [out, mode, ...specs] = process.argv.slice(1);
const data = (name, size) => {
    const b = Buffer.alloc(size);
    for (let i = 0; i < size; ++i) b[i] = (i * 7 + name.length) & 255;
    return b;
};
const build = (pad) => {
    const cfb = CFB.utils.cfb_new();
    for (const spec of specs) {
        const [name, size] = spec.split(':');
        CFB.utils.cfb_add(cfb, '/' + name, data(name, +size));
    }
    if (mode === 'fill') {
        let units = 0;
        for (const f of cfb.FileIndex)
            if (f.content && f.content.length > 0 && f.content.length < 4096)
                units += Math.ceil(f.content.length / 64);
        for (let left = (128 - units % 128) % 128, n = 0; left > 0; ++n) {
            const take = Math.min(left, 63);
            CFB.utils.cfb_add(cfb, '/minipad' + n, data('minipad' + n, take * 64));
            left -= take;
        }
    }
    if (pad > 0) CFB.utils.cfb_add(cfb, '/pad', data('pad', pad));
    return CFB.write(cfb, {type: 'buffer'});
};
let bytes = build(0);
for (let pad = 4608; mode === 'fill' && (bytes.length / 512 - 1) % 128 != 0; pad += 512)
    bytes = build(pad);
require('fs').writeFileSync(out, bytes);
)";

// olefile rewrites a stream in place (the one change it can make): argv[1]
// the file, argv[2] the stream; the new bytes are the old ones reversed.
const char* kOlefileRewrite = R"(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1], write_mode=True)
data = ole.openstream(sys.argv[2]).read()
ole.write_stream(sys.argv[2], data[::-1])
ole.close()
)";

// Larger streams first: no stream of the cutoff size starts where a mini chain
// of 64 units does (ACutoffStreamStartingWhereAMiniChainStarts has that).
const char* const kAroundTheCutoff[] = {"f9000:9000", "c4097:4097", "b4096:4096",
                                        "d4096:4096", "a4095:4095", "e100:100"};

enum class Writer { kGsf512, kGsf4096, kOlefileOverGsf, kCfb };

// Makes the file; false when the writer is not installed.
bool MakeForeign(Writer writer, const std::string& path) {
    std::vector<std::string> args;
    if (writer == Writer::kCfb) {
        if (!vyntest::HaveProgram("node"))
            return false;
        args = {"node", "-e", kCfbWriter, path, "fill"};
    } else {
        args = {vyntest::kPython, "-c", kGsfWriter, path,
                writer == Writer::kGsf4096 ? "4096" : "512"};
    }
    args.insert(args.end(), std::begin(kAroundTheCutoff), std::end(kAroundTheCutoff));
    if (vyntest::RunProgram(args).exitCode != 0)
        return false;
    if (writer == Writer::kOlefileOverGsf)
        return vyntest::RunProgram({vyntest::kPython, "-c", kOlefileRewrite, path, "b4096"})
                   .exitCode == 0;
    return true;
}

// Every stream as the engine reads it, which must be what olefile reads.
Made ReadForeign(const std::string& path, uint32_t sectorSize) {
    Made made;
    RootCloser r;
    EXPECT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
    if (r.root != nullptr) {
        EXPECT_EQ(ListAll(r.root, "", &made.streams), S_OK);
    }
    CheckWithOlefile(path, sectorSize, made);
    return made;
}

// Files of libgsf (both sector sizes), of libgsf rewritten in place by
// olefile, and of the npm package cfb, with streams of 4095, 4096 and 4097
// bytes: a change through the engine that does not touch those streams
// (destroys, a new stream, a compaction that rebuilds the file) leaves every
// one where its writer put it, so olefile, libgsf and the engine still read
// the same bytes, and the check finds the streams of the cutoff size in
// regular sectors.
TEST(CFInterop, OtherWritersFilesKeepTheirLayoutThroughAChange) {
    const struct {
        const char* name;
        Writer writer;
        uint32_t sectorSize;
    } cases[] = {
        {"libgsf, 512-byte sectors", Writer::kGsf512, 512},
        {"libgsf, 4096-byte sectors", Writer::kGsf4096, 4096},
        {"libgsf, rewritten by olefile", Writer::kOlefileOverGsf, 512},
        {"npm cfb", Writer::kCfb, 512},
    };
    std::string missing;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cftest::CheckedTempDir dir;
        const std::string path = dir.file("foreign.ole");
        if (!MakeForeign(c.writer, path)) {
            missing += std::string(missing.empty() ? "" : ", ") + c.name;
            continue;
        }
        dir.foreign(path);
        Made made = ReadForeign(path, c.sectorSize);
        ASSERT_EQ(made.streams.count("b4096"), 1u);
        EXPECT_EQ(made.streams["b4096"].size(), 4096u);
        if (c.writer != Writer::kOlefileOverGsf) {
            EXPECT_TRUE(made.streams["b4096"] == CutoffData("b4096", 4096));
        }
        EXPECT_EQ(CheckFault(path, eCFCheckCutoffInSectors), "");
        {
            RootCloser r;
            ASSERT_EQ(Open(path, 0, &r.root), S_OK);
            // Destroys free space, so that the compaction has a file to build.
            for (const char* name : {"e100", "f9000"}) {
                EXPECT_EQ(Hex(CFDestroyElement(r.root, Wide(name).c_str())), Hex(S_OK));
                made.streams.erase(name);
            }
            made.streams["new"] = Pattern(300, 5);
            EXPECT_EQ(WriteStream(r.root, L"new", made.streams["new"]), S_OK);
            EXPECT_EQ(Hex(CFCompact(r.root, 0)), Hex(S_OK));
            std::map<std::string, std::string> got;
            ASSERT_EQ(ListAll(r.root, "", &got), S_OK);
            EXPECT_TRUE(got == made.streams) << "as the engine reads it after the change";
        }
        EXPECT_EQ(CheckFault(path, eCFCheckCutoffInSectors), "");
        CheckWithOlefile(path, c.sectorSize, made);
        if (vyntest::HaveProgram("gsf"))
            CheckWithGsf(path, made);
    }
    if (!missing.empty())
        GTEST_SKIP() << "no file from " << missing << " (scripts/install-deps installs libgsf's "
                     << "Python binding, olefile, node and the npm package cfb)";
}

// libgsf puts a stream of 4096 bytes first in regular sectors and one of 4095
// bytes first in the mini stream: both start at unit 0, and both a chain of
// sectors and a mini chain of 64 units start there. The stream's size and the
// tables decide (the mini chain is the other stream's), so every stream reads
// as olefile reads it. With the other stream gone from the directory (its mini
// chain left behind), the tables no longer say which chain is the stream's:
// the read is refused, the rest of the file still served.
TEST(CFInterop, ACutoffStreamStartingWhereAMiniChainStarts) {
    for (const char* sectorSize : {"512", "4096"}) {
        SCOPED_TRACE(sectorSize);
        cftest::CheckedTempDir dir;
        const std::string path = dir.file("shared-start.ole");
        if (vyntest::RunProgram({vyntest::kPython, "-c", kGsfWriter, path, sectorSize, "r4096:4096",
                                 "m4095:4095", "r4097:4097", "s100:100"})
                .exitCode != 0)
            GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
        dir.foreign(path);
        Made made = ReadForeign(path, static_cast<uint32_t>(std::stoul(sectorSize)));
        EXPECT_TRUE(made.streams["r4096"] == CutoffData("r4096", 4096));
        EXPECT_TRUE(made.streams["m4095"] == CutoffData("m4095", 4095));
        EXPECT_EQ(CheckFault(path, eCFCheckCutoffInSectors), "");
        CFElementStat regular, mini;
        {
            RootCloser r;
            ASSERT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
            ASSERT_EQ(CFStatElement(r.root, L"r4096", &regular), S_OK);
            ASSERT_EQ(CFStatElement(r.root, L"m4095", &mini), S_OK);
        }
        ASSERT_EQ(regular.startSector, mini.startSector) << "libgsf laid the file out otherwise";

        // m4095 becomes an empty stream; its 64 mini sectors keep their chain.
        std::string bytes = ReadFile(path);
        const uint32_t S = static_cast<uint32_t>(std::stoul(sectorSize));
        const uint32_t directory = Get32(bytes, eCFHdrFirstDirSector);
        bool patched = false;
        for (uint32_t i = 0; i < S / 128 && !patched; ++i) {
            const size_t entry = static_cast<size_t>(directory + 1) * S + i * 128;
            if (bytes.compare(entry, 10, std::string("m\0004\0000\0009\0005\0", 10)) == 0) {
                Put32(bytes, entry + 0x74, CF_ENDOFCHAIN);
                Put32(bytes, entry + 0x78, 0);
                patched = true;
            }
        }
        ASSERT_TRUE(patched);
        const std::string damaged = dir.file("contradicting.ole");
        dir.damaged(damaged);
        WriteFile(damaged, bytes);
        RootCloser r;
        ASSERT_EQ(Open(damaged, eCFReadOnly, &r.root), S_OK);
        std::string got;
        EXPECT_EQ(Hex(ReadStream(r.root, L"r4096", &got)), Hex(E_CF_CORRUPT));
        ASSERT_EQ(ReadStream(r.root, L"r4097", &got), S_OK);
        EXPECT_TRUE(got == CutoffData("r4097", 4097));
        CFCheckReport report;
        EXPECT_EQ(Hex(CFCheckPath(Wide(damaged).c_str(), 0, &report)), Hex(E_CF_CORRUPT));
        EXPECT_NE(std::string(report.fault).find("do not say"), std::string::npos) << report.fault;
    }
}

// The npm package cfb marks the FAT entries behind the file's end as ends of
// chains: the check finds such a file damaged, so the engine opens it for
// reading only, serving every stream, and refuses to open it for writing
// (through the engine and the handle API), leaving it as it was for libgsf
// and olefile.
TEST(CFInterop, CfbFilesWithMarksBehindTheEndOpenForReadingOnly) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("cfb.ole");
    if (!vyntest::HaveProgram("node"))
        GTEST_SKIP() << "node is not installed (scripts/install-deps)";
    std::vector<std::string> args = {"node", "-e", kCfbWriter, path, "plain"};
    args.insert(args.end(), std::begin(kAroundTheCutoff), std::end(kAroundTheCutoff));
    const int status = vyntest::RunProgram(args).exitCode;
    if (status == 3)
        GTEST_SKIP() << "the npm package cfb is not installed (scripts/install-deps)";
    ASSERT_EQ(status, 0);
    dir.damaged(path);
    const std::string original = ReadFile(path);
    CFCheckReport report;
    ASSERT_EQ(Hex(CFCheckPath(Wide(path).c_str(), 0, &report)), Hex(E_CF_CORRUPT));
    EXPECT_NE(std::string(report.fault).find("beyond the end"), std::string::npos) << report.fault;
    EXPECT_NE(report.damagedTables, 0u);

    Made made = ReadForeign(path, 512);
    EXPECT_TRUE(made.streams["b4096"] == CutoffData("b4096", 4096));
    RootCloser writable;
    EXPECT_EQ(Hex(Open(path, 0, &writable.root)), Hex(E_CF_CORRUPT));
    CFStorageHandle* api = nullptr;
    EXPECT_EQ(Hex(CFOpenFile(Wide(path).c_str(), 0, &api)), Hex(E_CF_CORRUPT));
    if (api != nullptr)
        CFReleaseStorage(api);
    EXPECT_EQ(Hex(CFOpenFile(Wide(path).c_str(), eCFReadOnly, &api)), Hex(S_OK));
    if (api != nullptr)
        CFReleaseStorage(api);
    EXPECT_TRUE(ReadFile(path) == original);
    if (vyntest::HaveProgram("gsf"))
        CheckWithGsf(path, made);
}

// ---- The order of sibling names ----

struct Ranges {
    std::vector<bool> assigned = std::vector<bool>(0x110000);
    bool empty = true;
    bool Contains(uint32_t c) const { return assigned[c]; }
};

// Code points assigned in Unicode 15.0 or earlier.
Ranges AssignedBy15() {
    Ranges out;
    std::ifstream in("/usr/share/unicode/DerivedAge.txt");
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string> f = Split(line, ';');
        if (f.size() < 2)
            continue;
        double age = std::stod(f[1]);
        if (age > 15.0)
            continue;
        size_t dots = f[0].find("..");
        uint32_t first = std::stoul(f[0].substr(0, dots), nullptr, 16);
        uint32_t last =
            dots == std::string::npos ? first : std::stoul(f[0].substr(dots + 2), nullptr, 16);
        for (uint32_t c = first; c <= last && c < 0x110000; ++c)
            out.assigned[c] = true;
        out.empty = false;
    }
    return out;
}

TEST(CFInterop, LowerCaseMappingIsTheDatabasesAndGlibcs) {
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    if (!data)
        GTEST_SKIP() << "the Unicode Character Database (Debian package unicode-data) is missing";
    Ranges assigned = AssignedBy15();
    ASSERT_FALSE(assigned.empty);
    std::map<uint32_t, uint32_t> lower;
    for (std::string line; std::getline(data, line);) {
        std::vector<std::string> f = Split(line, ';');
        ASSERT_GE(f.size(), 14u);
        uint32_t c = std::stoul(f[0], nullptr, 16);
        if (!f[13].empty() && assigned.Contains(c))
            lower[c] = std::stoul(f[13], nullptr, 16);
    }
    ASSERT_GT(lower.size(), 1400u);
    const bool haveLocale = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    size_t checked = 0;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        if (!assigned.Contains(c))
            continue;
        auto it = lower.find(c);
        uint32_t expected = it == lower.end() ? c : it->second;
        ASSERT_EQ(CFLowerCase(c), expected) << std::hex << c;
        if (haveLocale) {
            ASSERT_EQ(static_cast<uint32_t>(towlower(static_cast<wint_t>(c))), expected)
                << std::hex << c;
        }
        ++checked;
    }
    setlocale(LC_CTYPE, "C");
    EXPECT_GT(checked, 140000u);
}

} // namespace
