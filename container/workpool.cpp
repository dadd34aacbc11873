// The engine's pool of worker threads.
#include "container/internal/workpool.h"

#include <sched.h>

#include <new>

namespace {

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

KfsWorkPool& KfsWorkPool::Get() {
    static KfsWorkPool pool;
    return pool;
}

KfsWorkPool::KfsWorkPool() : processors_(ProcessorsOfProcess()) {
    // One processor gains nothing from a worker: the waiting thread runs
    // every task itself.
    if (processors_ < 2)
        return;
    try {
        threads_.reserve(processors_);
        for (uint32_t i = 0; i < processors_; ++i)
            threads_.emplace_back([this] { Serve(); });
    } catch (...) {
        // Fewer workers than processors still serve; none is served by the
        // waiting threads.
    }
}

KfsWorkPool::~KfsWorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void KfsWorkPool::RunTask(Task& task, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    task.work();
    task.work = nullptr; // what the work captured goes before the group is told
    lock.lock();
    KfsTaskGroup* group = task.group;
    if (--group->pending_ == 0)
        group->finished_.notify_all();
}

void KfsWorkPool::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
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
            ++pending_;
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
    std::unique_lock<std::mutex> lock(pool_.mutex_);
    while (pending_ != 0) {
        auto mine = pool_.queue_.begin();
        while (mine != pool_.queue_.end() && mine->group != this)
            ++mine;
        if (mine == pool_.queue_.end()) {
            finished_.wait(lock);
            continue;
        }
        KfsWorkPool::Task task = std::move(*mine);
        pool_.queue_.erase(mine);
        pool_.RunTask(task, lock);
    }
}

bool KfsTaskGroup::Done() {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    return pending_ == 0;
}
