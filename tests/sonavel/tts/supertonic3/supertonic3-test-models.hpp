#pragma once
// Scripted Supertonic-3 models and fixtures for the tests. The duration predictor answers the
// scripted seconds (float16), the text encoder an embedding of 256 x 128 values i / 1000, the
// vector estimator halves its latent (float64, padded rows), and the vocoder voices
// `vocoderFramesSamples` samples per latent frame, sample j being channel 0 at frame j / that
// count. Every model records what it was given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "sonavel/tts/supertonic3/supertonic3-voice-style.hpp"

namespace sonavel::supertonic3_testing {

struct Supertonic3Script {
    std::mutex lock;
    float duration = 1.0f;                 // seconds the duration predictor answers
    std::size_t vocoderFrameSamples = 3072;  // samples the vocoder gives per latent frame
    bool vocoderOmitsWav = false;
    std::function<void()> afterDuration;  // run by the duration predictor before it answers
};

struct Supertonic3EstimatorCall {
    std::vector<float> noisyLatent;
    platform::MultiArray::Shape latentShape;
    std::vector<float> latentMask;
    float currentStep = 0;
    float totalStep = 0;
    std::vector<float> textEmb;
    platform::MultiArray::Shape styleShape;
    std::size_t textMaskCount = 0;
};

struct Supertonic3Record {
    std::mutex lock;
    std::vector<std::vector<std::int32_t>> durationTextIds;  // "text_ids" of every duration run
    std::vector<platform::MultiArray::Shape> durationStyleShapes;
    std::size_t encoderRuns = 0;
    std::vector<Supertonic3EstimatorCall> estimatorCalls;
    std::vector<std::vector<float>> vocoderLatents;
    std::vector<platform::MultiArray::Shape> vocoderShapes;
};

struct Supertonic3Models {
    explicit Supertonic3Models(std::string prefix);
    // The three fixed models, every vector-estimator file of every variant, tts.json (config, else
    // the defaults) and an identity unicode_indexer.json of 0x3100 entries, in folder.
    void write(const std::filesystem::path& folder, const std::optional<std::string>& config = std::nullopt) const;

    std::string prefix;
    std::shared_ptr<Supertonic3Script> script = std::make_shared<Supertonic3Script>();
    std::shared_ptr<Supertonic3Record> record = std::make_shared<Supertonic3Record>();
};

// A voice-style file whose ttl value i is i / 12800 and dp value i is -i / 128, with the given
// dims, and the "type" key unless omitted.
std::string supertonic3VoiceJson(const std::vector<std::int64_t>& ttlDims = {1, 50, 256}, const std::vector<std::int64_t>& dpDims = {1, 8, 16},
                                 bool withType = true);
Supertonic3VoiceStyle supertonic3Voice();

// Uniforms (k * 2654435761 mod 2^24) / 2^24 for k = start, start + 1, ...: exact in float, and
// k = 0 gives 0, which meets the noise's floor.
UniformSource supertonic3Uniforms(std::uint64_t start = 1);

// Element c is c, for c below size.
std::vector<std::int64_t> supertonic3IdentityIndexer(std::size_t size = 0x3100);

// The vector-estimator files of every variant and bucket, relative to the repository folder.
std::vector<std::string> supertonic3EstimatorFiles();

}  // namespace sonavel::supertonic3_testing
