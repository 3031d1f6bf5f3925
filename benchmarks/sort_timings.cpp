// Milliseconds per AscendingSort call (median of repeated runs) on the
// scoring positions of a fit and on raw samples. Not part of the build:
//
//   cmake -S . -B /tmp/sortdrv -DCMAKE_BUILD_TYPE=Release
//   cmake --build /tmp/sortdrv --target ostrel_core -j4
//   g++ -std=c++17 -O3 -ffp-contract=off -Isrc benchmarks/sort_timings.cpp
//       /tmp/sortdrv/libostrel_core.a -lpthread -o /tmp/sort_timings    (one line)
//   taskset -c 4,5 /tmp/sort_timings
//
// Positions: 2^18 values in [-1, 1], as BinnedSample::sortScoring hands them
// on, from a normal (sd 0.2), a claw (half N(0, 1), half five N(mu, 0.1) at
// -1, -0.5, .., 1, scaled by 1/4) and a t3 warped by asinh and scaled to
// [-1, 1]. "joined" sorts one piece into an output and scratch used before;
// "fresh" eight pieces into a freshly reserved output and freshly allocated
// scratch, as in a fit (their pages not yet touched). Raw samples: normals,
// uniforms on [0, 1) and t3 values through sort (1 and 2 workers) and
// sortedCopy. Every result is checked against std::sort's, bit for bit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "preparation/AscendingSort.hpp"

namespace {

using ostrel::AscendingSort;
using Clock = std::chrono::steady_clock;

std::vector<double> sample(const std::string& shape, std::size_t n, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::student_t_distribution<double> t3(3.0);
    std::vector<double> values(n);
    if (shape == "normal") {
        for (double& x : values) x = normal(generator);
    } else if (shape == "uniform") {
        for (double& x : values) x = uniform(generator);
    } else if (shape == "t3") {
        for (double& x : values) x = t3(generator);
    } else if (shape == "normal positions") {
        for (double& x : values) x = std::min(1.0, std::max(-1.0, 0.2 * normal(generator)));
    } else if (shape == "claw positions") {
        std::uniform_int_distribution<int> pick(0, 9);
        for (double& x : values) {
            const int p = pick(generator);
            const double y = p < 5 ? normal(generator) : (p - 5) / 2.0 - 1.0 + 0.1 * normal(generator);
            x = std::min(1.0, std::max(-1.0, y / 4.0));
        }
    } else if (shape == "t3 positions") {
        double most = 0.0;
        for (double& x : values) {
            x = std::asinh(t3(generator));
            most = std::max(most, std::fabs(x));
        }
        for (double& x : values) x /= most;
    }
    return values;
}

bool sameAsStdSort(const std::vector<double>& values, const std::vector<double>& sorted) {
    std::vector<double> expected = values;
    std::sort(expected.begin(), expected.end());
    return expected.size() == sorted.size() &&
           std::memcmp(expected.data(), sorted.data(), sorted.size() * sizeof(double)) == 0;
}

// The median of reps runs of timed(), each after an untimed prepare().
double medianMs(int reps, const std::function<void()>& prepare, const std::function<void()>& timed) {
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
        prepare();
        const auto start = Clock::now();
        timed();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report(const std::string& what, double ms, bool same) {
    std::printf("%-44s %9.3f ms%s\n", what.c_str(), ms, same ? "" : "  NOT std::sort's sequence");
}

}  // namespace

int main() {
    const std::size_t positions = std::size_t{1} << 18;
    for (const char* shape : {"normal positions", "claw positions", "t3 positions"}) {
        const std::vector<double> values = sample(shape, positions, 7);
        std::vector<std::vector<double>> pieces;
        std::vector<double> sorted;
        std::vector<double> scratch(positions);
        sorted.reserve(positions);
        double ms = medianMs(
            41, [&] { pieces.assign(1, values); },
            [&] { AscendingSort::sortJoined(pieces, sorted, 1, scratch.data()); });
        report(std::string(shape) + ", joined", ms, sameAsStdSort(values, sorted));
        std::unique_ptr<double[]> room;
        ms = medianMs(
            41,
            [&] {
                pieces.assign(8, {});
                for (std::size_t p = 0; p < 8; ++p) {
                    pieces[p].reserve(positions * 9 / 64);
                    pieces[p].assign(values.begin() + static_cast<std::ptrdiff_t>(positions * p / 8),
                                     values.begin() + static_cast<std::ptrdiff_t>(positions * (p + 1) / 8));
                }
                std::vector<double>().swap(sorted);
                sorted.reserve(positions);
                room.reset(new double[positions]);
            },
            [&] { AscendingSort::sortJoined(pieces, sorted, 1, room.get()); });
        report(std::string(shape) + ", fresh, 8 pieces", ms, sameAsStdSort(values, sorted));
    }
    for (const char* shape : {"normal", "uniform", "t3"}) {
        for (const std::size_t n : {std::size_t{100000}, std::size_t{1000000}, std::size_t{10000000}}) {
            const std::vector<double> values = sample(shape, n, 11);
            const int reps = n >= 10000000 ? 7 : n >= 1000000 ? 21 : 61;
            std::vector<double> sorted;
            for (const int workers : {1, 2}) {
                const double ms = medianMs(
                    reps, [&] { sorted = values; }, [&] { AscendingSort::sort(sorted, workers); });
                report(std::string(shape) + " " + std::to_string(n) + ", sort, " +
                           std::to_string(workers) + " worker" + (workers > 1 ? "s" : ""),
                       ms, sameAsStdSort(values, sorted));
            }
            const double ms = medianMs(
                reps, [&] { std::vector<double>().swap(sorted); },
                [&] { sorted = AscendingSort::sortedCopy(values.data(), values.size()); });
            report(std::string(shape) + " " + std::to_string(n) + ", sortedCopy", ms,
                   sameAsStdSort(values, sorted));
        }
    }
}
