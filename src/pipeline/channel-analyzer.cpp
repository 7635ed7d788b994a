#include "pipeline/channel-analyzer.hpp"

#include <algorithm>

#include "transcription/speaker-turn-cleanup.hpp"

namespace pipeline {

ChannelAnalyzer::LoadedDiarizer ChannelAnalyzer::loadDiarizer(const std::string& prefix,
                                                              const platform::CancellationToken& token,
                                                              DiarizerLoader& loader) {
    try {
        return {std::make_unique<SpeakerDiarizer>(*loader.models(token), prefix), {}};
    } catch (const std::exception& error) {
        return {nullptr, std::string("speaker labels unavailable: ") + error.what()};
    }
}

std::vector<SpeakerTurn> ChannelAnalyzer::offlineTurns(std::span<const float> samples16k, const std::string& prefix,
                                                       bool shortRecordingFloor, const platform::CancellationToken& token,
                                                       DiarizerLoader& loader) {
    SpeakerDiarizer diarizer(*loader.models(token), prefix);
    for (std::size_t from = 0; from < samples16k.size(); from += offlinePieceSamples) {
        token.throwIfCancelled();
        const std::size_t count = std::min(offlinePieceSamples, samples16k.size() - from);
        diarizer.diarizer_.appendAudio(samples16k.subspan(from, count));
        diarizer.feed(diarizer.diarizer_.processBufferedAudio());
    }
    const std::vector<SpeakerTurn> turns = diarizer.finish();
    return transcription::SpeakerTurnCleanup::pruningSpuriousSpeakers(turns, pruningAbsoluteFloorSeconds,
                                                                      pruningRelativeFloor, shortRecordingFloor);
}

}  // namespace pipeline
