// normaliseRow built for AVX2 and FMA; normalise-row.cpp calls it only on processors that have it.

#define NORMALISE_KERNEL normaliseRowAvx2
#include "platform/ml/mil/normalise-row-kernel.inl"
