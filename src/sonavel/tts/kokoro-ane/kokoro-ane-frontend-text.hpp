#pragma once
// The pure text-side steps of the Kokoro front-end routing: phoneme strings cut into chunks
// one chain run takes (510 scalars, with the punctuation sources of each chunk re-based),
// the check that a front end gave phonemes at all, and the test for Japanese input that is
// already a phoneme string.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"

namespace sonavel::KokoroAneFrontendText {

struct Chunk {
    std::string phonemes;
    std::optional<KokoroAnePauses::Sources> sources;  // positions from the chunk's own start
    bool operator==(const Chunk&) const = default;
};

// Items are Unicode scalars, so that positions agree with the sources'. Without sources every
// chunk has none; with sources a chunk without one inside has an empty map.
std::vector<Chunk> chunks(std::string_view phonemes, const std::optional<KokoroAnePauses::Sources>& sources);

// The phonemes when one of their characters is a letter (Unicode Alphabetic); else
// KokoroAneError::inputProcessingFailed "G2P produced no phonemes for '<text>'.".
std::string nonEmpty(std::string phonemes, std::string_view text);

// Whether every scalar is ASCII punctuation or a Latin letter, « », Latin-1 to IPA letters and
// modifiers, combining marks and Greek, phonetic extensions, or general punctuation: input
// the Japanese front end passes on as phonemes. Digits, control characters and Japanese
// scripts are outside.
bool looksLikePrecomputedJapaneseIPA(std::string_view text);

}  // namespace sonavel::KokoroAneFrontendText
