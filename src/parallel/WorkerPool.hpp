// The one place where the core starts threads: independent fits run in parallel
// while everything the caller sees comes back in a fixed order.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrel {

// Runs independent tasks on up to `workers` threads and hands every finished
// task back to the calling thread, which alone talks to the outside world
// (progress, Ctrl-C). Threads are started for one run and joined before run
// returns or throws; a fit costs milliseconds, starting a thread microseconds.
//
// The workers cannot run the caller's check (it may need a lock they must not
// take), so each gets an Interruption that reads a shared stop flag; the
// calling thread waits in short slices, runs the check between them and sets
// the flag when the check throws. Results depend only on the task indices, so
// a task must store its result at its own index.
class WorkerPool {
public:
    using Check = std::function<void()>;

    // workers < 1 counts as 1. With one worker every task runs on the
    // calling thread, in index order, under the calling thread's own
    // Interruption.
    explicit WorkerPool(std::int32_t workers, Check check = Check());
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    virtual ~WorkerPool();

    // Runs task(i) for every i in [0, count); onDone(i) runs on the calling
    // thread after task i has finished, in the order tasks finish. The first
    // exception of a task, of onDone or of the check stops the other workers
    // (at their next Interruption::poll or task boundary), is rethrown here
    // once every worker has been joined.
    void run(std::int64_t count, const std::function<void(std::int64_t)>& task,
             const std::function<void(std::int64_t)>& onDone = {}) const;

    std::int32_t workers() const { return workerCount; }

    // True on a thread this class started, while it runs tasks; false on the
    // calling thread, also when a pool of one worker runs the tasks there.
    // Code inside a task that would start threads of its own can ask this
    // first, so as not to multiply the threads a pool already keeps busy.
    static bool onWorkerThread();

    // One worker per core this process may run on (its affinity mask where
    // the system has one, else every core it reports), at least 1.
    static std::int32_t hardwareWorkers();

    // How long the calling thread waits before it runs its check again.
    static constexpr std::int64_t waitSliceMilliseconds = 20;

private:
    std::int32_t workerCount;
    Check check;
};

}  // namespace ostrel
