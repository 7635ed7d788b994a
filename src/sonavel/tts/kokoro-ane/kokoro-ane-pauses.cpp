/*
 * Lengthens or shortens the pauses at chosen characters in synthesised speech. spans finds runs of
 * such characters as token and scalar ranges, apply fits the predicted durations to them and
 * returns the frames it stretched, and silence blanks the pitch and evens out the noise there.
 * silence needs the durations as apply left them, since it derives the frame scale from their sum.
 * split uses the same spans to cut a text in two at a pause. Ranges are half-open throughout.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel::KokoroAnePauses {

// With sources, a scalar's pause is looked up by the character recorded for its offset, then by
// the scalar itself; one without a recorded source gets no pause. Without sources the scalar
// itself is the key. For "a, b", all in the vocabulary and "," worth 20 frames, the result is one
// span with tokens [2,4), scalars [1,3) and 20 frames.
std::vector<Span> spans(std::string_view phonemes, const KokoroAneVocab& vocab, const std::optional<Sources>& sources,
                        const PauseTable& pauses) {
    std::vector<Span> out;
    if (pauses.empty()) return out;
    std::optional<Span> open;
    int position = 0;
    int offset = 0;
    for (const char32_t scalar : platform::toScalars(phonemes)) {
        // Counts every scalar, dropped ones included, while position counts only those that become
        // tokens. The offsets must match the keys of sources and the cuts in split.
        const int at = offset++;
        std::string character;
        platform::appendUtf8(character, scalar);
        // Scalars the vocabulary lacks are dropped by encoding: no token, no effect on a run.
        if (!vocab.map().contains(character)) continue;
        // Raised before use, so the first token has position 1 and index 0 of the durations
        // belongs to no scalar.
        ++position;
        // Whitespace lengthens a run that is open but never starts one, so the space after a comma
        // shares the comma's pause.
        if (platform::isWhitespaceOrNewline(scalar)) {
            if (open) {
                open->tokens.upper = position + 1;
                open->scalars.upper = at + 1;
            }
            continue;
        }
        std::optional<std::int32_t> value;
        if (sources) {
            if (const auto source = sources->find(at); source != sources->end()) {
                if (const auto found = pauses.find(source->second); found != pauses.end()) value = found->second;
                else if (const auto own = pauses.find(character); own != pauses.end()) value = own->second;
            }
        } else if (const auto found = pauses.find(character); found != pauses.end()) {
            value = found->second;
        }
        if (!value) {
            if (open) out.push_back(*open);
            open.reset();
            continue;
        }
        if (!open) open = Span{{position, position + 1}, *value, {at, at + 1}};
        // Neighbouring pause characters form one span with the longest of their pauses, not the
        // sum.
        open->frames = std::max(open->frames, *value);
        open->tokens.upper = position + 1;
        open->scalars.upper = at + 1;
    }
    if (open) out.push_back(*open);
    return out;
}

std::vector<Range> apply(const std::vector<Span>& spans, std::vector<std::int32_t>& durations) {
    std::vector<Range> stretched;
    for (const auto& span : spans) {
        if (span.tokens.isEmpty() || span.tokens.lower < 0 || span.tokens.upper > static_cast<int>(durations.size())) continue;
        std::int64_t sum = 0;
        for (int k = span.tokens.lower; k < span.tokens.upper; ++k) sum += durations[k];
        // At least one frame per token, however short the wanted pause is.
        const std::int64_t target = std::max<std::int64_t>(span.frames, span.tokens.upper - span.tokens.lower);
        if (sum >= target) {
            std::int64_t excess = sum - target;
            for (int k = span.tokens.lower; k < span.tokens.upper && excess > 0; ++k) {
                // Shortens from the front and leaves each token one frame: 5 and 4 with a target
                // of 3 become 1 and 2.
                const std::int64_t taken = std::min<std::int64_t>(durations[k] - 1, excess);
                durations[k] -= static_cast<std::int32_t>(taken);
                excess -= taken;
            }
        } else {
            // The first token takes the whole difference: 2 and 3 with a target of 20 become 17
            // and 3.
            durations[span.tokens.lower] += static_cast<std::int32_t>(target - sum);
            stretched.push_back(span.tokens);
        }
    }
    // Built only after all spans are applied, because each change shifts the frames that follow
    // it.
    std::vector<int> offsets(durations.size() + 1, 0);
    for (std::size_t k = 0; k < durations.size(); ++k) offsets[k + 1] = offsets[k] + durations[k];
    std::vector<Range> frames;
    for (const auto& tokens : stretched) {
        // Leaves one frame at either end untouched. Durations 1, 4, 17, 3, 5 with tokens [2,4)
        // span frames [5,25) and give [6,24).
        const Range inside{offsets[tokens.lower] + 1, offsets[tokens.upper] - 1};
        if (!inside.isEmpty()) frames.push_back(inside);
    }
    return frames;
}

void silence(std::vector<float>& f0, std::vector<float>& n, const std::vector<Range>& frames,
             const std::vector<std::int32_t>& durations) {
    std::int64_t total = 0;
    for (const auto d : durations) total += d;
    // Also stops empty durations, whose total is 0, before front() and back() are used.
    if (total < 1 || f0.empty() || f0.size() != n.size() || f0.size() % static_cast<std::size_t>(total) != 0) {
        throw KokoroAneError::unexpectedOutputShape("prosody", fmt::format("F0/N at a multiple of {} frames", total),
                                                    fmt::format("F0 {}, N {}", f0.size(), n.size()));
    }
    const std::size_t factor = f0.size() / static_cast<std::size_t>(total);
    std::vector<float> ends(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(durations.front() * factor));
    ends.insert(ends.end(), n.end() - static_cast<std::ptrdiff_t>(durations.back() * factor), n.end());
    std::sort(ends.begin(), ends.end());
    // The median of the noise over the first and last token, the upper middle value for an even
    // count.
    const float noiseFloor = ends[ends.size() / 2];
    for (const auto& range : frames) {
        const std::size_t end = std::min(static_cast<std::size_t>(range.upper) * factor, f0.size());
        for (std::size_t k = static_cast<std::size_t>(range.lower) * factor; k < end; ++k) {
            f0[k] = 0.0f;
            n[k] = noiseFloor;
        }
    }
}

std::optional<std::pair<Piece, Piece>> split(std::string_view phonemes, const std::vector<Span>& spans,
                                             const std::optional<Sources>& sources) {
    const auto scalars = platform::toScalars(phonemes);
    const int count = static_cast<int>(scalars.size());
    const int middle = count / 2;
    std::optional<int> cut;
    for (const auto& span : spans) {
        const int candidate = span.scalars.upper;
        if (candidate <= 0 || candidate >= count) continue;
        // The strict comparison keeps the earlier span on a tie: of cuts at 3 and 7 in 10 scalars,
        // 3 wins.
        if (!cut || std::abs(candidate - middle) < std::abs(*cut - middle)) cut = candidate;
    }
    if (!cut) return std::nullopt;
    const auto piece = [&](int from, int to) {
        Piece made{platform::fromScalars(std::u32string_view(scalars).substr(from, to - from)), std::nullopt};
        if (sources) {
            // Set even if no entry falls into this piece, since spans treats absent sources as a
            // lookup by the characters themselves.
            made.sources = Sources{};
            for (const auto& [offset, character] : *sources) {
                // Offsets are rebased to the piece: with a cut at 3, offset 7 becomes 4 in the
                // second one.
                if (offset >= from && offset < to) (*made.sources)[offset - from] = character;
            }
        }
        return made;
    };
    return std::make_pair(piece(0, *cut), piece(*cut, count));
}

}  // namespace sonavel::KokoroAnePauses
