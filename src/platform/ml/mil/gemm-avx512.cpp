// The matrix product built for AVX-512 (with AVX2 and FMA); gemm.cpp calls it only on processors that have it.

#define Eigen EigenAvx512
#define GEMM_KERNEL gemmAvx512
#define GEMM_BLOCKS gemmBlocksAvx512
#include "platform/ml/mil/gemm-kernel.inl"
