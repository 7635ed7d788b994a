/*
 * Turns the JSON vocabulary into a lookup table and phoneme text into model ids. load filters the
 * entries leniently, so a bad one is left out instead of failing the whole file, and hands the
 * finished map to the constructor. encode only reads that map, one Unicode scalar at a time.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-vocab.hpp"

#include <limits>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

// Reads as 64 bits first, so the range check happens before the narrowing: 3000000000 fits an
// int64 but not an int32 and gives nullopt.
std::optional<std::int32_t> integerId(const platform::JsonValue& value) {
    const auto kind = value.kind();
    if (kind != platform::JsonValue::Kind::integer && kind != platform::JsonValue::Kind::number) return std::nullopt;
    std::int64_t id;
    try {
        id = value.asInt64();  // fails for fractions and out-of-range numbers
    } catch (const platform::JsonError&) {
        return std::nullopt;
    }
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(id);
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) throw KokoroAneError::vocabMissing(file);
    const auto json = platform::JsonValue::parse(platform::readFileContents(file));
    if (json.kind() != platform::JsonValue::Kind::object) {
        throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    }
    Map map;
    map.reserve(json.asObject().size());
    for (const auto& [key, value] : json.asObject()) {
        // Counts grapheme clusters, not scalars, so a letter with a combining mark stays in the
        // map; an empty key has no cluster and is skipped.
        if (platform::graphemeClusters(key).size() != 1) continue;
        if (const auto id = integerId(value)) map[key] = *id;
    }
    return KokoroAneVocab(std::move(map));
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto scalars = platform::scalarSlices(phonemes);
    // The limit counts scalars the map lacks too, but not the two framing ids: 510 scalars give at
    // most 512 ids.
    if (scalars.size() > static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength)) {
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<int>(scalars.size()));
    }
    std::vector<std::int32_t> ids;
    ids.reserve(scalars.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    // The map is keyed by std::string, so each slice is copied into this one reused buffer for the
    // lookup.
    std::string key;
    for (const auto scalar : scalars) {
        key.assign(scalar);
        if (const auto found = map_.find(key); found != map_.end()) ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

std::size_t KokoroAneVocab::phonemeLength(std::string_view phonemes) { return platform::scalarCount(phonemes); }

}  // namespace sonavel
