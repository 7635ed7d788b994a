#pragma once
// One segment per word from the streaming recogniser's token timings: once for a finished
// list, and incrementally for the list that grows while a recording runs. Also the live
// recogniser's engine names and quality word, which stored notes carry.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "sonavel/shared/asr-result.hpp"
#include "transcription/segment.hpp"

namespace transcription {

// The engine of a note whose transcript came from the live recogniser.
inline constexpr std::string_view nemotronLiveEngineName = "nemotron-multilingual-streaming-0.6b";
// The quality word of such a note.
inline constexpr std::string_view nemotronLiveQuality = "nemotron";
// Engines of recordings made with the live recogniser on other platforms.
inline constexpr std::string_view windowsLiveEngineName = "nemotron-3.5-asr-streaming-0.6b@1120ms+ggml";
inline constexpr std::string_view androidLiveEngineName = "nemotron-3.5-asr-streaming-0.6b@1120ms+onnx";

// "nemotron" for exactly one of the three live engine names; "apple" for any other.
std::string_view liveNoteQuality(std::string_view engine);

namespace NemotronSegments {

// A piece starting with "▁" starts a word; tags ("<...>") are skipped; a word runs from
// its first piece's start to its last piece's end, plus offset seconds. Empty words are
// dropped.
std::vector<Segment> segments(std::span<const sonavel::TokenTiming> timings, double offset = 0);

}  // namespace NemotronSegments

// Words of a growing timing list, each settled word segmented once: an update costs the
// unsettled tail, not the whole recording. For a list that only grows the result equals
// NemotronSegments::segments over the whole list.
class NemotronSegmentBuilder {
public:
    explicit NemotronSegmentBuilder(double offset = 0) : offset_(offset) {}

    // The whole current list in, the whole current word list out. A list shorter than the
    // last one (the recogniser was reset) starts over.
    std::vector<Segment> update(std::span<const sonavel::TokenTiming> timings);

private:
    double offset_;
    std::vector<Segment> settled_;  // words that can no longer change
    std::size_t consumed_ = 0;  // first timing not covered by settled_
    std::size_t seen_ = 0;  // timings at the last update
};

}  // namespace transcription
