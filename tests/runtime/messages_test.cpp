// Message queues, window-message dispatch, window timers, message loops and the
// technical-window thread: their contracts across threads, sends that outlive
// their window or their patience, timers that must stop with their window, and
// bounded concurrent runs meant for ThreadSanitizer. Every test runs its
// messaging on threads of its own, whose dispatchers go when the threads end.
#include "runtime/messages.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/system.h"
#include "runtime/techwindows.h"
#include "runtime/threads.h"

namespace {

// ---- Helpers ----

class Event {
public:
    // Creates the event unset (FALSE) and passes manualReset straight to SyncEventCreate. A failed
    // creation is only reported through EXPECT_EQ, so m_event can stay null and the test goes on.
    explicit Event(bool manualReset = true) {
        EXPECT_EQ(SyncEventCreate(nullptr, manualReset, FALSE, nullptr, &m_event), S_OK);
    }
    ~Event() { SyncEventClose(m_event); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    // The implicit conversion lets an Event go wherever the sync and loop calls take a SyncEvent*,
    // including SyncEvent* arrays like the one in the WaitOrMessage test.
    operator SyncEvent*() const { return m_event; }

private:
    SyncEvent* m_event = nullptr;
};

// Returns the milliseconds from start to now on the monotonic clock; the tests use it for both
// lower and upper bounds on how long a wait took.
uint32_t ElapsedSince(uint32_t start) {
    return MonotonicElapsedMs(start, GetMonotonicMs());
}

// Runs body on a new thread and waits for it (and its thread-end clean-up).
void OnNewThread(const std::function<void()>& body) {
    // join returns only after body has finished, so body may capture the caller's locals by
    // reference.
    std::thread thread(body);
    thread.join();
}

// What a window's procedure saw; the window's user data points at it.
class Recorder {
public:
    // One record per procedure call: the message the procedure got (time always 0) and the thread
    // it ran on. The send and timer tests compare that thread with the owner's.
    struct Seen {
        QueuedMessage message;
        std::thread::id thread;
    };

    // The answer of the procedure; the default answers the message number.
    std::function<int32_t(const QueuedMessage&)> answer;

    // This is the static entry point given to CreateMessageWindow. It finds the Recorder through
    // the window's user data and answers E_UNEXPECTED when the lookup fails or the data is 0.
    static int32_t Procedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
        uintptr_t data = 0;
        if (FAILED(GetWindowUserData(window, &data)) || data == 0)
            return E_UNEXPECTED;
        // Rebuilds the message with time 0, so recorded messages never carry a queue time stamp.
        return reinterpret_cast<Recorder*>(data)->OnMessage({window, message, wParam, lParam, 0});
    }

    // A window of the calling thread served by this recorder.
    HWND MakeWindow() {
        HWND window = nullptr;
        EXPECT_EQ(CreateMessageWindow(Procedure, &window), S_OK);
        // Storing this as user data means the Recorder must outlive the window and any message
        // still queued for it.
        EXPECT_EQ(SetWindowUserData(window, reinterpret_cast<uintptr_t>(this)), S_OK);
        return window;
    }

    size_t Count(uint32_t message) {
        // Takes the lock because the owner thread may be appending in OnMessage at the same
        // moment.
        std::lock_guard<std::mutex> hold(m_lock);
        size_t count = 0;
        for (const Seen& seen : m_seen)
            count += seen.message.uMsg == message;
        return count;
    }
    std::vector<Seen> All() {
        std::lock_guard<std::mutex> hold(m_lock);
        // Returns a copy made under the lock, so callers can iterate while the owner keeps
        // recording.
        return m_seen;
    }
    // Whether `count` messages of the number arrived within the time.
    bool AwaitCount(uint32_t message, size_t count, uint32_t timeoutMs) {
        std::unique_lock<std::mutex> hold(m_lock);
        // The predicate is checked once on entry and again on each notify, so messages recorded
        // before the call count too. It yields false only when the time runs out first.
        return m_arrived.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const Seen& s : m_seen)
                seen += s.message.uMsg == message;
            return seen >= count;
        });
    }

    // Records the message as seen on the calling thread and answers it.
    int32_t OnMessage(const QueuedMessage& message) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_seen.push_back({message, std::this_thread::get_id()});
        }
        // Notifies after releasing the lock, so a woken AwaitCount does not block straight away on
        // the mutex.
        m_arrived.notify_all();
        // With no answer set, a message is answered with its own number, e.g. 610 for message 610,
        // which the own-window send test checks.
        return answer ? answer(message) : static_cast<int32_t>(message.uMsg);
    }

private:
    // Guards m_seen; m_arrived is signalled after each record so AwaitCount can recheck its count.
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Seen> m_seen;
};

// A thread that owns one window and pumps its messages until the quit message.
class LoopThread {
public:
    // The constructor blocks until the new thread has made its window, so Window() is valid once
    // it returns.
    explicit LoopThread(Recorder& recorder) {
        std::promise<HWND> made;
        std::future<HWND> window = made.get_future();
        // made is a local of the constructor. The thread touches it only up to set_value, and the
        // constructor waits on the future before returning.
        m_thread = std::thread([&recorder, &made, this] {
            // m_id is written before set_value and read only after window.get(), so the promise
            // orders the write before any call to Id().
            m_id = std::this_thread::get_id();
            HWND own = recorder.MakeWindow();
            made.set_value(own);
            iVQMessageLoop* loop = nullptr;
            EXPECT_EQ(CreateMessageLoop(&loop), S_OK);
            uint32_t exitCode = 0;
            // Pump runs until the quit message posted by the destructor; the exit code is not
            // checked.
            EXPECT_EQ(loop->Pump(&exitCode), S_OK);
            loop->Release();
            // The window is destroyed on its own thread, after the loop has ended.
            DestroyMessageWindow(own);
        });
        m_window = window.get();
    }
    ~LoopThread() {
        // Posting kMessageQuit to the window puts it in the owner's queue, which ends Pump. join
        // then also waits for the window's destruction.
        EXPECT_EQ(PostWindowMessage(m_window, kMessageQuit, 0, 0), S_OK);
        m_thread.join();
    }
    HWND Window() const { return m_window; }
    std::thread::id Id() const { return m_id; }

private:
    std::thread m_thread;
    HWND m_window = nullptr;
    std::thread::id m_id;
};

// Posts the number of the message to the calling thread (no window).
void PostToSelf(uint32_t message, WPARAM wParam = 0) {
    // A null window addresses the calling thread's own queue. ASSERT_EQ in a void helper returns
    // only from the helper, not from the test body.
    ASSERT_EQ(PostWindowMessage(nullptr, message, wParam, 0), S_OK);
}

// ---- Queues ----

TEST(MessageQueues, PeekSelectsByRangeAndRemovesOnlyWhenAsked) {
    OnNewThread([] {
        uint64_t before = 0;
        ASSERT_EQ(FileTimeNow(&before), S_OK);
        for (uint32_t message : {100u, 200u, 300u})
            PostToSelf(message);
        QueuedMessage got = {};
        // The range 150..250 picks 200 even though 100 was posted first, and the last argument 0
        // leaves it in the queue.
        ASSERT_TRUE(PeekQueuedMessage(&got, nullptr, 150, 250, 0));
        EXPECT_EQ(got.uMsg, 200u);
        EXPECT_EQ(got.hWnd, nullptr);
        EXPECT_GE(got.time, before);
        // The stamp must not precede the FileTimeNow reading taken before posting, and must lie
        // within 10000000 * 60 of its units after it.
        EXPECT_LT(got.time - before, 10000000u * 60);
        ASSERT_TRUE(PeekQueuedMessage(&got, nullptr, 150, 250, 1)); // still there
        EXPECT_EQ(got.uMsg, 200u);
        // The removing peek took 200, so the same range is empty now. The range 301..400 never
        // matched anything.
        EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 150, 250, 1));
        EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 301, 400, 1));
        // 0 and 0 accept every message, in posting order.
        ASSERT_TRUE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));
        EXPECT_EQ(got.uMsg, 100u);
        ASSERT_TRUE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));
        EXPECT_EQ(got.uMsg, 300u);
        EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));
    });
}

TEST(MessageQueues, GetTakesEachMessageOnceAndZeroForQuit) {
    OnNewThread([] {
        PostToSelf(401, 1);
        PostToSelf(402, 2);
        // The quit message is queued behind 401 and 402 and carries -3 as its wParam.
        ASSERT_EQ(PostQuitMessage(-3), S_OK);
        QueuedMessage got = {};
        // GetQueuedMessage returns 1 for an ordinary message and 0 when the message it takes is
        // the quit message.
        ASSERT_EQ(GetQueuedMessage(&got, nullptr, 0, 0), 1);
        EXPECT_EQ(got.uMsg, 401u);
        ASSERT_EQ(GetQueuedMessage(&got, nullptr, 0, 0), 1);
        EXPECT_EQ(got.wParam, 2u);
        ASSERT_EQ(GetQueuedMessage(&got, nullptr, 0, 0), 0);
        EXPECT_EQ(got.uMsg, kMessageQuit);
        // -3 goes through intptr_t, so it is sign-extended into WPARAM rather than zero-extended.
        EXPECT_EQ(got.wParam, static_cast<WPARAM>(static_cast<intptr_t>(-3)));
        // Taking the quit also removed it, so the queue is empty now.
        EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));

        // errno is cleared first, so the check proves that the null output both returned -1 and
        // set errno to E_INVALIDARG.
        errno = 0;
        EXPECT_EQ(GetQueuedMessage(nullptr, nullptr, 0, 0), -1);
        EXPECT_EQ(errno, static_cast<int>(E_INVALIDARG));
    });
}

TEST(MessageQueues, GetWaitsForAPostToTheThreadsWindow) {
    Recorder recorder;
    std::promise<HWND> made;
    std::future<HWND> windowMade = made.get_future();
    Event posted;
    uint64_t postedAt = 0;
    std::thread owner([&] {
        HWND window = recorder.MakeWindow();
        made.set_value(window);
        QueuedMessage got = {};
        // Blocks on the empty queue until the main thread posts to this thread's window.
        EXPECT_EQ(GetQueuedMessage(&got, nullptr, 0, 0), 1);
        // posted is set only after postedAt was written and the post returned, so waiting on it
        // orders that write before the reads below.
        EXPECT_EQ(SyncEventWait(posted, 5000), S_OK);
        EXPECT_EQ(got.hWnd, window);
        EXPECT_EQ(got.uMsg, 512u);
        EXPECT_EQ(got.wParam, 7u);
        EXPECT_EQ(got.lParam, -9);
        EXPECT_GE(got.time, postedAt);
        EXPECT_LT(got.time - postedAt, 10000000u * 60);
        // Taken, not dispatched: the procedure has not seen it.
        EXPECT_EQ(recorder.Count(512), 0u);
        DestroyMessageWindow(window);
    });
    HWND window = windowMade.get();
    // The pause lets the owner reach GetQueuedMessage first, so the post wakes a blocked wait
    // rather than landing in an idle queue.
    SleepMs(20);
    ASSERT_EQ(FileTimeNow(&postedAt), S_OK);
    EXPECT_EQ(PostWindowMessage(window, 512, 7, -9), S_OK);
    SyncEventSet(posted);
    owner.join();
}

TEST(MessageQueues, UninitialisedQueueRefusesEveryOperation) {
    iVQMessageQueue* queue = nullptr;
    // The created queue refuses every call with E_NOT_INITIALIZED until Init succeeds.
    ASSERT_EQ(CreateThreadMessageQueue(&queue), S_OK);
    QueuedMessage message = {nullptr, 1, 0, 0, 0};
    SyncEvent* wake = nullptr;
    int32_t result = 0;
    EXPECT_EQ(queue->GetMessage(0, 0, 1, FALSE, &message), E_NOT_INITIALIZED);
    EXPECT_EQ(queue->PostMessage(&message), E_NOT_INITIALIZED);
    EXPECT_EQ(queue->SendMessage(&message, 10, &result), E_NOT_INITIALIZED);
    EXPECT_EQ(queue->GetWakeEvent(&wake), E_NOT_INITIALIZED);
    ASSERT_EQ(queue->Init(), S_OK);
    EXPECT_EQ(queue->PostMessage(&message), S_OK);
    EXPECT_EQ(queue->GetWakeEvent(&wake), S_OK);
    // A post leaves the wake event signalled, so a 0 ms wait succeeds at once.
    EXPECT_EQ(SyncEventWait(wake, 0), S_OK);
    // A null output still takes the message off the queue, as the E_NOTFOUND below shows.
    EXPECT_EQ(queue->GetMessage(0, 0, 1, FALSE, nullptr), S_OK);
    EXPECT_EQ(SyncEventWait(wake, 0), E_TIMEOUT); // nothing left
    EXPECT_EQ(queue->GetMessage(0, 0, 1, FALSE, nullptr), E_NOTFOUND);
    // Release returning 0 shows the test held the only reference.
    EXPECT_EQ(queue->Release(), 0u);
}

TEST(MessageQueues, RegisteredMessageNumbersComeFromTheNamesCodePoints) {
    struct Case {
        const WCHAR* name;
        uint32_t expected;
    };
    const Case cases[] = {
        {L"abc", 0xC126},     // 97 + 98 + 99
        {L"", 0xC001},        // an empty sum counts as 1
        {L"\x4000", 0xC000},  // only the low 14 bits of the sum are kept
        {L"\x4001z", 0xC07B}, // 0x4001 + 0x7A
        {L"VynTimer", 0xC000 | ((86u + 121 + 110 + 84 + 105 + 109 + 101 + 114) & 0x3FFF)},
    };
    // The name goes in as a %ls argument, so it is hashed as given rather than read as a format.
    for (const Case& c : cases)
        EXPECT_EQ(RegisterWindowMessage(L"%ls", c.name), c.expected) << c.expected;
    // The format is expanded before summing: a%dc with 2 yields the same number as a2c.
    EXPECT_EQ(RegisterWindowMessage(L"a%dc", 2), RegisterWindowMessage(L"a2c"));
}

// ---- Sends ----

TEST(SentMessages, AnswerComesFromTheOwnerThread) {
    Recorder recorder;
    // The procedure answers its wParam, so each case picks its answer through the value it sends.
    recorder.answer = [](const QueuedMessage& m) { return static_cast<int32_t>(m.wParam); };
    LoopThread owner(recorder);
    struct Case {
        int32_t answer;
        int32_t plain; // SendWindowMessage folds positive answers to 0
    };
    // Case{5, 0}: the plain send folds 5 to 0, while the timeout form reports 5. Zero, -7 and
    // E_FAIL come back unchanged from both.
    for (const Case c : {Case{5, 0}, Case{0, 0}, Case{-7, -7}, Case{E_FAIL, E_FAIL}}) {
        // Going through intptr_t sign-extends -7 and E_FAIL into WPARAM, and the procedure's cast
        // back to int32_t restores them.
        const WPARAM wParam = static_cast<WPARAM>(static_cast<intptr_t>(c.answer));
        EXPECT_EQ(SendWindowMessage(owner.Window(), 600, wParam, 0), c.plain);
        // Starting at 1234 proves result is written, even when the answer is 0.
        int32_t result = 1234;
        EXPECT_EQ(SendWindowMessageTimeout(owner.Window(), 600, wParam, 0, 0, 5000, &result), S_OK);
        EXPECT_EQ(result, c.answer);
    }
    // Every call, plain or with a timeout, ran on the loop thread rather than on the sender's.
    for (const Recorder::Seen& seen : recorder.All())
        EXPECT_EQ(seen.thread, owner.Id());

    int32_t result = 0;
    // A flags value of 1 is refused with E_INVALIDARG; the other sends pass 0.
    EXPECT_EQ(SendWindowMessageTimeout(owner.Window(), 600, 0, 0, 1, 1000, &result), E_INVALIDARG);
    HWND gone = nullptr;
    // The window is made and destroyed on a thread that has already ended, so gone is a stale
    // handle.
    OnNewThread([&] {
        Recorder other;
        gone = other.MakeWindow();
        DestroyMessageWindow(gone);
    });
    EXPECT_EQ(SendWindowMessageTimeout(gone, 600, 0, 0, 0, 1000, &result), E_INVALIDARG);
    EXPECT_EQ(SendWindowMessage(gone, 600, 0, 0), E_INVALIDARG);
}

TEST(SentMessages, ToTheCallersOwnWindowCallsTheProcedureDirectly) {
    OnNewThread([] {
        Recorder recorder;
        HWND window = recorder.MakeWindow();
        int32_t result = 0;
        // Sent from the window's own thread, the procedure runs inline with no loop running, and
        // it answers its default of 610.
        EXPECT_EQ(SendWindowMessageTimeout(window, 610, 0, 0, 0, 1000, &result), S_OK);
        EXPECT_EQ(result, 610);
        EXPECT_EQ(recorder.Count(610), 1u);
        DestroyMessageWindow(window);
    });
}

TEST(SentMessages, TimeOutWhenTheOwnerNeverLooksAndAreWithdrawn) {
    Recorder recorder;
    std::promise<HWND> made;
    std::future<HWND> windowMade = made.get_future();
    Event release;
    std::thread owner([&] {
        HWND window = recorder.MakeWindow();
        made.set_value(window);
        EXPECT_EQ(SyncEventWait(release, 10000), S_OK); // not looking at its queue
        QueuedMessage got;
        // The withdrawn send left nothing behind for the owner to find once it finally looks.
        EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));
        DestroyMessageWindow(window);
    });
    HWND window = windowMade.get();
    const uint32_t start = GetMonotonicMs();
    int32_t result = 0;
    // The owner is blocked on release, so only the 300 ms limit can end this send.
    EXPECT_EQ(SendWindowMessageTimeout(window, 620, 0, 0, 0, 300, &result), E_TIMEOUT);
    const uint32_t elapsed = ElapsedSince(start);
    // 290 leaves room for clock rounding, and 3000 leaves room for a loaded machine.
    EXPECT_GE(elapsed, 290u);
    EXPECT_LT(elapsed, 3000u);
    SyncEventSet(release);
    owner.join();
    // The caller was told it failed, so the procedure never ran.
    EXPECT_EQ(recorder.Count(620), 0u);
}

// A send that is queued when its window goes is answered E_INVALIDARG, and the
// queue goes on with the sends and posts behind it, while the owner lives on.
TEST(SentMessages, ToAWindowDestroyedMeanwhileAreRefusedWithoutStallingTheQueue) {
    Recorder recorder;
    std::promise<std::pair<HWND, HWND>> made;
    auto windowsMade = made.get_future();
    Event secondStarted, bothAnswered;
    std::thread owner([&] {
        HWND doomed = recorder.MakeWindow();
        HWND live = recorder.MakeWindow();
        // doomed gets the first send and is destroyed before the owner reads its queue; live gets
        // the second send.
        made.set_value({doomed, live});
        // The wake event tells when the first send is queued.
        EXPECT_EQ(WaitForObjectsOrMessage(0, nullptr, FALSE, 10000), 0);
        DestroyMessageWindow(doomed);
        EXPECT_EQ(SyncEventWait(secondStarted, 10000), S_OK);
        SleepMs(50); // lets the second send reach the queue behind the first
        // This post lands behind both sends. Getting it back shows the refused send did not hold
        // up what followed it.
        PostToSelf(630);
        QueuedMessage got = {};
        EXPECT_EQ(GetQueuedMessage(&got, nullptr, 0, 0), 1);
        EXPECT_EQ(got.uMsg, 630u);
        EXPECT_EQ(SyncEventWait(bothAnswered, 10000), S_OK); // still alive meanwhile
        DestroyMessageWindow(live);
    });
    const auto windows = windowsMade.get();
    // 99 stays untouched because a refused send writes no answer.
    int32_t first = 99;
    std::thread firstSender([&] {
        EXPECT_EQ(SendWindowMessageTimeout(windows.first, 631, 0, 0, 0, 10000, &first),
                  E_INVALIDARG);
    });
    // The owner has seen the first send (or soon will) before the second one comes.
    SleepMs(50);
    int32_t second = 0;
    std::thread secondSender([&] {
        SyncEventSet(secondStarted);
        EXPECT_EQ(SendWindowMessageTimeout(windows.second, 632, 0, 0, 0, 10000, &second), S_OK);
    });
    firstSender.join();
    secondSender.join();
    SyncEventSet(bothAnswered);
    owner.join();
    EXPECT_EQ(first, 99);
    EXPECT_EQ(second, 632);
    EXPECT_EQ(recorder.Count(631), 0u);
}

// Same message number, same window, same moment: each sender gets its own answer.
TEST(SentMessages, ConcurrentSendersEachGetTheirOwnAnswer) {
    Recorder recorder;
    recorder.answer = [](const QueuedMessage& m) { return static_cast<int32_t>(m.wParam * 3); };
    LoopThread owner(recorder);
    constexpr int kSenders = 4;
    constexpr int kSends = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kSends; ++i) {
                // s*1000+i is unique across senders because i stays below 1000, so a swapped
                // answer shows up as a mismatch. For example, sender 2, send 5 sends 2005 and
                // expects 6015.
                const WPARAM value = static_cast<WPARAM>(s * 1000 + i);
                int32_t result = 0;
                if (SendWindowMessageTimeout(owner.Window(), 640, value, 0, 0, 10000, &result) !=
                        S_OK ||
                    result != static_cast<int32_t>(value * 3))
                    wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each of the 4 x 150 = 600 sends reached the procedure exactly once.
    EXPECT_EQ(recorder.Count(640), static_cast<size_t>(kSenders * kSends));
}

// Senders that give up while their message is queued, taken or answered: every
// answer that comes back is the right one, and no record is lost or freed twice.
TEST(SentMessages, GivingUpRacesWithTheAnswer) {
    Recorder recorder;
    std::atomic<int> calls{0};
    recorder.answer = [&](const QueuedMessage& m) {
        calls.fetch_add(1);
        // Every third value sleeps 2 ms inside the procedure, which widens the gap in which a
        // sender gives up while its answer is being made.
        if (m.wParam % 3 == 0)
            SleepMs(2);
        return static_cast<int32_t>(m.wParam + 1);
    };
    LoopThread owner(recorder);
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < 100; ++i) {
                const WPARAM value = static_cast<WPARAM>(s * 1000 + i);
                int32_t result = 0;
                // i % 2 alternates the timeout between 0 and 1, both short enough to race the
                // owner's answer.
                const HRESULT hr =
                    SendWindowMessageTimeout(owner.Window(), 650, value, 0, 0, i % 2, &result);
                // An answer must be value + 1; any result code other than S_OK or E_TIMEOUT counts
                // as wrong too.
                if (hr == S_OK) {
                    answered.fetch_add(1);
                    if (result != static_cast<int32_t>(value + 1))
                        wrong.fetch_add(1);
                } else if (hr != E_TIMEOUT) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each answered send ran its procedure; a withdrawn one never did.
    EXPECT_GE(calls.load(), answered.load());
    // Calls are bounded by the 3 x 100 = 300 sends made.
    EXPECT_LE(calls.load(), 300);
}

// ---- Windows ----

TEST(MessageWindows, RegistrationUserDataAndProcedure) {
    OnNewThread([] {
        Recorder recorder;
        HWND window = recorder.MakeWindow();
        EXPECT_TRUE(IsWindowRegistered(window));
        uintptr_t data = 0;
        EXPECT_EQ(GetWindowUserData(window, &data), S_OK);
        EXPECT_EQ(data, reinterpret_cast<uintptr_t>(&recorder));
        MessageWindowProc procedure = nullptr;
        EXPECT_EQ(GetWindowProcedure(window, &procedure), S_OK);
        // The procedure stored at creation is exactly Recorder::Procedure.
        EXPECT_EQ(procedure, &Recorder::Procedure);

        // Delivery folds positive results to 0 and passes failures on.
        recorder.answer = [](const QueuedMessage& m) { return static_cast<int32_t>(m.lParam); };
        QueuedMessage message = {window, 700, 0, 12, 0};
        // lParam 12 is answered as 12 and folded to S_OK; E_DENIED comes back as it is.
        EXPECT_EQ(DeliverWindowMessage(&message), S_OK);
        message.lParam = E_DENIED;
        EXPECT_EQ(DeliverWindowMessage(&message), E_DENIED);

        iVQMessageQueue* own = nullptr;
        iVQMessageQueue* windows = nullptr;
        ASSERT_EQ(GetThreadMessageQueue(&own), S_OK);
        ASSERT_EQ(GetWindowThreadQueue(window, &windows), S_OK);
        // The window's queue is the same object as its owner thread's queue; both references are
        // released again.
        EXPECT_EQ(own, windows);
        own->Release();
        windows->Release();

        // The broadcast handle is refused and queues nothing.
        EXPECT_EQ(PostWindowMessage(reinterpret_cast<HWND>(0xFFFF), 701, 0, 0), E_INVALIDARG);
        QueuedMessage got;
        EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));

        DestroyMessageWindow(window);
        DestroyMessageWindow(window); // unknown now: nothing happens
        EXPECT_FALSE(IsWindowRegistered(window));
        EXPECT_EQ(GetWindowUserData(window, &data), E_INVALIDARG);
        EXPECT_EQ(SetWindowUserData(window, 1), E_INVALIDARG);
        EXPECT_EQ(GetWindowProcedure(window, &procedure), E_INVALIDARG);
        message.hWnd = window;
        EXPECT_EQ(DeliverWindowMessage(&message), E_INVALIDARG);
        EXPECT_EQ(PostWindowMessage(window, 702, 0, 0), E_INVALIDARG);
        EXPECT_EQ(GetWindowThreadQueue(window, &windows), E_INVALIDARG);
        // Filtering on the dead window finds nothing, and the refused post of 702 never reached
        // the procedure.
        EXPECT_FALSE(PeekQueuedMessage(&got, window, 0, 0, 1));
        EXPECT_EQ(recorder.Count(702), 0u);
    });
}

TEST(MessageWindows, DispatchKindNames) {
    EXPECT_STREQ(DispatchKindName(eDispatchUnknown), "eDispatchUnknown");
    EXPECT_STREQ(DispatchKindName(eDispatchQt), "eDispatchQt");
    EXPECT_STREQ(DispatchKindName(eDispatchML), "eDispatchML");
    // A value outside the named kinds is shown as eight hex digits followed by a marker.
    EXPECT_STREQ(DispatchKindName(5), "0x00000005 [!!!]");
}

// A thread that ends takes its queue along: a later thread that gets the same
// thread id (glibc reuses them at once) does not inherit its messages.
TEST(MessageWindows, LaterThreadsDoNotInheritAnEndedThreadsMessages) {
    // Twenty rounds give a reused thread id many chances to match. Each round leaves a quit
    // message on an ended thread and checks that the next thread's queue is empty.
    for (int i = 0; i < 20; ++i) {
        OnNewThread([] { EXPECT_EQ(PostQuitMessage(1), S_OK); });
        OnNewThread([] {
            QueuedMessage got;
            EXPECT_FALSE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));
        });
    }
}

// ---- Delivery through a Qt event loop (a stand-in for the GUI layer) ----

struct FakeQt {
    // The callbacks in kFakeQt have no captures, so they reach these counters and recorded posts
    // through g_fakeQt.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> hasEventDispatcher{false};
    std::mutex lock;
    std::vector<QueuedMessage> posted;
};
// Set in SetUp and cleared in TearDown; only valid while a QtDelivery test runs.
FakeQt* g_fakeQt = nullptr;

// In order, the callbacks make the object for a thread's windows (an int here), destroy it, report
// whether the thread has an event dispatcher, and record a post instead of queueing it.
const QtMessageDelivery kFakeQt = {
    []() -> void* {
        g_fakeQt->created.fetch_add(1);
        return new int(0);
    },
    [](void* object) {
        g_fakeQt->destroyed.fetch_add(1);
        delete static_cast<int*>(object);
    },
    [](void*) -> BOOL { return g_fakeQt->hasEventDispatcher.load() ? TRUE : FALSE; },
    [](void*, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) -> BOOL {
        std::lock_guard<std::mutex> hold(g_fakeQt->lock);
        g_fakeQt->posted.push_back({window, message, wParam, lParam, 0});
        return TRUE;
    },
};

class QtDelivery : public ::testing::Test {
protected:
    // g_fakeQt is set before the callbacks are installed, so none of them runs with a null
    // pointer.
    void SetUp() override {
        g_fakeQt = &m_fake;
        SetQtMessageDelivery(&kFakeQt);
    }
    void TearDown() override {
        // The callbacks are removed before g_fakeQt is cleared, the reverse of SetUp.
        SetQtMessageDelivery(nullptr);
        g_fakeQt = nullptr;
    }
    size_t PostedToQt() {
        std::lock_guard<std::mutex> hold(m_fake.lock);
        return m_fake.posted.size();
    }

    FakeQt m_fake;
};

TEST_F(QtDelivery, KindAndEventDispatcherChooseTheWay) {
    enum class Kind { Unset, Qt, ML };
    struct Case {
        Kind kind;
        bool hasEventDispatcher;
        bool throughQt;
    };
    // Unset follows hasEventDispatcher. Qt sends posts through Qt even without a dispatcher, and
    // ML keeps them in the queue even with one.
    const Case cases[] = {
        {Kind::Unset, true, true},
        {Kind::Unset, false, false},
        {Kind::Qt, false, true},
        {Kind::ML, true, false},
    };
    for (const Case& c : cases) {
        m_fake.hasEventDispatcher = c.hasEventDispatcher;
        const size_t before = PostedToQt();
        OnNewThread([&] {
            if (c.kind != Kind::Unset) {
                // TRUE selects Qt and FALSE selects ML, set on the new thread before its window is
                // made.
                EXPECT_EQ(SetThreadDispatchKind(c.kind == Kind::Qt), S_OK);
            }
            Recorder recorder;
            HWND window = recorder.MakeWindow();
            EXPECT_EQ(PostWindowMessage(window, 800, 1, 2), S_OK);
            QueuedMessage got;
            // A post routed through Qt never reaches the thread's own queue, so the peek finds
            // nothing.
            EXPECT_EQ(PeekQueuedMessage(&got, nullptr, 0, 0, 1), c.throughQt ? FALSE : TRUE);
            DestroyMessageWindow(window);
        });
        // before lets each case count only its own posts, because m_fake.posted grows across
        // cases.
        EXPECT_EQ(PostedToQt() - before, c.throughQt ? 1u : 0u)
            << static_cast<int>(c.kind) << c.hasEventDispatcher;
    }
    // The Qt case was the last to go through Qt, so the back entry carries its 800, 1 and 2.
    std::lock_guard<std::mutex> hold(m_fake.lock);
    ASSERT_FALSE(m_fake.posted.empty());
    EXPECT_EQ(m_fake.posted.back().uMsg, 800u);
    EXPECT_EQ(m_fake.posted.back().wParam, 1u);
    EXPECT_EQ(m_fake.posted.back().lParam, 2);
}

TEST_F(QtDelivery, ObjectLivesWhileTheThreadHasWindows) {
    m_fake.hasEventDispatcher = true;
    OnNewThread([&] {
        Recorder recorder;
        HWND first = recorder.MakeWindow();
        HWND second = recorder.MakeWindow();
        // Two windows on one thread share a single object.
        EXPECT_EQ(m_fake.created.load(), 1);
        // A thread message of a Qt thread goes the same way (and is dropped there).
        EXPECT_EQ(PostWindowMessage(nullptr, 810, 0, 0), S_OK);
        EXPECT_EQ(PostedToQt(), 1u);
        DestroyMessageWindow(first);
        // The object stays while second lives and goes with the thread's last window. A later
        // window then makes a new one, bringing the count to 2.
        EXPECT_EQ(m_fake.destroyed.load(), 0);
        DestroyMessageWindow(second);
        EXPECT_EQ(m_fake.destroyed.load(), 1);
        HWND third = recorder.MakeWindow();
        EXPECT_EQ(m_fake.created.load(), 2);
        DestroyMessageWindow(third);
        EXPECT_EQ(m_fake.destroyed.load(), 2);
    });
    std::lock_guard<std::mutex> hold(m_fake.lock);
    // The recorded thread message has a null window.
    EXPECT_EQ(m_fake.posted[0].hWnd, nullptr);
}

// ---- Window timers ----

// Threads of this process, from /proc.
int ThreadCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // Returns -1 when /proc cannot be read, which no real count equals, so AwaitThreadCount then
    // times out.
    if (!tasks)
        return -1;
    // Skips . and .. (and any other dot name); each remaining entry is one thread.
    while (struct dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// Polls every 5 ms for up to 3000 ms until the count matches exactly.
bool AwaitThreadCount(int count) {
    const uint32_t start = GetMonotonicMs();
    while (ThreadCount() != count) {
        if (ElapsedSince(start) > 3000)
            return false;
        SleepMs(5);
    }
    return true;
}

TEST(WindowTimers, TickWithTheirIdUntilKilled) {
    Recorder recorder;
    LoopThread owner(recorder);
    const uint32_t start = GetMonotonicMs();
    // Timer id 7 with a 50 ms period and no routine, so its ticks arrive as kMessageTimer messages
    // to the window.
    ASSERT_EQ(SetWindowTimer(owner.Window(), 7, 50, nullptr), S_OK);
    ASSERT_TRUE(recorder.AwaitCount(kMessageTimer, 4, 5000));
    // Four ticks 50 ms apart span at least three periods, which is 150 ms.
    EXPECT_GE(ElapsedSince(start), 150u); // not faster than the period
    ASSERT_EQ(KillWindowTimer(owner.Window(), 7), S_OK);
    EXPECT_EQ(KillWindowTimer(owner.Window(), 7), S_OK); // none left
    // A tick posted just before the kill may still be delivered; none after.
    SleepMs(60);
    // Counted after the grace period, the tally must not grow over the next 200 ms.
    const size_t ticks = recorder.Count(kMessageTimer);
    SleepMs(200);
    EXPECT_EQ(recorder.Count(kMessageTimer), ticks);
    for (const Recorder::Seen& seen : recorder.All()) {
        // Each tick carries the timer id in wParam and 0 in lParam, and all of them ran on the
        // loop thread.
        EXPECT_EQ(seen.message.wParam, 7u);
        EXPECT_EQ(seen.message.lParam, 0);
        EXPECT_EQ(seen.thread, owner.Id());
    }
}

TEST(WindowTimers, SettingAgainRestartsWithTheNewPeriod) {
    Recorder recorder;
    LoopThread owner(recorder);
    // A 60 s period would give no tick within the test, so every tick below comes from the resets.
    ASSERT_EQ(SetWindowTimer(owner.Window(), 1, 60000, nullptr), S_OK);
    // Restarted over and over: every run gets its own stop signal, so none of
    // them ends at its first wait.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(SetWindowTimer(owner.Window(), 1, 20, nullptr), S_OK);
    // Three ticks within 5 s are only possible at the new 20 ms period.
    ASSERT_TRUE(recorder.AwaitCount(kMessageTimer, 3, 5000));
    ASSERT_EQ(KillWindowTimer(owner.Window(), 1), S_OK);
    // At most one tick posted before the kill may still arrive after it, hence the ticks + 1 bound
    // below.
    const size_t ticks = recorder.Count(kMessageTimer);
    SleepMs(100);
    // One timer only: no second thread kept ticking.
    EXPECT_LE(recorder.Count(kMessageTimer), ticks + 1);
}

TEST(WindowTimers, RefuseRoutinesAndUnknownWindows) {
    Recorder recorder;
    LoopThread owner(recorder);
    const WindowTimerRoutine routine = [](HWND, uint32_t, uintptr_t, uint32_t) {};
    // A timer with a routine is refused with E_NOTIMPL; only nullptr, which posts messages, is
    // accepted.
    EXPECT_EQ(SetWindowTimer(owner.Window(), 1, 10, routine), E_NOTIMPL);
    HWND gone = nullptr;
    OnNewThread([&] {
        // The window is destroyed before its thread ends, leaving a stale handle.
        gone = recorder.MakeWindow();
        DestroyMessageWindow(gone);
    });
    EXPECT_EQ(SetWindowTimer(gone, 1, 10, nullptr), E_INVALIDARG);
    EXPECT_EQ(KillWindowTimer(gone, 1), E_INVALIDARG);
}

// The timers of a destroyed window stop before the window's memory can be used
// again: a new window made at once (usually at the same address) gets no stray
// ticks, and no timer thread survives.
TEST(WindowTimers, StopBeforeTheirWindowGoes) {
    OnNewThread([] {
        // baseline is taken before any timer exists, so each timer's thread shows up as one more.
        const int baseline = ThreadCount();
        Recorder first;
        HWND window = first.MakeWindow();
        for (uint32_t id = 1; id <= 3; ++id)
            ASSERT_EQ(SetWindowTimer(window, id, 5, nullptr), S_OK);
        // Three timers add three threads.
        EXPECT_EQ(ThreadCount(), baseline + 3);
        // 30 ms lets several 5 ms ticks come due for the window before it goes.
        SleepMs(30);
        DestroyMessageWindow(window);

        Recorder second;
        HWND next = second.MakeWindow();
        iVQMessageLoop* loop = nullptr;
        ASSERT_EQ(CreateMessageLoop(&loop), S_OK);
        // A 150 ms run with no quit ends by timeout, returning 1, after dispatching whatever
        // reaches the queue. The new window must have got no ticks.
        EXPECT_EQ(loop->Run(150, nullptr, nullptr), 1);
        loop->Release();
        EXPECT_EQ(second.Count(kMessageTimer), 0u);
        DestroyMessageWindow(next);
        // The timer threads are gone within AwaitThreadCount's 3000 ms.
        EXPECT_TRUE(AwaitThreadCount(baseline));
    });
}

// ---- Message loops ----

TEST(MessageLoops, RunEndsOnTimeOutQuitOrHandle) {
    OnNewThread([] {
        iVQMessageLoop* loop = nullptr;
        ASSERT_EQ(CreateMessageLoop(&loop), S_OK);
        uint32_t reason = 99, code = 99;

        uint32_t start = GetMonotonicMs();
        // A 0 ms run ends at once, returning 1 with reason kLoopEndTimeOut and code 0.
        EXPECT_EQ(loop->Run(0, &reason, &code), 1);
        EXPECT_EQ(reason, kLoopEndTimeOut);
        EXPECT_EQ(code, 0u);
        EXPECT_LT(ElapsedSince(start), 500u);

        // The quit is queued before the run starts, so even an infinite run ends by it, with
        // S_STOPPING and code 7.
        EXPECT_EQ(loop->PostQuit(7), S_OK);
        EXPECT_EQ(loop->Run(kWaitInfinite, &reason, &code), S_STOPPING);
        EXPECT_EQ(reason, kLoopEndQuit);
        EXPECT_EQ(code, 7u);
        reason = 99;
        // GetRunResult reports the last run's code and reason.
        EXPECT_EQ(loop->GetRunResult(&reason), 7u);
        EXPECT_EQ(reason, kLoopEndQuit);

        Event stop;
        std::thread setter([&] {
            SleepMs(50);
            SyncEventSet(stop);
        });
        // RunUntilHandle ends when stop is set, with reason kLoopEndHandle and the code
        // S_STOPPING.
        EXPECT_EQ(loop->RunUntilHandle(stop, &reason, &code), S_STOPPING);
        setter.join();
        EXPECT_EQ(reason, kLoopEndHandle);
        EXPECT_EQ(code, static_cast<uint32_t>(S_STOPPING));
        // The handle is no longer listed: a run without it is not ended by it.
        EXPECT_EQ(loop->Run(50, &reason, &code), 1);
        EXPECT_EQ(reason, kLoopEndTimeOut);
        loop->Release();
    });
}

TEST(MessageLoops, TimeOutHoldsWhileMessagesKeepArriving) {
    Recorder recorder;
    std::promise<HWND> made;
    std::future<HWND> windowMade = made.get_future();
    std::atomic<bool> done{false};
    std::thread owner([&] {
        HWND window = recorder.MakeWindow();
        made.set_value(window);
        iVQMessageLoop* loop = nullptr;
        ASSERT_EQ(CreateMessageLoop(&loop), S_OK);
        uint32_t reason = 99;
        const uint32_t start = GetMonotonicMs();
        // Messages keep arriving, yet the run still ends about 300 ms after it began.
        EXPECT_EQ(loop->Run(300, &reason, nullptr), 1);
        const uint32_t elapsed = ElapsedSince(start);
        EXPECT_EQ(reason, kLoopEndTimeOut);
        EXPECT_GE(elapsed, 290u);
        EXPECT_LT(elapsed, 3000u);
        done = true;
        loop->Release();
        DestroyMessageWindow(window);
    });
    HWND window = windowMade.get();
    // Posts as fast as it can until the run ends; results are ignored, since only the flood
    // matters.
    while (!done)
        (void)PostWindowMessage(window, 900, 0, 0);
    owner.join();
    EXPECT_GT(recorder.Count(900), 0u);
}

TEST(MessageLoops, HandlersTakeTheirMessagesBeforeTheWindow) {
    OnNewThread([] {
        Recorder recorder;
        HWND window = recorder.MakeWindow();
        iVQMessageLoop* loop = nullptr;
        ASSERT_EQ(CreateMessageLoop(&loop), S_OK);
        std::vector<QueuedMessage> handled;
        // Registers a handler for 910 whose context is the handled vector.
        ASSERT_EQ(loop->AddMessageHandler(
                      910,
                      [](const QueuedMessage* message, void* context, MessageLoopHandlerEntry*) {
                          static_cast<std::vector<QueuedMessage>*>(context)->push_back(*message);
                      },
                      &handled),
                  S_OK);
        EXPECT_EQ(PostWindowMessage(window, 910, 1, 0), S_OK);
        EXPECT_EQ(PostWindowMessage(window, 911, 2, 0), S_OK);
        // A 0 ms run drains the queue: 910 goes only to the handler, and 911 goes to the window
        // procedure.
        EXPECT_EQ(loop->Run(0, nullptr, nullptr), 1);
        ASSERT_EQ(handled.size(), 1u);
        // The handler gets the message with its window still set.
        EXPECT_EQ(handled[0].hWnd, window);
        EXPECT_EQ(recorder.Count(910), 0u);
        EXPECT_EQ(recorder.Count(911), 1u);

        // Once the handler is removed, 910 reaches the procedure, and the quit behind it ends Pump
        // with code 0.
        EXPECT_EQ(loop->RemoveMessageHandler(910), S_OK);
        EXPECT_EQ(PostWindowMessage(window, 910, 3, 0), S_OK);
        EXPECT_EQ(PostQuitMessage(0), S_OK);
        uint32_t code = 99;
        EXPECT_EQ(loop->Pump(&code), S_OK);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(recorder.Count(910), 1u);
        loop->Release();
        DestroyMessageWindow(window);
    });
}

TEST(MessageLoops, HandleCallbacksGoOnOrEndTheRun) {
    OnNewThread([] {
        iVQMessageLoop* loop = nullptr;
        ASSERT_EQ(CreateMessageLoop(&loop), S_OK);
        // Both events are made with manualReset false.
        Event keepGoing(false), finish(false);
        int calls = 0;
        const MessageLoopHandleCallback count = [](SyncEvent*, void* context,
                                                   MessageLoopHandleEntry*) -> HRESULT {
            ++*static_cast<int*>(context);
            // Returning 0 lets the run go on, while end's 42 stops it.
            return 0;
        };
        const MessageLoopHandleCallback end = [](SyncEvent*, void*,
                                                 MessageLoopHandleEntry*) -> HRESULT { return 42; };
        ASSERT_EQ(loop->AddHandle(keepGoing, count, &calls), S_OK);
        ASSERT_EQ(loop->AddHandle(finish, end, nullptr), S_OK);
        std::thread setter([&] {
            for (int i = 0; i < 3; ++i) {
                SyncEventSet(keepGoing);
                SleepMs(20);
            }
            SyncEventSet(finish);
        });
        uint32_t reason = 99, code = 99;
        // finish ends the run with S_STOPPING, reason kLoopEndHandle and code 42. The three
        // keepGoing sets, 20 ms apart, each ran count once.
        EXPECT_EQ(loop->Run(10000, &reason, &code), S_STOPPING);
        setter.join();
        EXPECT_EQ(reason, kLoopEndHandle);
        EXPECT_EQ(code, 42u);
        EXPECT_EQ(calls, 3);
        loop->Release();
    });
}

TEST(MessageLoops, EachThreadHasItsOwnCurrentLoop) {
    OnNewThread([] {
        iVQMessageLoop* got = nullptr;
        EnsureCurrentMessageLoop(nullptr); // the key exists from here on
        // Releasing with FALSE while nothing is current leaves nothing current.
        ReleaseCurrentMessageLoop(FALSE);
        EXPECT_EQ(GetCurrentMessageLoop(&got), E_NOT_INITIALIZED);

        iVQMessageLoop* mine = nullptr;
        ASSERT_EQ(CreateMessageLoop(&mine), S_OK);
        ASSERT_EQ(EnsureCurrentMessageLoop(mine), S_OK);
        iVQMessageLoop* other = nullptr;
        ASSERT_EQ(CreateMessageLoop(&other), S_OK);
        ASSERT_EQ(EnsureCurrentMessageLoop(other), S_OK); // keeps mine
        ASSERT_EQ(GetCurrentMessageLoop(&got), S_OK);
        EXPECT_EQ(got, mine);
        got->Release();
        EXPECT_EQ(other->Release(), 0u); // no reference was added to it

        // A nested new thread sees no current loop, even while this thread has one.
        OnNewThread([] {
            iVQMessageLoop* none = nullptr;
            EXPECT_EQ(GetCurrentMessageLoop(&none), E_NOT_INITIALIZED);
        });
        // This drops the reference EnsureCurrentMessageLoop took on mine, so mine's own Release
        // below brings its count to 0.
        ReleaseCurrentMessageLoop(FALSE);
        EXPECT_EQ(GetCurrentMessageLoop(&got), E_NOT_INITIALIZED);
        EXPECT_EQ(mine->Release(), 0u);
    });
}

TEST(MessageLoops, CreationRefusesBadArguments) {
    EXPECT_EQ(CreateMessageLoop(nullptr), E_INVALIDARG);
    // out starts non-null to show that a refused interface writes nullptr.
    void* out = reinterpret_cast<void*>(1);
    // Asking the loop class for the queue interface fails with E_NOINTERFACE.
    EXPECT_EQ(CVQInternalComRootTpl<CVQMessageLoop>::CreateInstance(IID_iVQMessageQueue, &out),
              E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CVQInternalComRootTpl<CVQMessageLoop>::CreateInstance(IID_IUnknown, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
}

// ---- Waits that include the queue ----

TEST(WaitOrMessage, MessageCountsAsTheElementAfterTheEvents) {
    OnNewThread([] {
        Event first, second;
        SyncEvent* events[] = {first, second};
        // With no event set and an empty queue, a 0 ms wait returns kWaitTimeout.
        EXPECT_EQ(WaitForObjectsOrMessage(2, events, FALSE, 0), kWaitTimeout);
        PostToSelf(920);
        // With two events, index 2 stands for the queue, just as index 0 did with no events.
        EXPECT_EQ(WaitForObjectsOrMessage(2, events, FALSE, 1000), 2);
        QueuedMessage got;
        // The message is removed, so only the set event can end the next wait.
        ASSERT_TRUE(PeekQueuedMessage(&got, nullptr, 0, 0, 1));
        SyncEventSet(second);
        EXPECT_EQ(WaitForObjectsOrMessage(2, events, FALSE, 1000), 1);
        // Event defaults to manual reset, so second has to be reset by hand before the next wait.
        SyncEventReset(second);

        // A post from another thread wakes a blocked wait.
        Recorder recorder;
        HWND window = recorder.MakeWindow();
        std::thread poster([&] {
            SleepMs(30);
            EXPECT_EQ(PostWindowMessage(window, 921, 0, 0), S_OK);
        });
        EXPECT_EQ(WaitForObjectsOrMessage(2, events, FALSE, 10000), 2);
        poster.join();
        DestroyMessageWindow(window);
        errno = 0;
        // A count of 1 with a null array fails with kWaitFailed and sets errno to E_INVALIDARG.
        EXPECT_EQ(WaitForObjectsOrMessage(1, nullptr, FALSE, 0), kWaitFailed);
        EXPECT_EQ(errno, static_cast<int>(E_INVALIDARG));
    });
}

// ---- Technical windows ----

struct TechProbe {
    // Shared between a TechWindow and its test. entered is set when the procedure takes message
    // 1000, and neverSet is never set, so a wait on it lasts until the thread is stopped by force.
    std::atomic<int> destroyed{0};
    std::atomic<int> exits{0};
    Event entered;
    Event neverSet;
};

// Overrides Init to inject a result, Exit to count calls, and WindowProc to record messages and
// answer 1001.
class TechWindow : public CVQThreadTechWndTpl<TechWindow> {
public:
    TechWindow(Recorder& recorder, TechProbe& probe, HRESULT initResult = S_OK)
        : m_recorder(recorder), m_probe(probe), m_initResult(initResult) {}
    ~TechWindow() override { m_probe.destroyed.fetch_add(1); }

protected:
    HRESULT Init() override {
        // The base Init runs first and its failure wins; otherwise the injected result is
        // returned, e.g. E_DENIED in the failing-start test.
        const HRESULT hr = CVQThreadTechWndCore::Init();
        return FAILED(hr) ? hr : m_initResult;
    }
    void Exit() override {
        // Counts first, then runs the base Exit.
        m_probe.exits.fetch_add(1);
        CVQThreadTechWndCore::Exit();
    }
    HRESULT WindowProc(MessageWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                       int32_t* result) override {
        // Copies first: after a forced stop the object may go at any time.
        Recorder& recorder = m_recorder;
        TechProbe& probe = m_probe;
        if (message == 1000) {
            SyncEventSet(probe.entered);
            SyncEventWait(probe.neverSet, kWaitInfinite); // overstays every stop
        }
        recorder.OnMessage({window, message, wParam, lParam, 0});
        // Only 1001 writes *result; for other sends the sender sees 0.
        if (message == 1001)
            *result = static_cast<int32_t>(wParam);
        return S_OK;
    }

private:
    Recorder& m_recorder;
    TechProbe& m_probe;
    HRESULT m_initResult;
};

TEST(TechWindows, ServeTheirWindowUntilStopped) {
    Recorder recorder;
    TechProbe probe;
    {
        TechWindow tech(recorder, probe);
        // The window lives on a thread of its own, served until Stop.
        ASSERT_EQ(tech.Start(FALSE), S_OK);
        HWND window = tech.Window();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(IsWindowRegistered(window));

        EXPECT_EQ(PostWindowMessage(window, 990, 1, 2), S_OK);
        // The loop waits on its stop event; a send still wakes it.
        int32_t result = 0;
        EXPECT_EQ(SendWindowMessageTimeout(window, 1001, 77, 0, 0, 5000, &result), S_OK);
        EXPECT_EQ(result, 77);
        EXPECT_EQ(SendWindowMessageTimeout(window, 1002, 0, 0, 0, 5000, &result), S_OK);
        EXPECT_EQ(result, 0); // nothing answered
        ASSERT_TRUE(recorder.AwaitCount(990, 1, 5000));
        const std::vector<Recorder::Seen> seen = recorder.All();
        // Every message ran on the technical thread, never on the test's.
        for (const Recorder::Seen& s : seen)
            EXPECT_NE(s.thread, std::this_thread::get_id());

        uint32_t start = GetMonotonicMs();
        // A normal stop ends well within its 5000 ms limit, unregisters the window and runs Exit
        // once.
        tech.Stop(5000, FALSE);
        EXPECT_LT(ElapsedSince(start), 3000u);
        EXPECT_FALSE(IsWindowRegistered(window));
        EXPECT_EQ(probe.exits.load(), 1);
        start = GetMonotonicMs();
        tech.Stop(5000, FALSE); // already ended: at once
        EXPECT_LT(ElapsedSince(start), 1000u);

        // And again, with a fresh stop.
        ASSERT_EQ(tech.Start(FALSE), S_OK);
        // Starting again after Stop makes a new window, served the same way; Exit then counts 2.
        EXPECT_EQ(SendWindowMessageTimeout(tech.Window(), 1001, 5, 0, 0, 5000, &result), S_OK);
        EXPECT_EQ(result, 5);
        tech.Stop(5000, FALSE);
        EXPECT_EQ(probe.exits.load(), 2);
    }
    // One object, destroyed once at the end of its scope.
    EXPECT_EQ(probe.destroyed.load(), 1);
}

TEST(TechWindows, StartReturnsInitsFailureAndCleansUp) {
    Recorder recorder;
    TechProbe probe;
    TechWindow tech(recorder, probe, E_DENIED);
    // Init's failure becomes Start's result; Exit still runs and no window remains.
    EXPECT_EQ(tech.Start(FALSE), E_DENIED);
    EXPECT_EQ(probe.exits.load(), 1);
    EXPECT_EQ(tech.Window(), nullptr);
}

TEST(TechWindows, QuitMessageEndsADetachedThreadWhichDeletesItself) {
    Recorder recorder;
    TechProbe probe;
    TechWindow* tech = new TechWindow(recorder, probe);
    ASSERT_EQ(tech->Start(FALSE), S_OK);
    HWND window = tech->Window();
    // After Detach the thread owns tech. The quit message ends that thread, which deletes the
    // object, so the test never touches tech again.
    EXPECT_EQ(tech->Detach(), S_OK);
    EXPECT_EQ(PostWindowMessage(window, kMessageQuit, 0, 0), S_OK);
    const uint32_t start = GetMonotonicMs();
    // Polls for up to 5 s for the destructor's count.
    while (probe.destroyed.load() == 0 && ElapsedSince(start) < 5000)
        SleepMs(5);
    EXPECT_EQ(probe.destroyed.load(), 1);
    EXPECT_FALSE(IsWindowRegistered(window));
}

TEST(TechWindows, ForcedStopCancelsAWindowProcedureThatOverstays) {
    Recorder recorder;
    TechProbe probe;
    TechWindow* tech = new TechWindow(recorder, probe);
    ASSERT_EQ(tech->Start(FALSE), S_OK);
    HWND window = tech->Window();
    // Message 1000 makes the procedure block for good.
    EXPECT_EQ(PostWindowMessage(window, 1000, 0, 0), S_OK);
    ASSERT_EQ(SyncEventWait(probe.entered, 5000), S_OK);
    const uint32_t start = GetMonotonicMs();
    // A forced stop after 200 ms, so the elapsed time is at least that wait.
    tech->Stop(200, TRUE);
    const uint32_t elapsed = ElapsedSince(start);
    EXPECT_GE(elapsed, 190u);
    EXPECT_LT(elapsed, 5000u);
    // Cancelled inside the procedure, the thread still ran Exit.
    EXPECT_EQ(probe.exits.load(), 1);
    EXPECT_FALSE(IsWindowRegistered(window));
    // The object was not detached, so the test deletes it.
    delete tech;
}

} // namespace
