#include "parallel/PointTeam.hpp"

namespace ostrel {

namespace {

// Spins of the helper before it goes to sleep: some 50 to 100 microseconds,
// several trials' worth of sequential work on the calling thread.
constexpr int helperSpins = 20000;
// Spins of the caller, waiting for a chunk the helper is in the middle of,
// before it starts yielding its core in case the helper was descheduled.
constexpr int callerSpins = 2000;

std::atomic<int> searches{0};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr std::uint64_t lowMask = 0xffffu;

std::uint64_t stepOf(std::uint64_t word) {
    return word >> 32;
}

std::uint64_t chunksOf(std::uint64_t word) {
    return (word >> 16) & lowMask;
}

std::uint64_t nextOf(std::uint64_t word) {
    return word & lowMask;
}

}  // namespace

PointTeam::PointTeam() : helper([this] { helperLoop(); }) {}

PointTeam::~PointTeam() {
    {
        const std::lock_guard<std::mutex> lock(guard);
        stopping.store(true, std::memory_order_release);
    }
    wake.notify_one();
    helper.join();
}

void PointTeam::run(Task nextTask, void* nextContext, int chunks) {
    if (chunks <= 0) {
        return;
    }
    // Every chunk of the previous step has been taken and has finished, so
    // no exchange can take another of it: whoever reads these values next
    // uses them only for the step posted below.
    task.store(nextTask, std::memory_order_relaxed);
    context.store(nextContext, std::memory_order_relaxed);
    chunksDone.store(0, std::memory_order_relaxed);
    const std::uint64_t step = (stepOf(state.load(std::memory_order_relaxed)) + 1) & 0xffffffffu;
    bool asleep = false;
    {
        // Under the lock, so that a helper about to sleep sees the step or
        // is already waiting to be woken.
        const std::lock_guard<std::mutex> lock(guard);
        state.store((step << 32) | (static_cast<std::uint64_t>(chunks) << 16),
                    std::memory_order_release);
        asleep = sleeping;
    }
    if (asleep) {
        wake.notify_one();
    }
    takeChunks(step);
    int spins = 0;
    while (chunksDone.load(std::memory_order_acquire) != chunks) {
        if (++spins < callerSpins) {
            relax();
        } else {
            std::this_thread::yield();
        }
    }
}

void PointTeam::takeChunks(std::uint64_t step) {
    const Task stepTask = task.load(std::memory_order_relaxed);
    void* const stepContext = context.load(std::memory_order_relaxed);
    std::uint64_t seen = state.load(std::memory_order_acquire);
    for (;;) {
        // The task read above belongs to this step if the step is still
        // posted, with chunks left, when the exchange takes one.
        if (stepOf(seen) != step || nextOf(seen) >= chunksOf(seen)) {
            return;
        }
        if (!state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            continue;
        }
        stepTask(stepContext, static_cast<int>(nextOf(seen)));
        chunksDone.fetch_add(1, std::memory_order_acq_rel);
        seen = state.load(std::memory_order_acquire);
    }
}

void PointTeam::helperLoop() {
    std::uint64_t handled = 0;  // the last step this thread looked at
    for (;;) {
        int spins = 0;
        std::uint64_t step = stepOf(state.load(std::memory_order_acquire));
        while (step == handled) {
            if (stopping.load(std::memory_order_acquire)) {
                return;
            }
            if (++spins < helperSpins) {
                relax();
            } else {
                std::unique_lock<std::mutex> lock(guard);
                sleeping = true;
                wake.wait(lock, [this, handled] {
                    return stepOf(state.load(std::memory_order_relaxed)) != handled ||
                           stopping.load(std::memory_order_relaxed);
                });
                sleeping = false;
                spins = 0;
            }
            step = stepOf(state.load(std::memory_order_acquire));
        }
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        takeChunks(step);
        handled = step;
    }
}

bool PointTeam::worthwhile() {
    return std::thread::hardware_concurrency() >= 2 && runningSearches() <= 1;
}

PointTeam::Search::Search() {
    searches.fetch_add(1, std::memory_order_relaxed);
}

PointTeam::Search::~Search() {
    searches.fetch_sub(1, std::memory_order_relaxed);
}

int PointTeam::runningSearches() {
    return searches.load(std::memory_order_relaxed);
}

}  // namespace ostrel
