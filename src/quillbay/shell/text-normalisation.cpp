/*
 * Hands the textnorm C functions to two sonavel bridges as sets of function pointers, normalising
 * no text itself.
 */
#include "quillbay/shell/text-normalisation.hpp"

#include "sonavel/itn/text-normalizer.hpp"
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"
#include "textnorm/textnorm.h"

namespace quillbay {

void installTextNormalisation() {
    // Both bridges are given the same textnorm_free_string, so a replacement must be made in both
    // calls.
    sonavel::SynthesisTextNormalizer::install({.tnFst = textnorm_tn_fst, .freeString = textnorm_free_string});
    // Designated initialisers must follow the order in which the struct declares its members.
    sonavel::TextNormalizer::install({
        .normalize = textnorm_normalize,
        .normalizeSentence = textnorm_normalize_sentence,
        .normalizeSentenceWithOptions = textnorm_normalize_sentence_with_options,
        .tnNormalize = textnorm_tn_normalize,
        .tnNormalizeSentence = textnorm_tn_normalize_sentence,
        .addRule = textnorm_add_rule,
        .removeRule = textnorm_remove_rule,
        .clearRules = textnorm_clear_rules,
        .ruleCount = textnorm_rule_count,
        .freeString = textnorm_free_string,
        .version = textnorm_version,
    });
}

}  // namespace quillbay
