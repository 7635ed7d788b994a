// softmaxRow built for AVX2 and FMA; softmax-row.cpp calls it only on processors that have it.

#define Eigen EigenSoftmaxAvx2
#define SOFTMAX_KERNEL softmaxRowAvx2
#define SCORES_KERNEL scoreRowAvx2
#include "platform/ml/mil/softmax-row-kernel.inl"
