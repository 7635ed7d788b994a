// applyUnary built for AVX-512 (with AVX2 and FMA); elementwise-tail.cpp calls it only on processors that have it.

#define Eigen EigenUnaryAvx512
#define UNARY_KERNEL applyUnaryAvx512
#include "platform/ml/mil/unary-kernel.inl"
