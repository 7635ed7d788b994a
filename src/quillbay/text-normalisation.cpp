/*
 * Registers two textnorm library functions with the synthesis text normalizer, one of them for
 * freeing strings.
 */
#include "quillbay/text-normalisation.hpp"

#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"
#include "textnorm/textnorm.h"

namespace quillbay {

void installTextNormalisation() {
    sonavel::SynthesisTextNormalizer::install({.tnFst = textnorm_tn_fst, .freeString = textnorm_free_string});
}

}  // namespace quillbay
