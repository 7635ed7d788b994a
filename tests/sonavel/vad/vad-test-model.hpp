#pragma once
// A synthetic voice-activity model for the built-in backend: its speech probability is the
// mean of the chunk's 4096 new samples, its next hidden state the old one plus 1 (so it
// counts the chunks of a stream) and its next cell state the first 128 values of its audio
// input (the 64 context samples, then the chunk's first 64).

#include <string>

#include "platform/ml/built-in-models.hpp"

namespace sonavel::testing {

struct SyntheticVadNames {
    std::string probability = "vad_output";
    std::string hidden = "new_hidden_state";
    std::string cell = "new_cell_state";
    std::size_t stateSize = 128;
};

platform::BuiltInModel syntheticVadModel(SyntheticVadNames names = {});

}  // namespace sonavel::testing
