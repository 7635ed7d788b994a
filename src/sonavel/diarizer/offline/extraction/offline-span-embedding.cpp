// Span embedding of OfflineEmbeddingExtractor: stretches of the audio embedded with every
// frame weighing the same, a stretch longer than a window cut into near-equal pieces whose
// embeddings are averaged, a piece shorter than a window repeated until it fills it.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/offline/extraction/offline-embedding-extractor.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/rounding.hpp"

namespace sonavel {
namespace {

using Error = OfflineDiarizationError;

std::string spanText(double start, double end) { return fmt::format("span [{}s, {}s)", doubleText(start), doubleText(end)); }

// Rounds to the nearest sample and clamps to 0 through sampleCount. The negated test also sends a
// NaN to 0, and the upper bound is compared as a double so that a huge value never reaches the
// integer conversion.
std::int64_t samplePosition(double seconds, double sampleRate, std::int64_t sampleCount) {
    const double scaled = roundHalfAwayFromZero(seconds * sampleRate);
    if (!(scaled > 0)) return 0;
    return scaled >= double(sampleCount) ? sampleCount : std::int64_t(scaled);
}

}  // namespace

// Yields a half-open sample range that is not empty and lies inside the audio, or throws. A span
// that only overhangs the audio is clamped instead of rejected: at 16000 Hz with 16000 samples,
// [-0.5s, 2s) becomes {0, 16000}.
std::pair<std::int64_t, std::int64_t> OfflineEmbeddingExtractor::sampleRange(double startSeconds, double endSeconds,
                                                                             double sampleRate, std::int64_t sampleCount) {
    // This has to come first, because comparisons with a NaN are false and would let it through
    // the two checks below.
    if (!std::isfinite(startSeconds) || !std::isfinite(endSeconds)) {
        throw Error::invalidSpan(spanText(startSeconds, endSeconds) + " is not finite");
    }
    if (startSeconds > endSeconds) throw Error::invalidSpan(spanText(startSeconds, endSeconds) + " ends before it starts");
    const double duration = double(sampleCount) / sampleRate;
    if (startSeconds >= duration) {
        throw Error::invalidSpan(
            fmt::format("{} starts after the audio ends ({}s)", spanText(startSeconds, endSeconds), doubleText(duration)));
    }
    const std::int64_t lower = samplePosition(startSeconds, sampleRate, sampleCount);
    const std::int64_t upper = samplePosition(endSeconds, sampleRate, sampleCount);
    // Rounding can collapse a very short span: at 16000 Hz, 0.00001s and 0.00002s scale to 0.16
    // and 0.32, and both become sample 0. A span that ends before time 0 also lands here.
    if (lower >= upper) throw Error::processingFailed("embedSpan: empty " + spanText(startSeconds, endSeconds));
    return {lower, upper};
}

// The pieces are contiguous, cover the range exactly, differ in length by at most one sample and
// never exceed windowLength. An empty range or a window below 1 gives no pieces.
std::vector<std::pair<std::int64_t, std::int64_t>> OfflineEmbeddingExtractor::spanPieces(
    std::pair<std::int64_t, std::int64_t> range, std::int64_t windowLength) {
    const auto [lower, upper] = range;
    if (upper <= lower || windowLength < 1) return {};
    const std::int64_t length = upper - lower;
    // Division rounded up. For the range {0, 25} and a window of 10 this is 34 / 10 = 3, and the
    // bounds below come out as 0, 8, 16, 25, so the pieces hold 8, 8 and 9 samples.
    const std::int64_t count = (length + windowLength - 1) / windowLength;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    for (std::int64_t i = 0; i < count; ++i) {
        // Each end is computed by the same expression as the next start, with the multiplication
        // before the division, so rounding can open no gap or overlap.
        pieces.emplace_back(lower + length * i / count, lower + length * (i + 1) / count);
    }
    return pieces;
}

// Embeds at most the first window of the span as a single piece; audio beyond that window does not
// influence the result. embedSpans is the variant that covers a long span completely.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds,
                                                        const platform::CancellationToken& cancellation) const {
    const auto [lower, upper] = sampleRange(startSeconds, endSeconds, double(config_.segmentation.sampleRate),
                                            audioSource.sampleCount());
    const Piece piece{0, lower, std::min(lower + windowSamples(), upper)};
    auto embeddings = embedWindows(audioSource, {piece}, 1, cancellation);
    if (embeddings.empty()) throw Error::processingFailed("embedSpan: no embedding produced");
    return std::move(embeddings.front());
}

// Result i belongs to spans[i]. All ranges are resolved before any model runs, so one invalid span
// throws for the whole call without inference work.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedSpans(const AudioSampleSource& audioSource,
                                                                      const std::vector<std::pair<double, double>>& spans,
                                                                      const platform::CancellationToken& cancellation) const {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto range = sampleRange(spans[i].first, spans[i].second, double(config_.segmentation.sampleRate),
                                       audioSource.sampleCount());
        for (const auto& [lower, upper] : spanPieces(range, windowSamples())) pieces.push_back({i, lower, upper});
    }
    return embedWindows(audioSource, pieces, spans.size(), cancellation);
}

// Runs the pieces through the filter-bank and embedding models in batches, sums the embeddings by
// span and divides by the number summed. Because the pieces of a span are of near-equal length,
// the plain mean weighs its audio almost evenly. A span for which no embedding came back keeps an
// empty vector, which embedSpan turns into an error only if the whole list is empty.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedWindows(const AudioSampleSource& audioSource,
                                                                        const std::vector<Piece>& pieces,
                                                                        std::size_t spanCount,
                                                                        const platform::CancellationToken& cancellation) const {
    const std::int64_t window = windowSamples();
    if (window < 1) throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive to embed spans");
    const auto weights = prepareWeightsInput(std::vector<float>(std::size_t(weightFrameCount_), 1.0f));
    std::vector<std::vector<float>> sums(spanCount);
    std::vector<std::int64_t> counts(spanCount, 0);
    const auto batch = std::size_t(std::min<std::int64_t>(modelBatchLimit_, 32));

    // The check on modelBatchLimit_ keeps the loop step at 1 or more; a step of 0 would never
    // advance.
    if (!pieces.empty() && modelBatchLimit_ >= 1) {
        for (std::size_t first = 0; first < pieces.size(); first += batch) {
            // Cancellation is noticed between batches, not inside one, and drops the sums gathered
            // so far.
            cancellation.throwIfCancelled();
            const std::size_t last = std::min(pieces.size(), first + batch);
            std::vector<std::shared_ptr<platform::MultiArray>> arrays;
            for (std::size_t k = first; k < last; ++k) {
                const auto length = std::size_t(std::max<std::int64_t>(pieces[k].upper - pieces[k].lower, 0));
                std::vector<float> samples(length, 0.0f);
                audioSource.copySamples(samples.data(), pieces[k].lower, std::int64_t(length));
                std::vector<float> filled(std::size_t(window), 0.0f);
                // Repeats a short piece from its start: samples a b c in a window of 7 become a b
                // c a b c a. The length test prevents a modulo by zero and leaves an empty piece
                // as silence.
                for (std::size_t i = 0; length > 0 && i < filled.size(); ++i) filled[i] = samples[i % length];
                const auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, platform::MultiArrayDataType::float32);
                // The smallest of the three sizes, so the write stays inside both the model array
                // and the filled window.
                const std::size_t count = std::min({array->count(), std::size_t(audioSampleCount_), filled.size()});
                platform::writeFloats(*array, std::span(filled).first(count));
                arrays.push_back(array);
            }
            const auto embeddings = runEmbeddingBatch(runFbankBatch(arrays), weights);
            for (std::size_t k = 0; k < embeddings.size(); ++k) {
                // Relies on the batch results keeping the order of the arrays, so result k of this
                // batch belongs to piece first + k.
                const std::size_t span = pieces[first + k].span;
                auto& total = sums[span];
                if (total.empty()) {
                    total = embeddings[k];
                } else {
                    // Embeddings of unequal length are summed over their common leading part only,
                    // which keeps the index valid for both.
                    total.resize(std::min(total.size(), embeddings[k].size()));
                    for (std::size_t i = 0; i < total.size(); ++i) total[i] += embeddings[k][i];
                }
                ++counts[span];
            }
        }
    }
    for (std::size_t j = 0; j < spanCount; ++j) {
        const auto divisor = float(std::max<std::int64_t>(1, counts[j]));
        for (float& value : sums[j]) value /= divisor;
    }
    return sums;
}

}  // namespace sonavel
