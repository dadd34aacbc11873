// What a crash leaves of a compound file whose sector rewrites are held
// (CFHoldWrites): a copy of the file's bytes taken while a batch holds them
// (which is what SIGKILL leaves, the page cache being the file) must open, pass
// the integrity check and give every stream whole contents it had, never a mix
// of two; a copy taken in the middle of a write-out of what was held may also
// hold sectors nothing claims, never one claimed twice. Checked by the engine
// and by Python's olefile, after every step of a table of batches, before
// every write of their final write-out, and after SIGKILLs at random moments
// of a child process that writes with holding on.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cfapi.h"
#include "storage/cfcheck.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/process.h"

using cftest::Wide;

namespace {

// Stream contents that say what they are: 16-byte blocks of (seed, size, block
// number, ~seed), cut to the size. A stream holding parts of two writes, or
// blocks out of place, no longer matches what its first block announces.
std::string Tagged(uint32_t seed, uint32_t size) {
    std::string out;
    out.reserve(size + 16);
    for (uint32_t block = 0; out.size() < size; ++block) {
        uint8_t bytes[16];
        CFSet32(bytes, seed);
        CFSet32(bytes + 4, size);
        CFSet32(bytes + 8, block);
        CFSet32(bytes + 12, ~seed);
        out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    out.resize(size);
    return out;
}

// Whether data is whole contents made by Tagged (or empty: a stream just
// created or set to size 0 before its write).
bool WholeTagged(const std::string& data) {
    if (data.empty())
        return true;
    if (data.size() < 8)
        return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    return CFGet32(p + 4) == data.size() && data == Tagged(CFGet32(p), CFGet32(p + 4));
}

// The same judgement by olefile, for each file named on the command line:
// "FILE <path>", then "BAD <stream>" for each stream that is no whole tagged
// contents, "ISSUE <text>" for each problem olefile notes, or "ERROR <text>"
// when it cannot read the file; then "N <count>" with the streams it read.
const char* kOlefileJudge = R"(
import struct, sys, olefile
def whole(data):
    if not data:
        return True
    if len(data) < 8:
        return False
    seed, size = struct.unpack_from("<II", data)
    if size != len(data):
        return False
    blocks = (size + 15) // 16
    want = b"".join(struct.pack("<IIII", seed, size, b, seed ^ 0xFFFFFFFF) for b in range(blocks))
    return data == want[:size]
for path in sys.argv[1:]:
    print("FILE\t" + path)
    try:
        ole = olefile.OleFileIO(path)
        for kind, message in ole.parsing_issues:
            print("ISSUE\t%s" % message)
        count = 0
        for entry in ole.listdir(streams=True, storages=False):
            name = "/".join(entry)
            if not whole(ole.openstream(entry).read()):
                print("BAD\t" + name)
            count += 1
        print("N\t%d" % count)
        ole.close()
    except Exception as error:
        print("ERROR\t%r" % error)
)";

// Runs the olefile judgement over the files and fails for every fault it
// reports; *read gets the number of streams it read in each file.
void JudgeWithOlefile(const std::vector<std::string>& paths, std::map<std::string, int>* read) {
    if (paths.empty())
        return;
    std::vector<std::string> argv = {vyntest::kPython, "-c", kOlefileJudge};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const vyntest::ProcessResult r = vyntest::RunProgram(argv);
    ASSERT_EQ(r.exitCode, 0) << "python3 with olefile (Debian package python3-olefile) failed";
    std::istringstream in(r.output);
    std::string file;
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string kind = line.substr(0, tab), rest = line.substr(tab + 1);
        if (kind == "FILE")
            file = rest;
        else if (kind == "N")
            (*read)[file] = std::stoi(rest);
        else
            ADD_FAILURE() << "olefile on " << file << ": " << kind << " " << rest;
    }
    EXPECT_EQ(read->size(), paths.size());
}

// Every stream of the file at path by name (UTF-8), read by the engine.
bool ReadStreams(const std::string& path, std::map<std::string, std::string>* streams) {
    CFStorageHandle* root = nullptr;
    HRESULT hr = cftest::Open(path, eCFReadOnly, &root);
    if (FAILED(hr)) {
        ADD_FAILURE() << path << " does not open: " << cftest::Hex(hr);
        return false;
    }
    hr = cftest::ListAll(root, "", streams);
    CFStorageHandleFree(root);
    EXPECT_EQ(hr, S_OK) << path << " cannot be walked";
    return SUCCEEDED(hr);
}

// ---- A table of held batches ----

using Streams = std::map<std::string, std::string>;

// Names of the streams two listings do not share alike, for messages.
std::string Differences(const Streams& a, const Streams& b) {
    std::string out;
    for (const auto& [name, data] : a) {
        auto at = b.find(name);
        if (at == b.end() || at->second != data)
            out += " " + name + (at == b.end() ? "(only in the copy)" : "(changed)");
    }
    for (const auto& [name, data] : b)
        if (!a.count(name))
            out += " " + name + "(missing)";
    return out;
}

// What a crash in the middle of a write-out of held sectors may leave besides
// whole streams: sectors that nothing claims, chains longer than their
// streams. Never a sector claimed twice, so the file opens for writing, and a
// compaction of it is sound and keeps every stream (`streams`, as read).
void CheckCutShort(const std::string& copy, const Streams& streams, cftest::CheckedTempDir* dir) {
    dir->damaged(copy);
    CFCheckReport report;
    CFCheckPath(Wide(copy).c_str(), eCFCheckBalancedTrees, &report);
    EXPECT_EQ(report.crossLinked, 0u) << report.fault;
    const std::string compacted = copy + ".compacted";
    std::filesystem::copy_file(copy, compacted);
    CFStorageHandle* root = nullptr;
    EXPECT_EQ(CFOpenFile(Wide(compacted).c_str(), eCFNoCompaction, &root), S_OK);
    if (root == nullptr)
        return;
    EXPECT_EQ(CFCompact(root, 0), S_OK);
    EXPECT_EQ(CFReleaseStorage(root), S_OK);
    EXPECT_EQ(cftest::CheckFault(compacted), "");
    Streams after;
    if (ReadStreams(compacted, &after)) {
        EXPECT_TRUE(after == streams)
            << "the compaction changed streams" << Differences(after, streams);
    }
}

constexpr const char* kAbsent = "(absent)";

// A file under change through the programming interface, with what each
// stream holds now and every contents each has held (kAbsent included).
class Batch {
public:
    // io: the byte provider to open the file with (the file provider when null).
    Batch(cftest::CheckedTempDir* dir, const std::string& name, uint32_t flags,
          const CFIoTable* io = nullptr)
        : dir_(dir), name_(name), path_(dir->file(name + ".cf")) {
        // Opened as the container opens its files: never compacted on the way.
        EXPECT_EQ(CFCreateFile(Wide(path_).c_str(), eCFCreateAlways | flags, &root_), S_OK);
        EXPECT_EQ(CFReleaseStorage(root_), S_OK);
        root_ = nullptr;
        if (io != nullptr)
            EXPECT_EQ(cftest::Open(path_, eCFNoCompaction, &root_, io), S_OK);
        else
            EXPECT_EQ(CFOpenFile(Wide(path_).c_str(), eCFNoCompaction, &root_), S_OK);
    }

    ~Batch() {
        if (root_ != nullptr)
            CFReleaseStorage(root_);
    }

    const std::string& path() const { return path_; }
    CFStorageHandle* root() const { return root_; }
    const Streams& now() const { return now_; }

    void Put(const std::string& name, const std::string& data) {
        CFStreamHandle* s = nullptr;
        ASSERT_EQ(CFCreateStream(root_, Wide(name).c_str(), 0, &s), S_OK) << name;
        Saw(name, "");
        Write(s, name, data);
    }
    // Set to size 0, then written anew.
    void Rewrite(const std::string& name, const std::string& data) {
        CFStreamHandle* s = nullptr;
        ASSERT_EQ(CFOpenStream(root_, Wide(name).c_str(), 0, &s), S_OK) << name;
        EXPECT_EQ(CFStreamSetSize(s, 0), S_OK);
        Saw(name, "");
        Write(s, name, data);
    }
    void Destroy(const std::string& name) {
        ASSERT_EQ(CFDestroyElement(root_, Wide(name).c_str()), S_OK) << name;
        Saw(name, kAbsent);
    }
    void Rename(const std::string& from, const std::string& to) {
        ASSERT_EQ(CFRenameElement(root_, Wide(from).c_str(), Wide(to).c_str()), S_OK) << from;
        const std::string data = now_[from];
        Saw(from, kAbsent);
        Saw(to, data);
    }

    // Forgets every contents but the present ones: the file on disk holds
    // these now.
    void Settled() {
        seen_.clear();
        for (const auto& [name, data] : now_)
            seen_[name].insert(data);
    }

    // Checks a copy of the file's bytes as they are now. With `settled`, it
    // must hold those streams and nothing else; otherwise each stream must
    // hold contents it has held since the last Settled (or be absent, if it
    // was). cutShort: the copy is of a write-out stopped half-way (see
    // CheckCutShort).
    Streams CheckCopy(const std::string& step, const Streams* settled, bool cutShort = false) {
        const std::string copy = dir_->file(name_ + "-" + std::to_string(copies_.size()) + ".cf");
        std::filesystem::copy_file(path_, copy);
        copies_.push_back(copy);
        labels_[copy] = step;
        if (!cutShort) {
            HRESULT hr = S_OK;
            const std::string fault = cftest::CheckFault(copy, eCFCheckBalancedTrees, &hr);
            EXPECT_EQ(hr, S_OK) << step << ": " << fault;
            if (FAILED(hr))
                dir_->damaged(copy);
        }
        Streams got;
        if (!ReadStreams(copy, &got))
            return got;
        expected_[copy] = got.size();
        if (cutShort)
            CheckCutShort(copy, got, dir_);
        if (settled != nullptr) {
            EXPECT_TRUE(got == *settled) << step << ": the copy is not the file before the batch"
                                         << Differences(got, *settled);
            return got;
        }
        for (const auto& [name, data] : got)
            EXPECT_TRUE(seen_[name].count(data))
                << step << ": stream " << name << " holds " << data.size()
                << " bytes it never held (whole tagged contents: " << WholeTagged(data) << ")";
        for (const auto& [name, contents] : seen_) {
            if (!got.count(name)) {
                EXPECT_TRUE(contents.count(kAbsent)) << step << ": stream " << name << " is lost";
            }
        }
        return got;
    }

    // olefile over every copy: it reads each, finds every stream whole, and
    // as many streams as the engine.
    void JudgeCopies() {
        std::map<std::string, int> read;
        JudgeWithOlefile(copies_, &read);
        for (const auto& [copy, count] : expected_)
            EXPECT_EQ(read[copy], static_cast<int>(count)) << labels_[copy];
    }

private:
    void Write(CFStreamHandle* s, const std::string& name, const std::string& data) {
        uint32_t done = 0;
        EXPECT_EQ(CFStreamWrite(s, data.data(), static_cast<uint32_t>(data.size()), &done), S_OK);
        EXPECT_EQ(CFReleaseStream(s), S_OK);
        Saw(name, data);
    }
    void Saw(const std::string& name, const std::string& data) {
        if (!now_.count(name))
            seen_[name].insert(kAbsent);
        if (data == kAbsent)
            now_.erase(name);
        else
            now_[name] = data;
        seen_[name].insert(data);
    }

    cftest::CheckedTempDir* dir_;
    std::string name_;
    std::string path_;
    CFStorageHandle* root_ = nullptr;
    Streams now_;
    std::map<std::string, std::set<std::string>> seen_;
    std::vector<std::string> copies_;
    std::map<std::string, std::string> labels_;
    std::map<std::string, size_t> expected_;
};

struct HeldStep {
    const char* what;
    std::function<void(Batch&)> run;
};

struct HeldCase {
    const char* name;
    std::function<void(Batch&)> before; // written through, before holding
    std::vector<HeldStep> steps;        // held
    // The batch holds more than the engine keeps in memory: what it held is
    // written out on the way, so copies show streams as they were at
    // different moments (each whole).
    bool overflows;
};

// Contents of a mini stream (up to 4096 bytes) and of regular ones.
std::string Mini(uint32_t seed, uint32_t size = 3000) {
    return Tagged(seed, size);
}
std::string Regular(uint32_t seed, uint32_t size) {
    return Tagged(seed, size);
}

void Prepare(Batch& b) {
    b.Put("A", Regular(1, 20000));
    b.Put("B", Regular(2, 9000));
    b.Put("m1", Mini(3));
    b.Put("m2", Mini(4, 700));
    b.Put("m3", Mini(5, 4095));
}

const HeldCase kHeldCases[] = {
    {"RewriteLarger",
     Prepare,
     {{"A to 40,000 bytes", [](Batch& b) { b.Rewrite("A", Regular(11, 40000)); }},
      {"m1 to 3,900 bytes", [](Batch& b) { b.Rewrite("m1", Mini(12, 3900)); }},
      {"m2 out of the mini stream", [](Batch& b) { b.Rewrite("m2", Regular(13, 12000)); }},
      {"B to 70,000 bytes", [](Batch& b) { b.Rewrite("B", Regular(14, 70000)); }}},
     false},
    {"RewriteSmaller",
     Prepare,
     {{"A to 9,000 bytes", [](Batch& b) { b.Rewrite("A", Regular(21, 9000)); }},
      {"B into the mini stream", [](Batch& b) { b.Rewrite("B", Mini(22, 2000)); }},
      {"m3 to 100 bytes", [](Batch& b) { b.Rewrite("m3", Mini(23, 100)); }},
      {"new C where A was", [](Batch& b) { b.Put("C", Regular(24, 30000)); }}},
     false},
    {"DestroyThenCreate",
     Prepare,
     {{"destroy A", [](Batch& b) { b.Destroy("A"); }},
      {"destroy m1", [](Batch& b) { b.Destroy("m1"); }},
      {"create N", [](Batch& b) { b.Put("N", Regular(31, 30000)); }},
      {"create mini P", [](Batch& b) { b.Put("P", Mini(32, 2900)); }},
      {"destroy B, create A again",
       [](Batch& b) {
           b.Destroy("B");
           b.Put("A", Regular(33, 24000));
       }}},
     false},
    {"Rename",
     Prepare,
     {{"rename A to Z", [](Batch& b) { b.Rename("A", "Z"); }},
      {"rename m1 to n1", [](Batch& b) { b.Rename("m1", "n1"); }},
      {"rewrite Z", [](Batch& b) { b.Rewrite("Z", Regular(41, 36000)); }},
      {"rename Z back to A, rewrite n1",
       [](Batch& b) {
           b.Rename("Z", "A");
           b.Rewrite("n1", Mini(42, 3500));
       }}},
     false},
    {"GrowthPastTheEnd",
     Prepare,
     {{"a new stream of 600,000 bytes", [](Batch& b) { b.Put("big", Regular(51, 600000)); }},
      {"forty more mini streams",
       [](Batch& b) {
           for (uint32_t i = 0; i < 40; ++i)
               b.Put("n" + std::to_string(i), Mini(100 + i, 64 * (i + 1)));
       }},
      {"destroy big, A to 300,000 bytes",
       [](Batch& b) {
           b.Destroy("big");
           b.Rewrite("A", Regular(52, 300000));
       }}},
     false},
    {"HeldBytesOverflow",
     [](Batch& b) {
         Prepare(b);
         for (uint32_t i = 0; i < 60; ++i)
             b.Put("r" + std::to_string(i), Regular(200 + i, 20000));
     },
     {{"300 mini streams",
       [](Batch& b) {
           for (uint32_t i = 0; i < 300; ++i)
               b.Put("p" + std::to_string(i), Mini(300 + i, 3000 + i));
       }},
      {"destroy every second, rewrite the regular ones",
       [](Batch& b) {
           for (uint32_t i = 0; i < 300; i += 2)
               b.Destroy("p" + std::to_string(i));
           for (uint32_t i = 0; i < 60; ++i)
               b.Rewrite("r" + std::to_string(i), Regular(700 + i, 20000 + 97 * i));
       }},
      {"500 more mini streams",
       [](Batch& b) {
           for (uint32_t i = 0; i < 500; ++i)
               b.Put("q" + std::to_string(i), Mini(1000 + i, 3500));
       }},
      {"rename and rewrite",
       [](Batch& b) {
           for (uint32_t i = 1; i < 300; i += 4)
               b.Rename("p" + std::to_string(i), "s" + std::to_string(i));
           for (uint32_t i = 0; i < 60; i += 3)
               b.Rewrite("r" + std::to_string(i), Mini(2000 + i));
       }}},
     true},
};

void PrintTo(const HeldCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldBatch : public ::testing::TestWithParam<std::tuple<HeldCase, uint32_t>> {};

// After every step of a held batch a copy of the file opens, passes the check
// and gives each stream whole contents: while nothing was written out on the
// way, exactly the file before the batch. When holding stops, the file is the
// batch's result.
TEST_P(HeldBatch, CopiesHoldEveryStreamWhole) {
    const HeldCase& c = std::get<0>(GetParam());
    cftest::CheckedTempDir dir;
    Batch b(&dir, c.name, std::get<1>(GetParam()));
    ASSERT_NE(b.root(), nullptr);
    c.before(b);
    b.Settled();
    const Streams before = b.now();
    ASSERT_EQ(CFHoldWrites(b.root(), 1), S_OK);
    b.CheckCopy("holding", &before);
    bool writtenOnTheWay = false;
    for (const HeldStep& step : c.steps) {
        step.run(b);
        if (HasFatalFailure())
            return;
        writtenOnTheWay |= b.CheckCopy(step.what, c.overflows ? nullptr : &before) != before;
    }
    EXPECT_EQ(writtenOnTheWay, c.overflows);
    const Streams after = b.now();
    ASSERT_EQ(CFHoldWrites(b.root(), 0), S_OK);
    b.CheckCopy("written out", &after);
    b.JudgeCopies();
}

// A byte provider over the file provider that, while armed, keeps a copy of
// the file's bytes before each write: what a crash just before that write
// would leave. One file at a time (the tests are serial).
class BeforeEachWrite {
public:
    explicit BeforeEachWrite(const std::string& path) {
        Path() = path;
        Copies().clear();
    }
    ~BeforeEachWrite() { Path().clear(); }
    BeforeEachWrite(const BeforeEachWrite&) = delete;
    BeforeEachWrite& operator=(const BeforeEachWrite&) = delete;

    static std::vector<std::string>& Copies() {
        static std::vector<std::string> copies;
        return copies;
    }
    static const CFIoTable* Table() {
        static const CFIoTable table = [] {
            CFIoTable t = *CFGetFileIoTable();
            t.IoWriteAt = WriteAt;
            t.IoSetSize = SetSize;
            return t;
        }();
        return &table;
    }

private:
    static std::string& Path() {
        static std::string path;
        return path;
    }
    static void Take() {
        if (!Path().empty())
            Copies().push_back(cftest::ReadFile(Path()));
    }
    static HRESULT WriteAt(CFIoHandle h, const void* data, DWORD size, DWORD* done,
                           uint64_t offset) {
        Take();
        return CFGetFileIoTable()->IoWriteAt(h, data, size, done, offset);
    }
    static HRESULT SetSize(CFIoHandle h, uint64_t size) {
        Take();
        return CFGetFileIoTable()->IoSetSize(h, size);
    }
};

// A write-out of what a batch held, cut short before any of its writes (as if
// the process had died there): the file gives each stream contents it had
// before or after the batch, whole, by the engine and by olefile, and holds
// nothing worse than sectors nobody claims.
class HeldWriteOut : public HeldBatch {};

TEST_P(HeldWriteOut, CutShortItLeavesEveryStreamWhole) {
    const HeldCase& c = std::get<0>(GetParam());
    cftest::CheckedTempDir dir;
    Batch b(&dir, c.name, std::get<1>(GetParam()), BeforeEachWrite::Table());
    ASSERT_NE(b.root(), nullptr);
    c.before(b);
    b.Settled();
    ASSERT_EQ(CFHoldWrites(b.root(), 1), S_OK);
    for (const HeldStep& step : c.steps)
        step.run(b);
    if (HasFatalFailure())
        return;
    std::vector<std::string> cuts;
    {
        BeforeEachWrite copies(b.path());
        ASSERT_EQ(CFHoldWrites(b.root(), 0), S_OK);
        cuts.swap(BeforeEachWrite::Copies());
    }
    // The file before the first write and after the last are checked above.
    EXPECT_GE(cuts.size(), 4u); // data, tables, header, directory, tables
    const std::string file = cftest::ReadFile(b.path());
    for (size_t k = 1; k < cuts.size(); ++k) {
        vyntest::WriteFile(b.path(), cuts[k]);
        b.CheckCopy("before write " + std::to_string(k + 1), nullptr, true);
    }
    vyntest::WriteFile(b.path(), file);
    b.JudgeCopies();
}

// Every batch with both sector sizes, but the overflow (the same in bytes
// either way) only with 4096-byte sectors.
std::vector<std::tuple<HeldCase, uint32_t>> HeldRuns() {
    std::vector<std::tuple<HeldCase, uint32_t>> runs;
    for (const HeldCase& c : kHeldCases) {
        if (!c.overflows)
            runs.emplace_back(c, 0u);
        runs.emplace_back(c, uint32_t{eCFBigSectors});
    }
    return runs;
}

std::string HeldRunName(const ::testing::TestParamInfo<HeldBatch::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_4096" : "_512");
}

INSTANTIATE_TEST_SUITE_P(Batches, HeldBatch, ::testing::ValuesIn(HeldRuns()), HeldRunName);

// The write-out at the end of every batch but the overflow (whose write-outs
// on the way are the same kind), with both sector sizes.
std::vector<std::tuple<HeldCase, uint32_t>> WriteOutRuns() {
    std::vector<std::tuple<HeldCase, uint32_t>> runs;
    for (const auto& run : HeldRuns())
        if (!std::get<0>(run).overflows)
            runs.push_back(run);
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Batches, HeldWriteOut, ::testing::ValuesIn(WriteOutRuns()), HeldRunName);

// ---- SIGKILL ----

// The writer the kill loop kills: opens the file as the container does, holds its writes and
// changes ten streams for ever (rewrites of every size on both sides of the cutoff, destroys,
// renames), writing out what it held every few changes as a commit does. It tells the parent
// through `ready` once it holds writes, and stops by itself after a few seconds should nobody kill
// it. Shared by the kill loop and its writer: a write-out of what is held is no single write, so a
// kill in its middle leaves parts of two states; the parent kills only outside it (Dekker's
// handshake over these two flags).
struct KillGate {
    std::atomic<int> killWanted;
    std::atomic<int> writingOut;
};

[[noreturn]] void Writer(const std::string& path, int ready, uint32_t seed, KillGate* gate) {
    CFStorageHandle* root = nullptr;
    if (FAILED(CFOpenFile(Wide(path).c_str(), eCFNoCompaction, &root)) ||
        FAILED(CFHoldWrites(root, 1)))
        _exit(2);
    std::mt19937 random(seed);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool told = false;
    for (uint32_t n = 0; std::chrono::steady_clock::now() < stop; ++n) {
        const uint32_t k = random() % 10;
        const std::wstring name = L"s" + std::to_wstring(k), other = L"r" + std::to_wstring(k);
        CFElementStat stat;
        const bool has = SUCCEEDED(CFStatElement(root, name.c_str(), &stat));
        const bool hasOther = SUCCEEDED(CFStatElement(root, other.c_str(), &stat));
        const uint32_t what = random() % 8;
        if (what == 0 && has) {
            CFDestroyElement(root, name.c_str());
        } else if (what == 1 && has != hasOther) {
            CFRenameElement(root, has ? name.c_str() : other.c_str(),
                            has ? other.c_str() : name.c_str());
        } else {
            const uint32_t size = random() % 2 ? 8 + random() % 4088 : 4097 + random() % 40000;
            const std::string data = Tagged(random(), size);
            CFStreamHandle* s = nullptr;
            HRESULT hr = has ? CFOpenStream(root, name.c_str(), 0, &s)
                             : CFCreateStream(root, name.c_str(), 0, &s);
            if (SUCCEEDED(hr) && has)
                hr = CFStreamSetSize(s, 0);
            uint32_t done = 0;
            if (SUCCEEDED(hr))
                CFStreamWrite(s, data.data(), size, &done);
            if (s != nullptr)
                CFReleaseStream(s);
        }
        if (n % 7 == 6) {
            gate->writingOut.store(1);
            if (gate->killWanted.load()) {
                gate->writingOut.store(0);
                for (;;)
                    pause();
            }
            CFHoldWrites(root, 0);
            CFHoldWrites(root, 1);
            gate->writingOut.store(0);
        }
        if (!told && n >= 3) {
            told = write(ready, "r", 1) == 1;
        }
    }
    _exit(0);
}

// Kills the writer, whatever way the test leaves.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Checks the copy of a killed writer's file: every stream holds whole
// contents; killed between two write-outs, the file is the one the last
// write-out left, sound; killed in the middle of one, see CheckCutShort.
// *streams gets the number of streams by file, for olefile.
bool CheckKilled(const std::string& copy, bool inWriteOut, cftest::CheckedTempDir* dir,
                 std::map<std::string, size_t>* streams) {
    if (!inWriteOut) {
        HRESULT hr = S_OK;
        const std::string fault = cftest::CheckFault(copy, eCFCheckBalancedTrees, &hr);
        EXPECT_EQ(hr, S_OK) << fault;
    }
    Streams got;
    if (!ReadStreams(copy, &got))
        return false;
    (*streams)[copy] = got.size();
    for (const auto& [name, data] : got)
        EXPECT_TRUE(WholeTagged(data)) << "stream " << name << " of " << data.size() << " bytes";
    if (inWriteOut)
        CheckCutShort(copy, got, dir);
    return !::testing::Test::HasFailure();
}

// A child writing with holding on is killed at random moments, 100 times; after
// each kill a copy of the file's bytes gives every stream whole contents, by
// the engine and by olefile, and passes the check (see CheckKilled for kills
// in the middle of a write-out). The next child goes on with the file the
// last one left.
TEST(HeldWritesKill, EveryKillLeavesWholeStreams) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("killed.cf");
    {
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(Wide(path).c_str(), eCFCreateAlways | eCFBigSectors, &root), S_OK);
        for (uint32_t k = 0; k < 10; ++k) {
            CFStreamHandle* s = nullptr;
            ASSERT_EQ(CFCreateStream(root, (L"s" + std::to_wstring(k)).c_str(), 0, &s), S_OK);
            const std::string data = Tagged(k, k % 2 ? 3000 : 20000);
            uint32_t done = 0;
            EXPECT_EQ(CFStreamWrite(s, data.data(), static_cast<uint32_t>(data.size()), &done),
                      S_OK);
            CFReleaseStream(s);
        }
        CFReleaseStorage(root);
    }
    void* shared =
        mmap(nullptr, sizeof(KillGate), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    KillGate* gate = new (shared) KillGate();
    std::mt19937 random(20261214);
    std::vector<std::string> copies;
    std::map<std::string, size_t> streams;
    int inWriteOuts = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        gate->killWanted.store(0);
        gate->writingOut.store(0);
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        ChildGuard child;
        child.pid = fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            close(pipeEnds[0]);
            Writer(path, pipeEnds[1], random(), gate);
        }
        close(pipeEnds[1]);
        char byte = 0;
        const bool ready = read(pipeEnds[0], &byte, 1) == 1;
        close(pipeEnds[0]);
        if (round % 10 == 9) {
            // Every tenth kill aims at a write-out: it comes as soon as the
            // writer is seen in one (a slow build may let random moments
            // miss them all).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (gate->writingOut.load() == 0 && std::chrono::steady_clock::now() < until)
                sched_yield();
        } else {
            usleep(random() % 8000);
        }
        gate->killWanted.store(1);
        const bool inWriteOut = gate->writingOut.load() != 0;
        kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        child.pid = -1;
        ASSERT_TRUE(ready) << "the writer could not start (status " << status << ")";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";

        const std::string copy = dir.file("kill-" + std::to_string(round) + ".cf");
        std::filesystem::copy_file(path, copy);
        copies.push_back(copy);
        inWriteOuts += inWriteOut;
        if (!CheckKilled(copy, inWriteOut, &dir, &streams)) {
            dir.damaged(path);
            return;
        }
        if (inWriteOut) {
            // The next writer starts from the file as the compaction leaves it.
            std::filesystem::copy_file(copy + ".compacted", path,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    // Kills landed in write-outs (every tenth aims at one).
    EXPECT_GE(inWriteOuts, 1);
    printf("100 kills, %d in the middle of a write-out\n", inWriteOuts);
    std::map<std::string, int> read;
    JudgeWithOlefile(copies, &read);
    for (const auto& [copy, count] : streams)
        EXPECT_EQ(read[copy], static_cast<int>(count)) << copy;
}

} // namespace
