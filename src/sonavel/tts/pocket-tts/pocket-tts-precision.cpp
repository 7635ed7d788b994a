/*
 * Turns a model placement into its text and back; parsing compares with the texts the first
 * function returns, so both directions agree.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-precision.hpp"

namespace sonavel {

std::string_view rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view rawValue) {
    // A placement missing from this list would have a text that parses to none.
    for (const auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        if (sonavel::rawValue(placement) == rawValue) return placement;
    }
    return std::nullopt;
}

}  // namespace sonavel
