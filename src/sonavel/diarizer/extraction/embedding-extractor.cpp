/*
 * Turns one audio clip and a set of speaker masks into one embedding per mask by running the model
 * once for each mask that is active enough. The waveform array is filled once and shared by all
 * the runs, while the mask array is overwritten before each run. Short clips are repeated to fill
 * the window, and each mask is repeated in the same proportion so that its weights stay in step
 * with the audio.
 */
#include "sonavel/diarizer/extraction/embedding-extractor.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;

// values[0, filled) repeated end to end until count values are filled, each pass doubling
// the filled span.
void repeatToFill(std::vector<float>& values, std::size_t filled, std::size_t count) {
    // Growing the vector first keeps the iterators below valid. With 3 values filled out of 10,
    // the passes reach 6 and then 10; a pass never copies more than is already filled, so source
    // and target do not overlap.
    values.resize(count);
    if (filled == 0) return;
    while (filled < count) {
        const std::size_t take = std::min(count - filled, filled);
        std::copy_n(values.begin(), take, values.begin() + std::ptrdiff_t(filled));
        filled += take;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(platform::Model embeddingModel) : wespeakerModel_(std::move(embeddingModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    if (masks.empty()) return {};
    // The first mask fixes the frame count, because a single mask array of that width serves every
    // speaker.
    const std::size_t frames = masks.front().size();
    for (std::size_t i = 1; i < masks.size(); ++i) {
        if (masks[i].size() != frames) {
            throw std::invalid_argument(
                fmt::format("mask {} holds {} frames, but the first mask holds {}", i, masks[i].size(), frames));
        }
    }
    const std::size_t samples = audio.size();
    ANEMemoryOptimizer optimizer;
    const auto waveform = optimizer.createAlignedArray({3, windowSamples}, platform::MultiArrayDataType::float32);
    const auto mask = optimizer.createAlignedArray({3, frames}, platform::MultiArrayDataType::float32);

    // Audio past 10 s runs on into rows 1 and 2; a shorter clip fills row 0 repeated.
    std::vector<float> clip(audio.begin(), audio.begin() + std::ptrdiff_t(std::min(samples, 3 * windowSamples)));
    // An empty clip has nothing to repeat and is left empty; the valid share below then comes to 0
    // and each mask row is written as zeros.
    if (samples >= 1 && samples < windowSamples) repeatToFill(clip, samples, windowSamples);
    platform::writeFloats(*waveform, clip);

    // The share of the mask's frames that the real audio covers, to the nearest frame.
    const std::size_t valid = std::min(frames, (frames * samples + windowSamples / 2) / windowSamples);

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& weights : masks) {
        float activity = 0;
        for (const float weight : weights) activity += weight;
        // The sum covers the whole mask, including frames beyond the real audio. A sum equal to
        // the threshold still runs the model. The zeros pushed for a skipped speaker keep the
        // results aligned with the mask indexes.
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // For 100 frames and a 4 s clip of 64,000 samples, 40 frames are valid. They are repeated
        // to 80 and then 100, just as the samples go from 64,000 to 128,000 and then 160,000.
        // Weights past the valid share are dropped.
        std::vector<float> row(weights.begin(), weights.begin() + std::ptrdiff_t(valid));
        if (valid >= 1) repeatToFill(row, valid, frames);
        row.resize(3 * frames, 0.0f);  // rows 1 and 2 stay zero
        platform::writeFloats(*mask, row);

        const ZeroCopyDiarizerFeatureProvider inputs({{"waveform", waveform}, {"mask", mask}});
        const auto outputs = wespeakerModel_.prediction(inputs, platform::PredictionOptions{});
        const auto embedding = outputs.featureValue("embedding");
        if (!embedding) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // Row 0 must hold a whole embedding: never read on into the next speaker's row.
        if (embedding->rowLength() < embeddingSize) {
            throw ASRError::processingFailed(
                fmt::format("the embedding output's rows hold {} values, {} needed", embedding->rowLength(), embeddingSize));
        }
        embeddings.push_back(platform::readFloats(*embedding, embeddingSize));
    }
    return embeddings;
}

}  // namespace sonavel
