// softmaxRow built for AVX-512 (with AVX2 and FMA); softmax-row.cpp calls it only on processors that have it.

#define Eigen EigenSoftmaxAvx512
#define SOFTMAX_KERNEL softmaxRowAvx512
#define SCORES_KERNEL scoreRowAvx512
#include "platform/ml/mil/softmax-row-kernel.inl"
