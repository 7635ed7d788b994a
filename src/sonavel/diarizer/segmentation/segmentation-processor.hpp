#pragma once
// Runs the powerset speaker-segmentation model on one chunk of 16 kHz mono audio and
// turns its per-frame class scores into the activity of three local speakers. Each of the
// seven classes stands for one set of simultaneously active speakers (nobody, one of
// three, or one of the three pairs); the best class of a frame sets its speakers to 1.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/feature-provider.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

// segments[batch][frame][speaker], each 0 or 1.
using SpeakerActivity = std::vector<std::vector<std::vector<float>>>;

class SegmentationProcessor {
public:
    static constexpr std::size_t speakerCount = 3;
    // Class index to the local speakers it activates.
    static constexpr std::array<std::array<bool, speakerCount>, 7> powersetTable = {{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};

    // The chunk, cut or padded with zeros to chunkSize samples, runs as "audio"
    // [1, 1, chunkSize]; gives one batch of per-frame activity and the model's whole output.
    // Throws DiarizerError processingFailed when "segments" is missing, has fewer than
    // three dimensions or picks a class beyond the table; std::invalid_argument for a
    // chunk size below 1; the model's and the allocator's errors unchanged.
    std::pair<SpeakerActivity, platform::DictionaryFeatureProvider> getSegments(std::span<const float> audioChunk,
                                                                                const platform::Model& segmentationModel,
                                                                                std::int64_t chunkSize) const;

    // scores[batch][frame][class] to activity: the first highest class of each frame
    // decides; a frame without scores stays silent. Every batch is read with the frame
    // count of the first. Throws DiarizerError processingFailed for a class beyond the table.
    static SpeakerActivity powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);

private:
    AppLogger logger_{"Segmentation"};
};

}  // namespace sonavel
