// Files opened in place: the temporary-file tracker on its own (private
// folders, a second track of one key, one notification per save, the records
// found again after the program ended, also after a real SIGKILL of a child
// run of this program) and the container file tracker over a real container:
// an "editor" (python) started by the desktop's URL handler saves the copy in
// place and by rename, the change is written back and an extract gives the
// edited bytes (sha256sum); copies that vanished, became a folder, a link or a
// pipe, or cannot be read are refused once and never written back; an item
// deleted while open; a save held while the tracker is suspended; Close wipes
// the copies without following links.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "browser/FileTracker.h"
#include "browser/TmpFileTracker.h"
#include "config/registry.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/browser/fileops_fixture.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace browsertest {
namespace {

using vyntest::Narrow;
using vyntest::RunProgram;

// Result that Track returns when a key is tracked a second time, as the first test checks; it is
// compared exactly as given.
constexpr HRESULT kAlreadyTracked = static_cast<HRESULT>(0x800700B7);

// Stands in for the desktop: every local file the program asks to open is
// recorded, and the test's editor may run on it.
class DesktopStandIn : public QObject {
    Q_OBJECT
public:
    // setUrlHandler sends every QDesktopServices::openUrl of a "file" URL to the open slot of this
    // object instead of the desktop; the destructor unsets it, so no later test reaches a
    // destroyed object through the handler.
    DesktopStandIn() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~DesktopStandIn() override { QDesktopServices::unsetUrlHandler("file"); }
    // Local paths in the order the handler received them; tests read front(), back() or an index,
    // and clear it between cases so that back() is the newest copy.
    std::vector<std::string> opened;
public slots:
    // Stores the URL as a local path, so that it compares directly with the paths the tracker
    // hands back from Track and with the paths built from root_.
    void open(const QUrl& url) { opened.push_back(url.toLocalFile().toStdString()); }
};

// The python "editor": in place rewrites the file; rename writes a new file
// beside it and moves it over the old one, as many editors save.
void Edit(const std::string& path, const std::string& bytes, bool byRename) {
    // The rename script writes "<path>.new" and os.replace moves it over the copy, so the copy
    // becomes a new file under the old name; the in-place script opens with r+b and truncates, so
    // it keeps the same file. Both take the new bytes from the command line as text.
    const std::string script =
        byRename
            ? "import os,sys\np=sys.argv[1]\nt=p+'.new'\nopen(t,'wb').write(sys.argv[2].encode())\n"
              "os.replace(t,p)\n"
            : "import "
              "sys\nf=open(sys.argv[1],'r+b')\nf.truncate(0)\nf.write(sys.argv[2].encode())\n"
              "f.close()\n";
    // An ASSERT in a void helper only returns from Edit: the calling test goes on, and a failed
    // edit then shows up as a missing notification or change.
    ASSERT_EQ(RunProgram({"python3", "-c", script, path, bytes}).exitCode, 0);
}

// sha256sum prints "<hex>  <path>", so the hash is everything before the first space.
std::string Sha256(const std::string& path) {
    const std::string out = RunProgram({"sha256sum", path}).output;
    return out.substr(0, out.find(' '));
}

// The expected bytes go to python on stdin, so no file needs to hold them; substr(0, 64) keeps the
// 64 hexadecimal digits and drops the newline that print adds.
std::string Sha256Of(const std::string& bytes) {
    return RunProgram(
               {"python3", "-c",
                "import hashlib,sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())"},
               bytes)
        .output.substr(0, 64);
}

// lstat does not follow a final link, so a link reports its own mode. Only the permission bits are
// kept, so results compare with literals such as 0700u. If lstat fails, st stays zeroed and 0 is
// returned.
mode_t ModeOf(const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// lstat rather than stat, so a dangling link or a pipe still counts as existing.
bool Exists(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

// Binary read of the whole file; a missing or unreadable file gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cuts at the last slash: "/r/a/b.txt" gives "/r/a". A path with no slash comes back whole,
// because substr(0, npos) takes the entire string.
std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Counts the notifications of a temporary-file tracker.
class Counter : public iTmpFileTrackerCB {
public:
    // Every notification appends its key under the same mutex that count() takes, so a count read
    // by the test never sees a half-made update; the path and time arguments are ignored.
    HRESULT OnFileModified(const WCHAR* key, const WCHAR*, uint64_t) override {
        std::lock_guard<std::mutex> lock(m);
        keys.push_back(Narrow(key));
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return keys.size();
    }
    std::mutex m;
    std::vector<std::string> keys;
};

class TrackerTest : public FileManagerTest {
protected:
    // The check interval is set before any tracker exists, so every tracker in these tests checks
    // often enough to be seen within the tests' waits. chmod follows mkdir because mkdir's mode is
    // cut by the umask, and the first test checks that root_ still has 0777.
    void SetUp() override {
        FileManagerTest::SetUp();
        SetTmpFileTrackerIntervalForTesting(40);
        root_ = dir_.file("root");
        mkdir(root_.c_str(), 0777);
        chmod(root_.c_str(), 0777);
        CFileTracker::SetRootForTesting(W(root_).c_str());
    }
    // SetUp undone in reverse order: the root override and the interval are cleared before the
    // base fixture tears down the folders.
    void TearDown() override {
        CFileTracker::SetRootForTesting(nullptr);
        SetTmpFileTrackerIntervalForTesting(0);
        FileManagerTest::TearDown();
    }
    // Declared before hives_, so the folder exists when hives_ is built from its path, and it
    // outlives hives_ at destruction.
    vyntest::TempDir hivesDir_;
    vyntest::ScopedPrivateHives hives_{hivesDir_.path()};
    // One handler per test, so each test starts with an empty opened list.
    DesktopStandIn desktop_;
    std::string root_;
};

TEST_F(TrackerTest, TemporaryFilesArePrivateTrackedOnceAndNotifiedOncePerSave) {
    ASSERT_TRUE(hives_.ok());
    // With the umask at 0, the modes on disk are exactly the modes the tracker asks for, so the
    // 0700 checks below show the tracker's own choice. The old umask is put back once the copy's
    // folders exist.
    const mode_t old = umask(0);
    iTmpFileTracker* made = nullptr;
    ASSERT_EQ(CreateTmpFileTracker(&made), 0);
    std::unique_ptr<iTmpFileTracker> tracker(made);
    // A root that does not exist makes Init fail; the code is compared as given.
    EXPECT_EQ(
        tracker->Init(L"Keys/one", W(dir_.file("missing")).c_str(), nullptr, nullptr, 0, nullptr),
        static_cast<HRESULT>(0x80070002));
    std::unique_ptr<iTmpFileTracker> second;
    ASSERT_EQ(CreateTmpFileTracker(&made), 0);
    second.reset(made);
    // A second tracker over the same key with an existing root succeeds. Track returns a path that
    // the caller frees with free.
    ASSERT_EQ(second->Init(L"Keys/one", W(root_).c_str(), nullptr, nullptr, 0, nullptr), 0);
    WCHAR* path = nullptr;
    ASSERT_EQ(second->Track(L"/a.txt", L"a.txt", &path), 0);
    const std::string copy = Narrow(path);
    free(path);
    umask(old);
    // Every folder made for the copy is the user's alone, whatever the root allows.
    EXPECT_EQ(ModeOf(root_), 0777u);
    // Walks from the copy's folder up to root_ and checks every folder made in between; the walk
    // depends on the copy lying under root_.
    for (std::string folder = Parent(copy); folder != root_; folder = Parent(folder))
        EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    // The second Track of the same key is refused and leaves path null, so nothing needs freeing.
    EXPECT_EQ(second->Track(L"/a.txt", L"a.txt", &path), kAlreadyTracked);
    EXPECT_EQ(path, nullptr);
    // Open of a key that was never tracked fails; the code is compared as given.
    EXPECT_EQ(second->Open(L"/other", nullptr, 0), static_cast<HRESULT>(0x80070490));

    // The copy is removed and written anew with "first" before Open, standing for an extraction.
    QFile::remove(QString::fromStdString(copy));
    {
        QFile f(QString::fromStdString(copy));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("first");
    }
    Counter counter;
    // The last argument is the write time given to Open; the same literal is kOldTime in the
    // killed child. Notifications for this copy go to counter.
    ASSERT_EQ(second->Open(L"/a.txt", &counter, 132000000000000000ULL), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop_.opened.empty(); }));
    EXPECT_EQ(desktop_.opened.front(), copy);
    // Nothing saved yet: no notification.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.count(), 0u);
    Edit(copy, "second", false);
    // One in-place save gives exactly one notification; the second look, after several check
    // intervals, shows that later checks do not report the same save again.
    ASSERT_TRUE(WaitWithEvents([&] { return counter.count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(counter.count(), 1u);
    // A save by rename replaces the file under the same name. A second notification shows that the
    // tracker watches the path, not the replaced file.
    Edit(copy, "third", true);
    ASSERT_TRUE(WaitWithEvents([&] { return counter.count() == 2; }));
    TmpFileState state = {};
    ASSERT_EQ(second->GetState(L"/a.txt", &state), 0);
    // "third" is 5 bytes, so size 5u is the last save's size; changed is 1 after two saves.
    EXPECT_EQ(state.changed, 1u);
    EXPECT_EQ(state.size, 5u);
}

// The copy is written while the item is extracted, before the tracker is
// told its write time: a check in that window must not take the extraction
// for the user's save (it would ask to save an unchanged file back, or write
// it back unasked).
TEST_F(TrackerTest, ACopyStillBeingMadeIsNotASave) {
    ASSERT_TRUE(hives_.ok());
    iTmpFileTracker* made = nullptr;
    ASSERT_EQ(CreateTmpFileTracker(&made), 0);
    std::unique_ptr<iTmpFileTracker> tracker(made);
    ASSERT_EQ(tracker->Init(L"Keys/one", W(root_).c_str(), nullptr, nullptr, 0, nullptr), 0);
    WCHAR* path = nullptr;
    ASSERT_EQ(tracker->Track(L"/b.txt", L"b.txt", &path), 0);
    const std::string copy = Narrow(path);
    free(path);
    {
        QFile f(QString::fromStdString(copy));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("extracted");
    }
    // A check after the copy is written but before Open has given the tracker its write time; it
    // must not count the extraction's write as a save.
    tracker->CheckNow();
    Counter counter;
    // Open gets the same old write time as in the other tests, while the copy on disk was written
    // just now.
    ASSERT_EQ(tracker->Open(L"/b.txt", &counter, 132000000000000000ULL), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop_.opened.empty(); }));
    // Checks are forced with CheckNow instead of waiting for the interval, so the result does not
    // depend on timing.
    tracker->CheckNow();
    tracker->CheckNow();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.count(), 0u);
    TmpFileState state = {};
    ASSERT_EQ(tracker->GetState(L"/b.txt", &state), 0);
    // After those checks the copy still counts as unchanged.
    EXPECT_EQ(state.changed, 0u);
    // A real edit afterwards is still noticed, so the quiet checks above were not simply
    // blindness.
    Edit(copy, "edited", false);
    ASSERT_TRUE(WaitWithEvents([&] { return counter.count() == 1; }));
}

TEST_F(TrackerTest, FilesSavedBeforeTheProgramEndedAreFoundAgain) {
    ASSERT_TRUE(hives_.ok());
    iTmpFileTracker* made = nullptr;
    // Declared outside the block, so the paths are still known after the first tracker is gone.
    std::string saved, unchanged;
    {
        ASSERT_EQ(CreateTmpFileTracker(&made), 0);
        std::unique_ptr<iTmpFileTracker> tracker(made);
        ASSERT_EQ(tracker->Init(L"Keys/two", W(root_).c_str(), nullptr, nullptr, 0, nullptr), 0);
        WCHAR* path = nullptr;
        ASSERT_EQ(tracker->Track(L"/saved", L"saved.txt", &path), 0);
        saved = Narrow(path);
        free(path);
        ASSERT_EQ(tracker->Track(L"/unchanged", L"unchanged.txt", &path), 0);
        unchanged = Narrow(path);
        free(path);
        // Both copies get the same content before Open, standing for an extraction.
        for (const std::string& p : {saved, unchanged}) {
            QFile f(QString::fromStdString(p));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        // No callback is given: this part only makes the tracker's stored records.
        ASSERT_EQ(tracker->Open(L"/saved", nullptr, 132000000000000000ULL), 0);
        ASSERT_EQ(tracker->Open(L"/unchanged", nullptr, 132000000000000000ULL), 0);
        // Only saved is edited after Open; unchanged keeps the bytes written before Open.
        Edit(saved, "edited", false);
        // The tracker goes without Close: what the store holds is what a
        // killed program leaves behind.
    }
    ASSERT_EQ(CreateTmpFileTracker(&made), 0);
    std::unique_ptr<iTmpFileTracker> tracker(made);
    // A new tracker with the same key and root reads the records that the first tracker left.
    ASSERT_EQ(tracker->Init(L"Keys/two", W(root_).c_str(), nullptr, nullptr, 0, nullptr), 0);
    WCHAR** keys = nullptr;
    WCHAR** paths = nullptr;
    DWORD count = 0;
    // ListRestored returns two parallel arrays of count strings; the caller frees each string and
    // both arrays with free, as done below.
    ASSERT_EQ(tracker->ListRestored(&keys, &paths, &count), 0);
    // Only the edited copy is restored; the copy that was never saved is not listed.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Narrow(keys[0]), "/saved");
    EXPECT_EQ(Narrow(paths[0]), saved);
    free(keys[0]);
    free(paths[0]);
    free(keys);
    free(paths);
    // The unchanged copy went with its folder and its record.
    EXPECT_FALSE(Exists(unchanged));
    EXPECT_FALSE(Exists(Parent(unchanged)));
    WCHAR* text = nullptr;
    // The record of the unchanged copy is gone as well. It is read under "Keys\\two", with a
    // backslash where Init was given "Keys/two", and with the copy's path as the value name.
    EXPECT_TRUE(
        FAILED(RegReadString(kRegRootUserProduct, L"Keys\\two", W(unchanged).c_str(), &text)));
    free(text);
    Counter counter;
    // Opened with time 0, the restored copy is reported once without a new edit, and no second
    // report follows the sleep.
    ASSERT_EQ(tracker->Open(L"/saved", &counter, 0), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return counter.count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(counter.count(), 1u);
}

// The restart test's child: this program run again with the folder to use in
// kKillDirVariable. It tracks two files, saves one of them, and is killed
// with SIGKILL, so that nothing of an orderly end runs.
constexpr char kKillDirVariable[] = "VYN_TRACKER_KILL_DIR";
// The write time given to Open in the child, equal to the literal used in the other tests.
constexpr uint64_t kOldTime = 132000000000000000ULL;

// Built by hand rather than with TEST, so that it can carry the folder taken from the environment;
// it is registered only when the child run sets kKillDirVariable.
class KilledTracker : public ::testing::Test {
public:
    explicit KilledTracker(std::string dir) : dir_(std::move(dir)) {}
    // The child has no fixture, so it sets up the application, the interval and the private hives
    // itself. The hives and root lie under dir_, so the parent can open the same store after the
    // kill.
    void TestBody() override {
        EnsureGuiApp();
        SetTmpFileTrackerIntervalForTesting(40);
        vyntest::ScopedPrivateHives hives(dir_ + "/hives");
        ASSERT_TRUE(hives.ok());
        DesktopStandIn desktop;
        iTmpFileTracker* made = nullptr;
        ASSERT_EQ(CreateTmpFileTracker(&made), 0);
        ASSERT_EQ(made->Init(L"Keys/killed", vyntest::Wide(dir_ + "/root").c_str(), nullptr,
                             nullptr, 0, nullptr),
                  0);
        for (const char* key : {"saved", "unchanged"}) {
            WCHAR* path = nullptr;
            ASSERT_EQ(made->Track(vyntest::Wide(std::string("/") + key).c_str(),
                                  vyntest::Wide(std::string(key) + ".txt").c_str(), &path),
                      0);
            const std::string copy = Narrow(path);
            free(path);
            // "extracted" is written before Open, as an extraction would write it.
            std::ofstream(copy, std::ios::binary) << "extracted";
            ASSERT_EQ(made->Open(vyntest::Wide(std::string("/") + key).c_str(), nullptr, kOldTime),
                      0);
            // Each path is printed as key=path for Printed in the parent. fflush comes before
            // raise, because SIGKILL ends the process without flushing stdio buffers.
            printf("%s=%s\n", key, copy.c_str());
            // Only "saved" is overwritten after Open, with truncation, so its bytes differ from
            // those that Open saw.
            if (std::string(key) == "saved")
                std::ofstream(copy, std::ios::binary | std::ios::trunc) << "saved by the user";
        }
        fflush(stdout);
        // SIGKILL cannot be caught: no destructor, Close or test report runs, and the parent
        // checks that exitCode is -1.
        raise(SIGKILL);
    }

private:
    std::string dir_;
};

// Runs during static initialisation, before the tests start. With the variable set, RegisterTest
// adds KilledTracker.TracksSavesAndIsKilled, and its factory gives the test the folder; without
// it, nothing is added. It returns true only to initialise the const.
const bool kKilledTrackerRegistered = [] {
    const char* dir = getenv(kKillDirVariable);
    if (dir)
        ::testing::RegisterTest(
            "KilledTracker", "TracksSavesAndIsKilled", nullptr, nullptr, __FILE__, __LINE__,
            [d = std::string(dir)]() -> ::testing::Test* { return new KilledTracker(d); });
    return true;
}();

// The value of "name=" in the child's output.
std::string Printed(const std::string& output, const std::string& name) {
    // "name=" must start the output or follow a newline, so a match in the middle of a line is
    // skipped. For "saved=/r/a\nunchanged=/r/b\n" and "unchanged", "\n" is found at 10, '=' at 20,
    // and "/r/b" is returned; with no newline at the end, the value runs to the end.
    const std::string prefix = name + "=";
    size_t at = output.find(prefix);
    // at != 0 covers both cases: not found at all, and found only later in the output.
    if (at != 0)
        at = output.find("\n" + prefix);
    // A name that was never printed gives an empty string, which the caller asserts against.
    if (at == std::string::npos)
        return "";
    at = output.find('=', at) + 1;
    return output.substr(at, output.find('\n', at) - at);
}

TEST(TrackerRestart, AFileSavedBeforeTheProgramWasKilledIsFoundAgain) {
    EnsureGuiApp();
    vyntest::TempDir dir;
    // The folders for the child's hives and root are made here, so the child only fills them.
    ASSERT_EQ(mkdir((dir.path() + "/hives").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.path() + "/root").c_str(), 0700), 0);
    // readlink does not add a terminating zero, so the buffer is zeroed and one byte is kept free.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The child runs its one test whatever shard or report this run makes.
    const vyntest::ProcessResult child = RunProgram(
        {"env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_OUTPUT",
         std::string(kKillDirVariable) + "=" + dir.path(), self, "--gtest_filter=KilledTracker.*"});
    // exitCode -1 is the child being killed; a child that ended on its own would give another
    // code.
    EXPECT_EQ(child.exitCode, -1) << child.output; // killed, not ended
    const std::string saved = Printed(child.output, "saved");
    const std::string unchanged = Printed(child.output, "unchanged");
    ASSERT_FALSE(saved.empty()) << child.output;
    ASSERT_FALSE(unchanged.empty()) << child.output;
    // The unchanged copy still exists after the kill, because only the next tracker removes it.
    ASSERT_TRUE(Exists(unchanged));

    // The interval is set by hand because this test has no fixture; the Restore destructor resets
    // it on every way out, including a failed ASSERT.
    SetTmpFileTrackerIntervalForTesting(40);
    struct Restore {
        ~Restore() { SetTmpFileTrackerIntervalForTesting(0); }
    } restore;
    // The same hives folder as the child, so the tracker reads the child's records.
    vyntest::ScopedPrivateHives hives(dir.path() + "/hives");
    ASSERT_TRUE(hives.ok());
    DesktopStandIn desktop;
    iTmpFileTracker* made = nullptr;
    ASSERT_EQ(CreateTmpFileTracker(&made), 0);
    std::unique_ptr<iTmpFileTracker> tracker(made);
    ASSERT_EQ(tracker->Init(L"Keys/killed", vyntest::Wide(dir.path() + "/root").c_str(), nullptr,
                            nullptr, 0, nullptr),
              0);
    WCHAR** keys = nullptr;
    WCHAR** paths = nullptr;
    DWORD count = 0;
    ASSERT_EQ(tracker->ListRestored(&keys, &paths, &count), 0);
    std::vector<std::pair<std::string, std::string>> restored;
    for (DWORD i = 0; i < count; ++i) {
        restored.emplace_back(Narrow(keys[i]), Narrow(paths[i]));
        free(keys[i]);
        free(paths[i]);
    }
    free(keys);
    free(paths);
    // Exactly one entry is restored: the saved key, with the path that the child printed.
    EXPECT_EQ(restored, (std::vector<std::pair<std::string, std::string>>{{"/saved", saved}}));
    // The copy still holds the user's bytes, not those of the extraction.
    EXPECT_EQ(ReadAll(saved), "saved by the user");
    // The copy saved back already (unchanged since) went with its folder and
    // its record.
    EXPECT_FALSE(Exists(unchanged));
    EXPECT_FALSE(Exists(Parent(unchanged)));
    WCHAR* text = nullptr;
    EXPECT_TRUE(FAILED(RegReadString(kRegRootUserProduct, L"Keys\\killed",
                                     vyntest::Wide(unchanged).c_str(), &text)));
    free(text);
    // Opened again, the restored copy is reported once, as a save.
    Counter counter;
    // Opening the restored copy gives one notification and hands the desktop exactly that path.
    ASSERT_EQ(tracker->Open(L"/saved", &counter, 0), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return counter.count() == 1; }));
    EXPECT_EQ(desktop.opened, std::vector<std::string>{saved});
    // A predicate that is never true only processes events for 200 before timing out, which gives
    // time for a second notification that must not arrive.
    WaitWithEvents([] { return false; }, 200);
    EXPECT_EQ(counter.count(), 1u);
}

// One on_vynChanged, with its objects kept.
struct Change {
    // The slot below puts each object of a signal into these unique_ptrs, so clearing changes_
    // deletes them; id is the pointer as signalled, not a copy of the GUID.
    std::unique_ptr<CAbstractFile> original, temp, backup, parent, newItem;
    const GUID* id = nullptr;
};

class ContainerTrackerTest : public TrackerTest {
protected:
    // The tracker is both sender and context of each connection, so both connections end when the
    // tracker is destroyed; the lambdas write into this fixture's vectors.
    void Connect(CFileTracker* tracker) {
        QObject::connect(tracker, &CFileTracker::on_vynChanged, tracker,
                         [this](CAbstractFile* a, CAbstractFile* b, CAbstractFile* c,
                                CAbstractFile* d, CAbstractFile* e, const GUID* id) {
                             // One Change per on_vynChanged, appended in signal order; tests read
                             // changes_[0] or back().
                             auto change = std::make_unique<Change>();
                             change->original.reset(a);
                             change->temp.reset(b);
                             change->backup.reset(c);
                             change->parent.reset(d);
                             change->newItem.reset(e);
                             change->id = id;
                             changes_.push_back(std::move(change));
                         });
        // Only the path of an unusable copy is kept; the error code is ignored, and the tests
        // count the reports.
        QObject::connect(
            tracker, &CFileTracker::copyUnusable, tracker,
            [this](const QString& path, HRESULT) { unusable_.push_back(path.toStdString()); });
    }
    // Hands the signalled objects back to WriteBack as they are, in the signal's order.
    HRESULT WriteBack(CFileTracker* tracker, Change* c) {
        return tracker->WriteBack(c->original.get(), c->temp.get(), c->backup.get(),
                                  c->parent.get(), c->newItem.get());
    }
    // Each call extracts into a new folder out1, out2 and so on, so extracts never collide. It
    // returns the extracted file's path: "/docs/note.txt" gives ".../outN/note.txt".
    std::string Extracted(CVynManager* manager, const std::string& item) {
        const std::string out = dir_.file("out" + std::to_string(++extracts_));
        mkdir(out.c_str(), 0700);
        auto source = Object(item, eFileObjectContainer, manager);
        auto target = Object(out, eFileObjectDisk);
        QList<CAbstractFile*> sources{source.get()};
        GUID id = IdOf(manager);
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns
        // a value.
        EXPECT_EQ(files_->CopyItems(&sources, target.get(), &id, FALSE), 0);
        return out + item.substr(item.rfind('/'));
    }
    // The change signalled for the copy, null until there is one.
    Change* ChangeOf(const std::string& copy) {
        // Matches on the path of the change's temp object, which is the path the desktop received;
        // a change without a temp object is skipped.
        for (auto& c : changes_) {
            WCHAR* path = nullptr;
            if (c->temp && SUCCEEDED(c->temp->GetPath(&path, FALSE)) && Narrow(path) == copy)
                return c.get();
        }
        return nullptr;
    }
    std::vector<std::unique_ptr<Change>> changes_;
    std::vector<std::string> unusable_;
    // Counter behind the numbered extract folders, kept across the calls of one test.
    int extracts_ = 0;
};

TEST_F(ContainerTrackerTest, SavedEditsAreWrittenBackIntoTheContainer) {
    ASSERT_TRUE(hives_.ok());
    CVynManager* manager = MakeContainer("edit.vyn");
    ASSERT_NE(manager, nullptr);
    const GUID id = IdOf(manager);
    auto docs = Object("/docs", eFileObjectContainer, manager);
    ASSERT_EQ(files_->CreateFolder(docs.get(), &id), 0);
    WriteItem(manager, "/docs/note.txt", "original text");
    WriteItem(manager, "/docs/note.txt~", "an older backup");
    CFileTracker tracker;
    // Init without an id is refused before the valid Init.
    ASSERT_EQ(tracker.Init(nullptr), E_INVALIDARG);
    ASSERT_EQ(tracker.Init(&id), 0);
    Connect(&tracker);
    auto item = Object("/docs/note.txt", eFileObjectContainer, manager);
    ASSERT_EQ(tracker.OpenItem(item.get()), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return desktop_.opened.size() == 1; }));
    const std::string copy = desktop_.opened[0];
    // rfind with position 0 is a starts-with test: the copy lies under root_/FileTracker/{.
    EXPECT_EQ(copy.rfind(root_ + "/FileTracker/{", 0), 0u) << copy;
    // The copy is readable by its owner only, and so are the two folders above it.
    EXPECT_EQ(ModeOf(copy), 0600u);
    EXPECT_EQ(ModeOf(Parent(copy)), 0700u);
    EXPECT_EQ(ModeOf(Parent(Parent(copy))), 0700u);

    // Opening again while tracked reopens the same copy without extracting.
    Edit(copy, "unsaved local bytes", false);
    ASSERT_EQ(tracker.OpenItem(item.get()), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return desktop_.opened.size() == 2; }));
    EXPECT_EQ(desktop_.opened[1], copy);
    // The edit made before the reopening is signalled once; it is cleared so that the loop starts
    // from zero changes.
    ASSERT_TRUE(WaitWithEvents([&] { return changes_.size() == 1; }));
    changes_.clear();

    struct Save {
        const char* bytes;
        bool byRename;
    };
    // Each kind of save is carried through the whole path: signal, write-back, item bytes and a
    // fresh extract.
    for (const Save& save : {Save{"edited in place", false}, Save{"saved by rename", true}}) {
        SCOPED_TRACE(save.bytes);
        Edit(copy, save.bytes, save.byRename);
        ASSERT_TRUE(WaitWithEvents([&] { return changes_.size() == 1; }));
        Change* c = changes_[0].get();
        ASSERT_NE(c->original, nullptr);
        WCHAR* backupPath = nullptr;
        c->backup->GetPath(&backupPath, FALSE);
        // With note.txt~ already taken by another item, the backup object is expected at
        // note.txt~~; after the write-back that name is gone and note.txt~ is untouched.
        EXPECT_EQ(Narrow(backupPath), "/docs/note.txt~~");
        WCHAR* parentPath = nullptr;
        c->parent->GetPath(&parentPath, FALSE);
        EXPECT_EQ(Narrow(parentPath), "/docs");
        // The signalled id equals the manager's id byte for byte.
        EXPECT_EQ(memcmp(c->id, &id, sizeof id), 0);
        ASSERT_EQ(WriteBack(&tracker, c), 0);
        EXPECT_EQ(ReadItem(manager, "/docs/note.txt"), save.bytes);
        EXPECT_FALSE(InContainer(manager, "/docs/note.txt~~"));
        EXPECT_EQ(ReadItem(manager, "/docs/note.txt~"), "an older backup");
        // A fresh extract is compared by hash with the bytes of the save, so the check does not
        // rest on ReadItem alone.
        EXPECT_EQ(Sha256(Extracted(manager, "/docs/note.txt")), Sha256Of(save.bytes));
        changes_.clear();
    }

    // An item deleted from the container while open: one signal with nulls,
    // none after.
    auto gone = Object("/docs/note.txt", eFileObjectContainer, manager);
    // The item is deleted while its copy is still open in the editor.
    ASSERT_EQ(files_->DeleteItem(gone.get(), manager), 0);
    Edit(copy, "after the delete", false);
    ASSERT_TRUE(WaitWithEvents([&] { return changes_.size() == 1; }));
    // The save after the delete is signalled with a null original and a null id, and the save by
    // rename that follows gives no further signal.
    EXPECT_EQ(changes_[0]->original, nullptr);
    EXPECT_EQ(changes_[0]->id, nullptr);
    Edit(copy, "once more", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    QCoreApplication::processEvents();
    EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(ContainerTrackerTest, UnusableCopiesAreReportedOnceAndNeverWrittenBack) {
    ASSERT_TRUE(hives_.ok());
    CVynManager* manager = MakeContainer("bad.vyn");
    ASSERT_NE(manager, nullptr);
    const GUID id = IdOf(manager);
    // Lies outside the copies' folder; the link case points at it, and its bytes are checked at
    // the end to show that neither write-back nor Close wrote or deleted through the link.
    const std::string secret = dir_.write("outside.txt", "bytes outside the copy's folder");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
    };
    // Each spoil runs after the change is signalled and before the write-back, replacing the copy
    // that the change refers to. An ASSERT in these lambdas returns only from the lambda.
    std::vector<Case> cases = {
        {"vanished", [](const std::string& p) { unlink(p.c_str()); }},
        {"folder",
         [](const std::string& p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0700);
         }},
        {"link",
         [&](const std::string& p) {
             unlink(p.c_str());
             ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0);
         }},
        {"pipe",
         [](const std::string& p) {
             unlink(p.c_str());
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         }},
    };
    // A copy its owner may not read; the superuser reads every file, so the
    // case only exists for other users.
    if (geteuid() != 0)
        cases.push_back({"unreadable", [](const std::string& p) { chmod(p.c_str(), 0); }});
    CFileTracker tracker;
    ASSERT_EQ(tracker.Init(&id), 0);
    Connect(&tracker);
    // Each case uses its own item "/<name>.txt" holding "good content", so no case sees another's
    // copy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string item = std::string("/") + c.name + ".txt";
        WriteItem(manager, item, "good content");
        auto object = Object(item, eFileObjectContainer, manager);
        ASSERT_EQ(tracker.OpenItem(object.get()), 0);
        ASSERT_TRUE(WaitWithEvents([&] { return !desktop_.opened.empty(); }));
        const std::string copy = desktop_.opened.back();
        // Cleared so that back() in the next case is that case's copy.
        desktop_.opened.clear();
        Edit(copy, "new content", false);
        Change* change = nullptr;
        // change is set inside the predicate and keeps the match found.
        ASSERT_TRUE(WaitWithEvents([&] { return (change = ChangeOf(copy)) != nullptr; }));
        c.spoil(copy);
        // Cleared right before the two write-backs, so the count covers only them: two refused
        // write-backs, one report.
        unusable_.clear();
        EXPECT_TRUE(FAILED(WriteBack(&tracker, change)));
        EXPECT_TRUE(FAILED(WriteBack(&tracker, change)));
        EXPECT_EQ(unusable_.size(), 1u);
        // The item keeps its content and no "~" backup is left behind.
        EXPECT_EQ(ReadItem(manager, item), "good content");
        EXPECT_FALSE(InContainer(manager, item + "~"));
        changes_.clear();
    }
    // Close wipes the copies' folder without following the link inside it.
    // nor descending into a linked folder.
    WCHAR guid[64];
    // The copies' folder is named by the GUID formatted as text, under root_/FileTracker.
    FormatGuid(id, guid, 64);
    const std::string folder = root_ + "/FileTracker/" + Narrow(guid);
    const std::string keep = dir_.file("keep");
    ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
    const std::string kept = dir_.write("keep/kept.txt", "kept bytes");
    // A link to an outside folder, placed in the copies' folder just before Close.
    ASSERT_EQ(symlink(keep.c_str(), (folder + "/linked").c_str()), 0);
    ASSERT_EQ(tracker.Close(), 0);
    // Both outside files keep their bytes while the copies' folder itself is gone.
    EXPECT_EQ(ReadAll(secret), "bytes outside the copy's folder");
    EXPECT_EQ(ReadAll(kept), "kept bytes");
    EXPECT_FALSE(Exists(folder));
}

TEST_F(ContainerTrackerTest, ASaveWhileSuspendedIsDeliveredAtResume) {
    ASSERT_TRUE(hives_.ok());
    CVynManager* manager = MakeContainer("held.vyn");
    ASSERT_NE(manager, nullptr);
    const GUID id = IdOf(manager);
    WriteItem(manager, "/held.txt", "before");
    CFileTracker tracker;
    ASSERT_EQ(tracker.Init(&id), 0);
    Connect(&tracker);
    auto object = Object("/held.txt", eFileObjectContainer, manager);
    ASSERT_EQ(tracker.OpenItem(object.get()), 0);
    ASSERT_TRUE(WaitWithEvents([&] { return !desktop_.opened.empty(); }));
    const std::string copy = desktop_.opened.back();
    // While suspended, a save is held: nothing is signalled during the wait below.
    tracker.Suspend();
    Edit(copy, "saved while held", false);
    // A predicate that is never true processes events for 300 and then times out.
    WaitWithEvents([] { return false; }, 300);
    EXPECT_TRUE(changes_.empty());
    // Resume delivers the held save as one change, and its write-back succeeds.
    tracker.Resume();
    ASSERT_TRUE(WaitWithEvents([&] { return changes_.size() == 1; }));
    ASSERT_EQ(WriteBack(&tracker, changes_[0].get()), 0);
    EXPECT_EQ(ReadItem(manager, "/held.txt"), "saved while held");
    // A save held at Close is written back before the copies are wiped.
    changes_.clear();
    // Added after the connection made by Connect. Qt calls slots in the order they were connected,
    // so changes_.back() is the Change that Connect's slot has just stored, and this slot writes
    // it back at once.
    QObject::connect(&tracker, &CFileTracker::on_vynChanged, &tracker,
                     [&](CAbstractFile*, CAbstractFile*, CAbstractFile*, CAbstractFile*,
                         CAbstractFile*,
                         const GUID*) { WriteBack(&tracker, changes_.back().get()); });
    tracker.Suspend();
    // The save is held by Suspend; the sleep gives the tracker time to see it before Close.
    Edit(copy, "saved before close", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Close delivers the held save, this slot writes it back, and then the copy is wiped.
    ASSERT_EQ(tracker.Close(), 0);
    EXPECT_EQ(ReadItem(manager, "/held.txt"), "saved before close");
    EXPECT_FALSE(Exists(copy));
}

// A save no write-back took keeps its copy at Close; the next tracker over
// the container's own id finds it, the save delivered again goes in, and
// then Close wipes the copy.
TEST_F(ContainerTrackerTest, AKeptCopyIsFoundByTheNextTrackerAndWrittenBack) {
    ASSERT_TRUE(hives_.ok());
    CVynManager* manager = MakeContainer("kept.vyn");
    ASSERT_NE(manager, nullptr);
    const GUID id = IdOf(manager);
    // The container's own id, given to Init beside the manager's id; the next tracker uses the
    // same pair to find the kept copy.
    GUID own = {};
    ASSERT_EQ(manager->GetContainerId(&own), S_OK);
    WriteItem(manager, "/kept.txt", "before");
    std::string copy;
    {
        CFileTracker tracker;
        ASSERT_EQ(tracker.Init(&id, &own), 0);
        Connect(&tracker);
        auto object = Object("/kept.txt", eFileObjectContainer, manager);
        ASSERT_EQ(tracker.OpenItem(object.get()), 0);
        ASSERT_TRUE(WaitWithEvents([&] { return !desktop_.opened.empty(); }));
        copy = desktop_.opened.back();
        Edit(copy, "kept edit", false);
        ASSERT_TRUE(WaitWithEvents([&] { return ChangeOf(copy) != nullptr; }));
        // The signalled change has not been written back, so the item still has an unsaved copy
        // when Close is called.
        EXPECT_TRUE(tracker.HasUnsavedCopy(L"/kept.txt"));
        ASSERT_EQ(tracker.Close(), 0);
    }
    // After Close the copy keeps the edit and its 0600 mode, while the item still holds "before".
    EXPECT_EQ(ReadAll(copy), "kept edit");
    EXPECT_EQ(ModeOf(copy), 0600u);
    EXPECT_EQ(ReadItem(manager, "/kept.txt"), "before");
    changes_.clear();

    CFileTracker next;
    ASSERT_EQ(next.Init(&id, &own), 0);
    Connect(&next);
    QStringList items, copies;
    // RestoredCopies fills two parallel lists: the item paths and the paths of their copies.
    ASSERT_EQ(next.RestoredCopies(&items, &copies), 0);
    EXPECT_EQ(items, QStringList{QStringLiteral("/kept.txt")});
    EXPECT_EQ(copies, QStringList{QString::fromStdString(copy)});
    // DeliverRestored signals the kept save again as a change for that copy.
    ASSERT_EQ(next.DeliverRestored(L"/kept.txt", W(copy).c_str()), 0);
    Change* change = nullptr;
    ASSERT_TRUE(WaitWithEvents([&] { return (change = ChangeOf(copy)) != nullptr; }));
    ASSERT_EQ(WriteBack(&next, change), 0);
    EXPECT_EQ(Sha256(Extracted(manager, "/kept.txt")), Sha256Of("kept edit"));
    // After the write-back the copy no longer counts as unsaved, so the Close below wipes it.
    EXPECT_FALSE(next.HasUnsavedCopy(L"/kept.txt"));
    ASSERT_EQ(next.Close(), 0);
    EXPECT_FALSE(Exists(copy));
}

} // namespace
} // namespace browsertest

#include "tracker_test.moc"
