// One chunk through the recogniser: the silence gate, the mel features with the previous
// chunk's mel cache in front, the cache-aware encoder (or the next-chunk encoding done
// ahead while the previous chunk was decoded), and greedy transducer decoding of the
// chunk's encoder frames on the best path the loaded models offer.

#include <chrono>
#include <cmath>
#include <future>
#include <stop_token>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

using platform::DictionaryFeatureProvider;
using platform::Model;
using platform::MultiArray;
using namespace nemotron_detail;

namespace nemotron_detail {

// The steady clock has no fixed relation to the time of day, so a reading is useful only as one
// end of a difference, as in the prepNanos_, encNanos_ and decNanos_ totals.
std::uint64_t monotonicNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The squares are summed in double so that a long chunk loses little precision. An empty span
// returns 0, which avoids a division by zero. For samples 0.3 and -0.4 the sum is 0.25, the mean
// 0.125 and the result about 0.354.
float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float sample : samples) sum += double(sample) * double(sample);
    return static_cast<float>(std::sqrt(sum / double(samples.size())));
}

// The overload without options is called when none are set, so an unset option never has to be
// replaced by a made-up default.
DictionaryFeatureProvider predict(const Model& model, const DictionaryFeatureProvider& inputs,
                                  const std::optional<platform::PredictionOptions>& options) {
    return options ? model.prediction(inputs, *options) : model.prediction(inputs);
}

// The index of the first largest element, over every element in logical order.
std::int64_t argmaxOfAll(const MultiArray& logits, std::vector<float>& scratch) {
    const float* values = nullptr;
    // The values can be read in place only when they are float32 without gaps; any other type or
    // layout is first copied into scratch, which keeps its capacity from one call to the next.
    if (logits.dataType() == platform::MultiArrayDataType::float32 && logits.isContiguous()) {
        values = logits.data<float>();
    } else {
        scratch.resize(logits.count());
        platform::readFloats(logits, scratch);
        values = scratch.data();
    }
    std::size_t best = 0;
    // The strict comparison keeps the earlier index on a tie: {1, 3, 3} gives 1. An array with one
    // element or none gives 0 without a value being read.
    for (std::size_t i = 1; i < logits.count(); ++i) {
        if (values[i] > values[best]) best = i;
    }
    return static_cast<std::int64_t>(best);
}

float logitAt(const MultiArray& logits, std::int64_t index) { return static_cast<float>(logits.value(std::size_t(index))); }

}  // namespace nemotron_detail

namespace {

constexpr std::string_view noDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";
// Bounds the inner loop of runGreedyFrames, which would otherwise not end on a frame for which the
// model never answers blank.
constexpr int maxSymbolsPerFrame = 10;

// Turns a missing model output into a processingFailed error with the caller's text, so the
// decoding paths can dereference what they get back.
ArrayRef requiredArray(const DictionaryFeatureProvider& outputs, std::string_view name, std::string_view failure) {
    auto value = outputs.featureValue(name);
    if (!value) throw ASRError::processingFailed(std::string(failure));
    return value;
}

}  // namespace

// encoderProj may be null here. The task returns no result at all when the encoding or one of the
// three encoder caches is missing, so processChunk can take those over unchecked.
struct StreamingNemotronMultilingualAsrManager::PrefetchResult {
    ArrayRef encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

// What a failed chunk puts back, so that a retry of the same samples decodes them once.
struct StreamingNemotronMultilingualAsrManager::ChunkSnapshot {
    // These are references, not copies of the data. That is enough because processChunk replaces
    // the matching fields with other arrays instead of writing into the old ones.
    ArrayRef cacheChannel, cacheTime, cacheLen, melCache, prefetchedEncoded, prefetchedEncoderProj, prefetchedMel;
    // Lengths suffice for the two token lists, since emitToken only appends to them. They are kept
    // apart because language tags get an id but no timing.
    std::size_t tokenIds = 0, tokenTimings = 0;
    std::optional<std::string> firstDetectedLanguage;
};

// When nextChunkSamples is given, it must hold the samples of the following call: that call may
// decode the encoding made ahead from them, and then uses its own samples for the silence gate
// alone. Any failure after the gate restores the snapshot and is thrown on to the caller.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::span<const float>> nextChunkSamples) {
    if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ || !tokenizer_) {
        throw ASRError::notInitialized();
    }
    // Decoding works on these local copies and they are written back only once it is done, so a
    // step that throws leaves the fields at the end of the previous chunk.
    std::int32_t token = lastToken_;
    ArrayRef h = hState_, c = cState_;
    ++chunkCount_;

    // A threshold of 0 or less turns the gate off.
    if (const float threshold = NemotronStreamingSwitches::vadRmsThreshold(); threshold > 0) {
        // With a hangover of 3, the first two low chunks in a row are still decoded and the third
        // and later ones are skipped; one louder chunk sets the count back to 0.
        const bool low = samples.empty() || rootMeanSquare(samples) < threshold;
        if (!low) {
            vadConsecutiveLowChunks_ = 0;
        } else if (++vadConsecutiveLowChunks_ >= NemotronStreamingSwitches::vadHangoverChunks()) {
            // A skipped chunk leaves the encoder, mel and decoder state as it was. The task in
            // startPrefetch applies the same threshold, so that no encoding made ahead is waiting
            // for a chunk that is skipped here.
            ++vadSkipCount_;
            // The frame base must still move, or tokens after the silence would be timed too
            // early. One frame stands for 1280 samples, so 17920 samples add 14 frames; a
            // remainder is dropped.
            absoluteFrameBase_ += static_cast<std::int64_t>(samples.size() / 1280);
            return;
        }
    }

    ChunkSnapshot snapshot{cacheChannel_,      cacheTime_, cacheLen_, melCache_, prefetchedEncoded_, prefetchedEncoderProj_,
                           prefetchedMel_,     accumulatedTokenIds_.size(), accumulatedTokenTimings_.size(),
                           firstDetectedLanguage_};
    bool encoderStateTouched = false;
    // Both are declared outside the try block so that restore can still reach a running task when
    // the decode throws.
    std::stop_source prefetchStop;
    std::future<std::optional<PrefetchResult>> prefetch;
    // Runs only from the catch block. It first ends the prefetch and drops its result, then puts
    // the fields back.
    auto restore = [&] {
        if (prefetch.valid()) {
            // The task looks at this request once, between the mel features and the encoder. An
            // encoder call that has already begun runs to its end, and get() below waits for it.
            prefetchStop.request_stop();
            try {
                prefetch.get();
            } catch (const std::exception&) {
                // The chunk's own failure is the one reported.
            }
        }
        cacheChannel_ = snapshot.cacheChannel;
        cacheTime_ = snapshot.cacheTime;
        cacheLen_ = snapshot.cacheLen;
        melCache_ = snapshot.melCache;
        prefetchedEncoded_ = snapshot.prefetchedEncoded;
        prefetchedEncoderProj_ = snapshot.prefetchedEncoderProj;
        prefetchedMel_ = snapshot.prefetchedMel;
        accumulatedTokenIds_.resize(snapshot.tokenIds);
        // Must get the same index the id list was just cut to, so that the partial text does not
        // keep going past the remaining ids.
        partialText_.invalidateFrom(snapshot.tokenIds);
        accumulatedTokenTimings_.resize(snapshot.tokenTimings);
        firstDetectedLanguage_ = snapshot.firstDetectedLanguage;
        // A stateful encoder's caches changed in place and cannot be put back.
        if (encoderStateTouched) needsReset_ = true;
    };

    try {
        const std::uint64_t t0 = monotonicNanos();
        ArrayRef encoded, encoderProj;
        // The caches that belong to this encoding were stored together with it at the end of the
        // previous call, so the encoder must not run again here: that would feed the chunk into
        // the caches twice.
        if (prefetchedEncoded_) {
            encoded = prefetchedEncoded_;
            encoderProj = prefetchedEncoderProj_;
            // Cleared at once so that the encoding serves one chunk only. The snapshot still holds
            // it, so a retry after a failed decode finds it again.
            prefetchedEncoded_.reset();
            prefetchedEncoderProj_.reset();
            prefetchedMel_.reset();
            prepNanos_ += monotonicNanos() - t0;
        } else {
            auto mel = melExtractor_->melSpectrogram(samples);
            prepNanos_ += monotonicNanos() - t0;
            const std::uint64_t t1 = monotonicNanos();
            DictionaryFeatureProvider::Features inputs = {
                {"mel", prependMelCache(*mel)},
                {"mel_length", int32Array({1}, narrowTo32(config_.totalMelFrames, "total_mel_frames"))},
                {"cache_len", cacheLen_},
                {"prompt_id", int32Array({1}, currentPromptId_)},
            };
            // A stateful encoder keeps its channel and time caches inside encoderState_, so they
            // are neither passed as inputs nor read from the outputs.
            const bool stateful = encoderState_ != nullptr;
            std::optional<DictionaryFeatureProvider> outputs;
            if (stateful) {
                // Set before the call, because a prediction that throws may already have changed
                // the state; restore then asks for a reset.
                encoderStateTouched = true;
                outputs = encoderPredictionOptions_
                              ? encoder_->prediction(DictionaryFeatureProvider(inputs), *encoderState_, *encoderPredictionOptions_)
                              : encoder_->prediction(DictionaryFeatureProvider(inputs), *encoderState_);
            } else {
                inputs["cache_channel"] = cacheChannel_;
                inputs["cache_time"] = cacheTime_;
                outputs = predict(*encoder_, DictionaryFeatureProvider(inputs), encoderPredictionOptions_);
                // An output that is absent leaves the earlier cache in place. The prefetch task is
                // stricter and gives up its whole result in that case.
                if (auto next = outputs->featureValue("cache_channel_out")) cacheChannel_ = next;
                if (auto next = outputs->featureValue("cache_time_out")) cacheTime_ = next;
            }
            if (auto next = outputs->featureValue("cache_len_out")) cacheLen_ = next;
            encoded = outputs->featureValue("encoded");
            if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
            encoderProj = outputs->featureValue("encoder_proj");
            encNanos_ += monotonicNanos() - t1;
            // Must come after prependMelCache has used the old cache and before startPrefetch,
            // which hands this new one to the next chunk.
            melCache_ = extractMelCache(*mel);
        }
        // Covers a fresh and a prefetched encoding alike, and has to come before the frame count
        // is read from the third axis.
        requireEncoderOutputShapes(*encoded, encoderProj.get());

        const bool stateful = encoderState_ != nullptr;
        // Started only now because the task needs the caches as this chunk leaves them. Encoding
        // the next chunk then overlaps with decoding this one. A stateful encoder is left out,
        // since its caches are not arrays that can be handed over.
        if (nextChunkSamples && !stateful && !NemotronStreamingSwitches::tripleStageDisabled()) {
            prefetch = startPrefetch(*nextChunkSamples, prefetchStop.get_token());
        }

        const std::uint64_t tdec = monotonicNanos();
        const std::size_t frames = encoded->shape()[2];
        std::vector<std::int64_t> newTokens;
        // The speculative route needs the batched joint, the separate decoder and a projection; if
        // one is absent, the greedy loop does the work. With no frames the greedy loop is not
        // entered and the decoder state carries over unchanged.
        if (NemotronStreamingSwitches::smartSpeculativeEnabled() && jointNoEncProjBatched_ && decoder_ && encoderProj) {
            runSpeculativeBlankDecode(encoded, encoderProj, frames, token, h, c, newTokens);
        } else if (frames > 0) {
            runGreedyFrames(encoded, encoderProj, frames, token, h, c, newTokens);
        }

        decNanos_ += monotonicNanos() - tdec;
        lastToken_ = token;
        hState_ = h;
        cState_ = c;
        // Published before the wait on the prefetch, so that new text is not held back by the next
        // chunk's encoding.
        if (!newTokens.empty()) publishPartialTranscript(partialCallback_, false);
        if (prefetch.valid()) {
            try {
                // An empty result changes nothing: the caches stay as this chunk left them and the
                // next call encodes its samples itself.
                if (auto ahead = prefetch.get()) {
                    // The encoding and its caches are taken over together. From here on the caches
                    // already include the next chunk, which is why the next call must decode this
                    // encoding instead of making its own.
                    prefetchedEncoded_ = ahead->encoded;
                    prefetchedEncoderProj_ = ahead->encoderProj;
                    cacheChannel_ = ahead->cacheChannel;
                    cacheTime_ = ahead->cacheTime;
                    cacheLen_ = ahead->cacheLen;
                    melCache_ = ahead->newMelCache;
                }
            } catch (const std::exception& error) {
                // This chunk is decoded and committed; the next one encodes itself, and
                // reports the failure then if it is not a passing one.
                logger_.warning(std::string("Encoding the next chunk ahead failed: ") + error.what());
            }
        }
        // Advanced after the decode, because appendTokenTiming needs the base to be the first
        // frame of the current chunk. After a first chunk of 14 frames the next one starts at
        // frame 14.
        absoluteFrameBase_ += static_cast<std::int64_t>(frames);
        ++processedChunks_;
    } catch (...) {
        restore();
        throw;
    }
}

// The two outputs order their axes differently: "encoded" is [1, encoderDim, frames] and
// "encoder_proj" is [1, frames, width]. With 14 frames, a projection of 14 or more rows passes and
// one of 13 is refused, since decoding would index past its end.
void StreamingNemotronMultilingualAsrManager::requireEncoderOutputShapes(const MultiArray& encoded,
                                                                         const MultiArray* encoderProj) const {
    const auto& shape = encoded.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != static_cast<std::size_t>(config_.encoderDim)) {
        throw ASRError::processingFailed(fmt::format("Encoder output \"encoded\" is {}; metadata.json gives \"encoder_dim\" {}",
                                                     platform::shapeText(shape), config_.encoderDim));
    }
    // A missing projection is accepted; choosePath then takes a path that does not need one.
    if (encoderProj == nullptr) return;
    const auto& projected = encoderProj->shape();
    if (projected.size() != 3 || projected[0] != 1 || projected[1] < shape[2] || projected[2] != nemotronProjectionWidth) {
        throw ASRError::processingFailed(fmt::format("Encoder output \"encoder_proj\" is {}; expected [1, {}, {}]",
                                                     platform::shapeText(projected), shape[2], nemotronProjectionWidth));
    }
}

// Runs the mel features and the encoder for the next chunk on another thread. An empty optional
// means that the next call should encode for itself; an exception is stored in the future and
// comes out of get().
std::future<std::optional<StreamingNemotronMultilingualAsrManager::PrefetchResult>>
StreamingNemotronMultilingualAsrManager::startPrefetch(std::span<const float> nextChunkSamples, std::stop_token stop) {
    // Everything the task reads is handed over here; it touches no field of the recogniser.
    struct Inputs {
        // The samples are copied, so the task does not depend on the caller's buffer.
        std::vector<float> samples;
        ArrayRef cacheChannel, cacheTime, cacheLen, melCache;
        std::optional<NemotronMelExtractor> melExtractor;
        std::int32_t promptId;
        std::int64_t totalMelFrames, melFeatures, preEncodeCache;
        SharedModel encoder;
        float gateThreshold;
    };
    Inputs inputs{std::vector<float>(nextChunkSamples.begin(), nextChunkSamples.end()),
                  cacheChannel_,
                  cacheTime_,
                  cacheLen_,
                  melCache_,
                  prefetchMelExtractor_,
                  currentPromptId_,
                  config_.totalMelFrames,
                  config_.melFeatures,
                  config_.preEncodeCache,
                  encoder_,
                  NemotronStreamingSwitches::vadRmsThreshold()};
    // The async policy is named because the default one may put the work off until get(), and
    // nothing would then run alongside the decode.
    return std::async(std::launch::async, [inputs = std::move(inputs), stop]() -> std::optional<PrefetchResult> {
        if (!inputs.melExtractor || !inputs.cacheChannel || !inputs.cacheTime || !inputs.cacheLen) return std::nullopt;
        // A chunk the gate will judge low is left to the next call.
        if (inputs.gateThreshold > 0 && (inputs.samples.empty() || rootMeanSquare(inputs.samples) < inputs.gateThreshold)) {
            return std::nullopt;
        }
        auto mel = inputs.melExtractor->melSpectrogram(inputs.samples);
        if (stop.stop_requested()) return std::nullopt;
        auto outputs = inputs.encoder->prediction(DictionaryFeatureProvider({
            {"mel", prependMelCachePure(inputs.melCache.get(), *mel, inputs.totalMelFrames, inputs.melFeatures,
                                        inputs.preEncodeCache)},
            {"mel_length", int32Array({1}, static_cast<std::int32_t>(inputs.totalMelFrames))},
            {"cache_channel", inputs.cacheChannel},
            {"cache_time", inputs.cacheTime},
            {"cache_len", inputs.cacheLen},
            {"prompt_id", int32Array({1}, inputs.promptId)},
        }));
        PrefetchResult result{outputs.featureValue("encoded"),          outputs.featureValue("encoder_proj"),
                              outputs.featureValue("cache_channel_out"), outputs.featureValue("cache_time_out"),
                              outputs.featureValue("cache_len_out"),     nullptr};
        // Encoding and caches are useful only as a full set, so one missing piece discards the
        // result. A missing encoderProj is let through, as decoding can do without it.
        if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
        result.newMelCache = extractMelCachePure(*mel, inputs.melFeatures, inputs.preEncodeCache);
        return result;
    });
}

// With reuse, the same array is overwritten at each call, so the returned input is good only until
// the next one. Without reuse, or before the buffer exists, each call gets its own array.
ArrayRef StreamingNemotronMultilingualAsrManager::tokenInput(std::int32_t token, bool reuseBuffers) {
    if (!reuseBuffers || !tokenInputBuf_) return int32Array({1, 1}, token);
    tokenInputBuf_->setValue(0, token);
    return tokenInputBuf_;
}

// The length is 1 because each step feeds a single token. The shared buffer is returned without
// being written, so it must already hold 1.
ArrayRef StreamingNemotronMultilingualAsrManager::tokenLengthInput(bool reuseBuffers) {
    if (!reuseBuffers || !tokenLenBuf_) return int32Array({1}, 1);
    return tokenLenBuf_;
}

// When the buffer exists it is refilled for each frame, whatever reuseBuffers says elsewhere. The
// step for frame t must be used up before frame t+1 is asked for, as runGreedyFrames does.
ArrayRef StreamingNemotronMultilingualAsrManager::encoderStep(const ArrayRef& encoded, std::size_t frame) {
    if (!encoderStepBuf_) return extractEncoderStep(*encoded, frame);
    fillEncoderStep(*encoderStepBuf_, *encoded, frame);
    return encoderStepBuf_;
}

// Shares one buffer across frames in the same way as encoderStep, so an earlier projection step
// does not survive the next call.
ArrayRef StreamingNemotronMultilingualAsrManager::encoderProjStep(const ArrayRef& encoderProj, std::size_t frame) {
    if (!encoderProjStepBuf_) return extractEncoderProjStep(*encoderProj, frame);
    fillEncoderProjStep(*encoderProjStepBuf_, *encoderProj, frame);
    return encoderProjStepBuf_;
}

// Scores one token against one encoder frame. The incoming h and c are left alone and the new
// state is returned beside the token, so the caller can drop it when the token is blank. The drain
// flag changes the failure text and, on the bare path, the prediction options.
StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::runDecodingStep(
    DecodingPath path, std::int32_t token, const ArrayRef& h, const ArrayRef& c, const ArrayRef& encoderStepArray,
    const ArrayRef& projectionStep, bool reuseBuffers, bool drain) {
    DictionaryFeatureProvider::Features inputs = {
        {"token", tokenInput(token, reuseBuffers)},
        {"token_length", tokenLengthInput(reuseBuffers)},
        {"h_in", h},
        {"c_in", c},
    };
    StepResult step;
    switch (path) {
        // Reads the projection instead of the encoder step, so projectionStep must not be null
        // here; choosePath picks this path only when there is one.
        case DecodingPath::b3b1: {
            inputs["encoder_proj"] = projectionStep;
            auto outputs = predict(*decoderJointNoEncProj_, DictionaryFeatureProvider(inputs),
                                   decoderJointNoEncProjPredictionOptions_);
            auto failure = drain ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed";
            step.token = selectToken(*requiredArray(outputs, "logits", failure));
            step.h = requiredArray(outputs, "h_out", failure);
            step.c = requiredArray(outputs, "c_out", failure);
            return step;
        }
        case DecodingPath::b2: {
            inputs["encoder"] = encoderStepArray;
            auto outputs = predict(*decoderJointArgmax_, DictionaryFeatureProvider(inputs),
                                   decoderJointArgmaxPredictionOptions_);
            auto failure = drain ? "Drain B2 failed" : "Triple-fused decoder_joint_argmax failed";
            // This model returns a finished token id and no logits, so selectToken and its bias
            // have no part in this path.
            step.token = static_cast<std::int32_t>(requiredArray(outputs, "token_id", failure)->value(0));
            step.h = requiredArray(outputs, "h_out", failure);
            step.c = requiredArray(outputs, "c_out", failure);
            return step;
        }
        case DecodingPath::b1: {
            inputs["encoder"] = encoderStepArray;
            auto outputs = predict(*decoderJoint_, DictionaryFeatureProvider(inputs), decoderJointPredictionOptions_);
            auto failure = drain ? "Drain B1 failed" : "Fused decoder_joint failed";
            step.token = selectToken(*requiredArray(outputs, "logits", failure));
            step.h = requiredArray(outputs, "h_out", failure);
            step.c = requiredArray(outputs, "c_out", failure);
            return step;
        }
        case DecodingPath::bare: {
            // The drain of the speculative path makes fresh options for both calls.
            auto decoded = drain ? decoder_->prediction(DictionaryFeatureProvider(inputs))
                                 : predict(*decoder_, DictionaryFeatureProvider(inputs), decoderPredictionOptions_);
            auto failure = drain ? "Drain decoder failed" : "Decoder failed";
            auto decoderOut = requiredArray(decoded, "decoder_out", failure);
            step.h = requiredArray(decoded, "h_out", failure);
            step.c = requiredArray(decoded, "c_out", failure);
            // The bare path needs two calls in this order, because the joint scores the encoder
            // step against the output the decoder has just produced.
            DictionaryFeatureProvider jointInputs({{"encoder", encoderStepArray}, {"decoder", sliceDecoderOutput(*decoderOut)}});
            auto scored = drain ? joint_->prediction(jointInputs) : predict(*joint_, jointInputs, jointPredictionOptions_);
            step.token = selectToken(*requiredArray(scored, "logits", drain ? "Drain joint failed" : "Joint failed"));
            return step;
        }
    }
    // Each case above returns, so this is reached only by a path value that has no case.
    throw ASRError::processingFailed(std::string(noDecodePath));
}

// With the argmax model and decoderJoint_ both loaded and no projection, the answer is B2, or B1
// when logits are preferred. The choice is made anew for every symbol, not once per chunk.
StreamingNemotronMultilingualAsrManager::DecodingPath StreamingNemotronMultilingualAsrManager::choosePath(
    bool hasProjectionStep) const {
    // Comes first whenever a projection is at hand. It yields logits, so a bias needs no special
    // handling here.
    if (decoderJointNoEncProj_ && hasProjectionStep) return DecodingPath::b3b1;
    if (decoderJointArgmax_) {
        // A bias needs logits: the B2 path runs with one only when no other path is loaded.
        if (prefersLogitsLocked()) return decoderJoint_ ? DecodingPath::b1 : DecodingPath::bare;
        return DecodingPath::b2;
    }
    if (decoderJoint_) return DecodingPath::b1;
    if (decoder_ && joint_) return DecodingPath::bare;
    throw ASRError::processingFailed(std::string(noDecodePath));
}

// Stays on a frame until the model answers blank or the symbol limit is reached. If a frame yields
// 57, 12 and then blank, three steps run and two tokens are emitted, each one feeding the next
// step through token, h and c.
void StreamingNemotronMultilingualAsrManager::runGreedyFrames(const ArrayRef& encoded, const ArrayRef& encoderProj,
                                                              std::size_t frames, std::int32_t& token, ArrayRef& h,
                                                              ArrayRef& c, std::vector<std::int64_t>& newTokens) {
    for (std::size_t t = 0; t < frames; ++t) {
        auto step = encoderStep(encoded, t);
        ArrayRef projection;
        // Left null unless the model that reads it is loaded, which also saves the copy on the
        // other paths.
        if (encoderProj && decoderJointNoEncProj_) projection = encoderProjStep(encoderProj, t);
        const bool reuseBuffers = !NemotronStreamingSwitches::tokenPreallocDisabled();
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            auto result = runDecodingStep(choosePath(projection != nullptr), token, h, c, step, projection, reuseBuffers, false);
            // The state returned with a blank is dropped, so the next frame continues from the
            // last emitted token.
            if (result.token == config_.blankIdx) break;
            emitToken(result.token, t, token, h, c, result.h, result.c, newTokens);
        }
    }
}

// Records the token and moves the caller's token, h and c forward through the references. These
// three must change together, since the next step pairs the token with the state that preceded it.
void StreamingNemotronMultilingualAsrManager::emitToken(std::int64_t tokenId, std::size_t frameInChunk, std::int32_t& token,
                                                        ArrayRef& h, ArrayRef& c, const ArrayRef& hOut, const ArrayRef& cOut,
                                                        std::vector<std::int64_t>& newTokens) {
    newTokens.push_back(tokenId);
    accumulatedTokenIds_.push_back(tokenId);
    appendTokenTiming(tokenId, frameInChunk);
    token = narrowTo32(tokenId, "token id");
    h = hOut;
    c = cOut;
    if (config_.langTagTokenIds.contains(tokenId)) {
        // Only the first language tag counts; later ones leave the field alone. tokenizerPiece
        // returns a language in angle brackets, and they are taken off before it is stored.
        if (auto piece = tokenizerPiece(tokenId); piece && !firstDetectedLanguage_) {
            firstDetectedLanguage_ = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
        }
    }
}

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(std::int64_t tokenId, std::size_t frameInChunk) {
    // Comes before the return below, so the bias also sees language tags, although these get no
    // timing.
    if (vocabularyBias_) vocabularyBias_->observe(tokenId);
    if (config_.langTagTokenIds.contains(tokenId)) return;
    const auto frame = absoluteFrameBase_ + static_cast<std::int64_t>(frameInChunk);
    // Frames last 0.08 s. With a base of 14 and frame 3 of the chunk, the token runs from 17 *
    // 0.08 = 1.36 s to 1.44 s. Tokens emitted on the same frame share the same times.
    const double start = double(frame) * 0.08;
    accumulatedTokenTimings_.push_back(
        TokenTiming{tokenizer_->rawToken(tokenId).value_or(""), tokenId, start, start + 0.08, 1.0f});
}

// Decodes the id on its own, without its neighbours. A detected language wins over text, and an id
// that gives neither returns nothing.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(std::int64_t tokenId) const {
    const std::int64_t ids[] = {tokenId};
    auto decoded = tokenizer_->decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

// The position in the whole array is taken as the token id, so the logits must cover a single
// step. logitsScratch_ is shared between calls, so two of them must not overlap.
std::int64_t StreamingNemotronMultilingualAsrManager::selectToken(const MultiArray& logits) {
    const auto best = argmaxOfAll(logits, logitsScratch_);
    // biasedChoice gets the plain winner and a way to look up single logits by id. The lookup
    // reads the array itself, as the scratch buffer is not filled when the values were read in
    // place.
    return biasedChoice(best, logits.count(), [&](std::int64_t id) { return logitAt(logits, id); });
}

}  // namespace sonavel
