/*
 * Scores audio in chunks of 4096 samples with a recurrent voice-activity model and turns the
 * probabilities into speech events or segments. Each chunk needs the state returned by the one
 * before it: hidden state, cell state and the last samples as context. Whole buffers go through
 * processAudioSamples() and then detectSpeechSampleRanges(), which can look back over earlier
 * silences; streams go through processStreamingChunk(), which keeps its position in a state the
 * caller hands back. Public scoring calls take lock_ and then use the variants ending in Locked,
 * which expect it to be held.
 */
#include "sonavel/vad/vad-manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "platform/folders/folders.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/time/elapsed.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using Clock = std::chrono::steady_clock;

// The model input is the context of the previous chunk followed by the current chunk, in one row.
constexpr std::size_t inputLength = VadState::contextLength + VadManager::chunkSize;

using platform::secondsSince;

// The output of exactly that name, else the first output, in name order, whose lower-case
// name contains the lower-case name.
std::shared_ptr<MultiArray> findOutput(const platform::DictionaryFeatureProvider& outputs, std::string_view name) {
    // An exact match avoids the scan. In the scan, "VAD_Output_1" would match "vad_output", and a
    // matching name without an array is passed over.
    if (auto exact = outputs.featureValue(name)) return exact;
    const std::string wanted = platform::lowercased(name);
    for (const auto& candidate : outputs.featureNames()) {
        if (platform::lowercased(candidate).find(wanted) == std::string::npos) continue;
        if (auto value = outputs.featureValue(candidate)) return value;
    }
    return nullptr;
}

// The count is checked before reading because the result has a fixed size; an output with more
// values than that is accepted.
std::array<float, VadState::stateSize> stateOf(const MultiArray& output, std::string_view name) {
    if (output.count() < VadState::stateSize) {
        throw VadError::modelProcessingFailed(
            fmt::format("{} output holds {} values, {} needed", name, output.count(), VadState::stateSize));
    }
    std::array<float, VadState::stateSize> values{};
    platform::readFloats(output, values);
    return values;
}

}  // namespace

// A manager made without a model can be built, but scoring a chunk then throws notInitialized.
// Segmenting results that already exist still works, as it uses no model.
VadManager::VadManager(VadConfig config, std::optional<platform::Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    if (vadModel_) logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler)
    : VadManager(config, platform::applicationSupportFolder() / "Sonavel", progressHandler) {}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, const DownloadProgressHandler& progressHandler,
                       const TransferContext& context)
    : config_(config) {
    const auto start = Clock::now();
    const fs::path models = modelDirectory / "Models";
    const std::string file(ModelNames::VAD::sileroVadFile);
    // The loading step is passed as a callback so that the recovery logic can run it itself. It
    // refers to locals of this constructor, which is fine because the call returns the loaded
    // models before they go out of scope.
    auto loaded = ModelHub::loadWithRecovery(
        Repo::vad, models, ModelNames::VAD::requiredModels(), std::nullopt, DownloadConfig{}, progressHandler,
        [&] {
            return ModelHub::loadModels(Repo::vad, {file}, models, config_.computeUnits, std::nullopt, DownloadConfig{},
                                        progressHandler, context);
        },
        context);
    // The result is keyed by file name, so the lookup uses the same string that was requested.
    const auto model = loaded.find(file);
    if (model == loaded.end()) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = model->second;
    logger_.info("VAD model loaded successfully");
    logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard guard(lock_);
    return processChunkLocked(chunk, inputState);
}

// The caller must hold lock_. The given state is not changed: the new one is in the result, and
// passing no state starts from the initial one.
VadResult VadManager::processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    const VadState state = inputState.value_or(VadState::initial());
    // Exactly 4096 samples: the first ones of a longer chunk; a shorter one extended with
    // its last sample (zeros for an empty one).
    std::vector<float> audio(std::size_t(chunkSize), chunk.empty() ? 0.0f : chunk.back());
    // A chunk of 1000 samples overwrites the first 1000 places, leaving 3096 copies of its last
    // sample behind them.
    std::copy_n(chunk.begin(), std::min(chunk.size(), audio.size()), audio.begin());
    const auto [probability, hidden, cell] = processUnifiedModel(audio, state);
    VadResult result;
    result.probability = probability;
    result.isVoiceActive = probability >= config_.defaultThreshold;
    result.outputState.hiddenState = hidden;
    result.outputState.cellState = cell;
    // Taken from the padded audio, so after a short chunk the context can consist of repeated
    // samples. Feed full chunks until the audio ends.
    std::copy(audio.end() - std::ptrdiff_t(VadState::contextLength), audio.end(), result.outputState.context.begin());
    result.processingTime = secondsSince(start);
    return result;
}

// Expects exactly chunkSize samples, which together with the context fill inputLength. The input
// buffers are requested under the same names for each chunk, which is why the caller has to hold
// the lock until the outputs have been read.
std::tuple<float, std::array<float, VadState::stateSize>, std::array<float, VadState::stateSize>>
VadManager::processUnifiedModel(std::span<const float> samples, const VadState& state) {
    try {
        const auto float32 = platform::MultiArrayDataType::float32;
        const auto audioInput = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, inputLength}, float32);
        const auto hiddenInput = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateSize}, float32);
        const auto cellInput = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateSize}, float32);
        memoryOptimizer_.optimizedCopy(state.context, *audioInput, 0, false);
        // Written behind the context; the offset has to equal the context's length, or the two
        // parts would overlap or leave a gap.
        memoryOptimizer_.optimizedCopy(samples, *audioInput, VadState::contextLength, true);
        memoryOptimizer_.optimizedCopy(state.hiddenState, *hiddenInput, 0, true);
        memoryOptimizer_.optimizedCopy(state.cellState, *cellInput, 0, true);
        const platform::DictionaryFeatureProvider inputs(
            {{"audio_input", audioInput}, {"hidden_state", hiddenInput}, {"cell_state", cellInput}});
        const auto outputs = vadModel_->prediction(inputs);

        const auto probability = findOutput(outputs, "vad_output");
        if (!probability || probability->count() == 0) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto hidden = findOutput(outputs, "new_hidden_state");
        if (!hidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto cell = findOutput(outputs, "new_cell_state");
        if (!cell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        return {platform::readFloats(*probability, 1)[0], stateOf(*hidden, "new_hidden_state"),
                stateOf(*cell, "new_cell_state")};
    } catch (const VadError& error) {
        // Already the detector's own error: passed on as it is, its text prefixed once.
        logger_.error("Model processing failed: " + error.text());
        throw;
    } catch (...) {
        // Anything else, such as an error from the model runtime, is wrapped, so callers see a
        // VadError whatever failed in here.
        const std::string description = platform::errorDescription(std::current_exception());
        logger_.error("Model processing failed: " + description);
        throw VadError::modelProcessingFailed(description);
    }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    return processAudioSamplesLocked(samples);
}

// Result i describes the chunk that starts at sample i * 4096, and the segmentation relies on
// that. 10000 samples give three results, the last from 1808 samples padded to a full chunk. Empty
// input gives no results.
std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    VadState state = VadState::initial();
    for (std::size_t at = 0; at < samples.size(); at += chunkSize) {
        results.push_back(processChunkLocked(samples.subspan(at, std::min<std::size_t>(chunkSize, samples.size() - at)), state));
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const platform::AudioBuffer& buffer) {
    return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

// Scores one chunk and moves the stream on. The caller's state is only read; result.state must be
// passed to the next call, or the position and the model's memory are lost. At most one event
// comes out of a call.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    std::lock_guard guard(lock_);
    const VadResult chunkResult = processChunkLocked(chunk, state.modelState);
    const float p = chunkResult.probability;
    // Positions advance by the real chunk length, not the padded one, so sample indexes stay true
    // for short chunks. Chunks should hold at most 4096 samples, since the model hears no more
    // than that.
    const auto length = std::int64_t(chunk.size());
    const std::int64_t start = state.processedSamples;
    const std::int64_t end = start + length;
    const auto [speech, silence] = config.thresholdPair(config_.defaultThreshold);
    const auto padding = std::int64_t(config.speechPadding * sampleRate);
    const auto minSilence = std::int64_t(config.minSilenceDuration * sampleRate);

    VadStreamResult result;
    result.probability = p;
    result.state = state;
    result.state.modelState = chunkResult.outputState;
    result.state.processedSamples = end;
    VadStreamState& next = result.state;
    // A probability between the two thresholds enters neither branch: it does not end speech, and
    // it does not reset a silence that has begun.
    if (p >= speech) {
        if (!next.triggered) result.event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(start - padding, 0)};
        next.tempEndSample.reset();
        next.tempSilenceStartSample.reset();
        next.triggered = true;
    } else if (p < silence && next.triggered) {
        // Waiting time is counted from the end of the first silent chunk. With minSilence at 12000
        // and chunks of 4096, a silence starting at 40960 stores 45056, and the fourth silent
        // chunk ends at 57344. That is 12288 later, so speech ends there and the event is placed
        // at 40960 plus padding.
        if (!next.tempEndSample) {
            next.tempEndSample = end;
            next.tempSilenceStartSample = start;
        }
        if (end - *next.tempEndSample >= minSilence) {
            // The run ends where its first silent chunk began, whatever the chunk sizes.
            const std::int64_t silenceStart = next.tempSilenceStartSample.value_or(*next.tempEndSample - length);
            result.event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(silenceStart + padding, 0)};
            next.triggered = false;
            next.tempEndSample.reset();
            next.tempSilenceStartSample.reset();
        }
    }
    if (result.event && returnSeconds) {
        // Rounds to timeResolution decimals: with 2, a time of 1.2345 s becomes 1.23.
        const double scale = std::pow(10.0, timeResolution);
        result.event->time = std::round(double(result.event->sampleIndex) / sampleRate * scale) / scale;
    }
    return result;
}

// The lock is held only while the samples are scored; the overload called next works on the
// results and the configuration. The true sample count goes along because the last chunk may have
// been padded.
std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    const auto results = processAudioSamples(samples);
    return segmentSpeech(results, std::int64_t(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    if (results.empty() || totalSamples < 1) return {};
    std::vector<float> probabilities;
    for (const auto& result : results) probabilities.push_back(result.probability);
    // Only the speech threshold is taken from the pair; the silence threshold is worked out again
    // in detectSpeechSampleRanges().
    const float threshold = config.thresholdPair(config_.defaultThreshold).first;
    std::vector<VadSegment> segments;
    for (auto range : detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
        range.start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        // The start is clamped first because it is the lower bound for the end, so a segment never
        // gets a negative length.
        range.end = std::clamp<std::int64_t>(range.end, range.start, totalSamples);
        segments.push_back({double(range.start) / sampleRate, double(range.end) / sampleRate});
    }
    return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto count = std::int64_t(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        // Segments are in seconds, and converting them back can round past the buffer, so the
        // bounds are clamped before the iterators are formed.
        const auto first = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const auto last = std::clamp<std::int64_t>(segment.endSample(sampleRate), first, count);
        pieces.emplace_back(samples.begin() + first, samples.begin() + last);
    }
    return pieces;
}

// Walks the chunks as a state machine, then pads the ranges. While triggered, speechStart marks
// the open range, pendingEnd the start of a silence that may end it, and pendingMin the lowest
// probability seen in that silence. Silences too short to end speech are kept as candidates, where
// an overlong range can be split later.
std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          std::int64_t audioLengthSamples, float threshold,
                                                                          const VadSegmentationConfig& config) {
    if (probabilities.empty()) return {};
    const auto samplesOf = [](double seconds) { return std::int64_t(seconds * sampleRate); };
    const std::int64_t minSpeech = samplesOf(config.minSpeechDuration);
    const std::int64_t padding = samplesOf(config.speechPadding);
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration);
    const std::int64_t minSplitSilence = samplesOf(config.minSilenceAtMaxSpeech);
    std::optional<std::int64_t> maxSpeech;
    // An infinite maximum leaves the limit unset, as infinity has no integer value. Otherwise room
    // is kept for one chunk and for padding on both sides: 224000 samples with a padding of 1600
    // give 224000 - 4096 - 3200 = 216704.
    if (!std::isinf(config.maxSpeechDuration)) {
        maxSpeech = std::max<std::int64_t>(samplesOf(config.maxSpeechDuration) - chunkSize - 2 * padding, 0);
    }
    // The floor keeps the threshold above zero: 0.1 with an offset of 0.15 gives 0.01, not -0.05.
    // An explicit negativeThreshold is taken as it is.
    const float silenceThreshold =
        config.negativeThreshold ? *config.negativeThreshold : std::max(threshold - config.negativeThresholdOffset, 0.01f);

    struct CandidateSilence {
        std::int64_t start = 0;
        std::int64_t duration = 0;
        float minProbability = 1;
    };
    bool triggered = false;
    std::int64_t speechStart = 0;
    std::optional<std::int64_t> pendingEnd;
    std::optional<float> pendingMin;
    std::vector<CandidateSilence> candidates;
    std::vector<SampleRange> ranges;

    // Closes the open range and resets the state, even when the range is too short to be kept. The
    // end is passed by value because pendingEnd, which callers hand in, is cleared inside.
    const auto endSpeechAt = [&](std::int64_t end) {
        if (speechStart < end && end - speechStart >= minSpeech) ranges.push_back({speechStart, std::min(end, audioLengthSamples)});
        candidates.clear();
        triggered = false;
        pendingEnd.reset();
        pendingMin.reset();
    };
    // The longest qualifying silence (the first on equal lengths), else the longest or the latest of all.
    const auto splitSilence = [&]() -> std::optional<CandidateSilence> {
        // Must be given a non-empty range, since the result is dereferenced; both uses check for
        // that first.
        const auto longest = [](auto first, auto last) {
            return std::max_element(first, last, [](const auto& a, const auto& b) { return a.duration < b.duration; });
        };
        std::vector<CandidateSilence> qualifying;
        for (const auto& candidate : candidates) {
            if (candidate.minProbability <= config.silenceThresholdForSplit) qualifying.push_back(candidate);
        }
        if (!qualifying.empty()) return *longest(qualifying.begin(), qualifying.end());
        if (candidates.empty()) return std::nullopt;
        if (config.useMaxPossibleSilenceAtMaxSpeech) return *longest(candidates.begin(), candidates.end());
        return candidates.back();
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const auto cur = std::int64_t(i) * chunkSize;
        // A returning voice settles the pending silence before the length check below, so that
        // silence can already serve as the split point in this same round.
        if (p >= threshold) {
            if (pendingEnd) {
                if (cur - *pendingEnd > minSplitSilence) candidates.push_back({*pendingEnd, cur - *pendingEnd, pendingMin.value_or(1.0f)});
                pendingEnd.reset();
                pendingMin.reset();
            }
            if (!triggered) {
                triggered = true;
                speechStart = cur;
                continue;
            }
        } else if (!triggered) {
            continue;
        }

        // Cuts a range that has grown too long. With a range from 0 and a chosen silence from
        // 81920 to 90112, the cut falls at 81920 and the next range starts at 90112. With no
        // candidate, the cut falls at the current chunk.
        if (maxSpeech && cur - speechStart > *maxSpeech) {
            const auto split = splitSilence();
            const std::int64_t cut = split ? split->start : cur;
            if (speechStart < cut && cut - speechStart >= minSpeech) ranges.push_back({speechStart, std::min(cut, audioLengthSamples)});
            candidates.clear();
            if (split && split->start + split->duration < cur) {
                speechStart = split->start + split->duration;
                pendingEnd.reset();
                pendingMin.reset();
                // The restarted range counts a silence from the current chunk. With no minimum
                // silence it has to end right here, because the continue below skips the usual
                // test.
                if (p < silenceThreshold) {
                    pendingEnd = cur;
                    pendingMin = p;
                    if (minSilence == 0) endSpeechAt(cur);
                }
            } else {
                // No silence ended before this chunk, so nothing is left to carry on from; a later
                // chunk has to reach the threshold to open the next range.
                triggered = false;
                pendingEnd.reset();
                pendingMin.reset();
            }
            continue;
        }

        if (p < silenceThreshold) {
            // The mark stays at the first silent chunk, so speech ends where the silence began and
            // not where it became long enough.
            if (!pendingEnd) pendingEnd = cur;
            pendingMin = pendingMin ? std::min(*pendingMin, p) : p;
            if (cur - *pendingEnd < minSilence) continue;
            endSpeechAt(*pendingEnd);
        }
    }
    // Speech still open runs to the end of the audio, including a final silence that was too short
    // to end it.
    if (triggered && audioLengthSamples - speechStart >= minSpeech) ranges.push_back({speechStart, audioLengthSamples});
    if (ranges.empty()) return {};

    // Padding, shared half and half when two ranges are closer than twice the padding.
    ranges.front().start = std::max<std::int64_t>(ranges.front().start - padding, 0);
    // With a padding of 3000, a gap of 4096 is below 6000, so each side gets 2048 and the ranges
    // meet without overlapping; a gap of 8192 gives each side the full 3000. The gap is measured
    // before either of its sides is moved. The outer ends of the first and last range are padded
    // outside this loop.
    for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
        const std::int64_t gap = ranges[k + 1].start - ranges[k].end;
        const std::int64_t share = gap < 2 * padding ? gap / 2 : padding;
        ranges[k].end = std::min(ranges[k].end + share, audioLengthSamples);
        ranges[k + 1].start = std::max<std::int64_t>(ranges[k + 1].start - share, 0);
    }
    ranges.back().end = std::min(ranges.back().end + padding, audioLengthSamples);

    std::vector<SampleRange> kept;
    // Drops ranges that become empty, for example when the given length is shorter than the audio
    // the probabilities cover.
    for (auto range : ranges) {
        range.start = std::clamp<std::int64_t>(range.start, 0, audioLengthSamples);
        range.end = std::clamp<std::int64_t>(range.end, range.start, audioLengthSamples);
        if (range.start < range.end) kept.push_back(range);
    }
    return kept;
}

}  // namespace sonavel
