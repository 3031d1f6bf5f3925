// The workers, their shared stop flag and the calling thread's wait behind
// WorkerPool.
#include "parallel/WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "config/Interruption.hpp"

namespace ostrel {

namespace {

// Thrown inside a worker whose run was stopped from elsewhere; never leaves
// the pool, since whoever stopped the run has its own exception to report.
struct Stopped {};

// One copy per thread, so a worker setting its own leaves the calling thread's at false.
thread_local bool isWorker = false;

// Marks the current thread as a pool worker for its lifetime.
struct WorkerMark {
    WorkerMark() { isWorker = true; }
    WorkerMark(const WorkerMark&) = delete;
    WorkerMark& operator=(const WorkerMark&) = delete;
    ~WorkerMark() { isWorker = false; }
};

// What the workers and the calling thread share during one run.
struct Shared {
    // Next index to hand out. Without a stop it ends past the count, since each worker leaves by
    // drawing one index too many: 3 tasks on 2 threads end at 5.
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex guard;
    std::condition_variable changed;
    std::vector<std::int64_t> finished;  // not yet handed to onDone
    std::int32_t running = 0;            // workers not yet returned
    std::exception_ptr failure;          // the first task's exception
};

void work(Shared& shared, std::int64_t count, const std::function<void(std::int64_t)>& task) {
    const WorkerMark mark;
    // Turns the shared flag into an exception inside a running task, so a long task can end early
    // instead of only between tasks.
    Interruption interruption([&shared] {
        if (shared.stop.load(std::memory_order_relaxed)) {
            throw Stopped{};
        }
    });
    while (!shared.stop.load(std::memory_order_relaxed)) {
        const std::int64_t i = shared.next.fetch_add(1);
        if (i >= count) {
            break;
        }
        try {
            // A stopped task did not finish, so its index is not queued for onDone and no failure
            // is recorded.
            task(i);
        } catch (const Stopped&) {
            break;
        } catch (...) {
            const std::lock_guard<std::mutex> lock(shared.guard);
            // Later failures are dropped; the one stored first is what the caller gets.
            if (!shared.failure) {
                shared.failure = std::current_exception();
            }
            shared.stop.store(true);
            break;
        }
        const std::lock_guard<std::mutex> lock(shared.guard);
        shared.finished.push_back(i);
        shared.changed.notify_one();
    }
    const std::lock_guard<std::mutex> lock(shared.guard);
    // Comes after this worker's last push, so a zero count seen under the lock means no further
    // index can arrive.
    --shared.running;
    shared.changed.notify_one();
}

}  // namespace

WorkerPool::WorkerPool(std::int32_t workers, Check newCheck)
    : workerCount(std::max<std::int32_t>(1, workers)), check(std::move(newCheck)) {}

WorkerPool::~WorkerPool() = default;

bool WorkerPool::onWorkerThread() {
    return isWorker;
}

std::int32_t WorkerPool::hardwareWorkers() {
    unsigned cores = std::thread::hardware_concurrency();  // 0 when unknown
#if defined(__linux__)
    // A process confined to some cores (taskset, a container's cpuset) would
    // otherwise start a thread for every core of the machine on them.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            cores = static_cast<unsigned>(count);
        }
    }
#endif
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::min<unsigned>(cores, 1U << 16)));
}

void WorkerPool::run(std::int64_t count, const std::function<void(std::int64_t)>& task,
                     const std::function<void(std::int64_t)>& onDone) const {
    if (count <= 0) {
        return;
    }
    // No thread is started and the pool's own check is not called here; an exception from a task
    // or onDone leaves directly, skipping the remaining indices.
    if (workerCount == 1) {
        for (std::int64_t i = 0; i < count; ++i) {
            task(i);
            if (onDone) {
                onDone(i);
            }
        }
        return;
    }

    Shared shared;
    // No more threads than tasks: 8 workers and 3 tasks start 3. The minimum is taken in 64 bits,
    // so a huge count is not truncated first.
    const auto threadCount =
        static_cast<std::int32_t>(std::min<std::int64_t>(workerCount, count));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(threadCount));
    auto joinAll = [&threads] {
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    };
    try {
        for (std::int32_t t = 0; t < threadCount; ++t) {
            {
                // Counted before the thread exists, so the wait below cannot read zero while a
                // started worker has yet to run.
                const std::lock_guard<std::mutex> lock(shared.guard);
                ++shared.running;
            }
            // The threads hold references to shared and task, so both ways out of this function
            // must join first.
            threads.emplace_back(work, std::ref(shared), count, std::cref(task));
        }
        std::vector<std::int64_t> batch;
        for (;;) {
            bool over = false;
            {
                std::unique_lock<std::mutex> lock(shared.guard);
                shared.changed.wait_for(lock, std::chrono::milliseconds(waitSliceMilliseconds),
                                        [&shared] {
                                            return !shared.finished.empty() || shared.running == 0;
                                        });
                // Taken under the same lock as the running count, so the round that sees zero also
                // holds the last finished indices.
                batch.swap(shared.finished);
                over = shared.running == 0;
            }
            // Runs without the lock, so a slow onDone does not block workers reporting their
            // results.
            for (const std::int64_t i : batch) {
                if (onDone) {
                    onDone(i);
                }
            }
            batch.clear();
            if (over) {
                break;
            }
            if (check) {
                check();
            }
        }
    } catch (...) {
        // Set before joining, or the workers would first work through all remaining tasks.
        shared.stop.store(true);
        joinAll();
        throw;
    }
    joinAll();
    // Read without the lock, as every worker has been joined.
    if (shared.failure) {
        std::rethrow_exception(shared.failure);
    }
}

}  // namespace ostrel
