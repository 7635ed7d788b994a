/*
 * Finds the PLDA parameter file in a folder and turns the Base64 text inside its JSON into a
 * vector of doubles. Search, reading, parsing, lookup and decoding follow one another in a single
 * pass, and nothing is cached, so each call goes back to the disk.
 */
#include "sonavel/diarizer/offline/plda-parameters.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/text/base64.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"

namespace sonavel::PLDAParameters {

namespace {

// Order matters: the first path that exists is taken without a look at its contents, so a broken
// file there fails the call instead of leading on to the next path.
constexpr std::array<const char*, 4> candidates = {
    "plda-parameters.json", "speaker-diarization/plda-parameters.json",
    "speaker-diarization-coreml/plda-parameters.json", "speaker-diarization-offline/plda-parameters.json"};

// Passes null through, so lookups can be nested and a null or non-object at an outer level needs
// just one check at the end.
const platform::JsonValue* member(const platform::JsonValue* value, const char* key) {
    if (!value || value->kind() != platform::JsonValue::Kind::object) return nullptr;
    return value->find(key);
}

}  // namespace

std::vector<double> readPsi(const std::filesystem::path& folder) {
    std::filesystem::path file;
    for (const char* candidate : candidates) {
        if (std::filesystem::exists(folder / candidate)) {
            file = folder / candidate;
            break;
        }
    }
    if (file.empty()) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + folder.string());
    const auto text = platform::readWholeFile(file);
    if (!text) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + folder.string());
    const auto document = platform::JsonValue::parse(*text);
    const auto* data = member(member(member(&document, "tensors"), "psi"), "data_base64");
    if (!data || data->kind() != platform::JsonValue::Kind::string) {
        throw OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    }
    const auto bytes = platform::decodeBase64IgnoringUnknownCharacters(data->asString());
    if (!bytes) throw OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> psi;
    // Up to three trailing bytes are dropped: 10 bytes give two values.
    for (std::size_t offset = 0; offset + 4 <= bytes->size(); offset += 4) {
        std::uint32_t bits = 0;
        // Shifting from the last byte down makes the result independent of the host's byte order:
        // 00 00 80 3F becomes 0x3F800000, which is 1.0f.
        for (int k = 3; k >= 0; --k) bits = (bits << 8) | std::uint8_t((*bytes)[offset + std::size_t(k)]);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        psi.push_back(value);
    }
    return psi;
}

}  // namespace sonavel::PLDAParameters
