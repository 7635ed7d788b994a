/*
 * Maps the stages to their text and bundle names, and merges the results of consecutive runs into
 * one. The name lookups are plain switches, and parsing a stage reuses the forward mapping.
 * Joining appends samples, ids and durations in run order and sums counts and timings, so each
 * run's end ids remain inside the joined id list.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"

#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"

namespace sonavel {

std::string_view rawValue(KokoroAneStage stage) {
    switch (stage) {
        case KokoroAneStage::albert: return "albert";
        case KokoroAneStage::postAlbert: return "postAlbert";
        case KokoroAneStage::alignment: return "alignment";
        case KokoroAneStage::prosody: return "prosody";
        case KokoroAneStage::noise: return "noise";
        case KokoroAneStage::vocoder: return "vocoder";
        case KokoroAneStage::tail: return "tail";
    }
    // The switch has no default, so compilers can warn about an unhandled stage; this line serves
    // values outside the enum.
    return {};
}

// Searches by rawValue, so the two directions cannot disagree, but a new stage must also be added
// to allKokoroAneStages to be found.
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) {
    for (auto stage : allKokoroAneStages) {
        if (rawValue(stage) == raw) return stage;
    }
    return std::nullopt;
}

std::string_view bundleName(KokoroAneStage stage) {
    namespace names = ModelNames::KokoroAne;
    switch (stage) {
        case KokoroAneStage::albert: return names::albert;
        case KokoroAneStage::postAlbert: return names::postAlbert;
        case KokoroAneStage::alignment: return names::alignment;
        case KokoroAneStage::prosody: return names::prosody;
        case KokoroAneStage::noise: return names::noise;
        case KokoroAneStage::vocoder: return names::vocoder;
        case KokoroAneStage::tail: return names::tail;
    }
    return {};
}

double KokoroAneStageTimings::totalMs() const {
    return albert + postAlbert + alignment + prosody + noise + vocoder + tail + nativeSource + decoder + generator;
}

double KokoroAneSynthesisResult::durationSeconds() const {
    // The zero test avoids a division by zero. 36,000 samples at 24,000 per second give 1.5
    // seconds.
    return sampleRate == 0 ? 0.0 : static_cast<double>(samples.size()) / sampleRate;
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenating(const std::vector<KokoroAneSynthesisResult>& results) {
    KokoroAneSynthesisResult joined;
    // The first run's rate stands for all, and nothing is resampled, so the runs must share one
    // rate.
    joined.sampleRate = results.empty() ? KokoroAneConstants::sampleRate : results.front().sampleRate;
    // Starts true only when there is a run, so joining nothing reports false; after that a single
    // run without the fast vocoder turns it false for good.
    joined.usedFastVocoder = !results.empty();
    // Sized once: long texts join many runs of hundreds of thousands of samples each.
    std::size_t samples = 0, ids = 0, durations = 0;
    for (const auto& result : results) {
        samples += result.samples.size();
        ids += result.inputIds.size();
        durations += result.predictedDurations.size();
    }
    joined.samples.reserve(samples);
    joined.inputIds.reserve(ids);
    joined.predictedDurations.reserve(durations);
    auto& t = joined.timings;
    for (const auto& result : results) {
        joined.samples.insert(joined.samples.end(), result.samples.begin(), result.samples.end());
        joined.encoderTokens += result.encoderTokens;
        joined.acousticFrames += result.acousticFrames;
        joined.inputIds.insert(joined.inputIds.end(), result.inputIds.begin(), result.inputIds.end());
        // Appended in the same order as the ids, so position i still refers to the same token in
        // both lists when each run's lists match in length.
        joined.predictedDurations.insert(joined.predictedDurations.end(), result.predictedDurations.begin(),
                                         result.predictedDurations.end());
        const auto& r = result.timings;
        t.albert += r.albert;
        t.postAlbert += r.postAlbert;
        t.alignment += r.alignment;
        t.prosody += r.prosody;
        t.noise += r.noise;
        t.vocoder += r.vocoder;
        t.tail += r.tail;
        t.nativeSource += r.nativeSource;
        t.decoder += r.decoder;
        t.generator += r.generator;
        joined.usedFastVocoder = joined.usedFastVocoder && result.usedFastVocoder;
    }
    return joined;
}

}  // namespace sonavel
