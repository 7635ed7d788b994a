/*
 * Feeds audio through a streaming diarizer and hands the speaker probabilities of each result to a
 * segmenter, which builds the turns. Each stream wraps the shared models in a bundle of its own.
 * append is called as audio arrives and finish once at the end.
 */
#include "pipeline/speaker-diarizer.hpp"

#include <algorithm>

#include "transcription/model-catalogue.hpp"

namespace pipeline {

DiarizerLoader& DiarizerLoader::shared() {
    // Built on the first call, which C++ makes safe between threads; the lambda is only stored
    // here.
    static DiarizerLoader loader([] { return loadFrom(transcription::SpeakerModel::base()); });
    return loader;
}

sonavel::Nemotron3Models DiarizerLoader::loadFrom(const std::filesystem::path& base) {
    return sonavel::Nemotron3Models::loadFromHuggingFace(transcription::SpeakerModel::config(), base,
                                                         platform::ComputeUnits::all);
}

namespace {

sonavel::Nemotron3Models streamModels(const sonavel::Nemotron3Models& shared) {
    return sonavel::Nemotron3Models(transcription::SpeakerModel::config(), shared.model(), shared.silenceEmbedding(),
                                    std::nullopt, 0);
}

}  // namespace

SpeakerDiarizer::SpeakerDiarizer(const sonavel::Nemotron3Models& models, std::string prefix)
    : diarizer_(transcription::SpeakerModel::config(), streamModels(models)), segmenter_(std::move(prefix)) {}

void SpeakerDiarizer::feed(const std::vector<sonavel::Nemotron3ChunkResult>& results) {
    for (const auto& result : results) segmenter_.append(result.probabilities, result.frameCount);
}

std::optional<std::vector<SpeakerTurn>> SpeakerDiarizer::append(std::span<const float> samples) {
    diarizer_.appendAudio(samples);
    const auto results = diarizer_.processBufferedAudio();
    // The samples stay buffered in the diarizer; with no new results the turns are as they were.
    if (results.empty()) return std::nullopt;
    feed(results);
    return segmenter_.turns();
}

std::vector<SpeakerTurn> SpeakerDiarizer::finish() {
    // The diarizer's last results must reach the segmenter before it is closed, or the end of the
    // audio would be missing from the turns.
    feed(diarizer_.finishStream());
    segmenter_.finish();
    return segmenter_.turns();
}

}  // namespace pipeline
