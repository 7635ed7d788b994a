#pragma once
// When each Paraformer token was spoken. The CIF weights, upsampled to 20 ms steps, give
// every token a nominal firing time; the token is then moved onto the voiced stretch of
// the audio nearest that time, or laid back to back where none is found. Pieces ending in
// the continuation mark "@@" are joined with the piece after them.

#include <span>
#include <string>
#include <vector>

#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {

struct TimestampedSegment {
    double startTime = 0;  // seconds from the start of the audio, never negative
    double endTime = 0;  // seconds
    std::string text;  // never empty
    bool operator==(const TimestampedSegment&) const = default;
};

namespace ParaformerTimestamps {

// Indices at which the running sum of the weights reaches threshold; each fire takes 1.0
// (not the threshold) off the sum.
std::vector<int> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold);
// Root mean square of back-to-back blocks of sampleRate × hopSec samples (at least one); a
// last partial block is dropped, and audio no longer than one block gives nothing.
std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
// Each value the mean of itself and window / 2 neighbours on each side (fewer at the ends);
// unchanged for a window of 1 or less, or not below the number of values.
std::vector<float> smooth(std::span<const float> values, int window);
// The sorted value at index q × (count − 1), truncated; 0 for no values.
float percentile(std::span<const float> values, float q);

// The segments of the decoded token ids over the CIF weights of the encoder frames and the
// 16 kHz input samples. Ids 0 to 2 and ids without a non-empty piece are left out; nothing
// usable, or fewer than two fires, gives no segment.
std::vector<TimestampedSegment> segments(std::span<const int> tokenIds, const TokenIdMap& vocabulary,
                                         std::span<const float> alphas, std::span<const float> audio);

}  // namespace ParaformerTimestamps
}  // namespace sonavel
