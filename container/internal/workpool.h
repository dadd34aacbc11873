#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// The engine's pool of worker threads, for data work that splits into
// independent pieces: deflating pieces of a compressed file, hashing the
// blocks of a stream seal beside the sector cipher.
//
// One pool per process, with one worker fewer than the processors the process
// may run on (its affinity mask, so that `taskset` narrows it): the thread
// that waits for a group is the last. Work is handed out
// in task groups: a group's owner submits tasks and waits for them, and
// while it waits it runs its group's tasks that no worker has taken yet, so
// a group always finishes, also when every worker is busy elsewhere or the
// pool has no worker at all (one processor, threads that could not start,
// or a child made by fork), in which case tasks run on the submitting
// thread. The pool is made on first use and lives until the process ends.
//
// Tasks touch only the memory their owner hands them; the owner does not
// touch it until the group is done. Everything a task wrote is visible to
// the owner once Wait (or a Done that answers true) returns.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class KfsTaskGroup;

class KfsWorkPool {
public:
    // The process's pool, started on first use.
    static KfsWorkPool& Get();

    // The number of workers (0: tasks run on the thread that submits them).
    uint32_t Workers() const;
    // The number of processors the process may run on (at least 1).
    uint32_t Processors() const { return processors_; }

private:
    friend class KfsTaskGroup;
    struct Task {
        KfsTaskGroup* group;
        std::function<void()> work;
    };

    KfsWorkPool();
    void Serve();
    // Runs one task and counts it done in its group.
    void RunTask(Task& task, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::atomic<uint32_t> queued_{0}; // the queue's length, for watching without the lock
    std::vector<std::thread> threads_;
    uint32_t processors_ = 1;
    pid_t owner_; // the process the workers belong to
};

class KfsTaskGroup {
public:
    explicit KfsTaskGroup(KfsWorkPool& pool = KfsWorkPool::Get()) : pool_(pool) {}
    ~KfsTaskGroup() { Wait(); }
    KfsTaskGroup(const KfsTaskGroup&) = delete;
    KfsTaskGroup& operator=(const KfsTaskGroup&) = delete;

    // Queues the work for a worker; without workers, or when the task cannot
    // be queued (no memory), it runs at once on the calling thread.
    void Run(std::function<void()> work);
    // Waits until every task of the group has run, running queued ones itself.
    void Wait();
    // True when every task of the group has run; never waits.
    bool Done();
    // Runs one of the group's tasks that no worker has taken, on the calling
    // thread; false when there is none. Lets an owner waiting for one group
    // work on another of its own meanwhile.
    bool RunOneQueued();

private:
    friend class KfsWorkPool;
    KfsWorkPool& pool_;
    // Tasks queued and not yet run; changed under the pool's mutex, read
    // without it to see that nothing is left.
    std::atomic<uint32_t> pending_{0};
    std::condition_variable finished_;
};
