// The matrix product built for AVX2 and FMA; gemm.cpp calls it only on processors that have it.

#define Eigen EigenAvx2
#define GEMM_KERNEL gemmAvx2
#define GEMM_BLOCKS gemmBlocksAvx2
#include "platform/ml/mil/gemm-kernel.inl"
