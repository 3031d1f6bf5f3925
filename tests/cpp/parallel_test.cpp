/*
 * Checks WorkerPool first by itself and then as the engine behind JointModel's batch fitting. The
 * pool tests hand run() a task and a completion callback, record what each saw, and compare the
 * records once run() has returned. The model tests fit one fixed table serially and with several
 * worker counts, and expect the same results and the same console lines in the same order. They
 * collect those lines through OutputControl::captureInto, which returns the previous target so
 * that it can be put back before the local buffer goes away.
 */
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/InputParameters.hpp"
#include "config/Interruption.hpp"
#include "config/OutputControl.hpp"
#include "module/fitSample.hpp"
#include "multivariate/JointModel.hpp"
#include "parallel/WorkerPool.hpp"

namespace ostrel {
namespace {

struct PoolCase {
    std::int32_t workers;
    std::int64_t count;
};

class WorkerPoolRuns : public ::testing::TestWithParam<PoolCase> {};

TEST_P(WorkerPoolRuns, EveryTaskOnceAndEveryCompletionOnTheCallingThread) {
    const PoolCase c = GetParam();
    // Atomic because tasks may run on several threads at once. The two vectors below are plain,
    // since only completions write them and those are expected on the calling thread.
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
    std::vector<int> reported(static_cast<std::size_t>(c.count), 0);
    std::vector<std::int64_t> order;
    const std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    const WorkerPool pool(c.workers);
    pool.run(
        c.count, [&runs](std::int64_t i) { ++runs[static_cast<std::size_t>(i)]; },
        [&](std::int64_t i) {
            onCaller = onCaller && std::this_thread::get_id() == caller;
            ++reported[static_cast<std::size_t>(i)];
            order.push_back(i);
        });
    // A skipped task would leave 0 and a repeated one 2, so both counts must be exactly 1. With a
    // count of 0 the loop does nothing and only run() returning is tested.
    for (std::int64_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
        EXPECT_EQ(reported[static_cast<std::size_t>(i)], 1) << i;
    }
    EXPECT_TRUE(onCaller);
    // Completion order is fixed only for a pool of one or zero workers: three tasks must report 0,
    // 1, 2. With more workers any order passes.
    if (c.workers <= 1) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i], static_cast<std::int64_t>(i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerPoolRuns,
                         ::testing::Values(PoolCase{1, 0}, PoolCase{1, 7}, PoolCase{0, 3},
                                           PoolCase{2, 1}, PoolCase{2, 50}, PoolCase{4, 3},
                                           PoolCase{3, 200}));

// A fit that would start threads of its own must be able to tell it already
// runs on a pool's thread; the calling thread, also running tasks itself for a
// pool of one, is never one.
TEST(WorkerPool, OnlyItsOwnThreadsAreWorkerThreads) {
    EXPECT_FALSE(WorkerPool::onWorkerThread());
    for (const std::int32_t workers : {1, 2, 3}) {
        // The start value 2 is neither answer, so a task that never ran also fails the comparison.
        // The element type is char because vector<bool> packs neighbours into shared storage,
        // where writes from different threads would race.
        std::vector<char> inTask(20, 2);
        bool inOnDone = false;
        const WorkerPool pool(workers);
        pool.run(
            20,
            [&inTask](std::int64_t i) {
                inTask[static_cast<std::size_t>(i)] = WorkerPool::onWorkerThread() ? 1 : 0;
            },
            [&inOnDone](std::int64_t) { inOnDone = inOnDone || WorkerPool::onWorkerThread(); });
        EXPECT_EQ(inTask, std::vector<char>(20, workers > 1 ? 1 : 0)) << workers;
        EXPECT_FALSE(inOnDone) << workers;
        EXPECT_FALSE(WorkerPool::onWorkerThread()) << workers;
    }
    EXPECT_GE(WorkerPool::hardwareWorkers(), 1);
}

#if defined(__linux__)
// A thread confined to one core starts one worker, not one per core of the
// machine.
TEST(WorkerPool, CountsTheCoresTheThreadMayRunOn) {
    // Holds the thread's own mask, which is put back below so that later tests are not confined to
    // one core.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    // Core 0 may be outside the mask, so the first permitted one is searched for: with cores 2 and
    // 3 allowed, this stops at 2.
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::int32_t confined = WorkerPool::hardwareWorkers();
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(confined, 1);
    // The count must follow the restored mask, so a value remembered from the confined call would
    // fail here.
    EXPECT_EQ(WorkerPool::hardwareWorkers(), CPU_COUNT(&before));
}
#endif

// Where the exception starts: in a task, in the completion callback, or in the check given to the
// pool's constructor.
enum class Thrower { task, onDone, check };

class WorkerPoolStops : public ::testing::TestWithParam<Thrower> {};

// Task 0 ends at once; every other task would run until stopped, so the test
// only ends if the first exception stops the workers through their polls.
TEST_P(WorkerPoolStops, TheFirstExceptionStopsEveryWorkerAndLeavesRun) {
    const Thrower thrower = GetParam();
    std::atomic<int> started{0};
    std::atomic<int> checks{0};
    const WorkerPool pool(2, [&] {
        // The first two checks pass and the third throws. For the other throwers the condition
        // stops at its first half and checks stays at 0.
        if (thrower == Thrower::check && ++checks >= 3) {
            throw std::runtime_error("check");
        }
    });
    auto task = [&](std::int64_t i) {
        ++started;
        if (i == 0) {
            return;
        }
        // The delay gives the other worker time to finish task 0 and enter a polling task, so that
        // there is a running task to stop.
        if (thrower == Thrower::task && i == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            throw std::runtime_error("task");
        }
        // The loop has no exit of its own; only an exception out of poll() ends it.
        for (;;) {
            Interruption::poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // Task 0 is the only one that ends normally, so its completion is what throws here.
    auto onDone = [&](std::int64_t) {
        if (thrower == Thrower::onDone) {
            throw std::runtime_error("onDone");
        }
    };
    const char* expected = thrower == Thrower::task     ? "task"
                           : thrower == Thrower::onDone ? "onDone"
                                                        : "check";
    try {
        // Of 100 tasks about three should start on two workers: task 0 returns, then two others
        // hold both threads. The bound of 10 below leaves room above that.
        pool.run(100, task, onDone);
        FAIL() << "run returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), expected);
    }
    // The stopped run did not go on to start the other tasks.
    EXPECT_LT(started.load(), 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerPoolStops,
                         ::testing::Values(Thrower::task, Thrower::onDone, Thrower::check));

// Three variables of 90 rows in 4 bins: many cells of the third variable have
// too few rows, several fall back, so every path of the assembly is taken.
std::vector<std::vector<double>> smallTable() {
    // The fixed seed makes each call return the same table, which comparing separately built
    // models relies on.
    std::mt19937 engine(17);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> columns(3);
    for (int i = 0; i < 90; ++i) {
        const double x = normal(engine);
        const double y = x + normal(engine);
        columns[0].push_back(x);
        columns[1].push_back(y);
        columns[2].push_back(y * y + normal(engine));
    }
    return columns;
}

// A fit that also writes a console line naming its sample, and refuses the
// cells of odd size, so that some cells are refused and fall back, some of
// them twice.
FittedDensity loudFit(std::vector<double> values) {
    // Written before the refusal below, so refused samples leave a line too. Size and first value
    // make a changed order of fits show up in the text.
    OutputControl::error("fitting " + std::to_string(values.size()) + " values from " +
                         std::to_string(values.front()));
    // A sample of 7 values throws, while 5 or 8 go on to fitSample.
    if (values.size() > 5 && values.size() < 90 && values.size() % 2 == 1) {
        throw std::invalid_argument("odd sample");
    }
    return fitSample(std::move(values), InputParameters{});
}

// What a build leaves behind, copied out so that it can be compared after the model is gone.
struct Assembled {
    std::vector<std::string> lines;
    std::vector<std::vector<double>> multipliers;
    std::vector<std::vector<std::int32_t>> cellFit;
    std::vector<std::vector<std::int32_t>> cellLevel;
    std::vector<std::int64_t> fitCell;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

Assembled build(std::int32_t workers) {
    Assembled result;
    std::vector<std::string>* previous = OutputControl::captureInto(&result.lines);
    // The fitting happens in the constructor, so the lines and the progress are complete once it
    // returns.
    const JointModel model(
        smallTable(), 4,
        JointModel::pooledBatch(loudFit, std::make_shared<const WorkerPool>(workers)),
        [&result](std::int64_t done, std::int64_t total) {
            result.progress.emplace_back(done, total);
        });
    OutputControl::captureInto(previous);
    for (const auto& fit : model.fits) {
        result.multipliers.push_back(fit->multipliers);
    }
    result.cellFit = model.cellFit;
    result.cellLevel = model.cellLevel;
    result.fitCell = model.fitCell;
    return result;
}

// The serial model is held against the one-worker build by its lines; the builds with 2, 3 and 8
// workers are then held against the one-worker build, multipliers included, with no tolerance.
TEST(PooledJointModel, EqualsTheSerialModelFitForFitAndLineForLine) {
    std::vector<std::string> serialLines;
    std::vector<std::string>* previous = OutputControl::captureInto(&serialLines);
    const JointModel serial(smallTable(), 4, JointModel::FitFunction(loudFit));
    OutputControl::captureInto(previous);

    const Assembled one = build(1);
    EXPECT_EQ(one.lines, serialLines);
    bool refusedSome = false;
    bool fellBackTwice = false;
    // Makes sure the table really leads to refusals and double fallbacks, without which the
    // equalities would say little about those paths. Level 0 counts as two steps back only for the
    // third variable, k == 2.
    for (std::size_t k = 1; k < serial.cellStatus.size(); ++k) {
        for (std::size_t e = 0; e < serial.cellStatus[k].size(); ++e) {
            refusedSome = refusedSome || serial.cellStatus[k][e] == JointModel::CellStatus::refused;
            fellBackTwice = fellBackTwice || (k == 2 && serial.cellLevel[k][e] == 0);
        }
    }
    EXPECT_TRUE(refusedSome);
    EXPECT_TRUE(fellBackTwice);

    for (const std::int32_t workers : {2, 3, 8}) {
        const Assembled many = build(workers);
        EXPECT_EQ(many.lines, one.lines) << workers;
        EXPECT_EQ(many.multipliers, one.multipliers) << workers;
        EXPECT_EQ(many.cellFit, one.cellFit) << workers;
        EXPECT_EQ(many.cellLevel, one.cellLevel) << workers;
        EXPECT_EQ(many.fitCell, one.fitCell) << workers;
        // Only the number of progress calls and the final pair must agree between worker counts;
        // the pairs in between are not compared.
        ASSERT_EQ(many.progress.size(), one.progress.size()) << workers;
        EXPECT_EQ(many.progress.back(), one.progress.back()) << workers;
    }
    // Every fit and every cell that could not be fitted is counted once.
    EXPECT_EQ(one.progress.back().first, one.progress.back().second);
}

TEST(PooledJointModel, AFailedMarginalIsNamedAfterItsLinesAreWritten) {
    std::vector<std::vector<double>> columns = smallTable();
    // Makes all 90 values of the column equal, so its fit has to fail and the error has to name
    // column 1.
    columns[1].assign(columns[1].size(), 2.0);
    std::vector<std::string> lines;
    std::vector<std::string>* previous = OutputControl::captureInto(&lines);
    try {
        const JointModel model(
            columns, 4, JointModel::pooledBatch(loudFit, std::make_shared<const WorkerPool>(2)));
        FAIL() << "a constant column was fitted";
    } catch (const std::invalid_argument& error) {
        // Only this part of the message is required; other text may surround it.
        EXPECT_NE(std::string(error.what()).find("data: column 1 could not be fitted"),
                  std::string::npos);
    }
    OutputControl::captureInto(previous);
    ASSERT_GE(lines.size(), 2U);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size check before it keeps lines[0] valid.
    EXPECT_EQ(lines[0].rfind("fitting 90 values from ", 0), 0U);
}

}  // namespace
}  // namespace ostrel
