// Custom vocabulary as a bias of greedy decoding: the recogniser's side of it (the bias
// itself is NemotronVocabularyBias).

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"

namespace sonavel {

namespace fs = std::filesystem;

// The terms are kept even when no bias can be built from them yet, so a later rebuild can use
// them. An empty list turns biasing off.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    std::lock_guard guard(lock_);
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBiasLocked();
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    std::lock_guard guard(lock_);
    return prefersLogitsLocked();
}

bool StreamingNemotronMultilingualAsrManager::prefersLogitsLocked() const {
    // Logits count as available from decoder_joint or from the bare pair; decoder_joint_noencproj
    // is not considered here, although rebuildVocabularyBiasLocked accepts it for biasing.
    return vocabularyBias_ && (decoderJoint_ || (decoder_ && joint_));
}

void StreamingNemotronMultilingualAsrManager::resetBiasMatchState() {
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBiasLocked() {
    if (vocabularyTerms_.empty() || !tokenizer_) {
        vocabularyBias_.reset();
        return;
    }
    const bool bare = decoder_ && joint_;
    // True only when the argmax model is the sole decode path. It returns a chosen token and no
    // scores, so there would be nothing to add a boost to.
    if (!decoderJointNoEncProj_ && decoderJointArgmax_ && !decoderJoint_ && !bare) {
        loadLogitsStepDecoderForVocabulary();
        // The loader reports failure by leaving decoderJoint_ empty. Biasing is then dropped with
        // an error in the log, and transcription goes on without it.
        if (!decoderJoint_) {
            vocabularyBias_.reset();
            logger_.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }
    std::int64_t heavy = 0;
    // Only counts terms for the warning; the list is passed to make unchanged. A term without a
    // weight is not counted. The 6.0 and 4.5 in the message are plain text and do not follow
    // weightCap or defaultBoost.
    for (const auto& term : vocabularyTerms_) heavy += term.weight && *term.weight > NemotronVocabularyBias::weightCap;
    if (heavy > 0) {
        logger_.warning(fmt::format("Custom vocabulary: {} term(s) with weight > 6.0 use the 4.5 default instead (a weight "
                                    "that large is a CTC rescoring value, not a per-token logit bonus)",
                                    heavy));
    }
    std::map<std::int64_t, std::string> pieces;
    for (std::int64_t id = 0; id < config_.vocabSize; ++id) {
        // Ids for which the tokenizer has no piece are left out of the map, so gaps in the
        // vocabulary do no harm.
        if (const auto* piece = tokenizer_->piece(id)) pieces[id] = *piece;
    }
    vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, pieces, NemotronVocabularyBias::defaultBoost);
    if (!vocabularyBias_) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!decoderJointNoEncProj_ && decoderJointArgmax_) {
        logger_.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
    // Without a known model folder there is nowhere to load from. These early returns are silent,
    // since the caller reports the missing model.
    if (decoderJoint_ || !modelDirectory_) return;
    const auto& folder = *modelDirectory_;
    if (!fs::exists(folder / "decoder_joint.mlmodelc") && !fs::exists(folder / "decoder_joint.mlpackage")) return;
    try {
        auto bundle = locateModelBundle(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        decoderJoint_ = std::make_shared<const platform::Model>(platform::Model::load(bundle, mlConfiguration_));
        decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_.get());
    } catch (const std::exception& error) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() + ": " + error.what());
        return;
    }
    logger_.info(
        "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased decoding "
        "uses B1");
}

// Compares the boosted candidates with the greedy winner's plain score. If best scores 5.0 and a
// candidate scores 3.5 with a boost of 2.0, its 5.5 wins; a boost of 1.5 only ties, and best
// stays. Among several candidates the highest boosted score is chosen.
std::int64_t StreamingNemotronMultilingualAsrManager::biasedChoice(std::int64_t best, std::size_t count,
                                                                   const std::function<float(std::int64_t)>& score) {
    if (!vocabularyBias_) return best;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return best;
    float top = score(best);
    std::int64_t choice = best;
    for (const auto& candidate : candidates) {
        // Tested before score is called, because an id outside 0 to count - 1 has no score to
        // read.
        if (candidate.tokenId < 0 || static_cast<std::size_t>(candidate.tokenId) >= count) continue;
        float biased = score(candidate.tokenId) + candidate.boost;
        if (biased > top) {
            top = biased;
            choice = candidate.tokenId;
        }
    }
    if (choice != best && NemotronStreamingSwitches::biasLogEnabled()) {
        auto piece = [&](std::int64_t id) -> std::string {
            if (id == config_.blankIdx && id == best) return "<blank>";
            if (!tokenizer_) return "?";
            return tokenizer_->rawToken(id).value_or("?");
        };
        // Both numbers are the plain scores without the boost, so the chosen token can show the
        // lower one.
        auto line = fmt::format("bias-flip: '{}'({}) -> '{}'({})\n", piece(best), score(best), piece(choice), score(choice));
        std::fputs(line.c_str(), stderr);
    }
    return choice;
}

}  // namespace sonavel
