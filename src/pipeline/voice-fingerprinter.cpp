/*
 * Turns recorded audio and speaker turns into one averaged voice embedding per speaker. The two
 * public calls take jobs_ and hand the work to fingerprintsLocked, which cuts out a speaker's solo
 * stretches, embeds them window by window and averages the results. The recording overload first
 * reads a channel as mono samples and merges the channels' results into one map. The mutex also
 * guards extractor_, which is filled on first use, so the private methods must be entered with it
 * held.
 */
#include "pipeline/voice-fingerprinter.hpp"

#include <cmath>
#include <set>

#include "pipeline/voice-log.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "tarnwick/voices/voice-math.hpp"
#include "transcription/diarizer-audio.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/voice-solo.hpp"

namespace pipeline {
namespace {

namespace VoiceSolo = transcription::VoiceSolo;

// Both the rate asked of the audio reader and the factor between seconds and sample indices, so
// the two cannot drift apart.
constexpr double sampleRate = 16000;

// The sample index of a time: nearest, halves away from zero.
std::size_t sampleAt(double seconds, std::size_t lower, std::size_t upper) {
    // 1.00004 s gives 16000.64 and so index 16001. The bounds are tested while the value is still
    // a double, because converting one that does not fit in size_t is undefined.
    const double index = std::round(seconds * sampleRate);
    // Written as a negated comparison so that NaN also ends at lower.
    if (!(index > double(lower))) return lower;
    if (index >= double(upper)) return upper;
    return static_cast<std::size_t>(index);
}

// Root mean square, summed in double: 0.5 and -0.5 give sqrt(0.5 / 2) = 0.5. Empty input returns 0
// instead of dividing by zero.
double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float sample : samples) sum += double(sample) * double(sample);
    return std::sqrt(sum / double(samples.size()));
}

}  // namespace

VoiceFingerprinter::VoiceFingerprinter(std::optional<std::filesystem::path> modelBase) : modelBase_(std::move(modelBase)) {}

VoiceFingerprinter& VoiceFingerprinter::shared() {
    static VoiceFingerprinter fingerprinter;
    return fingerprinter;
}

std::filesystem::path VoiceFingerprinter::modelFolder() const {
    // Resolved anew on each call when no folder was given.
    return modelBase_ ? *modelBase_ : transcription::VoiceModel::base();
}

bool VoiceFingerprinter::isAvailable() const { return transcription::VoiceModel::isPresent(modelFolder()); }

const sonavel::EmbeddingExtractor& VoiceFingerprinter::extractor() {
    // Needs jobs_ held. If loading throws, extractor_ stays empty and the next job that needs it
    // tries again.
    if (!extractor_) {
        platform::Model model = platform::Model::load(
            transcription::VoiceModel::modelURL(modelFolder()),
            sonavel::MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::all));
        extractor_.emplace(std::move(model));
    }
    return *extractor_;
}

VoiceFingerprinter::Fingerprints VoiceFingerprinter::fingerprints(std::span<const float> samples16k,
                                                                  std::span<const SpeakerTurn> turns,
                                                                  const std::string& channel) {
    // Held for the whole job, model loading included, so a second caller waits until the first is
    // done.
    std::lock_guard guard(jobs_);
    return fingerprintsLocked(samples16k, turns, channel);
}

VoiceFingerprinter::Fingerprints VoiceFingerprinter::fingerprintsLocked(std::span<const float> samples16k,
                                                                        std::span<const SpeakerTurn> turns,
                                                                        const std::string& channel) {
    // A set, because a speaker usually has many turns but must be worked through once.
    std::set<std::string> speakers;
    for (const SpeakerTurn& turn : turns) speakers.insert(turn.speaker);
    Fingerprints result;
    for (const std::string& speaker : speakers) {
        std::vector<float> solo;
        for (const VoiceSolo::TimeRange& range : VoiceSolo::ranges(speaker, turns)) {
            const std::size_t begin = sampleAt(range.start, 0, samples16k.size());
            // The lower bound is begin, so a range that ends before it starts gives an empty piece
            // and not a reversed iterator pair.
            const std::size_t end = sampleAt(range.end, begin, samples16k.size());
            solo.insert(solo.end(), samples16k.begin() + std::ptrdiff_t(begin), samples16k.begin() + std::ptrdiff_t(end));
        }
        // Counts the joined solo audio, without the gaps between ranges: 40000 samples are 2.5 s,
        // too little for a fingerprint.
        const double seconds = double(solo.size()) / sampleRate;
        if (seconds < VoiceSolo::minTotalSeconds) continue;
        // These positions index the joined solo samples, not the recording, so one window can span
        // several separate stretches.
        const auto windows = VoiceSolo::windows(solo.size());
        if (windows.empty()) continue;

        // Fetched only once a speaker has enough audio, so a job without one never loads the
        // model.
        const sonavel::EmbeddingExtractor& embedder = extractor();
        // The whole window belongs to the one speaker of the three the extractor takes.
        const std::vector<std::vector<float>> masks{std::vector<float>(maskFrames, 1.0f), std::vector<float>(maskFrames, 0.0f),
                                                    std::vector<float>(maskFrames, 0.0f)};
        std::vector<std::vector<float>> embeddings;
        for (const VoiceSolo::SampleRange& window : windows) {
            const auto embedded = embedder.getEmbeddings(
                std::span<const float>(solo).subspan(window.begin, window.end - window.begin), masks, minActivityThreshold);
            // Only the first result counts, since the first mask is the one filled with ones. An
            // invalid window is dropped and the speaker's other windows still count. Scaling to
            // unit length gives the windows equal weight in the mean.
            if (!embedded.empty() && tarnwick::VoiceMath::isValid(embedded.front())) {
                embeddings.push_back(tarnwick::VoiceMath::unit(embedded.front()));
            }
        }
        const std::optional<std::vector<float>> mean = tarnwick::VoiceMath::mean(embeddings);
        if (!mean || !tarnwick::VoiceMath::isValid(*mean)) continue;
        // The stored seconds cover the speaker's whole solo audio, even where some windows gave no
        // embedding.
        result[speaker] = tarnwick::Fingerprint{*mean, seconds, channel};
    }
    return result;
}

VoiceFingerprinter::Fingerprints VoiceFingerprinter::fingerprints(const std::filesystem::path& audio,
                                                                  const std::vector<std::vector<SpeakerTurn>>& turnsByChannel) {
    // The lock is taken once for both channels. The loop must therefore call fingerprintsLocked:
    // the public overload would lock the same non-recursive mutex again.
    std::lock_guard guard(jobs_);
    if (!isAvailable()) return {};
    static const char* const names[] = {"mic", "system"};
    Fingerprints result;
    // The limit of 2 matches the length of names; a higher one would read past its end.
    for (std::size_t channel = 0; channel < std::min<std::size_t>(2, turnsByChannel.size()); ++channel) {
        const auto& turns = turnsByChannel[channel];
        // Tested before the audio is read, so a channel nobody speaks on costs no decoding.
        if (turns.empty()) continue;
        const auto samples = transcription::DiarizerAudio::monoSamples(std::int64_t(channel), audio, sampleRate);
        // A channel at a constant 0.00005 has that same RMS, below the 0.0001 limit, and is
        // skipped.
        if (!samples || samples->empty() || rms(*samples) < silentChannelRMS) continue;
        try {
            for (auto& [speaker, fingerprint] : fingerprintsLocked(*samples, turns, names[channel])) {
                // A speaker id found on both channels keeps the later channel's fingerprint. A
                // failing channel adds nothing, because the throw comes before this loop starts.
                result[speaker] = std::move(fingerprint);
            }
        } catch (const std::exception& error) {
            voiceLog().log(platform::SystemLogType::error,
                           "fingerprinting channel " + std::to_string(channel) + " failed: " + error.what(), true);
            break;
        }
    }
    return result;
}

}  // namespace pipeline
