#pragma once
// Whole-array fills and copies used by the model wrappers, with block moves where the
// layout allows and element-by-element access along the strides everywhere else.

#include "platform/ml/multi-array.hpp"

namespace sonavel {

// Sets every element to value.
void resetData(platform::MultiArray& array, double value);

// Copies source's elements to the same logical indices of destination; with fewer source
// elements only those are copied.
void copyData(platform::MultiArray& destination, const platform::MultiArray& source);

// Reads the first and the last element, so that their storage is paged in before a model runs.
void prefetchToNeuralEngine(const platform::MultiArray& array);

}  // namespace sonavel
