#pragma once
// The version 3 Kokoro chain: the seven stage models with length buckets for the first stage
// (the smallest fitting "KokoroAlbert_<n>", padded and masked), and, when the tail runs on
// CPU and GPU, a fast decoder (the harmonic source computed here, a bucketed decoder model and
// a source generator) in place of the noise, vocoder and tail stages. Model packages are
// compiled on first use and the bundle kept beside them. One run at a time: the caller holds
// lock() for the whole of run().

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-compute-units.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-native-source.hpp"

namespace sonavel {

class KokoroAneV3Pipeline {
public:
    struct Result {
        std::vector<float> samples;  // 24 kHz, 600 per acoustic frame, all finite
        int acousticFrames = 0;
        std::vector<std::int32_t> predictedDurations;  // after rounding and pauses
        std::map<std::string, double> timings;         // milliseconds by model key, and "NativeSource"
        bool usedFastVocoder = false;
    };

    // Loads every model the folders and units call for; any failure ends construction.
    // Throws KokoroAneV3Error (missingModel), the harmonic source's errors and the platform's.
    KokoroAneV3Pipeline(const std::filesystem::path& baseDirectory, const std::filesystem::path& fastDirectory,
                        const std::filesystem::path& decoderDirectory, const KokoroAneComputeUnits& computeUnits);

    // inputIds: 2 to 512 ids; style: 256 finite values, the timbre half first. Throws
    // KokoroAneV3Error, KokoroAneError::acousticFramesExceedCap, platform::CancellationError and
    // the models' errors; the pipeline stays usable.
    Result run(const std::vector<std::int32_t>& inputIds, const std::vector<float>& style, float speed,
               const std::vector<KokoroAnePauses::Span>& pauses, const platform::CancellationToken& cancellation = {});

    std::mutex& lock() { return lock_; }

    const std::vector<int>& albertBuckets() const { return albertBuckets_; }
    const std::vector<int>& decoderBuckets() const { return decoderBuckets_; }
    bool hasNativeSource() const { return source_.has_value(); }

    // The last axis of a float16 array of rank 2 or 3 and first dimension 1, cropped or
    // zero-padded to length; KokoroAneV3Error::invalidInput("Invalid resize shape") otherwise.
    static std::shared_ptr<platform::MultiArray> resizeTime(const platform::MultiArray& array, std::size_t length);
    // A contiguous float32 copy of the same shape.
    static std::shared_ptr<platform::MultiArray> single(const platform::MultiArray& array);

private:
    platform::DictionaryFeatureProvider predict(const std::string& key, const platform::DictionaryFeatureProvider::Features& inputs,
                                                std::map<std::string, double>& timings, const platform::CancellationToken& cancellation) const;

    std::map<std::string, platform::Model> models_;
    std::vector<int> albertBuckets_;
    std::vector<int> decoderBuckets_;
    std::optional<KokoroAneV3NativeSource> source_;
    std::mutex lock_;
};

}  // namespace sonavel
