/*
 * Maps the ten voices to their text names and file names, and reads one voice file into flat float
 * arrays. Loading runs in a fixed order: read the text, decode both components, check their dims,
 * then flatten. A read failure, a decoding failure and a shape mismatch each leave as a
 * Supertonic3Error.
 */
#include "sonavel/tts/supertonic3/supertonic3-voice-style.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "sonavel/tts/supertonic3/supertonic3-constants.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"

namespace sonavel {
namespace {

using nlohmann::json;

// The order must match the enum and allSupertonic3Voices: rawValue() indexes by the enumerator's
// number and the reverse lookup carries the found position over, so "M1" at position 5 gives
// Supertonic3Voice::m1.
constexpr std::array<std::string_view, 10> voiceValues = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

struct StyleComponent {
    std::vector<std::vector<std::vector<float>>> data;
    std::vector<std::int64_t> dims;
};

// A missing key or a value of the wrong JSON type throws a json::exception, which load() turns
// into voiceStyleLoadFailed.
StyleComponent decodeComponent(const json& document, const char* key) {
    const json& component = document.at(key);
    StyleComponent decoded;
    component.at("data").get_to(decoded.data);
    component.at("dims").get_to(decoded.dims);
    (void)component.at("type").get<std::string>();  // required, not used
    return decoded;
}

void requireDims(const char* component, const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& expected) {
    if (dims != expected) throw Supertonic3Error::voiceStyleShapeMismatch(component, expected, dims);
}

// The reserve is sized from dims, so this runs only after requireDims(): dims of [1, 50, 256]
// reserve 12800 values. What is copied follows the nesting of data itself, with the innermost
// index running fastest.
std::vector<float> flattened(const StyleComponent& component) {
    std::vector<float> values;
    std::int64_t product = 1;
    for (const auto dim : component.dims) product *= dim;
    values.reserve(static_cast<std::size_t>(product));
    for (const auto& middle : component.data) {
        for (const auto& inner : middle) values.insert(values.end(), inner.begin(), inner.end());
    }
    return values;
}

}  // namespace

std::string_view rawValue(Supertonic3Voice voice) { return voiceValues[static_cast<std::size_t>(voice)]; }

std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view rawValue) {
    const auto found = std::find(voiceValues.begin(), voiceValues.end(), rawValue);
    if (found == voiceValues.end()) return std::nullopt;
    return allSupertonic3Voices[static_cast<std::size_t>(found - voiceValues.begin())];
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = platform::readFileContents(file);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.what());
    }
    StyleComponent ttl;
    StyleComponent dp;
    try {
        const json document = json::parse(text);
        ttl = decodeComponent(document, "style_ttl");
        dp = decodeComponent(document, "style_dp");
    } catch (const json::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + error.what());
    }
    using namespace Supertonic3Constants;
    // Kept outside the try above, so that a mismatch keeps its own error kind.
    requireDims("style_ttl", ttl.dims, {1, static_cast<std::int64_t>(ttlStyleTokens), static_cast<std::int64_t>(ttlStyleDim)});
    requireDims("style_dp", dp.dims, {1, static_cast<std::int64_t>(dpStyleTokens), static_cast<std::int64_t>(dpStyleDim)});
    return {file.stem().string(), flattened(ttl), ttl.dims, flattened(dp), dp.dims};
}

}  // namespace sonavel
