#pragma once
// The ten built-in Supertonic-3 voices and a loaded voice style: the text-to-latent style
// (style_ttl, [1, 50, 256]) and the duration style (style_dp, [1, 8, 16]) of one voice file,
// flattened in row-major order.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

inline constexpr std::array<Supertonic3Voice, 10> allSupertonic3Voices = {
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;

std::string_view rawValue(Supertonic3Voice voice);  // "F1" ... "M5"
// Exactly the ten upper-case values.
std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view rawValue);
std::string fileName(Supertonic3Voice voice);  // "voice_styles/F1.json"

struct Supertonic3VoiceStyle {
    std::string name;                 // the file's name without its extension, e.g. "F1"
    std::vector<float> ttlValues;     // style_ttl data, 12800 values in a valid file
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;      // style_dp data, 128 values in a valid file
    std::vector<std::int64_t> dpDims;

    // Throws Supertonic3Error: voiceStyleLoadFailed when the file cannot be read or is not a
    // voice-style object (its text then starts "decode: "), voiceStyleShapeMismatch for dims
    // other than the required ones (style_ttl tested first). The number of values is checked
    // when the synthesizer builds its tensors.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace sonavel
