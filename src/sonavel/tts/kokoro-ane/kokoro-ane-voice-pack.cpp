/*
 * Holds a voice's style table and cuts from it the two vectors that condition synthesis. Both
 * loaders end in the constructor, whose size check is what lets slice index the storage without
 * checks of its own. binaryData is the inverse of load, so a voice read from JSON can be written
 * out and later loaded as binary.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-voice-pack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {

static_assert(std::endian::native == std::endian::little, "voice files hold little-endian floats, copied as they are");

// The one place the total is enforced: 510 * 256 = 130560 floats, or 522240 bytes in a voice file.
KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount) {
        throw KokoroAneError::invalidVoicePack(fmt::format("expected {} fp32 elements, got {}", elementCount, storage_.size()));
    }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) throw KokoroAneError::voicePackMissing(file);
    const std::string bytes = platform::readFileContents(file);
    // Must precede the copy: 10 bytes would give a vector of 2 floats, and copying all 10 bytes
    // would write past its 8.
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack(
            fmt::format("file size {} is not a multiple of sizeof(Float)=4", bytes.size()));
    }
    std::vector<float> storage(bytes.size() / sizeof(float));
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    return KokoroAneVoicePack(std::move(storage));
}

// Rows are looked up by key from 1 upwards and appended in that order, so the order of keys in the
// object does not matter and further keys are ignored. A single missing, short or non-numeric row
// refuses the whole voice.
KokoroAneVoicePack KokoroAneVoicePack::loadFromJson(std::string_view text) {
    const auto json = platform::JsonValue::parse(text);
    if (json.kind() != platform::JsonValue::Kind::object) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
    constexpr auto columns = static_cast<std::size_t>(KokoroAneConstants::voicePackCols);
    std::vector<float> storage;
    storage.reserve(elementCount);
    for (int k = 1; k <= KokoroAneConstants::voicePackRows; ++k) {
        const auto* row = json.find(std::to_string(k));
        const auto refuse = [k] { return KokoroAneError::invalidVoicePack(fmt::format("JSON voice pack row {} missing or not 256 numbers", k)); };
        if (!row || row->kind() != platform::JsonValue::Kind::array || row->asArray().size() != columns) throw refuse();
        for (const auto& value : row->asArray()) {
            const auto kind = value.kind();
            if (kind != platform::JsonValue::Kind::integer && kind != platform::JsonValue::Kind::number) throw refuse();
            storage.push_back(static_cast<float>(value.asDouble()));
        }
    }
    return KokoroAneVoicePack(std::move(storage));
}

std::string KokoroAneVoicePack::binaryData() const {
    std::string bytes(storage_.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), storage_.data(), bytes.size());
    return bytes;
}

// Row r serves r + 1 phonemes, hence the minus one. A count of 3 picks row 2, which starts at 512:
// timbre is 512 to 639 and prosody 640 to 767. Zero and negative counts fall to row 0, and 600
// falls to the last row, 509.
KokoroAneVoicePack::Styles KokoroAneVoicePack::slice(long phonemeCount) const {
    const long lastRow = KokoroAneConstants::voicePackRows - 1;
    const auto row = static_cast<std::size_t>(std::clamp(phonemeCount - 1, 0L, lastRow));
    const auto start = storage_.begin() + static_cast<std::ptrdiff_t>(row * KokoroAneConstants::voicePackCols);
    // The upper half comes first because styleS is the first member of Styles.
    return {std::vector<float>(start + 128, start + 256), std::vector<float>(start, start + 128)};
}

}  // namespace sonavel
