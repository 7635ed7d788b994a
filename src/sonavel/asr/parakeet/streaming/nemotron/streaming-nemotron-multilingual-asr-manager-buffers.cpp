// Copies between the encoder's and the decoder's tensors: the mel cache in front of a
// chunk, the next mel cache, one encoder frame (plain or projected), the first time step
// of a decoder output. Sources are read through their strides.

#include <algorithm>
#include <stdexcept>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"

namespace sonavel {

using platform::MultiArray;
using namespace nemotron_detail;

namespace {

// Element at a storage offset as float32 (float16 widened).
float elementAt(const MultiArray& array, std::size_t offset) {
    // Float16 elements are stored as raw 16-bit words, hence the uint16_t read and the widening.
    // The offset is used as given, with no bounds check, so callers have to limit their indices
    // first.
    if (array.dataType() == platform::MultiArrayDataType::float16) {
        return platform::floatFromFloat16(array.data<std::uint16_t>()[offset]);
    }
    return array.data<float>()[offset];
}

// The leading dimension has to be 1, which is why the copies below build their offsets from
// strides 1 and 2 alone. The name passed in only labels the error.
void requireRank3(const MultiArray& array, const char* what) {
    if (array.shape().size() != 3 || array.shape()[0] != 1) {
        throw std::invalid_argument(std::string(what) + " must have the shape [1, n, m], not " +
                                    platform::shapeText(array.shape()));
    }
}

// Writes count values as a flat run from the destination's first element, which must
// hold them contiguously.
float* flatDestination(MultiArray& destination, std::size_t count) {
    // Only the total count is compared, so [1, w, 1] and [1, 1, w] are equally good destinations
    // for w values. A larger buffer is accepted too, and whatever lies past the run keeps its old
    // contents.
    if (destination.dataType() != platform::MultiArrayDataType::float32 || destination.count() < count ||
        !destination.isContiguous()) {
        throw std::invalid_argument("a step buffer of " + platform::shapeText(destination.shape()) +
                                    " cannot take " + std::to_string(count) + " float32 values");
    }
    return destination.data<float>();
}

}  // namespace

// The result has a fixed width of totalMelFrames: the first preEncodeCache columns belong to the
// cache and the rest to the chunk. Columns or bands that get no data stay zero. With 65 columns, 9
// of them reserved, a chunk of 40 frames fills columns 9 to 48, and 49 to 64 remain zero.
ArrayRef StreamingNemotronMultilingualAsrManager::prependMelCachePure(const MultiArray* melCache, const MultiArray& chunkMel,
                                                                      std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                                      std::int64_t preEncodeCache) {
    requireRank3(chunkMel, "chunk mel features");
    const auto bands = static_cast<std::size_t>(melFeatures);
    const auto columns = static_cast<std::size_t>(totalMelFrames);
    const auto cached = static_cast<std::size_t>(preEncodeCache);
    auto input = float32Zeros({1, bands, columns});
    auto* out = input->data<float>();
    const auto& outStrides = input->strides();
    // A band count that differs from the configuration is tolerated: surplus bands are ignored,
    // missing ones stay zero.
    const auto copyBands = std::min(bands, chunkMel.shape()[1]);
    // Without a cache the reserved columns stay zero, so the chunk begins at the same column
    // whether or not there is one.
    if (melCache != nullptr) {
        requireRank3(*melCache, "mel cache");
        // Bounded by the cache's own length, the reserved columns and the output width, so neither
        // the read nor the write can leave its tensor.
        const auto k = std::min({melCache->shape()[2], cached, columns});
        const auto& s = melCache->strides();
        for (std::size_t f = 0; f < std::min(bands, melCache->shape()[1]); ++f) {
            for (std::size_t j = 0; j < k; ++j) out[f * outStrides[1] + j * outStrides[2]] = elementAt(*melCache, f * s[1] + j * s[2]);
        }
    }
    const auto frames = chunkMel.shape()[2];
    // The inner min keeps the unsigned subtraction from wrapping when the reserved columns
    // outnumber the output's; the chunk then gets no room and n is 0. Frames beyond the room are
    // dropped: 65 columns less 9 reserved take at most 56.
    const auto n = std::min(columns - std::min(columns, cached), frames);
    const auto& s = chunkMel.strides();
    for (std::size_t f = 0; f < copyBands; ++f) {
        for (std::size_t j = 0; j < n; ++j) {
            out[f * outStrides[1] + (cached + j) * outStrides[2]] = elementAt(chunkMel, f * s[1] + j * s[2]);
        }
    }
    return input;
}

// Keeps the last preEncodeCache frames of the chunk. A shorter chunk gives a correspondingly
// narrower cache rather than a padded one, which prependMelCachePure allows for by reading the
// cache's own width.
ArrayRef StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MultiArray& chunkMel, std::int64_t melFeatures,
                                                                      std::int64_t preEncodeCache) {
    requireRank3(chunkMel, "chunk mel features");
    const auto bands = static_cast<std::size_t>(melFeatures);
    const auto frames = chunkMel.shape()[2];
    const auto k = std::min(frames, static_cast<std::size_t>(preEncodeCache));
    auto cache = float32Zeros({1, bands, k});
    auto* out = cache->data<float>();
    const auto& outStrides = cache->strides();
    const auto& s = chunkMel.strides();
    for (std::size_t f = 0; f < std::min(bands, chunkMel.shape()[1]); ++f) {
        for (std::size_t j = 0; j < k; ++j) {
            // Counts from the end of the chunk: with 56 frames and k = 9, j runs over source
            // frames 47 to 55 and writes columns 0 to 8.
            out[f * outStrides[1] + j * outStrides[2]] = elementAt(chunkMel, f * s[1] + (frames - k + j) * s[2]);
        }
    }
    return cache;
}

// Reads melCache_ but does not replace it; a null cache is passed on as such.
ArrayRef StreamingNemotronMultilingualAsrManager::prependMelCache(const MultiArray& chunkMel) const {
    return prependMelCachePure(melCache_.get(), chunkMel, config_.totalMelFrames, config_.melFeatures,
                               config_.preEncodeCache);
}

ArrayRef StreamingNemotronMultilingualAsrManager::extractMelCache(const MultiArray& chunkMel) const {
    return extractMelCachePure(chunkMel, config_.melFeatures, config_.preEncodeCache);
}

// Time is the last axis here, [1, width, time], so one frame is gathered across axis 1 and written
// as a flat run.
void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MultiArray& destination, const MultiArray& encoded,
                                                              std::size_t timeIndex) {
    requireRank3(encoded, "\"encoded\"");
    // Has to come before the copy, because elementAt would read past the tensor without noticing.
    if (timeIndex >= encoded.shape()[2]) throw std::out_of_range("encoder frame beyond the chunk");
    const auto width = encoded.shape()[1];
    auto* out = flatDestination(destination, width);
    const auto& s = encoded.strides();
    for (std::size_t i = 0; i < width; ++i) out[i] = elementAt(encoded, i * s[1] + timeIndex * s[2]);
}

// Allocates a new step on each call, where fillEncoderStep writes into a buffer the caller already
// has. The result is a float32 copy, whatever type the source holds.
ArrayRef StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MultiArray& encoded, std::size_t timeIndex) {
    requireRank3(encoded, "\"encoded\"");
    auto step = float32Zeros({1, encoded.shape()[1], 1});
    fillEncoderStep(*step, encoded, timeIndex);
    return step;
}

// The axes are the other way round from fillEncoderStep: projected frames come as [1, time,
// width], so the frame index goes with stride 1 and the element with stride 2.
void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MultiArray& destination, const MultiArray& encoderProj,
                                                                  std::size_t timeIndex) {
    requireRank3(encoderProj, "\"encoder_proj\"");
    if (timeIndex >= encoderProj.shape()[1]) throw std::out_of_range("projected frame beyond the chunk");
    const auto width = encoderProj.shape()[2];
    auto* out = flatDestination(destination, width);
    const auto& s = encoderProj.strides();
    for (std::size_t i = 0; i < width; ++i) out[i] = elementAt(encoderProj, timeIndex * s[1] + i * s[2]);
}

ArrayRef StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MultiArray& encoderProj,
                                                                         std::size_t timeIndex) {
    requireRank3(encoderProj, "\"encoder_proj\"");
    auto step = float32Zeros({1, 1, encoderProj.shape()[2]});
    fillEncoderProjStep(*step, encoderProj, timeIndex);
    return step;
}

// Copies time step 0 only, so the offset needs no stride 2 term; further time steps are ignored.
ArrayRef StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MultiArray& decoderOut) {
    requireRank3(decoderOut, "\"decoder_out\"");
    if (decoderOut.shape()[2] < 1) throw std::invalid_argument("\"decoder_out\" has no time step");
    const auto width = decoderOut.shape()[1];
    auto slice = float32Zeros({1, width, 1});
    auto* out = slice->data<float>();
    const auto& s = decoderOut.strides();
    for (std::size_t i = 0; i < width; ++i) out[i] = elementAt(decoderOut, i * s[1]);
    return slice;
}

}  // namespace sonavel
