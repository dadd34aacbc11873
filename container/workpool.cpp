// The engine's pool of worker threads.
#include "container/internal/workpool.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <new>

namespace {

// A thread about to sleep first watches for this long for work or for the
// end of what it waits for: a wake-up costs more than that, and the runs of
// a stream follow each other closely.
constexpr auto kWatch = std::chrono::microseconds(40);

template <typename Ready> bool WatchFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            __builtin_ia32_pause();
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

uint32_t ProcessorsOfProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<uint32_t>(count);
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

} // namespace

// The pool lives as long as the process: its workers wait on it until the
// process ends, so no stream released late in the exit runs into a pool
// already torn down.
KfsWorkPool& KfsWorkPool::Get() {
    static KfsWorkPool* pool = new KfsWorkPool;
    return *pool;
}

uint32_t KfsWorkPool::Workers() const {
    // A child made by fork has none of its parent's workers (and must not
    // touch a lock one of them may have held): its tasks run in line.
    return getpid() == owner_ ? static_cast<uint32_t>(threads_.size()) : 0;
}

KfsWorkPool::KfsWorkPool() : processors_(ProcessorsOfProcess()), owner_(getpid()) {
    // One worker fewer than processors: the thread that waits for a group
    // runs its tasks too. One processor gains nothing from a worker.
    if (processors_ < 2)
        return;
    try {
        threads_.reserve(processors_ - 1);
        for (uint32_t i = 0; i + 1 < processors_; ++i)
            threads_.emplace_back([this] { Serve(); });
    } catch (...) {
        // Fewer workers than processors still serve; none is served by the
        // waiting threads.
    }
}

void KfsWorkPool::RunTask(Task& task, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    task.work();
    task.work = nullptr; // what the work captured goes before the group is told
    lock.lock();
    // The owner may see the count reach zero without the lock and destroy the
    // group at once: the count goes down last. A waiter woken before it
    // cannot look before this thread lets go of the lock.
    KfsTaskGroup* group = task.group;
    if (group->pending_.load(std::memory_order_relaxed) == 1)
        group->finished_.notify_all();
    group->pending_.fetch_sub(1, std::memory_order_release);
}

void KfsWorkPool::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            lock.unlock();
            WatchFor([this] { return queued_.load(std::memory_order_relaxed) != 0; });
            lock.lock();
            wake_.wait(lock, [this] { return !queue_.empty(); });
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        RunTask(task, lock);
    }
}

void KfsTaskGroup::Run(std::function<void()> work) {
    if (pool_.Workers() != 0) {
        try {
            std::unique_lock<std::mutex> lock(pool_.mutex_);
            // The slot first, so that a refusal leaves the work here to run.
            pool_.queue_.emplace_back();
            pool_.queue_.back().group = this;
            pool_.queue_.back().work = std::move(work);
            pending_.fetch_add(1, std::memory_order_relaxed);
            pool_.queued_.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            pool_.wake_.notify_one();
            return;
        } catch (const std::bad_alloc&) {
            // Run it here.
        }
    }
    if (work)
        work();
}

void KfsTaskGroup::Wait() {
    // Nothing queued (always so in a forked child): no lock taken.
    if (pending_.load(std::memory_order_acquire) == 0)
        return;
    std::unique_lock<std::mutex> lock(pool_.mutex_);
    while (pending_.load(std::memory_order_acquire) != 0) {
        auto mine = pool_.queue_.begin();
        while (mine != pool_.queue_.end() && mine->group != this)
            ++mine;
        if (mine == pool_.queue_.end()) {
            // Every task is with a worker: watch them end before sleeping.
            lock.unlock();
            const bool ended =
                WatchFor([this] { return pending_.load(std::memory_order_acquire) == 0; });
            lock.lock();
            // Looked at again under the lock: a task that ended in between
            // woke no one.
            if (!ended && pending_.load(std::memory_order_acquire) != 0)
                finished_.wait(lock);
            continue;
        }
        KfsWorkPool::Task task = std::move(*mine);
        pool_.queue_.erase(mine);
        pool_.queued_.fetch_sub(1, std::memory_order_relaxed);
        pool_.RunTask(task, lock);
    }
}

bool KfsTaskGroup::RunOneQueued() {
    if (pending_.load(std::memory_order_acquire) == 0)
        return false;
    std::unique_lock<std::mutex> lock(pool_.mutex_);
    auto mine = pool_.queue_.begin();
    while (mine != pool_.queue_.end() && mine->group != this)
        ++mine;
    if (mine == pool_.queue_.end())
        return false;
    KfsWorkPool::Task task = std::move(*mine);
    pool_.queue_.erase(mine);
    pool_.queued_.fetch_sub(1, std::memory_order_relaxed);
    pool_.RunTask(task, lock);
    return true;
}

bool KfsTaskGroup::Done() {
    return pending_.load(std::memory_order_acquire) == 0;
}
