/*
 * Derives the sharing key and the bundle directory of a G2P model from the same optional folder,
 * with the same fallback.
 */
#include "sonavel/tts/g2p/g2p-model-registry.hpp"

#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace sonavel {

std::string g2pModelFolderKey(const std::optional<std::filesystem::path>& directory, const platform::FolderEnvironment& folders) {
    try {
        const auto folder = directory ? *directory : TtsCacheDirectory::ensure(folders) / "Models";
        // weakly_canonical accepts a path whose last parts do not exist yet, so a folder has a key
        // before its models arrive.
        return std::filesystem::weakly_canonical(folder).lexically_normal().string();
    } catch (const std::exception&) {
        return {};
    }
}

std::filesystem::path g2pKokoroDirectory(const std::optional<std::filesystem::path>& directory, const platform::FolderEnvironment& folders) {
    return (directory ? *directory : TtsCacheDirectory::ensure(folders) / "Models") / "kokoro";
}

}  // namespace sonavel
