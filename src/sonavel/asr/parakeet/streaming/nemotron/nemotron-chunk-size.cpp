/*
 * Links a chunk length in milliseconds to its enum value, repository and folder name; the enum's
 * underlying number is the length itself.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-chunk-size.hpp"

namespace sonavel {

std::optional<NemotronChunkSize> nemotronChunkSize(std::int64_t rawValue) {
    for (auto size : allNemotronChunkSizes) {
        if (static_cast<std::int64_t>(size) == rawValue) return size;
    }
    return std::nullopt;
}

Repo repo(NemotronChunkSize size) {
    switch (size) {
        case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
        case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
        case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    }
    // Reached only by a number cast to the enum that matches none of its three sizes.
    return Repo::nemotronStreaming1120;
}

std::string subdirectory(NemotronChunkSize size) {
    return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

}  // namespace sonavel
