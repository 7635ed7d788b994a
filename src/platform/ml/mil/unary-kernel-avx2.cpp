// applyUnary built for AVX2 and FMA; elementwise-tail.cpp calls it only on processors that have it.

#define Eigen EigenUnaryAvx2
#define UNARY_KERNEL applyUnaryAvx2
#include "platform/ml/mil/unary-kernel.inl"
