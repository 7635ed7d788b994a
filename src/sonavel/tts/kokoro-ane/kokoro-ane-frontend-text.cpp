/*
 * Helpers between a front end's phoneme string and the model chain: splitting it into chunks,
 * rejecting output without letters, and recognising text that may already be phonemes.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-frontend-text.hpp"

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/shared/phoneme-chunker.hpp"

namespace sonavel::KokoroAneFrontendText {

std::vector<Chunk> chunks(std::string_view phonemes, const std::optional<KokoroAnePauses::Sources>& sources) {
    // Ranges and source positions count Unicode scalars, not bytes, so a multi-byte phoneme symbol
    // is never cut.
    const auto pieces = platform::scalarSlices(phonemes);
    const auto ranges = PhonemeChunker::chunkRanges(pieces, 510, PhonemeChunker::defaultBoundaryPunctuation());
    std::vector<Chunk> out;
    for (const auto& range : ranges) {
        Chunk chunk;
        for (std::size_t k = range.lowerBound; k < range.upperBound; ++k) chunk.phonemes += pieces[k];
        if (sources) {
            // Set even if no source falls in this chunk, so an empty map stays distinct from no
            // sources at all.
            chunk.sources = KokoroAnePauses::Sources{};
            for (const auto& [position, character] : *sources) {
                // Positions are rebased to the chunk: with a range of 510 to 700, position 600
                // becomes 90.
                if (position >= static_cast<int>(range.lowerBound) && position < static_cast<int>(range.upperBound)) {
                    (*chunk.sources)[position - static_cast<int>(range.lowerBound)] = character;
                }
            }
        }
        out.push_back(std::move(chunk));
    }
    return out;
}

std::string nonEmpty(std::string phonemes, std::string_view text) {
    // One cluster starting with an alphabetic scalar is enough; an empty string or bare
    // punctuation throws.
    for (const auto character : platform::graphemeClusters(phonemes)) {
        const auto scalars = platform::toScalars(character);
        if (!scalars.empty() && platform::isAlphabetic(scalars.front())) return phonemes;
    }
    throw KokoroAneError::inputProcessingFailed(fmt::format("G2P produced no phonemes for '{}'.", text));
}

bool looksLikePrecomputedJapaneseIPA(std::string_view text) {
    for (const char32_t s : platform::toScalars(text)) {
        // Digits and kana fall outside these ranges, but plain Latin letters pass, as does empty
        // text.
        const bool inside = (s >= 0x20 && s <= 0x2F) || (s >= 0x3A && s <= 0x7E) || s == 0xAB || s == 0xBB ||
                            (s >= 0xC0 && s <= 0x3FF) || (s >= 0x1D00 && s <= 0x1DBF) || (s >= 0x2010 && s <= 0x2027) ||
                            s == 0x2039 || s == 0x203A;
        if (!inside) return false;
    }
    return true;
}

}  // namespace sonavel::KokoroAneFrontendText
