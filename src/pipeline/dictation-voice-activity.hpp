#pragma once
// Whether the person dictating is speaking, chunk by chunk of 16 kHz audio: the speech
// package's voice-activity model with hysteresis, a higher probability needed to enter
// speech than to stay in it. Without its model it decides nothing. One ingest at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sonavel/vad/vad-types.hpp"

namespace sonavel {
class VadManager;
}

namespace pipeline {

class DictationVoiceActivity {
public:
    struct Decision {
        bool speaking = false;
        double at = 0;  // seconds: the end of the chunk, from the first sample processed
        bool operator==(const Decision&) const = default;
    };

    static constexpr std::size_t chunkSamples = 4096;  // 0.256 s at 16 kHz, the detector's chunk
    static constexpr double sampleRate = 16000;

    DictationVoiceActivity(float enter, float stay);
    ~DictationVoiceActivity();

    // Loads the model from where the voice-activity model is looked for; false when it is
    // missing or will not load.
    bool prepare();
    // One decision per chunk this call completes. Before prepare succeeded the samples are
    // dropped; a chunk the detector refuses gives no decision but keeps the times aligned.
    std::vector<Decision> ingest(std::span<const float> samples);

private:
    const float enter_;
    const float stay_;
    std::mutex lock_;  // guards manager_, which prepare sets while audio may arrive
    std::shared_ptr<sonavel::VadManager> manager_;
    sonavel::VadStreamState state_ = sonavel::VadStreamState::initial();
    std::vector<float> pending_;
    std::int64_t processed_ = 0;
    bool speaking_ = false;
};

}  // namespace pipeline
