#pragma once
// The live analysis of one recording channel. What stands here so far: the shared
// diarizer models turned into a ready stream, and the speaker turns of a whole channel.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pipeline/speaker-diarizer.hpp"

namespace pipeline {

class ChannelAnalyzer {
public:
    struct LoadedDiarizer {
        std::unique_ptr<SpeakerDiarizer> diarizer;  // none when the models could not be had
        std::string problem;  // "speaker labels unavailable: " and the error, without a diarizer
    };
    // Never throws.
    static LoadedDiarizer loadDiarizer(const std::string& prefix, const platform::CancellationToken& token = {},
                                       DiarizerLoader& loader = DiarizerLoader::shared());

    // A whole channel's turns, handed over in 30 s pieces, speakers with too little
    // airtime given to the nearest survivor. Throws the loader's, the diarizer's or a
    // cancellation error (checked before each piece); never partial turns.
    static std::vector<SpeakerTurn> offlineTurns(std::span<const float> samples16k, const std::string& prefix,
                                                 bool shortRecordingFloor, const platform::CancellationToken& token = {},
                                                 DiarizerLoader& loader = DiarizerLoader::shared());

    static constexpr std::size_t offlinePieceSamples = 480'000;  // 30 s at 16 kHz
    static constexpr double pruningAbsoluteFloorSeconds = 5.0;
    static constexpr double pruningRelativeFloor = 0.05;
};

}  // namespace pipeline
