/*
 * Decodes a stream of code frames into audio and queues frames between threads. The worker holds
 * one model function per chunk size, and all of them continue the same stream through shared
 * caches, a flip index and a count of decoded rows. A chunk is written into its function's input
 * arrays as latents and, when needed, a mask; the predicted hidden rows then pass through the
 * spectral head into the overlap-add, which keeps a tail for the next chunk. Chunks must therefore
 * arrive in stream order, with reset between streams.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {

using platform::MultiArray;

namespace {

// Stays finite in float16, whose largest magnitude is 65504.
constexpr float hiddenScore = -30000.0f;

}  // namespace

struct LFM3AudioCodecWorker::Function : LFM3AudioFlippingFunction {
    using LFM3AudioFlippingFunction::LFM3AudioFlippingFunction;
    bool steadyMask = false;  // the mask input holds the mask of a full cache
};

// Reads the code as a number with digits of base 8, 7, 6 and 6, lowest first, and centres and
// scales each. Code 1000 has the digits 0, 6, 5, 2 and gives -1, 1, 2/3 and -1/3. The last digit
// is not reduced, so the code must be below 2016.
std::array<float, 4> LFM3AudioCodecWorker::latents(std::int32_t j) {
    return {float((j % 8) - 4) * 0.25f, float(((j / 8) % 7) - 3) / 3.0f, float(((j / 56) % 6) - 3) / 3.0f,
            float((j / 336) - 3) / 3.0f};
}

LFM3AudioCodecWorker::LFM3AudioCodecWorker(const std::map<int, platform::Model>& models,
                                           std::shared_ptr<const LFM3AudioCodecHead> head)
    : head_(std::move(head)) {
    for (const auto& [frames, model] : models) {
        auto function = std::make_unique<Function>(model);
        // The worker writes and reads by these counts; the sizes come from a downloaded model.
        const auto rows = std::size_t(frames) * rowsPerFrame;
        const auto require = [&](const LFM3AudioArrayMap& arrays, std::string_view name, std::size_t needed) {
            const auto& array = requiredTensor(arrays, name);
            if (array->count() != needed || array->dataType() != platform::MultiArrayDataType::float16) {
                throw LFM3AudioError::invalidModel(fmt::format("CodecDecoder function f{} tensor {} holds {} values, {} needed",
                                                               frames, name, array->count(), needed));
            }
        };
        require(function->inputs, "lat48", std::size_t(frames) * 48);
        // One row per new position, one column per cached or new position: 4 frames need 24 * 53 =
        // 1272 values.
        require(function->inputs, "mask", rows * (rows + cachedPositions));
        require(function->outputs[0], "hidden", rows * hiddenWidth);
        functions_[frames] = std::move(function);
    }
    // The single-frame function is what push falls back on for any remainder, and the shared
    // caches take their shapes from its inputs.
    const auto first = functions_.find(1);
    if (first == functions_.end()) throw LFM3AudioError::modelNotFound("CodecDecoder function f1");
    caches_ = std::make_unique<LFM3AudioStreamCaches>(first->second->inputs);
    fsq_.resize(std::size_t(codes) * 4);
    for (std::int32_t j = 0; j < codes; ++j) {
        const auto values = latents(j);
        std::copy(values.begin(), values.end(), fsq_.begin() + std::ptrdiff_t(j) * 4);
    }
    // The map is ordered by frame count, so its last entry is the largest call; 25 frames would
    // give 150 rows.
    const std::size_t maxRows = std::size_t(functions_.rbegin()->first) * rowsPerFrame;
    spectral_ = std::make_unique<LFM3AudioSpectralHead>(head_, maxRows);
    overlapAdd_ = std::make_unique<LFM3AudioOverlapAdd>(head_->window, maxRows);
}

LFM3AudioCodecWorker::~LFM3AudioCodecWorker() = default;

void LFM3AudioCodecWorker::reset() {
    std::lock_guard guard(lock_);
    caches_->reset();
    flip_ = 0;
    decodedRows_ = 0;
    // With the row count back at 0, masks written for a full cache would expose empty positions,
    // so every function has to rewrite its own.
    for (auto& [frames, function] : functions_) function->steadyMask = false;
    overlapAdd_->reset();
}

// Holds the lock over all chunks, so no other call can come between them in the stream. It calls
// decodeLocked because decode would lock the same non-recursive mutex again.
std::vector<float> LFM3AudioCodecWorker::push(const std::vector<LFM3AudioFrame>& frames, bool finalize) {
    std::lock_guard guard(lock_);
    if (frames.empty()) return finalize ? overlapAdd_->add(nullptr, 0, true) : std::vector<float>{};
    std::vector<float> samples;
    for (std::size_t at = 0; at < frames.size();) {
        const std::size_t left = frames.size() - at;
        // Takes the largest size that fits and is loaded: 33 frames split into 25, 4 and 4, and 31
        // into 25, 4, 1 and 1.
        const std::size_t take = left >= 25 && functions_.contains(25) ? 25 : left >= 4 && functions_.contains(4) ? 4 : 1;
        const std::vector<LFM3AudioFrame> chunk(frames.begin() + std::ptrdiff_t(at), frames.begin() + std::ptrdiff_t(at + take));
        at += take;
        const auto decoded = decodeLocked(chunk, finalize && at == frames.size());
        samples.insert(samples.end(), decoded.begin(), decoded.end());
    }
    return samples;
}

std::vector<float> LFM3AudioCodecWorker::decode(const std::vector<LFM3AudioFrame>& frames, bool finalize) {
    std::lock_guard guard(lock_);
    return decodeLocked(frames, finalize);
}

std::vector<float> LFM3AudioCodecWorker::decodeLocked(const std::vector<LFM3AudioFrame>& frames, bool finalize) {
    const std::size_t n = frames.size();
    const auto found = functions_.find(int(n));
    if (found == functions_.end()) throw LFM3AudioError::modelNotFound(fmt::format("CodecDecoder function f{}", n));
    Function& f = *found->second;

    std::uint16_t* latent = LFM3AudioArrays::float16Data(*requiredTensor(f.inputs, "lat48"), "lat48");
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 12; ++c) {
            const std::int32_t x = frames[i][c];
            // A bad code throws before the caches, flip_ or decodedRows_ move for this chunk.
            if (x < 0 || x >= codes) throw LFM3AudioError::processingFailed(fmt::format("codec code {}", x));
            for (std::size_t d = 0; d < 4; ++d) {
                latent[48 * i + 4 * c + d] = platform::float16FromFloat(fsq_[std::size_t(x) * 4 + d]);
            }
        }
    }

    const std::size_t m = rowsPerFrame * n;
    // Once 29 rows are decoded the mask no longer changes, so each function writes it one last
    // time and then keeps it. Single frames reach that point after five calls, at 30 rows.
    if (!(decodedRows_ >= cachedPositions && f.steadyMask)) {
        std::uint16_t* mask = LFM3AudioArrays::float16Data(*requiredTensor(f.inputs, "mask"), "mask");
        const auto cached = std::int64_t(std::min(decodedRows_, cachedPositions));
        const auto width = std::int64_t(m + cachedPositions);
        const auto positions = std::int64_t(cachedPositions);
        const std::uint16_t visible = platform::float16FromFloat(0.0f), masked = platform::float16FromFloat(hiddenScore);
        for (std::int64_t i = 0; i < std::int64_t(m); ++i) {
            const std::int64_t q = cached + i;
            for (std::int64_t c = 0; c < width; ++c) {
                // Cached rows sit at the right end of the 29 cache columns, and b counts positions
                // from the oldest one. With 6 cached, column 22 gives -1 and is hidden, column 23
                // gives 0, and column 29, the first new row, gives 6. A row sees itself and up to
                // 29 positions before it.
                const std::int64_t b = c < positions ? c - (positions - cached) : cached + (c - positions);
                mask[i * width + c] = b >= 0 && q - positions <= b && b <= q ? visible : masked;
            }
        }
        f.steadyMask = decodedRows_ >= cachedPositions;
    }

    const auto& outputs = f.predict(flip_, *caches_);
    // Advances only after a successful prediction. The index is shared by all functions because
    // they share the caches.
    flip_ = 1 - flip_;
    decodedRows_ += m;

    const auto& hidden = requiredTensor(outputs, "hidden");
    const float* stretches = spectral_->synthesisFrames(LFM3AudioArrays::float16Data(*hidden, "hidden"), m);
    return overlapAdd_->add(stretches, m, finalize);
}

void LFM3AudioFrameQueue::push(const LFM3AudioFrame& frame) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(frame);
    }
    // Notifying after the lock is released lets the woken consumer take it at once.
    changed_.notify_one();
}

void LFM3AudioFrameQueue::finish() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    changed_.notify_one();
}

std::optional<std::vector<LFM3AudioFrame>> LFM3AudioFrameQueue::next() {
    std::unique_lock guard(lock_);
    // The condition is tested under the lock, so a push or finish that came before the wait is not
    // missed.
    changed_.wait(guard, [&] { return !pending_.empty() || finished_; });
    // Pending frames are checked before the end is reported, so frames pushed before finish still
    // come out.
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, {});
}

}  // namespace sonavel
