#pragma once
// One Kokoro voice: 510 rows of 256 floats, row r the style of a phoneme sequence of r + 1
// scalars; columns 0 to 127 the timbre style, 128 to 255 the prosody style. The voice file
// <name>.bin is exactly these floats, little-endian; voices are published as JSON objects with
// keys "1" to "510". Immutable; shared freely between threads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavel {

class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;

    // Throws KokoroAneError::invalidVoicePack for any other number of floats.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // Throws KokoroAneError (voicePackMissing, invalidVoicePack) and file read errors.
    static KokoroAneVoicePack load(const std::filesystem::path& file);
    // Throws platform::JsonError for text that is not JSON, KokoroAneError::invalidVoicePack
    // for another shape.
    static KokoroAneVoicePack loadFromJson(std::string_view json);

    // The voice file's bytes.
    std::string binaryData() const;

    struct Styles {
        std::vector<float> styleS;       // prosody: columns 128 to 255
        std::vector<float> styleTimbre;  // timbre: columns 0 to 127
    };
    // The row for a phoneme count, clamped to the table.
    Styles slice(long phonemeCount) const;

    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace sonavel
