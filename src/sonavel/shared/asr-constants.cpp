/*
 * Converts sample counts to encoder frames, works out the shortest accepted sample count for a
 * rate, and finds the sentence-ending tokens of a vocabulary.
 */
#include "sonavel/shared/asr-constants.hpp"

#include <algorithm>

namespace sonavel {

// 1280 samples give 1 frame, 1281 give 2, and 0 or -1 give 0.
std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t sampleCount) {
    // Division truncates toward zero, which is already the ceiling for counts below zero.
    return sampleCount / samplesPerEncoderFrame + (sampleCount % samplesPerEncoderFrame > 0 ? 1 : 0);
}

// A rate of 16000 gives 4800 samples.
std::int64_t ASRConstants::minimumRequiredSamples(std::int64_t rate) {
    return static_cast<std::int64_t>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

std::set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::set<int> ids;
    for (const auto& [id, text] : vocabulary) {
        std::string_view mark = text;
        // At most one prefix is removed and the rest must equal a mark, so " ." counts while "?!"
        // does not.
        if (mark.starts_with(sentencePieceWordBoundary)) {
            mark.remove_prefix(sentencePieceWordBoundary.size());
        } else if (mark.starts_with(' ')) {
            mark.remove_prefix(1);
        }
        if (std::find(sentenceFinalPunctuation.begin(), sentenceFinalPunctuation.end(), mark) != sentenceFinalPunctuation.end()) {
            ids.insert(id);
        }
    }
    return ids;
}

}  // namespace sonavel
