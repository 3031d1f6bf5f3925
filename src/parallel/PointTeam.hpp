#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ostrel {

// Shares the chunks of one step of a computation between the calling thread
// and a helper thread, many thousand times a second: a search trial takes
// tens of microseconds, far too little to start a thread for.
//
// Both threads take chunks from one counter until none are left, so a helper
// that is slow to wake, or not scheduled at all on a busy machine, costs the
// caller nothing but the chunk it is in the middle of: the caller does the
// rest itself. The helper spins while steps follow each other closely and
// sleeps once they stop coming.
//
// A task is called once for every chunk, on either thread, and must make its
// results independent of which thread computed which chunk. The helper never
// runs the caller's Ctrl-C check or writes output; a task must not throw.
class PointTeam {
public:
    using Task = void (*)(void* context, int chunk);

    // Starts the helper thread.
    PointTeam();
    PointTeam(const PointTeam&) = delete;
    PointTeam& operator=(const PointTeam&) = delete;
    // Stops and joins the helper.
    virtual ~PointTeam();

    // Runs task(context, c) for every chunk c in [0, chunks); returns once all
    // have finished. chunks must not exceed maximumChunks.
    static constexpr int maximumChunks = 65535;
    void run(Task task, void* context, int chunks);

    // Whether a computation starting now should have a team: the processor
    // has a second core and no other search of this process is running.
    static bool worthwhile();

    // Counts the searches running in this process while it lives.
    class Search {
    public:
        Search();
        Search(const Search&) = delete;
        Search& operator=(const Search&) = delete;
        virtual ~Search();
    };

    // How many searches run in this process now; with more than one, a
    // pool's workers keep the cores busy already.
    static int runningSearches();

private:
    void helperLoop();
    // Takes and runs chunks of the step posted as `step` while there are any.
    void takeChunks(std::uint64_t step);

    // The step number in the upper 32 bits, its chunk count in the next 16
    // and the next chunk to take in the lowest 16: a chunk is taken only by
    // an exchange that finds its step still posted and not yet all taken.
    std::atomic<std::uint64_t> state{0};
    std::atomic<Task> task{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<int> chunksDone{0};
    std::atomic<bool> stopping{false};
    std::mutex guard;
    std::condition_variable wake;
    bool sleeping = false;  // guarded by guard
    std::thread helper;
};

}  // namespace ostrel
