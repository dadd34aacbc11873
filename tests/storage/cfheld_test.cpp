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

extern char** environ;

#include "storage/cfapi.h"
#include "storage/cfcheck.h"
#include "tests/storage/cftest_util.h"
#include "tests/storage/checked_dir.h"
#include "tests/support/child_case.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"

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
    // Written over from its start, without a size change first (same size
    // or larger).
    void Overwrite(const std::string& name, const std::string& data) {
        CFStreamHandle* s = nullptr;
        ASSERT_EQ(CFOpenStream(root_, Wide(name).c_str(), 0, &s), S_OK) << name;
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

    // Checks a copy of the file's bytes as they are now: it passes the check.
    // With `settled`, it must hold those streams and nothing else; otherwise
    // each stream must hold contents it has held since the last Settled (or
    // be absent, if it was).
    Streams CheckCopy(const std::string& step, const Streams* settled) {
        const std::string copy = dir_->file(name_ + "-" + std::to_string(copies_.size()) + ".cf");
        std::filesystem::copy_file(path_, copy);
        copies_.push_back(copy);
        labels_[copy] = step;
        HRESULT hr = S_OK;
        const std::string fault = cftest::CheckFault(copy, eCFCheckBalancedTrees, &hr);
        EXPECT_EQ(hr, S_OK) << step << ": " << fault;
        if (FAILED(hr))
            dir_->damaged(copy);
        Streams got;
        if (!ReadStreams(copy, &got))
            return got;
        expected_[copy] = got.size();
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
    // The batch holds more than the engine keeps in memory: some of what it
    // held is written out on the way (never the old state's tables, directory
    // or streams).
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
    {"OverwriteInPlace",
     Prepare,
     {{"A written over", [](Batch& b) { b.Overwrite("A", Regular(61, 20000)); }},
      {"m1 written over", [](Batch& b) { b.Overwrite("m1", Mini(62, 3000)); }},
      {"B written over and lengthened", [](Batch& b) { b.Overwrite("B", Regular(63, 15000)); }},
      {"A written over again", [](Batch& b) { b.Overwrite("A", Regular(64, 20000)); }}},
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
// and holds exactly the file before the batch, also when the batch holds more
// than the engine keeps and writes some of it out on the way. When holding
// stops, the file is the batch's result.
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
    size_t mostHeld = 0;
    for (const HeldStep& step : c.steps) {
        step.run(b);
        if (HasFatalFailure())
            return;
        mostHeld = std::max(mostHeld, b.root()->file->held->bytes);
        b.CheckCopy(step.what, &before);
    }
    // What the engine holds stays within its bound (2 MiB): the overflow
    // wrote some out on the way.
    EXPECT_LE(mostHeld, size_t{2} << 20);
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
    // When set, called before each write (with its number, from 1) instead
    // of taking a copy.
    static std::function<void(long)>& Hook() {
        static std::function<void(long)> hook;
        return hook;
    }
    static const CFIoTable* Table() {
        static const CFIoTable table = [] {
            CFIoTable t = *CFGetFileIoTable();
            t.IoWrite = Write;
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
        static long writes = 0;
        if (Path().empty())
            writes = 0;
        else if (Hook())
            Hook()(++writes);
        else
            Copies().push_back(cftest::ReadFile(Path()));
    }
    static HRESULT Write(CFIoHandle h, const void* data, DWORD size, DWORD* done) {
        Take();
        return CFGetFileIoTable()->IoWrite(h, data, size, done);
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
// the process had died there): the file passes the check and holds the
// streams of before the batch or of after it, whole, by the engine and by
// olefile.
class HeldWriteOut : public HeldBatch {};

TEST_P(HeldWriteOut, CutShortItLeavesEveryStreamWhole) {
    const HeldCase& c = std::get<0>(GetParam());
    cftest::CheckedTempDir dir;
    Batch b(&dir, c.name, std::get<1>(GetParam()), BeforeEachWrite::Table());
    ASSERT_NE(b.root(), nullptr);
    c.before(b);
    b.Settled();
    const Streams before = b.now();
    ASSERT_EQ(CFHoldWrites(b.root(), 1), S_OK);
    for (const HeldStep& step : c.steps)
        step.run(b);
    if (HasFatalFailure())
        return;
    const Streams after = b.now();
    std::vector<std::string> cuts;
    {
        BeforeEachWrite copies(b.path());
        ASSERT_EQ(CFHoldWrites(b.root(), 0), S_OK);
        cuts.swap(BeforeEachWrite::Copies());
    }
    EXPECT_GE(cuts.size(), 2u); // the held sectors, the header
    const std::string file = cftest::ReadFile(b.path());
    for (size_t k = 0; k < cuts.size(); ++k) {
        vyntest::WriteFile(b.path(), cuts[k]);
        const Streams got = b.CheckCopy("before write " + std::to_string(k + 1), nullptr);
        EXPECT_TRUE(got == before || got == after)
            << "before write " << k + 1
            << ": neither the old state nor the new:" << Differences(got, before);
    }
    vyntest::WriteFile(b.path(), file);
    b.JudgeCopies();
}

// A compaction of a file whose FAT needs a DIFAT sector (512-byte sectors,
// more than 109 FAT sectors), stopped before each of its last writes (the
// bridge's, the copy over the old sectors, the headers and the cut): the file
// passes the check and holds the streams it held.
TEST(CompactionCutShort, TheFileIsTheOldOrTheNewBeforeEachWrite) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("difat.cf");
    Streams expected;
    {
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(CFCreateFile(Wide(path).c_str(), eCFCreateAlways, &root), S_OK);
        const std::pair<const char*, uint32_t> streams[] = {{"big", 7400000}, {"gone", 300000},
                                                            {"m1", 3000},     {"m2", 100},
                                                            {"mgone", 2000},  {"r1", 9000}};
        for (const auto& [name, size] : streams) {
            CFStreamHandle* s = nullptr;
            ASSERT_EQ(CFCreateStream(root, Wide(name).c_str(), 0, &s), S_OK);
            const std::string data = Tagged(size, size);
            uint32_t done = 0;
            ASSERT_EQ(CFStreamWrite(s, data.data(), size, &done), S_OK);
            CFReleaseStream(s);
            expected[name] = data;
        }
        ASSERT_EQ(CFReleaseStorage(root), S_OK);
    }
    ASSERT_GT(CFGet32(reinterpret_cast<const uint8_t*>(cftest::ReadFile(path).data()) +
                      eCFHdrFatSectorCount),
              109u);
    expected.erase("gone");
    expected.erase("mgone");
    const std::string counted = dir.file("counted.cf");
    std::filesystem::copy_file(path, counted);
    // The same compaction twice: once to count its writes, once stopped.
    long total = 0;
    for (const std::string& file : {counted, path}) {
        CFStorageHandle* root = nullptr;
        ASSERT_EQ(cftest::Open(file, eCFNoCompaction, &root, BeforeEachWrite::Table()), S_OK);
        for (const char* name : {"gone", "mgone"})
            ASSERT_EQ(CFDestroyElement(root, Wide(name).c_str()), S_OK);
        long checked = 0;
        {
            BeforeEachWrite copies(file);
            BeforeEachWrite::Hook() = [&](long n) {
                if (file == counted) {
                    total = n;
                    return;
                }
                if (n <= total - 14)
                    return;
                ++checked;
                EXPECT_EQ(cftest::CheckFault(file), "") << "before write " << n << " of " << total;
                Streams got;
                EXPECT_TRUE(ReadStreams(file, &got) && got == expected)
                    << "before write " << n << " of " << total << Differences(got, expected);
            };
            EXPECT_EQ(CFCompact(root, 0), S_OK);
            BeforeEachWrite::Hook() = nullptr;
        }
        EXPECT_EQ(CFReleaseStorage(root), S_OK);
        if (file == path) {
            EXPECT_EQ(checked, 14);
        }
        Streams got;
        EXPECT_TRUE(ReadStreams(file, &got) && got == expected) << Differences(got, expected);
    }
    EXPECT_LT(cftest::ReadFile(path).size(), 7400000u + 400000u);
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

// Checks the copy of a killed writer's file: it passes the check and every
// stream holds whole contents, also when the kill came in the middle of a
// write-out. *streams gets the number of streams by file, for olefile.
bool CheckKilled(const std::string& copy, std::map<std::string, size_t>* streams) {
    HRESULT hr = S_OK;
    const std::string fault = cftest::CheckFault(copy, eCFCheckBalancedTrees, &hr);
    EXPECT_EQ(hr, S_OK) << fault;
    Streams got;
    if (!ReadStreams(copy, &got))
        return false;
    (*streams)[copy] = got.size();
    for (const auto& [name, data] : got)
        EXPECT_TRUE(WholeTagged(data)) << "stream " << name << " of " << data.size() << " bytes";
    return !::testing::Test::HasFailure();
}

// A child writing with holding on is killed at random moments, 100 times; after
// each kill a copy of the file's bytes gives every stream whole contents, by
// the engine and by olefile, and passes the check, also after kills in the
// middle of a write-out. The next child goes on with the file the last one
// left.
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
        if (!CheckKilled(copy, &streams)) {
            dir.damaged(path);
            return;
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

// ---- SIGKILL at a chosen write ----

// A representative held run, the same on every call: twelve streams on both
// sides of the cutoff changed 48 times (rewrites to new sizes, creates,
// destroys, renames) beside one it never touches, with a commit (the held
// writes written out) every six changes, then, with holding off, a compaction
// and the close.
struct RunStep {
    enum Kind { kWrite, kDestroy, kRename, kCommit, kCompact } kind;
    std::string name, other;
    uint32_t seed = 0, size = 0;
};

std::vector<RunStep> HeldRun() {
    std::vector<RunStep> run;
    std::mt19937 random(119);
    std::set<std::string> present;
    for (uint32_t k = 0; k < 12; ++k)
        present.insert("s" + std::to_string(k));
    for (uint32_t n = 1; n <= 48; ++n) {
        const uint32_t k = random() % 12;
        const std::string name = "s" + std::to_string(k), other = "r" + std::to_string(k);
        const bool has = present.count(name) != 0, hasOther = present.count(other) != 0;
        const uint32_t what = random() % 6;
        if (what == 0 && has) {
            run.push_back({RunStep::kDestroy, name, "", 0, 0});
            present.erase(name);
        } else if (what == 1 && has != hasOther) {
            const std::string from = has ? name : other, to = has ? other : name;
            run.push_back({RunStep::kRename, from, to, 0, 0});
            present.erase(from);
            present.insert(to);
        } else {
            const uint32_t size = random() % 2 ? 8 + random() % 4088 : 4097 + random() % 30000;
            run.push_back({RunStep::kWrite, name, "", static_cast<uint32_t>(random()), size});
            present.insert(name);
        }
        if (n % 6 == 0)
            run.push_back({RunStep::kCommit, "", "", 0, 0});
    }
    run.push_back({RunStep::kCompact, "", "", 0, 0});
    return run;
}

// The streams of the file before the run; "untouched" (1.1 MB) the run never
// changes, and makes the compaction's copy more than one write.
Streams HeldRunStart() {
    Streams start;
    for (uint32_t k = 0; k < 12; ++k)
        start["s" + std::to_string(k)] = Tagged(1000 + k, k % 2 ? 1000 + 200 * k : 9000 + 700 * k);
    start["untouched"] = Tagged(77, 1100000);
    return start;
}

// The streams after each commit: [0] before the run, [c] after commit c.
std::vector<Streams> HeldRunStates() {
    std::vector<Streams> states = {HeldRunStart()};
    Streams now = states[0];
    for (const RunStep& step : HeldRun()) {
        if (step.kind == RunStep::kWrite) {
            now[step.name] = Tagged(step.seed, step.size);
        } else if (step.kind == RunStep::kDestroy) {
            now.erase(step.name);
        } else if (step.kind == RunStep::kRename) {
            now[step.other] = now[step.name];
            now.erase(step.name);
        } else if (step.kind == RunStep::kCommit) {
            states.push_back(now);
        }
    }
    return states;
}

constexpr const char* kRunWriterEnv = "VYN_CF_HELD_RUN_FILE";

// Tells the parent how far the run got: a line per commit ("committed <c>").
void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(3);
}

// The writer of the kill test, run as a child with the kill library preloaded.
TEST(HeldWritesKill, DISABLED_RunWriter) {
    const char* path = getenv(kRunWriterEnv);
    if (path == nullptr)
        GTEST_SKIP() << "run by HeldWritesKill.EveryWriteOfAHeldRun";
    CFStorageHandle* root = nullptr;
    ASSERT_EQ(CFOpenFile(Wide(path).c_str(), eCFNoCompaction, &root), S_OK);
    ASSERT_EQ(CFHoldWrites(root, 1), S_OK);
    int commits = 0;
    for (const RunStep& step : HeldRun()) {
        switch (step.kind) {
        case RunStep::kWrite: {
            const std::string data = Tagged(step.seed, step.size);
            CFStreamHandle* s = nullptr;
            HRESULT hr = CFOpenStream(root, Wide(step.name).c_str(), eCFHandleCreate, &s);
            ASSERT_EQ(hr, S_OK) << step.name;
            ASSERT_EQ(CFStreamSetSize(s, 0), S_OK);
            uint32_t done = 0;
            ASSERT_EQ(CFStreamWrite(s, data.data(), step.size, &done), S_OK);
            ASSERT_EQ(CFReleaseStream(s), S_OK);
            break;
        }
        case RunStep::kDestroy:
            ASSERT_EQ(CFDestroyElement(root, Wide(step.name).c_str()), S_OK);
            break;
        case RunStep::kRename:
            ASSERT_EQ(CFRenameElement(root, Wide(step.name).c_str(), Wide(step.other).c_str()),
                      S_OK);
            break;
        case RunStep::kCommit:
            ASSERT_EQ(CFHoldWrites(root, 0), S_OK);
            Say("committed " + std::to_string(++commits));
            ASSERT_EQ(CFHoldWrites(root, 1), S_OK);
            break;
        case RunStep::kCompact:
            ASSERT_EQ(CFHoldWrites(root, 0), S_OK);
            ASSERT_EQ(CFCompact(root, 0), S_OK);
            Say("compacted");
            break;
        }
    }
    ASSERT_EQ(CFReleaseStorage(root), S_OK);
    Say("closed");
}

// Runs the writer over path with the kill library, killed before write
// number killAt (0: not killed); returns what it said and how it ended.
struct RunResult {
    int status = 0;
    std::string said;
};

RunResult RunWriter(const std::string& path, long killAt, const std::string& report) {
    std::vector<std::string> extra = {std::string(kRunWriterEnv) + "=" + path,
                                      "VYN_KILL_PATH=" + path,
                                      "VYN_KILL_AT_WRITE=" + std::to_string(killAt)};
    if (!report.empty())
        extra.push_back("VYN_KILL_REPORT=" + report);
    RunResult result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    const pid_t child =
        vyntest::StartChildCase("HeldWritesKill.DISABLED_RunWriter",
                                vyntest::KillShimEnvironment(VYN_KILL_SHIM, extra), out[1], false);
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return result;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        result.said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, &result.status, 0);
    return result;
}

// The number of commits the writer reported.
int Commits(const std::string& said) {
    int commits = 0;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("committed ", 0) == 0)
            commits = std::stoi(line.substr(10));
    return commits;
}

// olefile's reading of each file: "name seed size" for each whole tagged
// stream, "name BAD" for any other, "ERROR ..." when it cannot read it.
const char* kOlefileIdentities = R"(
import struct, sys, olefile
for path in sys.argv[1:]:
    print("FILE\t" + path)
    try:
        ole = olefile.OleFileIO(path)
        for kind, message in ole.parsing_issues:
            print("ISSUE\t%s" % message)
        for entry in ole.listdir(streams=True, storages=False):
            name = "/".join(entry)
            data = ole.openstream(entry).read()
            seed, size = struct.unpack_from("<II", data) if len(data) >= 8 else (0, 0)
            blocks = (size + 15) // 16
            want = b"".join(struct.pack("<IIII", seed, size, b, seed ^ 0xFFFFFFFF)
                            for b in range(blocks))[:size]
            print("S\t%s %s" % (name, "%d %d" % (seed, size) if data == want else "BAD"))
        ole.close()
    except Exception as error:
        print("ERROR\t%r" % error)
)";

std::set<std::string> Identities(const Streams& streams) {
    std::set<std::string> out;
    for (const auto& [name, data] : streams) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
        out.insert(name + " " +
                   (data.size() >= 8 && WholeTagged(data)
                        ? std::to_string(CFGet32(p)) + " " + std::to_string(CFGet32(p + 4))
                        : std::string("BAD")));
    }
    return out;
}

// The writer of a representative held run is killed before every write (by
// hand: VYN_CF_KILL_EVERY_WRITE=1) or before every eighth of them and each of
// the last ones (the compaction's), counted by the preloaded library:
// after each kill the file passes the check, and holds every stream of the
// last commit the writer reported or of the next, whole, by the engine and by
// olefile.
TEST(HeldWritesKill, EveryWriteOfAHeldRun) {
    cftest::CheckedTempDir dir;
    const std::string path = dir.file("run.cf");
    const std::vector<Streams> states = HeldRunStates();
    for (uint32_t flags : {uint32_t{eCFBigSectors}, 0u}) {
        SCOPED_TRACE(flags ? "4096-byte sectors" : "512-byte sectors");
        {
            CFStorageHandle* root = nullptr;
            ASSERT_EQ(CFCreateFile(Wide(path).c_str(), eCFCreateAlways | flags, &root), S_OK);
            for (const auto& [name, data] : states[0]) {
                CFStreamHandle* s = nullptr;
                ASSERT_EQ(CFCreateStream(root, Wide(name).c_str(), 0, &s), S_OK);
                uint32_t done = 0;
                ASSERT_EQ(CFStreamWrite(s, data.data(), static_cast<uint32_t>(data.size()), &done),
                          S_OK);
                CFReleaseStream(s);
            }
            ASSERT_EQ(CFReleaseStorage(root), S_OK);
        }
        const std::string start = cftest::ReadFile(path);
        const std::string report = dir.file("writes");
        const RunResult whole = RunWriter(path, 0, report);
        ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.said;
        ASSERT_NE(whole.said.find("closed"), std::string::npos) << whole.said;
        const long writes = std::stol(cftest::ReadFile(report));
        Streams final;
        ASSERT_TRUE(ReadStreams(path, &final));
        EXPECT_TRUE(final == states.back()) << Differences(final, states.back());

        const bool every = getenv("VYN_CF_KILL_EVERY_WRITE") != nullptr;
#if defined(VYN_TEST_ASAN) || defined(VYN_TEST_TSAN)
        const long share = 4; // each writer starts slower under a sanitizer
#else
        const long share = 8;
#endif
        const std::vector<long> points = vyntest::KillPoints(writes, share, 4, every);
        int unreadable = 0;
        std::vector<std::string> copies;
        std::map<std::string, std::set<std::string>> engine;
        std::map<int, std::set<std::string>> identities; // by state
        for (long n : points) {
            vyntest::WriteFile(path, start);
            const RunResult killed = RunWriter(path, n, "");
            ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
                << "write " << n << ": " << killed.said;
            const int c = Commits(killed.said);
            const std::string copy =
                dir.file("kill-" + std::to_string(flags) + "-" + std::to_string(n) + ".cf");
            std::filesystem::copy_file(path, copy);
            HRESULT hr = S_OK;
            const std::string fault = cftest::CheckFault(copy, eCFCheckBalancedTrees, &hr);
            Streams got;
            bool whole = SUCCEEDED(hr);
            int state = -1;
            if (whole) {
                whole = ReadStreams(copy, &got);
                if (got == states[c])
                    state = c;
                else if (static_cast<size_t>(c) + 1 < states.size() && got == states[c + 1])
                    state = c + 1;
                whole = whole && state >= 0;
            }
            if (!whole) {
                ++unreadable;
                dir.damaged(copy);
                ADD_FAILURE() << "killed before write " << n << " of " << writes << " (after " << c
                              << " commits): " << (FAILED(hr) ? fault : "streams differ")
                              << Differences(got, states[c]);
                continue;
            }
            copies.push_back(copy);
            if (!identities.count(state))
                identities[state] = Identities(states[state]);
            engine[copy] = identities[state];
        }
        printf("%s: %d unreadable of %zu kill points (%ld writes)\n",
               flags ? "4096-byte sectors" : "512-byte sectors", unreadable, points.size(), writes);
        if (copies.empty())
            continue;
        std::vector<std::string> argv = {vyntest::kPython, "-c", kOlefileIdentities};
        argv.insert(argv.end(), copies.begin(), copies.end());
        const vyntest::ProcessResult r = vyntest::RunProgram(argv);
        ASSERT_EQ(r.exitCode, 0) << "python3 with olefile (Debian package python3-olefile) failed";
        std::map<std::string, std::set<std::string>> olefile;
        std::istringstream in(r.output);
        std::string file;
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            const std::string kind = line.substr(0, tab), rest = line.substr(tab + 1);
            if (kind == "FILE") {
                file = rest;
                olefile[file];
            } else if (kind == "S") {
                olefile[file].insert(rest);
            } else {
                ADD_FAILURE() << "olefile on " << file << ": " << kind << " " << rest;
            }
        }
        for (const auto& [copy, ids] : engine)
            EXPECT_TRUE(olefile[copy] == ids) << "olefile reads " << copy << " otherwise";
    }
}
} // namespace
