// Writers that replace a container file, killed just before one of their
// writes: a preloaded library (tests/storage/killshim.c) counts the writes to
// the files of the container's folder and sends SIGKILL before the chosen
// one, so that a kill point is a number of writes, the same on every run
// whatever the machine's load. The compaction of a closed sealed container
// leaves, at every point, the sealed old container or the sealed new one; a
// create that replaces a file leaves the file as it was. What either left
// beside the file (a copy, a compaction image) goes at the next opening for
// writing, and only a live writer's stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/containerlock.h"
#include "container/kfs.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "runtime/fileutil.h"
#include "tests/container/container_fixture.h"
#include "tests/support/child_case.h"
#include "tests/support/sanitizers.h"

extern char** environ;

namespace containertest {
namespace {

std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void EmptyFolder(const std::string& folder) {
    for (const std::string& name : DirNames(folder))
        unlink((folder + "/" + name).c_str());
}

CountedString Blob(const Bytes& bytes) {
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

constexpr const char* kWriterEnv = "VYN_KILL_WRITER";
constexpr const char* kWriterFileEnv = "VYN_KILL_WRITER_FILE";

class KillWriteTest : public PasswordContainerTest {
protected:
    static void Put(ContainerHandle handle, const std::wstring& name, const Bytes& data) {
        CountedString blob = Blob(data);
        EXPECT_EQ(WriteContainerFileFromMemory(handle, blob, name.c_str(), 0, nullptr, nullptr),
                  S_OK);
        CountedStringFree(blob);
    }
    // The item's bytes, or nothing when it cannot be read.
    static Bytes Get(ContainerHandle handle, const std::wstring& name) {
        CountedString data = nullptr;
        if (FAILED(ReadContainerFileToMemory(handle, name.c_str(), &data, 0, nullptr, nullptr)))
            return Bytes();
        Bytes out = vyntest::BytesOf(data);
        CountedStringFree(data);
        return out;
    }
    // Opens for writing in place with the password, failing on a seal that
    // does not match instead of asking (the status of the opening).
    HRESULT OpenChecked(const std::string& path, ContainerHandle* handle) {
        return OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenFailOnIntegrity,
                                   kLogin, kPassword, nullptr, nullptr, handle);
    }
    // The key of kLogin's password, held by the crypto service, as a user's
    // earlier opening leaves it.
    void HoldPasswordKey() {
        const GUID login = NameId(kLogin);
        KEY_HANDLE key = 0;
        ASSERT_EQ(service_->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                            reinterpret_cast<const uint8_t*>(&login), &key),
                  S_OK);
    }
    void MakeContainer(const std::string& path,
                       const std::vector<std::pair<std::wstring, Bytes>>& items,
                       const std::wstring& deleted = L"") {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(CreateContainerHandle(W(path).c_str(), 0, nullptr, &handle), S_OK);
        for (const auto& [name, data] : items)
            Put(handle, name, data);
        if (!deleted.empty()) {
            ASSERT_EQ(DeleteContainerItem(handle, deleted.c_str()), S_OK);
        }
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
};

const Bytes kKept = Random(5000, 71), kSmall = {1, 2, 3}, kGone = Random(300000, 72),
            kNew = Random(20000, 73);

// The writer, run as a child with the kill library preloaded: "compact"
// compacts the sealed container with the password's key held, "create"
// replaces it by a new container holding "new".
TEST_F(KillWriteTest, DISABLED_Writer) {
    const char* what = getenv(kWriterEnv);
    const char* file = getenv(kWriterFileEnv);
    if (what == nullptr || file == nullptr)
        GTEST_SKIP() << "run by the kill tests of this program";
    const std::string path = file;
    if (strcmp(what, "compact") == 0) {
        HoldPasswordKey();
        ASSERT_EQ(CompactContainerFile(W(path).c_str()), S_OK);
    } else {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(CreateContainerHandle(W(path).c_str(), kContainerReplace, nullptr, &handle),
                  S_OK);
        Put(handle, L"new", kNew);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
}

struct RunResult {
    int status = 0;
    long writes = -1; // counted, when the writer ended on its own
    std::string said; // its output
};

// Runs the writer on path, counting the writes to the files of its folder
// (or, with fileOnly, to the file alone), killed before write number killAt
// (0: not killed).
RunResult RunWriter(const std::string& what, const std::string& path, long killAt,
                    bool fileOnly = false) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string report = folder + "/../writes", output = folder + "/../writer.txt";
    unlink(report.c_str());
    const std::vector<std::string> env = vyntest::KillShimEnvironment(
        VYN_KILL_SHIM,
        {std::string(kWriterEnv) + "=" + what, std::string(kWriterFileEnv) + "=" + path,
         fileOnly ? "VYN_KILL_PATH=" + path : "VYN_KILL_FOLDER=" + folder,
         "VYN_KILL_AT_WRITE=" + std::to_string(killAt), "VYN_KILL_REPORT=" + report});
    RunResult result;
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return result;
    const pid_t child = vyntest::StartChildCase("KillWriteTest.DISABLED_Writer", env, out, true);
    close(out);
    if (child < 0)
        return result;
    waitpid(child, &result.status, 0);
    result.said = vyntest::RunProgram({"cat", output}).output;
    if (FILE* in = fopen(report.c_str(), "r")) {
        if (fscanf(in, "%ld", &result.writes) != 1)
            result.writes = -1;
        fclose(in);
    }
    return result;
}

bool EndedWell(const RunResult& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

bool Killed(const RunResult& run) {
    return WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
}

// Kill points among `writes`: every one when the variable is set, otherwise
// about `share` spread over them and each of the last ones (the renames come
// after those).
std::vector<long> KillPoints(long writes, long share, const char* everyVariable) {
    const bool every = getenv(everyVariable) != nullptr;
#if defined(VYN_TEST_ASAN) || defined(VYN_TEST_TSAN)
    share = std::max(1L, share / 3); // each writer starts slower under a sanitizer
#endif
    return vyntest::KillPoints(writes, share, 3, every);
}

// A sealed container with deleted data, compacted by CompactContainerFile
// and killed before each of its writes (by hand: every one with
// VYN_CONTAINER_KILL_EVERY_WRITE=1): the container file is never written
// (the compaction works on a copy), and after every kill it opens with its
// password without an integrity failure, as the old container or as the
// compacted one, with the same items; the opening removes whatever the kill
// left beside it.
TEST_F(KillWriteTest, KilledCompactionLeavesTheOldOrTheNewSealedContainer) {
    const std::string folder = dir_.file("work");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/box.vyn";
    MakeContainer(path, {{L"kept", kKept}, {L"gone", kGone}, {L"small", kSmall}}, L"gone");
    const Bytes before = ReadFile(path);

    // The container file itself takes no write (the shim counts by its
    // inode, kept by a second name: a freed one may come back to another file).
    const std::string keep = dir_.file("box.vyn.inode");
    ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
    RunResult run = RunWriter("compact", path, 0, true);
    unlink(keep.c_str());
    ASSERT_TRUE(EndedWell(run)) << run.said;
    EXPECT_EQ(run.writes, 0) << "the compaction wrote into the container file";
    EmptyFolder(folder);
    WriteFile(path, before);
    run = RunWriter("compact", path, 0);
    ASSERT_TRUE(EndedWell(run)) << run.said;
    const long writes = run.writes;
    ASSERT_GT(writes, 0);
    const long long compacted = static_cast<long long>(ReadFile(path).size());
    ASSERT_LT(compacted + 250000, static_cast<long long>(before.size()));
    EXPECT_EQ(DirNames(folder), std::vector<std::string>{"box.vyn"});

    int asBefore = 0, asCompacted = 0, leftovers = 0;
    const std::vector<long> points = KillPoints(writes, 24, "VYN_CONTAINER_KILL_EVERY_WRITE");
    for (long n : points) {
        SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes));
        EmptyFolder(folder);
        WriteFile(path, before);
        ASSERT_TRUE(Killed(RunWriter("compact", path, n)));
        const Bytes left = ReadFile(path);
        if (left == before) {
            ++asBefore;
        } else {
            EXPECT_EQ(static_cast<long long>(left.size()), compacted);
            ++asCompacted;
        }
        if (DirNames(folder).size() > 1)
            ++leftovers;
        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenChecked(path, &handle), S_OK);
        EXPECT_EQ(Get(handle, L"kept"), kKept);
        EXPECT_EQ(Get(handle, L"small"), kSmall);
        EXPECT_EQ(Get(handle, L"gone"), Bytes());
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        EXPECT_EQ(DirNames(folder), std::vector<std::string>{"box.vyn"});
        if (HasFatalFailure())
            return;
    }
    printf("compaction: %zu kill points of %ld writes: %d old, %d compacted, %d with leftovers\n",
           points.size(), writes, asBefore, asCompacted, leftovers);
    EXPECT_GT(asBefore, 0);
    EXPECT_GT(leftovers, 0);
}

// A create that replaces a container file, killed before each of its writes
// (every one with VYN_CONTAINER_KILL_EVERY_WRITE=1): the file stays as it
// was, and the next opening for writing removes the new container's copy
// that the kill left beside it.
TEST_F(KillWriteTest, KilledReplacingCreateLeavesTheFileAndNoCopy) {
    const std::string folder = dir_.file("work");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/box.vyn";
    MakeContainer(path, {{L"kept", kKept}});
    const Bytes before = ReadFile(path);

    RunResult run = RunWriter("create", path, 0);
    ASSERT_TRUE(EndedWell(run)) << run.said;
    const long writes = run.writes;
    ASSERT_GT(writes, 0);
    {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenChecked(path, &handle), S_OK);
        EXPECT_EQ(Get(handle, L"new"), kNew);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }

    int leftCopies = 0;
    const std::vector<long> points = KillPoints(writes, 12, "VYN_CONTAINER_KILL_EVERY_WRITE");
    for (long n : points) {
        SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes));
        EmptyFolder(folder);
        WriteFile(path, before);
        ASSERT_TRUE(Killed(RunWriter("create", path, n)));
        EXPECT_TRUE(ReadFile(path) == before) << "the file changed";
        if (DirNames(folder).size() > 1)
            ++leftCopies;
        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenChecked(path, &handle), S_OK);
        EXPECT_EQ(Get(handle, L"kept"), kKept);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        EXPECT_EQ(DirNames(folder), std::vector<std::string>{"box.vyn"});
        if (HasFatalFailure())
            return;
    }
    printf("replacing create: %zu kill points of %ld writes, %d left a copy\n", points.size(),
           writes, leftCopies);
    EXPECT_GT(leftCopies, 0);
}

// What killed writers leave beside a container file (a copy of a create that
// replaced it or of a handle on a copy, the image of a compaction of the file
// or of such a copy) goes at every opening for writing: in place, on a copy,
// a create that replaces the file, a compaction. A read-only opening, which
// takes no lock, cannot tell them from a live writer's and leaves them; so
// does every opening with the image that another compaction holds (that of
// "box.doc" is named like that of "box.vyn"), and with files that are not
// this container's.
TEST_F(KillWriteTest, EveryOpeningForWritingRemovesWhatKilledWritersLeft) {
    const std::string folder = dir_.file("work");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/box.vyn";
    MakeContainer(path, {{L"kept", kKept}});
    const Bytes container = ReadFile(path);
    const Bytes half(container.begin(), container.begin() + container.size() / 2);
    const std::vector<std::string> left = {"box.vyn.~vyncopyAbC123", "box.vyn.~vyncopy000000",
                                           "box.~z", "box.vyn.~z"};
    const std::vector<std::string> foreign = {"other.vyn.~vyncopyAbC123", "box.vyn.~vyncopyAbC1234",
                                              "box.vyn.bak", "other.~z"};
    struct Opening {
        const char* what;
        bool removes;
        std::function<HRESULT()> run;
    } const openings[] = {
        {"in place", true,
         [&] {
             ContainerHandle handle = nullptr;
             HRESULT hr = OpenChecked(path, &handle);
             return SUCCEEDED(hr) ? CloseContainerHandle(handle, nullptr, nullptr) : hr;
         }},
        {"on a copy", true,
         [&] {
             ContainerHandle handle = nullptr;
             HRESULT hr = OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenOnCopy,
                                              kLogin, kPassword, nullptr, nullptr, &handle);
             return SUCCEEDED(hr) ? CloseContainerHandle(handle, nullptr, nullptr) : hr;
         }},
        {"replacing create", true,
         [&] {
             ContainerHandle handle = nullptr;
             HRESULT hr =
                 CreateContainerHandle(W(path).c_str(), kContainerReplace, nullptr, &handle);
             return SUCCEEDED(hr) ? CloseContainerHandle(handle, nullptr, nullptr) : hr;
         }},
        {"compaction", true,
         [&] {
             HoldPasswordKey();
             return CompactContainerFile(W(path).c_str());
         }},
        {"read-only", false,
         [&] {
             ContainerHandle handle = nullptr;
             HRESULT hr = OpenContainerHandle(W(path).c_str(), kOpenWithPassword | kOpenReadOnly,
                                              kLogin, kPassword, nullptr, nullptr, &handle);
             return SUCCEEDED(hr) ? CloseContainerHandle(handle, nullptr, nullptr) : hr;
         }},
    };
    for (const Opening& opening : openings) {
        for (bool live : {false, true}) {
            SCOPED_TRACE(std::string(opening.what) + (live ? ", box.~z held" : ""));
            EmptyFolder(folder);
            WriteFile(path, container);
            std::vector<std::string> all = {"box.vyn"};
            for (const std::string& name : left) {
                WriteFile(folder + "/" + name, name == "box.vyn.~vyncopy000000" ? Bytes() : half);
                all.push_back(name);
            }
            for (const std::string& name : foreign) {
                WriteFile(folder + "/" + name, half);
                all.push_back(name);
            }
            std::sort(all.begin(), all.end());
            int held = -1;
            if (live) {
                ASSERT_EQ(LockContainerFile(W(folder + "/box.~z").c_str(), &held), S_OK);
                ASSERT_GE(held, 0);
            }
            EXPECT_EQ(opening.run(), S_OK);
            UnlockContainerFile(&held);
            std::vector<std::string> want = foreign;
            want.push_back("box.vyn");
            if (!opening.removes)
                want = all;
            else if (live)
                want.push_back("box.~z");
            std::sort(want.begin(), want.end());
            EXPECT_EQ(DirNames(folder), want);
            EXPECT_TRUE(ReadFile(folder + "/other.~z") == half) << "another file's image changed";
        }
    }
}

// The images of "box.vyn" and "box.doc" share the name "box.~z": a
// compaction finds the image that another one is writing (it holds the
// image's writer lock) and is refused with E_SHARING_VIOLATION, leaving both
// files alone; it never removes that image, nor renames it over its file.
TEST_F(KillWriteTest, CompactionLeavesAnotherCompactionsImageAlone) {
    const std::string folder = dir_.file("work");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/box.vyn", image = folder + "/box.~z";
    MakeContainer(path, {{L"kept", kKept}, {L"gone", kGone}}, L"gone");
    const Bytes before = ReadFile(path), other = Random(5000, 74);
    WriteFile(image, other);
    int held = -1;
    ASSERT_EQ(LockContainerFile(W(image).c_str(), &held), S_OK);
    ASSERT_GE(held, 0);
    EXPECT_EQ(CompactContainer(W(path).c_str()), E_SHARING_VIOLATION);
    UnlockContainerFile(&held);
    EXPECT_TRUE(ReadFile(path) == before) << "the container file changed";
    EXPECT_TRUE(ReadFile(image) == other) << "the other compaction's image changed";
    EXPECT_EQ(DirNames(folder), (std::vector<std::string>{"box.vyn", "box.~z"}));
}

} // namespace
} // namespace containertest
