/*
 * Turns a backbone hidden row into the codes of one audio frame, and codes back into an input row.
 * A caller first draws the decision order and noise, hands them with the hidden row and the code
 * history to the decoder, then pushes the result into the history and embeds it. Counts, noise,
 * logits and table rows share one flat index, codebook times 2017 plus code. The decoder writes
 * its model arrays and scratch vectors anew in each call, so one instance serves one call at a
 * time.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-depth.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <Eigen/Core>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {

using namespace LFM3AudioCodebook;

namespace {

constexpr std::size_t slotWidth = 1024;
constexpr std::size_t undecidedRow = flatSize;  // the slot row of a codebook not decided yet

// Codes are used as offsets into flat tables, so one out of range would silently hit a neighbour:
// code 2017 of codebook 1 gives 4034, which is code 0 of codebook 2.
void requireCodes(const LFM3AudioFrame& frame) {
    for (auto code : frame) {
        if (code < 0 || code > endOfAudio) throw LFM3AudioError::processingFailed(fmt::format("frame code {}", code));
    }
}

}  // namespace

// Takes 11 random outputs for the shuffle and 12102 for the noise, two values from each, 12113 in
// all. Changing the number or order of these calls changes what a given seed produces.
LFM3AudioDepthFrame LFM3AudioDepthFrame::draw(LFM3AudioRandom& random, std::vector<float>& scratch) {
    LFM3AudioDepthFrame frame;
    for (std::size_t c = 0; c < codebooks; ++c) frame.order[c] = int(c);
    for (std::uint64_t k = codebooks - 1; k >= 1; --k) std::swap(frame.order[k], frame.order[random.next() % (k + 1)]);
    if (scratch.size() != flatSize) scratch.assign(flatSize, 0.0f);
    constexpr float unit = 1.0f / 16777216.0f;
    for (std::size_t m = 0; m < flatSize / 2; ++m) {
        const std::uint64_t z = random.next();
        // Each output yields two 24-bit integers, bits 40 to 63 and bits 16 to 39. The added half
        // keeps a zero away from log(0): it becomes 2^-25, whose Gumbel value is about -2.85.
        scratch[2 * m] = (float(z >> 40) + 0.5f) * unit;
        scratch[2 * m + 1] = (float((z >> 16) & 0xFFFFFF) + 0.5f) * unit;
    }
    Eigen::Map<Eigen::ArrayXf> uniforms(scratch.data(), Eigen::Index(flatSize));
    uniforms = -(-uniforms.log()).log();
    frame.noise.resize(flatSize);
    platform::convertFloatsToFloat16(scratch.data(), frame.noise.data(), flatSize);
    return frame;
}

LFM3AudioPresenceHistory::LFM3AudioPresenceHistory(int window) : window_(window), counts_(flatSize, 0) {}

void LFM3AudioPresenceHistory::push(const LFM3AudioFrame& frame) {
    requireCodes(frame);
    // Without a window the counts stay zero, so no code is ever penalised; the codes are still
    // checked first.
    if (window_ <= 0) return;
    if (ring_.size() == std::size_t(window_)) {
        // The ring is full, so head_ is the oldest frame. Its counts must go before the slot is
        // overwritten, because old refers to that slot. With a window of 2, the third frame
        // replaces slot 0 and head_ moves to 1.
        const LFM3AudioFrame& old = ring_[head_];
        for (std::size_t c = 0; c < codebooks; ++c) --counts_[c * entries + std::size_t(old[c])];
        ring_[head_] = frame;
        head_ = (head_ + 1) % std::size_t(window_);
    } else {
        ring_.push_back(frame);
    }
    for (std::size_t c = 0; c < codebooks; ++c) ++counts_[c * entries + std::size_t(frame[c])];
}

std::vector<std::uint16_t> LFM3AudioPresenceHistory::mask() const {
    std::vector<std::uint16_t> mask(flatSize);
    const std::uint16_t one = platform::float16FromFloat(1.0f), zero = platform::float16FromFloat(0.0f);
    for (std::size_t i = 0; i < flatSize; ++i) mask[i] = counts_[i] > 0 ? one : zero;
    return mask;
}

std::vector<std::uint16_t> LFM3AudioCodebookEmbedding::embed(const LFM3AudioFrame& codes) const {
    requireCodes(codes);
    constexpr std::size_t width = 2048;
    // At least 24204 x 2048 x 2 = 99139584 bytes; together with the code check this keeps each row
    // read below inside the table.
    if (table->size() < flatSize * width * 2) throw LFM3AudioError::invalidModel("codebook embedding table size");
    const auto* rows = reinterpret_cast<const std::uint16_t*>(table->data());
    // Summed as floats and rounded to half precision once at the end, so rounding does not build
    // up over the 12 additions.
    std::vector<float> sums(width, 0.0f), row(width);
    for (std::size_t c = 0; c < codebooks; ++c) {
        platform::convertFloat16ToFloats(rows + (c * entries + std::size_t(codes[c])) * width, row.data(), width);
        for (std::size_t i = 0; i < width; ++i) sums[i] += row[i];
    }
    std::vector<std::uint16_t> embedded(width);
    platform::convertFloatsToFloat16(sums.data(), embedded.data(), width);
    return embedded;
}

LFM3AudioDepthDecoder::LFM3AudioDepthDecoder(platform::Model depthIn, platform::Model depthPass, LFM3AudioTable tables,
                                             LFM3AudioSpeechSampling sampling)
    : depthIn_(std::move(depthIn)),
      depthPass_(std::move(depthPass)),
      tables_(std::move(tables)),
      sampling_(sampling),
      row_(entries, 0.0f),
      selection_(entries, 0.0f),
      projected_(codebooks * slotWidth),
      slotRow_(slotWidth) {
    const auto take = [](const LFM3AudioArrayMap& arrays, std::string_view name) { return requiredTensor(arrays, name); };
    auto inInputs = LFM3AudioArrays::zeroInputs(depthIn_.modelDescription());
    // The handle is taken before the map is moved away; frame() later writes through it into the
    // array the prediction reads.
    hidden_ = take(inInputs, "h");
    inInputs_ = std::make_unique<LFM3AudioInputs>(std::move(inInputs));
    auto inOutputs = LFM3AudioArrays::outputBackings(depthIn_.modelDescription());
    depthInput_ = take(inOutputs, "din");
    inOptions_.outputBackings = std::move(inOutputs);
    auto passInputs = LFM3AudioArrays::zeroInputs(depthPass_.modelDescription());
    slots_ = take(passInputs, "slots");
    passInputs_ = std::make_unique<LFM3AudioInputs>(std::move(passInputs));
    auto passOutputs = LFM3AudioArrays::outputBackings(depthPass_.modelDescription());
    logits_ = take(passOutputs, "logits");
    passOptions_.outputBackings = std::move(passOutputs);
    // frame() and choose() index these buffers without further checks, so sizes and element type
    // are settled here. The table has one row more than there are codes, the undecided row at
    // index 24204.
    const std::array arrays{hidden_, depthInput_, slots_, logits_};
    const bool halves = std::all_of(arrays.begin(), arrays.end(), [](const auto& array) {
        return array->dataType() == platform::MultiArrayDataType::float16;
    });
    if (hidden_->count() != 2048 || depthInput_->count() != codebooks * slotWidth || slots_->count() != depthInput_->count() ||
        logits_->count() != flatSize || !halves || tables_->size() != (flatSize + 1) * slotWidth * 2) {
        throw LFM3AudioError::invalidModel("unexpected depth decoder shapes");
    }
}

LFM3AudioDepthDecoder::~LFM3AudioDepthDecoder() = default;

float LFM3AudioDepthDecoder::kthLargest(float* values, std::size_t count, int k) {
    if (count < 1) return -std::numeric_limits<float>::infinity();
    // Sorted descending, the k-th largest sits at k - 1: for 3, 9, 5 and k = 2 that is position 1,
    // the value 5.
    const std::size_t position = std::size_t(std::clamp<long>(k, 1, long(count))) - 1;
    std::nth_element(values, values + position, values + count, std::greater<>());
    return values[position];
}

LFM3AudioFrame LFM3AudioDepthDecoder::frame(const std::vector<std::uint16_t>& hidden, const LFM3AudioDepthFrame& draw,
                                            const LFM3AudioPresenceHistory& history) {
    if (hidden.size() != 2048) throw LFM3AudioError::processingFailed(fmt::format("depth decoder hidden size {}", hidden.size()));
    std::memcpy(LFM3AudioArrays::float16Data(*hidden_, "h"), hidden.data(), 2048 * sizeof(std::uint16_t));
    depthIn_.prediction(*inInputs_, inOptions_);
    const std::uint16_t* projected = LFM3AudioArrays::float16Data(*depthInput_, "din");
    std::uint16_t* slots = LFM3AudioArrays::float16Data(*slots_, "slots");
    const auto* table = reinterpret_cast<const std::uint16_t*>(tables_->data());

    LFM3AudioFrame codes{};
    std::array<bool, codebooks> decided{};
    // Kept apart from the slots, which each pass rebuilds from this projection plus the table
    // rows, so nothing adds up from pass to pass.
    platform::convertFloat16ToFloats(projected, projected_.data(), projected_.size());
    for (std::size_t pass = 0; pass < 3; ++pass) {
        for (std::size_t c = 0; c < codebooks; ++c) {
            // In the first pass every codebook takes the undecided row; in the second, four take
            // the row of their chosen code, in the third eight.
            const std::size_t tableRow = decided[c] ? c * entries + std::size_t(codes[c]) : undecidedRow;
            platform::convertFloat16ToFloats(table + tableRow * slotWidth, slotRow_.data(), slotWidth);
            const float* projectedRow = projected_.data() + c * slotWidth;
            for (std::size_t i = 0; i < slotWidth; ++i) slotRow_[i] += projectedRow[i];
            platform::convertFloatsToFloat16(slotRow_.data(), slots + c * slotWidth, slotWidth);
        }
        depthPass_.prediction(*passInputs_, passOptions_);
        // Pass 1 decides order[4] to order[7]. The four codes of a pass come from the same logits,
        // so they influence one another only through the slots of the next pass.
        for (std::size_t k = 4 * pass; k < 4 * pass + 4; ++k) {
            const auto c = std::size_t(draw.order[k]);
            codes[c] = choose(c, draw, history);
            decided[c] = true;
        }
    }
    return codes;
}

std::int32_t LFM3AudioDepthDecoder::choose(std::size_t c, const LFM3AudioDepthFrame& draw,
                                           const LFM3AudioPresenceHistory& history) {
    const std::uint16_t* logits = LFM3AudioArrays::float16Data(*logits_, "logits") + c * entries;
    const float scale = sampling_.temperature == 0.0f ? 1.0f : 1.0f / sampling_.temperature;
    platform::convertFloat16ToFloats(logits, row_.data(), entries);
    for (std::size_t x = 0; x < entries; ++x) {
        float v = row_[x];
        if (sampling_.penalty != 1.0f && history.count(c * entries + x) >= 1) {
            // Both branches push the score down: with a penalty of 1.1, 2.2 becomes 2.0 and -2.0
            // becomes -2.2.
            v = v >= 0 || std::isnan(v) ? v / sampling_.penalty : v * sampling_.penalty;
        }
        row_[x] = v * scale;
    }
    // Greedy choice, without noise or top-k. A NaN gives way to the first number found, and equal
    // scores keep the lowest code.
    if (sampling_.temperature == 0.0f) {
        std::size_t best = 0;
        for (std::size_t x = 1; x < entries; ++x) {
            if (row_[x] > row_[best] || (std::isnan(row_[best]) && !std::isnan(row_[x]))) best = x;
        }
        return std::int32_t(best);
    }
    float threshold = -std::numeric_limits<float>::infinity();
    if (sampling_.topK >= 1 && sampling_.topK <= int(entries) - 1) {
        // A copy, because the selection reorders its input while row_ must stay indexed by code.
        // NaN becomes minus infinity since it would break the ordering nth_element relies on.
        for (std::size_t x = 0; x < entries; ++x) selection_[x] = std::isnan(row_[x]) ? -INFINITY : row_[x];
        threshold = kthLargest(selection_.data(), entries, sampling_.topK);
    }
    float best = -std::numeric_limits<float>::infinity();
    std::int32_t code = 0;
    for (std::size_t x = 0; x < entries; ++x) {
        // Scores equal to the threshold stay, so ties can leave more than topK candidates. A NaN
        // passes this test but loses the comparison below.
        if (threshold > row_[x]) continue;
        const float score = row_[x] + platform::floatFromFloat16(draw.noise[c * entries + x]);
        if (best < score) {
            best = score;
            code = std::int32_t(x);
        }
    }
    return code;
}

}  // namespace sonavel
