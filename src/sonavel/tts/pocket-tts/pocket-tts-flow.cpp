/*
 * Turns transformer output into latent frames and prepares the data around that step: token
 * embeddings, a frame estimate and the latent and start arrays. flowDecode takes its noise from
 * the caller's generator, so the order of calls matters for a repeatable result. The array
 * builders all go through denseFloats, which copies its input, so the caller's buffer may go away
 * afterwards.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"

namespace sonavel {
namespace {

std::shared_ptr<platform::MultiArray> denseFloats(platform::MultiArray::Shape shape, std::span<const float> values) {
    auto array = platform::MultiArray::make(std::move(shape), platform::MultiArrayDataType::float32, false,
                                            platform::MultiArrayLayout::dense);
    // Too few values would make the memcpy read past the span; surplus values are simply not
    // copied.
    if (values.size() < array->count()) throw std::invalid_argument("fewer values than the array holds");
    std::memcpy(array->data<float>(), values.data(), array->count() * sizeof(float));
    return array;
}

}  // namespace

namespace PocketTtsSynthesizer {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

LatentFrame flowDecode(const platform::MultiArray& transformerOut, float temperature, const platform::Model& model, SeededRNG& rng) {
    LatentFrame noise{};
    fillFlowNoise(rng, temperature, noise);
    const auto hidden = platform::readFloats(transformerOut, static_cast<std::size_t>(PocketTtsConstants::transformerDim));
    const auto outputs = model.prediction(platform::DictionaryFeatureProvider({
        {"transformer_out", denseFloats({1, static_cast<std::size_t>(PocketTtsConstants::transformerDim)}, hidden)},
        {"latent_init", denseFloats({1, noise.size()}, noise)},
    }));
    const auto names = outputs.featureNames();
    // Without an output called latent_final the first listed one is taken, and the count check
    // below refuses it if it holds fewer values than a latent frame.
    const std::string name = names.contains("latent_final") ? "latent_final" : names.empty() ? "" : *names.begin();
    const auto latent = outputs.featureValue(name);
    if (!latent || latent->count() < noise.size())
        throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    LatentFrame result{};
    platform::readFloats(*latent, result);
    return result;
}

std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants) {
    constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    const auto& table = constants.textEmbedTable;
    const auto rows = static_cast<std::int64_t>(table.size() / width);
    std::vector<std::vector<float>> embeddings;
    // Clamping needs at least one row, since with none its upper bound would be -1. No ids and an
    // empty table still give an empty result.
    if (rows == 0 && !ids.empty()) throw PocketTTSError::processingFailed("PocketTTS text embedding table is empty");
    embeddings.reserve(ids.size());
    for (const int id : ids) {
        std::int64_t row = id;
        // With 4001 rows, id 5000 reads row 4000 and id -3 reads row 0, so the result keeps one
        // embedding per id, in order.
        if (row < 0 || row >= rows) {
            logger().warning(fmt::format("Token ID {} out of range [0, {}), clamping", id, rows));
            row = std::min(rows - 1, std::max<std::int64_t>(row, 0));
        }
        const auto start = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
        embeddings.emplace_back(start, start + static_cast<std::ptrdiff_t>(width));
    }
    return embeddings;
}

// Only a space ends a word; a tab or newline counts as part of one. Three words give (3 + 2) *
// 12.5 = 62.5, cut to 62 frames, and empty text still gets 25.
std::int64_t estimateMaxFrames(std::string_view text) {
    std::int64_t words = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c != ' ' && !inWord) ++words;
        inWord = c != ' ';
    }
    return static_cast<std::int64_t>((static_cast<double>(words) + 2.0) * 12.5);
}

std::shared_ptr<platform::MultiArray> createSequenceFromLatent(std::span<const float> latent) {
    return denseFloats({1, 1, static_cast<std::size_t>(PocketTtsConstants::latentDim)}, latent);
}

std::shared_ptr<platform::MultiArray> createNaNSequence() {
    std::array<float, PocketTtsConstants::latentDim> values;
    // This is the quiet NaN bit pattern of a 32-bit IEEE float. NaN is unequal to itself, so the
    // array cannot be recognised later by comparing values.
    values.fill(std::bit_cast<float>(0x7FC00000u));
    return createSequenceFromLatent(values);
}

// One-dimensional, unlike the [1, 1, 32] sequences above, though both hold 32 values.
std::shared_ptr<platform::MultiArray> createBosEmbedding(std::span<const float> values) {
    return denseFloats({static_cast<std::size_t>(PocketTtsConstants::latentDim)}, values);
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
