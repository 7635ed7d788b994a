#pragma once
// Which slot of a new Sortformer window continues which slot of what is merged so far,
// decided from the frames the two share. A window numbers its speakers in its own order.

#include <cstdint>
#include <span>
#include <vector>

namespace sonavel::SortformerSpeakerStitcher {

// global and window: frame-major probabilities of the shared frames (frame f, slot s at
// f × numSpeakers + s). Returns, for each window slot, the merged slot it continues: the
// assignment with the largest summed overlap of activity, searched exhaustively (meant
// for the few slots of a Sortformer model); ties go to the one met first, so the identity
// wins unless another scores strictly more. The identity for no frames, no slots, or
// arrays shorter than frames × numSpeakers.
std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window, std::int64_t frames,
                                    std::int64_t numSpeakers);

}  // namespace sonavel::SortformerSpeakerStitcher
