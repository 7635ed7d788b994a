/*
 * Turns buffered audio into text by taking whole chunks off the sample buffer, running the mel and
 * encoder step on each, and decoding the resulting frames into shared lists of token ids and
 * timings. A folder must be loaded first, because loading sets the configuration that fixes chunk
 * size, cache shapes and blank id. Encoder caches, mel cache and decoder state pass from chunk to
 * chunk in members that are replaced when a chunk succeeds. Finishing pads the leftover audio,
 * reads out the text and empties the lists, while the network state and frame count run on until a
 * reset.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-asr-manager.hpp"

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-utils.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Lock = std::lock_guard<std::recursive_mutex>;
using Multilingual = StreamingNemotronMultilingualAsrManager;
namespace Names = ModelNames::NemotronStreaming;

namespace {

// One encoder frame covers 80 ms, so a 2240 ms chunk spans 28 frames and stream frame 28 starts at
// 2.24 s.
constexpr double secondsPerFrame = 0.08;

std::string probeFailure() {
    return "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not instantiate "
           "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is a known cold-start failure; re-download or "
           "update the encoder model.";
}

}  // namespace

// The running token and LSTM state of one chunk, committed only when the chunk ends well.
struct StreamingNemotronAsrManager::Decoding {
    // The last non-blank token, fed back to the decoder as its previous symbol.
    std::int32_t token = 0;
    // These begin as the same arrays the members hold. decodeFrame swaps in new handles and does
    // not write into the arrays, so the members keep the old state if the chunk fails.
    ArrayRef h, c;
    std::size_t emitted = 0;
};

// The set is built on the first call and shared from then on. processChunk uses it to keep cache
// tensors away from the encoder observer.
const std::set<std::string>& StreamingNemotronAsrManager::encoderCacheOutputNames() {
    static const std::set<std::string> names = {"cache_channel_out", "cache_time_out", "cache_len_out"};
    return names;
}

// The requested chunk size only picks the folder to download; the chunk size used for decoding
// comes from config_, which a loaded metadata file may replace.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<platform::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? *configuration
                                     : MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine)) {}

// Reads the active configuration and not the requested size, so before a load it shows the
// duration of the default configuration.
std::string StreamingNemotronAsrManager::displayName() const {
    Lock lock(lock_);
    return fmt::format("Nemotron 0.6B ({}ms)", config_.chunkMs);
}

void StreamingNemotronAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                             const std::optional<platform::ModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
    {
        // The lock covers this assignment only. Holding it through the download would block every
        // other locked call until the files had arrived.
        Lock lock(lock_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    const auto repository = repo(requestedChunkSize_.value_or(NemotronChunkSize::ms2240));
    const auto parent = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    // The fused decoder_joint model and the metadata file are left out because loadFolderLocked
    // accepts a folder without them.
    const ModelNameSet required = {std::string(Names::encoderInt8File), std::string(Names::decoderFile),
                                   std::string(Names::jointFile), std::string(Names::tokenizer)};
    // The callback goes through the one-argument overload, which takes the lock itself.
    ModelHub::loadWithRecovery(repository, parent, required, std::nullopt, DownloadConfig{}, progressHandler,
                               [&] { loadModels(parent / folderName(repository)); });
}

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& from) {
    Lock lock(lock_);
    loadFolderLocked(from);
}

// The caller holds the lock. The configuration has to come first, since the mel extractor, the
// state shapes and the probe input are all sized from it.
void StreamingNemotronAsrManager::loadFolderLocked(const std::filesystem::path& from) {
    logger_.info("Loading Nemotron CoreML models from " + from.string() + "...");
    if (const auto metadata = from / Names::metadata; std::filesystem::exists(metadata)) {
        auto read = NemotronStreamingConfig::fromFile(metadata);
        // Checked on the local copy, so refused metadata leaves config_ as it was.
        if (auto problem = read.validationProblem()) {
            throw ASRError::processingFailed("Unusable " + metadata.string() + ": " + *problem);
        }
        config_ = std::move(read);
        logger_.info(fmt::format("Loaded config: {}ms chunks, {} mel frames", config_.chunkMs, config_.chunkMelFrames));
    }
    melExtractor_.emplace(config_.melFeatures);
    encoder_ = platform::Model::load(from / Names::encoderInt8File, mlConfiguration_);
    decoder_ = platform::Model::load(from / Names::decoderFile, mlConfiguration_);
    joint_ = platform::Model::load(from / Names::jointFile, mlConfiguration_);
    // When this model is there decodeFrame prefers it, but the separate decoder and joint are
    // still loaded because requireModels insists on them.
    if (const auto fused = from / Names::decoderJointFile; std::filesystem::exists(fused)) {
        decoderJoint_ = platform::Model::load(fused, mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }
    tokenizer_.emplace(from / Names::tokenizer);
    // The probe needs cache arrays in the shapes of the new configuration, so this has to run
    // before it.
    resetStates();
    if (!encoderProducesNonZeroOutput()) throw ASRError::encoderInstantiationFailed(probeFailure());
    // The stream starts from newly created arrays and not from those handed to the probe.
    resetStates();
    logger_.info(fmt::format("Nemotron models loaded successfully ({}ms chunks).", config_.chunkMs));
}

// Runs the encoder once on synthetic mel input and looks for one output value that is not zero.
// The cache outputs of this run are dropped.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_) throw ASRError::notInitialized();
    auto mel = MultiArray::make({1, static_cast<std::size_t>(config_.melFeatures), static_cast<std::size_t>(config_.totalMelFrames)},
                                MultiArrayDataType::float32);
    std::vector<float> ramp(mel->count());
    // The input repeats every 17 values, rising from 0.10 at k = 0 to 0.26 at k = 16 and back to
    // 0.10 at k = 17. It holds no zeros, so an all-zero answer cannot be put down to silent input.
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k % 17) * 0.01f + 0.1f;
    platform::writeFloats(*mel, ramp);
    auto outputs = encoder_->prediction(DictionaryFeatureProvider({
        {"mel", mel},
        {"mel_length", nemotron_detail::int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_channel", cacheChannel_},
        {"cache_time", cacheTime_},
        {"cache_len", cacheLen_},
    }));
    auto encoded = outputs.featureValue("encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    for (float value : platform::readFloats(*encoded)) {
        // Written as a negated equality, but NaN counts as non-zero either way and lets the probe
        // pass, while negative zero counts as zero. An empty output falls through to false and
        // fails the load.
        if (!(value == 0.0f)) return true;
    }
    return false;
}

// Renews only what the networks carry between chunks. Buffered audio, tokens, timings and the
// frame base belong to resetLocked, which is why loading does not discard audio queued earlier.
void StreamingNemotronAsrManager::resetStates() {
    auto caches = EncoderCacheManager::createInitialCaches(
        {.channelShape = config_.cacheChannelShape, .timeShape = config_.cacheTimeShape, .lenShape = {1}});
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    cacheLen_->setValue(0, 1);
    melCache_.reset();
    const MultiArray::Shape state = {static_cast<std::size_t>(config_.decoderLayers), 1,
                                     static_cast<std::size_t>(config_.decoderHidden)};
    hState_ = nemotron_detail::float32Zeros(state);
    cState_ = nemotron_detail::float32Zeros(state);
    // With nothing emitted yet, the blank id serves as the decoder's previous token.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    Lock lock(lock_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
    Lock lock(lock_);
    onEncoderOutput_ = std::move(callback);
}

// The fused model is optional and so not checked. The tokenizer is not checked either;
// finishLocked asks for it separately because only there is it indispensable.
void StreamingNemotronAsrManager::requireModels() const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

// Does not ask for loaded models, so audio may be queued before loading and waits in the buffer
// for a processing call.
void StreamingNemotronAsrManager::appendAudio(const platform::AudioBuffer& buffer) {
    Lock lock(lock_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

void StreamingNemotronAsrManager::processBufferedAudio(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    requireModels();
    runChunks(cancellation);
}

std::string StreamingNemotronAsrManager::process(const platform::AudioBuffer& buffer,
                                                 const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    // Checked before the samples are appended, so a call made too early throws without leaving its
    // audio in the buffer.
    requireModels();
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
    runChunks(cancellation);
    return {};
}

void StreamingNemotronAsrManager::runChunks(const platform::CancellationToken& cancellation) {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // Window and step are equal, so chunks do not overlap; at 2240 ms and 16 kHz each one is 35840
    // samples.
    StreamingAsrUtils::forEachWindow(audioBuffer_, chunk, chunk, [&](std::span<const float> samples) {
        // Tested between chunks, before the next one changes any state, so cancelling does not
        // leave a chunk half decoded.
        cancellation.throwIfCancelled();
        processChunk(samples);
    });
}

std::string StreamingNemotronAsrManager::finish(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    return finishLocked(cancellation);
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings(
    const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    auto text = finishLocked(cancellation);
    // finishLocked has already emptied the running list, so the timings come from the copy it set
    // aside. Holding the lock across both steps keeps text and timings from the same finish.
    return {std::move(text), lastFinishTokenTimings_};
}

// The caller holds the lock. Cancellation is looked at once, on entry; the padded last chunk then
// runs to its end.
std::string StreamingNemotronAsrManager::finishLocked(const platform::CancellationToken& cancellation) {
    cancellation.throwIfCancelled();
    // Tested before the remaining audio is consumed, so a missing tokenizer throws with the buffer
    // untouched.
    if (!tokenizer_) throw ASRError::notInitialized();
    requireModels();
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, static_cast<std::size_t>(config_.chunkSamples()),
                                             [&](std::span<const float> samples) { processChunk(samples); });
    // The text is made before the lists are cleared, so an exception up to here leaves the tokens
    // in place.
    auto text = StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    return text;
}

std::string StreamingNemotronAsrManager::getPartialTranscript() {
    Lock lock(lock_);
    // Decodes the whole list again on each call. The result is empty before a load and covers only
    // tokens since the last finish or reset.
    return tokenizer_ ? StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    Lock lock(lock_);
    return accumulatedTokenTimings_;
}

void StreamingNemotronAsrManager::reset() {
    Lock lock(lock_);
    resetLocked();
}

// The caller holds the lock. Unlike a finish, this also sets the frame base back to 0, so later
// timings start again from 0 s.
void StreamingNemotronAsrManager::resetLocked() {
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
    accumulatedTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    lastFinishTokenTimings_.clear();
    // A failure to build new state is logged and not passed on, which lets cleanup go on to
    // release the models.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::cleanup() {
    Lock lock(lock_);
    // Has to come first: it allocates new cache and state arrays, which the lines below then
    // release. Configuration and callbacks survive, so the object can be loaded again.
    resetLocked();
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    Lock lock(lock_);
    return config_;
}

platform::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    Lock lock(lock_);
    return mlConfiguration_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    Lock lock(lock_);
    return audioBuffer_.size();
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    Lock lock(lock_);
    return processedChunks_;
}

std::int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
    Lock lock(lock_);
    // Counts the encoder frames of decoded chunks since the last reset; multiplied by 0.08 it
    // gives the start of the next chunk in seconds.
    return absoluteFrameBase_;
}

// Chunk step.

StreamingNemotronAsrManager::ArrayRef StreamingNemotronAsrManager::prependMelCache(const MultiArray* melCache,
                                                                                 const MultiArray& chunkMel,
                                                                                 const NemotronStreamingConfig& config) {
    // melCache is null for the first chunk after a reset, when there is no earlier audio to put in
    // front.
    return Multilingual::prependMelCachePure(melCache, chunkMel, config.totalMelFrames, config.melFeatures,
                                             config.preEncodeCache);
}

StreamingNemotronAsrManager::ArrayRef StreamingNemotronAsrManager::extractMelCache(const MultiArray& chunkMel,
                                                                                 const NemotronStreamingConfig& config) {
    return Multilingual::extractMelCachePure(chunkMel, config.melFeatures, config.preEncodeCache);
}

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
    // Wider than requireModels because the state arrays are needed too, and those can be absent
    // while models are present.
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ ||
        !cState_) {
        throw ASRError::notInitialized();
    }
    Decoding decoding{lastToken_, hState_, cState_};
    // Mel extraction and the encoder run before this method assigns any member, so an exception
    // from either needs no undoing here.
    auto chunkMel = melExtractor_->melSpectrogram(samples);
    auto outputs = encoder_->prediction(DictionaryFeatureProvider({
        {"mel", prependMelCache(melCache_.get(), *chunkMel, config_)},
        {"mel_length", nemotron_detail::int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_channel", cacheChannel_},
        {"cache_time", cacheTime_},
        {"cache_len", cacheLen_},
    }));

    // A chunk that fails from here on is taken back whole, so that running it again gives
    // what a first run gives: caches, mel cache, tokens and timings as before it.
    const auto savedCaches = std::array{cacheChannel_, cacheTime_, cacheLen_, melCache_};
    // Sizes are enough to undo the decoding, because decodeFrame only appends to these lists.
    const auto savedTokens = accumulatedTokenIds_.size();
    const auto savedTimings = accumulatedTokenTimings_.size();
    try {
        // An output the model does not return leaves the previous cache in use.
        if (auto value = outputs.featureValue("cache_channel_out")) cacheChannel_ = value;
        if (auto value = outputs.featureValue("cache_time_out")) cacheTime_ = value;
        if (auto value = outputs.featureValue("cache_len_out")) cacheLen_ = value;
        auto encoded = outputs.featureValue("encoded");
        if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        // Taken from the chunk's own mel frames and not from the encoder input, which already has
        // the older cached frames in front.
        melCache_ = extractMelCache(*chunkMel, config_);
        // Frames are the last axis of a three-dimensional output. Any other rank counts as zero
        // frames, so the chunk yields no tokens.
        const auto frames = encoded->shape().size() == 3 ? encoded->shape()[2] : 0;
        if (onEncoderOutput_) {
            std::map<std::string, ArrayRef> observed;
            for (const auto& [name, value] : outputs.features()) {
                if (value && !encoderCacheOutputNames().contains(name)) observed.emplace(name, value);
            }
            // The observer runs before the frames are decoded and inside the try block, so an
            // exception from it takes the chunk back. The base it receives is the one before this
            // chunk.
            onEncoderOutput_(observed, 0, static_cast<std::int64_t>(frames), absoluteFrameBase_);
        }
        for (std::size_t t = 0; t < frames; ++t) decodeFrame(decoding, *encoded, t);
        // Moved on only after the last frame, since decodeFrame adds the frame index to it.
        // Nothing after it in the block can throw, so the handler has no need to restore it.
        absoluteFrameBase_ += static_cast<std::int64_t>(frames);
    } catch (...) {
        cacheChannel_ = savedCaches[0];
        cacheTime_ = savedCaches[1];
        cacheLen_ = savedCaches[2];
        melCache_ = savedCaches[3];
        accumulatedTokenIds_.resize(savedTokens);
        accumulatedTokenTimings_.resize(savedTimings);
        throw;
    }
    // Token and LSTM state are committed together here; on failure the local copy is simply
    // dropped and the members still match the restored caches.
    lastToken_ = decoding.token;
    hState_ = std::move(decoding.h);
    cState_ = std::move(decoding.c);
    // Called after the commit, so a transcript read from inside the callback includes this chunk
    // and an exception from it no longer undoes the decoding. The text is everything since the
    // last finish, not just the new part.
    if (decoding.emitted > 0 && partialCallback_ && tokenizer_) {
        partialCallback_(StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_));
    }
    ++processedChunks_;
}

// Greedy decoding of one frame: the highest score wins, and the loop stays on the frame until
// blank wins or maxSymbolsPerFrame tokens are out.
void StreamingNemotronAsrManager::decodeFrame(Decoding& decoding, const MultiArray& encoded, std::size_t frame) {
    auto encoderStep = Multilingual::extractEncoderStep(encoded, frame);
    for (int emission = 0; emission < maxSymbolsPerFrame; ++emission) {
        // Rebuilt for each emission, because token and state change after every token and the map
        // is moved into the prediction.
        DictionaryFeatureProvider::Features inputs = {
            {"token", nemotron_detail::int32Array({1, 1}, decoding.token)},
            {"token_length", nemotron_detail::int32Array({1}, 1)},
            {"h_in", decoding.h},
            {"c_in", decoding.c},
        };
        ArrayRef logits, hOut, cOut;
        // Both branches end with the same three values; the fused model gives them in one
        // prediction, the separate models in two.
        if (decoderJoint_) {
            inputs.emplace("encoder", encoderStep);
            auto out = decoderJoint_->prediction(DictionaryFeatureProvider(std::move(inputs)));
            logits = out.featureValue("logits");
            hOut = out.featureValue("h_out");
            cOut = out.featureValue("c_out");
            if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
        } else {
            auto out = decoder_->prediction(DictionaryFeatureProvider(std::move(inputs)));
            auto decoderOut = out.featureValue("decoder_out");
            hOut = out.featureValue("h_out");
            cOut = out.featureValue("c_out");
            if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
            auto joint = joint_->prediction(DictionaryFeatureProvider(
                {{"encoder", encoderStep}, {"decoder", Multilingual::sliceDecoderOutput(*decoderOut)}}));
            logits = joint.featureValue("logits");
            if (!logits) throw ASRError::processingFailed("Joint failed");
        }
        const auto scores = platform::readFloats(*logits);
        // On equal scores the first, and so the lowest, id wins.
        const auto best = static_cast<std::int64_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        // Leaving on blank drops hOut and cOut, so the decoder state advances only with emitted
        // tokens and the next frame starts from the state of the last one.
        if (scores.empty() || best == config_.blankIdx) return;
        accumulatedTokenIds_.push_back(best);
        // With a base of 28, frame 3 gives 31 × 0.08 = 2.48 s and an end of 2.56 s. Tokens emitted
        // on the same frame share these times.
        const double start = static_cast<double>(absoluteFrameBase_ + static_cast<std::int64_t>(frame)) * secondsPerFrame;
        // One timing is added for each id, which keeps both lists in step. The confidence is a
        // constant and does not come from the scores.
        accumulatedTokenTimings_.push_back({.token = tokenizer_ ? tokenizer_->rawToken(best).value_or("") : std::string(),
                                            .tokenId = best,
                                            .startTime = start,
                                            .endTime = start + secondsPerFrame,
                                            .confidence = 1.0f});
        decoding.token = static_cast<std::int32_t>(best);
        decoding.h = std::move(hOut);
        decoding.c = std::move(cOut);
        ++decoding.emitted;
    }
}

}  // namespace sonavel
