#pragma once
// Which of the kernels' wider builds this processor runs; the checks include the system's
// support for the wider registers.

namespace platform::mil {

// AVX2 with fused multiply-add: the 8-wide builds.
inline bool processorRunsAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// AVX-512 beside them: the 16-wide builds.
inline bool processorRunsAvx512() { return processorRunsAvx2() && __builtin_cpu_supports("avx512f"); }

}  // namespace platform::mil
