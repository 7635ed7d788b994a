#include "platform/ml/mil/conv-direct.hpp"

namespace platform::mil {

bool directConvRuns() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void directConvPositions(const DirectConv1d& conv, std::size_t first, std::size_t count) { detail::directConvPositionsAvx512(conv, first, count); }

}  // namespace platform::mil
