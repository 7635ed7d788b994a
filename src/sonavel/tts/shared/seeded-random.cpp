/*
 * Produces random numbers and uses them to fill noise and to pick token ids from logits.
 * SplitMix64 and SeededRNG supply integers; Box-Muller variants turn pairs of uniform values into
 * normal ones and differ in precision and in how they keep the logarithm finite. The samplers turn
 * logits into weights, narrow them, and subtract weights from a uniform draw until it is used up.
 * A seed repeats its results only while the number and order of draws stay the same;
 * systemUniform() takes no seed.
 */
#include "sonavel/tts/shared/seeded-random.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/random/random-bytes.hpp"

namespace sonavel {
namespace {

constexpr std::uint64_t golden = SplitMix64::increment;

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t SplitMix64::next() {
    state += golden;
    return mix(state);
}

// The top 53 bits fill a double's precision exactly, giving multiples of 2^-53 from 0 to just
// under 1.
double SplitMix64::nextUnit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

double SplitMix64::nextGaussian() {
    double u1 = nextUnit();
    const double u2 = nextUnit();
    // Keeps the logarithm finite and the result within about 7.43 in size.
    if (u1 <= 1e-12) u1 = 1e-12;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

SeededRNG::SeededRNG(std::uint64_t seed) {
    // Equals the first four outputs of a SplitMix64 whose state starts at the seed. The inputs
    // differ and mix() is one-to-one, so the words cannot all be 0, a state next() would never
    // leave.
    for (std::uint64_t i = 0; i < 4; ++i) state[i] = mix(seed + (i + 1) * golden);
}

std::uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state;
    // The result and t use s1 before it changes. The exclusive-ors depend on their order: s1 and
    // s0 take the s2 and s3 just updated.
    const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = std::rotl(s3, 45);
    return result;
}

std::uint32_t boundedDraw24(SeededRNG& rng) {
    // Draws 0 to 2^24, both included, as the high half of a 32-bit draw times the bound. Products
    // whose low half is below 2^32 mod bound, 16776961, are drawn again, which leaves exactly 255
    // inputs for each result. That remainder is below the bound, so the first test often spares
    // the division.
    constexpr std::uint64_t bound = (1ULL << 24) + 1;
    std::uint64_t m = (rng.next() & 0xFFFFFFFFULL) * bound;
    if ((m & 0xFFFFFFFFULL) < bound) {
        const std::uint64_t threshold = ((1ULL << 32) - bound) % bound;
        while ((m & 0xFFFFFFFFULL) < threshold) m = (rng.next() & 0xFFFFFFFFULL) * bound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float flowNoiseValue(SeededRNG& rng, float temperature) {
    // A draw of 0 would give log(0); the smallest denormal takes its place and is lost to rounding
    // for every other draw.
    const float u1 = static_cast<float>(boundedDraw24(rng)) * 0x1p-24f + std::numeric_limits<float>::denorm_min();
    const float u2 = static_cast<float>(boundedDraw24(rng)) * 0x1p-24f;
    const float z = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.283185f * u2);
    return std::sqrt(temperature) * z;
}

void fillFlowNoise(SeededRNG& rng, float temperature, std::span<float> noise) {
    for (float& value : noise) value = flowNoiseValue(rng, temperature);
}

namespace {

// The k slots by (value, slot), in ascending order around a ring from head_: the least is the
// slot a better logit replaces. Each entry is one integer, the value's bits in an order that
// sorts as the floats do (-0 as +0) above the slot. A raised value goes in at its place by
// moving the shorter side of the ring one cell (the cell the least leaves is next to both ends),
// so the largest and the least go in without moving anything, as when logits rise.
class LowestSlots {
public:
    explicit LowestSlots(std::size_t slots) : ring_(slots) {
        // Equal values sort by slot, so the ring starts in order with slot 0 lowest.
        for (std::size_t j = 0; j < slots; ++j) ring_[j] = key(-std::numeric_limits<float>::infinity(), j);
    }
    std::size_t lowestSlot() const { return static_cast<std::uint32_t>(ring_[head_]); }
    // The lowest value (+0 for -0, which compares the same).
    float lowestValue() const {
        const auto ordered = static_cast<std::uint32_t>(ring_[head_] >> 32);
        return std::bit_cast<float>((ordered & 0x80000000u) != 0 ? ordered & 0x7FFFFFFFu : ~ordered);
    }

    // The lowest slot now holds `value`, no lower than before.
    void raiseLowest(float value) {
        const std::uint64_t raised = key(value, lowestSlot());
        const std::size_t n = ring_.size(), freed = head_;
        // The entry `offset` cells on from the freed one; the others are at offsets 1 ..< n.
        const auto at = [&](std::size_t offset) -> std::uint64_t& { return ring_[freed + offset < n ? freed + offset : freed + offset - n]; };
        // How many of the others are below the raised entry.
        std::size_t below = n - 1;
        // When the last entry, the largest, is below the raised one, all the others are too.
        // Otherwise a binary search finds the first entry not below it.
        if (n > 1 && !(at(n - 1) < raised)) {
            std::size_t low = 1, high = n - 1;
            while (low < high) {
                const std::size_t middle = (low + high) / 2;
                if (at(middle) < raised) {
                    low = middle + 1;
                } else {
                    high = middle;
                }
            }
            below = low - 1;
        }
        // With values 1, 2, 5, 7, raising 1 to 3 moves only the 2 into the freed cell. Raising it
        // to 6 gives below = 2, so 7 wraps round into the freed cell, 6 takes its old place and
        // head_ moves on: 2, 5, 6, 7.
        if (below <= (n - 1) / 2) {
            for (std::size_t q = 0; q < below; ++q) at(q) = at(q + 1);
            at(below) = raised;
        } else {
            for (std::size_t q = n - 1; q > below; --q) at(q + 1) = at(q);
            at(below + 1) = raised;
            head_ = freed + 1 < n ? freed + 1 : 0;
        }
    }

private:
    static std::uint64_t key(float value, std::size_t slot) {
        const auto bits = std::bit_cast<std::uint32_t>(value + 0.0f);
        // Flipping a negative's bits puts larger magnitudes lower, and the top bit lifts the rest
        // above them: -inf becomes 0x007FFFFF and 1.0 becomes 0xBF800000.
        const std::uint32_t ordered = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
        return std::uint64_t{ordered} << 32 | slot;
    }
    std::vector<std::uint64_t> ring_;
    std::size_t head_ = 0;
};

constexpr std::size_t topKBlock = 16;

// Whether any of the block's logits is above the threshold (a NaN never is).
bool anyAbove(const float* block, float threshold) {
#if defined(__SSE2__)
    const __m128 t = _mm_set1_ps(threshold);
    const __m128 above = _mm_or_ps(_mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(block), t), _mm_cmpgt_ps(_mm_loadu_ps(block + 4), t)),
                                   _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(block + 8), t), _mm_cmpgt_ps(_mm_loadu_ps(block + 12), t)));
    return _mm_movemask_ps(above) != 0;
#else
    bool any = false;
    for (std::size_t j = 0; j < topKBlock; ++j) any = any || block[j] > threshold;
    return any;
#endif
}

}  // namespace

int sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<int> excluding, SplitMix64& rng) {
    // k must not be negative, as it becomes an unsigned count. Slots that get no logit keep id -1
    // and -inf, hence weight 0; when none is filled, -inf minus -inf is NaN, the sum test fails
    // and -1 is returned.
    const auto slots = static_cast<std::size_t>(k);
    std::vector<int> ids(slots, -1);
    std::vector<float> values(slots, -std::numeric_limits<float>::infinity());
    if (slots == 0) return -1;
    // A better logit replaces the lowest value, the first slot among equals.
    LowestSlots lowest(slots);
    float threshold = lowest.lowestValue();
    const auto consider = [&](std::size_t id) {
        const float logit = logits[id];
        // Strictly greater keeps the earlier of equal logits and refuses NaN.
        if (!(logit > threshold) || (excluding && static_cast<long long>(id) == *excluding)) return;
        const std::size_t slot = lowest.lowestSlot();
        values[slot] = logit;
        ids[slot] = static_cast<int>(id);
        lowest.raiseLowest(logit);
        threshold = lowest.lowestValue();
    };
    // Once the slots hold good logits few others beat the lowest: a block of logits none of
    // which does is passed over with one comparison of the block.
    std::size_t id = 0;
    for (; id + topKBlock <= logits.size(); id += topKBlock) {
        // The threshold only rises, so a block passed over here could not have entered later.
        if (!anyAbove(logits.data() + id, threshold)) continue;
        for (std::size_t j = id; j < id + topKBlock; ++j) consider(j);
    }
    for (; id < logits.size(); ++id) consider(id);

    float maxValue = values[0];
    for (float value : values)
        if (value > maxValue) maxValue = value;
    const float t = temperature <= 0.000001f ? 0.000001f : temperature;
    const float scale = 1.0f / t;
    std::vector<float> weights(slots);
    float sum = 0.0f;
    for (std::size_t j = 0; j < slots; ++j) {
        // Subtracting the largest keeps the exponents at 0 or below, so exp() cannot overflow and
        // the best slot weighs 1.
        weights[j] = std::exp(scale * (values[j] - maxValue));
        sum += weights[j];
    }
    if (!(sum > 0.0f)) return ids[0];
    for (float& weight : weights) weight /= sum;

    auto u = static_cast<float>(static_cast<double>(rng.next() >> 11) * 0x1p-53);
    // Slots are walked by number, not by logit, so the slot a logit landed in affects what a seed
    // picks. With weights 0.5, 0.3, 0.2 and u = 0.7, u falls to 0.2 and then to -0.1, which picks
    // slot 1.
    for (std::size_t j = 0; j < slots; ++j) {
        u -= weights[j];
        if (!(u > 0.0f)) return ids[j];
    }
    return ids[slots - 1];
}

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

float largestOf(std::span<const float> logits) {
    float largest = negativeInfinity;
    for (float logit : logits)
        if (logit > largest) largest = logit;
    return largest;
}

// e^(logit - largest) per logit, 0 for a masked one.
float softmaxWeights(std::span<const float> logits, std::vector<float>& weights) {
    const float largest = largestOf(logits);
    weights.resize(logits.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // The test also covers a fully masked span, where -inf minus -inf would be NaN; the sum is
        // then 0.
        weights[i] = logits[i] == negativeInfinity ? 0.0f : std::exp(logits[i] - largest);
        sum += weights[i];
    }
    return sum;
}

}  // namespace

int sampleTopKTopP(std::span<float> logits, std::span<const int> generated, float temperature, int topK, float topP,
                   float repetitionPenalty, SplitMix64& rng) {
    // The logits are changed in place: temperature, top-k, top-p, then the repetition penalty,
    // which therefore affects the draw but not which tokens survive the cuts. A temperature of 0
    // or less leaves them unscaled.
    const std::size_t count = logits.size();
    if (temperature > 0.0f && temperature != 1.0f) {
        const float reciprocal = 1.0f / temperature;
        for (float& logit : logits) logit *= reciprocal;
    }

    if (topK >= 1 && static_cast<std::size_t>(topK) < count) {
        std::vector<float> sorted(logits.begin(), logits.end());
        for (float& value : sorted)
            if (std::isnan(value)) value = negativeInfinity;
        std::nth_element(sorted.begin(), sorted.begin() + (topK - 1), sorted.end(), std::greater<>());
        // Logits equal to the threshold stay, so ties can leave more than topK.
        const float threshold = sorted[static_cast<std::size_t>(topK - 1)];
        for (float& logit : logits)
            if (logit < threshold) logit = negativeInfinity;
    }

    std::vector<float> weights;
    if (topP < 1.0f) {
        const float sum = softmaxWeights(logits, weights);
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&weights](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
        float cumulative = 0.0f;
        for (std::size_t rank = 0; rank < count; ++rank) {
            cumulative += weights[order[rank]] / sum;
            // The token that reaches topP is kept: with 0.5, 0.3, 0.2 and topP 0.7 the sum reaches
            // 0.8 at the second, and only the third is masked.
            if (cumulative >= topP) {
                for (std::size_t later = rank + 1; later < count; ++later) logits[order[later]] = negativeInfinity;
                break;
            }
        }
    }

    if (repetitionPenalty != 1.0f) {
        // Duplicates go first, so an id generated many times is penalised once.
        std::vector<int> distinct(generated.begin(), generated.end());
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (int id : distinct) {
            if (id < 0 || static_cast<std::size_t>(id) >= count || !std::isfinite(logits[std::size_t(id)])) continue;
            float& logit = logits[std::size_t(id)];
            // Multiplying below 0 and dividing otherwise makes a penalty above 1 lower both signs:
            // with 2, a logit of 3 becomes 1.5 and -3 becomes -6.
            logit = logit < 0.0f ? logit * repetitionPenalty : logit / repetitionPenalty;
        }
    }

    const float sum = softmaxWeights(logits, weights);
    float target = sum * static_cast<float>(rng.nextUnit());
    int lastPositive = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Without this skip a target of 0 could pick a masked token.
        if (!(weights[i] > 0.0f)) continue;
        lastPositive = static_cast<int>(i);
        target -= weights[i];
        if (target <= 0.0f) return lastPositive;
    }
    return lastPositive;
}

namespace {

// The smallest normal double, in place of a unit of exactly 0 (whose logarithm is -inf).
constexpr double smallestNormal = 2.2250738585072014e-308;

}  // namespace

float SeededGaussianNoise::nextGaussian() {
    double u1 = generator_.nextUnit();
    double u2 = generator_.nextUnit();
    if (u1 == 0.0) u1 = smallestNormal;
    if (u2 == 0.0) u2 = smallestNormal;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

std::vector<float> SeededGaussianNoise::nextGaussianArray(std::size_t count) {
    std::vector<float> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(nextGaussian());
    return values;
}

float PairedGaussianNoise::next() {
    if (hasPending_) {
        hasPending_ = false;
        return pendingSine_;
    }
    // Adding 1 to the top 24 bits gives 1 to 2^24, so the unit is above 0 and at most 1, and the
    // logarithm stays finite.
    const auto unit = [this] { return static_cast<float>((generator_.next() >> 40) + 1) / 16777216.0f; };
    const float u1 = unit();
    const float u2 = unit();
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float angle = twoPi_ * u2;
    pendingSine_ = r * std::sin(angle);
    hasPending_ = true;
    return r * std::cos(angle);
}

float systemUniform() {
    for (;;) {
        std::uint32_t bits = 0;
        platform::fillRandomBytes(std::as_writable_bytes(std::span(&bits, 1)));
        const float unit = static_cast<float>(bits >> 8) * 0x1p-24f;
        if (unit < 1.0f) return unit;
    }
}

float latentNoiseValue(const UniformSource& uniform) {
    const float u1 = uniform();
    const float u2 = uniform();
    // The floor of 0.0001 limits the result to about 4.29 in size.
    return std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
}

// --- Chatterbox ---

int sampleChatterbox(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                     float repetitionPenalty, float minP, float topP, SplitMix64& rng) {
    // The span is overwritten, first with penalised and scaled logits and then with probabilities.
    // The penalty comes before the minP and topP cuts, so it affects which tokens they keep.
    const std::size_t count = logits.size();
    if (repetitionPenalty != 1.0f) {
        std::vector<bool> seen(count, false);
        for (const std::int64_t id : generated) {
            if (id < 0 || static_cast<std::size_t>(id) >= count || seen[static_cast<std::size_t>(id)]) continue;
            seen[static_cast<std::size_t>(id)] = true;
            float& logit = logits[static_cast<std::size_t>(id)];
            logit = logit < 0.0f ? logit * repetitionPenalty : logit / repetitionPenalty;
        }
    }
    if (temperature != 1.0f) {
        const float scale = 1.0f / (temperature <= 1e-6f ? 1e-6f : temperature);
        for (float& logit : logits) logit *= scale;
    }
    if (count == 0) return 0;

    const float largest = *std::max_element(logits.begin(), logits.end());
    float sum = 0.0f;
    for (float& value : logits) {
        value = std::exp(value - largest);
        sum += value;
    }
    for (float& p : logits) p /= sum;

    if (minP > 0.0f) {
        float peak = 0.0f;
        for (const float p : logits) peak = std::max(peak, p);
        // With a peak of 0.5 and minP 0.1 the floor is 0.05; the survivors are then rescaled to
        // sum to 1.
        const float floor = minP * peak;
        float kept = 0.0f;
        for (float& p : logits) {
            if (p < floor) p = 0.0f;
            kept += p;
        }
        for (float& p : logits) p /= kept;
    }

    if (topP < 1.0f) {
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
        float running = 0.0f;
        std::size_t k = 0;
        // If the sum does not reach topP, k ends at count and nothing is cut. With 0.5, 0.3, 0.2
        // and topP 0.7, running stops at 0.8 and the two kept become 0.625 and 0.375.
        for (; k < count; ++k) {
            running += logits[order[k]];
            if (running >= topP) break;
        }
        for (std::size_t rest = k + 1; rest < count; ++rest) logits[order[rest]] = 0.0f;
        for (float& p : logits) p /= running;
    }

    // The probabilities already sum to about 1, so the draw needs no scaling; what rounding leaves
    // over falls to the last positive token.
    float u = static_cast<float>(rng.nextUnit());
    int lastPositive = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(logits[i] > 0.0f)) continue;
        lastPositive = static_cast<int>(i);
        u -= logits[i];
        if (u <= 0.0f) return lastPositive;
    }
    return lastPositive;
}

}  // namespace sonavel
