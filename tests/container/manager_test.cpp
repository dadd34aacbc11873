// The container manager, its registry and the open-container instance with
// its working copy, on real containers opened with a password the crypto
// service holds: the working copy's files and modes (checked with GNU stat
// and cmp), reuse or replacement of a copy left by an earlier run, the
// write back, the warning for a container open twice (answered by the
// scripted way of asking the user), and a child process killed
// with SIGKILL at many points of its sessions, after each of which the file
// at the container's path opens and holds the content from before or after
// the session.
#include <QCoreApplication>
#include <QObject>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/accessops.h"
#include "config/appsettings.h"
#include "config/product.h"
#include "config/settings.h"
#include "container/internal/cfstgsealread.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "container/manager/workcopy.h"
#include "crypto/algcatalogue.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/tempfiles.h"
#include "storage/compoundfile.h"
#include "tests/container/chunk_changes.h"
#include "tests/container/container_fixture.h"
#include "tests/support/background_process.h"
#include "tests/support/child_case.h"
#include "tests/support/sanitizers.h"
#include "tests/support/scopedenv.h"
#include "tests/support/trace_capture.h"

namespace containertest {
namespace {

const char kChildEnv[] = "VYN_MANAGER_CRASH_DIR";

using Content = std::map<std::wstring, std::string>;

void EnsureApp() {
    static QCoreApplication* app = [] {
        static int argc = 1;
        static char name[] = "container_manager_test";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
}

std::string Stat(const std::string& format, const std::string& path) {
    std::string out = vyntest::RunProgram({"stat", "-c", format, path}).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool Exists(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir))
            names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool SameFiles(const std::string& a, const std::string& b) {
    return vyntest::RunProgram({"cmp", "-s", a, b}).exitCode == 0;
}

std::string Narrow(const WCHAR* text) {
    return text != nullptr ? QString::fromWCharArray(text).toStdString() : std::string();
}

// Everything a container process needs beside the crypto module and the
// private hives of the program's module environment: settings, the shipped
// catalogue, a crypto service holding bob's password key, scripted user
// services and the application object; TMP points into the test's folder.
// The manager that an open instance registered, or null.
CVynManager* ManagerOf(CContainerInstance& instance) {
    GUID id = {};
    instance.GetContainerId(&id);
    CVynManager* manager = nullptr;
    CVynManagerHandler::Instance()->FindManager(&id, &manager);
    return manager;
}

class Environment {
public:
    explicit Environment(const std::string& dir) : ready_(Prepare(dir)) {
        UseFastPasswordKeys(settings_);
        SetContainerCryptoServiceForTesting(service_.get());
        GivePasswordAccess(user_);
        const GUID bob = NameId(kLogin);
        held_ = service_->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                          reinterpret_cast<const uint8_t*>(&bob), &key_);
    }
    ~Environment() {
        CVynManagerHandler::DestroyInstance();
        SetContainerCryptoServiceForTesting(nullptr);
    }
    bool ok() const { return service_.status() == S_OK && held_ == S_OK; }
    vyntest::ScriptedKfsUser& user() { return user_; }
    vyntest::ScopedSettingsOverride& settings() { return settings_; }

private:
    // Before any thread starts (the crypto service's power-event listener
    // reads the environment): the application object, TMP in the test's
    // folder, and a system bus that is not there.
    bool Prepare(const std::string& dir) {
        EnsureApp();
        mkdir(dir.c_str(), 0700);
        env_.Set("TMP", dir.c_str());
        const std::string noBus = "unix:path=" + dir + "/no-system-bus";
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        return true;
    }

    vyntest::ScopedEnv env_;
    bool ready_;
    vyntest::ScopedSettingsOverride settings_;
    ShippedCatalogue catalogue_;
    vyntest::CryptoService service_;
    vyntest::ScriptedKfsUser user_;
    KEY_HANDLE key_ = 0;
    HRESULT held_ = E_FAIL;
};

std::wstring W(const std::string& text) {
    return vyntest::Wide(text);
}

// A container with the given files, made through the handle API.
void MakeContainer(const std::string& path, const Content& files) {
    ContainerHandle handle = nullptr;
    ASSERT_EQ(CreateContainerHandle(W(path).c_str(), 1, nullptr, &handle), S_OK);
    for (const auto& file : files) {
        CountedString data = CountedStringAllocBytes(file.second.data(), file.second.size());
        EXPECT_EQ(WriteContainerFileFromMemory(handle, data, file.first.c_str(), kContainerReplace,
                                               nullptr, nullptr),
                  S_OK);
        CountedStringFree(data);
    }
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

// The files of a container (flat), opened with the password; the status of
// the opening in *status.
Content ReadContainer(const std::string& path, HRESULT* status = nullptr) {
    Content content;
    ContainerHandle handle = nullptr;
    HRESULT hr = OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword, nullptr,
                                     nullptr, &handle);
    if (SUCCEEDED(hr)) {
        ContainerFind* find = nullptr;
        ContainerFindData data = {};
        std::vector<std::wstring> names;
        HRESULT found = FindFirstContainerItem(handle, L"*", &find, &data);
        while (SUCCEEDED(found)) {
            names.push_back(data.name);
            found = FindNextContainerItem(find, &data);
        }
        if (find != nullptr)
            CloseContainerFind(find);
        for (const auto& name : names) {
            CountedString bytes = nullptr;
            HRESULT read = ReadContainerFileToMemory(handle, (L"/" + name).c_str(), &bytes, 0,
                                                     nullptr, nullptr);
            if (FAILED(read) && SUCCEEDED(hr))
                hr = read;
            content[L"/" + name] =
                bytes != nullptr
                    ? std::string(reinterpret_cast<const char*>(bytes), CountedStringByteLen(bytes))
                    : std::string();
            CountedStringFree(bytes);
        }
        CloseContainerHandle(handle, nullptr, nullptr);
    }
    if (status != nullptr)
        *status = hr;
    return content;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vyntest::HaveProgram("openssl") || !vyntest::HaveProgram("cmp"))
            GTEST_SKIP() << "openssl or cmp is not installed (scripts/install-deps installs them)";
        env_.reset(new Environment(dir_.file("config")));
        ASSERT_TRUE(env_->ok());
        mkdir(dir_.file("work").c_str(), 0700);
        box_ = dir_.file("work/box.vyn");
        MakeContainer(box_, {{L"/a.txt", "first"}, {L"/b.txt", "second"}});
    }
    void TearDown() override { env_.reset(); }

    // The boxes the manager showed over a window of the application (the
    // engine's own boxes go over message windows).
    std::vector<vyntest::ScriptedKfsUser::Box> WindowBoxes() {
        std::vector<vyntest::ScriptedKfsUser::Box> boxes;
        for (const auto& box : env_->user().boxes)
            if (box.window != nullptr)
                boxes.push_back(box);
        return boxes;
    }

    // The container opens and closes again with no box over the window.
    void ExpectAQuietOpening() {
        env_->user().boxes.clear();
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(instance.Open(), S_OK);
        EXPECT_TRUE(WindowBoxes().empty());
        ASSERT_EQ(instance.Close(), S_OK);
    }

    vyntest::TempDir dir_;
    std::unique_ptr<Environment> env_;
    std::string box_;
    QObject parent_;
};

// ---- The working copy's files ----

TEST_F(ManagerTest, WorkingCopyPathsModesAndTemporaryFolders) {
    const struct {
        const WCHAR* path;
        const WCHAR* working;
        HRESULT status;
    } paths[] = {
        {L"/data/work/box.vyn", L"/data/work/.box.vyn.tmp", S_OK},
        {L"box.vyn", L".box.vyn.tmp", S_OK},
        {L"/box.vyn", L"/.box.vyn.tmp", S_OK},
        {L"/data/work/", nullptr, static_cast<HRESULT>(0x8007054F)},
    };
    for (const auto& c : paths) {
        WCHAR* working = nullptr;
        EXPECT_EQ(BuildWorkingCopyPath(c.path, &working), c.status) << Narrow(c.path);
        if (c.working != nullptr) {
            EXPECT_EQ(Narrow(working), Narrow(c.working));
        }
        free(working);
    }

    // The copy is the user's alone whatever the container's mode, and equal
    // to it byte for byte.
    chmod(box_.c_str(), 0644);
    const std::string working = dir_.file("work/.box.vyn.tmp");
    ASSERT_EQ(MakeWorkingCopy(W(box_).c_str(), W(working).c_str()), S_OK);
    EXPECT_EQ(Stat("%a", working), "600");
    EXPECT_TRUE(SameFiles(box_, working));

    // Two open containers of the same file name in different folders get
    // folders of their own, 0700, inside the private temporary folder.
    WCHAR* privateDir = nullptr;
    ASSERT_EQ(GetPrivateTempDir(&privateDir), S_OK);
    const std::string base = Narrow(privateDir);
    free(privateDir);
    WCHAR* first = nullptr;
    WCHAR* second = nullptr;
    ASSERT_EQ(CreateContainerTempFolder(L"/one/box.vyn", &first), S_OK);
    ASSERT_EQ(CreateContainerTempFolder(L"/two/box.vyn", &second), S_OK);
    EXPECT_NE(Narrow(first), Narrow(second));
    for (const WCHAR* folder : {first, second}) {
        EXPECT_EQ(Narrow(folder).rfind(base + "/box.vyn.", 0), 0u) << Narrow(folder);
        EXPECT_EQ(Stat("%a %F", Narrow(folder)), "700 directory");
    }
    free(first);
    free(second);
}

TEST_F(ManagerTest, ReplacingTheContainerIsOneRenameAndKeepsItsMode) {
    const std::string working = dir_.file("work/.box.vyn.tmp");
    const std::string old = dir_.file("old.vyn");
    ASSERT_EQ(vyntest::RunProgram({"cp", "-p", box_, old}).exitCode, 0);
    MakeContainer(working, {{L"/new.txt", "new"}});
    chmod(box_.c_str(), 0640);
    const std::string inode = Stat("%i", working);

    // With a backup: the old container keeps a second name.
    ASSERT_EQ(ReplaceContainerWithWorkingCopy(W(box_).c_str(), W(working).c_str(), TRUE), S_OK);
    EXPECT_FALSE(Exists(working));
    EXPECT_EQ(Stat("%i %a", box_), inode + " 640");
    EXPECT_TRUE(SameFiles(box_ + ".bak", old));
    EXPECT_EQ(ReadContainer(box_), (Content{{L"/new.txt", "new"}}));

    // A missing working copy changes nothing.
    const std::string before = Stat("%i %s %Y", box_);
    EXPECT_EQ(ReplaceContainerWithWorkingCopy(W(box_).c_str(), W(working).c_str(), FALSE),
              E_FILE_NOT_FOUND);
    EXPECT_EQ(Stat("%i %s %Y", box_), before);

    // Set aside: never over an older kept copy.
    for (const char* kept : {"work/.box.vyn.kept-1.tmp", "work/.box.vyn.kept-2.tmp"}) {
        MakeContainer(working, {{L"/kept.txt", kept}});
        WCHAR* path = nullptr;
        ASSERT_EQ(SetWorkingCopyAside(W(box_).c_str(), W(working).c_str(), &path), S_OK);
        EXPECT_EQ(Narrow(path), dir_.file(kept));
        free(path);
        EXPECT_FALSE(Exists(working));
        EXPECT_EQ(ReadContainer(dir_.file(kept)), (Content{{L"/kept.txt", kept}}));
    }
}

// ---- The instance ----

TEST_F(ManagerTest, ChangesGoToTheWorkingCopyAndReplaceTheContainerAtClose) {
    const std::string working = dir_.file("work/.box.vyn.tmp");
    const std::string disk = dir_.write("c.txt", "third");
    const std::string before = Stat("%i %Y", box_);
    {
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(instance.Open(), S_OK);
        EXPECT_EQ(Stat("%a", working), "600");
        CVynManager* manager = ManagerOf(instance);
        ASSERT_NE(manager, nullptr);
        CVynManager* current = nullptr;
        CVynManagerHandler::Instance()->GetCurrentManager(&current);
        EXPECT_EQ(current, manager);

        EXPECT_EQ(manager->AddDiskItems(W(disk).c_str(), L"/c.txt", nullptr, nullptr), S_OK);
        EXPECT_EQ(manager->DeleteItem(L"/a.txt"), S_OK);
        EXPECT_EQ(manager->RenameItem(L"/b.txt", L"c.txt"), E_FILE_EXISTS);
        QList<WCHAR*> list;
        EXPECT_EQ(manager->ListFolder(L"/", &list), S_OK);
        std::vector<std::string> names;
        for (WCHAR* name : list)
            names.push_back(Narrow(name));
        FreeWideStrQList(&list);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"/b.txt", "/c.txt"}));
        // Nothing reaches the container file before the close.
        EXPECT_EQ(Stat("%i %Y", box_), before);

        WCHAR* temp = nullptr;
        ASSERT_EQ(manager->GetTempFolder(&temp, TRUE), S_OK);
        const std::string tempFolder = Narrow(temp);
        free(temp);
        EXPECT_EQ(Stat("%a", tempFolder), "700");
        dir_.write("plain.txt", "plain");
        ASSERT_EQ(vyntest::RunProgram({"cp", dir_.file("plain.txt"), tempFolder}).exitCode, 0);

        ASSERT_EQ(instance.Close(), S_OK);
        EXPECT_FALSE(Exists(tempFolder)); // wiped at close
    }
    EXPECT_FALSE(Exists(working));
    EXPECT_FALSE(Exists(box_ + ".bak"));
    EXPECT_EQ(ReadContainer(box_), (Content{{L"/b.txt", "second"}, {L"/c.txt", "third"}}));
}

// The manager of an instance works on the working copy, but whatever the user
// sees names the container file: the display path, the path found by the
// container's id, and the folder of files opened from the container, also
// after the reopening that compacts the container.
TEST_F(ManagerTest, WhatTheUserSeesNamesTheContainerNotItsWorkingCopy) {
    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* manager = ManagerOf(instance);
    ASSERT_NE(manager, nullptr);
    auto take = [](WCHAR* text) {
        const std::string copy = text != nullptr ? Narrow(text) : std::string();
        free(text);
        return copy;
    };
    WCHAR* path = nullptr;
    ASSERT_EQ(manager->GetContainerPath(&path, TRUE), S_OK);
    EXPECT_EQ(take(path), dir_.file("work/.box.vyn.tmp"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "opened" : "reopened");
        ASSERT_EQ(manager->GetDisplayPath(&path, TRUE), S_OK);
        EXPECT_EQ(take(path), box_);
        GUID id = {};
        ASSERT_EQ(manager->GetContainerId(&id), S_OK);
        ASSERT_EQ(CVynManagerHandler::Instance()->FindPathById(&id, &path, TRUE), S_OK);
        EXPECT_EQ(take(path), box_);
        ASSERT_EQ(manager->GetTempFolder(&path, TRUE), S_OK);
        const std::string folder = take(path);
        const std::string name = folder.substr(folder.rfind('/') + 1);
        EXPECT_EQ(name.rfind("box.vyn.", 0), 0u) << folder;
        EXPECT_EQ(name.size(), std::string("box.vyn.XXXXXX").size()) << folder;
        if (round == 0) {
            ASSERT_EQ(manager->Reopen(), S_OK);
        }
    }
    EXPECT_EQ(instance.Close(), S_OK);
}

// A write back that cannot rename keeps the newer working copy instead of
// deleting it: the container is untouched, and the next opening picks the
// changes up. The folder is made read-only (or, for root, immutable).
TEST_F(ManagerTest, FailedWriteBackKeepsTheChangesForTheNextOpening) {
    const std::string folder = dir_.file("work");
    const std::string working = folder + "/.box.vyn.tmp";
    const std::string disk = dir_.write("c.txt", "third");
    struct Unlock {
        std::string folder;
        bool immutable = false;
        ~Unlock() {
            if (immutable)
                vyntest::RunProgram({"chattr", "-i", folder});
            chmod(folder.c_str(), 0700);
        }
    } unlock{folder};
    auto lockFolder = [&]() {
        chmod(folder.c_str(), 0500);
        const std::string probe = folder + "/probe";
        if (mkdir(probe.c_str(), 0700) != 0)
            return true;
        rmdir(probe.c_str());
        unlock.immutable = vyntest::HaveProgram("chattr") &&
                           vyntest::RunProgram({"chattr", "+i", folder}).exitCode == 0;
        return unlock.immutable && mkdir(probe.c_str(), 0700) != 0;
    };

    const std::string before = Stat("%i %s %Y", box_);
    {
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(instance.Open(), S_OK);
        ASSERT_EQ(ManagerOf(instance)->AddDiskItems(W(disk).c_str(), L"/c.txt", nullptr, nullptr),
                  S_OK);
        // The copy must be newer than the container by the file system's clock.
        struct timespec later[2] = {};
        later[0].tv_sec = later[1].tv_sec = time(nullptr) + 5;
        CVynManager* manager = ManagerOf(instance);
        ASSERT_EQ(manager->Close(0), S_OK);
        utimensat(AT_FDCWD, working.c_str(), later, 0);
        if (!lockFolder())
            GTEST_SKIP() << "the folder cannot be made read-only here (no chattr)";
        EXPECT_TRUE(FAILED(instance.Close()));
    }
    EXPECT_EQ(Stat("%i %s %Y", box_), before);
    EXPECT_TRUE(Exists(working));
    if (unlock.immutable)
        vyntest::RunProgram({"chattr", "-i", folder});
    unlock.immutable = false;
    chmod(folder.c_str(), 0700);

    CContainerInstance next(&parent_);
    ASSERT_EQ(next.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(next.Open(), S_OK);
    ASSERT_EQ(next.Close(), S_OK);
    EXPECT_FALSE(Exists(working));
    EXPECT_EQ(ReadContainer(box_),
              (Content{{L"/a.txt", "first"}, {L"/b.txt", "second"}, {L"/c.txt", "third"}}));
}

TEST_F(ManagerTest, ClosingWithoutChangeLeavesTheContainerAlone) {
    const std::string before = Stat("%i %s %Y", box_);
    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    ASSERT_EQ(instance.Close(), S_OK);
    EXPECT_EQ(Stat("%i %s %Y", box_), before);
    EXPECT_FALSE(Exists(dir_.file("work/.box.vyn.tmp")));

    // A read-only container is opened in place, without a working copy.
    chmod(box_.c_str(), 0444);
    CContainerInstance readOnly(&parent_);
    ASSERT_EQ(readOnly.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(readOnly.Open(), S_OK);
    EXPECT_FALSE(readOnly.UsesWorkingCopy());
    EXPECT_FALSE(Exists(dir_.file("work/.box.vyn.tmp")));
    EXPECT_EQ(readOnly.Close(), S_OK);
    EXPECT_EQ(Stat("%i %s %Y", box_), before);
}

// A copy left by an earlier run: reused when it is the same container and not
// older; replaced when older; a copy of another container and a newer copy
// that fails its integrity check are kept beside the container under a
// visible name and the user told once; one that cannot be opened for another
// reason is kept aside and the user told once.
TEST_F(ManagerTest, SurvivingWorkingCopyIsReusedOrReplaced) {
    const std::string working = dir_.file("work/.box.vyn.tmp");
    enum Copy { kSameTime, kNewer, kOlder, kOtherContainer, kNewerTampered, kNewerUnreadable };
    const struct {
        Copy copy;
        const char* name;
        bool reused;
        bool keptAside;
        const char* keptAs; // the visible name's start, or null
    } cases[] = {
        {kSameTime, "same time", true, false, nullptr},
        {kNewer, "newer", true, false, nullptr},
        {kOlder, "older", false, false, nullptr},
        {kOtherContainer, "another container", false, false, "box.vyn.other-container-copy-"},
        {kNewerTampered, "newer, integrity failure", false, false, "box.vyn.damaged-copy-"},
        {kNewerUnreadable, "newer, its access renamed", false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy holds a marker file the container does not.
        if (c.copy == kOtherContainer) {
            MakeContainer(working, {{L"/marker.txt", "copy"}});
        } else {
            ASSERT_EQ(vyntest::RunProgram({"cp", "-p", box_, working}).exitCode, 0);
            ContainerHandle handle = nullptr;
            ASSERT_EQ(OpenContainerHandle(W(working).c_str(), kOpenWithPassword, kLogin, kPassword,
                                          nullptr, nullptr, &handle),
                      S_OK);
            CountedString data = CountedStringAllocBytes("copy", 4);
            EXPECT_EQ(
                WriteContainerFileFromMemory(handle, data, L"/marker.txt", 1, nullptr, nullptr),
                S_OK);
            CountedStringFree(data);
            if (c.copy == kNewerUnreadable) {
                // The crashed session renamed bob's access: the key the user
                // holds no longer opens the copy, and the prompt fails.
                GUID bob = {}, renamed = {};
                ComputeNameGuid(kLogin, reinterpret_cast<uint8_t*>(&bob));
                ASSERT_EQ(RenameContainerAccess(handle, &bob, L"carol", &renamed), S_OK);
            }
            ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        }
        env_->user().promptResult =
            c.copy == kNewerUnreadable ? STG_E_ACCESSDENIED : static_cast<HRESULT>(0x800704C7);
        if (c.copy == kNewerTampered) {
            ComRef<IStorage> root;
            ASSERT_EQ(OpenCompoundFile(W(working).c_str(), 0, IID_IStorage, root.put()), S_OK);
            // The catalogue is replaced behind the engine's back by the
            // container's own older one, which the seals no longer cover.
            ContainerBlobs blobs, original;
            ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
            ComRef<IStorage> source;
            ASSERT_EQ(OpenCompoundFile(W(box_).c_str(), 1, IID_IStorage, source.put()), S_OK);
            ASSERT_EQ(ReadContainerBlobs(source.p, &original), S_OK);
            uint32_t modified = 0;
            ASSERT_EQ(WriteContainerBlobs(root.p, original.catalog, blobs.ctlFile, nullptr, 0,
                                          nullptr, nullptr, &modified),
                      S_OK);
            FreeContainerBlobs(&blobs);
            FreeContainerBlobs(&original);
            root.reset();
        }
        const time_t now = time(nullptr);
        struct timespec times[2] = {};
        if (c.copy == kSameTime) {
            ASSERT_EQ(vyntest::RunProgram({"touch", "-r", box_, working}).exitCode, 0);
        } else if (c.copy == kOlder) {
            times[0].tv_sec = times[1].tv_sec = now - 3600;
            utimensat(AT_FDCWD, working.c_str(), times, 0);
        } else {
            times[0].tv_sec = times[1].tv_sec = now + 60;
            utimensat(AT_FDCWD, working.c_str(), times, 0);
        }

        env_->user().boxes.clear();
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(instance.Open(), S_OK);
        CountedString marker = nullptr;
        const HRESULT read = ManagerOf(instance)->ReadFile(L"/marker.txt", &marker);
        CountedStringFree(marker);
        EXPECT_EQ(SUCCEEDED(read), c.reused) << std::hex << read;
        std::string kept = dir_.file("work/.box.vyn.kept-1.tmp");
        EXPECT_EQ(Exists(kept), c.keptAside);
        std::vector<std::string> visible;
        for (const std::string& name : ListDir(dir_.file("work")))
            if (name.find("-copy-") != std::string::npos)
                visible.push_back(name);
        if (c.keptAs != nullptr) {
            ASSERT_EQ(visible.size(), 1u);
            EXPECT_EQ(visible[0].rfind(c.keptAs, 0), 0u) << visible[0];
            kept = dir_.file("work/" + visible[0]);
        } else {
            EXPECT_TRUE(visible.empty());
        }
        const auto boxes = WindowBoxes();
        ASSERT_EQ(boxes.size(), c.keptAside || c.keptAs != nullptr ? 1u : 0u);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0].window, &parent_);
            EXPECT_EQ(boxes[0].type, kKfsBoxOkWarning);
            EXPECT_NE(boxes[0].text.find(W(kept)), std::wstring::npos);
        }
        ASSERT_EQ(instance.Close(), S_OK);
        unlink(kept.c_str());
        unlink(working.c_str());
        // The next case starts from the container as it was made.
        MakeContainer(box_, {{L"/a.txt", "first"}, {L"/b.txt", "second"}});
    }
}

// A leftover working copy that does not open at all (random bytes as a
// crash or a hand may leave, the first block of the container, an empty file)
// never blocks the opening of a sound container: it is kept beside the
// container under a visible name of the day (date(1) tells the day), its
// bytes as they were and its mode 0600, an earlier kept copy of the same day
// is never replaced, the user is told once, and a fresh copy is used. A newer
// leftover that fails its integrity check (one byte of a stored stream
// flipped, found through olefile) and a leftover of another container may
// hold the user's only copy of some work: they are kept the same way, the
// latter under a name of its own. A sound leftover is used when it is newer
// and replaced when it is older, without a word. The second opening finds
// nothing left to tell.
TEST_F(ManagerTest, LeftoverWorkingCopyThatDoesNotOpenIsKeptAsideAndTheContainerOpens) {
    const std::string folder = dir_.file("work");
    const std::string working = folder + "/.box.vyn.tmp";
    const std::string original = dir_.file("leftover-as-made");
    const std::string today = [] {
        std::string out = vyntest::RunProgram({"date", "+%F"}).output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }();
    ASSERT_EQ(today.size(), 10u) << today;
    const std::string damagedBase = "box.vyn.damaged-copy-" + today;
    const std::string otherBase = "box.vyn.other-container-copy-" + today;
    const bool haveOlefile =
        vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0;
    enum Leftover {
        kRandomBytes,
        kContainerStart,
        kEmpty,
        kSoundOlder,
        kSoundNewer,
        kNewerFlippedByte,
        kOtherContainer
    };
    const struct {
        Leftover leftover;
        const char* name;
        bool earlierKept; // a copy kept earlier the same day is there already
        bool damaged;     // kept aside, the user told
        bool reused;
    } cases[] = {
        {kRandomBytes, "random bytes", false, true, false},
        {kContainerStart, "the container's first 4,096 bytes", true, true, false},
        {kEmpty, "an empty file", false, true, false},
        {kSoundOlder, "a sound, older copy", false, false, false},
        {kSoundNewer, "a sound, newer copy", false, false, true},
        {kNewerFlippedByte, "a newer copy, one byte of a stream flipped", false, true, false},
        {kOtherContainer, "a copy of another container", true, true, false},
    };
    auto keptNames = [&] {
        std::vector<std::string> names;
        for (const std::string& name : ListDir(folder))
            if (name.find("-copy-") != std::string::npos)
                names.push_back(name);
        return names;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.leftover == kNewerFlippedByte && !haveOlefile) {
            std::cout << "[  SKIPPED ] " << c.name
                      << ": python3-olefile is not installed (scripts/install-deps installs it)\n";
            continue;
        }
        const std::string base = c.leftover == kOtherContainer ? otherBase : damagedBase;
        // Made by hand: the mode the shell gives a new file.
        switch (c.leftover) {
        case kRandomBytes:
            ASSERT_EQ(
                vyntest::RunProgram({"sh", "-c", "head -c 20000 /dev/urandom > \"$0\"", working})
                    .exitCode,
                0);
            break;
        case kContainerStart:
            ASSERT_EQ(
                vyntest::RunProgram({"sh", "-c", "head -c 4096 \"$0\" > \"$1\"", box_, working})
                    .exitCode,
                0);
            break;
        case kEmpty:
            dir_.write("work/.box.vyn.tmp", "");
            break;
        case kOtherContainer: {
            // Newer than the container, as the copy of a session still
            // running when the container was replaced would be.
            MakeContainer(working, {{L"/marker.txt", "copy"}});
            struct timespec times[2] = {};
            times[0].tv_sec = times[1].tv_sec = time(nullptr) + 60;
            utimensat(AT_FDCWD, working.c_str(), times, 0);
            break;
        }
        case kSoundOlder:
        case kSoundNewer:
        case kNewerFlippedByte: {
            ASSERT_EQ(vyntest::RunProgram({"cp", "-p", box_, working}).exitCode, 0);
            ContainerHandle handle = nullptr;
            ASSERT_EQ(OpenContainerHandle(W(working).c_str(), kOpenWithPassword, kLogin, kPassword,
                                          nullptr, nullptr, &handle),
                      S_OK);
            CountedString data = CountedStringAllocBytes("copy", 4);
            EXPECT_EQ(
                WriteContainerFileFromMemory(handle, data, L"/marker.txt", 1, nullptr, nullptr),
                S_OK);
            CountedStringFree(data);
            if (c.leftover == kNewerFlippedByte) {
                // An item large enough for a stream of its own in regular
                // sectors, where olefile finds it.
                const Bytes big = Random(20000, 29);
                data = CountedStringAllocBytes(big.data(), big.size());
                EXPECT_EQ(
                    WriteContainerFileFromMemory(handle, data, L"/big.bin", 1, nullptr, nullptr),
                    S_OK);
                CountedStringFree(data);
            }
            ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
            if (c.leftover == kNewerFlippedByte) {
                const std::string script =
                    vyntest::SourceDir() + "/tests/container/stored_stream.py";
                const auto list = vyntest::RunProgram({vyntest::kPython, script, working, "list"});
                ASSERT_EQ(list.exitCode, 0) << list.output;
                std::istringstream lines(list.output);
                std::string line, largest;
                unsigned long largestSize = 0;
                while (std::getline(lines, line)) {
                    const size_t blank = line.rfind(' ');
                    if (blank == std::string::npos)
                        continue;
                    const unsigned long size = std::stoul(line.substr(blank + 1));
                    if (size > largestSize) {
                        largest = line.substr(0, blank);
                        largestSize = size;
                    }
                }
                ASSERT_GE(largestSize, 20000u) << list.output;
                const auto offset =
                    vyntest::RunProgram({vyntest::kPython, script, working, "offset", largest});
                ASSERT_EQ(offset.exitCode, 0) << offset.output;
                containertest::ChangeByteInPlace(working, std::stoul(offset.output) + 100);
            }
            struct timespec times[2] = {};
            times[0].tv_sec = times[1].tv_sec =
                time(nullptr) + (c.leftover == kSoundOlder ? -3600 : 60);
            utimensat(AT_FDCWD, working.c_str(), times, 0);
            break;
        }
        }
        ASSERT_EQ(chmod(working.c_str(), 0644), 0);
        ASSERT_EQ(vyntest::RunProgram({"cp", "-p", working, original}).exitCode, 0);
        const std::string earlier = folder + "/" + base;
        if (c.earlierKept)
            dir_.write("work/" + base, "kept by an earlier opening");
        const std::string kept = folder + "/" + (c.earlierKept ? base + "-2" : base);

        env_->user().boxes.clear();
        env_->user().statusBoxes.clear();
        {
            CContainerInstance instance(&parent_);
            ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
            ASSERT_EQ(instance.Open(), S_OK);
            CVynManager* manager = ManagerOf(instance);
            ASSERT_NE(manager, nullptr);
            CountedString bytes = nullptr;
            EXPECT_EQ(SUCCEEDED(manager->ReadFile(L"/marker.txt", &bytes)), c.reused);
            CountedStringFree(bytes);
            bytes = nullptr;
            ASSERT_EQ(manager->ReadFile(L"/a.txt", &bytes), S_OK);
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(bytes), CountedStringByteLen(bytes)),
                "first");
            CountedStringFree(bytes);
            EXPECT_TRUE(env_->user().statusBoxes.empty());

            std::vector<std::string> expected;
            if (c.earlierKept)
                expected.push_back(base);
            if (c.damaged)
                expected.push_back(kept.substr(folder.size() + 1));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(keptNames(), expected);
            const auto boxes = WindowBoxes();
            ASSERT_EQ(boxes.size(), c.damaged ? 1u : 0u);
            if (c.damaged) {
                // The leftover's own bytes, the user's alone, under its name.
                EXPECT_TRUE(SameFiles(kept, original));
                EXPECT_EQ(Stat("%a", kept), "600");
                EXPECT_EQ(boxes[0].window, &parent_);
                EXPECT_EQ(boxes[0].type, kKfsBoxOkWarning);
                EXPECT_NE(boxes[0].text.find(W(kept)), std::wstring::npos)
                    << Narrow(boxes[0].text.c_str());
                EXPECT_NE(boxes[0].text.find(W(box_)), std::wstring::npos);
                EXPECT_EQ(boxes[0].caption.find(L"[RESID"), std::wstring::npos);
                // The fresh copy is the container's, not the leftover.
                EXPECT_TRUE(SameFiles(working, box_));
            }
            if (c.earlierKept) {
                const Bytes left = ReadFile(earlier);
                EXPECT_EQ(std::string(left.begin(), left.end()), "kept by an earlier opening");
            }
            ASSERT_EQ(instance.Close(), S_OK);
        }
        // Told once: the next opening finds a sound container and no leftover.
        ExpectAQuietOpening();
        for (const std::string& name : keptNames())
            unlink((folder + "/" + name).c_str());
        unlink(working.c_str());
        MakeContainer(box_, {{L"/a.txt", "first"}, {L"/b.txt", "second"}});
    }
}

// A leftover at the working copy's name that is not a regular file (a link
// to the container, to another file or to nothing, a folder, a pipe) never
// blocks the container and is never followed: it is moved aside under the
// damaged copy's visible name as it is (a link still names what it named,
// that file untouched), the user is told once, and a fresh copy is used.
TEST_F(ManagerTest, LeftoverThatIsNoRegularFileIsMovedAsideUnfollowed) {
    const std::string folder = dir_.file("work");
    const std::string working = folder + "/.box.vyn.tmp";
    const std::string other = dir_.write("elsewhere.txt", "not the user's container");
    enum Kind { kLinkToContainer, kLinkToOther, kDanglingLink, kFolder, kPipe };
    const struct {
        Kind kind;
        const char* name;
    } cases[] = {
        {kLinkToContainer, "a link to the container"},
        {kLinkToOther, "a link to another file"},
        {kDanglingLink, "a link to nothing"},
        {kFolder, "a folder"},
        {kPipe, "a named pipe"},
    };
    auto keptNames = [&] {
        std::vector<std::string> names;
        for (const std::string& name : ListDir(folder))
            if (name.find("-copy-") != std::string::npos)
                names.push_back(name);
        return names;
    };
    const Bytes container = ReadFile(box_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target;
        switch (c.kind) {
        case kLinkToContainer:
            target = "box.vyn";
            break;
        case kLinkToOther:
            target = other;
            break;
        case kDanglingLink:
            target = folder + "/nothing-here";
            break;
        case kFolder:
            ASSERT_EQ(mkdir(working.c_str(), 0700), 0);
            dir_.write("work/.box.vyn.tmp/inside.txt", "inside");
            break;
        case kPipe:
            ASSERT_EQ(mkfifo(working.c_str(), 0600), 0);
            break;
        }
        if (!target.empty()) {
            ASSERT_EQ(symlink(target.c_str(), working.c_str()), 0);
        }
        struct stat before = {};
        ASSERT_EQ(lstat(working.c_str(), &before), 0);

        env_->user().boxes.clear();
        env_->user().statusBoxes.clear();
        {
            CContainerInstance instance(&parent_);
            ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
            ASSERT_EQ(instance.Open(), S_OK);
            EXPECT_TRUE(env_->user().statusBoxes.empty());
            const std::vector<std::string> kept = keptNames();
            ASSERT_EQ(kept.size(), 1u);
            const std::string aside = folder + "/" + kept[0];
            struct stat moved = {};
            ASSERT_EQ(lstat(aside.c_str(), &moved), 0);
            EXPECT_EQ(moved.st_ino, before.st_ino);
            EXPECT_EQ(moved.st_mode, before.st_mode);
            if (!target.empty()) {
                char named[4096] = {};
                ASSERT_GT(readlink(aside.c_str(), named, sizeof named - 1), 0);
                EXPECT_EQ(std::string(named), target);
            }
            const auto boxes = WindowBoxes();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].text.find(W(aside)), std::wstring::npos)
                << Narrow(boxes[0].text.c_str());
            // The fresh copy is a regular file with the container's bytes.
            struct stat fresh = {};
            ASSERT_EQ(lstat(working.c_str(), &fresh), 0);
            EXPECT_TRUE(S_ISREG(fresh.st_mode));
            EXPECT_TRUE(SameFiles(working, box_));
            ASSERT_EQ(instance.Close(), S_OK);
        }
        EXPECT_EQ(ReadFile(box_), container);
        const Bytes untouched = ReadFile(other);
        EXPECT_EQ(std::string(untouched.begin(), untouched.end()), "not the user's container");
        // Told once.
        ExpectAQuietOpening();
        for (const std::string& name : keptNames())
            vyntest::RunProgram({"rm", "-rf", folder + "/" + name});
    }
}

// Damaged working copies do not pile up beside their container: as one more
// is kept, only the newest three of them stay (the day in their names, then
// their numbers, tell which), and the user is told how many are kept and in
// which folder. Other files under such names (a link here) and other
// containers' damaged copies are never removed.
TEST_F(ManagerTest, OnlyTheNewestDamagedCopiesAreKept) {
    ASSERT_EQ(kDamagedWorkingCopiesKept, 3u);
    const std::string folder = dir_.file("work");
    const std::string working = folder + "/.box.vyn.tmp";
    const std::string today = [] {
        std::string out = vyntest::RunProgram({"date", "+%F"}).output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }();
    ASSERT_EQ(today.size(), 10u) << today;
    const std::string prefix = "box.vyn.damaged-copy-";
    for (const char* older : {"2020-01-01", "2020-01-02", "2020-01-02-2", "2020-01-02-10"})
        dir_.write("work/" + prefix + older, std::string("kept on ") + older);
    dir_.write("work/other.vyn.damaged-copy-2019-01-01", "another container's");
    ASSERT_EQ(symlink("nowhere", (folder + "/" + prefix + "2019-12-31").c_str()), 0);

    auto keepOne = [&] {
        dir_.write("work/.box.vyn.tmp", "not a container");
        env_->user().boxes.clear();
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(instance.Open(), S_OK);
        const auto boxes = WindowBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(W(folder)), std::wstring::npos)
            << Narrow(boxes[0].text.c_str());
        EXPECT_NE(boxes[0].text.find(L" 3 "), std::wstring::npos) << Narrow(boxes[0].text.c_str());
        ASSERT_EQ(instance.Close(), S_OK);
    };
    keepOne();
    EXPECT_EQ(ListDir(folder),
              (std::vector<std::string>{".", "..", "box.vyn", prefix + "2019-12-31",
                                        prefix + "2020-01-02-10", prefix + "2020-01-02-2",
                                        prefix + today, "other.vyn.damaged-copy-2019-01-01"}));
    keepOne();
    keepOne();
    EXPECT_EQ(ListDir(folder),
              (std::vector<std::string>{".", "..", "box.vyn", prefix + "2019-12-31", prefix + today,
                                        prefix + today + "-2", prefix + today + "-3",
                                        "other.vyn.damaged-copy-2019-01-01"}));
    const Bytes newest = ReadFile(folder + "/" + prefix + today + "-3");
    EXPECT_EQ(std::string(newest.begin(), newest.end()), "not a container");
}

// A failed opening or creation hides the wait dialog and reports its status
// in the error box over the instance's window, with the caption and text of
// what failed.
TEST_F(ManagerTest, FailuresAreReportedInTheStatusBox) {
    const std::string notContainer = dir_.write("work/plain.vyn", "not a compound file");
    const std::string noFolder = dir_.file("missing/new.vyn");
    vyntest::ScriptedKfsUser& user = env_->user();
    const struct {
        const char* what;
        std::string path;
        bool create;
        uint32_t captionId, textId;
    } cases[] = {
        {"open, not a container", notContainer, false, 0x11008F, 0x110090},
        {"create, no folder", noFolder, true, 0x11008B, 0x11008C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        user.statusBoxes.clear();
        user.waitDialog.clear();
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(c.path).c_str()), S_OK);
        const HRESULT hr = c.create ? instance.CreateNew() : instance.Open();
        EXPECT_TRUE(FAILED(hr));
        ASSERT_EQ(user.statusBoxes.size(), 1u);
        EXPECT_EQ(user.statusBoxes[0].code, hr);
        EXPECT_EQ(user.statusBoxes[0].window, &parent_);
        EXPECT_EQ(user.statusBoxes[0].captionId, c.captionId);
        EXPECT_EQ(user.statusBoxes[0].textId, c.textId);
        EXPECT_EQ(user.waitDialog, std::vector<bool>{false});
    }
}

// The working copy's chunks are hashed as it is made and its seal check takes
// those digests; a container file changed before the opening, or a working
// copy changed after its digests were made (through the seam at the end of
// the copy), is still refused before anything in it is read.
uint64_t g_changeAt = UINT64_MAX;

void ChangeTheWorkingCopy(const WCHAR* workingPath) {
    if (g_changeAt != UINT64_MAX)
        containertest::ChangeByteInPlace(Narrow(workingPath), g_changeAt);
}

TEST_F(ManagerTest, ChangedContainerOrWorkingCopyIsRefusedWithDigestsMadeWhileCopying) {
    std::string big(3 * 1048576 + 777, '\0');
    const Bytes random = Random(big.size(), 7);
    std::copy(random.begin(), random.end(), big.begin());
    MakeContainer(box_, {{L"/big.bin", big}});
    const Bytes original = ReadFile(box_);
    const uint64_t offset = containertest::OffsetOutsideTheSealChunk(box_, original.size());
    ASSERT_LT(offset, original.size());
    Bytes changed = original;
    changed[offset] ^= 0x20;

    enum Change { kNone, kContainerBefore, kWorkingCopyAfterDigests };
    const struct {
        Change change;
        const char* name;
        bool opens;
        bool digestsTaken;
    } cases[] = {
        {kNone, "unchanged", true, true},
        {kContainerBefore, "container changed before the opening", false, true},
        {kWorkingCopyAfterDigests, "working copy changed after its digests", false, false},
    };
    struct HookReset {
        ~HookReset() {
            SetWorkingCopyMadeHookForTesting(nullptr);
            g_changeAt = UINT64_MAX;
        }
    } reset;
    SetWorkingCopyMadeHookForTesting(ChangeTheWorkingCopy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(box_, c.change == kContainerBefore ? changed : original);
        g_changeAt = c.change == kWorkingCopyAfterDigests ? offset : UINT64_MAX;
        const uint64_t taken = CFSTGSealOffersTakenForTesting();
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        const HRESULT opened = instance.Open();
        EXPECT_EQ(CFSTGSealOffersTakenForTesting() - taken, c.digestsTaken ? 1u : 0u);
        if (c.opens) {
            ASSERT_EQ(opened, S_OK);
            CountedString data = nullptr;
            ASSERT_EQ(ManagerOf(instance)->ReadFile(L"/big.bin", &data), S_OK);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), CountedStringByteLen(data)),
                      big);
            CountedStringFree(data);
            EXPECT_EQ(instance.Close(), S_OK);
        } else {
            EXPECT_EQ(opened, E_VQ_KFS_INTEGRITY);
            EXPECT_FALSE(Exists(dir_.file("work/.box.vyn.tmp")));
        }
        EXPECT_EQ(ReadFile(box_), c.change == kContainerBefore ? changed : original);
    }
}

TEST_F(ManagerTest, SameContainerOpenTwiceWarnsAndOpens) {
    const std::string other = dir_.file("other.vyn");
    ASSERT_EQ(vyntest::RunProgram({"cp", box_, other}).exitCode, 0);
    CContainerInstance first(&parent_), second(&parent_);
    ASSERT_EQ(first.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(second.Init(&parent_, W(other).c_str()), S_OK);
    ASSERT_EQ(first.Open(), S_OK);
    EXPECT_TRUE(WindowBoxes().empty());
    ASSERT_EQ(second.Open(), S_OK);
    ASSERT_EQ(WindowBoxes().size(), 1u);
    EXPECT_EQ(WindowBoxes()[0].caption, L"Container already open");
    // The box names the two container files, not their working copies.
    const std::wstring text = WindowBoxes()[0].text;
    EXPECT_NE(text.find(W(other)), std::wstring::npos) << Narrow(text.c_str());
    EXPECT_NE(text.find(W(box_)), std::wstring::npos) << Narrow(text.c_str());
    EXPECT_EQ(text.find(L".tmp"), std::wstring::npos) << Narrow(text.c_str());
    EXPECT_EQ(WindowBoxes()[0].window, &parent_);
    GUID a = {}, b = {};
    first.GetContainerId(&a);
    second.GetContainerId(&b);
    EXPECT_NE(memcmp(&a, &b, sizeof a), 0);
    GUID current = {};
    CVynManagerHandler::Instance()->GetCurrentId(&current);
    EXPECT_EQ(memcmp(&current, &b, sizeof b), 0);
    EXPECT_EQ(first.Close(), S_OK);
    EXPECT_EQ(second.Close(), S_OK);
}

// The prompts the engine shows while an instance opens a container are
// parented to the instance's parent-window record: its parent twice, kind 6.
// The key-length warning (a key shorter than the settings ask) shows it.
TEST_F(ManagerTest, PromptsOfAnOpeningHaveTheInstanceAsParent) {
    env_->settings().Unfix(kSettingEncryptionKeySize);
    env_->settings().SetDword(kSettingEncryptionKeySize, 1024);
    env_->user().boxes.clear();
    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    ASSERT_FALSE(env_->user().boxes.empty());
    for (const auto& box : env_->user().boxes) {
        ASSERT_NE(box.parent, nullptr);
        const auto* record = reinterpret_cast<const ContainerParentRecord*>(box.parent);
        EXPECT_EQ(record->parent, &parent_);
        EXPECT_EQ(record->owner, &parent_);
        EXPECT_EQ(record->kind, 6u);
        EXPECT_EQ(record->reserved, 0u);
    }
    EXPECT_EQ(instance.Close(), S_OK);
}

// A container whose seals do not match and whose contents cannot be read
// (its "_seals" record removed behind its back): the user who opens it
// read-only anyway is told that the opening failed, instead of being left
// with nothing; the user who refuses it hears nothing more.
TEST_F(ManagerTest, AnAcceptedContainerThatStillDoesNotOpenSaysSo) {
    {
        ComRef<IStorage> root;
        ASSERT_EQ(OpenCompoundFile(W(box_).c_str(), 0x10, IID_IStorage, root.put()), S_OK);
        ComRef<IPropertySetStorage> sets;
        ASSERT_EQ(
            root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(sets.put())),
            S_OK);
        ContainerBlobs blobs;
        ASSERT_EQ(ReadContainerBlobs(root.p, &blobs), S_OK);
        ASSERT_EQ(sets->Delete(kContainerPropertySetId), S_OK);
        uint32_t modified = 0;
        EXPECT_EQ(WriteContainerBlobs(root.p, blobs.catalog, blobs.ctlFile, nullptr, 0, nullptr,
                                      nullptr, &modified),
                  S_OK);
        FreeContainerBlobs(&blobs);
        ASSERT_EQ(root->Commit(0), S_OK);
    }
    // The integrity question, then after Yes the word that it cannot be
    // opened all the same.
    const struct {
        int answer;
        size_t boxes;
    } cases[] = {{kKfsAnswerYes, 2}, {kKfsAnswerNo, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        env_->user().boxes.clear();
        env_->user().statusBoxes.clear();
        env_->user().answers = {c.answer};
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        EXPECT_EQ(instance.Open(), E_VQ_KFS_INTEGRITY);
        const auto& boxes = env_->user().boxes;
        ASSERT_EQ(boxes.size(), c.boxes);
        EXPECT_NE(boxes[0].text.find(L"Open it read-only?"), std::wstring::npos);
        if (c.boxes == 2) {
            EXPECT_NE(boxes[1].text.find(L"It cannot be opened."), std::wstring::npos);
            EXPECT_EQ(boxes[1].type, kKfsBoxOkError);
            EXPECT_EQ(boxes[1].parent, boxes[0].parent);
        }
        EXPECT_TRUE(env_->user().statusBoxes.empty());
        EXPECT_FALSE(Exists(dir_.file("work/.box.vyn.tmp"))) << "the working copy stayed";
    }
}

// Flips one bit of the mini FAT link that starts the chain of the one file
// stream between 1,000 and 4,095 bytes, found with olefile: the compound
// file's own table is damaged, the stream's chain with it.
vyntest::ProcessResult FlipMiniFatLink(const std::string& file) {
    return vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import olefile, sys\n"
         "ole = olefile.OleFileIO(sys.argv[1])\n"
         "streams = [p for p in ole.listdir(streams=True, storages=False)\n"
         "           if not p[0].startswith('\\x05') and 1000 < ole.get_size(p) < 4096]\n"
         "assert len(streams) == 1, streams\n"
         "entry = ole.direntries[ole._find(streams[0])]\n"
         "assert entry.isectStart < ole.sectorsize // 4\n"
         "offset = (ole.minifatsect + 1) * ole.sectorsize + 4 * entry.isectStart\n"
         "ole.close()\n"
         "with open(sys.argv[1], 'r+b') as f:\n"
         "    f.seek(offset); b = f.read(1); f.seek(offset); f.write(bytes([b[0] ^ 0x01]))\n"
         "print(offset)\n",
         file});
}

// One flipped bit in the compound file's mini FAT (the chain of one file)
// makes the file unfit for writing. The container is opened read-only all
// the same, after a question that says in words that its file is damaged:
// Yes serves every file whose chain and seal check out and names the other
// when it is read or extracted; No refuses it without another word. No box
// shows a status code.
TEST_F(ManagerTest, AContainerWithADamagedTableOpensReadOnlyAndServesItsWholeFiles) {
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode != 0)
        GTEST_SKIP() << "python3-olefile is not installed (scripts/install-deps installs it)";
    Content files;
    for (int i = 0; i < 6; ++i)
        files[L"/f" + std::to_wstring(i) + L".txt"] = "whole file " + std::to_string(i);
    const Bytes random = Random(1500, 11);
    files[L"/damaged.bin"] = std::string(random.begin(), random.end());
    MakeContainer(box_, files);
    const vyntest::ProcessResult flipped = FlipMiniFatLink(box_);
    ASSERT_EQ(flipped.exitCode, 0) << flipped.output;
    const Bytes damaged = ReadFile(box_);
    const struct {
        int answer;
        HRESULT opened;
    } cases[] = {{kKfsAnswerYes, S_OK}, {kKfsAnswerNo, E_VQ_KFS_INTEGRITY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        vyntest::ScriptedKfsUser& user = env_->user();
        user.boxes.clear();
        user.statusBoxes.clear();
        user.answers = {c.answer};
        CContainerInstance instance(&parent_);
        ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
        EXPECT_EQ(instance.Open(), c.opened);
        EXPECT_TRUE(user.statusBoxes.empty())
            << "a status box: 0x" << std::hex
            << (user.statusBoxes.empty() ? 0u : static_cast<unsigned>(user.statusBoxes[0].code));
        ASSERT_EQ(user.boxes.size(), 1u);
        const std::wstring question = user.boxes[0].text;
        EXPECT_NE(question.find(L"container file is damaged"), std::wstring::npos)
            << Narrow(question.c_str());
        EXPECT_NE(question.find(L"Open it read-only?"), std::wstring::npos);
        EXPECT_EQ(question.find(L"0x"), std::wstring::npos);
        if (c.opened != S_OK) {
            EXPECT_FALSE(Exists(dir_.file("work/.box.vyn.tmp"))) << "the working copy stayed";
            continue;
        }
        CVynManager* manager = ManagerOf(instance);
        ASSERT_NE(manager, nullptr);
        EXPECT_TRUE(manager->IsReadOnly());
        for (const auto& file : files) {
            SCOPED_TRACE(Narrow(file.first.c_str()));
            CountedString data = nullptr;
            const HRESULT read = manager->ReadFile(file.first.c_str(), &data);
            if (file.first == L"/damaged.bin") {
                EXPECT_EQ(read, E_VQ_KFS_INTEGRITY);
            } else {
                ASSERT_EQ(read, S_OK);
                EXPECT_EQ(
                    std::string(reinterpret_cast<const char*>(data), CountedStringByteLen(data)),
                    file.second);
            }
            CountedStringFree(data);
        }
        // Extracting everything extracts the whole files and names the other.
        const std::string out = dir_.file("out");
        mkdir(out.c_str(), 0700);
        CVynManager::ExtractReport report;
        EXPECT_EQ(manager->ExtractItems(L"/", W(out).c_str(), nullptr, nullptr, &report),
                  E_VQ_KFS_INTEGRITY);
        EXPECT_EQ(report.failed, QStringList{QStringLiteral("/damaged.bin")});
        EXPECT_EQ(report.extracted, files.size() - 1);
        EXPECT_EQ(instance.Close(), S_OK);
        EXPECT_TRUE(user.statusBoxes.empty());
    }
    EXPECT_EQ(ReadFile(box_), damaged) << "the damaged container was written to";
}

// ---- One opening at a time ----

const char kHolderEnv[] = "VYN_MANAGER_HOLDER_DIR";

// The other process: opens <dir>/box.vyn through an instance, adds /child.txt,
// says "opened", and closes when its standard input ends.
TEST(ManagerLock, DISABLED_Holder) {
    const char* dir = getenv(kHolderEnv);
    ASSERT_NE(dir, nullptr);
    std::string config = std::string(dir) + "/holder.XXXXXX";
    ASSERT_NE(mkdtemp(&config[0]), nullptr);
    Environment env(config);
    ASSERT_TRUE(env.ok());
    const std::string disk = config + "/child.txt";
    std::ofstream(disk, std::ios::binary) << "from the other process";
    QObject parent;
    CContainerInstance instance(&parent);
    ASSERT_EQ(instance.Init(&parent, W(std::string(dir) + "/box.vyn").c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* manager = ManagerOf(instance);
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->AddDiskItems(W(disk).c_str(), L"/child.txt", nullptr, nullptr), S_OK);
    std::cout << "opened" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ASSERT_EQ(instance.Close(), S_OK);
}

// While an instance has a container open, a second opening of the same file,
// in this process or in another, is refused with E_SHARING_VIOLATION and a
// trace line naming the file; the first opening's working copy and changes
// stay, and once it is closed the file opens again.
TEST_F(ManagerTest, SecondOpeningOfAnOpenContainerIsRefused) {
    env_->user().statusBoxes.clear();
    const std::string working = dir_.file("work/.box.vyn.tmp");
    const std::string disk = dir_.write("first.txt", "from the first opening");
    {
        CContainerInstance first(&parent_), second(&parent_);
        ASSERT_EQ(first.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(second.Init(&parent_, W(box_).c_str()), S_OK);
        ASSERT_EQ(first.Open(), S_OK);
        CVynManager* manager = ManagerOf(first);
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(manager->AddDiskItems(W(disk).c_str(), L"/first.txt", nullptr, nullptr), S_OK);
        const std::string copy = Stat("%i %Y %s", working);
        std::wstring trace;
        {
            vyntest::ScopedTraceCapture capture;
            ASSERT_EQ(capture.status(), S_OK);
            EXPECT_EQ(second.Open(), E_SHARING_VIOLATION);
            trace = capture.Finish();
        }
        EXPECT_NE(trace.find(L"in use"), std::wstring::npos);
        EXPECT_NE(trace.find(W(box_)), std::wstring::npos) << Narrow(trace.c_str());
        EXPECT_EQ(env_->user().statusBoxes.size(), 1u); // the error box
        EXPECT_EQ(ManagerOf(second), nullptr);
        EXPECT_EQ(Stat("%i %Y %s", working), copy);
        ASSERT_EQ(first.Close(), S_OK);
        EXPECT_EQ(ReadContainer(box_), (Content{{L"/a.txt", "first"},
                                                {L"/b.txt", "second"},
                                                {L"/first.txt", "from the first opening"}}));
        ASSERT_EQ(second.Open(), S_OK);
        ASSERT_EQ(second.Close(), S_OK);
    }

    vyntest::ScopedEnv env;
    env.Set(kHolderEnv, dir_.file("work").c_str());
    vyntest::BackgroundProcess holder;
    ASSERT_TRUE(holder.Start({"/proc/self/exe", "--gtest_filter=ManagerLock.DISABLED_Holder",
                              "--gtest_also_run_disabled_tests"}));
    std::string line;
    while (line != "opened")
        ASSERT_TRUE(holder.ReadLine(&line, 60000)) << "the other process did not open";
    {
        CContainerInstance third(&parent_);
        ASSERT_EQ(third.Init(&parent_, W(box_).c_str()), S_OK);
        EXPECT_EQ(third.Open(), E_SHARING_VIOLATION);
        EXPECT_TRUE(Exists(working)); // the other process's copy
    }
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(60000), 0);
    EXPECT_EQ(ReadContainer(box_), (Content{{L"/a.txt", "first"},
                                            {L"/b.txt", "second"},
                                            {L"/child.txt", "from the other process"},
                                            {L"/first.txt", "from the first opening"}}));
    CContainerInstance fourth(&parent_);
    ASSERT_EQ(fourth.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(fourth.Open(), S_OK);
    EXPECT_EQ(fourth.Close(), S_OK);
}

// ---- One writer on every path ----

const char kWriterEnv[] = "VYN_MANAGER_WRITER_DIR";
const char kWriterKindEnv[] = "VYN_MANAGER_WRITER_KIND";

// A writer of a container file, through the handle API or through an
// open-container instance (and its manager).
class Writer {
public:
    Writer(bool instance, QObject* parent) : parent_(parent) {
        if (instance)
            instance_.reset(new CContainerInstance(parent));
    }
    ~Writer() { Close(); }
    HRESULT Open(const std::string& path) {
        if (instance_ == nullptr)
            return OpenContainerHandle(W(path).c_str(), kOpenWithPassword, kLogin, kPassword,
                                       nullptr, nullptr, &handle_);
        HRESULT hr = instance_->Init(parent_, W(path).c_str());
        if (SUCCEEDED(hr))
            hr = instance_->Open();
        opened_ = SUCCEEDED(hr);
        return hr;
    }
    HRESULT Add(const std::wstring& name, const std::string& text) {
        CountedString data = CountedStringAllocBytes(text.data(), text.size());
        ContainerHandle handle = handle_;
        HRESULT hr = S_OK;
        if (instance_ != nullptr) {
            CVynManager* manager = ManagerOf(*instance_);
            hr = manager != nullptr ? manager->GetHandle(&handle) : E_HANDLE;
        }
        if (SUCCEEDED(hr))
            hr = WriteContainerFileFromMemory(handle, data, name.c_str(), kContainerReplace,
                                              nullptr, nullptr);
        CountedStringFree(data);
        return hr;
    }
    CContainerInstance* instance() { return instance_.get(); }
    HRESULT Close() {
        HRESULT hr = S_OK;
        if (handle_ != nullptr)
            hr = CloseContainerHandle(handle_, nullptr, nullptr);
        handle_ = nullptr;
        if (opened_)
            hr = instance_->Close();
        opened_ = false;
        return hr;
    }

private:
    QObject* parent_;
    std::unique_ptr<CContainerInstance> instance_;
    ContainerHandle handle_ = nullptr;
    bool opened_ = false;
};

// The other process: opens <dir>/box.vyn for writing (kind "handle" or
// "instance"), says "opened", and when its standard input ends adds
// /child.txt and closes.
TEST(ManagerLock, DISABLED_Writer) {
    const char* dir = getenv(kWriterEnv);
    const char* kind = getenv(kWriterKindEnv);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(kind, nullptr);
    std::string config = std::string(dir) + "/writer.XXXXXX";
    ASSERT_NE(mkdtemp(&config[0]), nullptr);
    Environment env(config);
    ASSERT_TRUE(env.ok());
    QObject parent;
    Writer writer(std::string(kind) == "instance", &parent);
    ASSERT_EQ(writer.Open(std::string(dir) + "/box.vyn"), S_OK);
    std::cout << "opened" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ASSERT_EQ(writer.Add(L"/child.txt", "from the first writer"), S_OK);
    ASSERT_EQ(writer.Close(), S_OK);
}

// Whichever way a container file is opened for writing, through the handle
// API or an instance, a second writer, in another process or in the same
// one, is refused with 0x80070020 at its opening while the first has it open,
// before either wrote; a read-only opening still opens and reads. Nothing is
// lost: the first writer's change and, once it closed, the second's both stay.
TEST_F(ManagerTest, SecondWriterOnAnyPathIsRefusedWhileTheFirstHasTheFileOpen) {
    struct Pairing {
        bool firstInstance, secondInstance, otherProcess;
    } const pairings[] = {
        {false, false, true},  {true, false, true},  {false, true, true},  {true, true, true},
        {false, false, false}, {true, false, false}, {false, true, false}, {true, true, false},
    };
    auto name = [](bool instance) { return instance ? "instance" : "handle"; };
    for (const Pairing& p : pairings) {
        SCOPED_TRACE(std::string(name(p.firstInstance)) + " then " + name(p.secondInstance) +
                     (p.otherProcess ? ", two processes" : ", one process"));
        MakeContainer(box_, {{L"/a.txt", "first"}, {L"/b.txt", "second"}});
        vyntest::BackgroundProcess other;
        std::unique_ptr<Writer> first;
        if (p.otherProcess) {
            vyntest::ScopedEnv env;
            env.Set(kWriterEnv, dir_.file("work").c_str());
            env.Set(kWriterKindEnv, name(p.firstInstance));
            ASSERT_TRUE(other.Start({"/proc/self/exe", "--gtest_filter=ManagerLock.DISABLED_Writer",
                                     "--gtest_also_run_disabled_tests"}));
            std::string line;
            while (line != "opened")
                ASSERT_TRUE(other.ReadLine(&line, 60000)) << "the other process did not open";
        } else {
            first.reset(new Writer(p.firstInstance, &parent_));
            ASSERT_EQ(first->Open(box_), S_OK);
        }

        Writer second(p.secondInstance, &parent_);
        EXPECT_EQ(second.Open(box_), static_cast<HRESULT>(0x80070020));
        ContainerHandle reader = nullptr;
        ASSERT_EQ(OpenContainerHandle(W(box_).c_str(), kOpenWithPassword | kOpenReadOnly, kLogin,
                                      kPassword, nullptr, nullptr, &reader),
                  S_OK);
        CountedString read = nullptr;
        EXPECT_EQ(ReadContainerFileToMemory(reader, L"/a.txt", &read, 0, nullptr, nullptr), S_OK);
        EXPECT_EQ(CountedStringByteLen(read), 5u);
        CountedStringFree(read);
        EXPECT_EQ(CloseContainerHandle(reader, nullptr, nullptr), S_OK);

        if (p.otherProcess) {
            other.CloseInput();
            EXPECT_EQ(other.Wait(60000), 0);
        } else {
            ASSERT_EQ(first->Add(L"/child.txt", "from the first writer"), S_OK);
            ASSERT_EQ(first->Close(), S_OK);
        }
        ASSERT_EQ(second.Open(box_), S_OK);
        ASSERT_EQ(second.Add(L"/second.txt", "from the second writer"), S_OK);
        ASSERT_EQ(second.Close(), S_OK);
        EXPECT_EQ(ReadContainer(box_), (Content{{L"/a.txt", "first"},
                                                {L"/b.txt", "second"},
                                                {L"/child.txt", "from the first writer"},
                                                {L"/second.txt", "from the second writer"}}));
    }
}

// With working copies switched off, the instance works on the container file
// in place: its manager's container holds the writer lock, also across the
// reopening that compacts an emptied container, so every other writer is
// refused until the instance closes.
TEST_F(ManagerTest, InstanceWorkingInPlaceKeepsOtherWritersOut) {
    // The user's setting outlives the test's environment: set back at the end.
    struct WorkingCopiesOff {
        static HRESULT Set(uint32_t off) {
            AppSettings settings;
            AppSettingsInit(&settings);
            AppSettingsLoad(&settings);
            const HRESULT hr = AppSettingsSetDisableWorkfile(&settings, off);
            AppSettingsFree(&settings);
            return hr;
        }
        ~WorkingCopiesOff() { Set(0); }
    } off;
    ASSERT_EQ(WorkingCopiesOff::Set(1), S_OK);
    auto othersRefused = [&](const char* when) {
        for (bool instance : {false, true}) {
            Writer other(instance, &parent_);
            EXPECT_EQ(other.Open(box_), static_cast<HRESULT>(0x80070020))
                << when << (instance ? ", an instance" : ", a handle");
        }
    };
    Writer writer(true, &parent_);
    ASSERT_EQ(writer.Open(box_), S_OK);
    EXPECT_FALSE(writer.instance()->UsesWorkingCopy());
    othersRefused("open");
    ASSERT_EQ(writer.Add(L"/c.txt", "third"), S_OK);
    CVynManager* manager = ManagerOf(*writer.instance());
    ASSERT_NE(manager, nullptr);
    const std::string file = Stat("%i", box_);
    for (const WCHAR* item : {L"/a.txt", L"/b.txt", L"/c.txt"})
        ASSERT_EQ(manager->DeleteItem(item), S_OK);
    EXPECT_NE(Stat("%i", box_), file); // compacted: a new file in its place
    othersRefused("emptied and reopened");
    ASSERT_EQ(writer.Add(L"/d.txt", "fourth"), S_OK);
    ASSERT_EQ(writer.Close(), S_OK);
    EXPECT_EQ(ReadContainer(box_), (Content{{L"/d.txt", "fourth"}}));
}

// The copying child says, through a pipe, that a piece of its copy is in its
// part file, and waits there to be killed.
int g_pieceSaid = -1;
void SayPieceAndWait(uint64_t, uint64_t) {
    const char said = 'p';
    if (write(g_pieceSaid, &said, 1) == 1)
        for (;;)
            pause();
}

// A copy killed while it makes the working copy leaves a part file beside the
// container: 0600 like the copy, never wider, and removed at the next opening.
// Part files that are not this container's stay. The kill lands once the
// copying child said that a piece of its copy is written, whatever the load.
TEST_F(ManagerTest, PartFilesOfAKilledCopyAreRemovedAtTheNextOpening) {
    const std::string folder = dir_.file("work");
    // Larger than one piece of the copy (kCopyProgressPiece).
    std::string big(20 << 20, 0);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    MakeContainer(box_, {{L"/big.bin", big}});
    ASSERT_EQ(chmod(box_.c_str(), 0600), 0);
    auto parts = [&] {
        std::vector<std::string> names;
        for (const std::string& name : ListDir(folder))
            if (name.rfind(".tolva-", 0) == 0)
                names.push_back(name);
        return names;
    };
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(said[0]);
        g_pieceSaid = said[1];
        SetWorkingCopyPieceHookForTesting(SayPieceAndWait);
        MakeWorkingCopy(W(box_).c_str(), W(folder + "/.box.vyn.tmp").c_str());
        _exit(0); // never here: the copy waits in its first piece
    }
    close(said[1]);
    char word = 0;
    const bool inTheMiddle = read(said[0], &word, 1) == 1;
    close(said[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(inTheMiddle) << "the copying child ended without a piece written";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(Exists(folder + "/.box.vyn.tmp"));
    const std::vector<std::string> left = parts();
    ASSERT_EQ(left.size(), 1u);
    const std::string part = left[0];
    struct stat st = {};
    ASSERT_EQ(stat((folder + "/" + part).c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(Stat("%a", folder + "/" + part), "600");
    const std::string foreign = folder + "/.tolva-abcdefghijkl.part";
    std::ofstream(foreign, std::ios::binary) << "another file's partial copy";
    // A copy killed before it wrote its first byte.
    std::ofstream(folder + "/.tolva-emptyEMPTY01.part", std::ios::binary);

    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    EXPECT_EQ(parts(), std::vector<std::string>{".tolva-abcdefghijkl.part"});
    EXPECT_EQ(instance.Close(), S_OK);
}

// Copies and compaction images that killed writers of the container file
// left beside it (a create that replaced it, a compaction on a copy, the
// working copy's own compaction) go when the container is opened; another
// file's stay.
TEST_F(ManagerTest, CopiesAndImagesOfKilledWritersAreRemovedAtTheNextOpening) {
    const std::string folder = dir_.file("work");
    const std::vector<std::string> left = {"box.vyn.~vyncopyAbC123", "box.~z", "box.vyn.~z",
                                           ".box.vyn.~z"};
    for (const std::string& name : left)
        std::ofstream(folder + "/" + name, std::ios::binary) << "a killed writer's file";
    std::ofstream(folder + "/other.vyn.~vyncopyAbC123", std::ios::binary) << "another's";

    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    std::vector<std::string> names;
    for (const std::string& name : ListDir(folder))
        if (name != "." && name != ".." && name != ".box.vyn.tmp") // the working copy
            names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"box.vyn", "other.vyn.~vyncopyAbC123"}));
    EXPECT_EQ(instance.Close(), S_OK);
}

// Run under strace by the test below: one working copy of the container the
// environment names, beside it.
TEST(WorkingCopyHelper, DISABLED_MakeOne) {
    const char* container = getenv("VYN_WORKING_COPY_OF");
    ASSERT_NE(container, nullptr);
    const std::string path = container;
    const std::string working =
        path.substr(0, path.rfind('/') + 1) + "." + path.substr(path.rfind('/') + 1) + ".tmp";
    ASSERT_EQ(MakeWorkingCopy(W(path).c_str(), W(working).c_str()), S_OK);
}

// The working copy of a container others may read (0644) holds the whole
// container, so it is the user's alone from its first byte on: its part file
// is created 0600 and its mode is never set to anything else, neither on the
// part nor on the copy (every creation and mode change, as strace sees the
// calls).
TEST_F(ManagerTest, WorkingCopyIsTheUsersAloneFromItsCreation) {
    if (!vyntest::HaveProgram("strace"))
        GTEST_SKIP() << "strace is missing (scripts/install-deps installs it)";
    ASSERT_EQ(chmod(box_.c_str(), 0644), 0);
    const std::string log = dir_.file("calls");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const vyntest::ProcessResult run = vyntest::RunProgram(
        {"strace", "-f", "-qq", "-e", "trace=openat,open,creat,fchmod,chmod,fchmodat,close", "-o",
         log, "env", "ASAN_OPTIONS=detect_leaks=0", "VYN_WORKING_COPY_OF=" + box_, self,
         "--gtest_also_run_disabled_tests", "--gtest_filter=WorkingCopyHelper.DISABLED_MakeOne"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string working = dir_.file("work/.box.vyn.tmp");
    EXPECT_EQ(Stat("%a", working), "600");
    EXPECT_TRUE(SameFiles(box_, working));

    // openat(AT_FDCWD, "<folder>/.tolva-XXXX.part", O_RDWR|O_CREAT|O_EXCL|..., 0600) = fd;
    // then fchmod(fd, mode) until close(fd); chmod or fchmodat of the copy.
    std::ifstream calls(log);
    std::string line, fd;
    int created = 0, modes = 0;
    auto result = [](const std::string& l) { return l.substr(l.rfind("= ") + 2); };
    while (std::getline(calls, line)) {
        const bool part = line.find(dir_.file("work/.tolva-")) != std::string::npos;
        if (part && line.find("O_CREAT") != std::string::npos) {
            ++created;
            EXPECT_NE(line.find(", 0600) = "), std::string::npos) << line;
            fd = result(line);
        } else if (!fd.empty() && line.find("fchmod(" + fd + ", ") != std::string::npos) {
            ++modes;
            EXPECT_NE(line.find("fchmod(" + fd + ", 0600)"), std::string::npos) << line;
        } else if (!fd.empty() && line.find("close(" + fd + ")") != std::string::npos) {
            fd.clear();
        } else if ((line.find("chmod(") != std::string::npos) &&
                   (part || line.find(working) != std::string::npos)) {
            ++modes;
            EXPECT_NE(line.find(", 0600"), std::string::npos) << line;
        }
    }
    const Bytes all = ReadFile(log);
    EXPECT_EQ(created, 1) << std::string(all.begin(), all.end());
    // Set to exactly 0600, whatever the umask made of the creation's mode.
    EXPECT_GE(modes, 1);
}

// Long names from a container made elsewhere: a folder holding a name of 255
// characters (as long as a disk allows, too long for a temporary name beside
// it) and one of 300 (too long for the find data and for any disk) is listed
// whole, and extracting it writes every item the disk can take; the one it
// cannot is traced and its status returned at the end.
TEST_F(ManagerTest, LongNamesAreListedAndNeverStopTheirSiblings) {
    const std::wstring longest(255, L'l'), tooLong(300, L't');
    {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(CreateContainerHandle(W(box_).c_str(), 1, nullptr, &handle), S_OK);
        EXPECT_EQ(CreateContainerFolder(handle, L"d"), S_OK);
        EXPECT_EQ(CreateContainerFolder(handle, L"d/sub"), S_OK);
        const std::pair<std::wstring, std::string> files[] = {{L"d/" + longest, "255"},
                                                              {L"d/" + tooLong, "300"},
                                                              {L"d/ok.txt", "ok"},
                                                              {L"d/sub/f.txt", "deeper"}};
        for (const auto& file : files) {
            CountedString data = CountedStringAllocBytes(file.second.data(), file.second.size());
            EXPECT_EQ(
                WriteContainerFileFromMemory(handle, data, file.first.c_str(), 0, nullptr, nullptr),
                S_OK);
            CountedStringFree(data);
        }
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* manager = ManagerOf(instance);
    ASSERT_NE(manager, nullptr);

    QList<WCHAR*> list;
    ASSERT_EQ(manager->ListFolder(L"/d", &list), S_OK);
    std::vector<std::wstring> names;
    for (WCHAR* name : list)
        names.push_back(name);
    FreeWideStrQList(&list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"/d/" + longest, L"/d/ok.txt", L"/d/sub",
                                                L"/d/" + tooLong}));
    // The folder's size counts them too (the one too long for the listing
    // asked for by its path).
    FileItemInfo info = {};
    ASSERT_EQ(manager->GetItemInfo(L"/d", &info), S_OK);
    EXPECT_EQ(info.size, 3u + 3 + 2 + 6);
    FreeFileItemInfo(&info);

    const std::string out = dir_.file("out");
    std::wstring trace;
    HRESULT extracted = S_OK;
    {
        vyntest::ScopedTraceCapture capture;
        ASSERT_EQ(capture.status(), S_OK);
        extracted = manager->ExtractItems(L"/d", W(out).c_str(), nullptr, nullptr);
        trace = capture.Finish();
    }
    EXPECT_EQ(extracted, HResultFromErrno(ENAMETOOLONG));
    EXPECT_NE(trace.find(L"/d/" + tooLong), std::wstring::npos);
    const std::string narrowLongest(longest.begin(), longest.end());
    EXPECT_EQ(vyntest::RunProgram({"cat", out + "/" + narrowLongest}).output, "255");
    EXPECT_EQ(vyntest::RunProgram({"cat", out + "/ok.txt"}).output, "ok");
    EXPECT_EQ(vyntest::RunProgram({"cat", out + "/sub/f.txt"}).output, "deeper");
    EXPECT_EQ(ListDir(out), (std::vector<std::string>{".", "..", narrowLongest, "ok.txt", "sub"}));

    // A stop asked by the progress callback still ends the whole extraction.
    const std::string stopped = dir_.file("stopped");
    auto stop = [](void*, uint64_t, uint64_t) -> HRESULT { return E_CANCEL; };
    EXPECT_EQ(manager->ExtractItems(L"/d", W(stopped).c_str(), stop, nullptr), E_CANCEL);
    EXPECT_EQ(vyntest::RunProgram({"find", stopped, "-type", "f"}).output, "");
    EXPECT_EQ(instance.Close(), S_OK);
}

// Containers in deep folders (paths of 200 and 1,000 characters, far past the
// 260 of a short fixed record) and in folders whose names hold a "$": each
// opens through the instance on its working copy beside it, takes a change,
// and is written back at close, as the handle API then reads it. A "$VYN_DECOY"
// in a path is a name, never the variable: a decoy container at the path the
// variable would make must not be the one whose id is read.
TEST_F(ManagerTest, ContainersInDeepOrOddlyNamedFoldersOpenAndAreWrittenBack) {
    vyntest::ScopedEnv env;
    env.Set("VYN_DECOY", "decoy");
    const std::string decoyFolder = dir_.file("work/decoy");
    mkdir(decoyFolder.c_str(), 0700);
    MakeContainer(decoyFolder + "/box.vyn", {{L"/decoy.txt", "decoy"}});
    GUID decoyId = {};
    ASSERT_EQ(ReadContainerIdFromFile(W(decoyFolder + "/box.vyn").c_str(), &decoyId), S_OK);

    struct Case {
        std::string folders; // below work/, or empty for folders up to `total`
        size_t total;        // characters of the container's path
    };
    const Case cases[] = {
        {"", 200}, {"", 1000}, {"$VYN_DECOY", 0}, {"${VYN_DECOY}", 0}, {"a$VYN_DECOY/$HOME", 0},
    };
    const std::string name = "box.vyn";
    for (const Case& c : cases) {
        std::string folder = dir_.file("work/deep");
        if (!c.folders.empty()) {
            folder = dir_.file("work/" + c.folders);
            ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", folder}).exitCode, 0);
        } else {
            mkdir(folder.c_str(), 0700);
            const size_t want = c.total - 1 - name.size();
            while (folder.size() < want) {
                folder += "/" + std::string(std::min<size_t>(100, want - folder.size() - 1),
                                            static_cast<char>('a' + c.total % 26));
                ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
            }
        }
        const std::string path = folder + "/" + name;
        const std::string working = folder + "/." + name + ".tmp";
        SCOPED_TRACE(path);
        if (c.total != 0) {
            ASSERT_EQ(path.size(), c.total);
        }
        MakeContainer(path, {{L"/a.txt", "first"}});
        GUID fileId = {};
        ASSERT_EQ(ReadContainerIdFromFile(W(path).c_str(), &fileId), S_OK);
        EXPECT_NE(memcmp(&fileId, &decoyId, sizeof fileId), 0);

        const std::string disk = dir_.write("c.txt", "third");
        {
            CContainerInstance instance(&parent_);
            ASSERT_EQ(instance.Init(&parent_, W(path).c_str()), S_OK);
            EXPECT_EQ(Narrow(instance.GetWorkingPath()), working);
            ASSERT_EQ(instance.Open(), S_OK);
            EXPECT_EQ(Stat("%a", working), "600");
            CVynManager* manager = ManagerOf(instance);
            ASSERT_NE(manager, nullptr);
            GUID openedId = {};
            ASSERT_EQ(manager->GetContainerId(&openedId), S_OK);
            EXPECT_EQ(memcmp(&openedId, &fileId, sizeof fileId), 0);
            DWORD exists = 0;
            EXPECT_EQ(manager->ItemExists(L"/a.txt", &exists), S_OK);
            EXPECT_EQ(exists, 1u);
            EXPECT_EQ(manager->AddDiskItems(W(disk).c_str(), L"/c.txt", nullptr, nullptr), S_OK);
            ASSERT_EQ(instance.Close(), S_OK);
        }
        EXPECT_FALSE(Exists(working));
        EXPECT_FALSE(Exists(path + ".bak"));
        EXPECT_EQ(ReadContainer(path), (Content{{L"/a.txt", "first"}, {L"/c.txt", "third"}}));
    }
    EXPECT_EQ(ReadContainer(decoyFolder + "/box.vyn"), (Content{{L"/decoy.txt", "decoy"}}));
}

// Adding a disk tree and deleting a folder tree are one commit each: while
// either runs, the container's file keeps the catalogue it had before, and
// afterwards holds the whole result.
TEST_F(ManagerTest, TreeAddAndTreeDeleteCommitOnce) {
    const std::string tree = dir_.file("tree");
    ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", tree + "/d/e"}).exitCode, 0);
    for (int i = 0; i < 6; ++i)
        dir_.write("tree/d/f" + std::to_string(i) + ".txt", std::string(100 + i, 'a' + i));
    dir_.write("tree/d/e/z.bin", std::string(70000, 'z'));

    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* m = ManagerOf(instance);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->CreateFolderPath(L"/keep"), S_OK); // the container is never emptied
    struct Watch {
        CVynManager* manager;
        std::vector<uint8_t> before;
        int calls = 0, changed = 0;
        std::vector<uint8_t> Committed() const {
            ContainerHandle handle = nullptr;
            IStorage* root = nullptr;
            ContainerBlobs blobs;
            std::vector<uint8_t> out;
            if (SUCCEEDED(manager->GetHandle(&handle)) &&
                SUCCEEDED(GetContainerStorage(handle, &root)) &&
                SUCCEEDED(ReadContainerBlobs(root, &blobs))) {
                out = vyntest::BytesOf(blobs.catalog);
                FreeContainerBlobs(&blobs);
            }
            return out;
        }
        static HRESULT Progress(void* context, uint64_t, uint64_t) {
            auto* watch = static_cast<Watch*>(context);
            ++watch->calls;
            watch->changed += watch->Committed() != watch->before ? 1 : 0;
            return S_OK;
        }
    } watch{m, {}};
    watch.before = watch.Committed();
    ASSERT_FALSE(watch.before.empty());
    ASSERT_EQ(m->AddDiskItems(W(tree).c_str(), L"/t", Watch::Progress, &watch), S_OK);
    EXPECT_GE(watch.calls, 14);
    EXPECT_EQ(watch.changed, 0);
    const std::vector<uint8_t> added = watch.Committed();
    EXPECT_NE(added, watch.before);

    // Deleting the tree commits at its end: the file's catalogue has changed
    // when the call returns.
    ASSERT_EQ(m->DeleteItem(L"/t"), S_OK);
    EXPECT_NE(watch.Committed(), added);
    DWORD exists = 1;
    ASSERT_EQ(m->ItemExists(L"/t/d/f3.txt", &exists), S_OK);
    EXPECT_EQ(exists, 0u);
    EXPECT_EQ(instance.Close(), S_OK);

    ASSERT_EQ(instance.Open(), S_OK);
    m = ManagerOf(instance);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->ItemExists(L"/t", &exists), S_OK);
    EXPECT_EQ(exists, 0u);
    ASSERT_EQ(m->ItemExists(L"/keep", &exists), S_OK);
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(instance.Close(), S_OK);
}

// Items through the manager of an open instance: a disk tree added and
// extracted again matches the original (diff -r); item records, search
// order, copies and moves within and between containers, and an emptied
// container reopened.
TEST_F(ManagerTest, ItemsAddedSearchedCopiedMovedAndExtracted) {
    const std::string tree = dir_.file("tree");
    ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", tree + "/d/e"}).exitCode, 0);
    dir_.write("tree/x.TXT", "x");
    dir_.write("tree/a.b.txt", "ab");
    dir_.write("tree/.profile", "p");
    dir_.write("tree/d/y.txt", "yy");
    dir_.write("tree/d/e/z.bin", std::string(70000, 'z'));

    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* m = ManagerOf(instance);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->AddDiskItems(W(tree).c_str(), L"/t", nullptr, nullptr), S_OK);

    const std::string out = dir_.file("out");
    ASSERT_EQ(m->ExtractItems(L"/t", W(out).c_str(), nullptr, nullptr), S_OK);
    EXPECT_EQ(vyntest::RunProgram({"diff", "-r", tree, out}).exitCode, 0);

    const struct {
        const WCHAR* path;
        const char* name;
        const char* stem;
        DWORD folder;
        uint64_t size;
    } infos[] = {
        {L"/", "root", "root", 1, 0},
        {L"/t/a.b.txt", "a.b.txt", "a", 0, 2},
        {L"/t/.profile", ".profile", "", 0, 1},
        {L"/t/d", "d", "d", 1, 70002},
    };
    for (const auto& c : infos) {
        FileItemInfo info = {};
        ASSERT_EQ(m->GetItemInfo(c.path, &info), S_OK) << Narrow(c.path);
        EXPECT_EQ(Narrow(info.path), Narrow(c.path));
        EXPECT_EQ(Narrow(info.name), c.name);
        EXPECT_EQ(Narrow(info.baseName), c.stem);
        EXPECT_EQ(info.isFolder, c.folder);
        EXPECT_EQ(info.size, c.size);
        FreeFileItemInfo(&info);
    }

    QList<WCHAR*> found;
    ASSERT_EQ(m->SearchItems(L"*.txt", L"/t", &found), S_OK);
    std::vector<std::string> names;
    for (WCHAR* name : found)
        names.push_back(Narrow(name));
    FreeWideStrQList(&found);
    // A folder's matches come before its subfolders'; x.TXT matches *.txt.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "/t/d/y.txt");
    EXPECT_NE(std::find(names.begin(), names.end(), "/t/x.TXT"), names.end());

    EXPECT_EQ(m->CopyItemsWithin(L"/t/d", L"/copy", nullptr, nullptr), S_OK);
    EXPECT_EQ(m->CopyItemsWithin(L"/t/d", L"/copy", nullptr, nullptr), E_EXISTS);
    EXPECT_EQ(m->MoveItemsWithin(L"/copy/y.txt", L"/moved.txt"), S_OK);
    CountedString data = nullptr;
    ASSERT_EQ(m->ReadFile(L"/moved.txt", &data), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), CountedStringByteLen(data)), "yy");
    CountedStringFree(data);
    DWORD exists = 1;
    EXPECT_EQ(m->ItemExists(L"/copy/y.txt", &exists), S_OK);
    EXPECT_EQ(exists, 0u);

    // Between containers: a second one, its only file moved out, so that it
    // is emptied and reopened.
    const std::string second = dir_.file("work/second.vyn");
    MakeContainer(second, {{L"/only.txt", "only"}});
    CContainerInstance other(&parent_);
    ASSERT_EQ(other.Init(&parent_, W(second).c_str()), S_OK);
    ASSERT_EQ(other.Open(), S_OK);
    CVynManager* s = ManagerOf(other);
    const uint64_t released = s->ReleasedHandleCount();
    EXPECT_EQ(m->MoveItemsTo(s, L"/only.txt", L"/from-second.txt", nullptr, nullptr), S_OK);
    ContainerHandle after = nullptr;
    s->GetHandle(&after);
    EXPECT_NE(after, nullptr);
    // Emptied: compacted and opened again (the new handle may sit at the old
    // one's address).
    EXPECT_EQ(s->ReleasedHandleCount(), released + 1);
    uint32_t count = 1;
    EXPECT_EQ(s->GetItemCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(other.Close(), S_OK);
    ASSERT_EQ(instance.Close(), S_OK);
    EXPECT_TRUE(ReadContainer(second).empty());
    Content content = ReadContainer(box_);
    EXPECT_EQ(content[L"/from-second.txt"], "only");
    EXPECT_EQ(content[L"/moved.txt"], "yy");
}

// Moving or renaming a file onto its own name in another letter case
// renames it in place, whether within the container or "to" the same
// manager; a folder moved so is refused before anything changes. The data
// is read back.
TEST_F(ManagerTest, MovingAnItemOntoItselfKeepsIt) {
    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* m = ManagerOf(instance);
    ASSERT_NE(m, nullptr);
    auto read = [m](const WCHAR* path) {
        CountedString data = nullptr;
        HRESULT hr = m->ReadFile(path, &data);
        std::string text =
            SUCCEEDED(hr) && data != nullptr
                ? std::string(reinterpret_cast<const char*>(data), CountedStringByteLen(data))
                : "(failed)";
        CountedStringFree(data);
        return text;
    };
    auto children = [m](const WCHAR* folder) {
        QList<WCHAR*> list;
        EXPECT_EQ(m->ListFolder(folder, &list), S_OK);
        std::vector<std::string> names;
        for (WCHAR* name : list)
            names.push_back(Narrow(name));
        FreeWideStrQList(&list);
        std::sort(names.begin(), names.end());
        return names;
    };

    EXPECT_EQ(m->MoveItemsWithin(L"/a.txt", L"/A.TXT"), S_OK);
    EXPECT_EQ(m->MoveItemsWithin(L"/A.TXT", L"/A.TXT"), S_OK);
    EXPECT_EQ(m->MoveItemsTo(m, L"/b.txt", L"/B.txt", nullptr, nullptr), S_OK);
    EXPECT_EQ(children(L"/"), (std::vector<std::string>{"/A.TXT", "/B.txt"}));
    EXPECT_EQ(read(L"/a.txt"), "first");
    EXPECT_EQ(read(L"/b.txt"), "second");
    // Renaming: another name that is taken is refused; the item's own name
    // in another case is not taken.
    EXPECT_EQ(m->RenameItem(L"/B.txt", L"a.txt"), E_FILE_EXISTS);
    EXPECT_EQ(m->RenameItem(L"/B.txt", L"b.TXT"), S_OK);
    EXPECT_EQ(m->RenameItem(L"/b.TXT", L"b.TXT"), S_OK);
    EXPECT_EQ(children(L"/"), (std::vector<std::string>{"/A.TXT", "/b.TXT"}));
    EXPECT_EQ(read(L"/a.txt"), "first");
    EXPECT_EQ(read(L"/b.txt"), "second");

    // A path not from the root is refused (its walk up never ended).
    for (const WCHAR* relative : {L"sub", L"sub/deeper", L""})
        EXPECT_EQ(m->CreateFolderPath(relative), E_INVALIDARG);
    EXPECT_EQ(children(L"/"), (std::vector<std::string>{"/A.TXT", "/b.TXT"}));
    ASSERT_EQ(m->CreateFolderPath(L"/d"), S_OK);
    ASSERT_EQ(m->MoveItemsWithin(L"/A.TXT", L"/d/a.txt"), S_OK);
    EXPECT_EQ(m->MoveItemsWithin(L"/d", L"/D"), E_EXISTS);
    EXPECT_EQ(m->MoveItemsTo(m, L"/d", L"/D", nullptr, nullptr), E_EXISTS);
    EXPECT_EQ(read(L"/d/a.txt"), "first");
    EXPECT_EQ(children(L"/d"), (std::vector<std::string>{"/d/a.txt"}));

    ASSERT_EQ(instance.Close(), S_OK);
    EXPECT_EQ(ReadContainer(box_)[L"/b.TXT"], "second");
}

// A folder moved or copied into itself, into a folder below it (names
// compared without regard to case, as the catalogue compares them) is
// refused with the status whose text says the destination lies inside the
// source, before anything changes: through the manager's moves and copy, and
// through the handle API's move. A sibling whose name only begins like the
// folder's is no folder below it.
TEST_F(ManagerTest, FolderIsNeverMovedOrCopiedIntoItself) {
    enum Way { kMoveWithin, kMoveTo, kCopyWithin, kHandleMove };
    const struct {
        Way way;
        const char* name;
    } ways[] = {
        {kMoveWithin, "manager, move within"},
        {kMoveTo, "manager, move to"},
        {kCopyWithin, "manager, copy within"},
        {kHandleMove, "handle API, move"},
    };
    const struct {
        const WCHAR* source;
        const WCHAR* target;
        bool refused;
        const WCHAR* movedFile; // a file of the tree at its new place
        size_t items;           // in the tree moved, the folder itself too
    } moves[] = {
        {L"/Dir", L"/Dir/new", true, nullptr, 0},
        {L"/Dir", L"/Dir/sub/new", true, nullptr, 0},
        {L"/Dir", L"/Dir/sub/deep/new", true, nullptr, 0},
        {L"/Dir", L"/dir/SUB/new", true, nullptr, 0},
        {L"/DIR/sub", L"/Dir/Sub/deep/new", true, nullptr, 0},
        {L"/Dir", L"/Dir2/x", false, L"/Dir2/x/sub/deep/h.txt", 6},
        {L"/Dir2", L"/Dir/x", false, L"/Dir/x/i.txt", 2},
    };
    // Every item below the root, a folder as "<path>/", a file with its bytes.
    std::function<void(CVynManager*, const WCHAR*, std::vector<std::string>*)> walk =
        [&walk](CVynManager* m, const WCHAR* folder, std::vector<std::string>* items) {
            QList<WCHAR*> children;
            EXPECT_EQ(m->ListFolder(folder, &children), S_OK);
            for (WCHAR* child : children) {
                DWORD isFolder = 0;
                EXPECT_EQ(m->IsFolder(child, &isFolder), S_OK);
                if (isFolder != 0) {
                    items->push_back(Narrow(child) + "/");
                    walk(m, child, items);
                    continue;
                }
                CountedString data = nullptr;
                EXPECT_EQ(m->ReadFile(child, &data), S_OK);
                items->push_back(
                    Narrow(child) + "=" +
                    std::string(reinterpret_cast<const char*>(data), CountedStringByteLen(data)));
                CountedStringFree(data);
            }
            FreeWideStrQList(&children);
            std::sort(items->begin(), items->end());
        };
    for (const auto& way : ways) {
        for (const auto& move : moves) {
            SCOPED_TRACE(std::string(way.name) + ": " + Narrow(move.source) + " -> " +
                         Narrow(move.target));
            {
                ContainerHandle handle = nullptr;
                ASSERT_EQ(CreateContainerHandle(W(box_).c_str(), 1, nullptr, &handle), S_OK);
                for (const WCHAR* folder : {L"/Dir", L"/Dir/sub", L"/Dir/sub/deep", L"/Dir2"})
                    EXPECT_EQ(CreateContainerFolder(handle, folder), S_OK);
                for (const WCHAR* file :
                     {L"/Dir/f.txt", L"/Dir/sub/g.txt", L"/Dir/sub/deep/h.txt", L"/Dir2/i.txt"}) {
                    const std::string text = Narrow(file);
                    CountedString data = CountedStringAllocBytes(text.data(), text.size());
                    EXPECT_EQ(WriteContainerFileFromMemory(handle, data, file, 0, nullptr, nullptr),
                              S_OK);
                    CountedStringFree(data);
                }
                ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
            }
            const std::string saved = dir_.file("before-the-move.vyn");
            ASSERT_EQ(vyntest::RunProgram({"cp", "-p", box_, saved}).exitCode, 0);
            CContainerInstance instance(&parent_);
            ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
            ASSERT_EQ(instance.Open(), S_OK);
            CVynManager* m = ManagerOf(instance);
            ASSERT_NE(m, nullptr);
            std::vector<std::string> before, after;
            walk(m, L"/", &before);
            ASSERT_EQ(before.size(), 8u);

            HRESULT hr = E_FAIL;
            switch (way.way) {
            case kMoveWithin:
                hr = m->MoveItemsWithin(move.source, move.target);
                break;
            case kMoveTo:
                hr = m->MoveItemsTo(m, move.source, move.target, nullptr, nullptr);
                break;
            case kCopyWithin:
                hr = m->CopyItemsWithin(move.source, move.target, nullptr, nullptr);
                break;
            case kHandleMove: {
                ContainerHandle handle = nullptr;
                ASSERT_EQ(m->GetHandle(&handle), S_OK);
                hr = MoveContainerItem(handle, move.source, move.target, kContainerReplace);
                break;
            }
            }
            walk(m, L"/", &after);
            if (move.refused) {
                EXPECT_EQ(hr, E_VQ_TARGET_NESTED_IN_SOURCE) << std::hex << hr;
                EXPECT_EQ(after, before);
            } else {
                EXPECT_EQ(hr, S_OK) << std::hex << hr;
                DWORD exists = 0;
                EXPECT_EQ(m->ItemExists(move.movedFile, &exists), S_OK);
                EXPECT_NE(exists, 0u);
                EXPECT_EQ(m->ItemExists(move.source, &exists), S_OK);
                EXPECT_EQ(exists != 0, way.way == kCopyWithin);
                EXPECT_EQ(after.size(), before.size() + (way.way == kCopyWithin ? move.items : 0));
            }
            ASSERT_EQ(instance.Close(), S_OK);
            // Nothing changed: nothing was written back.
            if (move.refused) {
                EXPECT_TRUE(SameFiles(box_, saved));
            }
        }
    }
}

// A close with compaction that fails before it released the container (here
// the copy of the seal key for the compacted file) leaves the container open
// in the manager with its changes; the next close writes them.
class ManagerOverModuleService : public ContainerTest {};

TEST_F(ManagerOverModuleService, FailedCompactingCloseKeepsTheHandle) {
    const std::string path = dir_.file("kept.vyn");
    CVynManager manager;
    ASSERT_EQ(manager.Create(W(path).c_str(), nullptr), S_OK);
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager.GetHandle(&handle), S_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->container->IsStorageSealFormat());
    CountedString data = CountedStringAllocBytes("kept", 4);
    ASSERT_EQ(WriteContainerFileFromMemory(handle, data, L"/kept.txt", 0, nullptr, nullptr), S_OK);
    CountedStringFree(data);
    GUID before = {}, changed = {};
    ASSERT_EQ(manager.GetContainerId(&before), S_OK);
    changed = before;
    changed.Data1 ^= 0x5A5A5A5Au;
    // A new id and a change that waits for the close.
    ASSERT_EQ(SetContainerId(handle, &changed), S_OK);
    ASSERT_EQ(SetContainerMailInfo(handle, L"mail", &changed), S_OK);

    service_->FailNext("DuplicateObject", E_FAIL);
    EXPECT_EQ(manager.Close(1), E_FAIL);
    ContainerHandle kept = nullptr;
    ASSERT_EQ(manager.GetHandle(&kept), S_OK);
    EXPECT_EQ(kept, handle);
    BOOL modified = FALSE;
    ASSERT_EQ(manager.IsModified(&modified), S_OK);
    EXPECT_TRUE(modified);
    WCHAR* held = nullptr;
    ASSERT_EQ(manager.GetContainerPath(&held, FALSE), S_OK);
    EXPECT_EQ(Narrow(held), path);

    ASSERT_EQ(manager.Close(1), S_OK);
    ASSERT_EQ(manager.GetHandle(&kept), S_OK);
    EXPECT_EQ(kept, nullptr);
    GUID stored = {};
    ASSERT_EQ(ReadContainerIdFromFile(W(path).c_str(), &stored), S_OK);
    EXPECT_EQ(memcmp(&stored, &changed, sizeof stored), 0);
}

// The file choices, answered by the scripted form: a new container's name
// gets ".vyn" unless it has it in any case, chosen by a save choice that
// starts on the desktop; an open choice remembers its folder under its own
// key; a cancel gives its status and no path.
TEST_F(ManagerTest, FileChoicesChooseContainers) {
    QObject window;
    vyntest::ScriptedKfsUser& user = env_->user();
    const struct {
        const char* typed;
        const char* expected;
    } names[] = {
        {"report", "report.vyn"},
        {"report.txt", "report.txt.vyn"},
        {"Report.VYN", "Report.VYN"},
    };
    const std::wstring desktop =
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdWString();
    for (const auto& c : names) {
        user.chosenPaths.push_back(W(dir_.file(c.typed)));
        WCHAR* path = nullptr;
        ASSERT_EQ(ChooseNewContainerPath(&window, &path), S_OK) << c.typed;
        EXPECT_EQ(Narrow(path), dir_.file(c.expected));
        free(path);
        ASSERT_FALSE(user.choices.empty());
        const auto& choice = user.choices.back();
        EXPECT_EQ(choice.kind, kKfsChooseSave);
        EXPECT_EQ(choice.window, &window);
        EXPECT_EQ(choice.defaultFolder, desktop);
        EXPECT_FALSE(choice.proposedName.empty());
        EXPECT_EQ(choice.filters.size(), 2u);
    }

    WCHAR* path = nullptr;
    EXPECT_EQ(ChooseContainerToOpen(&window, &path), static_cast<HRESULT>(0x800704C7));
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(user.choices.back().kind, kKfsChooseOpen);
    EXPECT_EQ(user.choices.back().memoryKey, L"KEP\\OpenVynFiles");
    user.chosenPaths.push_back(L"/some/box.vyn");
    ASSERT_EQ(ChooseContainerToOpen(&window, &path), S_OK);
    EXPECT_EQ(Narrow(path), "/some/box.vyn");
    free(path);
    EXPECT_EQ(ChooseContainerToOpen(nullptr, &path), E_INVALIDARG);

    // Without a way to choose, nothing is chosen.
    ClearKfsUserInteraction();
    EXPECT_EQ(ChooseContainerToOpen(&window, &path), E_NOTIMPL);
    EXPECT_EQ(path, nullptr);
}

TEST_F(ManagerTest, HandlerIgnoresTheZeroIdAndLeavesUnknownPathsAlone) {
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    const GUID zero = {};
    CVynManager* manager = new CVynManager();
    EXPECT_EQ(handler->RegisterManager(manager, &zero), S_OK);
    CVynManager* found = manager;
    EXPECT_EQ(handler->FindManager(&zero, &found), S_OK);
    EXPECT_EQ(found, nullptr);
    delete manager; // the handler did not take it
    EXPECT_EQ(handler->RegisterManager(nullptr, &zero), E_INVALIDARG);

    WCHAR untouched[] = L"x";
    WCHAR* path = untouched;
    const GUID unknown = {1, 2, 3, {4}};
    EXPECT_EQ(handler->FindPathById(&unknown, &path, FALSE), S_OK);
    EXPECT_EQ(path, untouched);
    DWORD open = 1;
    EXPECT_EQ(handler->IsIdOpen(unknown, &open), S_OK);
    EXPECT_EQ(open, 0u);

    CVynManager closed;
    EXPECT_EQ(closed.Close(1), S_OK);
    DWORD flag = 0;
    EXPECT_EQ(closed.ItemExists(L"/x", &flag), E_HANDLE);
    EXPECT_EQ(CVynManager::ProgressCallback(nullptr, 0, 0), E_INVALIDARG);
}

// ---- Killed at any point ----

double MonotonicMs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

constexpr int kSessionFiles = 12;
constexpr size_t kSessionFileSize = 96 * 1024;

std::string SessionFile(int session, int index) {
    std::string data(kSessionFileSize, '\0');
    uint32_t x = 2654435761u * static_cast<uint32_t>(session * 100 + index + 1);
    for (char& ch : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return data;
}

std::wstring SessionName(int session, int index) {
    return L"/n" + std::to_wstring(session) + L"-" + std::to_wstring(index) + L".bin";
}

// What a container holds after `session` complete sessions.
Content SessionState(int session) {
    Content state{{L"/a.txt", session == 0 ? "first" : "version " + std::to_string(session)},
                  {L"/b.txt", "second"}};
    for (int i = 0; session > 0 && i < kSessionFiles; ++i)
        state[SessionName(session, i)] = SessionFile(session, i);
    return state;
}

std::string Describe(const Content& content) {
    std::string text;
    for (const auto& item : content)
        text += Narrow(item.first.c_str()) + "(" + std::to_string(item.second.size()) + ") ";
    return text;
}

// The child: one session through the instance and the manager, noting each
// phase with its time in <dir>/phases.
TEST(ManagerCrash, DISABLED_Child) {
    const char* dir = getenv(kChildEnv);
    const char* sessionText = getenv("VYN_MANAGER_CRASH_SESSION");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(sessionText, nullptr);
    const int session = atoi(sessionText);
    const std::string base(dir);
    std::string config = base + "/child.XXXXXX";
    ASSERT_NE(mkdtemp(&config[0]), nullptr);
    Environment env(config);
    ASSERT_TRUE(env.ok());
    const int log = open((base + "/phases").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(log, 0);
    auto phase = [&](const char* name) {
        const std::string line = std::string(name) + " " + std::to_string(MonotonicMs()) + "\n";
        ASSERT_EQ(write(log, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    // The files to add are written before the session starts.
    std::vector<std::string> disk;
    for (int i = 0; i < kSessionFiles; ++i) {
        disk.push_back(config + "/n" + std::to_string(i) + ".bin");
        std::ofstream(disk.back(), std::ios::binary) << SessionFile(session, i);
    }
    const std::string version = config + "/a.txt";
    std::ofstream(version, std::ios::binary) << "version " << session;

    QObject parent;
    CContainerInstance instance(&parent);
    ASSERT_EQ(instance.Init(&parent, W(base + "/box.vyn").c_str()), S_OK);
    phase("open");
    ASSERT_EQ(instance.Open(), S_OK);
    GUID id = {};
    instance.GetContainerId(&id);
    CVynManager* manager = nullptr;
    CVynManagerHandler::Instance()->FindManager(&id, &manager);
    ASSERT_NE(manager, nullptr);
    phase("edits");
    for (int i = 0; i < kSessionFiles; ++i)
        ASSERT_EQ(manager->AddDiskItems(W(disk[i]).c_str(), SessionName(session, i).c_str(),
                                        nullptr, nullptr),
                  S_OK);
    ASSERT_EQ(manager->AddDiskItems(W(version).c_str(), L"/a.txt", nullptr, nullptr), S_OK);
    for (int i = 0; session > 1 && i < kSessionFiles; ++i) {
        DWORD exists = 0;
        ASSERT_EQ(manager->ItemExists(SessionName(session - 1, i).c_str(), &exists), S_OK);
        if (exists != 0) {
            ASSERT_EQ(manager->DeleteItem(SessionName(session - 1, i).c_str()), S_OK);
        }
    }
    phase("close");
    ASSERT_EQ(instance.Close(), S_OK);
    phase("done");
    close(log);
}

struct ChildRun {
    bool exited = false; // ended on its own (not killed)
    int status = 0;
    std::string lastPhase;                // the last phase it reached
    std::map<std::string, double> phases; // phase -> ms after the start
};

bool PhaseReached(const std::string& dir, const std::string& phase) {
    std::ifstream phases(dir + "/phases");
    std::string name;
    double at = 0;
    while (phases >> name >> at)
        if (name == phase)
            return true;
    return false;
}

// Runs one session; with an anchor phase, kills the child killAfterMs after it
// noted that phase (never, when it is not killed first: -1).
ChildRun RunChild(const std::string& dir, int session, const std::string& anchor,
                  double killAfterMs) {
    unlink((dir + "/phases").c_str());
    const std::vector<std::string> env =
        vyntest::ChildEnvironment({std::string(kChildEnv) + "=" + dir,
                                   "VYN_MANAGER_CRASH_SESSION=" + std::to_string(session)});
    const std::string output = dir + "/child-output.txt";
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    const double start = MonotonicMs();
    const pid_t pid =
        out < 0 ? -1 : vyntest::StartChildCase("ManagerCrash.DISABLED_Child", env, out, true);
    if (out >= 0)
        close(out);
    ChildRun run;
    if (pid < 0)
        return run;
    int status = 0;
    if (!anchor.empty()) {
        double from = -1;
        while (from < 0) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                run.exited = true;
                break;
            }
            if (PhaseReached(dir, anchor))
                from = MonotonicMs();
        }
        while (!run.exited && MonotonicMs() - from < killAfterMs) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                run.exited = true;
                break;
            }
            const double left = killAfterMs - (MonotonicMs() - from);
            if (left > 0.05) {
                struct timespec pause = {0, static_cast<long>(std::min(left, 1.0) * 1e6)};
                nanosleep(&pause, nullptr);
            }
        }
        if (!run.exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.exited = WIFEXITED(status);
        }
    } else {
        waitpid(pid, &status, 0);
        run.exited = true;
    }
    run.status = status;
    std::ifstream phases(dir + "/phases");
    std::string name;
    double at = 0;
    while (phases >> name >> at) {
        run.phases[name] = at - start;
        run.lastPhase = name;
    }
    return run;
}

// A child process opens the container through the instance, adds, replaces
// and deletes files through the manager and closes, and is killed with
// SIGKILL at many points of that: while it opens, edits, commits and seals,
// and writes back. After every kill the file at the container's path opens
// with its password and holds exactly the content from before the session or
// from after it; the next session goes on from whatever working copy
// survived.
TEST_F(ManagerTest, KilledAtAnyPointTheContainerHoldsTheOldOrTheNewContent) {
    const std::string dir = dir_.file("work");
    const std::string box = dir + "/box.vyn";
    MakeContainer(box, SessionState(0));

    // A full session, to learn when its phases happen.
    ChildRun calibration = RunChild(dir, 1, "", -1);
    ASSERT_TRUE(calibration.exited && WIFEXITED(calibration.status) &&
                WEXITSTATUS(calibration.status) == 0)
        << vyntest::RunProgram({"cat", dir + "/child-output.txt"}).output;
    ASSERT_EQ(calibration.lastPhase, "done");
    EXPECT_EQ(ReadContainer(box), SessionState(1));
    const double edits = calibration.phases["edits"], closing = calibration.phases["close"],
                 done = calibration.phases["done"];
    ASSERT_LT(edits, closing);
    ASSERT_LT(closing, done);

    // Kill points: after the child noted a phase, spread over that phase as
    // the full session took it: the opening, the edits and, as densely, the
    // close (commit, seal, write back).
    std::vector<std::pair<std::string, double>> points;
#if defined(VYN_TEST_ASAN)
    // A few under AddressSanitizer, which looks for bad memory use in the
    // paths; the optimised build makes the dense sweep.
    const int perPhase = 8;
#else
    const int perPhase = 24;
#endif
    for (int i = 0; i < perPhase; ++i) {
        points.push_back({"edits", (closing - edits) * (i + 0.5) / perPhase});
        points.push_back({"close", (done - closing) * (i + 0.5) / perPhase});
    }
    for (int i = 0; i < 4; ++i)
        points.push_back({"open", (edits - calibration.phases["open"]) * i / 4});
    int session = 1; // sessions complete so far
    std::map<std::string, int> killedIn;
    auto killAt = [&](const std::pair<std::string, double>& point) {
        const ChildRun run = RunChild(dir, session + 1, point.first, point.second);
        killedIn[run.exited ? "finished" : run.lastPhase.empty() ? "start" : run.lastPhase]++;
        HRESULT status = E_FAIL;
        const Content content = ReadContainer(box, &status);
        ASSERT_EQ(status, S_OK) << "killed " << point.second << " ms after " << point.first;
        if (content == SessionState(session + 1)) {
            ++session;
        } else {
            ASSERT_EQ(content, SessionState(session)) << "killed " << point.second << " ms after "
                                                      << point.first << ": " << Describe(content);
        }
    };
    for (const auto& point : points) {
        killAt(point);
        if (HasFatalFailure())
            return;
    }
    // A loaded machine stretches the phases unevenly: more kills inside the
    // close, at shorter delays, until enough of them landed there.
    for (int extra = 0; killedIn["close"] < 8 && extra < 64; ++extra) {
        killAt({"close", (done - closing) * ((extra % 16) + 0.5) / (16 << (extra / 16))});
        if (HasFatalFailure())
            return;
    }
    // The kills did land in the phases that write.
    EXPECT_GE(killedIn["edits"], 1);
    EXPECT_GE(killedIn["close"], 8);
    std::string spread;
    for (const auto& phase : killedIn)
        spread += phase.first + "=" + std::to_string(phase.second) + " ";
    RecordProperty("kills", spread);
    std::cout << "kills by phase: " << spread << " sessions complete: " << session << "\n";

    // A last session left alone ends with the content after it, whatever
    // working copy the kills left, and no working copy remains.
    ChildRun last = RunChild(dir, session + 1, "", -1);
    ASSERT_TRUE(WIFEXITED(last.status) && WEXITSTATUS(last.status) == 0)
        << vyntest::RunProgram({"cat", dir + "/child-output.txt"}).output;
    EXPECT_EQ(ReadContainer(box), SessionState(session + 1));
    EXPECT_FALSE(Exists(dir + "/.box.vyn.tmp"));
    // The copies the kills left and that were kept aside did not pile up.
    size_t damaged = 0;
    for (const std::string& name : ListDir(dir))
        if (name.rfind("box.vyn.damaged-copy-", 0) == 0)
            ++damaged;
    EXPECT_LE(damaged, kDamagedWorkingCopiesKept);
}

// The encryption summary of a new container: the key's cipher and size, the
// product and container format that made it (the product's own code), a
// creation time; the catalogue's texts come from the gencat-built catalogue.
TEST_F(ManagerTest, EncryptionSummary) {
    CContainerInstance instance(&parent_);
    ASSERT_EQ(instance.Init(&parent_, W(box_).c_str()), S_OK);
    ASSERT_EQ(instance.Open(), S_OK);
    CVynManager* manager = ManagerOf(instance);
    ASSERT_NE(manager, nullptr);

    WCHAR *encryption = nullptr, *product = nullptr, *creation = nullptr;
    BOOL weak = 2, forced = 2;
    ASSERT_EQ(manager->GetEncryptionInfo(&encryption, &weak, &product, &creation, &forced), S_OK);

    ComRef<iEncryptionKey> key;
    ASSERT_EQ(manager->GetContainerKey(key.out()), S_OK);
    CountedString cipher = nullptr;
    ASSERT_EQ(GetAlgorithmDisplayName(key->GetAlgorithm(), &cipher), S_OK);
    const uint32_t bits = key->GetKeySize() * 8;
    EXPECT_EQ(Narrow(encryption), Narrow(cipher) + " - " + std::to_string(bits) + " bits");
    CountedStringFree(cipher);
    EXPECT_EQ(weak, bits < GetPolicyDword(kSettingEncryptionKeySize) ? TRUE : FALSE);

    // The product that made the container: none recorded here (the test
    // program has no product identity), then this application's code.
    ContainerHandle handle = nullptr;
    ASSERT_EQ(manager->GetHandle(&handle), S_OK);
    ComRef<iEncryptedFileProperties> properties;
    ASSERT_EQ(GetContainerFileProperties(handle, properties.out()), S_OK);
    CountedString stored = nullptr;
    properties->GetProductCode(&stored);
    if (stored == nullptr || stored[0] == 0) {
        EXPECT_EQ(Narrow(product), "Not known");
    }
    CountedStringFree(stored);
    WCHAR* code = BuildProductCode();
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(properties->SetProductCode(code), S_OK);
    free(code);
    free(product);
    product = nullptr;
    ASSERT_EQ(manager->GetEncryptionInfo(nullptr, nullptr, &product, nullptr, nullptr), S_OK);
    EXPECT_EQ(Narrow(product), "RIRADIZ 2025.1 (container format " +
                                   std::to_string(GetContainerCtlVersion(handle)) + ")");
    EXPECT_FALSE(Narrow(creation).empty());
    EXPECT_NE(Narrow(creation), "Not known");
    EXPECT_EQ(forced, FALSE);
    free(encryption);
    free(product);
    free(creation);

    // Every out may be left out.
    EXPECT_EQ(manager->GetEncryptionInfo(nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(instance.Close(), S_OK);
}

} // namespace
} // namespace containertest
