#pragma once
// Fixed values of the token-and-duration recognisers.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavel {

struct ASRConstants {
    static constexpr int sampleRate = 16000;  // samples per second of model input
    static constexpr double maxDurationSeconds = 15.0;  // longest audio one model call takes
    static constexpr int maxModelSamples = 240000;  // the same in samples
    static constexpr double minimumAudioDurationSeconds = 0.3;  // shortest audio accepted
    static constexpr int melHopSize = 160;  // samples between mel frames (10 ms)
    static constexpr int encoderSubsampling = 8;  // mel frames per encoder frame
    static constexpr int encoderHiddenSize = 1024;  // width of an encoder frame
    static constexpr int decoderHiddenSize = 640;  // width of the decoder state
    static constexpr int samplesPerEncoderFrame = 1280;
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr double highWERThreshold = 0.15;  // word error rate
    static constexpr int standardOverlapFrames = 25;  // overlap between chunks, encoder frames
    static constexpr int duplicateFrameTolerance = 25;  // encoder frames within which tokens count as duplicates
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";  // U+2581, starts a word
    static constexpr std::string_view sentencePieceUnknownToken = "<unk>";
    static constexpr std::array<int, 3> punctuationTokens = {7883, 7956, 8020};
    // Marks that end a sentence, ASCII and full-width.
    static constexpr std::array<std::string_view, 6> sentenceFinalPunctuation = {
        ".", "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};

    static_assert(maxModelSamples == sampleRate * 15);
    static_assert(samplesPerEncoderFrame == melHopSize * encoderSubsampling);

    // Encoder frames for a sample count: the count over 1280, rounded up.
    static std::int64_t calculateEncoderFrames(std::int64_t sampleCount);
    // Samples in 0.3 s at a rate, truncated.
    static std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
    // Ids of the tokens that are exactly one sentence-final mark, after one leading
    // word marker or space.
    static std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace sonavel
