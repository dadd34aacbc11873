// Switching the effective user and group to a directory's owner. Every case
// runs in a child process, so this program's own ids never change; the cases
// that switch need root and use the unprivileged user "nobody".
#include "runtime/system.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/status.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

struct Ids {
    uid_t uid;
    gid_t gid;
};

Ids Nobody() {
    struct passwd* entry = getpwnam("nobody");
    return entry ? Ids{entry->pw_uid, entry->pw_gid} : Ids{65534, 65534};
}

// A second unprivileged identity (the daemon user, else one without an entry).
Ids Other() {
    struct passwd* entry = getpwnam("daemon");
    return entry ? Ids{entry->pw_uid, entry->pw_gid} : Ids{54321, 54321};
}

// Runs `body` in a child process; gtest failures there make the child exit 1.
template <typename Body> void InChild(Body body) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see above)";
}

void ExpectIds(Ids ids) {
    EXPECT_EQ(geteuid(), ids.uid);
    EXPECT_EQ(getegid(), ids.gid);
}

// A directory owned by nobody inside a private temporary directory that nobody
// may enter.
struct NobodyDir {
    vyntest::TempDir temp;
    std::string path;
    NobodyDir() {
        chmod(temp.path().c_str(), 0711);
        path = temp.file("nobody");
        mkdir(path.c_str(), 0755);
        const Ids nobody = Nobody();
        if (chown(path.c_str(), nobody.uid, nobody.gid) != 0)
            ADD_FAILURE() << "chown: " << strerror(errno);
    }
};

class EffectiveIds : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "switching to another user's ids needs root; run this program as root";
    }
};

TEST_F(EffectiveIds, FilesCreatedWhileSwitchedBelongToTheDirectoryOwner) {
    NobodyDir dir;
    const Ids nobody = Nobody();
    InChild([&] {
        ASSERT_EQ(BecomePathOwner(Wide(dir.path).c_str()), S_OK);
        ExpectIds(nobody);
        const std::string file = dir.path + "/created";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        close(fd);
        EXPECT_EQ(mkdir((dir.path + "/sub").c_str(), 0700), 0) << strerror(errno);
        ASSERT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds({0, 0});
        for (const char* name : {"/created", "/sub"}) {
            struct stat info;
            ASSERT_EQ(stat((dir.path + name).c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, nobody.uid) << name;
            EXPECT_EQ(info.st_gid, nobody.gid) << name;
        }
        // The real and saved ids never moved.
        uid_t r, e, s;
        getresuid(&r, &e, &s);
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(s, 0u);
    });
}

TEST_F(EffectiveIds, NestedSwitchesUnwindInOrder) {
    const Ids nobody = Nobody(), other = Other();
    InChild([&] {
        EXPECT_EQ(RestoreEffectiveIds(), S_OK); // nothing to undo
        ExpectIds({0, 0});
        ASSERT_EQ(SwitchEffectiveIds(nobody.uid, nobody.gid), S_OK);
        ExpectIds(nobody);
        // From an unprivileged effective user to another one.
        ASSERT_EQ(SwitchEffectiveIds(other.uid, other.gid), S_OK);
        ExpectIds(other);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds(nobody);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds({0, 0});
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds({0, 0});
    });
}

TEST_F(EffectiveIds, FailedSwitchStillPairsWithItsRestore) {
    const Ids nobody = Nobody();
    InChild([&] {
        ASSERT_EQ(SwitchEffectiveIds(nobody.uid, nobody.gid), S_OK);
        EXPECT_EQ(BecomePathOwner(L"/no/such/directory"), E_FILE_NOT_FOUND);
        ExpectIds(nobody);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK); // undoes the failed call only
        ExpectIds(nobody);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds({0, 0});
    });
}

// While one thread is switched, another thread's switch waits for the restore,
// so neither thread ever works under the other's ids.
TEST_F(EffectiveIds, SwitchesOfTwoThreadsAreSerialised) {
    const Ids nobody = Nobody(), other = Other();
    InChild([&] {
        std::atomic<bool> firstRestoring{false};
        std::atomic<bool> secondSwitched{false};
        ASSERT_EQ(SwitchEffectiveIds(nobody.uid, nobody.gid), S_OK);
        std::thread second([&] {
            EXPECT_EQ(SwitchEffectiveIds(other.uid, other.gid), S_OK);
            secondSwitched = true;
            EXPECT_TRUE(firstRestoring.load()) << "switched while the first thread was switched";
            ExpectIds(other);
            EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        });
        SleepMs(200);
        EXPECT_FALSE(secondSwitched.load());
        ExpectIds(nobody);
        firstRestoring = true;
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        second.join();
        ExpectIds({0, 0});
        // A restore from a thread that made no switch neither changes ids nor
        // releases another thread's switch.
        ASSERT_EQ(SwitchEffectiveIds(nobody.uid, nobody.gid), S_OK);
        std::thread stranger([] { EXPECT_EQ(RestoreEffectiveIds(), S_OK); });
        stranger.join();
        ExpectIds(nobody);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds({0, 0});
    });
}

// A process that runs as an ordinary user cannot become another one; it
// keeps its ids, and its no-op switches take no lock.
TEST_F(EffectiveIds, OrdinaryUserKeepsItsIds) {
    NobodyDir dir;
    const Ids nobody = Nobody();
    InChild([&] {
        ASSERT_EQ(setresgid(nobody.gid, nobody.gid, nobody.gid), 0);
        ASSERT_EQ(setresuid(nobody.uid, nobody.uid, nobody.uid), 0);
        EXPECT_EQ(BecomePathOwner(L"/"), HResultFromErrno(EPERM));
        ExpectIds(nobody);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds(nobody);

        ASSERT_EQ(BecomePathOwner(Wide(dir.path).c_str()), S_OK);
        // Detached, so that a thread stuck on a lock cannot hold up the child's exit.
        std::promise<HRESULT> result;
        std::future<HRESULT> other = result.get_future();
        std::thread([&dir, &result] {
            HRESULT hr = BecomePathOwner(Wide(dir.path).c_str());
            RestoreEffectiveIds();
            result.set_value(hr);
        }).detach();
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a no-op switch waited for another thread";
        EXPECT_EQ(other.get(), S_OK);
        EXPECT_EQ(RestoreEffectiveIds(), S_OK);
        ExpectIds(nobody);
    });
}

} // namespace
