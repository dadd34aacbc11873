// The compound-file integrity check: files written by other programs (libgsf
// through "gsf createole" and its Python binding, in both sector sizes, and the
// same files changed by Python's olefile) pass; copies with one fault each,
// made by patching bytes, fail with the engine's damaged-file status, and the
// faults that reading once let through (a sibling link back to the root, a
// header whose first directory sector points elsewhere) also make the engine
// refuse the file.
#include "storage/cfcheck.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/comroot.h"
#include "storage/cfapi.h"
#include "storage/compoundfile.h"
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

// Writes a file with libgsf's Python binding: streams of several sizes (an
// empty one, mini and regular ones) and a storage with twenty children.
const char* kGsfWriter = R"(
import sys, gi
gi.require_version('Gsf', '1')
from gi.repository import Gsf
ole = Gsf.OutfileMSOle.new_full(Gsf.OutputStdio.new(sys.argv[1]), int(sys.argv[2]), 64)
for name, size in [('empty', 0), ('small', 100), ('under', 4095), ('big', 9000)]:
    child = ole.new_child(name, False)
    child.write(bytes((i * 7) & 255 for i in range(size)))
    child.close()
folder = ole.new_child('dir', True)
for i in range(20):
    child = folder.new_child('n%d' % i, False)
    child.write(b'x' * (i * 50))
    child.close()
folder.close()
ole.close()
)";

// Rewrites two streams in place with olefile (same sizes: olefile cannot
// change a size).
const char* kOlefileWriter = R"(
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1], write_mode=True)
for name in sys.argv[2:]:
    size = ole.get_size(name)
    ole.write_stream(name, bytes((i * 13) & 255 for i in range(size)))
ole.close()
)";

TEST(CFCheck, FilesFromOtherWritersPass) {
    cftest::CheckedTempDir dir;
    std::vector<std::string> files;
    if (vyntest::HaveProgram("gsf")) {
        std::string made = dir.file("createole.ole");
        std::vector<std::string> arguments = {"gsf", "createole", made};
        for (size_t size : {0, 1, 64, 4095, 4097, 70000})
            arguments.push_back(
                dir.write("s" + std::to_string(size), Pattern(size, static_cast<uint32_t>(size))));
        ASSERT_EQ(vyntest::RunProgram(arguments).exitCode, 0);
        files.push_back(made);
    }
    for (const char* size : {"512", "4096"}) {
        std::string made = dir.file(std::string("gi") + size + ".ole");
        if (vyntest::RunProgram({vyntest::kPython, "-c", kGsfWriter, made, size}).exitCode != 0)
            GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
        files.push_back(made);
        std::string changed = dir.file(std::string("olefile") + size + ".ole");
        WriteFile(changed, ReadFile(made));
        ASSERT_EQ(vyntest::RunProgram(
                      {vyntest::kPython, "-c", kOlefileWriter, changed, "big", "small", "dir/n7"})
                      .exitCode,
                  0)
            << "olefile (Debian package python3-olefile) could not change " << changed;
        ASSERT_NE(ReadFile(changed), ReadFile(made));
        files.push_back(changed);
    }
    for (const std::string& path : files) {
        dir.foreign(path);
        EXPECT_EQ(CheckFault(path, 0), "") << path;
        RootCloser r;
        EXPECT_EQ(Open(path, eCFReadOnly, &r.root), S_OK) << path;
    }
}

// Where the parts of a small file lie, found with the engine before the bytes
// are patched.
struct Layout {
    uint32_t S = 512;
    std::vector<uint32_t> dirSectors;
    uint32_t perSector = 4; // directory entries per sector
    uint32_t entrySize = CF_ENTRY_SIZE;
    uint32_t entries = 0;
    std::map<std::string, uint32_t> index; // "name" or "storage/name" -> entry index
    std::map<std::string, uint32_t> start;
    uint32_t miniFat = 0; // the first mini FAT sector
    uint32_t fat0 = 0;    // the first FAT sector

    size_t entry(uint32_t i) const {
        return (static_cast<size_t>(dirSectors[i / perSector]) + 1) * S +
               (i % perSector) * entrySize;
    }
    size_t entry(const std::string& name) const { return entry(index.at(name)); }
    size_t fat(uint32_t sector) const { return (static_cast<size_t>(fat0) + 1) * S + 4 * sector; }
    size_t miniFatOf(uint32_t mini) const {
        return (static_cast<size_t>(miniFat) + 1) * S + 4 * mini;
    }
};

void Note(CFStorageHandle* storage, const std::string& prefix, Layout* l) {
    CFTreeNode* node = nullptr;
    ASSERT_EQ(CFTreeFirst(storage, &node), S_OK);
    while (node != nullptr) {
        CFElementStat stat;
        ASSERT_EQ(CFFillStat(storage->file, &stat, node->entry), S_OK);
        const std::string name = prefix + Narrow(stat.name);
        l->index[name] = node->index;
        l->start[name] = stat.startSector;
        if (stat.type == eCFTypeStorage) {
            CFStorageHandle* child = nullptr;
            ASSERT_EQ(CFOpenStorageEntry(storage, stat.name, 0, &child), S_OK);
            Note(child, name + "/", l);
        }
        ASSERT_EQ(CFTreeNext(storage, node, &node), S_OK);
    }
}

Layout Describe(const std::string& path) {
    Layout l;
    RootCloser r;
    EXPECT_EQ(Open(path, eCFReadOnly, &r.root), S_OK);
    if (r.root == nullptr)
        return l;
    CFFile* f = r.root->file;
    l.S = f->sectorSize;
    for (uint32_t i = 0; i < f->dir.count; ++i)
        l.dirSectors.push_back(f->dir.slots[i].sector);
    l.perSector = f->entriesPerSector();
    l.entrySize = f->entrySize();
    l.entries = f->dir.count * l.perSector;
    l.miniFat = CFGet32(f->header + eCFHdrFirstMiniFatSector);
    l.fat0 = CFGet32(f->header + eCFHdrDifat);
    Note(r.root, "", &l);
    return l;
}

std::string MakeEngineFile(const std::string& path, uint32_t flags) {
    RootCloser r;
    EXPECT_EQ(Create(path, flags, &r.root), S_OK);
    EXPECT_EQ(WriteStream(r.root, L"a", Pattern(100, 1)), S_OK);
    EXPECT_EQ(WriteStream(r.root, L"b", Pattern(200, 2)), S_OK);
    for (const wchar_t* n : {L"c", L"d", L"e", L"f", L"g"})
        EXPECT_EQ(WriteStream(r.root, n, Pattern(10, 3)), S_OK);
    EXPECT_EQ(WriteStream(r.root, L"big", Pattern(5000, 4)), S_OK);
    EXPECT_EQ(WriteStream(r.root, L"big2", Pattern(6000, 5)), S_OK);
    CFStorageHandle* sub = nullptr;
    EXPECT_EQ(CFCreateStorageEntry(r.root, L"sub", 0, &sub), S_OK);
    EXPECT_EQ(WriteStream(sub, L"inner", Pattern(300, 6)), S_OK);
    EXPECT_EQ(WriteStream(sub, L"deep", Pattern(7000, 7)), S_OK);
    return path;
}

// The offset of a sibling link in use in the root's tree (left or right).
size_t SiblingLink(const std::string& bytes, const Layout& l) {
    for (const auto& [name, i] : l.index) {
        if (name.find('/') != std::string::npos)
            continue;
        for (size_t side : {0x04, 0x08}) {
            size_t at = l.entry(i) + l.entrySize - 0x40 + side;
            if (Get32(bytes, at) != CF_NOSTREAM)
                return at;
        }
    }
    ADD_FAILURE() << "no sibling link in the root's tree";
    return 0;
}

struct Mutation {
    const char* name;
    uint32_t flags; // creation flags of the engine file it applies to
    std::function<void(std::string&, const Layout&)> patch;
};

TEST(CFCheck, EveryFaultOfAMutatedCopyIsFound) {
    // Offsets inside an entry, from its tail (the same in both layouts).
    auto tail = [](const Layout& l) { return static_cast<size_t>(l.entrySize - 0x40); };
    auto field = [&](const Layout& l, const std::string& name, size_t offset) {
        return l.entry(name) + tail(l) + offset;
    };
    const Mutation mutations[] = {
        {"sibling link back to the root", 0,
         [&](std::string& b, const Layout& l) { Put32(b, field(l, "a", 0x04), 0); }},
        {"a child typed as a root entry", 0,
         [&](std::string& b, const Layout& l) { b[field(l, "a", 0x02)] = eCFTypeRoot; }},
        {"sibling link to a free entry", 0,
         [&](std::string& b, const Layout& l) { Put32(b, field(l, "a", 0x08), l.entries - 1); }},
        {"sibling link beyond the directory", 0,
         [&](std::string& b, const Layout& l) { Put32(b, field(l, "a", 0x08), 5000); }},
        {"an entry reached from two storages", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, field(l, "sub/inner", 0x08), l.index.at("a"));
         }},
        {"an entry in use that nothing reaches", 0,
         [&](std::string& b, const Layout& l) { Put32(b, SiblingLink(b, l), CF_NOSTREAM); }},
        {"the root with a sibling", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, l.entry(0u) + tail(l) + 0x04, l.index.at("a"));
         }},
        {"a stream with a child", 0,
         [&](std::string& b, const Layout& l) { Put32(b, field(l, "a", 0x0C), l.entries - 1); }},
        {"two siblings of one name", 0,
         [&](std::string& b, const Layout& l) { b[l.entry("b")] = 'a'; }},
        {"siblings out of order", 0,
         [&](std::string& b, const Layout& l) { b[l.entry("a")] = 'h'; }},
        {"a name length field that disagrees", 0,
         [&](std::string& b, const Layout& l) {
             CFSet16(reinterpret_cast<uint8_t*>(&b[field(l, "a", 0)]), 10);
         }},
        {"a colour of 7", 0, [&](std::string& b, const Layout& l) { b[field(l, "a", 0x03)] = 7; }},
        {"first directory sector at the FAT", 0,
         [&](std::string& b, const Layout& l) { Put32(b, eCFHdrFirstDirSector, l.fat0); }},
        {"first directory sector at stream data", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, eCFHdrFirstDirSector, l.start.at("big"));
         }},
        {"a stream chain that loops", 0,
         [&](std::string& b, const Layout& l) {
             uint32_t s = l.start.at("big");
             Put32(b, l.fat(s + 2), s);
         }},
        {"two chains sharing sectors", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, field(l, "big2", 0x34), l.start.at("big") + 1);
         }},
        {"a free mark inside a chain", 0,
         [&](std::string& b, const Layout& l) { Put32(b, l.fat(l.start.at("big")), CF_FREESECT); }},
        {"sectors in use that belong to nothing", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, field(l, "big2", 0x34), CF_ENDOFCHAIN);
             Put64(b, field(l, "big2", 0x38), 0);
         }},
        {"a size beyond its chain", 0,
         [&](std::string& b, const Layout& l) { Put64(b, field(l, "big", 0x38), 5000 + 3 * 512); }},
        {"a size short of its chain", 0,
         [&](std::string& b, const Layout& l) { Put64(b, field(l, "big", 0x38), 4097); }},
        {"a regular chain under the cutoff", 0,
         [&](std::string& b, const Layout& l) { Put64(b, field(l, "big", 0x38), 4000); }},
        {"two mini chains sharing a mini sector", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, field(l, "b", 0x34), l.start.at("a") + 1);
         }},
        {"a mini chain outside the mini stream", 0,
         [&](std::string& b, const Layout& l) { Put32(b, l.miniFatOf(l.start.at("a")), 4000); }},
        {"a mini sector in use that belongs to nothing", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, field(l, "a", 0x34), CF_ENDOFCHAIN);
             Put64(b, field(l, "a", 0x38), 0);
         }},
        {"an empty stream with a start sector", 0,
         [&](std::string& b, const Layout& l) {
             Put32(b, field(l, "a", 0x34), 0);
             Put64(b, field(l, "a", 0x38), 0);
             Put32(b, l.miniFatOf(l.start.at("a")), CF_FREESECT);
             Put32(b, l.miniFatOf(l.start.at("a") + 1), CF_FREESECT);
         }},
        {"a mini stream of part of a mini sector", 0,
         [&](std::string& b, const Layout& l) {
             Put64(b, l.entry(0u) + tail(l) + 0x38, Get32(b, l.entry(0u) + tail(l) + 0x38) - 1);
         }},
        {"a mini FAT count one too high", 0,
         [&](std::string& b, const Layout&) {
             Put32(b, eCFHdrMiniFatSectorCount, Get32(b, eCFHdrMiniFatSectorCount) + 1);
         }},
        {"a FAT sector not marked as one", 0,
         [&](std::string& b, const Layout& l) { Put32(b, l.fat(l.fat0), CF_ENDOFCHAIN); }},
        {"a DIFAT count without DIFAT sectors", 0,
         [&](std::string& b, const Layout&) { Put32(b, eCFHdrDifatSectorCount, 1); }},
        {"a FAT count beyond the file", 0,
         [&](std::string& b, const Layout&) { Put32(b, eCFHdrFatSectorCount, 1000); }},
        {"a header DIFAT slot beyond the FAT count", 0,
         [&](std::string& b, const Layout&) { Put32(b, eCFHdrDifat + 4 * 5, 2); }},
        {"a byte-order mark of 5A5A", 0,
         [&](std::string& b, const Layout&) {
             CFSet16(reinterpret_cast<uint8_t*>(&b[eCFHdrByteOrder]), 0x5A5A);
         }},
        {"version 3 with 4096-byte sectors", eCFBigSectors,
         [&](std::string& b, const Layout&) {
             CFSet16(reinterpret_cast<uint8_t*>(&b[eCFHdrMajorVersion]), 3);
         }},
        {"a directory-sector count that disagrees", eCFBigSectors,
         [&](std::string& b, const Layout&) { Put32(b, eCFHdrDirSectorCount, 2); }},
        {"a long-name sibling back to the root", eCFBigSectors | eCFLongNames,
         [&](std::string& b, const Layout& l) { Put32(b, field(l, "a", 0x04), 0); }},
        {"a chain past the end of the file", eCFBigSectors,
         [&](std::string& b, const Layout& l) {
             uint32_t s = l.start.at("big");
             Put32(b, l.fat(s), 900);
         }},
    };
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        cftest::CheckedTempDir dir;
        const std::string path = MakeEngineFile(dir.file("f.cf"), m.flags);
        ASSERT_EQ(CheckFault(path), "");
        const Layout l = Describe(path);
        std::string bytes = ReadFile(path);
        m.patch(bytes, l);
        ASSERT_NE(bytes, ReadFile(path));
        const std::string damaged = dir.file("damaged.cf");
        dir.damaged(damaged);
        WriteFile(damaged, bytes);
        HRESULT hr = S_OK;
        const std::string fault = CheckFault(damaged, 0, &hr);
        EXPECT_EQ(Hex(hr), Hex(E_CF_CORRUPT)) << fault;
        EXPECT_NE(fault, "");
    }
}

// The red-black rules are the engine's own: all-black unbalanced trees, as
// libgsf writes them, pass without the flag.
TEST(CFCheck, BalanceIsCheckedOnRequest) {
    cftest::CheckedTempDir dir;
    const std::string path = MakeEngineFile(dir.file("f.cf"), 0);
    const Layout l = Describe(path);
    std::string bytes = ReadFile(path);
    for (const auto& [name, i] : l.index)
        bytes[l.entry(i) + l.entrySize - 0x40 + 0x03] = 0; // every child red
    const std::string red = dir.file("red.cf");
    dir.damaged(red);
    WriteFile(red, bytes);
    EXPECT_EQ(CheckFault(red, 0), "");
    HRESULT hr = S_OK;
    EXPECT_NE(CheckFault(red, eCFCheckBalancedTrees, &hr), "");
    EXPECT_EQ(Hex(hr), Hex(E_CF_CORRUPT));
    for (const auto& [name, i] : l.index)
        bytes[l.entry(i) + l.entrySize - 0x40 + 0x03] = 1; // every child black
    WriteFile(red, bytes);
    EXPECT_EQ(CheckFault(red, 0), "");
    EXPECT_NE(CheckFault(red, eCFCheckBalancedTrees), "");
}

// The two faults that libgsf files once showed: both are damage to the check
// and to the engine, which must not list the root as a child or open an empty
// file.
TEST(CFCheck, DamagedLibgsfFilesAreRefused) {
    cftest::CheckedTempDir dir;
    const std::string made = dir.file("gi.ole");
    if (vyntest::RunProgram({vyntest::kPython, "-c", kGsfWriter, made, "512"}).exitCode != 0)
        GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
    dir.foreign(made);
    const Layout l = Describe(made);
    const std::string original = ReadFile(made);
    const std::function<void(std::string&)> patches[] = {
        [&](std::string& b) { Put32(b, SiblingLink(b, l), 0); },
        [&](std::string& b) { Put32(b, eCFHdrFirstDirSector, l.start.at("big")); },
        [&](std::string& b) { Put32(b, eCFHdrFirstDirSector, l.fat0); },
    };
    for (const auto& patch : patches) {
        std::string bytes = original;
        patch(bytes);
        const std::string damaged = dir.file("damaged.ole");
        dir.damaged(damaged);
        WriteFile(damaged, bytes);
        HRESULT hr = S_OK;
        CheckFault(damaged, 0, &hr);
        EXPECT_EQ(Hex(hr), Hex(E_CF_CORRUPT));
        RootCloser r;
        hr = Open(damaged, eCFReadOnly, &r.root);
        if (SUCCEEDED(hr)) {
            std::map<std::string, std::string> all;
            hr = ListAll(r.root, "", &all);
        }
        EXPECT_EQ(Hex(hr), Hex(E_CF_CORRUPT));
    }
}

// The damaged-file status as the storage objects answer it.
constexpr HRESULT kDocfileCorrupt = static_cast<HRESULT>(0x80030109u);

// Four streams written by libgsf, two regular and two in the mini stream.
const char* kGsfPairs = R"(
import sys, gi
gi.require_version('Gsf', '1')
from gi.repository import Gsf
ole = Gsf.OutfileMSOle.new_full(Gsf.OutputStdio.new(sys.argv[1]), 512, 64)
for name, size, step in [('r1', 6000, 3), ('r2', 7000, 5), ('m1', 300, 7), ('m2', 500, 11)]:
    child = ole.new_child(name, False)
    child.write(bytes((i * step) & 255 for i in range(size)))
    child.close()
ole.close()
)";

// Writes the file of kGsfPairs at `made`, marked as another program's; false
// when libgsf's Python binding is missing.
bool MakeGsfPairs(cftest::CheckedTempDir& dir, const std::string& made) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", kGsfPairs, made}).exitCode != 0)
        return false;
    dir.foreign(made);
    return true;
}

// Every stream of the file (opened read-only) and what it holds.
HRESULT ReadAllStreams(const std::string& path, std::map<std::string, std::string>* out) {
    RootCloser r;
    const HRESULT hr = Open(path, eCFReadOnly, &r.root);
    return FAILED(hr) ? hr : ListAll(r.root, "", out);
}

// A file the check finds cross-linked (a sector or a mini sector claimed by
// two streams) is not opened for writing, where a change of one stream, even
// a rename, would change the other's bytes, nor one with a stream whose chain
// does not match its size, whose destroy would free what it does not own, nor
// one whose FAT marks sectors behind the file's end in use; it opens for
// reading. A file with sectors that nothing claims (what a failed write may
// leave) is damaged too but still opens for writing.
TEST(CFCheck, CrossLinkedFilesAreNotWrittenInto) {
    cftest::CheckedTempDir dir;
    const std::string made = dir.file("pairs.ole");
    if (!MakeGsfPairs(dir, made))
        GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
    ASSERT_EQ(CheckFault(made, 0), "");
    const Layout l = Describe(made);
    auto field = [&](const std::string& name, size_t offset) {
        return l.entry(name) + l.entrySize - 0x40 + offset;
    };
    struct Case {
        const char* name;
        std::function<void(std::string&)> patch;
        bool crossLinked;
        bool wrongChain = false;
        bool tables = false; // another fault in the tables
    };
    const Case cases[] = {
        // r2 starts at r1's second sector, with the size of what follows.
        {"two streams sharing sectors",
         [&](std::string& b) {
             Put32(b, field("r2", 0x34), Get32(b, l.fat(l.start.at("r1"))));
             Put64(b, field("r2", 0x38), (6000 / 512) * 512);
         },
         true},
        {"two streams sharing mini sectors",
         [&](std::string& b) {
             Put32(b, field("m2", 0x34), Get32(b, l.miniFatOf(l.start.at("m1"))));
             Put64(b, field("m2", 0x38), (300 / 64) * 64);
         },
         true},
        {"sectors that belong to nothing",
         [&](std::string& b) {
             Put32(b, field("r2", 0x34), CF_ENDOFCHAIN);
             Put64(b, field("r2", 0x38), 0);
         },
         false},
        {"mini sectors that belong to nothing",
         [&](std::string& b) {
             Put32(b, field("m2", 0x34), CF_ENDOFCHAIN);
             Put64(b, field("m2", 0x38), 0);
         },
         false},
        // Chains that do not match their streams' sizes: a destroy or a
        // change would free or overwrite units the stream does not own.
        {"a chain longer than its stream",
         [&](std::string& b) { Put64(b, field("r2", 0x38), 4097); }, false, true},
        {"a chain shorter than its stream",
         [&](std::string& b) { Put64(b, field("r1", 0x38), 20000); }, false, true},
        {"a mini chain shorter than its stream",
         [&](std::string& b) { Put64(b, field("m1", 0x38), 1000); }, false, true},
        {"a mini chain beyond the mini FAT",
         [&](std::string& b) { Put32(b, l.miniFatOf(l.start.at("m1")), 1000); }, false, true},
        // As the npm package cfb writes its files: written back, the tables
        // would name sectors the file does not have.
        {"an end-of-chain mark behind the end of the file",
         [&](std::string& b) {
             Put32(b, l.fat(static_cast<uint32_t>(b.size() / 512 - 1)), CF_ENDOFCHAIN);
         },
         false, false, true},
    };
    const std::string original = ReadFile(made);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = original;
        c.patch(bytes);
        const std::string damaged = dir.file(std::string(c.name) + ".ole");
        dir.damaged(damaged);
        WriteFile(damaged, bytes);
        CFCheckReport report;
        EXPECT_EQ(Hex(CFCheckPath(Wide(damaged).c_str(), 0, &report)), Hex(E_CF_CORRUPT));
        EXPECT_EQ(report.crossLinked != 0, c.crossLinked) << report.fault;
        EXPECT_EQ(report.wrongChain != 0, c.wrongChain) << report.fault;
        const bool refused = c.crossLinked || c.wrongChain || c.tables;
        EXPECT_EQ(report.damagedTables != 0, refused) << report.fault;

        RootCloser writable;
        HRESULT hr = Open(damaged, 0, &writable.root);
        EXPECT_EQ(Hex(hr), Hex(refused ? E_CF_CORRUPT : S_OK));
        CFStorageHandle* api = nullptr;
        hr = CFOpenFile(Wide(damaged).c_str(), 0, &api);
        EXPECT_EQ(Hex(hr), Hex(refused ? E_CF_CORRUPT : S_OK));
        if (api != nullptr)
            CFReleaseStorage(api);
        ComRef<IStorage> storage;
        hr = OpenCompoundFile(Wide(damaged).c_str(), 0, IID_IStorage, storage.put());
        EXPECT_EQ(Hex(hr), Hex(refused ? kDocfileCorrupt : S_OK));
        storage.reset();

        RootCloser readable;
        ASSERT_EQ(Open(damaged, eCFReadOnly, &readable.root), S_OK);
        // Read-only, the streams that share units are refused (their bytes may
        // be the other's); the others read.
        std::map<std::string, std::string> all;
        if (!c.wrongChain) {
            EXPECT_EQ(Hex(ListAll(readable.root, "", &all)),
                      Hex(c.crossLinked ? E_CF_CORRUPT : S_OK));
        }
        CFElementStat stat;
        for (const wchar_t* name : {L"r1", L"r2", L"m1", L"m2"})
            EXPECT_EQ(CFStatElement(readable.root, name, &stat), S_OK);
        if (refused) {
            EXPECT_EQ(ReadFile(damaged), bytes); // nothing was written
        } else {
            // The writable open can change it.
            EXPECT_EQ(WriteStream(writable.root, L"r3", Pattern(5000, 9)), S_OK);
        }
    }
}

// Where the FAT entry of sector s lies in a file's bytes, found through the
// header's DIFAT slots (512-byte sectors, fewer than 110 FAT sectors).
size_t FatEntry(const std::string& bytes, uint32_t s) {
    const uint32_t S = 512, perSector = S / 4;
    const uint32_t fatSector = Get32(bytes, eCFHdrDifat + 4 * (s / perSector));
    return (static_cast<size_t>(fatSector) + 1) * S + 4 * (s % perSector);
}

// The sectors of a regular chain, read from a file's bytes (as FatEntry).
std::vector<uint32_t> RegularChain(const std::string& bytes, uint32_t start) {
    std::vector<uint32_t> chain;
    for (uint32_t s = start; s != CF_ENDOFCHAIN && chain.size() < 100000;) {
        chain.push_back(s);
        s = Get32(bytes, FatEntry(bytes, s));
    }
    return chain;
}

// A file opened read-only whose tables hold one damaged byte is served where
// its chains are whole: a flipped link in the FAT or in the mini FAT, or a
// header DIFAT slot that now names a sector beyond the file (its FAT page is
// lost), refuses exactly the streams whose chains run through the damage,
// with the damaged-file status, and every other stream reads as written.
// The file has two FAT pages (512-byte sectors), its directory, mini FAT and
// mini stream on the first.
TEST(CFCheck, AReadOnlyFileWithADamagedTableServesTheStreamsItCanVouchFor) {
    cftest::CheckedTempDir dir;
    const std::string made = dir.file("tables.cf");
    std::map<std::string, std::string> written;
    {
        RootCloser r;
        ASSERT_EQ(Create(made, 0, &r.root), S_OK);
        std::vector<std::pair<std::wstring, std::string>> streams;
        for (uint32_t i = 0; i < 6; ++i)
            streams.push_back({L"m" + std::to_wstring(i), Pattern(100 + 90 * i, 10 + i)});
        for (uint32_t i = 0; i < 6; ++i)
            streams.push_back({L"r" + std::to_wstring(i), Pattern(15000 + 512 * i, 20 + i)});
        // Every entry first, so that the directory lies on the first FAT page.
        for (const auto& [name, data] : streams) {
            CFStreamHandle* s = nullptr;
            ASSERT_EQ(CFCreateStreamEntry(r.root, name.c_str(), 0, &s), S_OK);
            CFStreamHandleFree(s);
        }
        for (const auto& [name, data] : streams) {
            CFStreamHandle* s = nullptr;
            ASSERT_EQ(CFOpenStreamEntry(r.root, name.c_str(), 0, &s), S_OK);
            uint32_t done = 0;
            EXPECT_EQ(CFStreamWriteData(s, data.data(), static_cast<uint32_t>(data.size()), &done),
                      S_OK);
            CFStreamHandleFree(s);
            written[Narrow(name.c_str())] = data;
        }
    }
    ASSERT_EQ(CheckFault(made, 0), "");
    const Layout l = Describe(made);
    const std::string original = ReadFile(made);
    ASSERT_GE(Get32(original, eCFHdrFatSectorCount), 2u);
    // The streams with a sector on the second FAT page.
    std::set<std::string> onSecondPage;
    for (const auto& [name, data] : written)
        if (name[0] == 'r')
            for (uint32_t s : RegularChain(original, l.start.at(name)))
                if (s >= 128)
                    onSecondPage.insert(name);
    ASSERT_FALSE(onSecondPage.empty());
    ASSERT_LT(onSecondPage.size(), 6u);

    struct Case {
        const char* name;
        std::function<void(std::string&)> patch;
        std::set<std::string> refused;
    };
    const Case cases[] = {
        {"a FAT link of r2 with one bit flipped",
         [&](std::string& b) { b[l.fat(l.start.at("r2"))] ^= 0x01; },
         {"r2"}},
        {"a mini FAT link of m3 with one bit flipped",
         [&](std::string& b) { b[l.miniFatOf(l.start.at("m3"))] ^= 0x01; },
         {"m3"}},
        {"the header's DIFAT slot of the second FAT page beyond the file",
         [&](std::string& b) { b[eCFHdrDifat + 4 + 2] ^= 0x40; }, onSecondPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = original;
        c.patch(bytes);
        const std::string damaged = dir.file(std::string(c.name) + ".cf");
        dir.damaged(damaged);
        WriteFile(damaged, bytes);
        CFCheckReport report;
        EXPECT_EQ(Hex(CFCheckPath(Wide(damaged).c_str(), 0, &report)), Hex(E_CF_CORRUPT));
        RootCloser readable;
        ASSERT_EQ(Open(damaged, eCFReadOnly, &readable.root), S_OK);
        for (const auto& [name, data] : written) {
            SCOPED_TRACE(name);
            std::string read;
            const HRESULT hr = ReadStream(readable.root, Wide(name), &read);
            if (c.refused.count(name) != 0) {
                EXPECT_EQ(Hex(hr), Hex(E_CF_CORRUPT));
            } else {
                EXPECT_EQ(Hex(hr), Hex(S_OK));
                EXPECT_TRUE(read == data) << read.size() << " bytes";
            }
        }
        // The storage objects answer the damaged-file status.
        ComRef<IStorage> storage;
        ASSERT_EQ(OpenCompoundFile(Wide(damaged).c_str(), 0x01, IID_IStorage, storage.put()), S_OK);
        for (const auto& [name, data] : written) {
            ComRef<IStream> stream;
            EXPECT_EQ(
                Hex(storage->OpenStream(Wide(name).c_str(), nullptr, STGM_READ, 0, stream.put())),
                Hex(c.refused.count(name) != 0 ? kDocfileCorrupt : S_OK))
                << name;
        }
        EXPECT_EQ(ReadFile(damaged), bytes); // nothing was written
    }
}

// Writes every file of a folder as a stream of the root, in name order, with
// libgsf's Python binding (512-byte sectors).
const char* kGsfFolderWriter = R"(
import os, sys, gi
gi.require_version('Gsf', '1')
from gi.repository import Gsf
ole = Gsf.OutfileMSOle.new_full(Gsf.OutputStdio.new(sys.argv[1]), 512, 64)
for name in sorted(os.listdir(sys.argv[2])):
    with open(os.path.join(sys.argv[2], name), 'rb') as f:
        child = ole.new_child(name, False)
        child.write(f.read())
        child.close()
ole.close()
)";

// How the streams of a copy read through a read-only opening: as written,
// refused as damaged, not served with another status (where the damage is in
// the directory: a lookup or the opening fails), or served with other bytes
// or cut, which a damaged copy must never do.
struct Tally {
    size_t right = 0;
    std::set<std::string> refused;
    std::map<HRESULT, size_t> otherwise;
    std::vector<std::string> wrong; // "name: bytes read"
};

Tally ReadEvery(const std::string& path, const std::map<std::string, std::string>& written) {
    Tally t;
    RootCloser r;
    const HRESULT opened = Open(path, eCFReadOnly, &r.root);
    for (const auto& [name, data] : written) {
        std::string read;
        const HRESULT hr = FAILED(opened) ? opened : ReadStream(r.root, Wide(name), &read);
        if (hr == E_CF_CORRUPT)
            t.refused.insert(name);
        else if (FAILED(hr))
            ++t.otherwise[hr];
        else if (read == data)
            ++t.right;
        else
            t.wrong.push_back(name + ": " + std::to_string(read.size()) + " of " +
                              std::to_string(data.size()) + " bytes");
    }
    return t;
}

std::string FirstFew(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size() && i < 5; ++i)
        out += "\n  " + lines[i];
    return out;
}

// A libgsf file of 500 streams in 512-byte sectors, made once for the tests
// that damage copies of it: most below the cutoff, so that the mini stream
// runs over some 1,400 sectors and its chain, like the mini FAT's, over many
// FAT entries; every tenth of several sectors; a few empty.
class ManyStreamsFromLibgsf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new cftest::CheckedTempDir;
        const std::string folder = dir_->file("streams");
        std::filesystem::create_directory(folder);
        for (uint32_t i = 0; i < 500; ++i) {
            const size_t size = i % 50 == 7   ? 0
                                : i % 10 == 3 ? 4096 + (i * 977) % 9000
                                              : 1 + (i * 7919) % 3100;
            char name[16];
            snprintf(name, sizeof name, "s%03u", i);
            written_[name] = Pattern(size, 1000 + i);
            WriteFile(folder + "/" + name, written_[name]);
        }
        const std::string made = dir_->file("many.ole");
        if (vyntest::RunProgram({vyntest::kPython, "-c", kGsfFolderWriter, made, folder})
                .exitCode == 0) {
            dir_->foreign(made);
            path_ = made;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        path_.clear();
        written_.clear();
    }
    void SetUp() override {
        if (path_.empty())
            GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
    }

    // A damaged copy of the file, left out of the directory's check.
    static std::string Copy(const std::string& name, const std::string& bytes) {
        const std::string path = dir_->file(name);
        dir_->damaged(path);
        WriteFile(path, bytes);
        return path;
    }

    static cftest::CheckedTempDir* dir_;
    static std::string path_;
    static std::map<std::string, std::string> written_;
};

cftest::CheckedTempDir* ManyStreamsFromLibgsf::dir_ = nullptr;
std::string ManyStreamsFromLibgsf::path_;
std::map<std::string, std::string> ManyStreamsFromLibgsf::written_;

// One FAT link of the mini stream's own chain made to skip a sector: the chain
// is still whole, one sector short, and every mini sector after the skip now
// reads the bytes of the one 512 bytes further on. The mini streams with a
// mini sector there are refused; those wholly before it, and the regular
// streams, read as written.
TEST_F(ManyStreamsFromLibgsf, AMiniStreamLinkThatSkipsASectorShiftsNoStreamServed) {
    const std::string original = ReadFile(path_);
    const Tally sound = ReadEvery(path_, written_);
    ASSERT_EQ(sound.right, written_.size()) << FirstFew(sound.wrong);

    const Layout l = Describe(path_);
    const size_t root = l.entry(0u) + l.entrySize - 0x40;
    const std::vector<uint32_t> chain = RegularChain(original, Get32(original, root + 0x34));
    ASSERT_GT(chain.size(), 1000u);
    const size_t k = chain.size() / 3;
    std::string bytes = original;
    Put32(bytes, FatEntry(bytes, chain[k]), chain[k + 2]);
    const std::string damaged = Copy("skip.ole", bytes);
    HRESULT hr = S_OK;
    EXPECT_NE(CheckFault(damaged, 0, &hr), "");
    EXPECT_EQ(Hex(hr), Hex(E_CF_CORRUPT));

    // The mini streams with a mini sector at or past the first one the skip
    // moves, from the mini FAT (whose own chain is untouched).
    const std::vector<uint32_t> miniFat =
        RegularChain(original, Get32(original, eCFHdrFirstMiniFatSector));
    const uint32_t firstMoved = static_cast<uint32_t>(k + 1) * (512 / CF_MINI_SECTOR_SIZE);
    std::set<std::string> moved;
    for (const auto& [name, data] : written_) {
        if (data.empty() || data.size() >= CF_MINI_CUTOFF)
            continue;
        for (uint32_t m = l.start.at(name); m != CF_ENDOFCHAIN;
             m = Get32(original,
                       (static_cast<size_t>(miniFat.at(m / 128)) + 1) * 512 + 4 * (m % 128)))
            if (m >= firstMoved)
                moved.insert(name);
    }
    ASSERT_FALSE(moved.empty());
    const Tally t = ReadEvery(damaged, written_);
    EXPECT_TRUE(t.wrong.empty()) << t.wrong.size() << " served wrong:" << FirstFew(t.wrong);
    EXPECT_EQ(t.refused, moved) << t.refused.size() << " refused, " << moved.size() << " moved";
    EXPECT_EQ(t.right, written_.size() - moved.size());
}

// Single-byte changes of FAT entries in use, one per copy, spread evenly over
// the FAT: links made to skip one or two sectors, or sent 128 or 256 sectors
// away (into another chain, a free sector, a table), end marks made free. No
// copy serves a stream with bytes other than those written; most streams of
// most copies still read.
TEST_F(ManyStreamsFromLibgsf, NoSingleByteChangeOfTheFatServesAStreamWrong) {
    const std::string original = ReadFile(path_);
    const uint32_t sectors = static_cast<uint32_t>(original.size() / 512 - 1);
    std::vector<size_t> inUse;
    for (uint32_t s = 0; s < sectors; ++s)
        if (Get32(original, FatEntry(original, s)) != CF_FREESECT)
            inUse.push_back(FatEntry(original, s));
    constexpr size_t kCopies = 128;
    ASSERT_GT(inUse.size(), kCopies);
    size_t right = 0, refused = 0, otherwise = 0;
    std::vector<std::string> wrong;
    for (size_t j = 0; j < kCopies; ++j) {
        std::string bytes = original;
        const size_t at = inUse[j * inUse.size() / kCopies];
        switch (j % 4) {
        case 0:
            bytes[at] = static_cast<char>(bytes[at] + 1);
            break;
        case 1:
            bytes[at] = static_cast<char>(bytes[at] + 2);
            break;
        case 2:
            bytes[at] ^= 0x80;
            break;
        default:
            bytes[at + 1] ^= 0x01;
            break;
        }
        const Tally t = ReadEvery(Copy("changed.ole", bytes), written_);
        right += t.right;
        refused += t.refused.size();
        for (const auto& [hr, n] : t.otherwise)
            otherwise += n;
        for (const std::string& line : t.wrong)
            wrong.push_back("copy " + std::to_string(j) + ", " + line);
    }
    RecordProperty("served_right", static_cast<int>(right));
    RecordProperty("refused", static_cast<int>(refused));
    RecordProperty("not_served_otherwise", static_cast<int>(otherwise));
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " served wrong:" << FirstFew(wrong);
    EXPECT_GT(right, kCopies * written_.size() / 2)
        << refused << " refused, " << otherwise << " not served otherwise";
}

// A stream whose entry gives it more bytes than its chain holds, by one byte
// or by several units, is refused as damaged rather than read short; the
// other streams read as written.
TEST(CFCheck, AStreamLargerThanItsChainIsRefused) {
    cftest::CheckedTempDir dir;
    const std::string made = dir.file("pairs.ole");
    if (!MakeGsfPairs(dir, made))
        GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
    const Layout l = Describe(made);
    std::map<std::string, std::string> written;
    ASSERT_EQ(ReadAllStreams(made, &written), S_OK);
    ASSERT_EQ(written.size(), 4u);
    const struct {
        const char* stream;
        uint64_t size; // r1: 6000 bytes in 12 sectors, m1: 300 in 5 mini sectors
    } cases[] = {
        {"r1", 6145}, {"r1", 20000}, {"m1", 321}, {"m1", 1000}, {"m1", 4095},
    };
    const std::string original = ReadFile(made);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " of " + std::to_string(c.size) + " bytes");
        std::string bytes = original;
        Put64(bytes, l.entry(c.stream) + l.entrySize - 0x40 + 0x38, c.size);
        const std::string damaged = dir.file("larger.ole");
        dir.damaged(damaged);
        WriteFile(damaged, bytes);
        const Tally t = ReadEvery(damaged, written);
        EXPECT_TRUE(t.wrong.empty()) << FirstFew(t.wrong);
        EXPECT_EQ(t.refused, std::set<std::string>{c.stream});
        EXPECT_EQ(t.right, written.size() - 1);
    }
}

// A destroy that cannot follow the stream's chain to its end (here a mini FAT
// link beyond the mini FAT, made behind the engine's back after the file
// opened, answered with 0x8054001B) leaves the stream and every other one as
// they were.
TEST(CFCheck, ADestroyThatCannotFollowTheChainLeavesTheStream) {
    cftest::CheckedTempDir dir;
    const std::string made = dir.file("pairs.ole");
    if (!MakeGsfPairs(dir, made))
        GTEST_SKIP() << "libgsf's Python binding (Debian package gir1.2-gsf-1) is missing";
    const Layout l = Describe(made);
    std::map<std::string, std::string> before;
    ASSERT_EQ(ReadAllStreams(made, &before), S_OK);
    CFStorageHandle* root = nullptr;
    ASSERT_EQ(CFOpenFile(Wide(made).c_str(), eCFNoCompaction, &root), S_OK);
    const size_t link = l.miniFatOf(l.start.at("m1"));
    const std::string saved = ReadFile(made).substr(link, 4);
    const uint32_t beyond = 1000; // the mini FAT has one page of 128 entries
    uint32_t written = 0;
    ASSERT_EQ(CFWriteAt(root, &beyond, 4, link, &written), S_OK);
    EXPECT_EQ(Hex(CFDestroyElement(root, L"m1")), Hex(E_CF_BEYOND_END));
    CFElementStat stat;
    EXPECT_EQ(Hex(CFStatElement(root, L"m1", &stat)), Hex(S_OK));
    ASSERT_EQ(CFWriteAt(root, saved.data(), 4, link, &written), S_OK);
    EXPECT_EQ(CFReleaseStorage(root), S_OK);
    EXPECT_EQ(CheckFault(made, 0), "");
    RootCloser r;
    ASSERT_EQ(Open(made, eCFReadOnly, &r.root), S_OK);
    std::map<std::string, std::string> after;
    ASSERT_EQ(ListAll(r.root, "", &after), S_OK);
    EXPECT_TRUE(after == before);
}

// Debug and sanitizer builds check a file that was sound again when it is
// closed: damage done behind the engine's back (here a raw write over the
// FAT entry of the directory sector) stops the process with the fault.
TEST(CFCheck, TheSelfCheckStopsAtDamageWhenAFileCloses) {
    if (!CFSelfCheckBuilt())
        GTEST_SKIP() << "the self-check is built into debug and sanitizer builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("f.cf");
    dir.damaged(path);
    auto damageAndClose = [&] {
        CFStorageHandle* root = nullptr;
        if (FAILED(Create(path, eCFNoCompaction, &root)) ||
            FAILED(WriteStream(root, L"s", Pattern(5000, 1))))
            return;
        const uint32_t free = CF_FREESECT;
        uint32_t written = 0;
        CFWriteAt(root, &free, 4, 512 + 4 * 1, &written);
        CFReleaseStorage(root);
    };
    EXPECT_DEATH(damageAndClose(), "compound file damaged after the close: the chain of the "
                                   "directory holds FFFFFFFF");
    // A sound file closes quietly.
    CFStorageHandle* root = nullptr;
    ASSERT_EQ(Create(dir.file("sound.cf"), eCFNoCompaction, &root), S_OK);
    ASSERT_EQ(WriteStream(root, L"s", Pattern(5000, 1)), S_OK);
    EXPECT_EQ(CFReleaseStorage(root), S_OK);
}

} // namespace
