#pragma once
// One voice fingerprint per speaker of a recording, each taken only from stretches where
// that speaker talks alone: at most 30 windows of 10 s, embedded and averaged. Jobs run
// one at a time; the embedding model is loaded by the first job that needs it and kept.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonavel/diarizer/extraction/embedding-extractor.hpp"
#include "tarnwick/voices/voice-recognition.hpp"
#include "transcription/segment.hpp"

namespace pipeline {

using transcription::SpeakerTurn;

class VoiceFingerprinter {
public:
    using Fingerprints = std::map<std::string, tarnwick::Fingerprint>;  // by speaker id

    // None: the standard place of the voice model.
    explicit VoiceFingerprinter(std::optional<std::filesystem::path> modelBase = std::nullopt);
    // The process's fingerprinter, over the standard place.
    static VoiceFingerprinter& shared();

    // The models folder looked in.
    std::filesystem::path modelFolder() const;
    // Whether the voice model is there.
    bool isAvailable() const;

    // One channel's 16 kHz samples, named channel in the fingerprints. Speakers with under
    // 3 s of solo audio, or no valid embedding, get none. Throws the model-loading and
    // embedding errors.
    Fingerprints fingerprints(std::span<const float> samples16k, std::span<const SpeakerTurn> turns,
                              const std::string& channel);
    // The first two channels of a saved recording ("mic", "system"), each with its turns;
    // silent or unreadable channels are skipped. Never throws: a channel whose
    // fingerprinting fails is logged and ends the pass with what the earlier gave.
    Fingerprints fingerprints(const std::filesystem::path& audio, const std::vector<std::vector<SpeakerTurn>>& turnsByChannel);

    static constexpr double silentChannelRMS = 0.0001;
    static constexpr float minActivityThreshold = 10.0f;
    static constexpr std::size_t maskFrames = 589;

private:
    Fingerprints fingerprintsLocked(std::span<const float> samples16k, std::span<const SpeakerTurn> turns,
                                    const std::string& channel);
    const sonavel::EmbeddingExtractor& extractor();

    std::optional<std::filesystem::path> modelBase_;
    std::mutex jobs_;  // one job at a time
    std::optional<sonavel::EmbeddingExtractor> extractor_;
};

}  // namespace pipeline
