// Loading a model set from a folder, the per-stream set-up the loaders share, and the
// warm-up that runs every loaded model once before the first chunk.

#include <filesystem>

#include <fmt/format.h>

#include "platform/ml/model-compiler.hpp"
#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-cache.hpp"

namespace sonavel {

namespace fs = std::filesystem;
using platform::DictionaryFeatureProvider;
using platform::Model;
using namespace nemotron_detail;

namespace nemotron_detail {

// Refuses a model whose declared fixed shapes disagree with the configuration, so that no
// copy sized from the configuration ever meets a wider tensor.
void requireModelMatchesConfig(const Model& model, std::string_view stem, const NemotronMultilingualStreamingConfig& config) {
    // Runs for each model that loadModels loads, and goes by output name rather than by model. An
    // output that is absent, or that declares no fixed shape, is passed over, so the check refuses
    // only a declared contradiction.
    const auto& outputs = model.modelDescription().outputs;
    auto declared = [&](std::string_view name) -> const platform::MultiArrayConstraint* {
        auto found = outputs.find(name);
        if (found == outputs.end() || !found->second.multiArrayConstraint) return nullptr;
        const auto& constraint = *found->second.multiArrayConstraint;
        // Any other constraint type means the shape is flexible, so the declared one says nothing
        // binding about a real output.
        if (constraint.shapeConstraint.type != platform::MultiArrayShapeConstraint::Type::unspecified) return nullptr;
        return &constraint;
    };
    auto refuse = [&](std::string_view what) {
        throw ASRError::processingFailed(fmt::format("{} does not match metadata.json: {}", stem, what));
    };
    if (const auto* encoded = declared("encoded")) {
        // Axis 1 holds the features, as fillEncoderStep reads them. The number of frames on axis 2
        // is not compared.
        if (encoded->shape.size() != 3 || encoded->shape[1] != static_cast<std::size_t>(config.encoderDim)) {
            refuse(fmt::format("\"encoded\" is {}, \"encoder_dim\" is {}", platform::shapeText(encoded->shape),
                               config.encoderDim));
        }
    }
    if (const auto* projected = declared("encoder_proj")) {
        // The width is on axis 2 here, as in fillEncoderProjStep. The speculative decoder copies
        // exactly this many values per frame into its window.
        if (projected->shape.size() != 3 || projected->shape[2] != nemotronProjectionWidth) {
            refuse(fmt::format("\"encoder_proj\" is {}, frames must be {} wide", platform::shapeText(projected->shape),
                               nemotronProjectionWidth));
        }
    }
    if (const auto* logits = declared("logits")) {
        // The blank id is an index into the last axis, so the axis must be longer than the id: a
        // blank id of 1024 needs at least 1025 scores. The empty test has to come first, since
        // back() on an empty shape is undefined.
        if (logits->shape.empty() || static_cast<std::int64_t>(logits->shape.back()) <= config.blankIdx) {
            refuse(fmt::format("\"logits\" is {}, too few scores for the blank id {}", platform::shapeText(logits->shape),
                               config.blankIdx));
        }
    }
}

}  // namespace nemotron_detail

// Looks for the compiled bundle, then for the package, then for a compiled bundle beside the
// package, and compiles only when that is missing too. Having neither form is an error, so callers
// test for optional models beforehand.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& directory, std::string_view compiled,
                                                                    std::string_view uncompiled) {
    auto compiledPath = directory / compiled;
    if (fs::exists(compiledPath)) return compiledPath;
    auto package = directory / uncompiled;
    if (!fs::exists(package)) {
        throw ASRError::processingFailed(
            fmt::format("Could not find {} or {} in {}", compiled, uncompiled, directory.string()));
    }
    // Works on a copy because replace_extension changes the path in place, and package is still
    // needed for compiling.
    auto cache = package;
    cache.replace_extension(".mlmodelc");
    if (fs::exists(cache)) return cache;
    logger_.info(fmt::format("Compiling {} to .mlmodelc (first run only)...", uncompiled));
    // Compiles before the lock is taken, so the lock covers only the installation. A compile error
    // is outside the try and reaches the caller.
    auto temporary = platform::compileModel(package);
    // Caching is optional: if locking or installing fails, the freshly compiled bundle is used
    // from its temporary path, and a later load may have to compile again.
    try {
        // A complete copy renamed into place under the folder's lock: two loaders of one
        // folder never see half a bundle, and never remove one another's.
        const auto lock = ModelCache::lockFolder(cache, directory, {});
        platform::installCompiledModel(temporary, cache);
        return cache;
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("Could not cache compiled model next to .mlpackage ({}); using temp path.", error.what()));
        return temporary;
    }
}

// The order matters: the configuration sizes the extractors and checks the models, the models
// determine the batch size and the prediction options, and the warm-up needs all of these. The
// lock is held until the end, warm-up included.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard guard(lock_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    modelDirectory_ = directory;
    auto metadata = directory / "metadata.json";
    if (!fs::exists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    auto config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    // The check works on the local copy, so metadata that fails to parse or is refused here never
    // reaches config_.
    requireUsable(config);
    config_ = config;
    // Decoding starts with the blank id as the previous token. Token and prompt ids go to the
    // models as int32, hence the narrowing.
    lastToken_ = narrowTo32(config_.blankIdx, "blank_idx");
    currentPromptId_ = narrowTo32(config_.defaultPromptId, "default_prompt_id");
    logger_.info(fmt::format("Loaded multilingual config: {}ms chunks, vocab={}, {} prompts, default={}", config_.chunkMs,
                             config_.vocabSize, config_.numPrompts, config_.defaultPromptId));
    // Both extractors take their band count from config_, so they are built anew with each load.
    melExtractor_.emplace(config_.melFeatures);
    prefetchMelExtractor_.emplace(config_.melFeatures);

    // Turns a stem into both bundle names, so \"joint\" looks for joint.mlmodelc and
    // joint.mlpackage. A variable lets the environment choose the compute units for that one
    // model; without one, mlConfiguration_ is used unchanged.
    auto load = [&](std::string_view stem, std::optional<std::string_view> variable) {
        auto bundle = locateModelBundle(directory, std::string(stem) + ".mlmodelc", std::string(stem) + ".mlpackage");
        auto configuration = variable ? computeUnitOverride(*variable, mlConfiguration_, logger_) : mlConfiguration_;
        auto model = std::make_shared<const Model>(Model::load(bundle, configuration));
        // Compares against config_, which therefore has to be set before the first model is
        // loaded.
        requireModelMatchesConfig(*model, stem, config_);
        return model;
    };
    // Accepts either form, as locateModelBundle does. Asking first keeps a missing optional model
    // from becoming an error.
    auto present = [&](std::string_view stem) {
        return fs::exists(directory / (std::string(stem) + ".mlmodelc")) ||
               fs::exists(directory / (std::string(stem) + ".mlpackage"));
    };
    // Loaded without asking present(), so a folder without an encoder fails the load; the other
    // models are optional at this point.
    encoder_ = load("encoder", "SONAVEL_ENCODER_CU");
    if (encoder_->isStateful()) {
        encoderState_ = encoder_->makeState();
        logger_.info("Loaded stateful encoder (MLState cache) — using ANE-resident cache path");
    }
    if (present("decoder")) decoder_ = load("decoder", "SONAVEL_DECODER_CU");
    if (present("joint")) joint_ = load("joint", "SONAVEL_JOINT_CU");
    // The three fused models are alternatives in order of preference: a folder holding all of them
    // loads only decoder_joint_argmax, and the conditions below skip the other two.
    if (present("decoder_joint_argmax")) {
        decoderJointArgmax_ = load("decoder_joint_argmax", "SONAVEL_DECODERJOINT_CU");
        logger_.info("Loaded decoder_joint_argmax — using triple-fusion inner-loop path");
    }
    if (!decoderJointArgmax_ && present("decoder_joint_noencproj")) {
        decoderJointNoEncProj_ = load("decoder_joint_noencproj", std::nullopt);
        logger_.info("Loaded decoder_joint_noencproj — using B3+B1 inner-loop path");
    }
    if (!decoderJointArgmax_ && !decoderJointNoEncProj_ && present("decoder_joint")) {
        decoderJoint_ = load("decoder_joint", std::nullopt);
        logger_.info("Loaded decoder_joint — using merged inner-loop path");
    }
    // Loaded in addition to a fused model, not instead of one: after a hit,
    // runSpeculativeBlankDecode still needs a regular path to finish the frame.
    if (present("joint_noencproj_batched")) {
        jointNoEncProjBatched_ = load("joint_noencproj_batched", "SONAVEL_JOINT_BATCHED_CU");
        logger_.info("Loaded joint_noencproj_batched — smart speculative-blank path available");
    }
    // K has to be known before the decision is logged and before the warm-up, which sizes its
    // batched input from it.
    if (readBatchedK()) {
        logger_.info(fmt::format("Smart-spec K = {} (from joint_noencproj_batched encoder_proj input shape)",
                                 jointNoEncProjBatchedK_));
    }
    logSmartSpeculativeDecision();
    tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", config_.langTagTokenIds);
    rebuildVocabularyBiasLocked();
    // The warm-up feeds the cache and decoder state tensors to the models and gives up at once if
    // one is null, so the states are set first.
    resetStatesLocked();
    // Needs the final set of models, since options are made for each one, and precedes the
    // warm-up, which uses those of the batched joint.
    makePredictionOptionsForModels();
    makeStepBuffers();
    warmupModels();
    logger_.info(fmt::format("Nemotron multilingual models loaded successfully ({}ms chunks).", config_.chunkMs));
}

// Takes K from axis 1 of the batched joint's \"encoder_proj\" input: a declared shape of [1, 16,
// width] gives K = 16. When it returns false, jointNoEncProjBatchedK_ keeps the value it had.
bool StreamingNemotronMultilingualAsrManager::readBatchedK() {
    if (!jointNoEncProjBatched_) return false;
    const auto& inputs = jointNoEncProjBatched_->modelDescription().inputs;
    auto found = inputs.find("encoder_proj");
    if (found == inputs.end() || !found->second.multiArrayConstraint) return false;
    const auto& shape = found->second.multiArrayConstraint->shape;
    // The rank test guards the access to axis 1. K sizes the window buffer, so zero rows and
    // anything above 4096 are turned down.
    if (shape.size() < 2 || shape[1] < 1 || shape[1] > 4096) return false;
    jointNoEncProjBatchedK_ = static_cast<std::int64_t>(shape[1]);
    return true;
}

// Only reports: nothing is stored here, so changing this method changes the log and not the
// decoding path.
void StreamingNemotronMultilingualAsrManager::logSmartSpeculativeDecision() {
    auto value = NemotronStreamingSwitches::environmentValue("SONAVEL_ENABLE_SMART_SPECULATIVE");
    if (!NemotronStreamingSwitches::parseSmartSpeculativeEnabled(value)) {
        // Dereferencing value relies on the parser answering true for an unset variable, which is
        // the default-on case.
        logger_.info("Smart-spec: explicitly disabled via SONAVEL_ENABLE_SMART_SPECULATIVE=" + *value);
        return;
    }
    if (!jointNoEncProjBatched_) {
        std::string line = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // Missing assets earn a warning only when the variable is set; under the default they are
        // an ordinary situation.
        if (value) {
            logger_.warning(line);
        } else {
            logger_.info(line);
        }
        return;
    }
    logger_.info(fmt::format("Smart-spec: enabled (default-on; assets present; K={})", jointNoEncProjBatchedK_));
}

// Models that were not loaded are passed as null pointers, so makePredictionOptions has to accept
// null. A new model member needs its own line here.
void StreamingNemotronMultilingualAsrManager::makePredictionOptionsForModels() {
    encoderPredictionOptions_ = makePredictionOptions(encoder_.get());
    decoderPredictionOptions_ = makePredictionOptions(decoder_.get());
    jointPredictionOptions_ = makePredictionOptions(joint_.get());
    decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_.get());
    decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_.get());
    decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_.get());
    jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_.get());
}

// Each buffer has its own try, so one failed allocation does not cost the others, and none of them
// fails the load.
void StreamingNemotronMultilingualAsrManager::makeStepBuffers() {
    try {
        encoderStepBuf_ = float32Zeros({1, static_cast<std::size_t>(config_.encoderDim), 1});
    } catch (const std::exception&) {
        // A buffer left from an earlier load may have another encoderDim, so it is dropped rather
        // than kept.
        encoderStepBuf_.reset();
    }
    try {
        encoderProjStepBuf_ = float32Zeros({1, 1, nemotronProjectionWidth});
    } catch (const std::exception&) {
        encoderProjStepBuf_.reset();
    }
    try {
        // The shape does not depend on the configuration, so a buffer from an earlier load would
        // still fit; the same goes for the length below.
        tokenInputBuf_ = int32Array({1, 1}, 0);
    } catch (const std::exception&) {
        // The previous buffer stays.
    }
    try {
        tokenLenBuf_ = int32Array({1}, 1);
    } catch (const std::exception&) {
        // The previous buffer stays.
    }
}

// Every loaded model once, on placeholder inputs; nothing is kept and nothing fails the load.
void StreamingNemotronMultilingualAsrManager::warmupModels() {
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    // Wraps each call separately, so one model's failure does not keep the next from being run.
    auto attempt = [](const auto& call) {
        try {
            call();
        } catch (const std::exception&) {
            // A failing placeholder call only means that model warms up on its first chunk.
        }
    };
    attempt([&] {
        // Has the same shape that prependMelCachePure builds for a real chunk, [1, melFeatures,
        // totalMelFrames].
        auto mel = float32Zeros({1, static_cast<std::size_t>(config_.melFeatures), static_cast<std::size_t>(config_.totalMelFrames)});
        encoder_->prediction(DictionaryFeatureProvider({
            {"mel", mel},
            {"mel_length", int32Array({1}, narrowTo32(config_.totalMelFrames, "total_mel_frames"))},
            {"prompt_id", int32Array({1}, currentPromptId_)},
            {"cache_channel", cacheChannel_},
            {"cache_time", cacheTime_},
            {"cache_len", cacheLen_},
        }));
    });
    ArrayRef token, tokenLength, encoderStep;
    try {
        token = int32Array({1, 1}, lastToken_);
        tokenLength = int32Array({1}, 1);
        encoderStep = float32Zeros({1, static_cast<std::size_t>(config_.encoderDim), 1});
    } catch (const std::exception&) {
        // The decoder and joint calls below depend on these inputs, so without them the rest of
        // the warm-up is skipped.
        return;
    }
    // Both fused models tried below take the same five inputs, so one provider serves either.
    DictionaryFeatureProvider fused({{"token", token}, {"token_length", tokenLength}, {"h_in", hState_}, {"c_in", cState_},
                                     {"encoder", encoderStep}});
    // At most one branch runs; the separate decoder and joint get their turn only when neither of
    // these two fused models is loaded.
    if (decoderJointArgmax_) {
        attempt([&] { decoderJointArgmax_->prediction(fused); });
    } else if (decoderJoint_) {
        attempt([&] { decoderJoint_->prediction(fused); });
    } else if (decoder_ && joint_) {
        attempt([&] {
            decoder_->prediction(DictionaryFeatureProvider(
                {{"token", token}, {"token_length", tokenLength}, {"h_in", hState_}, {"c_in", cState_}}));
        });
        // The joint gets a zero decoder frame instead of the decoder's real output, so it can run
        // even if the call before it failed.
        attempt([&] {
            joint_->prediction(DictionaryFeatureProvider(
                {{"encoder", encoderStep}, {"decoder", float32Zeros({1, nemotronProjectionWidth, 1})}}));
        });
    }
    // Stands apart from the chain above because the batched joint is loaded alongside the other
    // models. Its input has the same [1, K, width] shape as the window in
    // runSpeculativeBlankDecode.
    if (jointNoEncProjBatched_) {
        attempt([&] {
            auto projected = float32Zeros({1, static_cast<std::size_t>(jointNoEncProjBatchedK_), nemotronProjectionWidth});
            DictionaryFeatureProvider inputs(
                {{"encoder_proj", projected}, {"decoder", float32Zeros({1, nemotronProjectionWidth, 1})}});
            // Passes the prepared options when there are any, as the speculative decoder does with
            // its own batched calls.
            if (jointNoEncProjBatchedPredictionOptions_) {
                jointNoEncProjBatched_->prediction(inputs, *jointNoEncProjBatchedPredictionOptions_);
            } else {
                jointNoEncProjBatched_->prediction(inputs);
            }
        });
    }
    logger_.info("Model warm-up complete");
}

}  // namespace sonavel
