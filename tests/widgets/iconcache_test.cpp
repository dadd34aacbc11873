// The file-type icon cache shared by the GUI thread and worker jobs: workers
// read icons already cached while the GUI thread keeps adding suffixes of its
// own (and so growing the table under them). Also built and run under
// ThreadSanitizer, which reports any access to the table left unguarded.
#include <QIcon>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"
#include "widgets/QtUIHelpers.h"

namespace {

using widgetstest::GuiTest;

class IconCacheThreads : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        env_.Set("TMP", tmp_.path().c_str());
    }
    vyntest::TempDir tmp_;
    vyntest::ScopedEnv env_;
};

TEST_F(IconCacheThreads, WorkersReadWhileTheGuiThreadAdds) {
    // Icons cached before the workers start: theirs to read.
    const std::vector<std::wstring> shared = {L"a.sharedone", L"b.sharedtwo",
                                              L"folder/c.sharedthree"};
    std::vector<qint64> keys;
    for (const std::wstring& name : shared) {
        QIcon icon;
        ASSERT_EQ(LoadFileTypeIcon(name.c_str(), 1, 1, &icon), S_OK);
        keys.push_back(icon.cacheKey());
    }

    constexpr int kWorkers = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<int> wrong(kWorkers, 0), reads(kWorkers, 0);
    std::vector<std::thread> workers;
    // Every way out of the test stops and joins the workers.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& workers;
        ~Joiner() {
            stop = true;
            for (std::thread& worker : workers)
                if (worker.joinable())
                    worker.join();
        }
    } joiner{stop, workers};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            ++started;
            while (!stop.load()) {
                for (size_t i = 0; i < shared.size(); ++i) {
                    QIcon icon;
                    // Another name with the same suffix: found in the cache only.
                    const std::wstring other = L"x/y" + shared[i].substr(shared[i].rfind(L'.'));
                    if (LoadFileTypeIcon(other.c_str(), 1, 1, &icon) != S_OK ||
                        icon.cacheKey() != keys[i])
                        ++wrong[w];
                    ++reads[w];
                }
            }
        });
    }
    while (started.load() < kWorkers)
        std::this_thread::yield();
    // The GUI thread adds enough suffixes to make the table grow several times.
    for (int n = 0; n < 200; ++n) {
        QIcon icon;
        const std::wstring name = L"new.added" + std::to_wstring(n);
        EXPECT_EQ(LoadFileTypeIcon(name.c_str(), 1, 1, &icon), S_OK);
    }
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(wrong[w], 0) << "worker " << w;
        EXPECT_GT(reads[w], 0) << "worker " << w;
    }
}

} // namespace
