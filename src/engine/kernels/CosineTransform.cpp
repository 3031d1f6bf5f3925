// The type-I cosine transform by pocketfft, planned once per order.
#include "engine/kernels/CosineTransform.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#define POCKETFFT_NO_MULTITHREADING
#include "pocketfft_hdronly.h"

namespace ostrel {

struct CosineTransform::Plan {
    explicit Plan(std::size_t points) : dct(points) {}
    pocketfft::detail::T_dct1<double> dct;
};

CosineTransform::CosineTransform(int order_) : order(order_) {
    if (order < 2) {
        throw std::invalid_argument("cosine transform needs an order of at least 2");
    }
    // Order N = 8 gives 9 points, which the type-I transform extends evenly to a real FFT of
    // length 16.
    plan = std::make_unique<const Plan>(static_cast<std::size_t>(order) + 1);
}

// Defined here because destroying the unique_ptr needs Plan complete, and the header only declares
// it.
CosineTransform::~CosineTransform() = default;

std::shared_ptr<const CosineTransform> CosineTransform::shared(int order) {
    static std::mutex guard;
    static std::map<int, std::shared_ptr<const CosineTransform>> made;
    const std::lock_guard<std::mutex> lock(guard);
    // Indexing inserts a null entry for a new order. If the constructor throws, that null stays
    // and the next call tries again. The lock is held while planning, so concurrent callers wait
    // instead of planning twice.
    std::shared_ptr<const CosineTransform>& transform = made[order];
    if (!transform) {
        transform = std::make_shared<const CosineTransform>(order);
    }
    return transform;
}

void CosineTransform::apply(std::vector<double>& values) const {
    // The plan's length is fixed, so exec would run past the end of a shorter vector.
    if (values.size() != static_cast<std::size_t>(order) + 1) {
        throw std::invalid_argument("cosine transform: values must number order + 1");
    }
    // Unnormalised, not orthonormal: the plain sums above.
    plan->dct.exec(values.data(), 1.0, false, 1, true);
}

}  // namespace ostrel
