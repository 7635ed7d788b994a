#pragma once
// Pauses at punctuation: the runs of pause marks in a chunk's phoneme string, the durations
// they force on the predicted frames, the pitch and noise curves silenced over the stretched
// frames, and the cut of a chunk too long for one run at the pause nearest its middle. With
// an empty pause table nothing changes. Pure functions over the caller's arrays.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonavel/tts/kokoro-ane/kokoro-ane-vocab.hpp"

namespace sonavel {

namespace KokoroAnePauses {

// A half-open range [lower, upper).
struct Range {
    int lower = 0;
    int upper = 0;
    bool isEmpty() const { return upper <= lower; }
    bool operator==(const Range&) const = default;
};

struct Span {
    Range tokens;         // positions in the encoded ids; position 0 is the start id
    std::int32_t frames;  // the run's length in duration frames: the largest pause of its marks
    Range scalars;        // offsets of the run in the phoneme string, in Unicode scalars
    bool operator==(const Span&) const = default;
};

// Duration frames (25 ms) by mark.
using PauseTable = std::map<std::string, std::int32_t, std::less<>>;
// By scalar offset in the phoneme string: the character of the text the scalar stands for.
using Sources = std::map<int, std::string>;

std::vector<Span> spans(std::string_view phonemes, const KokoroAneVocab& vocab, const std::optional<Sources>& sources,
                        const PauseTable& pauses);

// Forces each span's length onto durations (one per id, each at least 1, changed in place);
// gives the frame ranges to silence.
std::vector<Range> apply(const std::vector<Span>& spans, std::vector<std::int32_t>& durations);

// Sets F0 to 0 and N to the noise floor of the end ids over the frame ranges. Throws
// KokoroAneError::unexpectedOutputShape ("prosody") unless both curves are a whole multiple of
// the total frames; the curves are untouched then.
void silence(std::vector<float>& f0, std::vector<float>& n, const std::vector<Range>& frames,
             const std::vector<std::int32_t>& durations);

struct Piece {
    std::string phonemes;
    std::optional<Sources> sources;
    bool operator==(const Piece&) const = default;
};

// The two pieces either side of the span end nearest the middle, or none without a cut
// strictly inside the string.
std::optional<std::pair<Piece, Piece>> split(std::string_view phonemes, const std::vector<Span>& spans,
                                             const std::optional<Sources>& sources);

}  // namespace KokoroAnePauses
}  // namespace sonavel
