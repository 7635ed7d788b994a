#pragma once
// A synthetic LS-EEND model of a small geometry (8 kHz, hop 80, window 200, 23 mels,
// context 7, subsampling 10, chunk 10, convDelay 2, four speakers): every "*_new" state is
// the state plus one, and the probability of speaker s in output frame i follows how far mel
// band group s (bands 5 s to 5 s + 4) of the block's frame 7 + 10 i stands above the other
// groups, plus a trace of the block count carried in "enc_scale", so that a lost or doubled
// state shows in the output.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sonavel/diarizer/lseend/lseend-types.hpp"

namespace sonavel::testing {

struct LSEENDScript {
    std::atomic<int> failAtStep = -1;  // the prediction (counted from 0) that throws
    std::atomic<int> steps = 0;
    std::mutex lock;
    std::vector<std::vector<float>> features;  // the "features" of every prediction
    std::vector<std::vector<float>> masks;  // the "valid_mask" of every prediction
};

// The small geometry of the tests, with snake-case keys in part.
std::string smallConfigJson();
LSEENDMetadata smallMetadata();

// Registers the model under name and writes its bundle; metadataConfig is its "config"
// entry (none: no "config" at all).
void writeLSEENDBundle(const std::filesystem::path& bundle, const std::string& name,
                       std::shared_ptr<LSEENDScript> script,
                       const std::optional<std::string>& metadataConfig = smallConfigJson());

// Tones at 300, 780, 1300 and 2200 Hz fall into band groups 0 to 3 of the small model; a
// faint noise floor lies under everything.
std::vector<float> toneTurns(const std::vector<std::tuple<int, double, double>>& turns, double seconds,
                             double sampleRate = 8000);

}  // namespace sonavel::testing
