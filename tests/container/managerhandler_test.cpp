// The registry of open containers' managers, shared by the GUI thread and
// worker jobs: workers look managers, paths and the current container up
// while the GUI thread registers, replaces and unregisters managers and
// switches the current container. Also built and run under ThreadSanitizer,
// which reports any access to the registry left unguarded.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "container/kfsapi.h"
#include "container/manager/VynManager.h"
#include "tests/container/container_fixture.h"

namespace containertest {
namespace {

class HandlerThreads : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        CVynManagerHandler::DestroyInstance();
    }
    void TearDown() override {
        // The handler closes what it still holds while the service is there.
        CVynManagerHandler::DestroyInstance();
        ContainerTest::TearDown();
    }
    // A manager over a new container, and that container's id.
    CVynManager* Made(const std::string& name, GUID* id) {
        auto* manager = new CVynManager();
        EXPECT_EQ(manager->Create(W(dir_.file(name)).c_str(), nullptr), S_OK);
        EXPECT_EQ(manager->GetContainerId(id), S_OK);
        return manager;
    }
    vyntest::TempDir dir_;
};

// The first use of the registry may come from any thread: all get the same one.
TEST_F(HandlerThreads, EveryThreadGetsTheOneRegistry) {
    constexpr int kThreads = 4;
    std::atomic<int> waiting{kThreads};
    std::vector<CVynManagerHandler*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            seen[t] = CVynManagerHandler::Instance();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[t], CVynManagerHandler::Instance()) << "thread " << t;
}

TEST_F(HandlerThreads, WorkersLookUpWhileTheGuiThreadChangesTheRegistry) {
    CVynManagerHandler* handler = CVynManagerHandler::Instance();
    constexpr int kWorkers = 3;
    std::atomic<bool> ready{false}, stop{false};
    std::vector<int> wrong(kWorkers, 0), rounds(kWorkers, 0);
    GUID keptId = {};
    CVynManager* kept = nullptr;
    const std::string keptPath = dir_.file("kept.vyn");

    std::vector<std::thread> workers;
    // Every way out of the test stops and joins the workers.
    struct Joiner {
        std::atomic<bool>& ready;
        std::atomic<bool>& stop;
        std::vector<std::thread>& workers;
        ~Joiner() {
            stop = true;
            ready = true;
            for (std::thread& worker : workers)
                if (worker.joinable())
                    worker.join();
        }
    } joiner{ready, stop, workers};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            while (!ready.load())
                std::this_thread::yield();
            while (!stop.load()) {
                CVynManager* found = nullptr;
                if (handler->FindManager(&keptId, &found) != S_OK || found != kept)
                    ++wrong[w];
                DWORD open = 0;
                if (handler->IsIdOpen(keptId, &open) != S_OK || open != 1)
                    ++wrong[w];
                WCHAR* path = nullptr;
                if (handler->FindPathById(&keptId, &path, TRUE) != S_OK || path == nullptr ||
                    vyntest::Narrow(path) != keptPath)
                    ++wrong[w];
                free(path);
                GUID current = {};
                if (handler->GetCurrentId(&current) != S_OK)
                    ++wrong[w];
                CVynManager* currentManager = nullptr;
                if (handler->GetCurrentManager(&currentManager) != S_OK)
                    ++wrong[w];
                ++rounds[w];
            }
        });
    }
    kept = Made("kept.vyn", &keptId);
    ASSERT_EQ(handler->RegisterManager(kept, &keptId), S_OK);
    ready = true;

    // The GUI thread opens and closes containers around the kept one: each
    // new manager registered, made current, replaced by another under the
    // same id, then unregistered.
    for (int n = 0; n < 12; ++n) {
        GUID id = {};
        CVynManager* manager = Made("churn" + std::to_string(n) + ".vyn", &id);
        ASSERT_EQ(handler->RegisterManager(manager, &id), S_OK);
        ASSERT_EQ(handler->SetCurrentId(id), S_OK);
        GUID otherId = {};
        CVynManager* again = Made("again" + std::to_string(n) + ".vyn", &otherId);
        ASSERT_EQ(handler->RegisterManager(again, &id), S_OK); // the first one closed and gone
        ASSERT_EQ(handler->SetCurrentId(keptId), S_OK);
        ASSERT_EQ(handler->UnregisterManager(&id), S_OK);
    }
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(wrong[w], 0) << "worker " << w;
        EXPECT_GT(rounds[w], 0) << "worker " << w;
    }
}

// A manager held by a worker (ManagerRef) stays whole, its container open,
// after the GUI thread unregistered it, and also when the handler itself
// goes: the worker's calls go on working, and the container is closed (its
// file free for another writer) when the worker lets it go. Meanwhile the
// registry no longer names it.
TEST_F(HandlerThreads, HeldManagerOutlivesItsRegistration) {
    for (bool handlerGone : {false, true}) {
        SCOPED_TRACE(handlerGone ? "the handler destroyed" : "unregistered");
        CVynManagerHandler* handler = CVynManagerHandler::Instance();
        const std::string name = handlerGone ? "gone.vyn" : "held.vyn";
        const std::string path = dir_.file(name);
        GUID id = {};
        CVynManager* manager = Made(name, &id);
        ASSERT_EQ(handler->RegisterManager(manager, &id), S_OK);
        ASSERT_EQ(handler->SetCurrentId(id), S_OK);
        ManagerRef held, current;
        ASSERT_EQ(handler->FindManager(&id, &held), S_OK);
        ASSERT_EQ(handler->GetCurrentManager(&current), S_OK);
        ASSERT_EQ(held.get(), manager);
        EXPECT_EQ(current.get(), manager);
        current.reset();
        if (handlerGone) {
            CVynManagerHandler::DestroyInstance();
        } else {
            ASSERT_EQ(handler->UnregisterManager(&id), S_OK);
            CVynManager* found = nullptr;
            ASSERT_EQ(handler->FindManager(&id, &found), S_OK);
            EXPECT_EQ(found, nullptr);
            ASSERT_EQ(handler->FindManager(&id, &current), S_OK);
            EXPECT_EQ(current, nullptr);
        }
        // Still open and usable by its holder.
        ContainerHandle handle = nullptr;
        ASSERT_EQ(held->GetHandle(&handle), S_OK);
        ASSERT_NE(handle, nullptr);
        uint32_t count = 7;
        EXPECT_EQ(held->GetItemCount(&count), S_OK);
        EXPECT_EQ(count, 0u);
        iKFS* writer = nullptr;
        EXPECT_EQ(OpenContainer(W(path).c_str(), FALSE, nullptr, nullptr, &writer),
                  static_cast<HRESULT>(0x80070020));
        if (writer != nullptr)
            writer->Release();
        // Let go: closed, the file free again.
        held.reset();
        ASSERT_EQ(OpenContainer(W(path).c_str(), FALSE, nullptr, nullptr, &writer), S_OK);
        writer->Release();
    }
}

} // namespace
} // namespace containertest
