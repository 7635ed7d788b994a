#pragma once
// The phoneme alphabet of the Kokoro models, read from vocab.json (an object of one-character
// keys and integer ids): encodes a phoneme string as model input ids framed by 0 at both ends.
// Immutable; shared freely between threads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel {

class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    explicit KokoroAneVocab(Map map) : map_(std::move(map)) {}

    // Throws KokoroAneError (vocabMissing, vocabParseFailed), file read errors and
    // platform::JsonError as they come. Keys of more than one character and values that are
    // no integer within 32 bits are skipped.
    static KokoroAneVocab load(const std::filesystem::path& file);

    // Throws KokoroAneError::phonemeSequenceTooLong above 510 scalars. Scalars the map lacks
    // are dropped; a key of several scalars never matches, as the lookup goes scalar by scalar.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    // The scalars of a phoneme string: what encode limits and what picks the voice-pack row.
    static std::size_t phonemeLength(std::string_view phonemes);

    const Map& map() const { return map_; }

private:
    Map map_;
};

}  // namespace sonavel
