#pragma once
// Settings of the greedy token-and-duration decoder. The default state is the
// shared default configuration.

#include <vector>

namespace sonavel {

struct TdtConfig {
    bool includeTokenDuration = true;  // carried along; the greedy decoder does not read it
    int maxSymbolsPerStep = 10;  // tokens at one encoder frame before the decoder steps on; also flush steps of a last chunk
    std::vector<int> durationBins = {0, 1, 2, 3, 4};  // frames advanced per duration class (index = class)
    int blankId = 8192;  // token id of the blank; the pipeline sets the loaded model's
    int boundarySearchFrames = 20;  // reach of duplicate removal at window seams, in frames
    int maxTokensPerChunk = 150;  // most tokens, emitted or suppressed, that one decode call records
    int consecutiveBlankLimit = 5;  // blanks in a row that end the final flush of a last chunk

    bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonavel
