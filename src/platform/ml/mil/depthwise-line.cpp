#include "platform/ml/mil/depthwise-line.hpp"

namespace platform::mil {

bool depthwiseLineRuns() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void depthwiseLine(const DepthwiseLine& line) { detail::depthwiseLineAvx512(line); }

}  // namespace platform::mil
