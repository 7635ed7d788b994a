/*
 * Turns mel frames into encoder rows, eight frames to a row. The planner gathers frames into calls
 * of a fixed size, each carrying its masks and the last eight frames of the call before; the
 * encoder runs them in order on the function of that size and keeps the rows that count. The
 * planner's token count and the encoder's caches have to advance together, so a new planner goes
 * with a cache reset.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-encoder.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {

using platform::MultiArray;

namespace {

constexpr std::size_t bands = LFM3AudioMelBuffer::bands;
constexpr std::size_t framesPerRow = 8;
// Score for a hidden attention pair; it stays finite in the half precision that copy converts to.
constexpr float encoderHiddenScore = -30000.0f;

}  // namespace

std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::push(const LFM3AudioMelBuffer& mel, bool isFinal) {
    std::vector<LFM3AudioEncoderCall> calls;
    if (finished_) return calls;
    if (pending_.frames == 0) {
        pending_ = mel;
    } else {
        pending_.append(mel);
    }
    const std::size_t per = framesPerRow * tokensPerCall_;
    // A final push holds back a last full chunk so that the closing call is the one made as final.
    // With 12 tokens a chunk is 96 frames: 192 frames give one plain and one final call, 200 give
    // two plain calls and a final one of 8 frames.
    while (pending_.frames >= per && !(isFinal && pending_.frames == per)) {
        calls.push_back(makeCall(pending_.columns(0, per), false));
        pending_ = pending_.columns(per, pending_.frames);
    }
    if (isFinal) {
        // A final push with nothing pending and no calls still makes one call, with zero output
        // rows.
        if (pending_.frames > 0 || calls.empty()) calls.push_back(makeCall(pending_, true));
        pending_ = {};
        finished_ = true;
    }
    return calls;
}

// Marks the columns that hold real frames, one value per 2 columns in the first mask and per 4 in
// the second. A first call has no context, so its 8 leading columns stay 0: with 12 tokens and 96
// frames, ones run from 4 to 51 of 52 values and from 2 to 25 of 26.
std::pair<std::vector<float>, std::vector<float>> LFM3AudioEncoderPlanner::stageMasks(bool first,
                                                                                      std::size_t length) const {
    const std::size_t lead = first ? 8 : 0;
    const auto stage = [&](std::size_t size, std::size_t stride) {
        std::vector<float> mask(size, 0.0f);
        const std::size_t start = lead / stride;
        const std::size_t count = (length + stride - 1) / stride;
        for (std::size_t i = start; i < std::min(size, start + count); ++i) mask[i] = 1.0f;
        return mask;
    };
    return {stage(4 * tokensPerCall_ + 4, 2), stage(2 * tokensPerCall_ + 2, 4)};
}

LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& mel, bool final) {
    const std::size_t n = tokensPerCall_;
    const std::size_t f = mel.frames;
    const std::size_t columns = framesPerRow * n + framesPerRow;
    LFM3AudioEncoderCall call;
    call.mel.assign(bands * columns, 0.0f);
    for (std::size_t b = 0; b < bands; ++b) {
        float* row = call.mel.data() + b * columns;
        if (context_) std::copy_n(context_->data() + b * framesPerRow, framesPerRow, row);
        std::copy_n(mel.data.data() + b * f, f, row + framesPerRow);
    }
    // Has to read context_ before it is replaced below; when present, its eight frames count as
    // real input.
    std::tie(call.m1, call.m2) = stageMasks(!context_, context_ ? f + framesPerRow : f);
    // Only a final call rounds a partial group up to a row: 20 frames give 3 rows.
    const std::size_t m = final ? (f + framesPerRow - 1) / framesPerRow : f / framesPerRow;
    call.outputRows = m;

    call.mask.assign(n * (fifo_ + n), encoderHiddenScore);
    const auto cached = std::int64_t(std::min(fifo_, tokens_));
    const auto fifo = std::int64_t(fifo_), window = std::int64_t(window_);
    for (std::int64_t j = 0; j < std::int64_t(n); ++j) {
        const std::int64_t u = cached + j;
        // Cached tokens sit at the end of the fifo slots, followed by this call's tokens; u and v
        // number both from the oldest cached one. A pair opens when the slot is filled (v >= 0),
        // not in the future and inside the window. With fifo 4, window 3, two tokens per call and
        // one cached, token 0 sees slots 3 and 4, and token 1 sees 3 to 5.
        for (std::int64_t k = 0; k < fifo + std::int64_t(n); ++k) {
            const std::int64_t v = cached - fifo + k;
            if (v >= 0 && v <= u && v > u - window) call.mask[std::size_t(j * (fifo + std::int64_t(n)) + k)] = 0.0f;
        }
    }
    if (m > 0) {
        std::vector<float> context(bands * framesPerRow, 0.0f);
        for (std::size_t b = 0; b < bands; ++b) {
            for (std::size_t k = 0; k < framesPerRow; ++k) {
                // Keeps the eight frames of the last output row, 88 to 95 after 12 rows; those
                // past the end of a short final call stay zero.
                const std::size_t frame = framesPerRow * m - framesPerRow + k;
                if (frame < f) context[b * framesPerRow + k] = mel.data[b * f + frame];
            }
        }
        context_ = std::move(context);
    }
    // Advances only after the mask is built, since the mask needs the count before this call.
    tokens_ += m;
    return call;
}

struct LFM3AudioCoreMLEncoder::Function : LFM3AudioFlippingFunction {
    using LFM3AudioFlippingFunction::LFM3AudioFlippingFunction;
};

namespace {

void copy(const std::vector<float>& values, const LFM3AudioArrayMap& inputs, std::string_view name) {
    const auto& array = requiredTensor(inputs, name);
    // The conversion writes values.size() items, so the sizes must match before it runs.
    if (values.size() != array->count()) {
        throw LFM3AudioError::processingFailed(fmt::format("encoder input size {} != {}", values.size(), array->count()));
    }
    platform::convertFloatsToFloat16(values.data(), LFM3AudioArrays::float16Data(*array, name), values.size());
}

}  // namespace

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(const std::map<int, platform::Model>& models) {
    if (models.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder functions");
    for (const auto& [tokens, model] : models) functions_[tokens] = std::make_unique<Function>(model);
    // One set of caches, shaped after the first function, serves every function, hence the check
    // that conv, k and v have the same shapes in all of them.
    caches_ = std::make_unique<LFM3AudioStreamCaches>(functions_.begin()->second->inputs);
    for (const auto& [tokens, function] : functions_) {
        for (const auto& [name, zero] : {std::pair{"conv", caches_->zeroConv}, {"k", caches_->zeroK}, {"v", caches_->zeroV}}) {
            if (requiredTensor(function->inputs, name)->shape() != zero->shape()) {
                throw LFM3AudioError::invalidModel(fmt::format("AudioEncoder function {} has another {} shape", tokens, name));
            }
        }
    }
}

// Defined here, where Function is complete, so that the owned functions can be deleted.
LFM3AudioCoreMLEncoder::~LFM3AudioCoreMLEncoder() = default;

void LFM3AudioCoreMLEncoder::resetState() {
    std::lock_guard guard(lock_);
    caches_->reset();
}

std::vector<std::uint16_t> LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel) {
    resetState();
    const std::size_t need = (mel.frames + framesPerRow - 1) / framesPerRow;
    std::vector<int> candidates;
    for (const auto& [tokens, function] : functions_) {
        if (tokens != 12) candidates.push_back(tokens);
    }
    if (candidates.empty()) {
        for (const auto& [tokens, function] : functions_) candidates.push_back(tokens);
    }
    if (candidates.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder");
    int n = candidates.back();
    // Takes the first function that holds all rows in one call, else the last one over several
    // calls. With 96 and 375 in ascending order, 800 frames need 100 rows and use 375; 3200 frames
    // need 400 and run as 375 plus 25.
    for (int tokens : candidates) {
        if (tokens > 0 && std::size_t(tokens) >= need) {
            n = tokens;
            break;
        }
    }
    LFM3AudioEncoderPlanner planner{std::size_t(n)};
    const auto calls = planner.push(mel, true);
    std::vector<std::uint16_t> rows;
    rows.reserve(need * rowWidth);
    run(calls, n, rows);
    return rows;
}

void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, int tokensPerCall,
                                 std::vector<std::uint16_t>& rows) {
    std::lock_guard guard(lock_);
    const auto found = functions_.find(tokensPerCall);
    if (found == functions_.end()) throw LFM3AudioError::modelNotFound(fmt::format("AudioEncoder function {}", tokensPerCall));
    Function& function = *found->second;
    for (const auto& call : calls) {
        copy(call.mel, function.inputs, "mel");
        copy(call.m1, function.inputs, "m1");
        copy(call.m2, function.inputs, "m2");
        copy(call.mask, function.inputs, "mask");
        const auto& outputs = function.predict(flip_ ? 1 : 0, *caches_);
        // Alternates the index given to predict and carries over to the next run; resetState
        // leaves it alone.
        flip_ = !flip_;
        const auto& embedding = requiredTensor(outputs, "emb");
        const std::size_t needed = call.outputRows * rowWidth;
        // The model's output size comes from a downloaded description.
        if (embedding->count() < needed) {
            throw LFM3AudioError::processingFailed(
                fmt::format("encoder output emb holds {} values, {} needed", embedding->count(), needed));
        }
        const std::uint16_t* values = LFM3AudioArrays::float16Data(*embedding, "emb");
        rows.insert(rows.end(), values, values + needed);
    }
}

}  // namespace sonavel
